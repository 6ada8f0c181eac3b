"""What `abc_smc simulate` writes: its CSV rows (one per simulation, under
'#' lines of its settings), and with --counts the individuals per type of
each simulation, one simulation per line in the types-file format, each
closed by its end mark '# rows = N' (files of versions before 0.3.0 have
none). Also the types file itself, the observed sample."""

import math
import re

from .errors import InputError
from .reading import (COUNTS_LINE_BYTES, HEAD_LINES, MOST_PARTICLES, MOST_TYPES, TextInput,
                      check_end, end_mark_at, needs_end_mark, too_many, version_of)
from .sample import setting_line, text_line

FIRST_LINE = re.compile(r"# abc_smc \S+ simulate")
COUNTS_LINE = re.compile(r"# abc_smc \S+ simulate --counts\b")
COLUMNS = ("simulation", "particle", "birth", "mutation", "death", "types", "diversity",
           "individuals", "events", "died_out", "distance")
INTEGER_COLUMNS = {"simulation", "particle", "types", "individuals", "events", "died_out"}
FROM_SAMPLE = "every particle of "
FROM_PRIORS = "drawn from the priors"
MOST_INDIVIDUALS = 2**31 - 1  # a count is the program's 32-bit integer


def is_simulations(lines):
    """Whether the lines (or the first line alone) open as simulate's rows do."""
    first = lines if isinstance(lines, str) else lines[0] if lines else None
    return first is not None and FIRST_LINE.fullmatch(text_line(first, 1)) is not None


def is_spectra(lines):
    """Whether the lines (or the first line alone) open as the file of
    `simulate --counts` does."""
    first = lines if isinstance(lines, str) else lines[0] if lines else None
    return first is not None and COUNTS_LINE.match(text_line(first, 1)) is not None


def header_columns(particle, scored, statistics=()):
    """The columns of a simulate file: the particle with rates from a final
    sample, the chosen statistics beyond types and diversity after died_out,
    and the distance when the rows are scored."""
    base = [c for c in COLUMNS if (c != "particle" or particle) and c != "distance"]
    return base + list(statistics) + (["distance"] if scored else [])


def statistic_columns(settings):
    """The statistics a simulate file's rows carry beyond types and
    diversity: those of the scaled distance's list (# statistics)."""
    if settings.get("distance", ("plain", 0))[0] != "scaled":
        return []
    names = settings.get("statistics", ("types,diversity", 0))[0].split(",")
    return [n for n in names if n not in ("types", "diversity")]


def simulation_row(fields, columns):
    """The row as column -> number, or None when a field does not parse or
    holds a value the program never writes."""
    if len(fields) != len(columns):
        return None
    row = {}
    try:
        for name, text in zip(columns, fields):
            row[name] = int(text) if name in INTEGER_COLUMNS else float(text)
    except ValueError:
        return None
    if not all(math.isfinite(row[c]) for c in ("birth", "mutation", "death", "diversity")):
        return None
    if min(row[c] for c in columns if c not in ("diversity", "distance")) < 0:
        return None
    if row["died_out"] not in (0, 1) or not 0.0 <= row["diversity"] <= 1.0:
        return None
    if "distance" in row and not (math.isfinite(row["distance"]) and row["distance"] >= 0):
        return None
    return row


def parse_simulations(lines, name=None):
    """The rows of a file abc_smc simulate wrote, as a DataFrame of its
    columns, with in its attrs: "kind" ('posterior' for the rows of a final
    sample, 'given' rates or 'prior'), "rates" (the rates line), "replicates",
    "observed" ((types, diversity) or None), "settings" and "defaults".
    Raises InputError naming the line at fault."""
    import pandas as pd

    try:
        head, rows = simulation_rows(lines)
    except InputError as e:
        raise e.named(name) if name else e
    columns = head.pop("columns")
    frame = pd.DataFrame(rows, columns=columns)
    for c in columns:
        frame[c] = frame[c].astype("int64" if c in INTEGER_COLUMNS else "float64")
    frame.attrs.update(head)
    return frame


