"""The history a run stores with --db: an SQLite file of its settings,
every iteration's record and every stored population with its weights and
replicate distances. Read without writing, and without leaving the -wal and
-shm files a WAL database otherwise gets beside it even when only read."""

import contextlib
import dataclasses
import math
import os
import stat
import urllib.parse

from .checksums import (CHECKSUMS_SCHEMA, SCALE_SUMS_SCHEMA, population_sum, row_sum,
                        settings_sum)
from .errors import InputError
from .sample import settings_problem

MAGIC = b"SQLite format 3\x00"
APPLICATION_ID = 0x41424353  # "ABCS"
# Schema 2 adds the 'interrupted' status, a checkpoint column and the
# observed counts, schema 3 the crossing's state and the run's distinct and
# fewest live particles, schema 4 renames the checkpoint's done to
# reached_target (the checkpoint is not read here), schema 5
# (CHECKSUMS_SCHEMA) gives every part a checksum, which every read checks
# (abc_smc.checksums), schema 6 adds the scaled distance's scales (table
# scale) and what a finished run's sample informs (table informed), schema 7
# (SCALE_SUMS_SCHEMA) puts both within the checksum of the population they
# are stored with; in schema 6 the scales are checked against one another
# only. A later schema is refused: what it holds, and how it is checked,
# this reader cannot know.
SCHEMA = 7

RUN_COLUMNS = ("status", "program_version", "streams", "seed", "started_at", "ended_at",
               "failure", "iterations", "cpu_seconds")
# Columns of the run table that later programs add: read when present.
LATER_RUN_COLUMNS = ("died_out_share", "stopped_by", "distinct_particles", "fewest_live",
                     "simulations", "settings_sum", "final_sum", "checksum")
ITERATION_COLUMNS = ("iteration", "tolerance", "ess", "resampled", "live", "sigma_birth",
                     "sigma_mutation", "sigma_death", "birth_proposed", "birth_accepted",
                     "mutation_proposed", "mutation_accepted", "death_proposed",
                     "death_accepted", "resample_checks", "resamplings", "simulations",
                     "elapsed_seconds", "reached_target")
# Columns of the iteration table that later programs add, read when present:
# a crossing's alpha (NULL for any other iteration), and the adaptive
# sampler's bridge level, proposal factor and moves (0 for the reference).
LATER_ITERATION_COLUMNS = ("crossing_alpha", "bridge_level", "move_scale", "moves", "checksum")
PARTICLE_COLUMNS = ("iteration", "particle", "birth", "mutation", "death", "log_weight",
                    "hits")
DISTANCE_COLUMNS = ("iteration", "particle", "replicate", "distance")


def is_history(path):
    """Whether path is a regular file that opens as every SQLite file does. A
    FIFO or a device is none, and is not read here: what it holds is read
    once, by the reader of its text."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return False
        with open(path, "rb") as f:
            return f.read(16) == MAGIC
    except OSError:
        return False


@contextlib.contextmanager
def connection(path):
    """A read-only connection to the history at path, refused unless it is
    one; sqlite3 errors become InputError.

    A closed run has no -wal file, and immutable=1 keeps SQLite from making
    the -wal and -shm files. A -wal file means a writer is running or was
    killed: its log holds committed iterations, so it must be read, and the
    files are the writer's."""
    import sqlite3

    uri = "file:" + urllib.parse.quote(os.path.abspath(path))
    uri += "?mode=ro" if os.path.exists(path + "-wal") else "?mode=ro&immutable=1"
    try:
        db = sqlite3.connect(uri, uri=True)
    except sqlite3.Error as e:
        raise InputError(f"cannot be read as an abc_smc history: {e}", name=path) from None
    from pandas.io.sql import DatabaseError

    try:
        try:
            if db.execute("PRAGMA application_id").fetchone()[0] != APPLICATION_ID:
                raise InputError("not an abc_smc history", name=path)
            version = db.execute("PRAGMA user_version").fetchone()[0]
            if version > SCHEMA:
                raise InputError(f"history schema {version}, newer than this reader's "
                                 f"{SCHEMA}: read it with the abc_smc that wrote it",
                                 name=path)
            if version < 1:
                raise InputError("not an abc_smc history (no schema)", name=path)
            check = db.execute("PRAGMA quick_check").fetchone()[0]
            if check != "ok":
                raise InputError(f"damaged: {one_line(check)}", name=path)
            missing = missing_columns(db, version)
            if missing:
                raise InputError(f"cannot be read as an abc_smc history: no column {missing}",
                                 name=path)
            yield db
        except (sqlite3.Error, DatabaseError, UnicodeDecodeError) as e:
            # A damaged file's text may not even be UTF-8.
            raise InputError(f"cannot be read as an abc_smc history: {one_line(str(e))}",
                             name=path) from None
    finally:
        db.close()


