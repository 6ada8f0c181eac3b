#!/usr/bin/python3
"""Simulation-based calibration of abc_smc's exact correction.

Draws data sets from the prior predictive (true rates from the prior, then
one simulation at them: the independent simulator of tests/ground_truth,
`rejection_abc --simulate-prior`), keeps those whose population survived,
runs abc_smc once on each, and takes the rank of each true rate (and of
birth - death) among the final sample. For a sampler whose sample follows
the posterior, the ranks are uniform; a sample too narrow or too tied to
its resampled parents piles them into the outer bins. Prints, per sweep
count and particle count, a chi-squared p-value per quantity (from the
multinomial law, by Monte Carlo) and the median number of distinct death
values in a sample, writes every rank as CSV and draws the rank histograms.

    bench/calibration.py [--build build] [--datasets 200] [--particles 300,1000]
                         [--sweeps 1,2,5] [--jobs N] [--out DIR]

Every file it writes goes into --out (by default a new temporary folder),
whose name it prints. Runs take one thread each and go on --jobs at once.
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

import numpy as np

QUANTITIES = ("birth", "mutation", "death", "birth - death")
BINS = 10


def data_sets(args):
    """(true rates, types, diversity) of surviving prior-predictive draws."""
    out = subprocess.run(
        [os.path.join(args.build, "tests", "ground_truth", "rejection_abc"), "--simulate-prior",
         str(40 * args.datasets), "--pop-limit", str(args.population_limit),
         "--max-events", "20000", "--seed", str(args.seed)],
        capture_output=True, text=True, check=True).stdout
    kept = []
    for line in out.splitlines():
        b, m, d, types, diversity, extinct = line.split()
        # Surviving data only: the sampler is given numbers a sample can have.
        if extinct == "0" and int(types) >= 1:
            kept.append(((float(b), float(m), float(d)), int(types), float(diversity)))
        if len(kept) == args.datasets:
            return kept
    sys.exit(f"calibration: only {len(kept)} surviving data sets in {40 * args.datasets} draws")


def one_run(args, index, data, particles, sweeps, folder):
    """The ranks of the true rates in the sample of one run, the distinct
    death values, and whether the run reached its target."""
    (birth, mutation, death), types, diversity = data
    csv = os.path.join(folder, f"run_{particles}_{sweeps}_{index}.csv")
    subprocess.run(
        [os.path.join(args.build, "driver", "abc_smc"), "--streams", "per-particle",
         "--threads", "1", "--quiet", "--mutation-correction", "exact",
         "--particles", str(particles), "--sweeps", str(sweeps),
         "--population-limit", str(args.population_limit), "--types-scale", str(args.types_scale),
         "--target-tolerance", str(args.target_tolerance), "--max-iterations", "300",
         "--types", str(types), "--diversity", repr(diversity), "--seed", str(index + 1),
         "--output", csv],
        capture_output=True, check=True)
    reached = True
    rows = []
    with open(csv) as f:
        for line in f:
            if line.startswith("# final tolerance") and "above the target" in line:
                reached = False
            elif not line.startswith("#") and not line.startswith("birth"):
                rows.append([float(x) for x in line.split(",")])
    os.remove(csv)
    sample = np.array(rows)
    columns = [sample[:, 0], sample[:, 1], sample[:, 2], sample[:, 0] - sample[:, 2]]
    truth = [birth, mutation, death, birth - death]
    ranks = [int(np.sum(c < t)) for c, t in zip(columns, truth)]
    return ranks, len(np.unique(sample[:, 2])), reached


def chi_squared_p(ranks, draws, rng, replicates=100000):
    """P(a uniform histogram of the same counts has a chi-squared statistic
    at least this one's), with ranks 0..draws in BINS equal bins."""
    n = len(ranks)
    counts = np.bincount(np.minimum(np.array(ranks) * BINS // (draws + 1), BINS - 1),
                         minlength=BINS)
    expected = n / BINS
    statistic = np.sum((counts - expected) ** 2 / expected)
    null = rng.multinomial(n, [1.0 / BINS] * BINS, size=replicates)
    null_statistics = np.sum((null - expected) ** 2 / expected, axis=1)
    return (1 + np.sum(null_statistics >= statistic)) / (1 + replicates), counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--datasets", type=int, default=200)
    parser.add_argument("--particles", default="300,1000")
    parser.add_argument("--sweeps", default="1,2,5")
    parser.add_argument("--population-limit", type=int, default=200)
    parser.add_argument("--types-scale", type=int, default=100)
    parser.add_argument("--target-tolerance", type=float, default=0.05)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--out", help="folder for the ranks and the figure (default: a new one)")
    args = parser.parse_args()
    out = args.out or tempfile.mkdtemp(prefix="abc_smc_calibration_")
    os.makedirs(out, exist_ok=True)
    print(f"writing into {out}", flush=True)

    sets = data_sets(args)
    settings = [(int(p), int(k)) for p in args.particles.split(",") for k in args.sweeps.split(",")]
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for particles, sweeps in settings:
            futures = [pool.submit(one_run, args, i, d, particles, sweeps, out)
                       for i, d in enumerate(sets)]
            results[(particles, sweeps)] = [f.result() for f in futures]
            print(f"  {particles} particles, {sweeps} sweeps: done", flush=True)

    rng = np.random.default_rng(20261221)
    with open(os.path.join(out, "ranks.csv"), "w") as f:
        f.write("particles,sweeps,data_set,rank_birth,rank_mutation,rank_death,"
                "rank_birth_minus_death,distinct_death,reached_target\n")
        for (particles, sweeps), runs in results.items():
            for i, (ranks, distinct, reached) in enumerate(runs):
                f.write(f"{particles},{sweeps},{i},{','.join(map(str, ranks))},{distinct},"
                        f"{int(reached)}\n")

    print(f"{args.datasets} data sets, population limit {args.population_limit}, "
          f"types scale {args.types_scale}, target {args.target_tolerance}")
    print(f"{'particles':>9} {'sweeps':>6} " + " ".join(f"{'p ' + q:>17}" for q in QUANTITIES)
          + f" {'distinct death':>15} {'reached':>8}")
    histograms = {}
    for (particles, sweeps), runs in results.items():
        ps = []
        for q in range(len(QUANTITIES)):
            p, counts = chi_squared_p([r[0][q] for r in runs], particles, rng)
            ps.append(p)
            histograms[(particles, sweeps, q)] = counts
        distinct = float(np.median([r[1] for r in runs]))
        reached = sum(r[2] for r in runs)
        print(f"{particles:9d} {sweeps:6d} " + " ".join(f"{p:17.4f}" for p in ps)
              + f" {distinct:15.1f} {reached:8d}")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(settings), len(QUANTITIES), figsize=(12, 2.2 * len(settings)),
                             squeeze=False)
    for row, (particles, sweeps) in enumerate(settings):
        for q, name in enumerate(QUANTITIES):
            ax = axes[row][q]
            ax.bar(range(BINS), histograms[(particles, sweeps, q)], width=0.9, color="tab:blue")
            ax.axhline(args.datasets / BINS, color="grey", linestyle="--", linewidth=1)
            ax.set_xticks([])
            if row == 0:
                ax.set_title(name)
            if q == 0:
                ax.set_ylabel(f"{particles} p., {sweeps} sw.")
    fig.suptitle("rank of the true value in the final sample (uniform when calibrated)")
    fig.tight_layout()
    figure = os.path.join(out, "calibration.png")
    fig.savefig(figure, dpi=90)
    print(f"figure: {figure}")


if __name__ == "__main__":
    main()
