# Long steps of the set-up scripts, each shown as one line with its elapsed time while its output
# goes to a log file; when a step fails, the last lines of its log and the log's path follow.
# Sourced by scripts running under `set -euo pipefail`: a failing command inside a step ends the
# script, and the EXIT trap set here reports it. Call logged_step plainly, never under if, && or
# ||, which would switch that off inside the step.

logged_step_tool=$(basename "$0")
logged_step_what="" logged_step_log="" logged_step_start=0

# logged_step WHAT LOG COMMAND...
logged_step() {
  logged_step_what=$1 logged_step_log=$2
  shift 2
  printf '%s: %s ... ' "$logged_step_tool" "$logged_step_what"
  mkdir -p "$(dirname "$logged_step_log")"
  logged_step_start=$SECONDS
  "$@" > "$logged_step_log" 2>&1 < /dev/null
  printf 'done (%d s)\n' $((SECONDS - logged_step_start))
  logged_step_what=""
}

report_failed_step() {
  local status=$?
  [ "$status" -ne 0 ] && [ -n "$logged_step_what" ] || return 0
  printf 'failed after %d s (status %d)\n' $((SECONDS - logged_step_start)) "$status"
  if [ -s "$logged_step_log" ]; then
    printf '%s: the last lines of %s:\n' "$logged_step_tool" "$logged_step_log"
    tail -n 30 "$logged_step_log" | sed 's/^/  | /'
  else
    printf '%s: no output in %s\n' "$logged_step_tool" "$logged_step_log"
  fi
}
trap report_failed_step EXIT
