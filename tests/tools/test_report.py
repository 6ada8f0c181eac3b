"""Tests of tools/abc_smc_report: summaries against hand-computed values,
the figure and its formats, the prior curves of the initial draw, reading a
history (its stored populations, a long one, one still being written), the
predictive check of the simulations of abc_smc simulate, and the refusal of
incomplete, malformed or mismatched inputs."""

import csv
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "abc_smc_report")
SMALL = os.path.join(HERE, "small_output.txt")
SAMPLE = os.path.join(HERE, "small_sample.csv")


def tool_module():
    # The tool is a script without a .py suffix: load its source as a module.
    module = types.ModuleType("abc_smc_report")
    module.__file__ = TOOL
    with open(TOOL, encoding="utf-8") as f:
        exec(compile(f.read(), TOOL, "exec"), module.__dict__)
    return module


def run(args, stdin=None, cwd=None):
    # The tool runs as a user runs it, through its own interpreter line.
    return subprocess.run([TOOL] + args, input=stdin, capture_output=True,
                          text=True, cwd=cwd)


def table(stdout, lines=slice(2, 6)):
    """The summary rows as name -> numbers: by default those of the rates."""
    rows = {}
    for line in stdout.splitlines()[lines]:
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
    def test_exact_values_with_the_output_or_alone(self):
        cases = {"with the output": [SMALL, "--sample", SAMPLE], "alone": [SAMPLE]}
        tables = {}
        for what, args in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                figure = os.path.join(d, "f.png")
                result = run(args + ["--figure", figure])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.exists(figure))
                # 2.0000004 prints as 2: the table now counts 4 distinct births.
                self.assertEqual(table(result.stdout)["birth"][5], 4)
                self.assertTrue(result.stdout.startswith("4 particles, 4 distinct\n"))
                tables[what] = result.stdout.splitlines()[:6]
        self.assertEqual(tables.get("alone"), tables.get("with the output"))

    def test_prior_curves_of_the_initial_draw(self):
        report = tool_module()
        exponential = {"birth-prior": "1,1", "death-prior": "2,4"}
        birth = report.gamma_prior(exponential, "birth-prior")
        for b in (0.1, 1.0, 3.0):
            self.assertAlmostEqual(birth(b)[0], math.exp(-b), places=12)
        self.assertAlmostEqual(report.gamma_prior(exponential, "death-prior")(0.5)[0],
                               16 * 0.5 * math.exp(-2), places=12)
        # Every curve drawn integrates to 1, for the reference priors and
        # others: the gamma densities by trapezoids on a grid that covers
        # nearly all the mass, the mutation histogram over its bins.
        reference = {"birth-prior": "1,1", "mutation-prior": "1,1",
                     "death-prior": "8.641531193626376,43.644096937506944"}
        other = {"birth-prior": "3,2", "mutation-prior": "1.5,4", "death-prior": "2,1"}
        xs = [i * 0.002 for i in range(0, 15000)]
        for settings in (reference, other):
            for name in ("birth-prior", "death-prior"):
                ys = report.gamma_prior(settings, name)(xs)
                area = sum((xs[i + 1] - xs[i]) * (ys[i] + ys[i + 1]) / 2
                           for i in range(len(xs) - 1))
                self.assertAlmostEqual(area, 1.0, delta=2e-3, msg=f"{name} {settings}")
            draws, missing, _ = report.initial_mutations(settings)
            self.assertEqual(missing, 0, settings)
            edges, density = report.histogram_density(draws, 0.0, max(draws))
            area = sum((edges[i + 1] - edges[i]) * density[i] for i in range(len(density)))
            self.assertAlmostEqual(area, 1.0, places=9, msg=f"mutation {settings}")

        # Two exponentials of rate 1 give mutation the marginal
        # -exp(-m) ln(1 - exp(-m)), whose mass between m1 and m2 is
        # G(exp(-m1)) - G(exp(-m2)) with G(u) = (1 - u) ln(1 - u) + u. Each
        # bin's share must lie within 4 binomial standard errors of it.
        def mass_below(m):
            u = math.exp(-m)
            return 1.0 - ((1.0 - u) * math.log(1.0 - u) + u) if m > 0 else 0.0

        draws, _, _ = report.initial_mutations(reference)
        edges, density = report.histogram_density(draws, 0.0, 3.0, bins=6)
        for lo, hi, d in zip(edges, edges[1:], density):
            share = d * (hi - lo)
            p = mass_below(hi) - mass_below(lo)
            error = math.sqrt(p * (1 - p) / len(draws))
            self.assertLess(abs(share - p), 4 * error, f"mutation in [{lo}, {hi})")

        # Births so small that the budget runs out are counted, not dropped.
        draws, missing, each = report.initial_mutations(
            {"birth-prior": "1,100", "mutation-prior": "1,1"}, births=1000, budget=20000)
        self.assertGreater(missing, 0)
        self.assertEqual(len(draws) + missing, 1000)
        self.assertGreater(each, 0)

    def test_a_sample_of_another_run_or_without_settings_is_refused(self):
        with open(SAMPLE) as f:
            good = f.read().splitlines(keepends=True)
        cases = {
            "other particles": (good[:-1] + ["3,1,0.7\n"], "different runs"),
            # The sample's own '# particles' line says it is cut short.
            "fewer particles": (good[:-1], "cut short"),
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
                self.assertEqual(result.returncode, 2, what)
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

    def test_a_history_whose_values_changed_is_refused(self):
        # The final sample's births half as large again, as an edit does:
        # the report, and the export of that population, refused in one line
        # (status 2), the file as it was; another population still exports.
        import sqlite3
        with tempfile.TemporaryDirectory() as d:
            db = shutil.copy(self.db, os.path.join(d, "edited.db"))
            c = sqlite3.connect(db)
            last = c.execute("SELECT max(iteration) FROM particle").fetchone()[0]
            c.execute("UPDATE particle SET birth = birth * 1.5 WHERE iteration = ?", (last,))
            c.commit()
            c.close()
            with open(db, "rb") as f:
                before = f.read()
            figure = os.path.join(d, "f.png")
            for args in ([db, "--figure", figure], [db, "--export", "csv"]):
                result = run(args)
                self.assertEqual(result.returncode, 2, args)
                self.assertIn("run.final_sum: the final sample with its scales and what it "
                              "informs does not match its checksum", result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertFalse(os.path.exists(figure))
            self.assertEqual(run([db, "--export", "csv", "--iteration", "0"]).returncode, 0)
            with open(db, "rb") as f:
                self.assertEqual(f.read(), before)

    def test_export_gives_the_exact_final_sample(self):
        target = os.path.join(self.dir.name, "final.csv")
        result = run([self.db, "--export", "csv", "--to", target])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(target) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[-1], f"# rows = {len(lines) - 2}")
        exported = [line.split(",")[1:4] for line in lines[1:-1]]
        with open(self.csv) as f:
            sample = [line.split(",") for line in f.read().splitlines()
                      if not line.startswith("#")][1:]
        self.assertEqual([[float(x) for x in r] for r in exported],
                         [[float(x) for x in r] for r in sample])
        prior = run([self.db, "--export", "csv", "--iteration", "0"])
        self.assertEqual(len(prior.stdout.splitlines()), 32)  # header, 30 rows, end mark
        missing = run([self.db, "--export", "csv", "--iteration", "99"])
        self.assertEqual(missing.returncode, 2)
        self.assertIn("no population stored for iteration 99", missing.stderr)

    def test_another_database_is_refused(self):
        import sqlite3
        other = os.path.join(self.dir.name, "other.db")
        c = sqlite3.connect(other)
        c.execute("CREATE TABLE t (x)")
        c.commit()
        c.close()
        result = run([other, "--figure", os.path.join(self.dir.name, "o.png")])
        self.assertEqual(result.returncode, 2)
        self.assertIn("not an abc_smc history", result.stderr)

    def test_reading_leaves_no_file_beside_the_history(self):
        with tempfile.TemporaryDirectory() as d:
            folder = os.path.join(d, "history")
            os.mkdir(folder)
            db = shutil.copy(self.db, folder)
            report = run([db, "--figure", os.path.join(d, "f.png")])
            self.assertEqual(report.returncode, 0, report.stderr)
            export = run([db, "--export", "csv"])
            self.assertEqual(export.returncode, 0, export.stderr)
            self.assertEqual(os.listdir(folder), ["run.db"])

    def test_the_stages_drawn_are_the_stored_populations(self):
        h = tool_module().read_history(self.db)
        n = len(h["progress"])
        self.assertEqual([(it, label) for it, label, _ in h["stages"]],
                         [(0, "prior")] + [(t, str(t)) for t in range(1, n + 1)]
                         + [(n + 1, "final")])
        for it, label, rows in h["stages"]:
            if label == "final":
                with open(self.csv) as f:
                    wanted = [line.split(",") for line in f.read().splitlines()
                              if not line.startswith("#")][1:]
            else:
                exported = run([self.db, "--export", "csv", "--iteration", str(it)])
                wanted = [line.split(",")[1:4] for line in exported.stdout.splitlines()[1:-1]]
            self.assertEqual([list(r) for r in rows], [[float(x) for x in r] for r in wanted],
                             label)

    def test_a_long_interrupted_run_still_being_written(self):
        # 5000 more iterations of 5 particles each, copies of the last real
        # iteration, left in the log of a writer that is still open: the tool
        # must read through the log and show only a few of the populations.
        import sqlite3
        report = tool_module()
        with tempfile.TemporaryDirectory() as d:
            db = shutil.copy(self.db, d)
            writer = sqlite3.connect(db, isolation_level=None)
            try:
                extend_history(writer, 5000)
                h = report.read_history(db)
                self.assertEqual(h["last"], len(h["progress"]))
                self.assertGreater(h["last"], 5000)
                shown = [it for it, _, _ in h["stages"]]
                self.assertTrue(2 < len(shown) <= report.STAGES_SHOWN, shown)
                self.assertEqual((shown[0], shown[-1]), (0, h["last"]))
                self.assertEqual(shown, sorted(set(shown)))
                result = run([db, "--figure", os.path.join(d, "f.png")])
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[0], f"unfinished run (interrupted): the population "
                                           f"after iteration {h['last']}")
                self.assertTrue(lines[1].startswith("5 particles"), lines[1])
                self.assertTrue(os.path.exists(os.path.join(d, "f.png")))
            finally:
                writer.close()


