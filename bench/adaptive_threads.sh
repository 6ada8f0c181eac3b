#!/usr/bin/env bash
# Speed-up of the adaptive sampler (per-particle streams) with its threads,
# on the default data and on the crossing data of the efficiency table
# (setting B), where simulations are short and the importance stage runs
# hundreds of batches.
#   bench/adaptive_threads.sh [build-dir] [runs] [particles]
# Runs 1, 2, 4, 8 and every core's threads, interleaved `runs` times, and
# keeps the median wall time of each; prints the speed-up over one thread,
# the parallel efficiency (speed-up / threads) and the load average before
# and after, since efficiency needs the cores to be free.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
particles=${3:-4000}
program=$build/driver/abc_smc
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
cores=$(nproc)
counts=(1 2 4 8 "$cores")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A data=(
  [default]=""
  [B]="--types 10 --diversity 0.8 --population-limit 500 --types-scale 30 --target-tolerance 0.3"
)
now() { date +%s.%N; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < runs; r++)); do
  for name in default B; do
    for t in "${counts[@]}"; do
      a=$(now)
      # shellcheck disable=SC2086
      "$program" --method adaptive --streams per-particle --particles "$particles" --seed 1 \
        --threads "$t" --quiet ${data[$name]} > "$work/discard" 2>&1
      b=$(now)
      awk -v a="$a" -v b="$b" 'BEGIN { print b - a }' >> "$work/$name.$t"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '| data | particles | threads | seconds (median of %d) | speed-up | efficiency |\n' "$runs"
printf '|---|---|---|---|---|---|\n'
for name in default B; do
  one=$(median "$work/$name.1")
  for t in "${counts[@]}"; do
    s=$(median "$work/$name.$t")
    awk -v d="$name" -v p="$particles" -v t="$t" -v s="$s" -v one="$one" \
      'BEGIN { printf "| %s | %d | %d | %.3f | %.2fx | %.0f %% |\n", d, p, t, s, one / s, 100 * one / s / t }'
  done
done
