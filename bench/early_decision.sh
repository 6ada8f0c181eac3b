#!/usr/bin/env bash
# Moves decided early against moves that run every replicate, per-particle
# layout: simulations per run, wall time, and the posterior means over
# seeds with the z of their difference (the runs of one seed are
# independent of the other's).
#   bench/early_decision.sh [build-dir] [seeds] [-- settings...]
# Without settings: the reference data, and a small setting where the prior
# is informative.
set -euo pipefail
build=${1:-build}
seeds=${2:-10}
shift $(( $# < 2 ? $# : 2 ))
[ "${1:-}" = "--" ] && shift
program=$build/driver/abc_smc
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=/usr/bin/python3

measure() {  # NAME SETTINGS...
  local name=$1
  shift
  for early in off on; do
    for seed in $(seq 1 "$seeds"); do
      local db=$work/$name.$early.$seed.db
      local a b
      a=$(date +%s.%N)
      "$program" "$@" --streams per-particle --early-decision "$early" --seed "$seed" --quiet \
        --db "$db" --output "$work/$name.$early.$seed.csv" > "$work/out" 2> "$work/err"
      b=$(date +%s.%N)
      echo "$early $seed $(echo "$b - $a" | bc)" >> "$work/$name.times"
    done
  done
  "$python" - "$work" "$name" "$seeds" << 'PY'
import math, sqlite3, sys
work, name, seeds = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = {}
for line in open(f"{work}/{name}.times"):
    early, seed, t = line.split()
    times.setdefault(early, []).append(float(t))
def stats(xs):
    m = sum(xs) / len(xs)
    sd = math.sqrt(sum((x - m) ** 2 for x in xs) / (len(xs) - 1)) if len(xs) > 1 else 0.0
    return m, sd / math.sqrt(len(xs))
means, sims = {}, {}
for early in ("off", "on"):
    per_rate = [[], [], [], []]
    sims[early] = []
    for seed in range(1, seeds + 1):
        db = sqlite3.connect(f"{work}/{name}.{early}.{seed}.db")
        sims[early].append(db.execute("SELECT max(simulations) FROM iteration").fetchone()[0])
        rows = [l for l in open(f"{work}/{name}.{early}.{seed}.csv") if not l.startswith("#")][1:]
        r = [[float(x) for x in l.split(",")] for l in rows]
        for k, v in enumerate(([x[0] for x in r], [x[1] for x in r], [x[2] for x in r],
                               [x[0] - x[2] for x in r])):
            per_rate[k].append(sum(v) / len(v))
    means[early] = [stats(v) for v in per_rate]
print(f"{name}: {seeds} seeds")
for early in ("off", "on"):
    s_m, s_se = stats(sims[early])
    t_m, t_se = stats(times[early])
    print(f"  early {early:3}: simulations {s_m:12.0f} +- {s_se:8.0f}   seconds {t_m:7.3f} +- {t_se:.3f}")
print(f"  simulations saved: {100 * (1 - stats(sims['on'])[0] / stats(sims['off'])[0]):.1f} %")
for k, q in enumerate(("birth", "mutation", "death", "birth - death")):
    (a, sa), (b, sb) = means["off"][k], means["on"][k]
    z = (b - a) / math.hypot(sa, sb) if sa or sb else 0.0
    print(f"  {q:14} off {a:.4f} +- {sa:.4f}   on {b:.4f} +- {sb:.4f}   z {z:+.2f}")
PY
}

if [ $# -gt 0 ]; then
  measure custom "$@"
else
  measure reference --mutation-correction exact
  measure informative --population-limit 30 --types 10 --diversity 0.8 --types-scale 30 \
    --target-tolerance 0.3 --particles 1000 --mutation-correction exact
fi
