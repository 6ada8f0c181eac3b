#!/usr/bin/env bash
# The cost of storing the history: a run with and without --db, in
# interleaved pairs; prints the median wall times and the median overhead.
#   bench/history_cost.sh [build-dir] [pairs] [program options...]
set -euo pipefail
build=${1:-build}
pairs=${2:-10}
shift $(( $# < 2 ? $# : 2 ))
program=$build/driver/abc_smc
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
plain=()
stored=()
for ((i = 0; i < pairs; i++)); do
  a=$(now); "$program" --quiet "$@" > "$work/discard"; b=$(now)
  "$program" --quiet "$@" --db "$work/h.db" --replace-db > "$work/discard"; c=$(now)
  plain+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')")
  stored+=("$(awk -v b="$b" -v c="$c" 'BEGIN { print c - b }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
p=$(median "${plain[@]}")
s=$(median "${stored[@]}")
printf 'without --db: median %.3f s\nwith --db:    median %.3f s (%s bytes stored)\n' "$p" "$s" \
  "$(stat -c %s "$work/h.db")"
awk -v p="$p" -v s="$s" -v n="$pairs" 'BEGIN { printf "overhead:     %+.1f %% over %d interleaved pairs\n", 100 * (s - p) / p, n }'
