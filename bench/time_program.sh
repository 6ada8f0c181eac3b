#!/usr/bin/env bash
# Times the whole program with the fast and with the literal simulator and
# checks that both print the same numbers.
#   bench/time_program.sh [build-dir] [literal-runs] [fast-runs-per-literal-run]
# The runs are interleaved and the best of each kind is kept, so that both
# see the same machine: on a shared machine speed drifts from minute to minute.
set -euo pipefail
build=${1:-build}
literal_runs=${2:-3}
fast_per_literal=${3:-5}
fast=$build/driver/abc_smc
literal=$build/bench/abc_smc_literal
for exe in "$fast" "$literal"; do
  [ -x "$exe" ] || { echo "missing $exe: build with benchmarks on first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
smaller() { awk -v a="$1" -v b="${2:-$1}" 'BEGIN { print (a < b ? a : b) }'; }

# One run: keeps the best sampler seconds (the program's own figure,
# processor time) and the best wall time of the whole process.
run() {
  local exe=$1 kind=$2 start end
  start=$(now)
  "$exe" > "$work/out_$kind"
  end=$(now)
  local wall span
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  span=$(tail -n 1 "$work/out_$kind")
  eval "best_span_$kind=\$(smaller \"\$span\" \"\${best_span_$kind:-}\")"
  eval "best_wall_$kind=\$(smaller \"\$wall\" \"\${best_wall_$kind:-}\")"
}

for ((i = 0; i < literal_runs; i++)); do
  for ((j = 0; j < fast_per_literal; j++)); do run "$fast" fast; done
  run "$literal" literal
done
run "$fast" fast

cmp -s <(head -n -1 "$work/out_fast") <(head -n -1 "$work/out_literal") \
  || { echo "the two programs printed different numbers" >&2; exit 1; }
printf 'fast simulator:    sampler %6.3f s, whole run %6.3f s (best of %d)\n' \
  "$best_span_fast" "$best_wall_fast" $((literal_runs * fast_per_literal + 1))
printf 'literal simulator: sampler %6.3f s, whole run %6.3f s (best of %d)\n' \
  "$best_span_literal" "$best_wall_literal" "$literal_runs"
awk -v ls="$best_span_literal" -v fs="$best_span_fast" -v lw="$best_wall_literal" \
    -v fw="$best_wall_fast" \
  'BEGIN { printf "speed-up:          sampler %5.1fx, whole run %5.1fx\n", ls / fs, lw / fw }'
