# Long steps of the set-up scripts, each shown as one line with its elapsed time while its output
# goes to a log file. A step that fails is reported by logged_step itself, on the terminal: its
# status, the last lines of its log and the log's path; the script then ends with that status.
# Sourced by scripts running under `set -euo pipefail`.

logged_step_tool=$(basename "$0")
declare -F take_turn >/dev/null || . "$(dirname -- "${BASH_SOURCE[0]}")/turns.bash"

# logged_step [--notes] WHAT LOG COMMAND...
# With --notes, descriptor 3 in the step is the terminal, for step_note; the step closes it (3>&-)
# for programs that may outlive it, or a reader of the script's output would wait for them.
# The command runs in a subshell of its own with `set -euo pipefail`, so any failing command
# inside it, in a nested subshell or a function, ends the step. The subshell holds none of the
# script's own turns, so a step orphaned by a killed script does not keep them. Bash ignores
# `set -e` everywhere below an if, && or ||, so logged_step is called plainly and refuses to run
# in such a place.
logged_step() {
  local notes=no
  if [ "$1" = --notes ]; then
    notes=yes
    shift
  fi
  local what=$1 log=$2 errexit=no status start
  shift 2
  [[ $- == *e* ]] && errexit=yes
  set +e
  (set -e; false; exit 0)
  status=$?
  if [ "$status" -eq 0 ]; then
    printf '%s: logged_step "%s" runs under if, && or ||, where a failure inside it would go unnoticed\n' \
      "$logged_step_tool" "$what" >&2
    exit 70
  fi
  printf '%s: %s ... ' "$logged_step_tool" "$what"
  mkdir -p "$(dirname "$log")"
  # A new file, not the old one truncated: a step a killed run left behind still writes in that.
  rm -f -- "$log"
  start=$SECONDS
  if [ "$notes" = yes ]; then
    (close_turns; set -euo pipefail; logged_step_what=$what; "$@") 3>&1 > "$log" 2>&1 < /dev/null
  else
    (close_turns; set -euo pipefail; "$@") > "$log" 2>&1 < /dev/null
  fi
  status=$?
  [ "$errexit" = no ] || set -e
  if [ "$status" -eq 0 ]; then
    printf 'done (%d s)\n' $((SECONDS - start))
    return 0
  fi
  printf 'failed after %d s (status %d)\n' $((SECONDS - start)) "$status"
  if [ -s "$log" ]; then
    printf '%s: the last lines of %s:\n' "$logged_step_tool" "$log" >&2
    tail -n 30 "$log" | sed 's/^/  | /' >&2
  else
    printf '%s: no output in %s\n' "$logged_step_tool" "$log" >&2
  fi
  exit "$status"
}

# step_note TEXT: from inside a step run with --notes, TEXT ends the step's line on the terminal,
# and the line is shown again below it, to end with the step.
step_note() {
  printf '%s\n%s: %s ... ' "$1" "$logged_step_tool" "$logged_step_what" >&3
}
