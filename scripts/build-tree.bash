# How the scripts configure and build a tree. Sourced.

# CDPATH would make cd print the folder it found, which the capture would take in.
build_tree_source=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)

# The options every command configures build/ with, so that the demo, scripts/test and a plain
# `cmake -S . -B build` (whose defaults they are) share one build and rebuild only what changed.
build_tree_options=(-DVORLUNE_WERROR=ON)

# require_home: the build keeps the tests' work folders below HOME whatever VORLUNE_CACHE says,
# so without it every script stops here rather than creating folders at /.
require_home() {
  if [ -z "${HOME:-}" ]; then
    printf '%s: HOME is not set: set it to your home folder, below which the tests keep their work folders (~/.cache/vorlune/test-work)\n' \
      "$(basename "$0")" >&2
    exit 1
  fi
}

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
# Always with build_tree_options, then the given ones.
# A new tree gets Ninja when it is installed and CMAKE_GENERATOR does not name another; a tree
# that exists keeps the generator it was made with, whichever command made it.
configure_tree() {
  local dir=$1
  shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S "$build_tree_source" -B "$dir" "${generator[@]}" "${build_tree_options[@]}" "$@"
}