def extend_history(db, count):
    """Marks a finished history's run interrupted after count more
    iterations, in a log that stays uncheckpointed while db is open. Its
    copies are no populations a run stores (5 particles of the run's 30,
    without checkpoints): the file is given the schema before checksums,
    whose reader judges it by its values alone."""
    db.execute("PRAGMA wal_autocheckpoint = 0")
    db.execute("PRAGMA ignore_check_constraints = 1")  # 'interrupted' is new to the schema
    db.execute("BEGIN")
    db.execute("PRAGMA user_version = 4")
    final = db.execute("SELECT max(iteration) FROM particle").fetchone()[0]
    last = final - 1
    for table in ("particle", "distance"):
        db.execute(f"DELETE FROM {table} WHERE iteration = ?", (final,))
    columns = [row[1] for row in db.execute("PRAGMA table_info(iteration)")][1:]
    copies = ("WITH RECURSIVE t(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM t WHERE i < ?) "
              "INSERT INTO {} SELECT i, {} FROM t, {} WHERE iteration = ?{}")
    span = (final, last + count, last)
    db.execute(copies.format("iteration", ", ".join(columns), "iteration", ""), span)
    db.execute(copies.format("particle", "particle, birth, mutation, death, log_weight, hits",
                             "particle", " AND particle < 5"), span)
    db.execute(copies.format("distance", "particle, replicate, distance", "distance",
                             " AND particle < 5"), span)
    db.execute("UPDATE run SET status = 'interrupted'")
    db.execute("COMMIT")


def reseal_run(db):
    """The run row's checksum, after a test changed the row."""
    sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
    from abc_smc.checksums import row_sum

    cursor = db.execute("SELECT * FROM run")
    names = [d[0] for d in cursor.description]
    db.execute("UPDATE run SET checksum = ?", (row_sum(names, cursor.fetchone()),))


