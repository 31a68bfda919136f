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

# test_home_problem: the signer's tests open what they run below their work folders in HOME through
# every folder from "/", following no link and refusing a folder that group or others can write or
# that an account other than root or this one owns. Says why HOME will not do, and returns 1, at the
# first such folder that exists on the way.
test_home_problem() {
  local work=$HOME/.cache/vorlune/test-work folder=/ rest why="" mode owner
  rest=${work#/}
  case $work/ in
    [!/]* | *//* | */./* | */../*) why="HOME is not a plain absolute path (one that does not end in /, with no empty names, . or ..)" ;;
  esac
  while [ -z "$why" ] && { [ -e "$folder" ] || [ -L "$folder" ]; }; do
    mode=$(stat -c %a -- "$folder") owner=$(stat -c %u -- "$folder")
    if [ -L "$folder" ]; then
      why="$folder is a symbolic link"
    elif ((8#$mode & 8#022)); then
      why="$folder is writable by group or others (mode $mode)"
    elif [ "$owner" != 0 ] && [ "$owner" != "$(id -u)" ]; then
      why="$folder belongs to another account (uid $owner)"
    elif [ -z "$rest" ]; then
      return 0
    else
      folder=${folder%/}/${rest%%/*}
      case $rest in */*) rest=${rest#*/} ;; *) rest="" ;; esac
    fi
  done
  [ -n "$why" ] || return 0
  printf "HOME (%s) will not do: the signer's tests refuse their work folders below it, since %s; set HOME to a folder that only you or root can write to all the way up from /, such as your own home\n" \
    "$HOME" "$why"
  return 1
}

# require_test_home: scripts/test stops here rather than build everything for tests that would fail.
require_test_home() {
  local problem
  if ! problem=$(test_home_problem); then
    printf '%s: %s\n' "$(basename "$0")" "$problem" >&2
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