def one_line(said):
    """What SQLite says, as one line of at most 160 characters."""
    line = said.splitlines()[0] if said else ""
    return line if len(line) <= 160 else line[:160] + "..."


def table_columns(db, table):
    return [row[1] for row in db.execute(f"PRAGMA table_info({table})")]


# The columns of the checksums, from the schema that keeps them on.
CHECKSUM_COLUMNS = (("run", ("settings_sum", "final_sum", "checksum")),
                    ("iteration", ("checksum",)),
                    ("checkpoint", ("iteration", "population_sum", "checksum")))


def missing_columns(db, version):
    wanted_columns = [("run", RUN_COLUMNS), ("iteration", ITERATION_COLUMNS),
                      ("particle", PARTICLE_COLUMNS), ("distance", DISTANCE_COLUMNS),
                      ("setting", ("name", "value", "is_default"))]
    if version >= CHECKSUMS_SCHEMA:
        wanted_columns += CHECKSUM_COLUMNS
    for table, wanted in wanted_columns:
        have = set(table_columns(db, table))
        for c in wanted:
            if c not in have:
                return f"{table}.{c}"
    return None


@dataclasses.dataclass
class History:
    """A stored run.

    settings: name -> value text, as the CSV sample's # lines hold them;
    defaults: the names left at their default; run: the run table's row
    (status, program_version, iterations, cpu_seconds, died_out_share, ...;
    a column an older program did not write is absent); iterations: one row
    per iteration (tolerance, ess, live, the scales, the cumulative
    proposed and accepted moves, simulations, elapsed_seconds, ..., and
    where the program wrote them crossing_alpha, bridge_level, move_scale
    and moves);
    particles: the populations read, one row per (iteration, particle) with
    rates, log_weight, weight (normalised within each population) and hits:
    iteration 0 is the prior draw, t the population after iteration t, and
    the last the final sample of a finished run; distances: the replicate
    distances of those populations; observed: the counts of a types file
    (empty when the data were given as numbers); stored: the numbers of
    every stored population, read or not; last: the last of them;
    informed: what a finished run's final sample says of each rate and
    ratio, {quantity: {mean, sd, low, median, high, prior low, prior high,
    contraction, word}} (empty for a run not finished, or finished by a
    program before it); scales: the scaled distance's scale of each
    statistic with each stored population read, {iteration: {statistic:
    scale}} (empty for the plain distance)."""

    settings: dict
    defaults: set
    run: dict
    iterations: object
    particles: object
    distances: object
    observed: object
    stored: list
    last: int
    informed: dict = dataclasses.field(default_factory=dict)
    scales: dict = dataclasses.field(default_factory=dict)

    @property
    def finished(self):
        return self.run.get("status") == "finished"

    def population(self, iteration=None):
        """One population (by default the last stored: the final sample of a
        finished run), as read, indexed by particle."""
        iteration = self.last if iteration is None else iteration
        rows = self.particles[self.particles["iteration"] == iteration]
        if rows.empty:
            raise KeyError(f"population {iteration} was not read or is not stored")
        frame = rows.drop(columns="iteration").set_index("particle")
        frame.attrs["settings"] = self.settings
        return frame


