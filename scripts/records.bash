# Set-up's records of what it wrote. Every folder set-up writes in holds one, .vorlune-setup-record:
# one path per line, relative to the folder, a folder's ending in "/". An entry is added before what
# it names is written, and the record goes last, so that wherever a killed set-up stopped, the next
# one knows what is its own. Set-up removes or writes over nothing else, as a package manager
# removes only the files its package lists.
# Sourced by scripts/setup, under `set -euo pipefail`.

record_file=.vorlune-setup-record
# Written whole beside the record and renamed over it when entries are dropped.
record_scratch=$record_file.new

has_record() { [ -f "$1/$record_file" ] && [ ! -L "$1/$record_file" ]; }

# recorded_entries FOLDER: the record's entries. A last line that a killed set-up left unfinished
# (no line break) and any entry that could name a path outside the folder are left out.
recorded_entries() {
  has_record "$1" || return 0
  local entry
  while IFS= read -r entry; do
    if valid_entry "$entry"; then printf '%s\n' "$entry"; fi
  done < "$1/$record_file"
}

valid_entry() {
  case /${1%/}/ in
    //* | */./* | */../* | *//*) return 1 ;;
  esac
}

# load_record FOLDER: the set recorded_in holds its entries as keys.
load_record() {
  recorded_in=()
  local entry
  while IFS= read -r entry; do
    recorded_in[$entry]=1
  done < <(recorded_entries "$1")
}
declare -A recorded_in=()

# record_entries FOLDER ENTRY...: adds the entries the record does not list yet, making the record
# when there is none. A last line a killed set-up left unfinished is ended first, so that it stays
# apart from the first new entry.
record_entries() {
  local folder=$1 entry
  shift
  load_record "$folder"
  if [ -s "$folder/$record_file" ] && [ -n "$(tail -c 1 -- "$folder/$record_file")" ]; then
    echo >> "$folder/$record_file"
  fi
  for entry; do
    if [ -z "${recorded_in[$entry]:-}" ]; then printf '%s\n' "$entry"; fi
  done >> "$folder/$record_file"
}

# rewrite_record FOLDER ENTRY...: the record lists exactly these entries from now on.
rewrite_record() {
  local folder=$1
  shift
  record_entries "$folder" "$record_scratch"
  if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi > "$folder/$record_scratch"
  mv -f -- "$folder/$record_scratch" "$folder/$record_file"
}

# inside_folder FOLDER ENTRY: every folder on the way to ENTRY is a folder, not a link, so that
# acting on it stays inside FOLDER.
inside_folder() {
  local path=$1 rest=${2%/}
  while [[ $rest == */* ]]; do
    path=$path/${rest%%/*}
    rest=${rest#*/}
    if [ ! -d "$path" ] || [ -L "$path" ]; then return 1; fi
  done
}

# remove_recorded_files FOLDER: removes the files the record lists, then the folders it lists that
# are empty then, deepest first: a folder holding anything else (the user's own files) stays, with
# what it holds. The record stays too.
remove_recorded_files() {
  local folder=$1 entry path
  local folders=()
  while IFS= read -r entry; do
    path=$folder/$entry
    case $entry in
      */) folders+=("$entry") ;;
      *)
        if inside_folder "$folder" "$entry" && { [ -L "$path" ] || [ -f "$path" ]; }; then
          rm -f -- "$path"
        fi
        ;;
    esac
  done < <(recorded_entries "$folder")
  [ ${#folders[@]} -gt 0 ] || return 0
  mapfile -t folders < <(printf '%s\n' "${folders[@]}" | LC_ALL=C sort -r)
  for entry in "${folders[@]}"; do
    path=$folder/${entry%/}
    if inside_folder "$folder" "$entry" && [ -d "$path" ] && [ ! -L "$path" ]; then
      rmdir -- "$path" 2>/dev/null || true
    fi
  done
}

# remove_record_if_alone FOLDER: once FOLDER holds nothing but its record, removes the record. A
# folder still holding the user's files, or one whose files cannot be listed, keeps its record, so
# that the next set-up knows what in it is its own.
remove_record_if_alone() {
  local folder=$1 other
  has_record "$folder" || return 0
  other=$(find "$folder" -mindepth 1 -maxdepth 1 ! -name "$record_file" -print -quit) || return 0
  [ -z "$other" ] || return 0
  rm -f -- "$folder/$record_file"
}