class Figure(unittest.TestCase):
    def test_the_extension_names_the_format(self):
        signatures = {"png": (b"\x89PNG\r\n\x1a\n",), "pdf": (b"%PDF",),
                      "svg": (b"<svg", b"<?xml")}
        for extension, starts in signatures.items():
            with self.subTest(extension), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "posterior." + extension)
                result = run([SMALL, "--figure", path])
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(path, "rb") as f:
                    head = f.read(24)
                self.assertTrue(head.startswith(starts), head)
                self.assertEqual(os.listdir(d), ["posterior." + extension])  # no temporary left
                if extension == "png":
                    self.assertEqual(struct.unpack(">II", head[16:24]), (1200, 1100))

    def test_an_extension_that_names_no_format_is_refused(self):
        for name, named in (("f.txt", "'.txt'"), ("f", "no extension")):
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                result = run([SMALL, "--figure", os.path.join(d, name)])
                self.assertEqual(result.returncode, 2, name)
                self.assertIn(named, result.stderr)
                self.assertIn("accepted: ", result.stderr)
                self.assertIn("pdf", result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1)
                self.assertEqual(result.stdout, "")  # refused before reading the input
                self.assertEqual(os.listdir(d), [])

    def test_a_figure_that_cannot_be_written(self):
        # The folder is there, the name is longer than any file system takes:
        # the failure comes at the write, after the summary, and says it of
        # the name given, not of the temporary written beside it.
        with tempfile.TemporaryDirectory() as d:
            figure = os.path.join(d, "f" * 300 + ".png")
            result = run([SMALL, "--figure", figure])
            self.assertEqual(os.listdir(d), [])
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot write the figure", result.stderr)
        self.assertIn("f" * 300 + ".png", result.stderr)
        self.assertNotIn("/.f", result.stderr)


