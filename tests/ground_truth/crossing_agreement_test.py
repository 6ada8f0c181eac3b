"""Crossing the point mass of extinct distances against the independent
ground truth: on data whose extinct distance lies above the target, so that
the runs cross it by tempered bands, ten seeds of the recommended setup
(exact correction, two sweeps, per-particle streams) give posterior means
and standard deviations that agree with plain rejection ABC within four
standard errors, the standard error taken from the spread across seeds; and
the means' spread across seeds is not
many times what the particle count predicts for independent draws from the
posterior (the posterior's standard deviation over the root of the
particles), which it was when the crossing funnelled the population through
a few survivors. A small population limit keeps the whole check to seconds.
"""

import math
import os
import sqlite3
import subprocess
import tempfile
import unittest

from agreement_test import sample_moments  # one reader of a sample's moments for both

PROGRAM = os.environ["ABC_SMC"]
GROUND_TRUTH = os.environ["REJECTION_ABC"]

# The extinct distance is |0.8 - 1| + 10 / 30 = 0.5333, above the target
# 0.3; deaths about as likely as births make extinction common.
SETTING = {"population-limit": "100", "types": "10", "diversity": "0.8", "types-scale": "30",
           "target-tolerance": "0.3", "death-prior": "4,4"}
SEEDS = range(1, 11)
PARTICLES = 200
QUANTITIES = ("birth", "mutation", "death", "birth_minus_death")
# The spread across seeds over the prediction for independent draws: the
# moves and resamplings correlate the particles, so somewhat above 1 is what
# a sound sampler gives (measured: 1.5 to 1.75 here); a funnel through a few
# survivors gives several times it.
SPREAD_BOUND = 3.0


def ground_truth():
    shape, rate = SETTING["death-prior"].split(",")
    out = subprocess.run(
        [GROUND_TRUTH, "--pop_limit", SETTING["population-limit"], "--obs_types",
         SETTING["types"], "--obs_diversity", SETTING["diversity"], "--types_scale",
         SETTING["types-scale"], "--tolerance", SETTING["target-tolerance"],
         "--death_shape", shape, "--death_rate", rate, "--max_events", "20000",
         "--draws", "2000000", "--seed", "1"],
        capture_output=True, text=True, check=True).stdout
    rows = {}
    accepted = 0
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "accepted":
            accepted = int(fields[1])
        if fields and (fields[0] in QUANTITIES or fields[0].removesuffix("_sd") in QUANTITIES):
            rows[fields[0]] = (float(fields[1]), float(fields[2]))
    return rows, accepted


def sampler_runs(folder):
    """Per seed, the final sample's means and the crossing steps it took."""
    runs = []
    for seed in SEEDS:
        csv = os.path.join(folder, f"{seed}.csv")
        db = os.path.join(folder, f"{seed}.db")
        args = [PROGRAM, "--streams", "per-particle", "--particles", str(PARTICLES), "--quiet",
                "--mutation-correction", "exact", "--sweeps", "2", "--threads", "2",
                "--seed", str(seed), "--output", csv, "--db", db]
        for name, value in SETTING.items():
            args += ["--" + name, value]
        subprocess.run(args, capture_output=True, check=True)
        connection = sqlite3.connect(db)
        steps = connection.execute(
            "SELECT count(*) FROM iteration WHERE crossing_alpha IS NOT NULL").fetchone()[0]
        connection.close()
        runs.append({**sample_moments(csv), "steps": steps})
    return runs


def mean_and_sd(values):
    mean = sum(values) / len(values)
    return mean, math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))


class CrossingAgainstRejectionAbc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.truth, cls.accepted = ground_truth()
        with tempfile.TemporaryDirectory() as folder:
            cls.runs = sampler_runs(folder)

    def test_the_runs_cross(self):
        crossed = sum(1 for run in self.runs if run["steps"] > 0)
        self.assertGreaterEqual(crossed, 8, f"crossing steps per seed: "
                                f"{[run['steps'] for run in self.runs]}")

    def test_means_agree_and_spread_as_the_particles_predict(self):
        self.assertGreater(self.accepted, 1000)
        for q in QUANTITIES:
            mean, sd = mean_and_sd([run[q] for run in self.runs])
            se = sd / math.sqrt(len(self.runs))
            truth, truth_se = self.truth[q]
            z = (mean - truth) / math.hypot(se, truth_se)
            self.assertLess(abs(z), 4.0, f"{q}: {mean:.4g} against {truth:.4g}, z = {z:.2f}")
            posterior_sd = truth_se * math.sqrt(self.accepted)
            ratio = sd / (posterior_sd / math.sqrt(PARTICLES))
            self.assertLess(ratio, SPREAD_BOUND,
                            f"{q}: spread across seeds {sd:.3g}, {ratio:.2f} times the "
                            f"{posterior_sd / math.sqrt(PARTICLES):.3g} predicted")
            print(f"\n{q}: mean {mean:.4g} (se {se:.2g}) truth {truth:.4g} (se {truth_se:.2g}) "
                  f"z {z:.2f}; spread {ratio:.2f} x predicted")

    def test_spreads_agree(self):
        for q in QUANTITIES:
            mean, sd = mean_and_sd([run[q + "_sd"] for run in self.runs])
            se = sd / math.sqrt(len(self.runs))
            truth, truth_se = self.truth[q + "_sd"]
            z = (mean - truth) / math.hypot(se, truth_se)
            self.assertLess(abs(z), 4.0, f"{q}'s sd: {mean:.4g} against {truth:.4g}, z = {z:.2f}")
            print(f"\n{q}'s sd: {mean:.4g} (se {se:.2g}) truth {truth:.4g} (se {truth_se:.2g}) "
                  f"z {z:.2f}")


if __name__ == "__main__":
    unittest.main()
