# How the scripts configure and build a tree. Sourced.

build_tree_source=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The number of jobs for builds and test runs: CMAKE_BUILD_PARALLEL_LEVEL when set, as for
# `cmake --build` itself, else one per CPU. Assign it (jobs=$(build_jobs)) so a bad value stops
# the script.
build_jobs() {
  local jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
  if [ -z "$jobs" ]; then
    nproc
    return
  fi
  case $jobs in
    *[!0-9]* | 0*)
      printf '%s: CMAKE_BUILD_PARALLEL_LEVEL must be a positive whole number, not "%s"\n' \
        "$(basename "$0")" "$jobs" >&2
      return 1
      ;;
  esac
  printf '%s\n' "$jobs"
}

# configure_tree DIR [CMAKE-OPTION...]
# A new tree gets Ninja when it is installed and CMAKE_GENERATOR does not name another; a tree
# that exists keeps the generator it was made with, whichever command made it.
configure_tree() {
  local dir=$1
  shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S "$build_tree_source" -B "$dir" "${generator[@]}" "$@"
}
