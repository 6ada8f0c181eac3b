#!/usr/bin/env bash
# The layers run one way: random < model < smc < sampler < {cli, store} <
# driver. Each folder may include only the folders below it; of sampler/,
# store/ and cli/ see only the settings, the state and how values are
# written, never the loop; CLI11 is cli/'s alone, SQLite store/'s alone,
# OpenMP sampler/'s alone and <mpi.h> the MPI files' of driver/. A folder's
# tests under tests/ keep to the folder's rule.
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
layer random "model/|smc/|sampler/|cli/|store/|driver/" "a higher layer"
layer model "smc/|sampler/|cli/|store/|driver/" "a higher layer"
layer smc "sampler/|cli/|store/|driver/" "a higher layer"
layer sampler "cli/|store/|driver/|CLI/|SQLiteCpp|sqlite3|mpi\.h" "the command line, the store, the program, CLI11, SQLite or MPI"
layer cli "store/|driver/|SQLiteCpp|sqlite3|mpi\.h|omp\.h|sampler/(sampler|steps|parallel|cluster|state_bytes|stop)\.hpp" "the store, the program, the loop, SQLite, OpenMP or MPI"
forbid store "cli/|driver/|CLI/|mpi\.h|omp\.h|sampler/(sampler|steps|parallel|cluster|state_bytes|stop)\.hpp" "the command line, the program, the loop, OpenMP or MPI"
# The store's tests still build the settings they store through the options
# table of cli/.
forbid tests/store "driver/|CLI/|mpi\.h|omp\.h|sampler/(sampler|steps|parallel|cluster|state_bytes|stop)\.hpp" "the program, CLI11, the loop, OpenMP or MPI"
layer driver "CLI/|SQLiteCpp|sqlite3|omp\.h" "CLI11, SQLite or OpenMP"
hits=$(grep -rln "mpi\.h" random model smc sampler cli store driver --include='*.cpp' --include='*.hpp' \
       | grep -v '^driver/mpi_')
[ -z "$hits" ] || { echo "<mpi.h> outside driver/mpi_*: $hits"; fail=1; }
[ "$fail" -eq 0 ] && echo "layers: every include runs one way"
exit "$fail"
