"""The samplers under the scaled distance of the spectrum's statistics
against a ground truth written apart from them: scaled_rejection
(tests/ground_truth), rejection ABC on this folder's own simulator, with the
statistics and the distance written from the manual's formulas
(docs/statistics.md), which samples the ABC posterior exactly.

First the program as a black box against those formulas: the ground truth's
statistics of the counts that `abc_smc simulate --counts` writes must be the
values on the program's rows, and its distance the program's under a run's
scales; and the scales a prior draw fixes must be what the manual says,
each the median of the surviving replicates' deviations |s - o| from the
observed value (their mean where most deviations are 0), judged by where
the program's scale falls in the ground truth's prior predictive. Then, on
a setting where rejection is cheap (a population limit of 200 observed
through a sample of 40, every statistic, the scales given so that the
target is fixed), the posterior mean and standard deviation of
birth, mutation, death, birth - death, mutation/birth and death/birth of the
adaptive sampler (its importance stage) and of the reference sampler with
the exact correction must each lie within four standard errors of the
ground truth's: |z| <= 4, z the difference over the hypotenuse of two
standard errors: the sampler's, the spread of its runs' means (or standard
deviations) across the seeds (per-particle streams) over the square root of
the seeds; and the ground truth's own, from its accepted draws, which are
independent (the standard deviation's from their fourth central moment).
The runs go four at a time. The z values go to standard error.
"""

import concurrent.futures
import csv
import math
import os
import subprocess
import sys
import tempfile
import unittest

from seeds import across_seeds

PROGRAM = os.environ["ABC_SMC"]
GROUND_TRUTH = os.environ["SCALED_REJECTION"]

# One sample of 40 from a population of 200 simulated at birth 1, mutation
# 0.1, death 0.3: 12 types, in four of the seven bins of the spectrum.
DATA = "4 8 13 5 1 1 1 1 3 1 1 1\n"
STATISTICS = "types,diversity,spectrum,largest,entropy"
COLUMNS = ("types", "diversity", "singletons", "doubletons", "bin3-4", "bin5-8", "bin9-16",
           "bin17-32", "bin33+", "largest", "entropy")
# Near the median absolute deviations a prior draw of 4000 finds for these
# data, rounded.
SCALES = "14,0.13,0.18,0.13,0.12,0.17,0.083,0.017,0.0074,0.2,1.1"
TOLERANCE = "0.4"
LIMIT, SAMPLE, EVENTS = "200", "40", "2000"
SEEDS = range(1, 17)
# Runs of the samplers at once, one thread each.
WORKERS = 4
# Every simulated value must be the program's to rounding: the sums of the
# diversity and the entropy may be formed in another order.
CLOSE = 1e-12


def program_args(data):
    """The model and data options both programs are given, in the program's
    names; its --max-events counts every event, the ground truth's the
    events after which a simulation stops."""
    return ["--types-file", data, "--sample-size", SAMPLE, "--population-limit", LIMIT,
            "--max-events", EVENTS, "--statistics", STATISTICS, "--scales", SCALES]


def truth_args(data):
    return ["--types-file", data, "--sample-size", SAMPLE, "--pop-limit", LIMIT,
            "--max-events", str(int(EVENTS) - 1), "--statistics", STATISTICS, "--scales", SCALES]


def read_rows(path):
    with open(path) as f:
        return list(csv.DictReader(line for line in f if not line.startswith("#")))


def scored_counts(counts, *extra):
    """The ground truth's statistics (and distance, given data and scales)
    of each line of a counts file."""
    out = subprocess.run([GROUND_TRUTH, "--statistics", STATISTICS, "--score-counts", counts,
                          *extra], capture_output=True, text=True, check=True).stdout
    return [[float(x) for x in line.split()] for line in out.splitlines()]


def close(a, b):
    return abs(a - b) <= CLOSE * max(1.0, abs(b))


