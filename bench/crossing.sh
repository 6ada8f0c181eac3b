#!/usr/bin/env bash
# The crossing of the extinct point mass against plain rejection ABC: seeds
# of the recommended setup (exact correction, two sweeps, per-particle
# streams) at each particle count, on data whose extinct distance lies above
# the target. Prints per count the posterior means over seeds with their
# standard error (from the spread across seeds) and z against the ground
# truth, the spread over what the particle count predicts for independent
# draws (posterior sd / sqrt(particles)), the crossing steps, the fewest
# live and the distinct particles, and the seconds per run.
#   bench/crossing.sh [build-dir] [seeds] [ground-truth draws] [-- settings...]
# CROSSING_TRUTH=file reuses the ground truth's output for the same settings.
# Without settings: the issue's reproduction (population limit 500).
set -euo pipefail
build=${1:-build}
seeds=${2:-10}
draws=${3:-12000000}
shift $(( $# < 3 ? $# : 3 ))
[ "${1:-}" = "--" ] && shift
settings=("$@")
[ ${#settings[@]} -gt 0 ] || settings=(--types 10 --diversity 0.8 --population-limit 500
                                       --types-scale 30 --target-tolerance 0.3)
program=$build/driver/abc_smc
truth=$build/tests/ground_truth/rejection_abc
[ -x "$program" ] && [ -x "$truth" ] || { echo "missing $program or $truth: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=/usr/bin/python3

# The ground truth's options from the sampler's (the few this script needs).
gt=(--max_events 20000 --draws "$draws" --seed 7 --threads 4)
for ((i = 0; i < ${#settings[@]}; i += 2)); do
  value=${settings[i + 1]}
  case ${settings[i]} in
    --types) gt+=(--obs_types "$value") ;;
    --diversity) gt+=(--obs_diversity "$value") ;;
    --population-limit) gt+=(--pop_limit "$value") ;;
    --types-scale) gt+=(--types_scale "$value") ;;
    --target-tolerance) gt+=(--tolerance "$value") ;;
    --death-prior) gt+=(--death_shape "${value%,*}" --death_rate "${value#*,}") ;;
    *) echo "no ground-truth option for ${settings[i]}" >&2; exit 1 ;;
  esac
done
# A ground truth already drawn for these settings may be given instead.
if [ -n "${CROSSING_TRUTH:-}" ]; then
  cp "$CROSSING_TRUTH" "$work/truth"
else
  "$truth" "${gt[@]}" > "$work/truth"
fi

for particles in 200 1000; do
  for seed in $(seq 1 "$seeds"); do
    a=$(date +%s.%N)
    "$program" "${settings[@]}" --streams per-particle --mutation-correction exact --sweeps 2 \
      --particles "$particles" --threads 4 --seed "$seed" --quiet \
      --db "$work/$particles.$seed.db" --output "$work/$particles.$seed.csv" > "$work/discard" 2>&1 \
      || echo "$particles particles, seed $seed: exit $?"
    b=$(date +%s.%N)
    echo "$particles $seed $(echo "$b - $a" | bc)" >> "$work/times"
  done
done

"$python" - "$work" "$seeds" << 'PY'
import math, os, sqlite3, sys
work, seeds = sys.argv[1], int(sys.argv[2])
truth, accepted = {}, 0
for line in open(f"{work}/truth"):
    f = line.split()
    if f and f[0] == "accepted":
        accepted = int(f[1])
    if f and f[0] in ("birth", "mutation", "death", "birth_minus_death"):
        truth[f[0]] = (float(f[1]), float(f[2]))
print(f"ground truth: {accepted} accepted")
times = {}
for line in open(f"{work}/times"):
    n, seed, t = line.split()
    times.setdefault(int(n), []).append(float(t))
def stats(xs):
    m = sum(xs) / len(xs)
    return m, math.sqrt(sum((x - m) ** 2 for x in xs) / (len(xs) - 1))
for n in (200, 1000):
    per = {q: [] for q in truth}
    steps, fewest, distinct, failed = [], [], [], 0
    for seed in range(1, seeds + 1):
        csv = f"{work}/{n}.{seed}.csv"
        if not os.path.exists(csv):
            failed += 1
            continue
        rows = [l for l in open(csv) if not l.startswith("#")][1:]
        r = [[float(x) for x in row.split(",")] for row in rows]
        per["birth"].append(sum(x[0] for x in r) / len(r))
        per["mutation"].append(sum(x[1] for x in r) / len(r))
        per["death"].append(sum(x[2] for x in r) / len(r))
        per["birth_minus_death"].append(sum(x[0] - x[2] for x in r) / len(r))
        db = sqlite3.connect(f"{work}/{n}.{seed}.db")
        steps.append(db.execute("SELECT count(*) FROM iteration "
                                "WHERE crossing_alpha IS NOT NULL").fetchone()[0])
        f, d = db.execute("SELECT fewest_live, distinct_particles FROM run").fetchone()
        fewest.append(f)
        distinct.append(d)
    print(f"\n{n} particles: {seeds - failed} of {seeds} seeds ended at the target; "
          f"crossing steps {min(steps)}-{max(steps)}, fewest live {min(fewest)}-{max(fewest)}, "
          f"distinct {min(distinct)}-{max(distinct)}, "
          f"{stats(times[n])[0]:.2f} s per run")
    for q, values in per.items():
        m, sd = stats(values)
        se = sd / math.sqrt(len(values))
        t, tse = truth[q]
        z = (m - t) / math.hypot(se, tse)
        predicted = tse * math.sqrt(accepted) / math.sqrt(n)
        print(f"  {q:18s} mean {m:.4f} se {se:.4f}  truth {t:.4f} se {tse:.4f}  z {z:+.2f}  "
              f"spread {sd:.4f} = {sd / predicted:.2f} x predicted {predicted:.4f}")
PY
