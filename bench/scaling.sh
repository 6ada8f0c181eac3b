#!/usr/bin/env bash
# How a run's time grows with the particles and with the population limit.
#   bench/scaling.sh [build-dir] [runs]
# Each setting runs `runs` times, the settings interleaved so that all see
# the same machine; the best sampler seconds (the program's own processor
# time) of each is kept, with its iterations and simulations per second.
set -euo pipefail
build=${1:-build}
runs=${2:-3}
program=$build/driver/abc_smc
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The limits run under the events cap each brings (10 x itself); 100000 takes
# the wide layout.
settings=("--particles 100" "--particles 400" "--particles 1600"
          "--population-limit 2500" "--population-limit 5000" "--population-limit 20000"
          "--population-limit 100000")
declare -A best info
for ((r = 0; r < runs; r++)); do
  for s in "${settings[@]}"; do
    # shellcheck disable=SC2086
    "$program" $s --quiet --output "$work/sample.csv" > "$work/out" 2> "$work/notes"
    seconds=$(tail -n 1 "$work/out")
    if [ -z "${best[$s]:-}" ] || awk -v a="$seconds" -v b="${best[$s]}" 'BEGIN { exit !(a < b) }'; then
      best[$s]=$seconds
      its=$(sed -n 's/^# iterations = //p' "$work/sample.csv")
      particles=$(sed -n 's/^# particles = \([0-9]*\).*/\1/p' "$work/sample.csv")
      replicates=$(sed -n 's/^# replicates = \([0-9]*\).*/\1/p' "$work/sample.csv")
      # The sampler's span holds every sweep: iterations + 1 of them, each
      # three proposals per particle simulated once per replicate.
      sims=$(( (its + 1) * 3 * particles * replicates ))
      info[$s]="$its $sims"
    fi
  done
done
printf '%-26s %10s %11s %14s\n' setting seconds iterations simulations/s
for s in "${settings[@]}"; do
  read -r its sims <<< "${info[$s]}"
  awk -v s="$s" -v t="${best[$s]}" -v i="$its" -v n="$sims" \
    'BEGIN { printf "%-26s %10.3f %11d %14.0f\n", s, t, i, (t > 0 ? n / t : 0) }'
done