class WithData(unittest.TestCase):
    """A temporary folder holding the types file of DATA."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls.folder.name, "data.txt")
        with open(cls.data, "w") as f:
            f.write(DATA)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()


class StatisticsAsTheManualDefinesThem(WithData):

    def simulated(self, name, *options):
        rows_path = os.path.join(self.folder.name, name + ".csv")
        counts = os.path.join(self.folder.name, name + ".txt")
        subprocess.run([PROGRAM, "simulate", "--output", rows_path, "--counts", counts,
                        "--threads", "2", *options], capture_output=True, check=True)
        return read_rows(rows_path), counts

    def test_the_rows_statistics_are_those_of_their_counts(self):
        # From the prior, whole populations (every bin reached) and samples
        # of 40 (mostly small types), and at rates of rare mutations (one
        # type, or a large one beside a few small), so populations that
        # died out, of one type and of many all occur.
        prior = ["--from-prior", "--population-limit", LIMIT]
        rare = ["--birth", "1", "--mutation", "0.003", "--death", "0.01", "--population-limit",
                "100"]
        for name, options in (("whole", prior),
                              ("sampled", prior + ["--sample-size", SAMPLE, "--types-file",
                                                   self.data]),
                              ("rare mutations", rare)):
            rows, counts = self.simulated(name.replace(" ", "_"), "--replicates", "3000",
                                          "--statistics", STATISTICS, "--seed", "5", *options)
            mine = scored_counts(counts)
            self.assertEqual(len(mine), len(rows))
            seen, exact = set(), 0
            for i, (row, values) in enumerate(zip(rows, mine)):
                program = [float(row[c]) for c in COLUMNS]
                for column, p, v in zip(COLUMNS, program, values):
                    self.assertTrue(close(p, v), f"{name} row {i} {column}: {p} against {v}")
                exact += program == values
                seen.add("died out" if row["died_out"] == "1" else
                         "one type" if row["types"] == "1" else "several types")
                for column in COLUMNS[2:9]:
                    if float(row[column]) > 0:
                        seen.add(column)
                # A population alive and short of the limit and of its sample
                # ran every event of the cap.
                if row["died_out"] == "0" and int(row["individuals"]) < int(SAMPLE):
                    self.assertEqual(row["events"], EVENTS)
            print(f"{name}: the ground truth's statistics of {len(rows)} rows' counts, "
                  f"{exact} bit for bit, every one within {CLOSE:g}", file=sys.stderr)
            wanted = {"whole": {"died out", "several types", *COLUMNS[2:9]},
                      "sampled": {"died out", "several types", *COLUMNS[2:8]},
                      "rare mutations": {"died out", "one type", "several types", "singletons",
                                         "bin33+"}}[name]
            self.assertLessEqual(wanted, seen, name)

    def test_the_distance_is_the_scaled_one_with_the_runs_scales(self):
        # A short run fixes the given scales; its posterior predictive rows
        # carry the distance, of populations that survived and died out.
        sample = os.path.join(self.folder.name, "run.csv")
        subprocess.run([PROGRAM, *program_args(self.data), "--target-tolerance", TOLERANCE,
                        "--method", "adaptive", "--streams", "per-particle", "--particles", "300",
                        "--quiet", "--threads", "2", "--seed", "3", "--output", sample],
                       capture_output=True, check=True)
        rows, counts = self.simulated("predictive", "--from", sample, "--replicates", "2")
        mine = scored_counts(counts, "--types-file", self.data, "--scales", SCALES)
        self.assertEqual(len(mine), len(rows))
        extinct = 0
        for i, (row, values) in enumerate(zip(rows, mine)):
            p = float(row["distance"])
            self.assertTrue(close(p, values[-1]), f"row {i}: {p} against {values[-1]}")
            extinct += row["died_out"] == "1"
        self.assertGreater(extinct, 0)
        self.assertLess(extinct, len(rows))


    def test_the_prior_draw_fixes_the_documented_scales(self):
        # A median of n independent deviations lies where their distribution
        # function is 1/2 give or take 1/(2 sqrt(n)): the share of the ground
        # truth's surviving deviations below the program's scale must be at
        # most 1/2 and the share at most at it at least 1/2, each within 4 of
        # those standard errors (the program's n, its particles times the
        # ground truth's survival share; the ground truth's own beside it).
        # Where most deviations are 0 the scale is their mean, within 4
        # standard errors of the ground truth's mean.
        particles = 20000
        sample = os.path.join(self.folder.name, "scales.csv")
        subprocess.run([PROGRAM, "--types-file", self.data, "--sample-size", SAMPLE,
                        "--population-limit", LIMIT, "--max-events", EVENTS, "--statistics",
                        STATISTICS, "--particles", str(particles), "--method", "adaptive",
                        "--max-simulations", "1", "--streams", "per-particle", "--threads", "2",
                        "--quiet", "--seed", "3", "--output", sample],
                       capture_output=True, check=True)
        with open(sample) as f:
            line = next(line for line in f if line.startswith("# distance scales = "))
        scales = line.split()[4]
        args = [a for a in truth_args(self.data) if a not in ("--scales", SCALES)]
        out = subprocess.run([GROUND_TRUTH, *args, "--scales", scales, "--prior-deviations", "1",
                              "--draws", "400000", "--seed", "2", "--threads", "2"],
                             capture_output=True, text=True, check=True).stdout.splitlines()
        survivors = int(out[1].split()[1])
        n = particles * survivors / int(out[0].split()[1])
        half = math.hypot(0.5 / math.sqrt(n), 0.5 / math.sqrt(survivors))
        report = []
        for column, scale, row in zip(COLUMNS, map(float, scales.split(",")), out[2:]):
            name, below, at_most, zero, mean, sd = row.split()
            self.assertEqual(name, column)
            below, at_most, zero = (int(x) / survivors for x in (below, at_most, zero))
            # The setting keeps every statistic clearly on one side of the rule.
            self.assertGreater(abs(zero - 0.5), 4 * half, column)
            if zero > 0.5:
                z = (scale - float(mean)) / math.hypot(float(sd) / math.sqrt(n),
                                                       float(sd) / math.sqrt(survivors))
                report.append(f"{column} {scale:.4g} against the mean {float(mean):.4g}, "
                              f"z = {z:+.2f}")
                self.assertLess(abs(z), 4.0, column)
            else:
                report.append(f"{column} {scale:.4g}, F below {below:.3f}, at {at_most:.3f}")
                self.assertLessEqual(below, 0.5 + 4 * half, column)
                self.assertGreaterEqual(at_most, 0.5 - 4 * half, column)
        print(f"scales of the prior draw (1/2 within {4 * half:.3f}): " + "; ".join(report),
              file=sys.stderr)


def truth(data):
    out = subprocess.run([GROUND_TRUTH, *truth_args(data), "--tolerance", TOLERANCE,
                          "--draws", "4000000", "--seed", "1", "--threads", "4"],
                         capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3:
            rows[fields[0]] = (float(fields[1]), float(fields[2]))
        elif len(fields) == 2:
            rows[fields[0]] = float(fields[1])
    return rows


def sample_moments(path):
    """The mean and standard deviation of each quantity over a final
    sample's particles."""
    rows = read_rows(path)
    rates = [(float(r["birth"]), float(r["mutation"]), float(r["death"])) for r in rows]
    values = {"birth": [b for b, m, d in rates], "mutation": [m for b, m, d in rates],
              "death": [d for b, m, d in rates], "birth_minus_death": [b - d for b, m, d in rates],
              "mutation_per_birth": [m / b for b, m, d in rates],
              "death_per_birth": [d / b for b, m, d in rates]}
    out = {}
    for q, xs in values.items():
        mean = sum(xs) / len(xs)
        out[q] = mean
        out[q + "_sd"] = math.sqrt(sum((x - mean) ** 2 for x in xs) / (len(xs) - 1))
    return out


