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
from abc_smc.checksums import population_sum, row_sum  # noqa: E402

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
                    sims, "--counts", d / "counts.txt"], check=True, stderr=subprocess.DEVNULL)
    return {"dir": d, "sample": str(sample), "db": str(db), "sims": str(sims),
            "counts": str(d / "counts.txt")}


@needs_program
class TestFilesTheProgramMakes:
    def test_sample(self, made):
        sample = abc_smc.read(made["sample"])
        lines = lines_of(made["sample"])
        at = lines.index("birth,mutation,death")
        assert list(sample.columns) == ["birth", "mutation", "death"]
        assert lines[-1] == "# rows = 30"
        assert sample.to_numpy().tolist() == [[float(x) for x in line.split(",")]
                                              for line in lines[at + 1:-1]]
        # Every '# name = value' line is a setting or a result, with the
        # default mark gone.
        pairs = dict(line[2:].split(" = ", 1) for line in lines[:at] if " = " in line)
        settings, results = sample.attrs["settings"], sample.attrs["results"]
        assert set(settings) | {k for k in results if k not in ("reached target", "contraction")
                                } | {"contraction of " + q for q in results["contraction"]
                                     } == set(pairs)
        # What the data say of each rate and ratio, as the program measured it.
        for q, c in results["contraction"].items():
            assert c["word"] in ("informed", "weakly informed", "not informed")
            assert pairs["contraction of " + q].startswith(f"{c['contraction']:.6g} ({c['word']};")
            assert c["prior low"] < c["prior high"] and c["low"] <= c["high"]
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
        assert rows[-1] == "# rows = 90"
        assert len(sims) == 30 * 3 == len(rows) - at - 2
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