def simulation_rows(lines):
    settings = {}  # name -> (value, line)
    defaults = set()
    head = None
    rows = []
    mark = None
    first = ""
    number, raw = 0, "\n"
    for number, raw in enumerate(lines, 1):
        line = text_line(raw, number)
        if mark is not None:
            raise InputError(f"text after the end mark: {line[:80]!r}", number)
        if head is None:
            if number == 1:
                first = line
            if line.startswith("#"):
                if number > HEAD_LINES:
                    raise too_many("'#' lines", HEAD_LINES, number)
                entry = setting_line(line)
                if entry is not None:
                    settings[entry[0]] = (entry[1], number)
                    if entry[2]:
                        defaults.add(entry[0])
                continue
            head = simulations_head(settings, line, number)
            header, columns = number, head["columns"]
            # A row per replicate, of each particle of a final sample.
            most = head["replicates"] * (MOST_PARTICLES if head["kind"] == "posterior" else 1)
            continue
        if line.startswith("#") and needs_end_mark(version_of(first)):
            mark = end_mark_at(line, number, "a simulation row")
            continue
        if len(rows) == most:
            raise too_many("rows", most, number)
        row = simulation_row(line.split(","), columns)
        if row is None:
            raise InputError(f"expected a simulation row ({len(columns)} fields, as the "
                             f"header), got {line[:80]!r}", number)
        # The program numbers its rows in order: a gap means lines went missing.
        if row["simulation"] != len(rows):
            raise InputError(f"simulation {row['simulation']} where simulation {len(rows)} "
                             f"should be", number)
        rows.append([row[c] for c in columns])
    end = number + 1
    if head is None:
        raise InputError("no header simulation,... after the # lines", end)
    if not rows:
        raise InputError("no simulations", end)
    check_end(mark, len(rows), number, raw.endswith("\n"), needs_end_mark(version_of(first)),
              "rows")
    kind, replicates = head["kind"], head["replicates"]
    # Each particle is simulated replicates times in a row; any other count
    # is a file cut short.
    if kind == "posterior":
        at = columns.index("particle")
        for k, row in enumerate(rows):
            if row[at] != k // replicates:
                raise InputError(f"particle {row[at]} where particle {k // replicates} "
                                 f"should be", header + 1 + k)
    whole = len(rows) % replicates == 0 if kind == "posterior" else len(rows) == replicates
    if not whole:
        raise InputError(f"cut short: {len(rows)} simulations, not "
                         + (f"a multiple of {replicates} replicates per particle"
                            if kind == "posterior" else f"the {replicates} replicates"), end)
    head["settings"] = {k: v for k, (v, _) in settings.items()}
    head["defaults"] = defaults
    return head, rows


def simulations_head(settings, line, number):
    """The kind, rates, replicates, observed data and columns that the #
    lines and the header, at line number, give together."""
    for name in ("rates", "replicates"):
        if name not in settings:
            raise InputError(f"no setting {name!r} among the # lines before the header", number)
    rates, rates_line = settings["rates"]
    if rates.startswith(FROM_SAMPLE):
        kind = "posterior"
    elif rates == FROM_PRIORS:
        kind = "prior"
    elif rates.startswith("birth "):
        kind = "given"
    else:
        raise InputError(f"rates that are none of given rates, {FROM_PRIORS!r} or "
                         f"{FROM_SAMPLE!r}...: {rates!r}", rates_line)
    replicates_text, replicates_line = settings["replicates"]
    try:
        replicates = int(replicates_text)
    except ValueError:
        replicates = 0
    if replicates < 1:
        raise InputError(f"expected the replicates, a positive integer, got "
                         f"{replicates_text!r}", replicates_line)
    observed = observed_data(settings)
    columns = line.split(",")
    # The scaled distance scores only with a run's scales.
    scales = settings.get("distance scales", ("", 0))[0]
    scored = observed is not None and (settings.get("distance", ("plain", 0))[0] != "scaled"
                                       or (scales != "" and not scales.startswith("none")))
    expected = header_columns(kind == "posterior", scored, statistic_columns(settings))
    if columns != expected:
        what = ("rates from a final sample" if kind == "posterior" else "rates not from a "
                "final sample") + (", scored" if scored else ", no distance")
        raise InputError(f"expected the header {','.join(expected)} ({what}), got {line!r}",
                         number)
    return {"kind": kind, "rates": rates, "replicates": replicates, "observed": observed,
            "columns": columns}


def observed_data(settings):
    if ("types" in settings) != ("diversity" in settings):
        present = "types" if "types" in settings else "diversity"
        other = "diversity" if present == "types" else "types"
        raise InputError(f"'{present}' without '{other}' among the # lines",
                         settings[present][1])
    if "types" not in settings:
        return None
    (types, types_line), (diversity, diversity_line) = settings["types"], settings["diversity"]
    try:
        t = int(types)
    except ValueError:
        raise InputError(f"expected the observed types, got {types!r}", types_line) from None
    try:
        h = float(diversity)
    except ValueError:
        h = float("nan")
    if not 0.0 <= h <= 1.0:
        raise InputError(f"expected the observed diversity, got {diversity!r}", diversity_line)
    return t, h


def read_simulations(path):
    with TextInput(path) as source:
        return parse_simulations(source, str(path))


# --- individuals per type ----------------------------------------------------

