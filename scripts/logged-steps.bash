# Long steps of the set-up scripts, each shown as one line with its elapsed time while its output
# goes to a log file. A step that fails is reported by logged_step itself, on the terminal: its
# status, the last lines of its output and the log's path; the script then ends with that status.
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
  [ "$1" != --notes ] || { notes=yes; shift; }
  local what=$1 log=$2 errexit=no status start kept statuses interrupted="" previous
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
  start=$SECONDS logged_step_what=$what
  # Bash takes a command that ends normally as Ctrl-C arrives for one that handled it, and goes on:
  # noted here, the interrupt ends the script once the step has ended.
  previous=$(trap -p INT); trap 'interrupted=interrupted' INT
  { kept=$(run_logged "$notes" "$log" "$@"); } 3>&1
  eval "${previous:-trap - INT}"
  statuses=(${kept##*$'\n'}) kept=${kept%$'\n'*} kept=${kept%$'\n'}; status=${statuses[0]:-1}
  [ "$errexit" = no ] || set -e
  if [ "$status" -eq 0 ] && [ -z "$interrupted" ]; then
    printf 'done (%d s)\n' $((SECONDS - start))
    return 0
  fi
  [ "$status" -ne 0 ] || status=130
  printf '%s after %d s (status %d)\n' "${interrupted:-failed}" $((SECONDS - start)) "$status"
  if [ -z "$kept" ]; then
    printf '%s: no output in %s\n' "$logged_step_tool" "$log" >&2
  else
    local of="of $log"
    [ "${statuses[1]:-0}" -eq 0 ] || of="of its output, which $log could not hold"
    printf '%s: the last lines %s:\n' "$logged_step_tool" "$of" >&2
    printf '%s\n' "$kept" | sed 's/^/  | /' >&2
  fi
  exit "$status"
}

# run_logged NOTES LOG COMMAND...: the step, its output going to LOG; prints the output's last 30 lines,
# kept in memory so that they reach the terminal where the log cannot hold them (a full disk), then
# a line of the step's and the log's statuses. Signals are the step's: this shell and the log's
# writers wait for it, so that the caller learns how it ended.
run_logged() {
  local notes=$1 log=$2
  shift 2
  trap : INT TERM HUP
  close_turns
  [ "$notes" = yes ] || exec 3>&-
  (set -euo pipefail; "$@") < /dev/null 2>&1 | { trap '' INT TERM HUP; tee -- "$log" 2>/dev/null; } |
    { trap '' INT TERM HUP; tail -n 30; }
  printf '\n%s\n' "${PIPESTATUS[*]}"
}

# step_note TEXT: from inside a step run with --notes, TEXT ends the step's line on the terminal,
# and the line is shown again below it, to end with the step.
step_note() {
  printf '%s\n%s: %s ... ' "$1" "$logged_step_tool" "$logged_step_what" >&3
}
