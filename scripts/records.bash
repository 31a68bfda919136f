# Set-up's records of what it wrote. Every folder set-up writes in holds one, .vorlune-setup-record:
# one path per line, relative to the folder, a folder's ending in "/". An entry is added before what
# it names is written, and an entry goes once what it names is gone, the record last, so that
# wherever a killed set-up stopped, the next one knows what is its own. Set-up removes or writes over
# nothing else, as a package manager removes only the files its package lists.
# Sourced by scripts/setup, under `set -euo pipefail`.

record_file=.vorlune-setup-record
# Written whole beside the record and renamed over it when entries are dropped.
record_scratch=$record_file.new
take_back_stopped=no

has_record() { [ -f "$1/$record_file" ] && [ ! -L "$1/$record_file" ]; }

# recorded_entries FOLDER: the record's entries. A last line that a killed set-up left unfinished
# (no line break) and any entry that could name a path outside the folder are left out.
recorded_entries() {
  has_record "$1" || return 0
  local entry
  while IFS= read -r entry; do
    case /${entry%/}/ in //* | */./* | */../* | *//*) ;; *) printf '%s\n' "$entry" ;; esac
  done < "$1/$record_file"
}

# lists ENTRIES ENTRY: ENTRIES, one per line as recorded_entries gives them, hold ENTRY.
lists() { [[ $'\n'$1$'\n' == *$'\n'"$2"$'\n'* ]]; }

# record_entries FOLDER ENTRY...: adds the entries the record does not list yet, making the record
# when there is none. A last line a killed set-up left unfinished is cut off first: it named nothing
# yet, since an entry is whole before what it names is written.
record_entries() {
  local folder=$1 entry recorded
  shift
  cut_unfinished_line "$folder/$record_file"
  recorded=$(recorded_entries "$folder")
  for entry; do
    if ! lists "$recorded" "$entry"; then printf '%s\n' "$entry"; fi
  done >> "$folder/$record_file"
}

cut_unfinished_line() {
  [ -s "$1" ] && [ -n "$(tail -c 1 -- "$1")" ] || return 0
  truncate -s $(($(wc -c < "$1") - $(tail -n 1 -- "$1" | wc -c))) -- "$1"
}

# forget_what_is_gone FOLDER: the record keeps only the entries that still name what they named (a
# folder, or anything but a folder), so that nobody's file put there later passes for set-up's.
forget_what_is_gone() {
  local folder=$1 entry there=()
  has_record "$folder" || return 0
  while IFS= read -r entry; do
    if inside_folder "$folder" "$entry" && same_kind "$entry" "$folder/${entry%/}"; then there+=("$entry"); fi
  done < <(recorded_entries "$folder" | grep -vxF -- "$record_scratch")
  write_record "$folder" ${there[@]+"${there[@]}"}
}

# write_record FOLDER ENTRY...: the record lists exactly these entries from now on. It is written
# whole beside the record, as a scratch file that the old record lists while it is there, and
# renamed over it: the new record names no scratch, which is gone then.
write_record() {
  local folder=$1
  shift
  record_entries "$folder" "$record_scratch" && { (($# == 0)) || printf '%s\n' "$@"; } > "$folder/$record_scratch" &&
    mv -f -- "$folder/$record_scratch" "$folder/$record_file"
}

# foreign_record_file FOLDER: prints the name of the record or its scratch, the first, when what is
# there is not set-up's plain file (a link, or a scratch its record does not list), which set-up must
# never write through or over.
foreign_record_file() {
  local file
  for file in "$record_file" "$record_scratch"; do
    [ -e "$1/$file" ] || [ -L "$1/$file" ] || continue
    [ -f "$1/$file" ] && [ ! -L "$1/$file" ] && lists "$record_file"$'\n'"$(recorded_entries "$1")" "$file" ||
      { printf '%s\n' "$file" && return; }
  done
}

# same_kind ENTRY PATH: a folder entry names a folder, a file entry anything else that is there.
same_kind() {
  case $1 in
    */) [ -d "$2" ] && [ ! -L "$2" ] ;;
    *) [ -L "$2" ] || { [ -e "$2" ] && [ ! -d "$2" ]; } ;;
  esac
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

# take_back FOLDER: removes the files and folders the record lists, a folder's contents before it
# (reverse order), and a folder only when empty then: one holding the user's own files stays. The
# entries already gone are dropped first where the record can be rewritten, the mark of a whole
# build goes next, then each other one as what it names goes: a killed set-up's record names
# at most the path it was removing. Once the record cannot be rewritten, nothing more goes, here or
# elsewhere: a file put later where a recorded path went would pass for set-up's. The record goes
# once alone in the folder.
take_back() {
  local folder=$1 entry left i
  has_record "$folder" || return 0
  [ "$take_back_stopped" = no ] || return 1
  forget_what_is_gone "$folder" 2>/dev/null || true
  mapfile -t left < <(recorded_entries "$folder" | grep -vxF -e "$record_scratch" -e .complete | LC_ALL=C sort)
  ! lists "$(recorded_entries "$folder")" .complete || left+=(.complete)
  for ((i = ${#left[@]} - 1; i >= 0; i--)); do
    entry=${left[i]}
    # Gone since, or out of reach through a link put on its way: only dropped.
    if inside_folder "$folder" "$entry" && same_kind "$entry" "$folder/${entry%/}"; then
      case $entry in
        */) rmdir -- "$folder/$entry" 2>/dev/null || continue ;;
        *) rm -f -- "$folder/$entry" ;;
      esac
    fi
    unset 'left[i]'
    write_record "$folder" ${left[@]+"${left[@]}"} 2>/dev/null ||
      { take_back_stopped=yes; echo "stopped taking set-up's files back from $folder: it cannot rewrite its record there, which lists what is left" >&2; return 1; }
  done
  remove_record_if_alone "$folder"
}

# remove_record_if_alone FOLDER: once FOLDER holds nothing but its record, removes the record. A
# folder still holding the user's files, or one whose files cannot be listed, keeps its record, so
# that the next set-up knows the folder as one it filled.
remove_record_if_alone() {
  local folder=$1 other
  has_record "$folder" || return 0
  other=$(find "$folder" -mindepth 1 -maxdepth 1 ! -name "$record_file" -print -quit) || return 0
  [ -z "$other" ] || return 0
  rm -f -- "$folder/$record_file"
}
