#!/usr/bin/env python3
"""How far a sampler's runs are from a ground truth, and what an independent
draw costs them.

    bench/adaptive_efficiency.py BUILD TRUTH SEEDS JOBS -- ABC_SMC_OPTIONS...

TRUTH is the output of tests/ground_truth's rejection_abc on the same setting
(its draws, acceptance and per-quantity mean and standard error). The program
runs once per seed (1..SEEDS, per-particle streams, one thread each, JOBS at
a time) with the options given; for each rate and for birth - death the
script prints the z of the mean over seeds against the truth (the standard
error from the spread across seeds and the truth's own), and the simulations
per independent draw: all simulations of a run divided by (posterior
variance / variance of the posterior mean across seeds), the posterior
variance taken from the truth. Rejection's own figure is 1 / acceptance.
Everything is written inside a folder of its own, removed at the end.
"""

import concurrent.futures
import math
import os
import subprocess
import sys
import tempfile

QUANTITIES = ("birth", "mutation", "death", "birth_minus_death")


def read_truth(path):
    truth = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] in ("accepted", "draws"):
                truth[fields[0]] = float(fields[1])
            elif fields[0] == "acceptance":
                truth["acceptance"] = float(fields[1])
            elif fields[0] in QUANTITIES:
                truth[fields[0]] = (float(fields[1]), float(fields[2]))
    return truth


def one_run(program, options, seed, folder):
    csv = os.path.join(folder, f"run_{seed}.csv")
    args = [program, "--streams", "per-particle", "--threads", "1", "--quiet",
            "--seed", str(seed), "--output", csv] + options
    subprocess.run(args, capture_output=True, check=True)
    simulations = None
    rows = []
    with open(csv) as f:
        for line in f:
            if line.startswith("# simulations = "):
                simulations = int(line.split()[3])
            elif not line.startswith("#") and not line.startswith("birth"):
                rows.append([float(x) for x in line.split(",")])
    n = len(rows)
    return simulations, {
        "birth": sum(r[0] for r in rows) / n,
        "mutation": sum(r[1] for r in rows) / n,
        "death": sum(r[2] for r in rows) / n,
        "birth_minus_death": sum(r[0] - r[2] for r in rows) / n,
    }


def main(argv):
    if len(argv) < 6 or argv[5] != "--":
        sys.exit(__doc__)
    build, truth_path, seeds, jobs = argv[1], argv[2], int(argv[3]), int(argv[4])
    options = argv[6:]
    program = os.path.join(build, "driver", "abc_smc")
    truth = read_truth(truth_path)
    with tempfile.TemporaryDirectory() as folder:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            runs = list(pool.map(lambda s: one_run(program, options, s, folder),
                                 range(1, seeds + 1)))
    sims = sum(r[0] for r in runs) / len(runs)
    print(f"options: {' '.join(options)}; {seeds} seeds")
    print(f"simulations per run: {sims:.0f}; rejection: {1 / truth['acceptance']:.1f} "
          f"per independent draw (acceptance {truth['acceptance']:.3g})")
    for q in QUANTITIES:
        values = [r[1][q] for r in runs]
        mean = sum(values) / len(values)
        var_of_mean = sum((v - mean) ** 2 for v in values) / (len(values) - 1)
        se = math.sqrt(var_of_mean / len(values))
        t_mean, t_se = truth[q]
        posterior_var = t_se ** 2 * truth["accepted"]
        z = (mean - t_mean) / math.hypot(se, t_se)
        per_draw = sims * var_of_mean / posterior_var
        print(f"  {q:18s} mean {mean:.5g} ± {se:.2g}  truth {t_mean:.5g} ± {t_se:.2g}  "
              f"z {z:+.2f}  simulations per independent draw {per_draw:.0f}")


if __name__ == "__main__":
    main(sys.argv)