def read_history(path, populations=None):
    """The history at path. `populations` picks the stored populations to
    read: None reads them all; otherwise a function given the list of
    stored iteration numbers that returns those to read, so that a long
    history costs no more than the few populations wanted. Raises
    InputError for a file that is not a sound history."""
    import numpy as np
    import pandas as pd

    with connection(path) as db:
        settings, defaults = {}, set()
        for name, value, is_default in db.execute("SELECT name, value, is_default FROM setting"):
            settings[name] = value
            if is_default:
                defaults.add(name)
        have = set(table_columns(db, "run"))
        names = list(RUN_COLUMNS) + [c for c in LATER_RUN_COLUMNS if c in have]
        row = db.execute(f"SELECT {', '.join(names)} FROM run").fetchone()
        if row is None:
            raise InputError("no run record", name=path)
        run = dict(zip(names, row))
        have = set(table_columns(db, "iteration"))
        columns = list(ITERATION_COLUMNS) + [c for c in LATER_ITERATION_COLUMNS if c in have]
        iterations = pd.read_sql_query(f"SELECT {', '.join(columns)} FROM iteration "
                                       f"ORDER BY iteration", db)
        stored = [r[0] for r in db.execute("SELECT DISTINCT iteration FROM particle "
                                           "ORDER BY iteration")]
        if not stored:
            raise InputError("no stored population: the run stopped during its prior draw",
                             name=path)
        wanted = stored if populations is None else sorted(set(populations(stored)) & set(stored))
        marks = ",".join("?" * len(wanted))
        particles = pd.read_sql_query(
            f"SELECT {', '.join(PARTICLE_COLUMNS)} FROM particle WHERE iteration IN ({marks}) "
            f"ORDER BY iteration, particle", db, params=wanted)
        distances = pd.read_sql_query(
            f"SELECT {', '.join(DISTANCE_COLUMNS)} FROM distance WHERE iteration IN ({marks}) "
            f"ORDER BY iteration, particle, replicate", db, params=wanted)
        observed = np.array([r[0] for r in db.execute(
            "SELECT individuals FROM observed ORDER BY type")]
            if "observed" in tables(db) else [], dtype=np.int64)
        informed = read_informed(db, path) if "informed" in tables(db) else {}
        scales = {}
        if "scale" in tables(db):
            for iteration, name, value in db.execute(
                    f"SELECT iteration, statistic, scale FROM scale WHERE iteration IN ({marks}) "
                    f"ORDER BY iteration", wanted):
                if not (isinstance(value, float) and math.isfinite(value) and value > 0):
                    raise InputError(f"scale.scale of {name} holds {value!r}, not a number "
                                     f"above 0", name=path)
                scales.setdefault(iteration, {})[name] = value
        problem = settings_problem(settings)
        if problem:
            raise InputError(problem + " in the setting table", name=path)
        check(path, run, iterations, particles, distances, observed)
        check_keys(path, particles, distances, int(settings.get("replicates", "0")))
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version >= CHECKSUMS_SCHEMA:
            check_sums(db, path, settings, particles, distances,
                       db if version >= SCALE_SUMS_SCHEMA else None)
        # Every stored population carries its run's scales: the one guard of
        # them beyond their domain where no checksum covers them.
        differ = "scale" in tables(db) and db.execute(
            "SELECT statistic FROM scale GROUP BY statistic "
            "HAVING count(DISTINCT scale) > 1").fetchone()
        if differ:
            raise InputError(f"scale.scale of {differ[0]} differs between the stored "
                             f"populations, where a run keeps its prior draw's", name=path)
    particles.insert(particles.columns.get_loc("hits"), "weight",
                     normalised_weights(particles))
    return History(settings, defaults, run, iterations, particles, distances, observed,
                   stored, stored[-1], informed, scales)


INFORMED_COLUMNS = ("mean", "sd", "low", "median", "high", "prior_low", "prior_high",
                    "contraction")
WORDS = ("informed", "weakly informed", "not informed")


def read_informed(db, path):
    out = {}
    for row in db.execute(f"SELECT quantity, {', '.join(INFORMED_COLUMNS)}, word "
                          f"FROM informed"):
        quantity, word, values = row[0], row[-1], row[1:-1]
        for c, v in zip(INFORMED_COLUMNS, values):
            if v is None and c == "sd":
                continue
            if not (isinstance(v, (int, float)) and math.isfinite(v)):
                raise InputError(f"informed.{c} of {quantity} holds {v!r}, not a finite "
                                 f"number", name=path)
        if word not in WORDS:
            raise InputError(f"informed.word of {quantity} is {word!r}", name=path)
        entry = {c.replace("_", " "): (None if v is None else float(v))
                 for c, v in zip(INFORMED_COLUMNS, values)}
        entry["word"] = word
        out[quantity] = entry
    return out


