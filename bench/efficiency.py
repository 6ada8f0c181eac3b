#!/usr/bin/python3
"""Simulations per independent posterior draw: abc_smc against plain rejection
ABC and a standard ABC population Monte Carlo, on one setting.

A sampler is only worth its machinery if it needs fewer simulations than
rejection ABC for an answer of the same precision. For a setting (the model
and data options of abc_smc, e.g. `--population-limit 200 --types 60
--diversity 0.9504 --types-scale 100 --target-tolerance 0.05`) this

1. runs the ground truth's rejection sampler (tests/ground_truth, its own
   simulator) once for the posterior means and their standard errors, and its
   simulations per accepted draw, which are independent draws; or, with
   `--truth FILE`, reads what such a run printed (`--save-truth FILE` keeps
   it), since a truth where rejection accepts 1e-4 takes many minutes;
2. runs S seeds of each abc_smc command given (`--smc LABEL=OPTIONS`, each
   run with `--seed s --output CSV --db HISTORY --quiet`) and of the ground
   truth's ABC population Monte Carlo (`abc_pmc`, `--pmc-particles`,
   `--pmc-quantile`);
3. prints a markdown table: per sampler, the z of each posterior mean against
   the truth (the sampler's standard error from the spread of its means
   across seeds, combined with the truth's), and simulations per independent
   draw = mean simulations per run / (mean posterior variance / variance of
   the posterior mean across seeds), that is a run's cost over the number of
   independent draws its answer is worth.

A run's simulations come from its CSV header line `# simulations = N` when
it has one, otherwise from the largest `simulations` of its history's
iteration table (that count may leave out the closing move; the table says
which source it used). A run that fails (non-zero exit) is left out and
counted in the `failed` column.

Quantities: birth, mutation, death and birth - death. With S seeds the
variance across seeds, hence the figure, is uncertain by a factor of about
1 +- sqrt(2 / (S - 1)).

Every file goes to a temporary folder of its own, removed at the end; the
table goes to standard output, progress to standard error. Python 3 with
numpy. Example, from the repository root after a Release build:

    /usr/bin/python3 bench/efficiency.py --seeds 10 --jobs 4 --truth-draws 20000000 \\
      --smc "exact-1000=--mutation-correction exact --streams per-particle \\
             --particles 1000 --threads 1" \\
      --pmc-particles 1000 --pmc-quantile 0.5 -- \\
      --population-limit 200 --types 60 --diversity 0.9504 --types-scale 100 \\
      --target-tolerance 0.05
"""

import argparse
import concurrent.futures
import math
import os
import shlex
import sqlite3
import subprocess
import sys
import tempfile

import numpy as np

QUANTITIES = ("birth", "mutation", "death", "birth_minus_death")
LABELS = {"birth": "birth", "mutation": "mutation", "death": "death",
          "birth_minus_death": "birth − death"}

# abc_smc's defaults of the options that define the model and data; the
# ground truth gets every one explicitly, since its own defaults differ.
MODEL_DEFAULTS = {
    "population-limit": "10000", "types": "328", "diversity": "0.99344",
    "types-scale": "10000", "target-tolerance": "0.04", "max-events": "20001",
    "sample-size": "0", "on-extinction": "score", "birth-prior": "1,1",
    "mutation-prior": "1,1", "death-prior": "8.641531193626376,43.644096937506944",
}


class Failure(Exception):
    pass


def parse_model(words):
    """The model options as a dict over MODEL_DEFAULTS; refuses any other."""
    model = dict(MODEL_DEFAULTS)
    i = 0
    while i < len(words):
        word = words[i]
        if not word.startswith("--"):
            raise Failure(f"expected a model option, got {word!r}")
        name, eq, value = word[2:].partition("=")
        if name not in MODEL_DEFAULTS:
            raise Failure(f"not a model option of this benchmark: --{name} "
                          f"(known: {', '.join(sorted(MODEL_DEFAULTS))})")
        if not eq:
            i += 1
            if i >= len(words):
                raise Failure(f"--{name} needs a value")
            value = words[i]
        model[name] = value
        i += 1
    return model


def smc_model_args(model):
    args = []
    for name, value in model.items():
        args += ["--" + name, value]
    return args


def truth_model_args(model):
    """The same model in the ground truth's names. Its max_events counts the
    events after which a run stops, abc_smc's every event a run may take."""
    args = ["--pop-limit", model["population-limit"], "--obs-types", model["types"],
            "--obs-diversity", model["diversity"], "--types-scale", model["types-scale"],
            "--tolerance", model["target-tolerance"],
            "--max-events", str(int(model["max-events"]) - 1),
            "--sample-size", model["sample-size"], "--on-extinction", model["on-extinction"]]
    for kind in ("birth", "mutation", "death"):
        shape, _, rate = model[kind + "-prior"].partition(",")
        args += [f"--{kind}-shape", shape, f"--{kind}-rate", rate]
    return args


def run(args, what):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        last = done.stderr.strip().splitlines()[-1:] or ["(no message)"]
        raise Failure(f"{what} failed with status {done.returncode}: {last[0]}")
    return done.stdout


