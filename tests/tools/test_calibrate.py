"""Tests of tools/abc_smc_calibrate on a tiny setup: the files and their
ranks, ranks that do not depend on --jobs, a second start that runs
nothing, refused options and folders, a failing run reported and run again,
and the uniformity tests on ranks made to pass or fail them.

Nothing here judges calibration: eight data sets say nothing of it."""

import os
import shutil
import subprocess
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "abc_smc_calibrate")
PROGRAM = os.environ.get("ABC_SMC") or os.path.join(HERE, "..", "..", "build", "driver",
                                                     "abc_smc")
DATASETS = 8
PARTICLES = 20
SETUP = ["--particles", str(PARTICLES), "--population-limit", "60", "--types-scale", "60",
         "--target-tolerance", "0.3"]
QUANTITIES = ("birth", "mutation", "death", "birth - death", "mutation/birth", "death/birth",
              "(birth-death)/birth")
# The ranks.csv columns that are whole numbers: the index, the ranks, the
# sample size, whether it reached its target, the distinct death values and
# the simulations; the contractions follow.
WHOLE = 1 + len(QUANTITIES) + 4


def calibrate(out, *own, setup=SETUP, program=PROGRAM):
    # A later --datasets among own overrides this one.
    return subprocess.run([TOOL, "--program", program, "--datasets", str(DATASETS),
                           "--out", out, *own, "--", *setup],
                          capture_output=True, text=True)


def ranks_rows(out):
    with open(os.path.join(out, "ranks.csv")) as f:
        lines = f.read().splitlines()
    return lines[0], sorted(tuple(int(x) if k < WHOLE else float(x)
                                  for k, x in enumerate(line.split(",")))
                            for line in lines[1:])


def drawn_rows(out):
    with open(os.path.join(out, "datasets.csv")) as f:
        return [line for line in f.read().splitlines() if not line.startswith("#")][1:]


def p_values(stdout):
    rows = {}
    for line in stdout.splitlines():
        for name in QUANTITIES:
            if line.startswith(name + " ") and line[len(name):].split()[0][0].isdigit():
                rows[name] = [float(x) for x in line[len(name):].split()][:2]
    return rows


def tool_module():
    # The tool is a script without a .py suffix: load its source as a module.
    module = types.ModuleType("abc_smc_calibrate")
    module.__file__ = TOOL
    with open(TOOL, encoding="utf-8") as f:
        exec(compile(f.read(), TOOL, "exec"), module.__dict__)
    return module


