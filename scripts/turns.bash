# Taking turns with other scripts on a shared folder (a dependency cache, a llama.cpp prefix, a
# build tree), with flock(1) on a lock file. Sourced by scripts running under `set -euo pipefail`.
#
# Bash cannot mark a descriptor close-on-exec, so whoever inherits a lock's descriptor holds the
# turn with the script, and keeps it when the script is killed. Two kinds of turn follow:
# - take_turn: the script's alone. Logged steps and without_turns close it, so a step orphaned by
#   a killed script (a download hung on the network) does not keep it. Set-up's steps work in a
#   folder of the run's own, so the next set-up may start over beside them.
# - take_turn_with_steps: also kept by the script's steps, which work in the shared folder itself
#   (a build orphaned by a killed script still writes in its tree, and the next one must wait for
#   it). Only what runs through without_turns (a display server, the application) holds none.
# share_turns_with_steps turns the first kind into the second from then on, for a script whose
# last steps work in the shared folder itself (set-up's copy into the prefix).

turns_tool=$(basename "$0")
script_turns=()
step_turns=()

# take_turn LOCK-FILE OTHER: when another script holds LOCK-FILE, says that it waits for OTHER
# ("the other set-up using /x") and waits. The lock file's folder must exist.
take_turn() {
  open_turn "$1" "$2"
  script_turns+=("$opened_turn")
}

# take_turn_with_steps LOCK-FILE OTHER: the same, for a turn the script's steps keep too.
take_turn_with_steps() {
  open_turn "$1" "$2"
  step_turns+=("$opened_turn")
}

# Sets opened_turn to the lock's descriptor.
open_turn() {
  local file=$1 other=$2
  # flock needs no write access: a lock file another account made serves too.
  if ! { exec {opened_turn}>>"$file"; } 2>/dev/null && ! { exec {opened_turn}<"$file"; } 2>/dev/null; then
    printf '%s: cannot open %s to take turns with other scripts: %s is not writable by this account\n' \
      "$turns_tool" "$file" "$(dirname -- "$file")" >&2
    exit 1
  fi
  local status=0 said
  said=$(flock --nonblock --conflict-exit-code "$turn_is_held" "$opened_turn" 2>&1) || status=$?
  case $status in
    0) return 0 ;;
    "$turn_is_held") ;;
    *) cannot_take_turn "$file" "$status" "$said" ;;
  esac
  printf '%s: waiting for %s to finish\n' "$turns_tool" "$other"
  # The waiting flock holds none of the turns taken before, which it would keep if the script
  # were killed while it waits.
  status=0
  said=$(close_turns all; exec flock "$opened_turn" 2>&1) || status=$?
  [ "$status" -eq 0 ] || cannot_take_turn "$file" "$status" "$said"
}
# flock's status when another script holds the lock; any other failure is no reason to wait.
turn_is_held=75

# cannot_take_turn LOCK-FILE STATUS MESSAGE: flock failed for another reason than a held lock.
cannot_take_turn() {
  local why=$3
  [ "$2" -ne 127 ] || why="flock, from util-linux, is not installed"
  [ -n "$why" ] || why="flock failed with status $2"
  printf '%s: cannot lock %s to take turns with other scripts: %s\n' "$turns_tool" "$1" "$why" >&2
  exit 1
}

# close_turns [all]: closes the descriptors of the script's own turns in this shell, or of every
# turn; for subshells about to run a command.
close_turns() {
  local fd
  local fds=(${script_turns[@]+"${script_turns[@]}"})
  [ "${1:-}" != all ] || fds+=(${step_turns[@]+"${step_turns[@]}"})
  for fd in ${fds[@]+"${fds[@]}"}; do
    exec {fd}>&-
  done
}

# without_turns COMMAND...: runs COMMAND (a program or a function) holding no turn.
without_turns() (
  close_turns all
  "$@"
)

# share_turns_with_steps: from here on the script's steps keep its turns too, as for a step that
# writes in the shared folder itself: orphaned by a killed script, it holds the next one off until
# it ends.
share_turns_with_steps() {
  step_turns+=(${script_turns[@]+"${script_turns[@]}"})
  script_turns=()
}

# Gives up every turn this script holds, before it goes on to work that needs none.
end_turns() {
  close_turns all
  script_turns=()
  step_turns=()
}
