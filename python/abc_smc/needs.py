"""What the package needs besides Python itself: numpy and pandas (and
matplotlib for the tools' figures), Debian's python3-numpy, python3-pandas
and python3-matplotlib, which another Python first on the PATH may lack."""

import importlib.util
import sys

DEBIAN = {"numpy": "python3-numpy", "pandas": "python3-pandas",
          "matplotlib": "python3-matplotlib"}


def missing(names):
    """The packages of names this Python cannot import."""
    return [name for name in names if importlib.util.find_spec(name) is None]


def lacking(names, who="abc_smc"):
    """Why `who` cannot run on this Python, or None when it can."""
    gone = missing(names)
    if not gone:
        return None
    return (f"{who} needs {' and '.join(gone)}, which this Python ({sys.executable}) lacks "
            f"(Debian: {', '.join(DEBIAN[name] for name in gone)}); run it with "
            f"/usr/bin/python3")