def counts_of(text, line):
    """The counts on one line of the types-file format, after its comment."""
    counts = []
    for word in text.split("#", 1)[0].split():
        if not word.isdigit() or not word.isascii():
            raise InputError(f"{word!r} is not a count: counts are whole numbers of "
                             f"individuals, 1 or more", line)
        n = int(word)
        if n == 0:
            raise InputError(f"{word!r}: a type holds at least one individual", line)
        if n > MOST_INDIVIDUALS:
            raise InputError(f"{word!r} is too large a count (at most {MOST_INDIVIDUALS})", line)
        counts.append(n)
    return counts


def parse_types(lines, name=None):
    """The observed sample of a types file: the individuals of each type, in
    file order, as a numpy array, at most MOST_TYPES of them on at most twice
    as many lines. Raises InputError as the program refuses."""
    import numpy as np

    counts = []
    total = 0
    try:
        for number, line in enumerate(lines, 1):
            if number > 2 * MOST_TYPES:
                raise too_many("lines", 2 * MOST_TYPES, number)
            more = counts_of(text_line(line, number), number)
            if len(counts) + len(more) > MOST_TYPES:
                raise too_many("counts", MOST_TYPES, number)
            counts += more
            total += sum(more)
            if total > MOST_INDIVIDUALS:
                raise InputError(f"the counts add up to more than {MOST_INDIVIDUALS} "
                                 f"individuals")
        if not counts:
            raise InputError("holds no counts")
    except InputError as e:
        raise e.named(name) if name else e
    return np.array(counts, dtype=np.int64)


def read_types(path):
    with TextInput(path) as source:
        source.line_bytes = COUNTS_LINE_BYTES
        return parse_types(source, str(path))


# The lines of a file of counts that names no replicates: as many as one
# simulate command of given rates writes at most.
MOST_SPECTRA = 1_000_000_000


def spectra_bounds(settings):
    """The most lines and the longest line of the counts of the simulations
    the # lines describe: a line per row, a count per type of at most the
    individuals scored (the sample size, or the population limit)."""
    def number(key):
        value = settings.get(key, ("", 0))[0]
        return int(value) if value.isascii() and value.isdigit() else 0

    replicates = number("replicates")
    posterior = settings.get("rates", ("", 0))[0].startswith(FROM_SAMPLE)
    most = replicates * (MOST_PARTICLES if posterior else 1) if replicates else MOST_SPECTRA
    limit, sample = number("population-limit"), number("sample-size")
    scored = sample if 0 < sample < limit else limit
    line_bytes = 11 * scored + 64 if 0 < scored <= MOST_TYPES else COUNTS_LINE_BYTES
    return most, line_bytes


def parse_spectra(lines, name=None):
    """The simulations of `simulate --counts`: for each line, one simulation's
    individuals per type as a numpy array (empty for a population that died
    out). A '#' line is a comment, but in a file the program wrote, which
    closes with its end mark. Raises InputError."""
    import numpy as np

    spectra = []
    settings = {}
    head = True
    mark = None
    first = ""
    number, raw = 0, "\n"
    most = MOST_SPECTRA
    try:
        for number, raw in enumerate(lines, 1):
            line = text_line(raw, number)
            if number == 1:
                first = line
            if mark is not None:
                raise InputError(f"text after the end mark: {line[:80]!r}", number)
            if head and line.startswith("#"):
                if number > HEAD_LINES:
                    raise too_many("'#' lines", HEAD_LINES, number)
                entry = setting_line(line)
                if entry is not None:
                    settings[entry[0]] = (entry[1], number)
                continue
            if head:
                head = False
                most, line_bytes = spectra_bounds(settings)
                if isinstance(lines, TextInput):
                    lines.line_bytes = line_bytes
            if line.startswith("#"):
                if is_spectra(first) and needs_end_mark(version_of(first)):
                    mark = end_mark_at(line, number, "a simulation's counts")
                continue
            if len(spectra) == most:
                raise too_many("simulations", most, number)
            counts = counts_of(line, number)
            if sum(counts) > MOST_INDIVIDUALS:
                raise InputError(f"the counts add up to more than {MOST_INDIVIDUALS} "
                                 f"individuals", number)
            spectra.append(np.array(counts, dtype=np.int64))
        if not spectra:
            raise InputError("holds no simulations", 1)
        ours = is_spectra(first)
        check_end(mark, len(spectra), number, raw.endswith("\n"),
                  ours and needs_end_mark(version_of(first)), "simulations", ours)
    except InputError as e:
        raise e.named(name) if name else e
    return spectra


def read_spectra(path):
    with TextInput(path) as source:
        return parse_spectra(source, str(path))


def diversity(counts):
    """1 - sum (n_i / n)^2, summed in the order given, as the program sums it."""
    n = float(sum(counts))
    total = 0.0
    for c in counts:
        share = c / n
        total += share * share
    return 1.0 - total
