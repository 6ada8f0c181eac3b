"""The final sample a run writes with --output: a CSV of birth, mutation and
death under '#' lines that hold the program's version, the run's settings
and what the run came to (its results), closed by its end mark '# rows = N'
(files of versions before 0.3.0 have none)."""

import math
import re

from .errors import InputError
from .priors import prior_of
from .reading import (HEAD_LINES, MOST_PARTICLES, TextInput, check_end, end_mark,
                      end_mark_at, needs_end_mark, too_many, version_of)

HEADER = "birth,mutation,death"
DEFAULT_MARK = " (default)"
# After a value left to the program that followed another setting (the
# events cap that follows a given population limit).
DERIVED_MARK = re.compile(r" \(derived from ([a-z-]+)\)$")
BOM = "\ufeff"

# The '# name = value' lines that say what the run came to rather than how
# it was set, each with how its value reads. Older samples lack some.
RESULTS = {
    "distance scales": "text",
    "iterations": "count",
    "final tolerance": "number",
    "stopped by": "text",
    "died-out share": "share",
    "distinct particles": "count",
    "fewest live particles": "count",
    "simulations": "count",
}

# What the report and the priors need of every sample the program writes.
REQUIRED_SETTINGS = ("particles", "resample-below", "birth-prior", "mutation-prior",
                     "death-prior")


def settings_problem(settings):
    """What is wrong with the settings the readers' users rely on (the
    particles, the resampling threshold, the priors), or None."""
    for key in REQUIRED_SETTINGS:
        if key not in settings:
            return f"no setting {key!r}"
    try:
        ok = int(settings["particles"]) >= 1
    except ValueError:
        ok = False
    if not ok:
        return f"particles {settings['particles']!r}, not a count of particles"
    try:
        ok = 0.0 <= float(settings["resample-below"]) <= 1.0
    except ValueError:
        ok = False
    if not ok:
        return f"resample-below {settings['resample-below']!r}, not a share"
    for key in ("birth-prior", "mutation-prior", "death-prior"):
        try:
            prior_of(settings, key)
        except ValueError as e:
            return str(e)
    return None


def unescape(text):
    """A value as the program wrote it on one line: backslash escapes for
    the backslash and line breaks undone."""
    if "\\" not in text:
        return text
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
            c = {"n": "\n", "r": "\r"}.get(text[i], text[i])
        out.append(c)
        i += 1
    return "".join(out)


def setting_line(line):
    """(name, value, whether left to the program: a default, or derived
    from another setting) of a '# name = value' line, or None for another
    line."""
    if not line.startswith("# ") or " = " not in line:
        return None
    name, value = line[2:].split(" = ", 1)
    is_default = value.endswith(DEFAULT_MARK)
    if is_default:
        value = value[: -len(DEFAULT_MARK)]
    else:
        derived = DERIVED_MARK.search(value)
        if derived:
            value = value[: derived.start()]
            is_default = True
    return name, unescape(value), is_default


def text_lines(lines):
    """The lines without their line ends, and without the byte-order mark
    a spreadsheet puts in front."""
    return [text_line(line, number) for number, line in enumerate(lines, 1)]


def text_line(line, number):
    """A line without its line end, and line 1 without the byte-order mark a
    spreadsheet puts in front."""
    line = line.rstrip("\n").removesuffix("\r")
    return line[len(BOM):] if number == 1 and line.startswith(BOM) else line


def result_value(name, text, line):
    kind = RESULTS[name]
    if kind == "text":
        return text
    # A result's number may carry a remark: "0.04 (the target)".
    word = text.split(" ", 1)[0]
    try:
        if kind == "count":
            value = int(word)
            ok = value >= 0
        else:
            value = float(word)
            ok = math.isfinite(value) and value >= 0 and (kind != "share" or value <= 1)
    except ValueError:
        ok = False
    if not ok:
        wanted = {"count": "a whole number, 0 or more", "number": "a finite number, 0 or more",
                  "share": "a share from 0 to 1"}[kind]
        raise InputError(f"'{name}' should be {wanted}, got {text!r}", line)
    return value


WORDS = ("informed", "weakly informed", "not informed")


def contraction_value(text, line):
    """A '# contraction of Q' line's value: {contraction, word, low, high,
    prior low, prior high}, as the program measured them."""
    import re

    m = re.fullmatch(r"(\S+) \((informed|weakly informed|not informed); 95 % interval (\S+) "
                     r"to (\S+), the prior's (\S+) to (\S+)\)", text)
    try:
        if m is None:
            raise ValueError
        numbers = [float(m.group(i)) for i in (1, 3, 4, 5, 6)]
    except ValueError:
        raise InputError(f"a contraction line should read 'C (WORD; 95 % interval A to B, the "
                         f"prior's C to D)', got {text!r}", line) from None
    c, low, high, prior_low, prior_high = numbers
    return {"contraction": c, "word": m.group(2), "low": low, "high": high,
            "prior low": prior_low, "prior high": prior_high}


