"""Tests of tools/abc_smc_report: summaries against hand-computed values,
the figure, the priors from a run's settings, and the refusal of incomplete,
malformed or mismatched inputs."""

import importlib.machinery
import importlib.util
import math
import os
import struct
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "abc_smc_report")
SMALL = os.path.join(HERE, "small_output.txt")
SAMPLE = os.path.join(HERE, "small_sample.csv")


def tool_module():
    loader = importlib.machinery.SourceFileLoader("abc_smc_report", TOOL)
    found = importlib.util.spec_from_loader("abc_smc_report", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def run(args, stdin=None):
    # The tool runs as a user runs it, through its own interpreter line.
    return subprocess.run([TOOL] + args, input=stdin, capture_output=True,
                          text=True)


def table(stdout):
    """The summary rows as name -> numbers."""
    rows = {}
    for line in stdout.splitlines()[2:6]:
        name, rest = line[:14].strip(), line[14:].split()
        rows[name] = [float(x) for x in rest]
    return rows


class Summaries(unittest.TestCase):
    def test_small_output_by_hand(self):
        with tempfile.TemporaryDirectory() as d:
            result = run([SMALL, "--figure", os.path.join(d, "f.png")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("4 particles, 3 distinct\n"))
        rows = table(result.stdout)
        # birth 1, 2, 2, 3: sd sqrt(2/3); quantiles interpolate linearly
        # between order statistics at (n - 1) p = 0.075, 1.5 and 2.925.
        expected = {
            "birth": [2.0, 0.816497, 1.075, 2.0, 2.925, 3],
            "mutation": [0.625, 0.25, 0.5, 0.5, 0.9625, 2],
            "death": [0.4, 0.163299, 0.215, 0.4, 0.585, 3],
            "birth - death": [1.6, 0.653197, 0.86, 1.6, 2.34, 3],
        }
        self.assertEqual(set(rows), set(expected))
        for name, values in expected.items():
            for got, want in zip(rows[name], values):
                self.assertAlmostEqual(got, want, places=5, msg=name)

    def test_standard_input_reads_the_same(self):
        with open(SMALL) as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as d:
            from_file = run([SMALL, "--figure", os.path.join(d, "a.png")])
            from_stdin = run(["--figure", os.path.join(d, "b.png")], stdin=text)
        self.assertEqual(from_stdin.returncode, 0, from_stdin.stderr)
        self.assertEqual(from_file.stdout.splitlines()[:6], from_stdin.stdout.splitlines()[:6])


class Sample(unittest.TestCase):
    def test_exact_values_replace_the_printed_ones(self):
        with tempfile.TemporaryDirectory() as d:
            result = run([SMALL, "--sample", SAMPLE, "--figure", os.path.join(d, "f.png")])
        self.assertEqual(result.returncode, 0, result.stderr)
        # 2.0000004 prints as 2: the table now counts 4 distinct births.
        self.assertEqual(table(result.stdout)["birth"][5], 4)
        self.assertTrue(result.stdout.startswith("4 particles, 4 distinct\n"))

    def test_priors_from_the_settings(self):
        report = tool_module()
        exponential = {"birth-prior": "1,1", "mutation-prior": "1,1", "death-prior": "2,4"}
        birth, mutation, death = report.prior_densities(exponential)
        for b in (0.1, 1.0, 3.0):
            self.assertAlmostEqual(birth(b)[0], 2 * math.exp(-b) * (1 - math.exp(-b)), places=6)
            self.assertAlmostEqual(mutation(b)[0], 2 * math.exp(-2 * b), places=6)
        self.assertAlmostEqual(death(0.5)[0], 16 * 0.5 * math.exp(-2), places=12)
        # Every density drawn integrates to 1, for the reference priors and
        # others (trapezoids on a grid that covers nearly all the mass).
        reference = {"birth-prior": "1,1", "mutation-prior": "1,1",
                     "death-prior": "8.641531193626376,43.644096937506944"}
        other = {"birth-prior": "3,2", "mutation-prior": "1.5,4", "death-prior": "2,1"}
        for settings in (reference, other):
            for name, density in zip(("birth", "mutation", "death"),
                                     report.prior_densities(settings)):
                xs = [i * 0.002 for i in range(0, 15000)]
                ys = density(xs)
                area = sum((xs[i + 1] - xs[i]) * (ys[i] + ys[i + 1]) / 2
                           for i in range(len(xs) - 1))
                self.assertAlmostEqual(area, 1.0, delta=2e-3, msg=f"{name} {settings}")

    def test_a_sample_of_another_run_or_without_settings_is_refused(self):
        with open(SAMPLE) as f:
            good = f.read().splitlines(keepends=True)
        cases = {
            "other particles": (good[:-1] + ["3,1,0.7\n"], "different runs"),
            "fewer particles": (good[:-1], "different runs"),
            "no priors": ([l for l in good if "prior" not in l], "birth-prior"),
            "no header": ([l for l in good if not l.startswith("birth")], "header"),
            "a bad row": (good[:-1] + ["3,x,0.6\n"], "line 18"),
        }
        for what, (lines, named) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                sample = os.path.join(d, "s.csv")
                with open(sample, "w") as f:
                    f.writelines(lines)
                figure = os.path.join(d, "f.png")
                result = run([SMALL, "--sample", sample, "--figure", figure])
                self.assertEqual(result.returncode, 1, what)
                self.assertIn(named, result.stderr, what)
                self.assertFalse(os.path.exists(figure), what)


PROGRAM = os.environ.get("ABC_SMC")


@unittest.skipUnless(PROGRAM, "ABC_SMC names the program, to make a history")
class History(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.db = os.path.join(d, "run.db")
        cls.csv = os.path.join(d, "sample.csv")
        cls.out = os.path.join(d, "run.txt")
        with open(cls.out, "w") as f:
            subprocess.run([PROGRAM, "--particles", "30", "--population-limit", "2000", "--quiet",
                            "--db", cls.db, "--output", cls.csv], stdout=f, check=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_summary_and_died_out_share(self):
        figure = os.path.join(self.dir.name, "h.png")
        from_db = run([self.db, "--figure", figure])
        self.assertEqual(from_db.returncode, 0, from_db.stderr)
        from_output = run([self.out, "--sample", self.csv,
                           "--figure", os.path.join(self.dir.name, "o.png")])
        self.assertEqual(from_db.stdout.splitlines()[:6], from_output.stdout.splitlines()[:6])
        import sqlite3
        db = sqlite3.connect(self.db)
        last = db.execute("SELECT max(iteration) FROM particle").fetchone()[0]
        died = db.execute("SELECT count(*) FROM distance WHERE iteration = ? AND "
                          "distance = ?", (last, abs(0.99344 - 1.0) + 328.0 * (1.0 / 10000.0))
                          ).fetchone()[0]
        self.assertIn(f"replicates that died out: {died} of 60", from_db.stdout)
        with open(figure, "rb") as f:
            head = f.read(24)
        self.assertEqual(struct.unpack(">II", head[16:24]), (1200, 1466))

    def test_export_gives_the_exact_final_sample(self):
        target = os.path.join(self.dir.name, "final.csv")
        result = run([self.db, "--export", "csv", "--to", target])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(target) as f:
            exported = [line.split(",")[1:4] for line in f.read().splitlines()[1:]]
        with open(self.csv) as f:
            sample = [line.split(",") for line in f.read().splitlines()
                      if not line.startswith("#")][1:]
        self.assertEqual([[float(x) for x in r] for r in exported],
                         [[float(x) for x in r] for r in sample])
        prior = run([self.db, "--export", "csv", "--iteration", "0"])
        self.assertEqual(len(prior.stdout.splitlines()), 31)
        missing = run([self.db, "--export", "csv", "--iteration", "99"])
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no population stored for iteration 99", missing.stderr)

    def test_another_database_is_refused(self):
        import sqlite3
        other = os.path.join(self.dir.name, "other.db")
        c = sqlite3.connect(other)
        c.execute("CREATE TABLE t (x)")
        c.commit()
        c.close()
        result = run([other, "--figure", os.path.join(self.dir.name, "o.png")])
        self.assertEqual(result.returncode, 1)
        self.assertIn("not an abc_smc history", result.stderr)


class Figure(unittest.TestCase):
    def test_valid_png_of_the_expected_size(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "posterior.png")
            result = run([SMALL, "--figure", path])
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(path, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(head[12:16], b"IHDR")
            self.assertEqual(struct.unpack(">II", head[16:24]), (1200, 1100))
            self.assertEqual(os.listdir(d), ["posterior.png"])  # no temporary left


    def test_a_figure_that_cannot_be_written(self):
        with tempfile.TemporaryDirectory() as d:
            figure = os.path.join(d, "no", "such", "folder", "f.png")
            result = run([SMALL, "--figure", figure])
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot write the figure", result.stderr)


class Refusals(unittest.TestCase):
    def test_incomplete_and_malformed_outputs_name_the_line(self):
        with open(SMALL) as f:
            good = f.read().splitlines(keepends=True)
        cases = {
            "cut after the progress lines": (good[:2], "line 3"),
            "cut among the particles": (good[:5], "line 6"),
            "cut before CPU Time": (good[:8], "line 9"),
            "cut before the seconds": (good[:9], "line 10"),
            "empty": ([], "line 1"),
            "a progress line short of a field": (
                [good[0].replace(" 0.727273", "")] + good[1:], "line 1"),
            "a particle that does not parse": (
                good[:4] + ["  2 0.5 x\n"] + good[5:], "line 5"),
            "a particle that is not finite": (
                good[:4] + ["  2 nan 0.4\n"] + good[5:], "line 5"),
            "no particles": (good[:3] + good[7:], "no particles"),
            "text after the seconds": (good + ["more\n"], "line 11"),
            "no progress line": (good[2:], "line 1"),
            "seconds that do not parse": (good[:9] + ["0.8x1\n"], "line 10"),
            "seconds that are not a number": (good[:9] + ["nan\n"], "line 10"),
        }
        for what, (lines, named) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                source = os.path.join(d, "out.txt")
                with open(source, "w") as f:
                    f.writelines(lines)
                figure = os.path.join(d, "f.png")
                result = run([source, "--figure", figure])
                self.assertEqual(result.returncode, 1, what)
                self.assertIn(named, result.stderr, what)
                self.assertEqual(result.stdout, "", what)
                self.assertFalse(os.path.exists(figure), what)


if __name__ == "__main__":
    unittest.main()
