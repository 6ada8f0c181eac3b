#!/usr/bin/env bash
# What the spectrum adds: simulation-based calibrations of the adaptive
# sampler on data sets drawn from the prior, scored on the two numbers
# (the plain distance) and on the spectrum's statistics (the scaled
# distance), each with its calibration (chi-squared p per quantity), mean
# contraction per quantity, the median 95 % width of each ratio and the
# simulations per run; the runs stay in OUT for a second look.
#   bench/statistics.sh [build-dir] [data sets] [jobs] [out] [-- model options...]
# Without model options: a population of 10^5 cells sampled at 200 with 200
# particles (the walk-through's size). SETUPS names the setups, each twoNN
# (the two numbers with --types-scale 100 at a target of 0.NN) or
# spectrumNN (types,diversity,spectrum,largest,entropy, the scaled distance,
# at 0.NN); by default two05 two02 spectrum15 spectrum10.
set -euo pipefail
build=${1:-build}
datasets=${2:-100}
jobs=${3:-4}
out=${4:-$(mktemp -d)}
shift $(( $# < 4 ? $# : 4 ))
[ "${1:-}" = "--" ] && shift
model=("$@")
[ ${#model[@]} -gt 0 ] || model=(--particles 200 --population-limit 100000 --sample-size 200)
here=$(dirname "$0")
calibrate=(/usr/bin/python3 "$here/../tools/abc_smc_calibrate" --program "$build/driver/abc_smc"
           --datasets "$datasets" --jobs "$jobs")
setups=()
for name in ${SETUPS:-two05 two02 spectrum15 spectrum10}; do
  case $name in
    two[0-9]*) setups+=("$name|--types-scale 100 --target-tolerance 0.${name#two}") ;;
    spectrum[0-9]*) setups+=("$name|--statistics types,diversity,spectrum,largest,entropy --target-tolerance 0.${name#spectrum}") ;;
    *) echo "SETUPS: '$name' is neither twoNN nor spectrumNN" >&2; exit 2 ;;
  esac
done
for setup in "${setups[@]}"; do
  name=${setup%%|*}
  # shellcheck disable=SC2086
  "${calibrate[@]}" --out "$out/$name" -- --method adaptive "${model[@]}" ${setup#*|} \
    > "$out/$name.log" 2>&1 || { echo "$name: the calibration failed, see $out/$name.log" >&2; exit 1; }
done
/usr/bin/python3 - "$out" "${setups[@]%%|*}" << 'EOF_PY'
import sys
out, names = sys.argv[1], sys.argv[2:]
quantities = ("birth", "mutation", "death", "mutation/birth", "death/birth",
              "(birth-death)/birth")
print("| setup | quantity | χ² p | KS p | mean contraction | median 95 % width |")
print("|---|---|---|---|---|---|")
for name in names:
    for line in open(f"{out}/{name}.log").read().splitlines():
        for q in quantities:
            rest = line[len(q):].split() if line.startswith(q + " ") else []
            if len(rest) == 4 and rest[0][0].isdigit():
                print(f"| {name} | {q} | " + " | ".join(rest) + " |")
        if line.startswith("simulations per run"):
            print(f"| {name} | {line} | | | | |")
EOF_PY
echo "runs kept in $out"
