"""The scaled distance of the spectrum's statistics against an independent
ground truth: rejection ABC on this folder's own simulator and its own
statistics, written from the manual's formulas (spectrum_abc), samples the
ABC posterior under the same scales exactly. The posterior means and
standard deviations of abc_smc (the adaptive sampler with its importance
stage, and the reference sampler with the exact correction), with the
scales given so that every seed targets the same posterior, must agree with
it within four standard errors, on every rate, birth - death and the ratios
to birth. The z values go to standard error.

abc_smc's standard errors come from independent runs (one per seed); the
ground truth's from its accepted draws (the standard deviation's from their
fourth central moment)."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.environ["ABC_SMC"]
GROUND_TRUTH = os.environ["SPECTRUM_ABC"]

OBSERVED = "5 3 2 1 1 1 1"
STATISTICS = "types,singletons,largest,entropy"
SCALES = "2,0.2,0.15,0.3"
MODEL = {"population-limit": "30", "sample-size": "14", "target-tolerance": "0.4"}
SEEDS = range(1, 17)
QUANTITIES = ("birth", "mutation", "death", "birth_minus_death", "mutation_per_birth",
              "death_per_birth")


def ground_truth():
    out = subprocess.run(
        [GROUND_TRUTH, "--pop-limit", MODEL["population-limit"], "--max-events", "20000",
         "--sample-size", MODEL["sample-size"], "--tolerance", MODEL["target-tolerance"],
         "--observed", OBSERVED, "--statistics", STATISTICS, "--scales", SCALES,
         "--draws", "4000000", "--seed", "1"],
        capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] in QUANTITIES:
            rows[fields[0]] = tuple(float(x) for x in fields[1:5])
    return rows


def quantities(rates):
    b, m, d = rates
    return {"birth": b, "mutation": m, "death": d, "birth_minus_death": b - d,
            "mutation_per_birth": m / b, "death_per_birth": d / b}


def mean_sd(values):
    n = len(values)
    mean = sum(values) / n
    return mean, math.sqrt(sum((v - mean) ** 2 for v in values) / (n - 1))


def sampler(folder, name, options):
    """Per quantity: (mean over seeds of the sample means, its standard
    error, mean over seeds of the sample standard deviations, its standard
    error)."""
    with open(os.path.join(folder, "observed.txt"), "w") as f:
        f.write(OBSERVED + "\n")
    per_seed = []
    for seed in SEEDS:
        csv = os.path.join(folder, f"{name}_{seed}.csv")
        args = [PROGRAM, "--types-file", os.path.join(folder, "observed.txt"), "--statistics",
                STATISTICS, "--scales", SCALES, "--max-events", "20001", "--streams",
                "per-particle", "--particles", "1000", "--threads", "1", "--quiet", "--seed",
                str(seed), "--output", csv] + options
        for key, value in MODEL.items():
            args += ["--" + key, value]
        subprocess.run(args, capture_output=True, check=True)
        with open(csv) as f:
            rows = [line for line in f if not line.startswith("#")][1:]
        values = [quantities([float(x) for x in row.split(",")]) for row in rows]
        per_seed.append({q: mean_sd([v[q] for v in values]) for q in QUANTITIES})
    out = {}
    for q in QUANTITIES:
        means = [s[q][0] for s in per_seed]
        sds = [s[q][1] for s in per_seed]
        m, m_spread = mean_sd(means)
        s, s_spread = mean_sd(sds)
        out[q] = (m, m_spread / math.sqrt(len(SEEDS)), s, s_spread / math.sqrt(len(SEEDS)))
    return out


class AgainstSpectrumRejection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.truth = ground_truth()
        cls.folder = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check(self, name, options):
        got = sampler(self.folder.name, name, options)
        line = []
        for q in QUANTITIES:
            mean, mean_se, sd, sd_se = got[q]
            t_mean, t_mean_se, t_sd, t_sd_se = self.truth[q]
            z_mean = (mean - t_mean) / math.hypot(mean_se, t_mean_se)
            z_sd = (sd - t_sd) / math.hypot(sd_se, t_sd_se)
            line.append(f"{q} z = {z_mean:+.2f} (mean), {z_sd:+.2f} (sd)")
            self.assertLess(abs(z_mean), 4.0, f"{name}, {q} mean: z = {z_mean:.2f}")
            self.assertLess(abs(z_sd), 4.0, f"{name}, {q} sd: z = {z_sd:.2f}")
        print(f"{name}: " + "; ".join(line), file=sys.stderr)

    def test_adaptive_agrees(self):
        self.check("adaptive", ["--method", "adaptive"])

    def test_reference_exact_agrees(self):
        self.check("reference, exact", ["--mutation-correction", "exact"])


if __name__ == "__main__":
    unittest.main()