class RefusedBeforeAnyWork(unittest.TestCase):
    """Command lines refused with status 2 before the input is read: nothing
    printed, and no figure anywhere, not even the default one."""

    def test_outputs_and_options_that_cannot_serve(self):
        cases = {
            "a figure in a missing folder": (
                [SMALL, "--figure", os.path.join("nodir", "a.png")], "--figure nodir/a.png"),
            "a figure that is a folder": ([SMALL, "--figure", "made.png"], "a folder"),
            "--to without --export": ([SMALL, "--to", "x.csv"], "--to needs --export"),
            "--iteration without --export": (
                [SMALL, "--iteration", "3"], "--iteration needs --export"),
            "--to and --iteration alone": (
                [SMALL, "--iteration", "0", "--to", "x.csv"], "needs --export"),
        }
        for what, (args, named) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                os.mkdir(os.path.join(d, "made.png"))
                result = run(args, cwd=d)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(named, result.stderr)
                self.assertTrue(result.stderr.startswith("abc_smc_report: "), result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(os.listdir(d), ["made.png"])
                self.assertEqual(os.listdir(os.path.join(d, "made.png")), [])

    def test_an_export_to_a_missing_folder(self):
        import sqlite3
        with tempfile.TemporaryDirectory() as d:
            other = os.path.join(d, "other.db")  # never read: refused first
            sqlite3.connect(other).close()
            target = os.path.join(d, "no", "p.csv")
            result = run([other, "--export", "csv", "--to", target])
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(f"--to {target}: no folder", result.stderr)
            self.assertEqual(sorted(os.listdir(d)), ["other.db"])


class BadInput(unittest.TestCase):
    def test_inputs_that_cannot_serve_are_status_2(self):
        counts = "# abc_smc 0.2.0 simulate --counts: the individuals per type\n5 3 1\n\n2 2\n"
        cases = {
            "a missing file": (None, "nonexist.txt", "cannot read it"),
            "a folder": (None, ".", "cannot read it"),
            "a types file": ("12 3 1 1 5\n", "my_sample.txt", "line 1"),
            "a counts file": (counts, "counts.txt", "--counts"),
            "not text": (b"\xff\xfe\x00garbage", "bin.txt", "cannot read it"),
        }
        for what, (content, name, named) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                if content is not None:
                    with open(os.path.join(d, name), "wb") as f:
                        f.write(content if isinstance(content, bytes) else content.encode())
                result = run([name, "--figure", "f.png"], cwd=d)
                self.assertEqual(result.returncode, 2, (what, result.stderr))
                self.assertIn(named, result.stderr, what)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertNotIn("f.png", os.listdir(d), what)


class BoundedReads(unittest.TestCase):
    """What no output holds is refused at once with status 2, naming the
    bound: a device that never ends, an endless standard input, a FIFO that
    nothing writes to."""

    def refused(self, args, named, stdin=None):
        with tempfile.TemporaryDirectory() as d:
            figure = os.path.join(d, "f.png")
            result = subprocess.run([TOOL] + args + ["--figure", figure], stdin=stdin,
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(named, result.stderr)
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertFalse(os.path.exists(figure))

    def test_a_device_that_never_ends(self):
        self.refused(["/dev/zero"], "byte 0")

    def test_a_fifo_that_nothing_writes_to(self):
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            self.refused([fifo], "nothing writes to")

    def test_an_endless_standard_input(self):
        # Progress lines that each parse, for ever; then # lines of a sample.
        for line, named in (("  1 1 1 1 1 1 1 1 1", "more progress lines than 1,000,000"),
                            ("# a comment", "more '#' lines than 10,000")):
            with self.subTest(line):
                endless = subprocess.Popen(["yes", line], stdout=subprocess.PIPE)
                try:
                    self.refused([], named, stdin=endless.stdout)
                finally:
                    endless.stdout.close()
                    endless.kill()
                    endless.wait()


class CutAndFlipped(unittest.TestCase):
    def test_the_output_cut_anywhere_is_refused(self):
        report = tool_module()
        with open(SMALL) as f:
            text = f.read()
        report.parse_output(text.splitlines(keepends=True))
        for size in range(1, len(text)):
            with self.assertRaises(report.InputError, msg=f"cut to {size} bytes"):
                report.parse_output(text[:size].splitlines(keepends=True))

    def test_values_no_output_holds_are_refused(self):
        report = tool_module()
        with open(SMALL) as f:
            good = f.read().splitlines(keepends=True)
        progress = good[0].split()
        cases = {
            "more live particles than printed": (2, "5"),
            "an acceptance above 1": (7, "1.5"),
            "a scale of 0": (4, "0"),
            "a negative tolerance": (1, "-0.4"),
        }
        for what, (field, value) in cases.items():
            with self.subTest(what):
                changed = progress[:field] + [value] + progress[field + 1:]
                lines = ["  " + " ".join(changed) + "\n"] + good[1:]
                with self.assertRaises(report.InputError):
                    report.parse_output(lines)
        for row in ("  2 2 0.4\n", "  2 2.5 0.4\n", "  0 -1 0.4\n"):
            with self.subTest(row), self.assertRaises(report.InputError):
                report.parse_output(good[:3] + [row] + good[4:])


class Readability(unittest.TestCase):
    def test_tolerance_scale(self):
        report = tool_module()
        cases = [([0.5, 0.3, 0.2], "linear"), ([1.0, 0.3, 0.11], "linear"),
                 ([1.0, 0.3, 0.1], "log"), ([2.0, 0.05, 0.04, 0.001], "log"),
                 ([1.0, 0.1, 0.0], "linear"), ([], "linear")]
        for tolerances, scale in cases:
            with self.subTest(tolerances):
                self.assertEqual(report.tolerance_scale(tolerances), scale)

    def test_ratio_panels_follow_the_posterior(self):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np

        report = tool_module()
        settings = report.abc_smc.read_sample(SAMPLE).attrs["settings"]
        # An informed ratio: mutation/birth between 0.06 and 0.14, where the
        # initial draw spreads it over most of (0, 1).
        rng = np.random.default_rng(5)
        birth = rng.uniform(0.5, 2.0, 400)
        rates = np.column_stack([birth, birth * rng.uniform(0.06, 0.14, 400),
                                 birth * rng.uniform(0.1, 0.3, 400)])
        fig, axes = plt.subplots(1, 3)
        try:
            draw = report.initial_draw(settings)
            report.draw_ratios(axes, rates, settings, draw)
            lo, hi = axes[0].get_xlim()
            self.assertGreater(lo, 0.05)
            self.assertLess(hi, 0.15)
            # The prior is drawn over that range, and the legend gives the
            # share of it beyond, as the initial draw's ratios have it.
            prior = report.initial_ratios(draw)["mutation/birth"]
            beyond = float(np.mean((prior < lo) | (prior > hi)))
            self.assertGreater(beyond, 0.5)
            edges = axes[0].patches[-1].get_data()[1]
            self.assertAlmostEqual(edges[0], lo)
            self.assertAlmostEqual(edges[-1], hi)
            legend = [t.get_text() for t in axes[0].get_legend().get_texts()]
            self.assertIn(f"{100 * beyond:.0f} % of it beyond this range", legend[-1])
        finally:
            plt.close(fig)

    def test_the_panels_of_the_adaptive_sampler_and_of_many_simulations(self):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np

        report = tool_module()
        settings = {"method": "adaptive", "last-stage": "importance", "particles": "100",
                    "resample-below": "1", "target-tolerance": "0.05"}
        # The joint move's three acceptance ratios are one; the importance
        # stage's last value is its draws' worth, above the particles.
        progress = [[80, 0.5, 100, 1, 1, 1, 0.3, 0.3, 0.3],
                    [70, 0.2, 100, 1, 1, 1, 0.25, 0.25, 0.25],
                    [104, 0.05, 100, 1, 1, 1, 0.2, 0.2, 0.2]]
        fig, axes = plt.subplots(1, 3)
        try:
            report.draw_progress(axes, progress, [[1, 0.5, 0.2]] * 100, settings, "")
            self.assertEqual([line.get_label() for line in axes[2].get_lines()],
                             ["joint move (all three rates)"])
            ess = axes[1].get_lines()
            self.assertEqual(list(ess[0].get_ydata()), [80, 70])
            self.assertEqual(list(ess[1].get_ydata()), [104])
            self.assertIn("importance stage", ess[1].get_label())
            self.assertGreaterEqual(axes[1].get_ylim()[1], 104)
        finally:
            plt.close(fig)
        # 40,000 survivors are drawn as their density, a few as points.
        rng = np.random.default_rng(1)
        for count, points in ((40000, False), (500, True)):
            fig, ax = plt.subplots()
            try:
                types = rng.integers(20, 80, count)
                report.draw_types_and_diversity(fig, ax, types, rng.uniform(0.5, 1, count),
                                                (50, 0.8))
                drawn = [len(c.get_offsets()) for c in ax.collections]
                self.assertEqual(count in drawn, points, drawn)
            finally:
                plt.close(fig)

    def test_the_band_is_drawn_at_ranks_some_simulations_do_not_reach(self):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np

        report = tool_module()
        # Forty survivors: half hold 5 types, half 2, so from rank 3 on the
        # band's low end is 0 individuals.
        spectra = ([np.array([8, 4, 3, 2, 1])] * 20 + [np.array([12, 6])] * 20
                   + [np.array([], dtype=np.int64)] * 5)
        observed = np.array([9, 5, 2, 1, 1])
        check = report.spectrum_check(None, spectra, observed)
        self.assertEqual(check["zero from"], 3)
        self.assertEqual(check["outside"], 0)
        text = "\n".join(report.format_spectrum(check))
        self.assertIn("from rank 3 on", text)
        self.assertIn("0 individuals", text)
        fig, axes = plt.subplots(1, 3)
        try:
            report.draw_spectrum(axes, check)
            ax = axes[0]
            band = ax.collections[0].get_paths()
            self.assertEqual(len(band), 1)  # one piece, no gap
            xs, ys = band[0].vertices[:, 0], band[0].vertices[:, 1]
            self.assertTrue(np.all(np.isfinite(ys)))
            self.assertLessEqual(xs.min(), 1)
            self.assertGreaterEqual(xs.max(), 5)
            self.assertAlmostEqual(ys.min(), report.ZERO_LINE)
            self.assertLess(ax.get_ylim()[0], report.ZERO_LINE)
            legend = [t.get_text() for t in ax.get_legend().get_texts()]
            self.assertTrue(any("0 individuals" in t and "rank 3" in t for t in legend), legend)
        finally:
            plt.close(fig)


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
                self.assertEqual(result.returncode, 2, what)
                self.assertIn(named, result.stderr, what)
                self.assertEqual(result.stdout, "", what)
                self.assertFalse(os.path.exists(figure), what)


# Written as abc_smc simulate writes them: 17 significant digits, a
# population that died out at 0 types and diversity 1.
SIMULATIONS = """\
# abc_smc 0.2.0 simulate
# rates = birth 1.5, mutation 0.5, death 0.2
# replicates = 8
# types = 5
# diversity = 0.6
# seed = 26234 (default)
# population-limit = 50
# max-events = 20001 (default)
# types-scale = 10000 (default)
# sample-size = 0 (default)
# on-extinction = score (default)
# birth-prior = 1,1 (default)
# mutation-prior = 1,1 (default)
# death-prior = 8.641531193626376,43.644096937506944 (default)
simulation,birth,mutation,death,types,diversity,individuals,events,died_out,distance
0,1.5,0.5,0.20000000000000001,7,0.75,50,80,0,0.15020000000000000
1,1.5,0.5,0.20000000000000001,0,1,0,2,1,0.40050000000000002
2,1.5,0.5,0.20000000000000001,4,0.5,50,70,0,0.10009999999999999
3,1.5,0.5,0.20000000000000001,0,1,0,1,1,0.40050000000000002
4,1.5,0.5,0.20000000000000001,8,0.80000000000000004,50,90,0,0.20030000000000001
5,1.5,0.5,0.20000000000000001,5,0.59999999999999998,50,75,0,0
6,1.5,0.5,0.20000000000000001,0,1,0,3,1,0.40050000000000002
7,1.5,0.5,0.20000000000000001,6,0.69999999999999996,50,85,0,0.10009999999999999
""".splitlines(keepends=True)
HEADER = 14  # index of the header among SIMULATIONS


def without_observed(lines):
    """The same simulations as the program writes them with no observed data."""
    kept = [l for l in lines if not l.startswith(("# types =", "# diversity ="))]
    at = kept.index(lines[HEADER])
    return (kept[:at] + ["# observed data = none given: no distance\n"]
            + [l.rsplit(",", 1)[0] + "\n" for l in kept[at:]])


def predictive(stdout):
    """The summary rows as name -> printed fields, and the tail rows as
    name -> [(share, count, total) for >= and <=], shares as printed."""
    summary, tails = {}, {}
    for line in stdout.splitlines():
        cells = re.findall(r"(\d\.\d{4}) \((\d+) of (\d+)\)", line)
        if cells:
            tails[line[:24].strip()] = [(p, int(k), int(n)) for p, k, n in cells]
        elif line.startswith(("types ", "diversity ")):
            name, *fields = line.split()
            summary[name] = fields
    return summary, tails


def tail(count, total):
    return f"{count / total:.4f}", count, total


class Predictive(unittest.TestCase):
    def test_hand_written_simulations(self):
        with tempfile.TemporaryDirectory() as d:
            source = os.path.join(d, "sim.csv")
            with open(source, "w") as f:
                f.writelines(SIMULATIONS)
            figure = os.path.join(d, "f.png")
            result = run([source, "--figure", figure])
            from_stdin = run(["--figure", os.path.join(d, "g.png")], stdin="".join(SIMULATIONS))
            self.assertTrue(os.path.exists(figure))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:3], [
            "simulations at given rates: 8 simulations at birth 1.5, mutation 0.5, death 0.2",
            "died out: 3 of 8 (37.5 %)", "over the 5 that survived:"])
        self.assertEqual(from_stdin.stdout.splitlines()[:-1], lines[:-1])
        summary, tails = predictive(result.stdout)
        # Survivors: types 4..8, diversity 0.5, 0.6, 0.7, 0.75, 0.8 sorted.
        # Quantiles interpolate between order statistics at (5 - 1) p =
        # 0.1, 2 and 3.9; the sums of squared deviations are 10 and 0.058.
        g = "{:.6g}".format
        self.assertEqual(summary, {
            "types": [g(6), g(math.sqrt(10 / 4)), g(4.1), g(6), g(7.9)],
            "diversity": [g(0.67), g(math.sqrt(0.058 / 4)), g(0.5 + 0.1 * 0.1), g(0.7),
                          g(0.75 + 0.9 * 0.05)],
        })
        self.assertIn("observed: types 5, diversity 0.6", lines)
        # Observed 5 types: survivors 5, 6, 7, 8 at or above, 4, 5 at or
        # below; over all, the three that died out add three 0s below.
        # Observed 0.6: 0.6 itself counts on both sides; the diversity 1 of
        # the three that died out lies above.
        self.assertEqual(tails, {
            "types, survivors": [tail(4, 5), tail(2, 5)],
            "types, all": [tail(4, 8), tail(5, 8)],
            "diversity, survivors": [tail(4, 5), tail(2, 5)],
            "diversity, all": [tail(7, 8), tail(2, 8)],
        })

    def test_without_observed_data_at_given_rates_or_from_the_priors(self):
        bare = without_observed(SIMULATIONS)
        at = bare.index(SIMULATIONS[1])
        cases = {
            "simulations at given rates: 8 simulations at birth 1.5": bare,
            "simulations from the priors (prior predictive): 8 simulations":
                bare[:at] + ["# rates = drawn from the priors\n"] + bare[at + 1:],
        }
        for opening, lines in cases.items():
            with self.subTest(opening), tempfile.TemporaryDirectory() as d:
                source = os.path.join(d, "sim.csv")
                with open(source, "w") as f:
                    f.writelines(lines)
                figure = os.path.join(d, "f.png")
                result = run([source, "--figure", figure])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(opening), result.stdout)
                self.assertIn("observed data: none recorded, so no tail probabilities",
                              result.stdout)
                self.assertEqual(predictive(result.stdout)[1], {})
                self.assertEqual(predictive(result.stdout)[0]["types"][0], "6")
                self.assertTrue(os.path.exists(figure))

    def test_malformed_simulations_are_refused(self):
        good = SIMULATIONS
        row = HEADER + 1  # index of simulation 0
        cases = {
            "a field that does not parse": (
                good[:row + 2] + [good[row + 2].replace(",4,", ",x,")] + good[row + 3:],
                f"line {row + 3}"),
            "a row short of a field": (
                good[:row] + [good[row].rsplit(",", 1)[0] + "\n"] + good[row + 1:],
                f"line {row + 1}"),
            "died out neither 0 nor 1": (
                good[:row + 1] + [good[row + 1].replace(",1,0.4", ",2,0.4")] + good[row + 2:],
                f"line {row + 2}"),
            "a header that does not parse": (
                good[:HEADER] + ["simulation;birth;mutation\n"] + good[HEADER + 1:],
                f"line {HEADER + 1}"),
            "a distance without observed data": (
                [l for l in good if not l.startswith(("# types =", "# diversity ="))],
                f"line {HEADER - 1}"),
            "a row missing": (good[:row + 3] + good[row + 4:], f"line {row + 4}"),
            "cut short": (good[:-1], "cut short"),
        }
        for what, (lines, named) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                source = os.path.join(d, "sim.csv")
                with open(source, "w") as f:
                    f.writelines(lines)
                figure = os.path.join(d, "f.png")
                result = run([source, "--figure", figure])
                self.assertEqual(result.returncode, 2, what)
                self.assertIn(named, result.stderr, what)
                self.assertEqual(len(result.stderr.splitlines()), 1, what)
                self.assertEqual(result.stdout, "", what)
                self.assertFalse(os.path.exists(figure), what)
        with tempfile.TemporaryDirectory() as d:
            figure = os.path.join(d, "f.png")
            result = run(["--sample", SAMPLE, "--figure", figure], stdin="".join(good))
            self.assertEqual(result.returncode, 2)
            self.assertIn("--sample", result.stderr)
            self.assertFalse(os.path.exists(figure))

    @unittest.skipUnless(PROGRAM, "ABC_SMC names the program, to simulate")
    def test_the_posterior_predictive_of_a_run(self):
        with tempfile.TemporaryDirectory() as d:
            sample = os.path.join(d, "posterior.csv")
            with open(os.path.join(d, "run.txt"), "w") as f:
                subprocess.run([PROGRAM, "--particles", "30", "--population-limit", "200",
                                "--types", "60", "--diversity", "0.95", "--types-scale", "100",
                                "--target-tolerance", "0.05", "--quiet", "--output", sample],
                               stdout=f, check=True)
            simulations = os.path.join(d, "pred.csv")
            with open(simulations, "w") as f:
                subprocess.run([PROGRAM, "simulate", "--from", sample, "--replicates", "20"],
                               stdout=f, check=True)
            figure = os.path.join(d, "f.png")
            result = run([simulations, "--figure", figure])
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(figure, "rb") as f:
                head = f.read(24)
            with open(simulations) as f:
                lines = f.read().splitlines()
        self.assertTrue(head.startswith(b"\x89PNG\r\n\x1a\n"), head)
        self.assertEqual(struct.unpack(">II", head[16:24]), (1200, 450))
        self.assertTrue(result.stdout.startswith(
            "posterior predictive: 600 simulations, 20 for each of 30 particles of "),
            result.stdout)

        settings = dict(l[2:].removesuffix(" (default)").split(" = ", 1)
                        for l in lines if " = " in l)
        types, diversity = int(settings["types"]), float(settings["diversity"])
        rows = list(csv.DictReader(l for l in lines if not l.startswith("#")))
        died = [r["died_out"] == "1" for r in rows]
        live = [(int(r["types"]), float(r["diversity"])) for r, d in zip(rows, died) if not d]
        every = [(0, 1.0) if d else (int(r["types"]), float(r["diversity"]))
                 for r, d in zip(rows, died)]
        self.assertIn(f"died out: {sum(died)} of {len(rows)} ", result.stdout)

        def tails(pairs, k, observed):
            return [tail(sum(p[k] >= observed for p in pairs), len(pairs)),
                    tail(sum(p[k] <= observed for p in pairs), len(pairs))]

        printed = predictive(result.stdout)[1]
        self.assertEqual(printed, {
            "types, survivors": tails(live, 0, types), "types, all": tails(every, 0, types),
            "diversity, survivors": tails(live, 1, diversity),
            "diversity, all": tails(every, 1, diversity),
        })
        for cells in printed.values():
            for share, _, _ in cells:
                self.assertTrue(0.0 <= float(share) <= 1.0, share)


