#!/usr/bin/env bash
# Speed-up of abc_smc_mpi for --particles 1000 with 1, 2 and 4 ranks of the
# same number of threads each (default 3), against one rank; best wall time
# of `runs` interleaved runs. The ranks are not bound to single cores
# (Open MPI binds each of up to 2 ranks to one core by default, which would
# put all of a rank's threads on it).
#   bench/mpi.sh [build-dir] [runs] [threads-per-rank]
set -euo pipefail
build=${1:-build}
runs=${2:-3}
threads=${3:-3}
program=$build/driver/abc_smc_mpi
[ -x "$program" ] || { echo "missing $program: build with MPI first" >&2; exit 1; }
launch=(mpirun --oversubscribe --bind-to none)
[ "$(id -u)" -eq 0 ] && launch+=(--allow-run-as-root)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
declare -A best
for ((r = 0; r < runs; r++)); do
  for ranks in 1 2 4; do
    a=$(now)
    "${launch[@]}" -n "$ranks" "$program" --streams per-particle --particles 1000 \
      --threads "$threads" --quiet > "$work/discard"
    b=$(now)
    wall=$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')
    if [ -z "${best[$ranks]:-}" ] || awk -v x="$wall" -v y="${best[$ranks]}" 'BEGIN { exit !(x < y) }'; then
      best[$ranks]=$wall
    fi
  done
done
echo "cores on this machine: $(nproc); $threads threads per rank"
printf '%-6s %8s %10s %9s\n' ranks threads seconds speed-up
for ranks in 1 2 4; do
  awk -v n="$ranks" -v t="$threads" -v s="${best[$ranks]}" -v one="${best[1]}" \
    'BEGIN { printf "%-6d %8d %10.3f %8.2fx\n", n, n * t, s, one / s }'
done
