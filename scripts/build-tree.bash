# How the scripts configure and build a tree. Sourced.

# CDPATH would make cd print the folder it found, which the capture would take in.
build_tree_source=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
declare -F take_turn >/dev/null || . "$build_tree_source/scripts/turns.bash"

# What the scripts give a tree they make: warnings are errors in the project's own builds. A tree
# that exists keeps its own choice, so that the demo, scripts/test and a plain
# `cmake -S . -B build` share one build in any order and rebuild only what changed.
new_tree_options=(-DVORLUNE_WERROR=ON)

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
# A new tree gets new_tree_options, and Ninja when it is installed and CMAKE_GENERATOR does not
# name another; a tree that exists keeps its options and the generator it was made with, whichever
# command made it. The given options come last.
configure_tree() {
  local dir=$1
  shift
  local made_new=()
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    made_new=("${new_tree_options[@]}")
    if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
      made_new+=(-G Ninja)
    fi
  fi
  cmake -S "$build_tree_source" -B "$dir" ${made_new[@]+"${made_new[@]}"} "$@"
}

# take_tree_turn DIR: two scripts configuring and building one tree at once would break it, so
# the second waits until the first is done with the tree: until it ends, or calls end_turns, and
# its steps (a build it left running) end too.
take_tree_turn() {
  local dir=$1
  mkdir -p "$dir"
  take_turn_with_steps "$dir/.scripts.lock" "the other script using the build tree $(CDPATH='' cd -- "$dir" && pwd)"
}