class Ratios(unittest.TestCase):
    def test_ratio_rows_by_hand(self):
        with tempfile.TemporaryDirectory() as d:
            result = run([SAMPLE, "--figure", os.path.join(d, "f.png")])
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = table(result.stdout, slice(6, 9))
        # mutation/birth: 0.5, 0.25, 0.25, 1/3 (the births 2 and 2.0000004
        # give 0.25 to six digits): mean 1/3, squared deviations 1/36 + 2/144,
        # quantiles at (n - 1) p = 0.075, 1.5 and 2.925 of the sorted values.
        # death/birth is 0.2 and (b - d)/b 0.8 for every particle, but for
        # the 2.0000004 whose 0.4 / 2.0000004 moves the eighth digit.
        expected = {
            "mutation/birth": [1 / 3, math.sqrt((1 / 36 + 2 / 144) / 3), 0.25,
                               (0.25 + 1 / 3) / 2, 1 / 3 + 0.925 * (0.5 - 1 / 3), 4],
            "death/birth": [0.2, 0.0, 0.2, 0.2, 0.2, 4],
            "(b - d)/birth": [0.8, 0.0, 0.8, 0.8, 0.8, 3],
        }
        self.assertEqual(rows.keys(), expected.keys())
        for name in expected:
            self.assertEqual([round(x, 5) for x in rows[name]],
                             [round(x, 5) for x in expected[name]], name)