class Calibration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.folder.name, "jobs3")
        cls.first = calibrate(cls.out, "--jobs", "3")
        cls.ranks_file = os.path.join(cls.out, "ranks.csv")
        with open(cls.ranks_file, "rb") as f:
            cls.ranks_bytes = f.read()
        cls.ranks_mtime = os.stat(cls.ranks_file).st_mtime_ns
        cls.second = calibrate(cls.out, "--jobs", "3")
        cls.one_job = os.path.join(cls.folder.name, "jobs1")
        cls.serial = calibrate(cls.one_job, "--jobs", "1")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_files_and_ranks(self):
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        with open(os.path.join(self.out, "datasets.csv")) as f:
            data = [line.split(",") for line in f.read().splitlines()
                    if not line.startswith("#")]
        self.assertEqual(data[0], ["index", "birth", "mutation", "death", "types", "diversity",
                                   "counts"])
        self.assertEqual([int(row[0]) for row in data[1:]], list(range(DATASETS)))
        for row in data[1:]:
            self.assertGreaterEqual(int(row[4]), 1, row)  # survivors only
            self.assertEqual(len(row[6].split()), int(row[4]), row)  # a count per type
        header, rows = ranks_rows(self.out)
        self.assertEqual(header.split(",")[0], "index")
        self.assertEqual([row[0] for row in rows], list(range(DATASETS)))
        n = len(QUANTITIES)
        for row in rows:
            self.assertEqual(row[n + 1], PARTICLES)
            self.assertTrue(all(0 <= r <= PARTICLES for r in row[1:n + 1]), row)
            self.assertIn(row[n + 2], (0, 1))
            self.assertGreater(row[n + 4], PARTICLES)  # simulations, the prior draw's and more
            self.assertEqual(len(row[WHOLE:]), 12)
            self.assertTrue(all(c <= 1 for c in row[WHOLE:WHOLE + 6]), row)  # contractions
            self.assertTrue(all(w >= 0 for w in row[WHOLE + 6:]), row)  # 95 % widths
        self.assertIn("mean contraction", self.first.stdout)
        self.assertIn("simulations per run: mean", self.first.stdout)
        ps = p_values(self.first.stdout)
        self.assertEqual(set(ps), set(QUANTITIES), self.first.stdout)
        self.assertTrue(all(0 < p <= 1 for pair in ps.values() for p in pair), ps)
        with open(os.path.join(self.out, "calibration.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(sorted(os.listdir(self.out)),
                         ["calibration.png", "datasets.csv", "ranks.csv"])

    def test_ranks_do_not_depend_on_jobs(self):
        self.assertEqual(self.serial.returncode, 0, self.serial.stderr)
        self.assertEqual(ranks_rows(self.one_job), ranks_rows(self.out))

    def test_second_start_runs_nothing(self):
        self.assertEqual(self.second.returncode, 0, self.second.stderr)
        self.assertIn("(0 run now", self.second.stdout)
        with open(self.ranks_file, "rb") as f:
            self.assertEqual(f.read(), self.ranks_bytes)
        self.assertEqual(os.stat(self.ranks_file).st_mtime_ns, self.ranks_mtime)
        self.assertEqual(p_values(self.second.stdout), p_values(self.first.stdout))

    def test_same_options_in_another_form_go_on(self):
        reordered = ["--types-scale=60", "--target-tolerance", "0.3", "--particles=20",
                     "--population-limit", "60"]
        result = calibrate(self.out, setup=reordered)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("(0 run now", result.stdout)

    def test_data_sets_come_from_the_runs_type_draw(self):
        # The order-free draw and the ordered one sample the same process
        # with other digits: the data sets of a setup with either are that
        # draw's own, the ordered ones those of simulate --type-draw ordered.
        drawn = {}
        for draw in ("ordered", "uniform"):
            out = os.path.join(self.folder.name, "draw_" + draw)
            result = calibrate(out, "--datasets", "2", setup=SETUP + ["--type-draw", draw])
            self.assertEqual(result.returncode, 0, result.stderr)
            drawn[draw] = drawn_rows(out)
        self.assertNotEqual(drawn["ordered"], drawn["uniform"])
        self.assertEqual(drawn["uniform"], drawn_rows(self.out)[:2])

    def test_other_settings_on_the_folder_are_refused(self):
        cases = [
            ("run options", [], ["--particles", "21"] + SETUP[2:]),
            ("seed", ["--seed", "2"], SETUP),
            ("data sets", ["--datasets", str(DATASETS + 1)], SETUP),
        ]
        for name, own, setup in cases:
            with self.subTest(name):
                result = calibrate(self.out, *own, setup=setup)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn("other settings", result.stderr)
                with open(self.ranks_file, "rb") as f:
                    self.assertEqual(f.read(), self.ranks_bytes)

    def test_a_figure_that_names_an_input_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            program = os.path.join(d, "abc_smc")
            shutil.copy(PROGRAM, program)
            with open(program, "rb") as f:
                program_bytes = f.read()
            cases = {"ranks.png": self.ranks_file,
                     "datasets.svg": os.path.join(self.out, "datasets.csv"),
                     "program.pdf": program}
            for name, target in cases.items():
                with self.subTest(name):
                    figure = os.path.join(d, name)
                    os.symlink(os.path.abspath(target), figure)
                    result = calibrate(self.out, "--figure", figure, program=program)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("names the input", result.stderr)
                    with open(self.ranks_file, "rb") as f:
                        self.assertEqual(f.read(), self.ranks_bytes)
                    with open(program, "rb") as f:
                        self.assertEqual(f.read(), program_bytes)


    def test_damaged_files_in_the_folder_are_bad_data(self):
        def damage_data_set(text):
            lines = text.splitlines(keepends=True)
            lines[-2] = lines[-2].replace(",", ";", 1)
            return "".join(lines)

        def cut_data_set(text):
            # Cut inside the last data set's last number, as a kill leaves it.
            return text[:text.rindex("# rows")][:-3]

        def damage_ranks(text):
            lines = text.splitlines(keepends=True)
            lines[2] = lines[2].rstrip("\n") + ",7\n"
            return "".join(lines)

        cases = {"datasets.csv": ("datasets.csv", damage_data_set, "does not parse"),
                 "datasets.csv cut": ("datasets.csv", cut_data_set, "cut short"),
                 "ranks.csv": ("ranks.csv", damage_ranks, "line 3 does not parse")}
        for what, (name, damage, named) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "out")
                shutil.copytree(self.out, out)
                with open(os.path.join(out, name)) as f:
                    text = f.read()
                with open(os.path.join(out, name), "w") as f:
                    f.write(damage(text))
                with open(os.path.join(out, "ranks.csv"), "rb") as f:
                    before = f.read()
                result = calibrate(out, "--jobs", "3")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(named, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                with open(os.path.join(out, "ranks.csv"), "rb") as f:
                    self.assertEqual(f.read(), before)


class SpectrumStatistics(unittest.TestCase):
    def test_runs_read_their_data_sets_as_types_files(self):
        # With a statistic of the counts each run is given its data set's
        # counts; a wrapper records what the runs were given.
        with tempfile.TemporaryDirectory() as d:
            seen = os.path.join(d, "seen.txt")
            wrapper = os.path.join(d, "abc_smc")
            with open(wrapper, "w") as f:
                f.write(f'#!/bin/sh\necho "$*" >> "{seen}"\n'
                        f'exec "{os.path.abspath(PROGRAM)}" "$@"\n')
            os.chmod(wrapper, 0o755)
            out = os.path.join(d, "out")
            result = calibrate(out, "--datasets", "3", program=wrapper,
                               setup=SETUP + ["--statistics", "types,diversity,singletons,largest"])
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(seen) as f:
                runs = [line for line in f if "--types-file" in line]
            self.assertEqual(len(runs), 3, runs)
            self.assertTrue(all("--types " not in line for line in runs), runs)
            self.assertEqual(len(ranks_rows(out)[1]), 3)


class Refusals(unittest.TestCase):
    def test_a_figure_in_a_missing_folder_is_refused_before_any_run(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out")
            figure = os.path.join(d, "nodir", "ranks.png")
            result = subprocess.run([TOOL, "--program", PROGRAM, "--datasets", str(DATASETS),
                                     "--out", out, "--figure", figure, "--", *SETUP],
                                    capture_output=True, text=True, cwd=d)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(f"--figure {figure}: no folder", result.stderr)
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertEqual(result.stdout, "")
            self.assertEqual(os.listdir(d), [])
            # A figure inside the --out the tool is to make is no missing folder.
            inside = os.path.join(out, "ranks.png")
            result = calibrate(out, "--figure", inside, "--datasets", "2")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.isfile(inside))

    def test_refused_with_status_2_and_nothing_written(self):
        cases = [
            (["--seed", "3"], "--seed"),
            (["--types=5"], "--types"),
            (["--diversity", "0.5"], "--diversity"),
            (["--types-file", "counts.txt"], "--types-file"),
            (["--output", "sample.csv"], "--output"),
            (["--db", "run.db"], "--db"),
            (["--resume=run.db"], "--resume"),
            (["--streams", "single"], "--streams"),
            (["--threads", "2"], "--threads"),
            (["--particles"], "--particles"),
            (["--particles", "3", "--particles", "4"], "--particles"),
            (["--partcles", "3"], "--partcles"),  # refused by the program's first run
            (["--population-limit", "0"], "--population-limit"),  # refused by simulate
        ]
        with tempfile.TemporaryDirectory() as d:
            for options, named in cases:
                with self.subTest(options):
                    out = os.path.join(d, "out")
                    result = calibrate(out, setup=["--types-scale", "60"] + options)
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(named, result.stderr)
                    self.assertFalse(os.path.exists(out), os.listdir(d))


class Failures(unittest.TestCase):
    def test_failed_run_is_reported_counted_and_run_again(self):
        with tempfile.TemporaryDirectory() as d:
            failing = os.path.join(d, "failing_abc_smc")
            with open(failing, "w") as f:
                f.write('#!/bin/sh\ncase " $* " in *" --seed 3 "*) echo "broken on purpose" >&2;'
                        f' exit 1;; esac\nexec "{os.path.abspath(PROGRAM)}" "$@"\n')
            os.chmod(failing, 0o755)
            out = os.path.join(d, "out")
            result = calibrate(out, program=failing)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("data set 2 failed (status 1: broken on purpose)", result.stderr)
            self.assertIn("runs that failed: 1", result.stdout)
            self.assertNotIn(2, [row[0] for row in ranks_rows(out)[1]])

            again = calibrate(out)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIn("(1 run now in", again.stdout)
            self.assertEqual([row[0] for row in ranks_rows(out)[1]], list(range(DATASETS)))


class UniformityTests(unittest.TestCase):
    def test_p_values_of_clear_cases(self):
        import numpy as np

        tool = tool_module()
        size, n = 99, 50
        null = tool.NullLaw(np.full(n, size), np.random.default_rng(1), draws=20000)
        cases = [
            ("evenly spread", np.arange(n) * 2, False),
            ("all at the bottom", np.zeros(n, dtype=int), True),
            ("all in the middle", np.full(n, 49), True),
            ("lower half only", np.arange(n), True),
        ]
        for name, ranks, rejected in cases:
            with self.subTest(name):
                p_chi, p_ks, counts = null.p_values(ranks)
                self.assertEqual(int(np.sum(counts)), n)
                for p in (p_chi, p_ks):
                    if rejected:
                        self.assertLess(p, 0.001)
                    else:
                        self.assertGreater(p, 0.5)

    def test_ks_statistic_against_its_definition(self):
        import numpy as np

        tool = tool_module()
        cases = [
            ([9] * 6, [0, 0, 3, 3, 3, 9]),        # ties, the top rank
            ([4, 9, 9, 19, 4], [4, 0, 9, 7, 2]),  # samples of several sizes
        ]
        for sizes, ranks in cases:
            with self.subTest(sizes=sizes, ranks=ranks):
                sizes, ranks = np.array(sizes), np.array(ranks)
                null = tool.NullLaw(sizes, np.random.default_rng(2), draws=10)
                _, ks, _ = null.statistics(ranks)
                # sup over every point of |empirical - mean uniform| of
                # rank / (size + 1)
                points = np.unique(np.concatenate([np.arange(s + 1) / (s + 1) for s in sizes]))
                empirical = [np.mean(ranks / (sizes + 1) <= x) for x in points]
                uniform = [np.mean([(np.floor(x * (s + 1) + 1e-9) + 1) / (s + 1)
                                    for s in sizes]) for x in points]
                self.assertAlmostEqual(ks[0], np.max(np.abs(np.subtract(empirical, uniform))),
                                       places=12)


if __name__ == "__main__":
    unittest.main()
