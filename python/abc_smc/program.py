"""Running the program from Python: keyword arguments become its options,
and the run's final sample comes back as `read` gives it."""

import os
import subprocess
import tempfile

from .errors import RunError

# Options that take no value.
FLAGS = {"quiet", "replace-db", "finish"}
# Options that print something instead of running.
NOT_RUNS = {"help", "version", "h"}


def repository():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def find_program(program=None):
    """The program to run: the one given, else $ABC_SMC, else the build in
    this repository (build/driver/abc_smc)."""
    path = program or os.environ.get("ABC_SMC") or os.path.join(repository(), "build",
                                                                   "driver", "abc_smc")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise FileNotFoundError(f"no abc_smc program at {path}: give program=PATH or set "
                                f"ABC_SMC")
    return path


def option_value(name, value):
    if isinstance(value, bool):
        raise TypeError(f"{name}: True or False is for the flags {', '.join(sorted(FLAGS))}")
    if isinstance(value, (list, tuple)):
        return ",".join(option_value(name, v) for v in value)
    if isinstance(value, float):
        return repr(value)  # the shortest text that reads back as the same binary64
    if isinstance(value, (int, str, os.PathLike)):
        return os.fspath(value) if isinstance(value, os.PathLike) else str(value)
    raise TypeError(f"{name}: {type(value).__name__} is not an option value "
                    f"(give a number, a text, or a list of numbers)")


def command_line(options):
    """The options as the program takes them: birth_prior=(2, 1) is
    --birth-prior 2,1, quiet=True is --quiet, None and False leave an
    option out."""
    args = []
    for key, value in options.items():
        name = key.replace("_", "-")
        if name in NOT_RUNS:
            raise ValueError(f"{key}: not a setting of a run")
        if value is None or value is False:
            continue
        if name in FLAGS:
            if value is not True:
                raise TypeError(f"{key}: a flag, True or False")
            args.append("--" + name)
            continue
        args += ["--" + name, option_value(key, value)]
    return args


def run(program=None, output=None, quiet=True, timeout=None, **options):
    """Runs abc_smc with these options and returns its final sample, as
    read() returns it (the notes the program wrote on standard error in
    attrs["notes"]). output: where the sample is kept; by default it goes
    to a temporary folder that is removed. Raises RunError when the program
    exits with a status other than 0 (2: options or data it refuses)."""
    from . import read

    path = find_program(program)
    with tempfile.TemporaryDirectory(prefix="abc_smc_run_") as folder:
        sample = os.fspath(output) if output is not None else os.path.join(folder, "sample.csv")
        args = [path] + command_line(dict(options, quiet=quiet)) + ["--output", sample]
        try:
            result = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RunError(None, f"no result within {timeout} s; the run was ended") from None
        lines = [line for line in result.stderr.splitlines() if line.strip()]
        if result.returncode != 0:
            errors = [line for line in lines if not line.startswith("abc_smc: note:")]
            raise RunError(result.returncode, (errors or lines or ["(no message)"])[0])
        frame = read(sample)
    frame.attrs["notes"] = lines
    return frame
