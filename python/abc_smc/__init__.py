"""The results of abc_smc in Python, without reading its file formats.

    import abc_smc
    sample = abc_smc.read("posterior.csv")      # a DataFrame: birth, mutation, death
    sample.attrs["settings"]["particles"]       # the run's settings, as text
    history = abc_smc.read("run.db")            # every population, with weights
    sims = abc_smc.read("predictive.csv")       # the rows of abc_smc simulate
    sample = abc_smc.run(particles=200, types=40, diversity=0.9)

Pure Python over numpy and pandas; importable from the source tree (put
its python/ folder on sys.path), nothing to install.
"""

import itertools

from .needs import lacking

# Every reader returns numpy arrays and pandas frames: without them the
# first read would fail deep inside with a bare module name.
_lacking = lacking(("numpy", "pandas"))
if _lacking:
    raise ImportError(_lacking)

from .errors import InputError, RunError  # noqa: E402
from .history import History, is_history, read_history  # noqa: E402
from .program import run  # noqa: E402
from .reading import TextInput, read_input  # noqa: E402
from .sample import parse_sample, read_sample  # noqa: E402
from .simulations import (is_simulations, is_spectra, parse_simulations,  # noqa: E402
                          parse_spectra, parse_types, read_simulations, read_spectra, read_types)

__all__ = ["read", "run", "History", "InputError", "RunError", "read_sample", "read_history",
           "read_simulations", "read_spectra", "read_types", "parse_sample",
           "parse_simulations", "parse_spectra", "parse_types", "read_input", "TextInput"]


def read(path):
    """What abc_smc wrote at path, told by its content:

    - a final sample (--output): a DataFrame of birth, mutation and death,
      the settings in attrs["settings"] (name -> value text), the results in
      attrs["results"] (iterations, final tolerance, died-out share, ...);
    - a history (--db): a History of every population with its weights,
      the iteration records, the run record and the settings;
    - the output of `abc_smc simulate`: a DataFrame of its rows, with its
      settings, the observed data and what the rates were in attrs.

    Anything else, or such a file cut short or damaged, raises InputError
    naming the file and, where it can, the line. A text file is read in
    pieces within the bounds its kind can hold (abc_smc.reading)."""
    path = str(path)
    if is_history(path):
        return read_history(path)
    problem = None
    with TextInput(path) as source:
        lines = iter(source)
        first = next(lines, None)
        if first is not None:
            lines = itertools.chain([first], lines)
        if first is not None and is_simulations(first):
            return parse_simulations(lines, path)
        if first is not None and is_spectra(first):
            # Counts per type hold no rates: read them as what they are.
            raise InputError("holds the individuals per type of `abc_smc simulate --counts`, "
                             "not a sample: read it with abc_smc.read_spectra", name=path)
        if first is not None and first.lstrip("\ufeff").startswith("#"):
            try:
                return parse_sample(lines, path)
            except InputError as e:
                problem = e
    # Not a sample: perhaps a types file, read again (a regular file; what a
    # FIFO or a device gave is gone).
    if is_types(path):
        raise InputError("holds individuals per type, a types file, not a file abc_smc "
                         "writes: read it with abc_smc.read_types", name=path)
    if problem is not None:
        raise problem
    raise InputError("not a file abc_smc writes: neither a final sample (--output), a "
                     "history (--db) nor the output of abc_smc simulate", name=path)


def is_types(path):
    """Whether the regular file at path is a types file: counts and comments
    alone."""
    import os
    import stat

    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return False
        read_types(path)
    except (OSError, InputError):
        return False
    return True