def rows_by_name(text):
    rows = {}
    for line in text.splitlines():
        fields = line.split()
        if fields:
            rows[fields[0]] = fields[1:]
    return rows


def rejection_command(binary, model, draws, threads):
    return [binary, *truth_model_args(model), "--draws", str(draws), "--threads", str(threads),
            "--seed", "1"]


def rejection_truth(text):
    """The truth from what rejection_abc printed."""
    out = rows_by_name(text)
    missing = [q for q in ("draws", "accepted", "acceptance", *QUANTITIES) if q not in out]
    if missing:
        raise Failure(f"the truth lacks {', '.join(missing)}: not an output of rejection_abc")
    draws = int(out["draws"][0])
    accepted = int(out["accepted"][0])
    if accepted < 2:
        raise Failure(f"rejection accepted {accepted} of {draws} draws: give more draws")
    truth = {q: (float(out[q][0]), float(out[q][1])) for q in QUANTITIES}
    simulations = int(out["simulations"][0]) if "simulations" in out else int(out["draws"][0])
    return {"truth": truth, "accepted": accepted, "draws": draws,
            "acceptance": float(out["acceptance"][0]),
            "simulations": simulations, "per_accepted": simulations / accepted}


def read_sample_csv(path):
    """The final sample's rows and its header's `# simulations = N`, if any."""
    simulations = None
    rows = []
    with open(path) as f:
        lines = f.read().splitlines()
    body = []
    for line in lines:
        if line.startswith("#"):
            name, eq, value = line[1:].partition("=")
            if eq and name.strip() == "simulations":
                simulations = int(value.split()[0])
        else:
            body.append(line)
    header = body[0].split(",")
    columns = [header.index(c) for c in ("birth", "mutation", "death")]
    for line in body[1:]:
        if line.strip():
            fields = line.split(",")
            rows.append([float(fields[c]) for c in columns])
    return np.array(rows), simulations


