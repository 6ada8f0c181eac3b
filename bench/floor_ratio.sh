#!/usr/bin/env bash
# The whole reference run's time as a ratio to the bare draw of its
# 38,188,987 uniforms (bench/draw_floor), the floor that no exact
# implementation can beat by much.
#   bench/floor_ratio.sh [build-dir] [pairs] [program options...]
# The two run in interleaved pairs so that both see the same machine; each
# pair gives a ratio of wall times, and the median and range are printed.
set -euo pipefail
build=${1:-build}
pairs=${2:-10}
shift $(( $# < 2 ? $# : 2 ))
program=$build/driver/abc_smc
floor=$build/bench/draw_floor
for exe in "$program" "$floor"; do
  [ -x "$exe" ] || { echo "missing $exe: build with benchmarks on first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
ratios=()
runs=()
floors=()
for ((i = 0; i < pairs; i++)); do
  a=$(now); "$program" --quiet "$@" > "$work/discard"; b=$(now)
  "$floor" > "$work/discard"; c=$(now)
  run=$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')
  bare=$(awk -v b="$b" -v c="$c" 'BEGIN { print c - b }')
  runs+=("$run"); floors+=("$bare")
  ratios+=("$(awk -v r="$run" -v f="$bare" 'BEGIN { print r / f }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
low() { printf '%s\n' "$@" | sort -g | head -n 1; }
high() { printf '%s\n' "$@" | sort -g | tail -n 1; }
printf 'whole run:  median %.3f s (%.3f to %.3f)\n' "$(median "${runs[@]}")" "$(low "${runs[@]}")" "$(high "${runs[@]}")"
printf 'bare draws: median %.3f s (%.3f to %.3f)\n' "$(median "${floors[@]}")" "$(low "${floors[@]}")" "$(high "${floors[@]}")"
printf 'ratio:      median %.2fx (%.2f to %.2f) over %d interleaved pairs\n' \
  "$(median "${ratios[@]}")" "$(low "${ratios[@]}")" "$(high "${ratios[@]}")" "$pairs"
