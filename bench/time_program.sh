#!/usr/bin/env bash
# Times the whole program with the fast and with the literal simulator and
# checks that both print the same numbers.
#   bench/time_program.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
fast=$build/driver/abc_smc
literal=$build/bench/abc_smc_literal
for exe in "$fast" "$literal"; do
  [ -x "$exe" ] || { echo "missing $exe: build with benchmarks on first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Best of several runs: the seconds the program itself reports (sampler
# span, processor time) and the wall time of the whole process.
best() {
  local exe=$1 n=$2 best_span="" best_wall=""
  for ((i = 0; i < n; i++)); do
    local start end wall span
    start=$(date +%s.%N)
    "$exe" > "$work/out"
    end=$(date +%s.%N)
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    span=$(tail -n 1 "$work/out")
    best_span=$(awk -v a="$span" -v b="${best_span:-$span}" 'BEGIN { print (a < b ? a : b) }')
    best_wall=$(awk -v a="$wall" -v b="${best_wall:-$wall}" 'BEGIN { print (a < b ? a : b) }')
  done
  head -n -1 "$work/out" > "$work/body_$(basename "$exe")"
  printf '%s %s\n' "$best_span" "$best_wall"
}

read -r fast_span fast_wall < <(best "$fast" "$runs")
read -r lit_span lit_wall < <(best "$literal" 1)
cmp -s "$work/body_abc_smc" "$work/body_abc_smc_literal" \
  || { echo "the two programs printed different numbers" >&2; exit 1; }
printf 'fast simulator:    sampler %6.3f s, whole run %6.3f s (best of %d)\n' "$fast_span" "$fast_wall" "$runs"
printf 'literal simulator: sampler %6.3f s, whole run %6.3f s\n' "$lit_span" "$lit_wall"
awk -v ls="$lit_span" -v fs="$fast_span" -v lw="$lit_wall" -v fw="$fast_wall" \
  'BEGIN { printf "speed-up:          sampler %5.1fx, whole run %5.1fx\n", ls / fs, lw / fw }'