def sample_with(lines):
    with open(SAMPLE) as f:
        good = f.read().splitlines(keepends=True)
    at = good.index("birth,mutation,death\n")
    return good[:at] + lines + good[at:]


class Record(unittest.TestCase):
    def test_distinct_and_fewest_live_particles_where_recorded(self):
        cases = {
            "older sample": ([], [], False),
            "fine": (["# died-out share = 0.25 (of the replicates)\n",
                      "# distinct particles = 3\n", "# fewest live particles = 2\n"],
                     ["replicates that died out: 25.0 %", "distinct particles: 3 of 4",
                      "fewest live particles: 2 of 4 in an iteration"], False),
            "collapsed": (["# fewest live particles = 0\n"],
                          ["fewest live particles: 0 of 4 in an iteration"], True),
        }
        for what, (extra, wanted, warned) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                sample = os.path.join(d, "s.csv")
                with open(sample, "w") as f:
                    f.writelines(sample_with(extra))
                result = run([sample, "--figure", os.path.join(d, "f.png")])
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                for line in wanted:
                    self.assertIn(line, lines)
                self.assertEqual(any(l.startswith("warning: an iteration kept only")
                                     for l in lines), warned)
                if not extra:
                    self.assertFalse(any(l.startswith(("distinct", "fewest", "replicates"))
                                         for l in lines))

    def test_few_distinct_particles_are_warned_of_alone(self):
        # Twenty copies of one particle, nothing recorded of the run.
        with tempfile.TemporaryDirectory() as d:
            sample = os.path.join(d, "s.csv")
            head = sample_with([])[:sample_with([]).index("birth,mutation,death\n") + 1]
            with open(sample, "w") as f:
                f.writelines(l if l != "# particles = 4\n" else "# particles = 20\n"
                             for l in head)
                f.writelines(["1.5,0.5,0.2\n"] * 20)
            result = run([sample, "--figure", os.path.join(d, "f.png")])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("warning: the sample holds only 1 distinct particles of 20",
                          result.stdout)


