#!/usr/bin/env bash
# The layers run one way: random < model < smc < sampler < settings <
# {cli, store} < driver. Each folder may include only the folders below it;
# of sampler/, settings/, store/ and cli/ see only the settings, the state
# and how values are written, never the loop; CLI11 is cli/'s alone, SQLite
# store/'s alone, OpenMP sampler/'s alone and <mpi.h> the MPI files' of
# driver/; store/ calls the file system only through its seam. A folder's
# tests under tests/ keep to the folder's rule, and no unit includes one
# that leads back to it. The layout page names only files and folders the
# tree holds.
set -u
cd "$(dirname "$0")/.."
fail=0
forbid() {  # FOLDER PATTERN WHY
  local hits
  hits=$(grep -rnE "^#include [<\"]($2)" "$1" --include='*.cpp' --include='*.hpp')
  if [ -n "$hits" ]; then
    echo "$1 must not include $3:"
    echo "$hits"
    fail=1
  fi
}
# A folder and its tests: a folder's tests link its library alone, and
# include nothing it may not.
layer() {  # FOLDER PATTERN WHY
  forbid "$1" "$2" "$3"
  forbid "tests/$1" "$2" "$3"
}
loop="sampler/(sampler|iterations|steps|parallel|cluster|state_bytes|stop)\.hpp"
layer random "model/|smc/|sampler/|settings/|cli/|store/|driver/" "a higher layer"
layer model "smc/|sampler/|settings/|cli/|store/|driver/" "a higher layer"
layer smc "sampler/|settings/|cli/|store/|driver/" "a higher layer"
layer sampler "settings/|cli/|store/|driver/|CLI/|SQLiteCpp|sqlite3|mpi\.h" "the settings' table, the command line, the store, the program, CLI11, SQLite or MPI"
layer settings "cli/|store/|driver/|CLI/|SQLiteCpp|sqlite3|mpi\.h|omp\.h|tests/support/parse\.hpp|$loop" "the command line, the store, the program, the loop, CLI11, SQLite, OpenMP or MPI"
layer cli "store/|driver/|SQLiteCpp|sqlite3|mpi\.h|omp\.h|$loop" "the store, the program, the loop, SQLite, OpenMP or MPI"
layer store "cli/|driver/|CLI/|mpi\.h|omp\.h|tests/support/parse\.hpp|$loop" "the command line, the program, the loop, OpenMP or MPI"
layer driver "CLI/|SQLiteCpp|sqlite3|omp\.h" "CLI11, SQLite or OpenMP"
hits=$(grep -rln "mpi\.h" random model smc sampler settings cli store driver --include='*.cpp' --include='*.hpp' \
       | grep -v '^driver/mpi_')
[ -z "$hits" ] || { echo "<mpi.h> outside driver/mpi_*: $hits"; fail=1; }
# The store reaches the file system's changes only through its seam
# (store/file_calls.hpp), so that a test can fail any of them.
hits=$(grep -rnE '(^|[^A-Za-z0-9_.>:])(::)?(open|close|unlink|rename|renameat2|link|fsync|fdatasync|ftruncate|truncate|chmod|fchmod|mkstemp|mkostemp|fopen|fclose|write|pwrite|remove)\s*\(|std::(filesystem::)?(remove|remove_all|rename|resize_file|permissions|create_directory|create_directories|copy_file)\s*\(' \
       store --include='*.cpp' --include='*.hpp' | grep -v '^store/file_calls\.cpp:')
[ -z "$hits" ] || { echo "store/ calls the file system beside store/file_calls.hpp:"; echo "$hits"; fail=1; }
# The layout page names only what the tree holds: every path in backticks
# (one with a / or a .) is a file or folder, from the top or, in a row of
# its table, from that row's folder; a bare name in a row is a unit of the
# row's folder (NAME.hpp, NAME.cpp, NAME.py, or a file or folder NAME).
layout=docs/layout.md
gone=""
[ -f "$layout" ] || { echo "$layout is gone"; fail=1; layout=/dev/null; }
while IFS='|' read -r base name; do
  case $name in -*|*'('*|*' '*|'') continue ;; esac
  if [ -z "$base" ] && [[ $name != */* && $name != *.* ]]; then
    continue
  fi
  found=0
  for c in "$name" "$base$name"; do
    [[ $name != */* && $c == "$name" && -n $base ]] && continue
    if { [[ $c == *[*?]* ]] && compgen -G "$c" > /dev/null; } || [ -e "$c" ] \
       || compgen -G "$c.*" > /dev/null; then
      found=1
      break
    fi
  done
  [ "$found" = 1 ] || gone+=" ${name}${base:+ (in $base)}"
done < <(awk '{
    n = split($0, part, "`")
    base = ""
    if ($0 ~ /^\| `[^`]+\/` \|/) { base = part[2]; print "|" base }
    for (i = (base != "" ? 4 : 2); i <= n; i += 2) print base "|" part[i]
  }' "$layout")
[ -z "$gone" ] || { echo "$layout names what the tree does not hold:$gone"; fail=1; }
# Within a folder too: no unit (a .hpp with its .cpp) reaches itself again
# through the units it includes.
declare -A uses
for f in $(find random model smc sampler settings cli store driver -name '*.[ch]pp' | sort); do
  unit=${f%.*}
  for inc in $(sed -nE 's/^#include "([^"]+)\.hpp".*/\1/p' "$f"); do
    [ "$inc" = "$unit" ] || uses[$unit]+=" $inc"
  done
done
declare -A state  # 1: on the path, 2: done
circle=""
visit() {  # UNIT PATH
  state[$1]=1
  local next
  for next in ${uses[$1]:-}; do
    if [ "${state[$next]:-0}" = 1 ]; then
      circle="$2 $1 -> $next"
      return
    fi
    [ "${state[$next]:-0}" = 0 ] && visit "$next" "$2 $1 ->"
    [ -n "$circle" ] && return
  done
  state[$1]=2
}
for unit in "${!uses[@]}"; do
  [ "${state[$unit]:-0}" = 0 ] && visit "$unit" ""
  [ -n "$circle" ] && break
done
[ -z "$circle" ] || { echo "an include circle:$circle"; fail=1; }
[ "$fail" -eq 0 ] && echo "layers: every include runs one way"
exit "$fail"
