"""Running the program from Python: keyword arguments become its options,
and the run's final sample comes back as `read` gives it."""

import os
import subprocess
import sys
import tempfile
import threading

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


def counts_file(counts, folder):
    """A types file in folder holding the individuals per type given from
    memory (a list, a tuple, a numpy array or a pandas Series)."""
    values = []
    for c in counts:
        if isinstance(c, bool) or not isinstance(c, (int, float)) and not hasattr(c, "__index__"):
            raise TypeError(f"types_file: {c!r} is not a count; give the individuals of each "
                            f"type as whole numbers")
        if c != int(c) or int(c) < 1:
            raise ValueError(f"types_file: {c!r} is not a count: counts are whole numbers of "
                             f"individuals, 1 or more")
        values.append(int(c))
    path = os.path.join(folder, "types.txt")
    with open(path, "w") as f:
        f.write("\n".join(str(v) for v in values) + "\n")
    return path


def iteration_text(line, number):
    """A progress line of standard output, with its fields named."""
    fields = line.split()
    if len(fields) != 9:
        return None
    return (f"abc_smc: iteration {number}: tolerance {fields[1]}, effective sample size "
            f"{fields[0]}, {fields[2]} live particles\n")


def follow(process, notes):
    """Shows the run's progress as it comes, on this process's standard
    error: each iteration's line once it ends, and the program's notes;
    keeps the notes in `notes`."""
    def iterations():
        for number, line in enumerate(process.stdout, 1):
            text = iteration_text(line, number)
            if text is None:
                break  # the final sample follows
            sys.stderr.write(text)
            sys.stderr.flush()
        for _ in process.stdout:
            pass

    def messages():
        for line in process.stderr:
            notes.append(line.rstrip("\n"))
            sys.stderr.write(line)
            sys.stderr.flush()

    readers = [threading.Thread(target=f, daemon=True) for f in (iterations, messages)]
    for r in readers:
        r.start()
    return readers


def run(program=None, output=None, quiet=True, timeout=None, **options):
    """Runs abc_smc with these options and returns its final sample, as
    read() returns it (the notes the program wrote on standard error in
    attrs["notes"]). output: where the sample is kept; by default it goes
    to a temporary folder that is removed. types_file: a file, or the
    individuals per type themselves (a list of counts). quiet=False shows
    each iteration and the program's notes on standard error as they come.
    Raises RunError when the program exits with a status other than 0 (2:
    options or data it refuses)."""
    from . import read

    path = find_program(program)
    with tempfile.TemporaryDirectory(prefix="abc_smc_run_") as folder:
        sample = os.fspath(output) if output is not None else os.path.join(folder, "sample.csv")
        counts = options.get("types_file")
        if counts is not None and not isinstance(counts, (str, bytes, os.PathLike)):
            options["types_file"] = counts_file(counts, folder)
        args = [path] + command_line(dict(options, quiet=quiet)) + ["--output", sample]
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL if quiet else subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        said = []
        readers = [] if quiet else follow(process, said)
        try:
            if quiet:
                said = process.communicate(timeout=timeout)[1].splitlines()
            else:
                process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise RunError(None, f"no result within {timeout} s; the run was ended") from None
        for r in readers:
            r.join()
        lines = [line for line in said if line.strip()]
        if process.returncode != 0:
            errors = [line for line in lines if not line.startswith("abc_smc: note:")]
            raise RunError(process.returncode, (errors or lines or ["(no message)"])[0])
        frame = read(sample)
    frame.attrs["notes"] = lines
    return frame