def over_seeds(folder, data, name, options):
    """Each run's means and spreads, as (their mean over the seeds, its
    standard error)."""
    def run(seed):
        path = os.path.join(folder, f"{name}_{seed}.csv")
        subprocess.run([PROGRAM, *program_args(data), "--target-tolerance", TOLERANCE,
                        "--streams", "per-particle", "--particles", "1000", "--threads", "1",
                        "--quiet", "--seed", str(seed), "--output", path, *options],
                       capture_output=True, check=True)
        return sample_moments(path)

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        runs = list(pool.map(run, SEEDS))
    return across_seeds(runs)


class PosteriorAgainstRejection(WithData):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth = truth(cls.data)
        print(f"ground truth: {cls.truth['accepted']:.0f} of {cls.truth['draws']:.0f} draws "
              f"accepted, extinct distance {cls.truth['extinct_distance']:.4f}", file=sys.stderr)

    def check(self, what, options):
        sampler = over_seeds(self.folder.name, self.data, what.split(",")[0].replace(" ", "_"), options)
        z = {q: (sampler[q][0] - self.truth[q][0]) / math.hypot(sampler[q][1], self.truth[q][1])
             for q in sampler}
        print(f"{what}: " + ", ".join(f"{q} {sampler[q][0]:.5g} against {self.truth[q][0]:.5g}, "
                                      f"z = {value:+.2f}" for q, value in z.items()),
              file=sys.stderr)
        for q, value in z.items():
            self.assertLess(abs(value), 4.0, f"{what}, {q}: z = {value:.2f}")

    def test_the_ground_truth_rules_out_the_extinct_point_mass(self):
        # The target lies below every population that died out, as on data
        # only a surviving population reproduces.
        self.assertGreater(self.truth["extinct_distance"], float(TOLERANCE))
        self.assertEqual(self.truth["accepted_extinct"], 0)
        self.assertGreater(self.truth["accepted"], 20000)

    def test_adaptive_agrees(self):
        self.check("adaptive, importance stage", ["--method", "adaptive"])

    def test_reference_exact_agrees(self):
        self.check("reference, exact correction", ["--mutation-correction", "exact"])


if __name__ == "__main__":
    unittest.main()
