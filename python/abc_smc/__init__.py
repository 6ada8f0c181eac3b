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

from .errors import InputError, RunError
from .history import History, is_history, read_history
from .program import run
from .reading import TextInput, read_input
from .sample import parse_sample, read_sample
from .simulations import (is_simulations, is_spectra, parse_simulations, parse_spectra,
                          parse_types, read_simulations, read_spectra, read_types)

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
            return parse_sample(lines, path)
    raise InputError("not a file abc_smc writes: neither a final sample (--output), a "
                     "history (--db) nor the output of abc_smc simulate", name=path)