def damaged(what, path):
    return InputError(f"damaged: {what} does not match its checksum", name=path)


def check_sums(db, path, settings, particles, distances, stored_with):
    """Refuses a history whose run row, settings, iterations or populations
    read do not match their checksums (abc_smc.checksums); `stored_with`, the
    history of a schema whose population checksums cover what is stored with
    each population, or None."""
    cursor = db.execute("SELECT * FROM run")
    names = [d[0] for d in cursor.description]
    row = cursor.fetchone()
    run = dict(zip(names, row))
    if run["checksum"] != row_sum(names, row):
        raise damaged("run.checksum: the run's row", path)
    if run["settings_sum"] != settings_sum(db):
        raise damaged("run.settings_sum: the record of the settings and of the observed "
                      "counts", path)
    cursor = db.execute("SELECT * FROM iteration ORDER BY iteration")
    names = [d[0] for d in cursor.description]
    for row in cursor:
        values = dict(zip(names, row))
        if values["checksum"] != row_sum(names, row):
            raise damaged(f"iteration.checksum: iteration {values['iteration']}", path)
    sums = population_sums(db)
    replicates = int(settings.get("replicates", "0"))
    distance_groups = dict(tuple(distances.groupby("iteration")))
    for t, group in particles.groupby("iteration"):
        check_population(path, sums, t, replicates, group,
                         distance_groups.get(t, distances.iloc[0:0]), stored_with)


def check_keys(path, particles, distances, replicates):
    """Refuses a population whose particles are not 0, 1, ... in order, each
    with its replicates 0, 1, ... in turn, as the program stores them."""
    import numpy as np

    distance_groups = dict(tuple(distances.groupby("iteration")))
    for t, group in particles.groupby("iteration"):
        n = len(group)
        rows = distance_groups.get(t, distances.iloc[0:0])
        whole = (np.array_equal(group["particle"].to_numpy(), np.arange(n))
                 and (replicates == 0 or (
                     np.array_equal(rows["particle"].to_numpy(),
                                    np.repeat(np.arange(n), replicates))
                     and np.array_equal(rows["replicate"].to_numpy(),
                                        np.tile(np.arange(replicates), n)))))
        if not whole:
            raise InputError(f"population {t}: its particles and their replicates are not "
                             f"each stored once, in order", name=path)


def population_sums(db):
    """iteration -> (the stored checksum, what holds it, whether it is the
    final sample) of every stored population: its checkpoint's, or the run's
    for a finished run's final sample."""
    sums = {t: (value, f"checkpoint.population_sum: population {t}", False)
            for t, value in db.execute("SELECT iteration, population_sum FROM checkpoint")}
    status, final = db.execute("SELECT status, final_sum FROM run").fetchone()
    if status == "finished":
        last = db.execute("SELECT count(*) FROM iteration").fetchone()[0] + 1
        sums[last] = (final, "run.final_sum: the final sample", True)
    return sums


def check_population(path, sums, iteration, replicates, particles, distances, stored_with):
    """Refuses a population read (frames ordered by particle, and by particle
    and replicate) that does not match its stored checksum, which covers
    what is stored with it in a `stored_with` history."""
    stored, holder, final = sums.get(iteration,
                                     (None, f"population {iteration}, which has none,", False))
    if stored_with is not None:
        holder += (" with its scales" + (" and what it informs" if final else ""))
    if stored is None or stored != population_sum(iteration, replicates, particles, distances,
                                                  stored_with, final):
        raise damaged(holder, path)


def tables(db):
    return {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def numeric(frame, columns, what, path, integer=False):
    """Refuses a column holding text, NULL or a value that is not finite:
    SQLite keeps whatever a damaged or edited file holds."""
    import numpy as np

    import pandas as pd

    for c in columns:
        values = frame[c]
        if pd.api.types.is_numeric_dtype(values) and not pd.api.types.is_bool_dtype(values):
            x = values.to_numpy(dtype=float)
            ok = np.isfinite(x) & ((x == np.round(x)) if integer else True)
        else:
            ok = values.map(lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)
                            and math.isfinite(v)
                            and (not integer or float(v).is_integer())).to_numpy()
        if not ok.all():
            bad = values[~ok].iloc[0]
            raise InputError(f"{what}.{c} holds {bad!r}, not a finite number", name=path)
        frame[c] = values.astype(np.int64 if integer else np.float64)


