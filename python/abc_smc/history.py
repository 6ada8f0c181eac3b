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

from .errors import InputError
from .sample import settings_problem

MAGIC = b"SQLite format 3\x00"
APPLICATION_ID = 0x41424353  # "ABCS"
# Schema 2 adds the 'interrupted' status, a checkpoint column and the
# observed counts, schema 3 the crossing's state and the run's distinct and
# fewest live particles, schema 4 renames the checkpoint's done to
# reached_target (the checkpoint is not read here). A later schema is
# refused: what it holds, and how it is checked, this reader cannot know.
SCHEMA = 4

RUN_COLUMNS = ("status", "program_version", "streams", "seed", "started_at", "ended_at",
               "failure", "iterations", "cpu_seconds")
# Columns of the run table that later programs add: read when present.
LATER_RUN_COLUMNS = ("died_out_share", "stopped_by", "distinct_particles", "fewest_live",
                     "simulations")
ITERATION_COLUMNS = ("iteration", "tolerance", "ess", "resampled", "live", "sigma_birth",
                     "sigma_mutation", "sigma_death", "birth_proposed", "birth_accepted",
                     "mutation_proposed", "mutation_accepted", "death_proposed",
                     "death_accepted", "resample_checks", "resamplings", "simulations",
                     "elapsed_seconds", "reached_target")
# Columns of the iteration table that later programs add, read when present:
# a crossing's alpha (NULL for any other iteration), and the adaptive
# sampler's bridge level, proposal factor and moves (0 for the reference).
LATER_ITERATION_COLUMNS = ("crossing_alpha", "bridge_level", "move_scale", "moves")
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
            missing = missing_columns(db)
            if missing:
                raise InputError(f"cannot be read as an abc_smc history: no column {missing}",
                                 name=path)
            yield db
        except sqlite3.Error as e:
            raise InputError(f"cannot be read as an abc_smc history: {e}", name=path) from None
    finally:
        db.close()


def table_columns(db, table):
    return [row[1] for row in db.execute(f"PRAGMA table_info({table})")]


def missing_columns(db):
    for table, wanted in (("run", RUN_COLUMNS), ("iteration", ITERATION_COLUMNS),
                          ("particle", PARTICLE_COLUMNS), ("distance", DISTANCE_COLUMNS),
                          ("setting", ("name", "value", "is_default"))):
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
    every stored population, read or not; last: the last of them."""

    settings: dict
    defaults: set
    run: dict
    iterations: object
    particles: object
    distances: object
    observed: object
    stored: list
    last: int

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
    problem = settings_problem(settings)
    if problem:
        raise InputError(problem + " in the setting table", name=path)
    check(path, run, iterations, particles, distances, observed)
    particles.insert(particles.columns.get_loc("hits"), "weight",
                     normalised_weights(particles))
    return History(settings, defaults, run, iterations, particles, distances, observed,
                   stored, stored[-1])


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
