#!/usr/bin/env bash
# Speed-up of the per-particle layout against its thread count.
#   bench/threads.sh [build-dir] [runs]
# For --particles 100 and 1000, runs 1, 2, 4, 8 and every core's threads,
# interleaved `runs` times, and keeps the best wall time of each; prints the
# speed-up over one thread and the parallel efficiency (speed-up / threads).
set -euo pipefail
build=${1:-build}
runs=${2:-3}
program=$build/driver/abc_smc
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
cores=$(nproc)
counts=(1 2 4 8 "$cores")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
declare -A best
for ((r = 0; r < runs; r++)); do
  for particles in 100 1000; do
    for t in "${counts[@]}"; do
      a=$(now)
      "$program" --streams per-particle --particles "$particles" --threads "$t" --quiet > "$work/discard"
      b=$(now)
      wall=$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')
      key="$particles/$t"
      if [ -z "${best[$key]:-}" ] || awk -v x="$wall" -v y="${best[$key]}" 'BEGIN { exit !(x < y) }'; then
        best[$key]=$wall
      fi
    done
  done
done
echo "cores on this machine: $cores"
printf '%-10s %8s %10s %9s %11s\n' particles threads seconds speed-up efficiency
for particles in 100 1000; do
  for t in "${counts[@]}"; do
    awk -v p="$particles" -v t="$t" -v s="${best[$particles/$t]}" -v one="${best[$particles/1]}" \
      'BEGIN { printf "%-10d %8d %10.3f %8.2fx %10.0f%%\n", p, t, s, one / s, 100 * one / s / t }'
  done
done