def particle(text, line):
    fields = text.split(",")
    try:
        row = [float(x) for x in fields]
    except ValueError:
        row = []
    if len(row) != 3 or not all(math.isfinite(x) for x in row):
        raise InputError(f"expected a particle: birth,mutation,death, got {text!r}", line)
    birth, mutation, death = row
    if not (birth > 0 and mutation > 0 and death > 0 and mutation < birth):
        raise InputError(f"rates the program never samples (each above 0, mutation below "
                         f"birth): {text!r}", line)
    return row


def parse_sample(lines, name=None):
    """The sample in `lines` (a file's lines, with their line ends) as a
    DataFrame of birth, mutation and death, with in its attrs: "settings"
    (name -> value text), "defaults" (the names left at their default),
    "results" (iterations, final tolerance, and the others of RESULTS that
    the file holds, as numbers; "reached target" from the final tolerance's
    remark) and "version" (the program's, or None). Its rows are as many as
    its '# particles' line says, and a file of version 0.3.0 or later closes
    with '# rows = N'. Raises InputError."""
    import numpy as np
    import pandas as pd

    try:
        version = None
        settings, defaults, results, contraction = {}, set(), {}, {}
        rows = []
        header = None
        mark = None
        needed = True
        most = MOST_PARTICLES
        number, raw = 0, "\n"
        for number, raw in enumerate(lines, 1):
            line = text_line(raw, number)
            if number == 1:
                needed = needs_end_mark(version_of(line))
            if mark is not None:
                raise InputError(f"text after the end mark: {line[:80]!r}", number)
            if header is not None:
                if line.startswith("#"):
                    # A file of before end marks had none, and comments here
                    # were passed over.
                    mark = end_mark_at(line, number, "a particle") if needed else end_mark(line)
                    continue
                if len(rows) == most:
                    raise too_many("particles", most, number)
                rows.append(particle(line, number))
                continue
            if line.startswith("#"):
                if number > HEAD_LINES:
                    raise too_many("'#' lines", HEAD_LINES, number)
                if number == 1 and line.startswith("# abc_smc ") and " = " not in line:
                    version = line[len("# abc_smc "):]
                    continue
                entry = setting_line(line)
                if entry is None:
                    continue
                key, value, is_default = entry
                if key.startswith("contraction of "):
                    contraction[key[len("contraction of "):]] = contraction_value(value, number)
                    continue
                if key in settings or key in results:
                    raise InputError(f"'{key}' is given twice", number)
                if key in RESULTS:
                    results[key] = result_value(key, value, number)
                    if key == "final tolerance":
                        results["reached target"] = value.endswith("(the target)")
                else:
                    settings[key] = value
                    if is_default:
                        defaults.add(key)
                    if key == "particles" and value.isdigit() and 1 <= int(value) < most:
                        most = int(value)  # no more rows than the run's particles
                continue
            if line != HEADER:
                raise InputError(f"expected the header {HEADER}, got {line[:80]!r}", number)
            header = number
        end = number + 1
        if header is None:
            raise InputError(f"no header {HEADER}", end)
        if not rows:
            raise InputError("no particles", end)
        check_end(mark, len(rows), number, raw.endswith("\n"), needed, "particles")
        problem = settings_problem(settings)
        if problem:
            raise InputError(problem + " among the # lines", 1)
        if len(rows) != int(settings["particles"]):
            raise InputError(f"{len(rows)} particles, and its '# particles' line says "
                             f"{settings['particles']}: the file is cut short or edited", end)
        distinct = results.get("distinct particles")
        if distinct is not None and not 1 <= distinct <= len(rows):
            raise InputError(f"'distinct particles' = {distinct} for a sample of {len(rows)}",
                             1)
    except InputError as e:
        raise e.named(name) if name else e
    frame = pd.DataFrame(np.array(rows, dtype=float), columns=["birth", "mutation", "death"])
    if contraction:
        results["contraction"] = contraction
    frame.attrs.update({"settings": settings, "defaults": defaults, "results": results,
                        "version": version})
    return frame


def read_sample(path):
    """The final sample at path (see parse_sample), read as TextInput bounds it."""
    with TextInput(path) as source:
        return parse_sample(source, str(path))
