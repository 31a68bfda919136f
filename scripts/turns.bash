# Taking turns with other scripts on a shared folder (a dependency cache, a llama.cpp prefix, a
# build tree), with flock(1) on a lock file. Sourced by scripts running under `set -euo pipefail`.
#
# A turn lasts exactly as long as the script that took it. Bash cannot mark a descriptor
# close-on-exec, so every command that may outlive the script (a build step, a display server)
# runs through without_turns, or in a logged step, which close the locks' descriptors first:
# otherwise such a command, orphaned when the script is killed, would hold the turn for as long as
# it runs.

turns_tool=$(basename "$0")
held_turns=()

# take_turn LOCK-FILE OTHER: when another script holds LOCK-FILE, says that it waits for OTHER
# ("the other set-up using /x") and waits. The lock file's folder must exist and be writable.
take_turn() {
  local file=$1 other=$2 fd
  if ! { exec {fd}>>"$file"; } 2>/dev/null; then
    printf '%s: cannot open %s to take turns with other scripts: %s is not writable by this account\n' \
      "$turns_tool" "$file" "$(dirname -- "$file")" >&2
    exit 1
  fi
  if ! flock --nonblock "$fd"; then
    printf '%s: waiting for %s to finish\n' "$turns_tool" "$other"
    flock "$fd"
  fi
  held_turns+=("$fd")
}

# Closes the held locks' descriptors in this shell: for subshells about to run a command.
close_turns() {
  local fd
  for fd in ${held_turns[@]+"${held_turns[@]}"}; do
    exec {fd}>&-
  done
}

# without_turns COMMAND...: runs COMMAND (a program or a function) without the held locks.
without_turns() (
  close_turns
  "$@"
)

# Gives up every turn this script holds, before it goes on to work that needs none.
end_turns() {
  close_turns
  held_turns=()
}
