#!/usr/bin/env bash
# Where the adaptive sampler's processor time goes: simulating, drawing the
# streams' random numbers, and everything else (the importance stage's
# mixture densities and weights, the moves' bookkeeping, sorting, ...).
#   bench/outside_simulation.sh [build-dir] [particles ...]
# Samples one-thread runs (per-particle streams, seed 1) with `perf record`
# on the default data and on the crossing data of the efficiency table
# (setting B), at 1000, 4000 and 16000 particles unless given, and prints a
# row per run: processor seconds sampled and the shares of each part, by
# the symbol each sample fell in. Needs perf (Debian's linux-perf).
set -euo pipefail
build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 4000 16000)
program=$build/driver/abc_smc
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
command -v perf > /dev/null || { echo "perf is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A data=(
  [default]=""
  [B]="--types 10 --diversity 0.8 --population-limit 500 --types-scale 30 --target-tolerance 0.3"
)
rate=999
printf '| data | particles | processor seconds | simulating | random streams | outside simulation |\n'
printf '|---|---|---|---|---|---|\n'
for name in default B; do
  for n in "${sizes[@]}"; do
    # shellcheck disable=SC2086
    perf record -q -F "$rate" -o "$work/perf.data" -- "$program" --method adaptive \
      --streams per-particle --threads 1 --particles "$n" --seed 1 --quiet ${data[$name]} \
      --output "$work/sample.csv" > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
    perf report -i "$work/perf.data" --stdio --no-children --sort symbol -F sample,sym \
        2> /dev/null | grep -v '^#' > "$work/report"
    awk -v name="$name" -v n="$n" -v rate="$rate" '
      $1 ~ /^[0-9]+$/ {
        share = $1
        samples += share
        line = $0
        # By the function a sample fell in, not the types it was built
        # for: the stage'"'"'s draws (draw_from, draw_one) are built for the
        # streams, but are the sampler'"'"'s own work.
        if (line ~ /run_events|run_population|run_uniform_population|observe<|abc::simulate<|type_diversity|population_distance|count_tree|tree_|draw_sample|fenwick/)
          sim += share
        else if (line ~ /eight_blocks|four_blocks|blocks_one_by_one|::refill|make_philox_stream|random_stream|next_block/)
          streams += share
        else
          rest += share
      }
      END {
        total = sim + streams + rest
        seconds = samples / rate
        printf "| %s | %d | %.2f | %.1f %% | %.1f %% | %.1f %% (%.2f s) |\n", name, n, seconds,
          100 * sim / total, 100 * streams / total, 100 * rest / total, seconds * rest / total
      }' "$work/report"
  done
done
