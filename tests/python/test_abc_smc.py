"""Tests of the Python package python/abc_smc: its readers on the files the
program makes here (a final sample, a history, simulate's rows), on
hand-written spectra and types files, their refusal of damaged or foreign
files, writing beside and renaming, and one run through abc_smc.run."""

import math
import os
import shutil
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import abc_smc  # noqa: E402
from abc_smc import files  # noqa: E402

PROGRAM = os.environ.get("ABC_SMC") or os.path.join(HERE, "..", "..", "build", "driver",
                                                     "abc_smc")
RUN = ["--particles", "30", "--population-limit", "2000", "--quiet"]
needs_program = pytest.mark.skipif(not os.access(PROGRAM, os.X_OK),
                                   reason="ABC_SMC names the program, to make the files")


def lines_of(path):
    with open(path) as f:
        return f.read().splitlines()


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """A run's sample and history, and simulate's rows from that sample."""
    d = tmp_path_factory.mktemp("made")
    sample, db, sims = d / "sample.csv", d / "run.db", d / "sims.csv"
    subprocess.run([PROGRAM, *RUN, "--db", db, "--output", sample], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([PROGRAM, "simulate", "--from", sample, "--replicates", "3", "--output",
                    sims], check=True, stderr=subprocess.DEVNULL)
    return {"dir": d, "sample": str(sample), "db": str(db), "sims": str(sims)}


@needs_program
class TestFilesTheProgramMakes:
    def test_sample(self, made):
        sample = abc_smc.read(made["sample"])
        lines = lines_of(made["sample"])
        at = lines.index("birth,mutation,death")
        assert list(sample.columns) == ["birth", "mutation", "death"]
        assert sample.to_numpy().tolist() == [[float(x) for x in line.split(",")]
                                              for line in lines[at + 1:]]
        # Every '# name = value' line is a setting or a result, with the
        # default mark gone.
        pairs = dict(line[2:].split(" = ", 1) for line in lines[:at] if " = " in line)
        settings, results = sample.attrs["settings"], sample.attrs["results"]
        assert set(settings) | {k for k in results if k != "reached target"} == set(pairs)
        assert settings["particles"] == "30" and "particles" not in sample.attrs["defaults"]
        assert settings["seed"] == "26234" and "seed" in sample.attrs["defaults"]
        assert results["iterations"] == int(pairs["iterations"])
        assert results["reached target"] is True
        assert sample.attrs["version"] == lines[0].split()[2]

    def test_history_holds_the_sample_and_every_population(self, made):
        before = sorted(os.listdir(made["dir"]))
        h = abc_smc.read(made["db"])
        assert sorted(os.listdir(made["dir"])) == before  # no -wal or -shm left
        sample = abc_smc.read(made["sample"])
        assert h.finished and h.run["iterations"] == sample.attrs["results"]["iterations"]
        assert h.stored == list(range(h.last + 1)) and h.last == len(h.iterations) + 1
        final = h.population()
        assert final[["birth", "mutation", "death"]].to_numpy().tolist() == \
            sample.to_numpy().tolist()
        assert final.attrs["settings"] == h.settings == sample.attrs["settings"]
        # The CSV prints the stored share to six digits.
        assert float(f"{h.run['died_out_share']:.6g}") == \
            sample.attrs["results"]["died-out share"]
        for it, group in h.particles.groupby("iteration"):
            assert len(group) == 30
            assert group["weight"].sum() == pytest.approx(1.0, abs=1e-12)
            w = np.exp(group["log_weight"] - group["log_weight"].max())
            assert np.allclose(group["weight"], w / w.sum(), rtol=1e-12)
        replicates = int(h.settings["replicates"])
        assert len(h.distances) == 30 * replicates * len(h.stored)
        assert h.observed.size == 0  # the data were given as numbers

    def test_history_reads_only_the_populations_asked(self, made):
        h = abc_smc.read_history(made["db"], populations=lambda stored: [0, stored[-1], 99])
        assert sorted(set(h.particles["iteration"])) == [0, h.last]
        assert sorted(set(h.distances["iteration"])) == [0, h.last]
        assert h.stored == list(range(h.last + 1))
        with pytest.raises(KeyError):
            h.population(1)

    def test_simulations(self, made):
        sims = abc_smc.read(made["sims"])
        rows = lines_of(made["sims"])
        at = next(i for i, line in enumerate(rows) if not line.startswith("#"))
        assert list(sims.columns) == rows[at].split(",")
        assert len(sims) == 30 * 3 == len(rows) - at - 1
        assert sims.attrs["kind"] == "posterior" and sims.attrs["replicates"] == 3
        assert sims.attrs["observed"] == (328, 0.99344)
        assert sims["particle"].tolist() == [k // 3 for k in range(90)]
        first = rows[at + 1].split(",")
        assert sims.iloc[0]["birth"] == float(first[2])
        assert sims["died_out"].isin([0, 1]).all()


@needs_program
def test_a_history_holds_the_adaptive_samplers_choices(tmp_path):
    db = tmp_path / "run.db"
    subprocess.run([PROGRAM, "--method", "adaptive", "--types", "10", "--diversity", "0.8",
                    "--population-limit", "500", "--types-scale", "30", "--target-tolerance",
                    "0.3", "--particles", "100", "--quiet", "--db", db], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    h = abc_smc.read(db)
    with sqlite3.connect(db) as c:
        stored = c.execute("SELECT bridge_level, move_scale, moves FROM iteration "
                           "ORDER BY iteration").fetchall()
        simulations = c.execute("SELECT simulations FROM run").fetchone()[0]
    read = h.iterations[["bridge_level", "move_scale", "moves"]].to_numpy().tolist()
    assert read == [list(row) for row in stored]
    assert (h.iterations["bridge_level"] > 0).any()  # the data make it bridge
    assert h.iterations["crossing_alpha"].isna().all()
    assert h.run["simulations"] == simulations > 0


@needs_program
def test_a_history_keeps_the_observed_counts_of_its_types_file(tmp_path):
    counts = write(tmp_path, "# a small sample\n5 3 1\n1 2\n", "counts.txt")
    db = tmp_path / "run.db"
    subprocess.run([PROGRAM, "--types-file", counts, "--particles", "20", "--population-limit",
                    "200", "--types-scale", "100", "--max-iterations", "1", "--quiet", "--db",
                    db], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    h = abc_smc.read(db)
    assert h.observed.tolist() == abc_smc.read_types(counts).tolist() == [5, 3, 1, 1, 2]
    assert h.settings["types-file"] == counts


def damaged_history(source, folder, statements):
    db = str(shutil.copy(source, folder / "damaged.db"))
    c = sqlite3.connect(db)
    c.execute("PRAGMA ignore_check_constraints = 1")
    for s in statements:
        c.execute(s)
    c.commit()
    c.close()
    return db


@needs_program
@pytest.mark.parametrize("statements, named", [
    (["UPDATE particle SET birth = 'x' WHERE particle = 3"], "particle.birth"),
    (["UPDATE particle SET death = -0.5 WHERE particle = 2"], "never samples"),
    (["UPDATE particle SET mutation = birth * 2 WHERE particle = 1"], "never samples"),
    (["UPDATE particle SET log_weight = 'NaN' WHERE particle = 0"], "log_weight"),
    (["UPDATE particle SET hits = -1 WHERE particle = 0"], "hits"),
    (["UPDATE distance SET distance = -1 WHERE particle = 0"], "distance"),
    (["UPDATE iteration SET tolerance = 'low'"], "iteration.tolerance"),
    (["UPDATE run SET status = 'bogus'"], "run.status"),
    (["UPDATE run SET died_out_share = 2"], "died_out_share"),
    (["UPDATE run SET simulations = -3"], "run.simulations"),
    (["UPDATE iteration SET moves = -1"], "iteration.moves"),
    (["UPDATE iteration SET bridge_level = 2"], "iteration.bridge_level"),
    (["UPDATE iteration SET crossing_alpha = 'x'"], "iteration.crossing_alpha"),
    (["PRAGMA application_id = 7"], "not an abc_smc history"),
    (["DELETE FROM particle"], "no stored population"),
    (["UPDATE setting SET value = 'many' WHERE name = 'particles'"], "particles"),
    (["DELETE FROM setting WHERE name = 'birth-prior'"], "birth-prior"),
])
def test_a_damaged_history_is_refused_and_left_as_it_was(made, tmp_path, statements, named):
    db = damaged_history(made["db"], tmp_path, statements)
    with open(db, "rb") as f:
        before = f.read()
    with pytest.raises(abc_smc.InputError) as e:
        abc_smc.read(db)
    assert named in str(e.value) and db in str(e.value)
    with open(db, "rb") as f:
        assert f.read() == before
    assert os.listdir(tmp_path) == ["damaged.db"]


SAMPLE = """\
# abc_smc 0.2.0
# the final sample: one row per particle, all of equal weight
# particles = 3
# resample-below = 0.5 (default)
# birth-prior = 1,1 (default)
# mutation-prior = 1,1 (default)
# death-prior = 2,4
# types-file = counts\\\\new\\nline.txt
# iterations = 4
# final tolerance = 0.05 (above the target: --max-iterations ended the run)
# died-out share = 0.25 (of the replicates behind the sample)
# distinct particles = 2
# fewest live particles = 1
birth,mutation,death
2,0.5,0.25
2,0.5,0.25
3.5,1e-3,1
"""


def write(folder, text, name="f.csv"):
    path = folder / name
    path.write_text(text)
    return str(path)


def test_a_value_derived_from_another_setting_reads_as_left_to_the_program(tmp_path):
    # The events cap that followed a given limit, marked as derived now and
    # as a default before: both read alike.
    for mark in (" (derived from population-limit)", " (default)"):
        lines = SAMPLE.splitlines()
        at = lines.index("birth,mutation,death")
        lines.insert(at, "# max-events = 1000000" + mark)
        sample = abc_smc.parse_sample([line + "\n" for line in lines], "s.csv")
        assert sample.attrs["settings"]["max-events"] == "1000000"
        assert "max-events" in sample.attrs["defaults"]


def test_sample_by_hand(tmp_path):
    sample = abc_smc.read(write(tmp_path, SAMPLE))
    assert sample.to_numpy().tolist() == [[2, 0.5, 0.25], [2, 0.5, 0.25], [3.5, 0.001, 1]]
    assert sample.attrs["settings"]["types-file"] == "counts\\new\nline.txt"  # unescaped
    assert sample.attrs["defaults"] == {"resample-below", "birth-prior", "mutation-prior"}
    assert sample.attrs["results"] == {
        "iterations": 4, "final tolerance": 0.05, "reached target": False,
        "died-out share": 0.25, "distinct particles": 2, "fewest live particles": 1}
    # An older sample has none of the results but iterations: still read.
    older = [line for line in SAMPLE.splitlines(keepends=True)
             if not line.startswith(("# died", "# distinct", "# fewest", "# final"))]
    assert abc_smc.read(write(tmp_path, "".join(older))).attrs["results"] == {"iterations": 4}
    # A byte-order mark and line ends of another system read the same.
    crlf = "\ufeff" + SAMPLE.replace("\n", "\r\n")
    again = abc_smc.read(write(tmp_path, crlf, "crlf.csv"))
    assert again.to_numpy().tolist() == sample.to_numpy().tolist()
    assert again.attrs == sample.attrs


def replaced(old, new):
    assert old in SAMPLE
    return SAMPLE.replace(old, new)


@pytest.mark.parametrize("text, line, named", [
    (replaced("3.5,1e-3,1", "3.5,nan,1"), 17, "expected a particle"),
    (replaced("3.5,1e-3,1", "3.5,1e-3"), 17, "expected a particle"),
    (replaced("3.5,1e-3,1", "3.5,3.5,1"), 17, "mutation below birth"),
    (replaced("3.5,1e-3,1", "3.5,1e-3,0"), 17, "each above 0"),
    (replaced("3.5,1e-3,1", "-1,1e-3,1"), 17, "each above 0"),
    (replaced("# iterations = 4", "# iterations = four"), 9, "'iterations'"),
    (replaced("# died-out share = 0.25", "# died-out share = 1.5"), 11, "share from 0 to 1"),
    (replaced("# distinct particles = 2", "# distinct particles = 9"), 1, "distinct"),
    (replaced("# death-prior = 2,4", "# death-prior = 2"), 1, "death-prior"),
    (replaced("# death-prior = 2,4", "# death-prior = 2,-4"), 1, "death-prior"),
    (replaced("# particles = 3\n", "# particles = 3\n# particles = 4\n"), 4, "given twice"),
    (replaced("birth,mutation,death", "birth;mutation;death"), 14, "expected the header"),
    (SAMPLE.split("birth,")[0], 14, "no header"),
    (SAMPLE.split("2,0.5")[0], 15, "no particles"),
    (replaced("# resample-below = 0.5 (default)\n", ""), 1, "resample-below"),
    (replaced("# resample-below = 0.5", "# resample-below = 2"), 1, "resample-below"),
    (replaced("# particles = 3", "# particles = three"), 1, "particles"),
])
def test_a_bad_sample_is_refused_naming_the_line(tmp_path, text, line, named):
    path = write(tmp_path, text)
    with pytest.raises(abc_smc.InputError) as e:
        abc_smc.read(path)
    assert (e.value.line, e.value.name) == (line, path)
    assert named in e.value.message
    assert str(e.value).startswith(f"{path}: line {line}: ")


def test_files_of_no_kind_it_knows_are_refused(tmp_path):
    for text in ("  94.2 0.4 4 1.4 1.5 0.3 0.5 0.6 0.7\n", "", "\xff"):
        path = write(tmp_path, text)
        with pytest.raises(abc_smc.InputError):
            abc_smc.read(path)
    (tmp_path / "binary").write_bytes(b"\xff\xfe\x00 not text")
    with pytest.raises(abc_smc.InputError, match="cannot read"):
        abc_smc.read(tmp_path / "binary")
    with pytest.raises(abc_smc.InputError, match="cannot read"):
        abc_smc.read(tmp_path / "absent.csv")


COUNTS_HEAD = ("# abc_smc 0.2.0 simulate --counts: the individuals per type of each "
               "simulation's population (or of its sample), one line per row of the "
               "simulations, in their order; an empty line for a population that died out; "
               "each line alone is a types file\n# replicates = 3\n")


def test_read_points_a_counts_file_to_read_spectra(tmp_path):
    path = write(tmp_path, COUNTS_HEAD + "5 3 1\n\n2 2\n", "counts.txt")
    with pytest.raises(abc_smc.InputError) as e:
        abc_smc.read(path)
    assert "read_spectra" in e.value.message and e.value.name == str(path)
    # A types file, with a comment above it or without, to read_types.
    for text in ("115 50 3 1\n", "# my tumour\n115 50\n3 1\n"):
        with pytest.raises(abc_smc.InputError, match="read_types"):
            abc_smc.read(write(tmp_path, text, "tumour.txt"))
    assert [list(c) for c in abc_smc.read_spectra(path)] == [[5, 3, 1], [], [2, 2]]
    # The simulations' own rows open with "simulate" alone: no counts file.
    assert not abc_smc.is_spectra(["# abc_smc 0.2.0 simulate\n"])


def test_a_write_that_fails_names_the_path_given(tmp_path):
    # The folder is there; the name is longer than a file system takes.
    target = str(tmp_path / ("f" * 300 + ".txt"))
    with pytest.raises(OSError) as e:
        files.write_text(target, "text")
    assert e.value.filename == target and e.value.strerror
    assert "/.f" not in str(e.value)  # not the temporary written beside it
    assert os.listdir(tmp_path) == []


def test_spectra_and_types_files_by_hand(tmp_path):
    # One simulation per line; an empty line is a population that died out.
    spectra = abc_smc.read_spectra(write(tmp_path, "3 1 1\n\n  12\t2 # a comment\n5\n"))
    assert [s.tolist() for s in spectra] == [[3, 1, 1], [], [12, 2], [5]]
    observed = abc_smc.read_types(write(tmp_path, "\ufeff# my sample\n12 3\n1 1 5 # ok\n\n"))
    assert observed.tolist() == [12, 3, 1, 1, 5]
    cases = [("1 2\n0 4\n", 2, "at least one individual"), ("1 x\n", 1, "not a count"),
             ("1 -3\n", 1, "not a count"), ("2.5\n", 1, "not a count"),
             ("3000000000\n", 1, "too large"), ("2000000000 2000000000\n", 1, "add up")]
    for text, line, named in cases:
        for read in (abc_smc.read_spectra, abc_smc.read_types):
            path = write(tmp_path, text)
            with pytest.raises(abc_smc.InputError) as e:
                read(path)
            assert named in e.value.message, (text, read)
            if read is abc_smc.read_spectra or "add up" not in named:
                assert e.value.line == line, (text, read)
    for read in (abc_smc.read_spectra, abc_smc.read_types):
        with pytest.raises(abc_smc.InputError, match="no"):
            read(write(tmp_path, "# nothing\n"))


def test_written_beside_and_renamed(tmp_path):
    target = tmp_path / "out.txt"
    target.write_text("old")
    os.chmod(target, 0o640)
    link = tmp_path / "link.txt"
    os.symlink("out.txt", link)
    files.write_text(str(link), "new")
    assert target.read_text() == "new" and os.path.islink(link)
    assert os.stat(target).st_mode & 0o777 == 0o640  # a replaced file keeps its mode

    def failing(name):
        with open(name, "w") as f:
            f.write("half")
        raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        files.write_file(str(target), failing)
    assert target.read_text() == "new"
    assert sorted(os.listdir(tmp_path)) == ["link.txt", "out.txt"]  # no temporary left


def test_an_output_naming_an_input_is_refused(tmp_path):
    db = tmp_path / "run.db"
    db.write_text("x")
    os.symlink("run.db", tmp_path / "alias.db")
    inputs = {"the input": str(db)}
    for name in (db, tmp_path / "alias.db", tmp_path / "sub" / ".." / "run.db",
                 tmp_path / "run.db-wal", tmp_path / "run.db-shm"):
        with pytest.raises(files.UsageError, match="names the input"):
            files.refuse_inputs({"--to": str(name)}, inputs)
    files.refuse_inputs({"--to": str(tmp_path / "other.csv"), "--figure": "-"}, inputs)


@needs_program
def test_a_run_through_python_is_the_run_of_the_program(tmp_path):
    options = {"particles": 20, "population_limit": 300, "types": 12, "diversity": 0.7,
               "types_scale": 100, "target_tolerance": 0.2, "birth_prior": (2, 1.5),
               "streams": "per-particle", "threads": 2}
    sample = abc_smc.run(program=PROGRAM, **options)
    direct = tmp_path / "direct.csv"
    subprocess.run([PROGRAM, "--particles", "20", "--population-limit", "300", "--types", "12",
                    "--diversity", "0.7", "--types-scale", "100", "--target-tolerance", "0.2",
                    "--birth-prior", "2,1.5", "--streams", "per-particle", "--threads", "2",
                    "--quiet", "--output", direct], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    expected = abc_smc.read(direct)
    assert sample.to_numpy().tolist() == expected.to_numpy().tolist()
    assert sample.attrs["settings"] == expected.attrs["settings"]
    assert sample.attrs["settings"]["birth-prior"] == "2,1.5"

    kept = tmp_path / "kept.csv"
    abc_smc.run(program=PROGRAM, output=kept, **options)
    assert abc_smc.read(kept).to_numpy().tolist() == expected.to_numpy().tolist()

    with pytest.raises(abc_smc.RunError) as e:
        abc_smc.run(program=PROGRAM, particles=1)
    assert e.value.status == 2 and "--particles" in e.value.message
    with pytest.raises(TypeError):
        abc_smc.run(program=PROGRAM, particles=object())
    with pytest.raises(ValueError, match="1 or more"):
        abc_smc.run(program=PROGRAM, types_file=[3, 0, 1])


@needs_program
def test_counts_from_memory_and_progress_as_it_comes(tmp_path, capfd):
    counts = [12, 5, 3, 2, 1, 1, 1]
    path = tmp_path / "sample.txt"
    path.write_text(" ".join(map(str, counts)) + "\n")
    options = {"particles": 20, "population_limit": 300, "types_scale": 100,
               "target_tolerance": 0.3, "streams": "per-particle", "threads": 2}
    from_file = abc_smc.run(program=PROGRAM, types_file=path, **options)
    capfd.readouterr()
    from_memory = abc_smc.run(program=PROGRAM, types_file=np.array(counts), quiet=False,
                              **options)
    assert from_memory.to_numpy().tolist() == from_file.to_numpy().tolist()
    shown = capfd.readouterr().err
    assert "abc_smc: iteration 1: tolerance " in shown
    assert "the final sample of 20 particles" in shown  # the closing summary, passed on
    assert any("simulations:" in line for line in from_memory.attrs["notes"])


def test_without_numpy_and_pandas_the_import_says_which():
    # -S leaves Debian's packages off the path.
    result = subprocess.run(["/usr/bin/python3", "-S", "-c",
                             f"import sys; sys.path.insert(0, {os.path.join(HERE, '..', '..', 'python')!r}); "
                             "import abc_smc"], capture_output=True, text=True)
    assert result.returncode == 1
    assert "abc_smc needs numpy and pandas" in result.stderr
    assert "python3-numpy, python3-pandas" in result.stderr
    with pytest.raises(ValueError):
        abc_smc.run(program=PROGRAM, help=True)


def test_the_ratios_prior_under_the_initial_draw():
    # Exponential(1) birth and mutation, mutation redrawn below birth: the
    # ratio r = mutation / birth has density sum_k 1 / (1 + r + k)^2 on
    # (0, 1), so P(r <= x) = sum_{k >= 1} x / (k (k + x)). Death of a
    # Gamma(a, c) prior, independent of an Exponential(1) birth, gives
    # P(death / birth <= x) = (c x / (c x + 1))^a.
    from abc_smc.priors import initial_draw, initial_ratios

    a, c = 2.0, 4.0
    settings = {"birth-prior": "1,1", "mutation-prior": "1,1", "death-prior": f"{a},{c}"}
    ratios = initial_ratios(initial_draw(settings, births=100_000))
    k = np.arange(1, 2_000_001, dtype=float)

    def mutation_cdf(x):
        return float(np.sum(x / (k * (k + x)))) if x > 0 else 0.0

    def death_cdf(x):
        return (c * x / (c * x + 1)) ** a

    for name, cdf, edges in (("mutation/birth", mutation_cdf, [0, 0.1, 0.3, 0.6, 0.9, 1]),
                             ("death/birth", death_cdf, [0, 0.1, 0.3, 1, 3, 10])):
        values = ratios[name]
        for lo, hi in zip(edges, edges[1:]):
            p = cdf(hi) - cdf(lo)
            share = np.mean((values > lo) & (values <= hi))
            error = math.sqrt(p * (1 - p) / len(values))
            assert abs(share - p) < 4 * error, (name, lo, hi, share, p)
    assert np.allclose(ratios["(b - d)/birth"], 1 - ratios["death/birth"])
