"""The sampler against the independent ground truth: plain rejection ABC
(tests/ground_truth, its own simulator of the model) samples the ABC
posterior exactly, so the posterior means and standard deviations of
abc_smc with the exact correction must agree with its own within four
standard errors, on every rate and on birth - death, with moves decided
early and without, and so must those of the adaptive sampler, with either
last stage, and its importance stage with two replicates per draw too
(whose weights count the share of hits); the reference correction, which
targets another prior, must not. A tiny population limit and a loose
tolerance keep the whole check to seconds. The z values go to standard
error.

The standard errors of abc_smc's means and spreads come from independent
runs (one per seed, per-particle streams); those of the ground truth from
its accepted draws, which are independent."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

from seeds import across_seeds

PROGRAM = os.environ["ABC_SMC"]
GROUND_TRUTH = os.environ["REJECTION_ABC"]

# The setting, given to both: abc_smc's --max-events counts every event a
# simulation runs, the ground truth's the events after which it stops.
SETTING = {"population-limit": "30", "types": "10", "diversity": "0.8", "types-scale": "30",
           "target-tolerance": "0.3"}
# 32 seeds: with fewer, a standard error from the seeds' spread is itself
# so uncertain that a sound sampler's z passed 4 now and then (with 8 seeds
# -4.4 for the mutation mean of two replicates, -0.9 over 40; with 16,
# +4.2 for birth with moves to the end decided late, +0.3 over 60).
SEEDS = range(1, 33)
QUANTITIES = ("birth", "mutation", "death", "birth_minus_death")


def ground_truth():
    out = subprocess.run(
        [GROUND_TRUTH, "--pop-limit", SETTING["population-limit"], "--obs-types", SETTING["types"],
         "--obs-diversity", SETTING["diversity"], "--types-scale", SETTING["types-scale"],
         "--tolerance", SETTING["target-tolerance"], "--max-events", "20000",
         "--draws", "2000000", "--seed", "1"],
        capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] in QUANTITIES:
            rows[fields[0]] = (float(fields[1]), float(fields[2]))
        if fields and fields[0].endswith("_sd") and fields[0][:-3] in QUANTITIES:
            rows[fields[0]] = (float(fields[1]), float(fields[2]))
    return rows


def sample_moments(csv):
    """The means and standard deviations of the quantities over a final
    sample CSV's particles (its '#' lines, the end mark among them, aside)."""
    with open(csv) as f:
        rows = [line for line in f if not line.startswith("#")][1:]
    rates = [[float(x) for x in row.split(",")] for row in rows]
    n = len(rates)
    values = {"birth": [r[0] for r in rates], "mutation": [r[1] for r in rates],
              "death": [r[2] for r in rates], "birth_minus_death": [r[0] - r[2] for r in rates]}
    out = {}
    for q, xs in values.items():
        mean = sum(xs) / n
        out[q] = mean
        out[q + "_sd"] = math.sqrt(sum((x - mean) ** 2 for x in xs) / (n - 1))
    return out


def sampler_moments(correction, folder, early="on", method="reference", last_stage=None,
                    replicates=None):
    """Over the seeds, the final samples' mean and standard deviation of each
    quantity, each as (the mean over the seeds, its standard error)."""
    runs = []
    for seed in SEEDS:
        csv = os.path.join(folder, f"{method}_{correction}_{early}_{last_stage}_{replicates}_"
                                   f"{seed}.csv")
        args = [PROGRAM, "--streams", "per-particle", "--particles", "1000", "--quiet",
                "--method", method, "--mutation-correction", correction,
                "--early-decision", early, "--seed", str(seed), "--output", csv]
        if last_stage:
            args += ["--last-stage", last_stage]
        if replicates:
            args += ["--replicates", str(replicates)]
        for name, value in SETTING.items():
            args += ["--" + name, value]
        subprocess.run(args, capture_output=True, check=True)
        runs.append(sample_moments(csv))
    return across_seeds(runs)


def z_scores(sampler, truth):
    """The z of each quantity's mean and of its standard deviation (NAME_sd)."""
    return {q: (sampler[q][0] - truth[q][0]) / math.hypot(sampler[q][1], truth[q][1])
            for q in truth}


def shown(z):
    return ", ".join(f"{q} z = {value:+.2f}" for q, value in z.items())


class AgainstRejectionAbc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.truth = ground_truth()
        cls.folder = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_exact_agrees(self):
        # With moves decided early (the per-particle default) and without:
        # the same chain from other draws.
        for early in ("on", "off"):
            z = z_scores(sampler_moments("exact", self.folder.name, early), self.truth)
            print(f"reference sampler, exact, early decision {early}: {shown(z)}",
                  file=sys.stderr)
            for q, value in z.items():
                self.assertLess(abs(value), 4.0, f"early decision {early}, {q}: z = {value:.2f}")

    def test_adaptive_agrees(self):
        # The adaptive sampler with its importance stage, which here takes
        # over from the prior draw (no move comes before it, so early
        # decisions do not matter), with one replicate per draw and with two,
        # whose weights count half a draw for one hit of two; and with moves
        # to the end, decided early and not, which cross this setting's
        # extinct distance (0.5333, above the target) by the bridge.
        for early, last_stage, replicates in (("on", "importance", None),
                                              ("on", "importance", 2),
                                              ("on", "moves", None), ("off", "moves", None)):
            z = z_scores(sampler_moments("exact", self.folder.name, early, "adaptive",
                                         last_stage, replicates), self.truth)
            what = (f"adaptive, early decision {early}, last stage {last_stage}, replicates "
                    f"{replicates or 1}")
            print(f"{what}: {shown(z)}", file=sys.stderr)
            for q, value in z.items():
                self.assertLess(abs(value), 4.0, f"{what}, {q}: z = {value:.2f}")

    def test_reference_is_told_apart(self):
        # Its birth and mutation means lie about ten standard errors too high.
        z = z_scores(sampler_moments("reference", self.folder.name), self.truth)
        print(f"reference sampler, reference correction: {shown(z)}", file=sys.stderr)
        self.assertGreater(max(abs(z["birth"]), abs(z["mutation"])), 4.0, f"z = {z}")


if __name__ == "__main__":
    unittest.main()
