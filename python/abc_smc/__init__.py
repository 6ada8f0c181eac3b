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

from .needs import lacking

# Every reader returns numpy arrays and pandas frames: without them the
# first read would fail deep inside with a bare module name.
_lacking = lacking(("numpy", "pandas"))
if _lacking:
    raise ImportError(_lacking)

from .errors import InputError, RunError  # noqa: E402
from .history import History, is_history, read_history  # noqa: E402
from .program import run  # noqa: E402
from .sample import parse_sample, read_sample  # noqa: E402
from .simulations import (is_simulations, is_spectra, parse_simulations,  # noqa: E402
                          parse_spectra, parse_types, read_simulations, read_spectra, read_types)
from .sample import read_lines  # noqa: E402

__all__ = ["read", "run", "History", "InputError", "RunError", "read_sample", "read_history",
           "read_simulations", "read_spectra", "read_types", "parse_sample",
           "parse_simulations", "parse_spectra", "parse_types"]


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
    naming the file and, where it can, the line."""
    path = str(path)
    if is_history(path):
        return read_history(path)
    lines = read_lines(path)
    if is_simulations(lines):
        return parse_simulations(lines, path)
    if is_spectra(lines):
        # Counts per type hold no rates: read them as what they are.
        raise InputError("holds the individuals per type of `abc_smc simulate --counts`, "
                         "not a sample: read it with abc_smc.read_spectra", name=path)
    if lines and lines[0].lstrip("\ufeff").startswith("#"):
        try:
            return parse_sample(lines, path)
        except InputError:
            if not is_types(lines):
                raise
    if is_types(lines):
        raise InputError("holds individuals per type, a types file, not a file abc_smc "
                         "writes: read it with abc_smc.read_types", name=path)
    raise InputError("not a file abc_smc writes: neither a final sample (--output), a "
                     "history (--db) nor the output of abc_smc simulate", name=path)


def is_types(lines):
    """Whether the lines are a types file: counts and comments alone."""
    try:
        parse_types(lines)
    except InputError:
        return False
    return True