def history_simulations(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        (value,) = db.execute("SELECT max(simulations) FROM iteration").fetchone()
    finally:
        db.close()
    if value is None:
        raise Failure(f"{path}: no iteration recorded")
    return int(value)


def smc_run(binary, options, model, seed, folder, label):
    csv = os.path.join(folder, f"{label}_{seed}.csv")
    db = os.path.join(folder, f"{label}_{seed}.db")
    run([binary, *smc_model_args(model), *options, "--seed", str(seed), "--quiet",
         "--output", csv, "--db", db], f"abc_smc {label} seed {seed}")
    sample, simulations = read_sample_csv(csv)
    source = "csv"
    if simulations is None:
        simulations = history_simulations(db)
        source = "history"
    b, m, d = sample[:, 0], sample[:, 1], sample[:, 2]
    values = {"birth": b, "mutation": m, "death": d, "birth_minus_death": b - d}
    return {"means": {q: float(np.mean(v)) for q, v in values.items()},
            "variances": {q: float(np.var(v, ddof=1)) for q, v in values.items()},
            "simulations": simulations, "source": source}


def pmc_run(binary, model, particles, quantile, seed):
    out = rows_by_name(run([binary, *truth_model_args(model), "--particles", str(particles),
                            "--quantile", str(quantile), "--seed", str(seed)],
                           f"abc_pmc seed {seed}"))
    return {"means": {q: float(out[q][0]) for q in QUANTITIES},
            "variances": {q: float(out[q][1]) ** 2 for q in QUANTITIES},
            "simulations": int(out["simulations"][0]), "source": "pmc"}


def summarise(runs, truth):
    """z of each mean and simulations per independent draw, over the runs."""
    cost = float(np.mean([r["simulations"] for r in runs]))
    result = {"runs": len(runs), "simulations": cost,
              "sources": sorted({r["source"] for r in runs})}
    for q in QUANTITIES:
        means = np.array([r["means"][q] for r in runs])
        between = float(np.var(means, ddof=1)) if len(runs) > 1 else math.nan
        within = float(np.mean([r["variances"][q] for r in runs]))
        se = math.sqrt(between / len(runs))
        t_mean, t_se = truth[q]
        result[q] = {"mean": float(np.mean(means)), "se": se,
                     "z": (float(np.mean(means)) - t_mean) / math.hypot(se, t_se),
                     "per_draw": cost * between / within}
    return result


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(
        description="Simulations per independent posterior draw against rejection ABC.",
        epilog="Model options (after --): " + ", ".join("--" + n for n in MODEL_DEFAULTS))
    parser.add_argument("--build", default=os.path.join(root, "build"),
                        help="build folder holding driver/abc_smc and tests/ground_truth/")
    parser.add_argument("--seeds", type=int, default=10, help="seeds 1..S of each sampler")
    parser.add_argument("--jobs", type=int, default=2, help="runs at a time")
    parser.add_argument("--truth-draws", type=int, default=10_000_000)
    parser.add_argument("--truth-threads", type=int, default=4)
    parser.add_argument("--truth", metavar="FILE",
                        help="read the rejection truth that rejection_abc printed to FILE "
                             "instead of running it (its model must be the one after --)")
    parser.add_argument("--save-truth", metavar="FILE",
                        help="write the rejection truth's output to FILE")
    parser.add_argument("--smc", action="append", default=[], metavar="LABEL=OPTIONS",
                        help="an abc_smc sampler: a label and its options (repeatable)")
    parser.add_argument("--pmc-particles", type=int, default=1000)
    parser.add_argument("--pmc-quantile", type=float, action="append",
                        help="quantile of the population Monte Carlo (repeatable; default 0.5)")
    parser.add_argument("--no-pmc", action="store_true")
    parser.add_argument("model", nargs=argparse.REMAINDER,
                        help="-- then abc_smc's model and data options")
    args = parser.parse_args(argv)
    words = args.model[1:] if args.model[:1] == ["--"] else args.model
    if args.seeds < 2:
        parser.error("--seeds needs at least 2 (the spread across seeds is the measure)")
    try:
        model = parse_model(words)
        samplers = []
        for text in args.smc:
            label, eq, options = text.partition("=")
            if not eq or not label:
                raise Failure(f"--smc needs LABEL=OPTIONS, not {text!r}")
            samplers.append((label, shlex.split(options)))
        quantiles = args.pmc_quantile or [0.5]
        abc_smc = os.path.join(args.build, "driver", "abc_smc")
        rejection = os.path.join(args.build, "tests", "ground_truth", "rejection_abc")
        pmc = os.path.join(args.build, "tests", "ground_truth", "abc_pmc")

        if args.truth:
            try:
                with open(args.truth) as f:
                    text = f.read()
            except OSError as e:
                raise Failure(f"cannot read the truth {args.truth}: {e.strerror}")
        else:
            print("rejection truth ...", file=sys.stderr)
            text = run(rejection_command(rejection, model, args.truth_draws,
                                         args.truth_threads), "rejection_abc")
            if args.save_truth:
                with open(args.save_truth, "w") as f:
                    f.write(text)
        truth = rejection_truth(text)
        results = []
        with tempfile.TemporaryDirectory(prefix="abc_efficiency_") as folder, \
                concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            jobs = []
            for label, options in samplers:
                for seed in range(1, args.seeds + 1):
                    jobs.append((label, pool.submit(smc_run, abc_smc, options, model, seed,
                                                    folder, label)))
            if not args.no_pmc:
                for q in quantiles:
                    label = f"pmc-{args.pmc_particles}-q{q:g}"
                    for seed in range(1, args.seeds + 1):
                        jobs.append((label, pool.submit(pmc_run, pmc, model,
                                                        args.pmc_particles, q, seed)))
            by_label, failed = {}, {}
            for label, job in jobs:
                by_label.setdefault(label, [])
                failed.setdefault(label, 0)
                try:
                    by_label[label].append(job.result())
                except Failure as e:
                    failed[label] += 1
                    print(f"  {e}", file=sys.stderr)
                print(f"  {label}: {len(by_label[label]) + failed[label]} done",
                      file=sys.stderr)
            for label, runs in by_label.items():
                if len(runs) >= 2:
                    results.append((label, summarise(runs, truth["truth"]), failed[label]))
                else:
                    results.append((label, None, failed[label]))
    except Failure as e:
        print(f"efficiency: {e}", file=sys.stderr)
        return 1

    print(f"Setting: `{' '.join(words)}`; rejection: {truth['draws']:,} prior draws, "
          f"{truth['accepted']:,} accepted (acceptance {truth['acceptance']:.3g}); "
          f"{args.seeds} seeds per sampler.\n")
    print("| truth (rejection) | " + " | ".join(LABELS[q] for q in QUANTITIES) + " |")
    print("|---|" + "---|" * len(QUANTITIES))
    print("| mean ± SE | " + " | ".join(
        f"{truth['truth'][q][0]:.5g} ± {truth['truth'][q][1]:.2g}" for q in QUANTITIES) + " |")
    print()
    head = ["sampler", "runs", "failed", "simulations per run (source)"]
    head += [f"z {LABELS[q]}" for q in QUANTITIES]
    head += [f"sims / independent draw: {LABELS[q]}" for q in QUANTITIES]
    print("| " + " | ".join(head) + " |")
    print("|---" * len(head) + "|")
    per = truth["per_accepted"]
    print(f"| rejection | 1 | 0 | {truth['simulations']:,} | "
          + " | ".join("—" for _ in QUANTITIES) + " | "
          + " | ".join(f"{per:,.1f}" for _ in QUANTITIES) + " |")
    for label, summary, fails in results:
        if summary is None:
            print(f"| {label} | <2 | {fails} | | " + " | " * (2 * len(QUANTITIES) - 1) + " |")
            continue
        cells = [label, str(summary["runs"]), str(fails),
                 f"{summary['simulations']:,.0f} ({'/'.join(summary['sources'])})"]
        cells += [f"{summary[q]['z']:+.2f}" for q in QUANTITIES]
        cells += [f"{summary[q]['per_draw']:,.1f}" for q in QUANTITIES]
        print("| " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
