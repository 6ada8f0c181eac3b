"""bench/efficiency.py: the model options it hands the ground truth, the
figures it derives from a set of runs (worked by hand on made-up runs), how
it reads a run's simulations and a saved truth, and a tiny run of the whole
script that saves its truth and one that reads it back."""

import contextlib
import io
import math
import os
import subprocess
import tempfile
import types
import unittest

BUILD = os.environ["ABC_BUILD"]
HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "bench", "efficiency.py")

# The script as a module, as the calibration tool's test loads its tool.
efficiency = types.ModuleType("efficiency")
efficiency.__file__ = SCRIPT
with open(SCRIPT) as f:
    exec(compile(f.read(), SCRIPT, "exec"), efficiency.__dict__)


class Options(unittest.TestCase):
    def test_ground_truth_gets_the_same_model(self):
        model = efficiency.parse_model(["--population-limit", "40", "--types=7",
                                        "--mutation-prior", "2,3", "--on-extinction",
                                        "resimulate"])
        args = efficiency.truth_model_args(model)
        pairs = dict(zip(args[::2], args[1::2]))
        # abc_smc counts every event a run may take, the ground truth the
        # events after which it stops: 20001 there is 20000 here.
        self.assertEqual(pairs["--max-events"], "20000")
        self.assertEqual(pairs["--pop-limit"], "40")
        self.assertEqual(pairs["--obs-types"], "7")
        self.assertEqual(pairs["--obs-diversity"], "0.99344")
        self.assertEqual((pairs["--mutation-shape"], pairs["--mutation-rate"]), ("2", "3"))
        self.assertEqual(pairs["--death-shape"], "8.641531193626376")
        self.assertEqual(pairs["--on-extinction"], "resimulate")
        # Every name is one the ground truth knows.
        subprocess.run([os.path.join(BUILD, "tests", "ground_truth", "rejection_abc"), *args,
                        "--draws", "10", "--threads", "1"], check=True, capture_output=True)

    def test_other_options_are_refused(self):
        for words in (["--particles", "10"], ["--types"], ["types", "3"]):
            with self.assertRaises(efficiency.Failure):
                efficiency.parse_model(words)


class Figures(unittest.TestCase):
    def test_made_up_runs(self):
        # Means 1, 2, 3 across seeds: variance 1; posterior variance 4 in
        # each run; 100 simulations a run. So a run is worth 4 independent
        # draws and costs 25 per draw; z = (2 - 1.5) / hypot(sqrt(1/3), 0.1).
        runs = [{"means": {q: m for q in efficiency.QUANTITIES},
                 "variances": {q: 4.0 for q in efficiency.QUANTITIES},
                 "simulations": s, "source": "csv"}
                for m, s in ((1.0, 90), (2.0, 100), (3.0, 110))]
        truth = {q: (1.5, 0.1) for q in efficiency.QUANTITIES}
        summary = efficiency.summarise(runs, truth)
        self.assertEqual(summary["simulations"], 100.0)
        for q in efficiency.QUANTITIES:
            self.assertAlmostEqual(summary[q]["per_draw"], 25.0)
            self.assertAlmostEqual(summary[q]["z"], 0.5 / math.hypot(math.sqrt(1 / 3), 0.1))

    def test_simulations_from_the_csv_header(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "s.csv")
            for header, expected in (("# simulations = 1234\n", 1234), ("", None)):
                with open(path, "w") as f:
                    f.write("# abc_smc\n" + header + "birth,mutation,death\n1,0.5,0.2\n3,1,0.4\n")
                sample, simulations = efficiency.read_sample_csv(path)
                self.assertEqual(simulations, expected)
                self.assertEqual(sample.tolist(), [[1, 0.5, 0.2], [3, 1, 0.4]])


class SavedTruth(unittest.TestCase):
    TEXT = ("draws 1000\naccepted 20\nsimulations 1100\nacceptance 0.02 0.004\n"
            "birth 1.5 0.1\nmutation 0.5 0.05\ndeath 0.2 0.01\n"
            "birth_minus_death 1.3 0.1\nbirth_below_death 0 0seconds 1.0\n")

    def test_what_rejection_printed(self):
        truth = efficiency.rejection_truth(self.TEXT)
        self.assertEqual(truth["draws"], 1000)
        self.assertEqual(truth["accepted"], 20)
        # Resimulated tries count: 1100 simulations for 20 independent draws.
        self.assertEqual(truth["per_accepted"], 55.0)
        self.assertEqual(truth["truth"]["death"], (0.2, 0.01))

    def test_other_text_is_refused(self):
        for text in (self.TEXT.replace("mutation", "mutations"), "", "draws 10\naccepted 1\n"
                     + self.TEXT.split("\n", 2)[2]):
            with self.assertRaises(efficiency.Failure):
                efficiency.rejection_truth(text)


class WholeScript(unittest.TestCase):
    MODEL = ["--", "--population-limit", "30", "--types", "10", "--diversity", "0.8",
             "--types-scale", "30", "--target-tolerance", "0.3"]
    SMC = ["--smc", "small=--mutation-correction exact --streams per-particle "
                    "--particles 100 --threads 1"]

    def table(self, args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = efficiency.main(["--build", BUILD, "--seeds", "3", "--jobs", "2", *args])
        self.assertEqual(status, 0)
        return {line.split("|")[1].strip(): line.split("|")[2:-1]
                for line in out.getvalue().splitlines() if line.startswith("| ")}

    def test_a_tiny_setting(self):
        with tempfile.TemporaryDirectory() as folder:
            saved = os.path.join(folder, "truth.txt")
            rows = self.table(["--truth-draws", "100000", "--truth-threads", "2",
                               "--pmc-particles", "100", "--save-truth", saved, *self.SMC,
                               *self.MODEL])
            self.assertIn("rejection", rows)
            for label in ("small", "pmc-100-q0.5"):
                cells = [c.strip() for c in rows[label]]
                self.assertEqual(cells[:2], ["3", "0"])
                figures = [float(c.replace(",", "")) for c in cells[7:11]]
                self.assertTrue(all(f > 0 for f in figures), cells)
            # The saved truth read back gives the same truth and the same
            # figures for the same runs.
            again = self.table(["--truth", saved, "--no-pmc", *self.SMC, *self.MODEL])
            self.assertEqual(again["rejection"], rows["rejection"])
            self.assertEqual(again["mean ± SE"], rows["mean ± SE"])
            self.assertEqual(again["small"], rows["small"])


if __name__ == "__main__":
    unittest.main()