class MissingPackages(unittest.TestCase):
    def test_a_python_without_them_is_told_which(self):
        # -S leaves Debian's packages off the path.
        result = subprocess.run(["/usr/bin/python3", "-S", TOOL, SAMPLE], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("needs numpy and pandas", result.stderr)
        self.assertIn("python3-numpy", result.stderr)
        self.assertNotIn("Traceback", result.stderr)


@unittest.skipUnless(PROGRAM, "ABC_SMC names the program, to make a history")
class HistoryRecord(unittest.TestCase):
    def test_the_stored_share_and_counts_are_what_is_printed(self):
        import sqlite3
        with tempfile.TemporaryDirectory() as d:
            db = os.path.join(d, "run.db")
            subprocess.run([PROGRAM, "--particles", "30", "--population-limit", "2000",
                            "--quiet", "--db", db], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            c = sqlite3.connect(db)
            columns = [r[1] for r in c.execute("PRAGMA table_info(run)")]
            for name in ("distinct_particles", "fewest_live"):
                if name not in columns:  # as a later program stores them
                    c.execute(f"ALTER TABLE run ADD COLUMN {name} INTEGER")
            # Another share than the replicates' own: the tool must print
            # the stored one, not recount.
            c.execute("UPDATE run SET died_out_share = 0.5, distinct_particles = 28, "
                      "fewest_live = 2")
            reseal_run(c)
            c.commit()
            c.close()
            result = run([db, "--figure", os.path.join(d, "f.png")])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn("replicates that died out: 30 of 60 (50.0 %)", lines)
        self.assertIn("distinct particles: 28 of 30", lines)
        self.assertIn("fewest live particles: 2 of 30 in an iteration", lines)
        self.assertTrue(any(l.startswith("warning: an iteration kept only 2 of 30")
                            for l in lines))


@unittest.skipUnless(PROGRAM, "ABC_SMC names the program, to make a history")
class OutputsThatNameAnInput(unittest.TestCase):
    def test_refused_with_status_2_and_every_file_as_it_was(self):
        with tempfile.TemporaryDirectory() as d:
            db, csv_file = os.path.join(d, "run.db"), os.path.join(d, "s.csv")
            out = os.path.join(d, "run.txt")
            with open(out, "w") as f:
                subprocess.run([PROGRAM, "--particles", "20", "--population-limit", "500",
                                "--quiet", "--db", db, "--output", csv_file], stdout=f,
                               stderr=subprocess.DEVNULL, check=True)
            os.symlink("run.db", os.path.join(d, "alias.db"))
            # Names a figure format could have, leading to the inputs.
            os.symlink("run.db", os.path.join(d, "history.png"))
            os.symlink("s.csv", os.path.join(d, "sample.svg"))
            before = {}
            for name in os.listdir(d):
                with open(os.path.join(d, name), "rb") as f:
                    before[name] = f.read()
            cases = [
                [db, "--export", "csv", "--to", db],
                [db, "--export", "csv", "--to", os.path.join(d, "alias.db")],
                [db, "--export", "csv", "--to", db + "-wal"],
                [db, "--figure", os.path.join(d, "history.png")],
                [csv_file, "--figure", os.path.join(d, "sample.svg")],
                [out, "--sample", csv_file, "--figure", os.path.join(d, "sample.svg")],
            ]
            for args in cases:
                with self.subTest(args=args[1:]):
                    result = run(args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("names the input", result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1)
                    self.assertEqual(result.stdout, "")
                    after = {}
                    for name in os.listdir(d):
                        with open(os.path.join(d, name), "rb") as f:
                            after[name] = f.read()
                    self.assertEqual(after, before)
            # Beside and renamed: a replaced export keeps its mode.
            target = os.path.join(d, "prior.csv")
            with open(target, "w") as f:
                f.write("old\n")
            os.chmod(target, 0o640)
            result = run([db, "--export", "csv", "--iteration", "0", "--to", target])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
            with open(target) as f:
                self.assertEqual(len(f.read().splitlines()), 22)  # header, 20 rows, end mark
            self.assertEqual(sorted(os.listdir(d)), sorted(list(before) + ["prior.csv"]))


def diversity_of(counts):
    from fractions import Fraction
    n = sum(counts)
    return float(1 - sum(Fraction(c, n) ** 2 for c in counts))


# Four survivors and two that died out; the observed sample 4 2 1 1 1.
SPECTRA = [[5, 3, 1, 1], [], [4, 4, 2], [6, 1, 1, 1, 1], [], [3, 2, 2, 1, 1, 1]]
OBSERVED = [4, 2, 1, 1, 1]


def spectrum_files(d, spectra=SPECTRA, observed=OBSERVED, counts_text=None):
    """A simulations file of the spectra, their --counts file and the types
    file, written as the program writes them."""
    types_file = os.path.join(d, "observed.txt")
    with open(types_file, "w") as f:
        f.write("# the observed sample\n" + " ".join(map(str, observed)) + "\n")
    sims = os.path.join(d, "sims.csv")
    rows = ["# abc_smc 0.2.0 simulate\n", "# rates = birth 1.5, mutation 0.5, death 0.2\n",
            f"# replicates = {len(spectra)}\n", f"# types = {len(observed)}\n",
            f"# diversity = {diversity_of(observed)!r}\n", f"# types-file = {types_file}\n",
            "simulation,birth,mutation,death,types,diversity,individuals,events,died_out,"
            "distance\n"]
    for k, c in enumerate(spectra):
        div = diversity_of(c) if c else 1.0
        rows.append(f"{k},1.5,0.5,0.2,{len(c)},{div!r},{sum(c)},{10 + k},{int(not c)},0.5\n")
    with open(sims, "w") as f:
        f.writelines(rows)
    counts = os.path.join(d, "counts.txt")
    with open(counts, "w") as f:
        f.write(counts_text if counts_text is not None
                else "".join(" ".join(map(str, c)) + "\n" for c in spectra))
    return sims, counts, types_file


class Spectrum(unittest.TestCase):
    @unittest.skipUnless(PROGRAM, "ABC_SMC names the program, to simulate")
    def test_the_spectrum_check_agrees_with_the_programs_statistics(self):
        # The check's singletons, doubletons and largest share of each
        # simulated spectrum are the program's own statistics of it.
        tool = tool_module()
        with tempfile.TemporaryDirectory() as d:
            sims, counts = os.path.join(d, "sims.csv"), os.path.join(d, "counts.txt")
            subprocess.run([PROGRAM, "simulate", "--birth", "1", "--mutation", "0.2", "--death",
                            "0.3", "--replicates", "300", "--population-limit", "400",
                            "--sample-size", "60", "--statistics",
                            "types,singletons,doubletons,largest", "--counts", counts,
                            "--output", sims], check=True, capture_output=True)
            with open(sims) as f:
                rows = list(csv.DictReader(line for line in f if not line.startswith("#")))
            with open(counts) as f:
                spectra = [line.split() for line in f if not line.startswith("#")]
        self.assertEqual(len(rows), len(spectra))
        checked = 0
        for row, spectrum in zip(rows, spectra):
            if row["died_out"] == "1":
                self.assertEqual(spectrum, [])
                continue
            once, twice, largest = tool.spectrum_summaries([int(c) for c in spectrum])
            types = int(row["types"])
            self.assertEqual(once, round(float(row["singletons"]) * types))
            self.assertEqual(twice, round(float(row["doubletons"]) * types))
            self.assertEqual(largest, float(row["largest"]))
            checked += 1
        self.assertGreater(checked, 20)

    def test_summaries_and_tails_of_the_spectrum(self):
        with tempfile.TemporaryDirectory() as d:
            sims, counts, types_file = spectrum_files(d)
            figure = os.path.join(d, "f.png")
            result = run([sims, "--counts", counts, "--figure", figure])
            self.assertEqual(result.returncode, 0, result.stderr)
            given = run([sims, "--counts", counts, "--types-file", types_file,
                         "--figure", os.path.join(d, "g.png")])
            with open(figure, "rb") as f:
                head = f.read(24)
        self.assertEqual(struct.unpack(">II", head[16:24]), (1200, 900))
        self.assertEqual(given.stdout.splitlines()[:-1], result.stdout.splitlines()[:-1])
        tails = predictive(result.stdout)[1]
        # Survivors' types seen once 2, 0, 4, 3; twice 0, 1, 0, 2; largest
        # share 0.5, 0.4, 0.6, 0.3. Observed: 3 once, 1 twice, 4/9.
        self.assertEqual({k: v for k, v in tails.items() if "," in k and "types" not in k
                          and "diversity" not in k}, {
            "seen once, survivors": [tail(2, 4), tail(3, 4)],
            "seen twice, survivors": [tail(2, 4), tail(3, 4)],
            "largest share, survivors": [tail(2, 4), tail(2, 4)],
        })
        rows = {line[:16].strip(): line[16:].split() for line in result.stdout.splitlines()
                if line.startswith(("seen once ", "seen twice ", "largest share "))}
        g = "{:.6g}".format
        self.assertEqual(rows["seen once"][0], g(9 / 4))       # mean
        self.assertEqual(rows["seen once"][-1], "3")           # observed
        self.assertEqual(rows["largest share"][-1], g(4 / 9))
        # The observed 4 2 1 1 1 by rank against the survivors' counts by
        # rank, 0 past a simulation's types: rank 1 is 4 against 3..6.
        self.assertIn("observed counts outside the simulated 95 % band of their rank: ",
                      result.stdout)

    @unittest.skipUnless(PROGRAM, "ABC_SMC names the program, to simulate")
    def test_the_programs_own_counts(self):
        # What simulate --counts writes is what the spectrum check reads: one
        # line per row, in order, each the row's types and diversity.
        with tempfile.TemporaryDirectory() as d:
            types_file = os.path.join(d, "types.txt")
            with open(types_file, "w") as f:
                f.write("6 4 3 2 2 1 1 1 1 1\n")
            sample = os.path.join(d, "posterior.csv")
            subprocess.run([PROGRAM, "--particles", "30", "--population-limit", "200",
                            "--types-file", types_file, "--sample-size", "22",
                            "--types-scale", "30", "--target-tolerance", "0.4", "--quiet",
                            "--output", sample], stdout=subprocess.DEVNULL, check=True)
            sims = os.path.join(d, "pred.csv")
            counts = os.path.join(d, "counts.txt")
            subprocess.run([PROGRAM, "simulate", "--from", sample, "--replicates", "4",
                            "--output", sims, "--counts", counts], check=True)
            result = run([sims, "--counts", counts, "--types-file", types_file,
                          "--figure", os.path.join(d, "f.png")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("posterior predictive: 120 simulations", result.stdout)
        for row in ("seen once ", "seen twice ", "largest share "):
            self.assertTrue(any(l.startswith(row) for l in result.stdout.splitlines()), row)

    def test_refusals(self):
        bad_line = "5 3 1 1\n\n4 4 3\n6 1 1 1 1\n\n3 2 2 1 1 1\n"  # line 3 sums to 11
        cases = {
            "a simulation missing": ({"counts_text": "5 3 1 1\n\n4 4 2\n"}, [], 2,
                                     "3 simulations"),
            "a spectrum not the row's": ({"counts_text": bad_line}, [], 2, "line 3"),
            "another observed sample": ({}, ["--types-file", "OTHER"], 2, "another sample"),
            "a count that is no count": ({"counts_text": "5 3 1 x\n"}, [], 2, "line 1"),
        }
        for what, (made, extra, status, named) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                sims, counts, _ = spectrum_files(d, **made)
                other = os.path.join(d, "other.txt")
                with open(other, "w") as f:
                    f.write("4 2 1 2\n")
                extra = [other if a == "OTHER" else a for a in extra]
                figure = os.path.join(d, "f.png")
                result = run([sims, "--counts", counts, *extra, "--figure", figure])
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(named, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertFalse(os.path.exists(figure))
        with tempfile.TemporaryDirectory() as d:
            sims, counts, types_file = spectrum_files(d)
            bare = os.path.join(d, "bare.csv")
            with open(bare, "w") as f:
                f.writelines(without_observed(SIMULATIONS))
            for args, named in (([bare, "--counts", counts], "no observed data"),
                                ([sims, "--types-file", types_file], "--counts"),
                                ([SAMPLE, "--counts", counts], "--counts")):
                result = run(args + ["--figure", os.path.join(d, "f.png")])
                self.assertEqual(result.returncode, 2, (args, result.stderr))
                self.assertIn(named, result.stderr)


if __name__ == "__main__":
    unittest.main()