@needs_program
def test_a_history_of_the_scaled_distance_holds_its_scales_and_what_it_informs(tmp_path):
    counts = write(tmp_path, "9 4 2 1 1 1 1 3 2 1\n", "counts.txt")
    db, sample = tmp_path / "run.db", tmp_path / "sample.csv"
    subprocess.run([PROGRAM, "--types-file", counts, "--statistics",
                    "types,singletons,largest,entropy", "--method", "adaptive", "--particles",
                    "60", "--population-limit", "300", "--target-tolerance", "0.5", "--quiet",
                    "--db", db, "--output", sample], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    h = abc_smc.read(db)
    csv = abc_smc.read(sample)
    # The same scales with every population, and in the CSV's line.
    names = ["types", "singletons", "largest", "entropy"]
    assert set(h.scales) == set(h.stored)
    assert all(set(v) == set(names) for v in h.scales.values())
    first = h.scales[0]
    assert all(v == first for v in h.scales.values())
    line = csv.attrs["results"]["distance scales"].split(" ")[0].split(",")
    assert [float(x) for x in line] == [first[n] for n in names]
    # Each population's checksum covers its scales, the final sample's what
    # it informs too: an edited value is refused, the file left as it was.
    ulp = "(1 + 2.220446049250313e-16)"
    for statements, named in [
            ([f"UPDATE scale SET scale = scale * {ulp} WHERE iteration = 0 "
              "AND statistic = 'largest'"], "population 0 with its scales"),
            (["UPDATE scale SET scale = 2 * scale"], "with its scales"),
            (["UPDATE informed SET contraction = contraction / 2 WHERE quantity = 'death'"],
             "run.final_sum: the final sample with its scales and what it informs")]:
        refused_by_its_checksums(damaged_history(db, tmp_path, statements), named)
    # The schema before the scales were summed reads as it is, its scales
    # checked against one another.
    six = damaged_history(db, tmp_path, ["PRAGMA user_version = 6"])
    c = sqlite3.connect(six)
    for t in h.stored:
        summed = population_sum(t, int(h.settings["replicates"]),
                                h.particles[h.particles["iteration"] == t],
                                h.distances[h.distances["iteration"] == t])
        if t == h.last:
            c.execute("UPDATE run SET final_sum = ?", (summed,))
        else:
            c.execute("UPDATE checkpoint SET population_sum = ? WHERE iteration = ?",
                      (summed, t))
    reseal(c)
    c.commit()
    c.close()
    assert abc_smc.read(six).scales == h.scales
    (tmp_path / "six").mkdir()
    changed = damaged_history(six, tmp_path / "six", ["UPDATE scale SET scale = 2 * scale WHERE "
                                                      "iteration = 0 AND statistic = 'entropy'"])
    with pytest.raises(abc_smc.InputError, match="scale.scale of entropy differs"):
        abc_smc.read(changed)
    # Simulations of its sample carry the chosen statistics and the distance
    # with the run's scales; without a run's scales, the statistics alone.
    sims, prior = tmp_path / "sims.csv", tmp_path / "prior.csv"
    subprocess.run([PROGRAM, "simulate", "--from", sample, "--replicates", "2", "--output",
                    sims], check=True, capture_output=True)
    subprocess.run([PROGRAM, "simulate", "--from-prior", "--replicates", "5", "--types-file",
                    counts, "--statistics", "types,largest", "--population-limit", "300",
                    "--output", prior], check=True, capture_output=True)
    rows = abc_smc.read(sims)
    assert list(rows.columns)[-4:] == ["singletons", "largest", "entropy", "distance"]
    assert (rows["distance"] >= 0).all() and len(rows) == 120
    assert list(abc_smc.read(prior).columns)[-2:] == ["died_out", "largest"]
    # What the history says of each quantity is what the CSV says.
    assert set(h.informed) == set(csv.attrs["results"]["contraction"])
    for q, c in csv.attrs["results"]["contraction"].items():
        assert h.informed[q]["word"] == c["word"]
        assert h.informed[q]["contraction"] == pytest.approx(c["contraction"], rel=1e-5)
        assert h.informed[q]["prior low"] == pytest.approx(c["prior low"], rel=1e-5)


def refused_by_its_checksums(db, named):
    """Reading the history at db is refused, naming `named` and a checksum it
    does not match, and leaves the file as it was."""
    with open(db, "rb") as f:
        before = f.read()
    with pytest.raises(abc_smc.InputError) as e:
        abc_smc.read(db)
    assert named in str(e.value) and "does not match its checksum" in str(e.value)
    with open(db, "rb") as f:
        assert f.read() == before


def reseal(c):
    """The checksums of the checkpoints' rows and of the run's row, after a
    test changed them."""
    for table, key in (("checkpoint", "iteration"), ("run", "id")):
        cursor = c.execute(f"SELECT * FROM {table}")
        names = [d[0] for d in cursor.description]
        for row in cursor.fetchall():
            c.execute(f"UPDATE {table} SET checksum = ? WHERE {key} = ?",
                      (row_sum(names, row), dict(zip(names, row))[key]))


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
    (["UPDATE informed SET word = 'maybe'"], "informed.word"),
    (["UPDATE informed SET contraction = 'x'"], "informed.contraction"),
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


# --- what a file the program writes must hold to be read -------------------

def cut_points(size):
    """Where to cut a file of `size` bytes: evenly spread through it, and
    every byte of its last lines."""
    return sorted(set(range(1, size, max(1, size // 300))) | set(range(max(1, size - 200), size)))


@needs_program
@pytest.mark.parametrize("kind, parse", [
    ("sample", abc_smc.parse_sample), ("sims", abc_smc.parse_simulations),
    ("counts", abc_smc.parse_spectra)])
def test_a_file_the_program_wrote_is_refused_wherever_it_is_cut(made, kind, parse):
    with open(made[kind]) as f:
        text = f.read()
    assert text.endswith(f"# rows = {30 * (1 if kind == 'sample' else 3)}\n")
    parse(text.splitlines(keepends=True))
    for size in cut_points(len(text)):
        with pytest.raises(abc_smc.InputError):
            parse(text[:size].splitlines(keepends=True))
    # Without its end mark, or with one that does not count its rows.
    body = text[:text.rindex("# rows")]
    rows = body.splitlines(keepends=True)
    for lines, named in ((rows, "ends before its end mark"),
                         (rows[:-1] + ["# rows = 30\n" if kind == "sample" else "# rows = 90\n"],
                          "says"),
                         (text.splitlines(keepends=True) + ["\n"], "after the end mark")):
        with pytest.raises(abc_smc.InputError) as e:
            parse(lines)
        assert named in e.value.message


def test_a_file_of_before_end_marks_reads_without_one(tmp_path):
    # SAMPLE is of version 0.2.0, as are the simulations below.
    assert abc_smc.read(write(tmp_path, SAMPLE)).shape == (3, 3)
    with pytest.raises(abc_smc.InputError, match="without a line end"):
        abc_smc.read(write(tmp_path, SAMPLE[:-1]))
    with pytest.raises(abc_smc.InputError, match="'# particles' line says 3"):
        abc_smc.read(write(tmp_path, SAMPLE[:SAMPLE.rindex("3.5,")]))
    newer = SAMPLE.replace("# abc_smc 0.2.0", "# abc_smc 0.3.0")
    with pytest.raises(abc_smc.InputError, match="end mark"):
        abc_smc.read(write(tmp_path, newer))
    assert abc_smc.read(write(tmp_path, newer + "# rows = 3\n")).shape == (3, 3)
    sims = ("# abc_smc 0.2.0 simulate\n# rates = birth 1, mutation 0.5, death 0.5\n"
            "# replicates = 1\n# observed data = none given: no distance\n"
            "simulation,birth,mutation,death,types,diversity,individuals,events,died_out\n"
            "0,1,0.5,0.5,0,1,0,1,1\n")
    assert len(abc_smc.read(write(tmp_path, sims))) == 1
    counts = COUNTS_HEAD + "5 3 1\n\n2 2\n"  # of 0.2.0 too
    assert len(abc_smc.read_spectra(write(tmp_path, counts, "counts.txt"))) == 3


def test_reads_are_bounded_by_what_such_a_file_holds(tmp_path, monkeypatch):
    # A device that never ends, a FIFO that nothing writes to, a line longer
    # than any the program writes: refused at once, naming the bound.
    for read in (abc_smc.read, abc_smc.read_types, abc_smc.read_spectra):
        with pytest.raises(abc_smc.InputError, match="byte 0"):
            read("/dev/zero")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for read in (abc_smc.read, abc_smc.read_sample, abc_smc.read_types):
        with pytest.raises(abc_smc.InputError, match="nothing writes to"):
            read(fifo)
    long = "# " + "x" * 70000 + "\n" + SAMPLE
    with pytest.raises(abc_smc.InputError, match="longer than 65536 bytes") as e:
        abc_smc.read(write(tmp_path, long))
    assert e.value.line == 1
    # Without a line end, as a device or a stream that never sends one.
    with pytest.raises(abc_smc.InputError, match="longer than 65536 bytes"):
        abc_smc.read(write(tmp_path, "# abc_smc " + "7" * 200_000))
    # No more rows than the sample's particles, and no more # lines than a
    # sample holds.
    extra = SAMPLE.replace("3.5,1e-3,1\n", "3.5,1e-3,1\n3.5,1e-3,1\n")
    with pytest.raises(abc_smc.InputError, match="more particles than 3") as e:
        abc_smc.read(write(tmp_path, extra))
    assert e.value.line == 18
    comments = SAMPLE.replace("# iterations", "# a comment\n" * 10_000 + "# iterations")
    with pytest.raises(abc_smc.InputError, match="more '#' lines than 10,000"):
        abc_smc.read(write(tmp_path, comments))
    # A types file's line holds a count per type, longer than other lines.
    assert len(abc_smc.read_types(write(tmp_path, "1 " * 50_000 + "\n"))) == 50_000
    monkeypatch.setattr(abc_smc.simulations, "MOST_TYPES", 4)
    with pytest.raises(abc_smc.InputError, match="more counts than 4"):
        abc_smc.read_types(write(tmp_path, "1 2\n3 4 5\n"))


def test_a_newer_history_schema_is_refused(made, tmp_path):
    db = damaged_history(made["db"], tmp_path, ["PRAGMA user_version = 99"])
    with pytest.raises(abc_smc.InputError, match="schema 99, newer than"):
        abc_smc.read(db)


@needs_program
def test_a_history_reads_every_field_with_its_stored_type(made):
    """Every column of the run, iteration, particle, distance and setting
    tables, read with the type SQLite declares for it (INTEGER: int64,
    REAL: float64, NULL a NaN in a frame) and the value stored."""
    h = abc_smc.read(made["db"])
    c = sqlite3.connect(made["db"])
    try:
        for table, frame, order in (("iteration", h.iterations, "iteration"),
                                    ("particle", h.particles, "iteration, particle"),
                                    ("distance", h.distances,
                                     "iteration, particle, replicate")):
            declared = {row[1]: row[2] for row in c.execute(f"PRAGMA table_info({table})")}
            assert set(declared) <= set(frame.columns), table
            names = list(declared)
            stored = c.execute(f"SELECT {', '.join(names)} FROM {table} ORDER BY {order}")
            rows = stored.fetchall()
            assert len(rows) == len(frame), table
            for k, name in enumerate(names):
                wanted = np.int64 if declared[name] == "INTEGER" else np.float64
                assert frame[name].dtype == wanted, (table, name, frame[name].dtype)
                values = [np.nan if row[k] is None else row[k] for row in rows]
                assert np.array_equal(frame[name].to_numpy(), np.array(values, dtype=wanted),
                                      equal_nan=True), (table, name)
        columns = [row[1] for row in c.execute("PRAGMA table_info(run)") if row[1] != "id"]
        stored = dict(zip(columns, c.execute(f"SELECT {', '.join(columns)} FROM run").fetchone()))
        assert set(h.run) == set(stored)
        for name, value in stored.items():
            assert h.run[name] == value and type(h.run[name]) is type(value), name
        settings = c.execute("SELECT name, value, is_default FROM setting").fetchall()
        assert h.settings == {name: value for name, value, _ in settings}
        assert h.defaults == {name for name, _, is_default in settings if is_default}
        assert all(type(v) is str for v in h.settings.values())
        assert h.observed.dtype == np.int64
    finally:
        c.close()


@needs_program
def test_a_sample_and_simulations_read_every_field_with_its_type(made):
    sample = abc_smc.read(made["sample"])
    assert list(sample.dtypes) == [np.float64] * 3
    results = sample.attrs["results"]
    kinds = {"iterations": int, "final tolerance": float, "reached target": bool,
             "stopped by": str, "died-out share": float, "distinct particles": int,
             "fewest live particles": int, "simulations": int, "contraction": dict}
    assert set(results) == set(kinds)
    for name, kind in kinds.items():
        assert type(results[name]) is kind, name
    for q in results["contraction"].values():
        assert type(q["word"]) is str
        assert all(type(q[k]) is float for k in ("contraction", "low", "high", "prior low",
                                                   "prior high"))
    lines = lines_of(made["sample"])
    for name in kinds:
        line = next((l for l in lines if l.startswith(f"# {name} = ")), None)
        if line is not None:
            text = line.split(" = ", 1)[1]
            assert str(results[name]) == text or results[name] == float(text.split()[0]), name
    sims = abc_smc.read(made["sims"])
    integers = {"simulation", "particle", "types", "individuals", "events", "died_out"}
    for name in sims.columns:
        assert sims[name].dtype == (np.int64 if name in integers else np.float64), name
    assert type(sims.attrs["replicates"]) is int
    types, diversity = sims.attrs["observed"]
    assert type(types) is int and type(diversity) is float
    rows = [line.split(",") for line in lines_of(made["sims"]) if not line.startswith("#")][1:]
    for k, name in enumerate(sims.columns):
        kind = int if name in integers else float
        assert sims[name].tolist() == [kind(row[k]) for row in rows], name


@needs_program
@pytest.mark.parametrize("statements, named", [
    (["UPDATE particle SET birth = birth * 1.5 WHERE iteration = "
      "(SELECT max(iteration) FROM particle)"], "run.final_sum"),
    (["UPDATE particle SET death = death * (1 + 2.220446049250313e-16) "
      "WHERE iteration = 1 AND particle = 3"], "checkpoint.population_sum: population 1"),
    (["UPDATE distance SET distance = distance * 2 WHERE iteration = 0 AND particle = 0"],
     "population 0"),
    (["UPDATE setting SET value = '0.9' WHERE name = 'quantile'"], "run.settings_sum"),
    (["UPDATE iteration SET moves = 3 WHERE iteration = 1"], "iteration.checksum: iteration 1"),
    (["UPDATE iteration SET reached_target = 1 - reached_target WHERE iteration = 1"],
     "iteration.checksum"),
    (["UPDATE run SET simulations = simulations + 1"], "run.checksum"),
    (["UPDATE run SET fewest_live = fewest_live - 1"], "run.checksum"),
    (["UPDATE checkpoint SET population_sum = NULL WHERE iteration = 0"], "population 0"),
    (["UPDATE informed SET low = low * 2 WHERE quantity = 'birth'"], "run.final_sum"),
])
def test_a_history_whose_values_do_not_match_their_checksums_is_refused(made, tmp_path,
                                                                        statements, named):
    refused_by_its_checksums(damaged_history(made["db"], tmp_path, statements), named)


@needs_program
def test_a_flipped_bit_is_refused_or_reads_what_was_stored(made, tmp_path):
    with open(made["db"], "rb") as f:
        good = f.read()
    want = abc_smc.read(made["db"])
    path = tmp_path / "flipped.db"
    refused = 0
    for at in range(100, len(good), 211):
        flipped = bytearray(good)
        flipped[at] ^= 1 << (at % 8)
        path.write_bytes(bytes(flipped))
        try:
            h = abc_smc.read(str(path))
        except abc_smc.InputError:
            refused += 1
            continue
        assert h.settings == want.settings and h.run == want.run, at
        assert h.iterations.equals(want.iterations), at
        assert h.particles.equals(want.particles) and h.distances.equals(want.distances), at
    assert refused > 10


@needs_program
def test_a_history_before_checksums_reads_by_its_values(made, tmp_path):
    db = damaged_history(made["db"], tmp_path, [
        "ALTER TABLE run DROP COLUMN settings_sum", "ALTER TABLE run DROP COLUMN final_sum",
        "ALTER TABLE run DROP COLUMN checksum", "ALTER TABLE iteration DROP COLUMN checksum",
        "ALTER TABLE checkpoint DROP COLUMN population_sum", "PRAGMA user_version = 4"])
    h = abc_smc.read(db)
    assert h.population().equals(abc_smc.read(made["db"]).population())