def check(path, run, iterations, particles, distances, observed):
    import pandas as pd

    if run["status"] not in ("running", "finished", "failed", "interrupted"):
        raise InputError(f"run.status is {run['status']!r}", name=path)
    share = run.get("died_out_share")
    if share is not None and not (isinstance(share, float) and 0.0 <= share <= 1.0):
        raise InputError(f"run.died_out_share is {share!r}, not a share", name=path)
    for c in ("distinct_particles", "fewest_live", "iterations", "simulations"):
        v = run.get(c)
        if v is not None and not (isinstance(v, int) and v >= 0):
            raise InputError(f"run.{c} is {v!r}, not a count", name=path)
    numeric(iterations, [c for c in ITERATION_COLUMNS if c not in ("tolerance", "ess")
                         and not c.startswith(("sigma", "elapsed"))], "iteration", path, True)
    numeric(iterations, ("tolerance", "ess", "sigma_birth", "sigma_mutation", "sigma_death",
                         "elapsed_seconds"), "iteration", path)
    later(iterations, path)
    numeric(particles, ("iteration", "particle", "hits"), "particle", path, True)
    numeric(particles, ("birth", "mutation", "death"), "particle", path)
    # A weight of 0 is stored as a log weight of minus infinity.
    lw = particles["log_weight"]
    if not (pd.api.types.is_float_dtype(lw) and (lw.to_numpy() < math.inf).all()):
        raise InputError("particle.log_weight holds a value that is not a log weight",
                         name=path)
    particles["log_weight"] = lw.astype(float)
    rates = particles[["birth", "mutation", "death"]]
    bad = ~((rates > 0).all(axis=1) & (rates["mutation"] < rates["birth"]))
    if bad.any():
        r = particles[bad].iloc[0]
        raise InputError(f"particle {int(r['particle'])} of population {int(r['iteration'])} "
                         f"has rates the program never samples (each above 0, mutation below "
                         f"birth)", name=path)
    if (particles["hits"] < 0).any():
        raise InputError("particle.hits holds a negative count", name=path)
    numeric(distances, ("iteration", "particle", "replicate"), "distance", path, True)
    numeric(distances, ("distance",), "distance", path)
    if (distances["distance"] < 0).any():
        raise InputError("distance.distance holds a negative distance", name=path)
    if (observed < 1).any():
        raise InputError("observed.individuals holds a count below 1", name=path)


def later(iterations, path):
    """The later iteration columns present: crossing_alpha a share or NULL,
    bridge_level a share, move_scale a finite number of at least 0, moves
    a count."""
    import numpy as np

    if "crossing_alpha" in iterations:
        alpha = iterations["crossing_alpha"]
        given = alpha[alpha.notna()].to_frame()
        numeric(given, ("crossing_alpha",), "iteration", path)
        if not given["crossing_alpha"].between(0.0, 1.0).all():
            raise InputError("iteration.crossing_alpha holds a value out of its range", name=path)
        iterations["crossing_alpha"] = alpha.astype(float)
    if "moves" in iterations:
        numeric(iterations, ("moves",), "iteration", path, True)
        if (iterations["moves"] < 0).any():
            raise InputError("iteration.moves holds a negative count", name=path)
    for c, high in (("bridge_level", 1.0), ("move_scale", np.inf)):
        if c in iterations:
            numeric(iterations, (c,), "iteration", path)
            if not iterations[c].between(0.0, high).all():
                raise InputError(f"iteration.{c} holds a value out of its range", name=path)


def normalised_weights(particles):
    """exp(log weight), normalised within each population; a population
    without any weight is left at 0."""
    import numpy as np

    by = particles["iteration"]
    lw = particles["log_weight"]
    top = lw.groupby(by).transform("max")
    alive = np.isfinite(top)
    w = np.where(alive, np.exp(lw - top.where(alive, 0.0)), 0.0)
    total = particles.assign(w=w).groupby("iteration")["w"].transform("sum").to_numpy()
    return np.divide(w, total, out=np.zeros(len(w)), where=total > 0)
