#!/usr/bin/python3
"""The least simulations per independent posterior draw that importance
sampling can reach on a setting, from the chance p(θ) that one simulation
at θ falls below the tolerance.

An importance sampler that simulates once per proposed point and weighs
its hits needs, with the best proposal there is (density ∝ prior × √p),
(E_post[p^-½])² simulations per independent draw; with the posterior
itself as proposal, E_post[1/p] (which is rejection's 1 / acceptance).
For a setting (abc_smc's model and data options after --) this

1. draws posterior points exactly: rates from the prior and one simulation
   each by the ground truth's own simulator (`rejection_abc
   --simulate-prior`), kept when the simulation's distance lies strictly
   below the tolerance, until --points are kept;
2. simulates each point --sims times with abc_smc (`simulate --birth ...
   --replicates`) and finds the simulation at which its --hits-th hit came:
   inverse binomial sampling, whose (N - 1) / (r - 1) estimates 1/p without
   bias (and its square root p^-½, biased low by about 1 / (8 (r - 1)));
   a point with fewer hits in all its simulations counts (sims + 1) /
   (hits + 1) and is reported;
3. prints both figures with their standard errors over the points.

Every file goes to a temporary folder of its own. Python 3 with numpy.
Example, from the repository root after a Release build:

    /usr/bin/python3 bench/bound.py --points 1000 --sims 3000 --jobs 4 -- \\
      --population-limit 200 --types 60 --diversity 0.9504 --types-scale 100 \\
      --target-tolerance 0.05
"""

import argparse
import concurrent.futures
import math
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from efficiency import (Failure, parse_model, run, smc_model_args,  # noqa: E402
                        truth_model_args)


def distance(model, types, diversity):
    return (abs(types - int(model["types"])) / int(model["types-scale"])
            + abs(diversity - float(model["diversity"])))


def posterior_points(rejection, model, wanted, chunk, seed):
    """Exact posterior draws from the ground truth's prior predictive."""
    tolerance = float(model["target-tolerance"])
    points, drawn = [], 0
    while len(points) < wanted:
        # (the draws of the last chunk past the points wanted count too,
        # so that the acceptance is that of every draw made)
        out = run([rejection, *truth_model_args(model), "--simulate-prior", str(chunk),
                   "--seed", str(seed)], "rejection_abc --simulate-prior")
        seed += 1
        for line in out.splitlines():
            b, m, d, types, diversity, _ = line.split()
            drawn += 1
            if tolerance > distance(model, int(types), float(diversity)):
                points.append((float(b), float(m), float(d)))
    return points[:wanted], drawn * wanted / len(points)


def hits_at(abc_smc, model, point, sims, seed, hits):
    """The simulation (from 1) at which the point's hits-th hit came, and
    its hits in all its simulations."""
    b, m, d = point
    simulated = {k: v for k, v in model.items() if k != "target-tolerance"}
    out = run([abc_smc, "simulate", *smc_model_args(simulated), "--birth", repr(b),
               "--mutation", repr(m), "--death", repr(d), "--replicates", str(sims),
               "--seed", str(seed), "--threads", "1"], "abc_smc simulate")
    lines = [x for x in out.splitlines() if x and not x.startswith("#")]
    column = lines[0].split(",").index("distance")
    tolerance = float(model["target-tolerance"])
    count, at = 0, None
    for i, line in enumerate(lines[1:]):
        if tolerance > float(line.split(",")[column]):
            count += 1
            if count == hits and at is None:
                at = i + 1
    return at, count


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--points", type=int, default=1000)
    parser.add_argument("--sims", type=int, default=3000, help="simulations per point, at most")
    parser.add_argument("--hits", type=int, default=20, help="hits that end a point's count")
    parser.add_argument("--chunk", type=int, default=200000,
                        help="prior predictive draws per call of rejection_abc")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("model", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    words = args.model[1:] if args.model[:1] == ["--"] else args.model
    if args.hits < 2:
        parser.error("--hits needs at least 2")
    try:
        model = parse_model(words)
        abc_smc = os.path.join(args.build, "driver", "abc_smc")
        rejection = os.path.join(args.build, "tests", "ground_truth", "rejection_abc")
        points, drawn = posterior_points(rejection, model, args.points, args.chunk, args.seed)
        print(f"{len(points)} posterior points from {drawn:,.0f} prior draws", file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            found = list(pool.map(
                lambda ip: hits_at(abc_smc, model, ip[1], args.sims, args.seed * 100003 + ip[0],
                                   args.hits),
                enumerate(points)))
    except Failure as e:
        print(f"bound: {e}", file=sys.stderr)
        return 1
    r = args.hits
    inverse = np.array([(at - 1) / (r - 1) if at is not None else (args.sims + 1) / (k + 1)
                        for at, k in found])
    short = sum(1 for at, _ in found if at is None)
    root_inverse = np.sqrt(inverse)
    n = len(inverse)
    half = float(np.mean(root_inverse))
    half_se = float(np.std(root_inverse, ddof=1)) / math.sqrt(n)
    whole = float(np.mean(inverse))
    whole_se = float(np.std(inverse, ddof=1)) / math.sqrt(n)
    p = 1.0 / inverse
    print(f"Setting: `{' '.join(words)}`; {n} exact posterior points ({drawn:,.0f} prior draws, "
          f"acceptance {n / drawn:.3g}), each simulated until its {r}th hit, at most "
          f"{args.sims:,} times ({short} points short of it).\n")
    print("| figure | value |")
    print("|---|---|")
    print(f"| p at the posterior: median, 10 %, 90 % | {np.median(p):.3g}, "
          f"{np.quantile(p, 0.1):.3g}, {np.quantile(p, 0.9):.3g} |")
    print(f"| bound (E_post[p^-½])² | {half * half:,.1f} ± {2 * half * half_se:,.1f} |")
    print(f"| E_post[1/p] (posterior as proposal) | {whole:,.1f} ± {whole_se:,.1f} |")
    print(f"| rejection: 1 / acceptance | {drawn / n:,.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
