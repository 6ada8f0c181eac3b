"""Writing the tools' files as the program writes its own: beside the name
and renamed into place, so that a failure never leaves a partial file under
it; and refusing an output that names an input, which the write would
destroy before it was read."""

import os
import stat
import tempfile


class UsageError(Exception):
    """A command line a tool cannot serve: status 2."""


def figure_format(path, option="--figure"):
    """The format the figure's extension names, refused unless matplotlib's
    canvas writes it: a PNG written under another name would mislead."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    accepted = sorted(FigureCanvasAgg.get_supported_filetypes())
    extension = os.path.splitext(path)[1][1:]
    if extension.lower() not in accepted:
        named = f"extension '.{extension}'" if extension else "no extension"
        raise UsageError(f"{option} {path}: {named} names no figure format; accepted: "
                         + ", ".join(accepted))
    return extension.lower()


def identities(path):
    """What a name leads to: the absolute path with its links and dots
    resolved and, for an existing file, its (device, inode)."""
    out = [("path", os.path.realpath(path))]
    try:
        st = os.stat(path)
        out.append(("inode", st.st_dev, st.st_ino))
    except OSError:
        pass
    return out


def refuse_inputs(outputs, inputs):
    """Raises UsageError when an output (option -> name) leads to an input
    (option -> name), or to the journal of one (a history's -wal, -shm or
    -journal file, which its reader needs)."""
    taken = {}
    for option, name in inputs.items():
        if name is None or name == "-":
            continue
        for key in identities(name):
            taken[key] = (option, name)
        for suffix in ("-wal", "-shm", "-journal"):
            for key in identities(name + suffix):
                taken.setdefault(key, (option + " journal", name + suffix))
    for option, name in outputs.items():
        if name is None or name == "-":
            continue
        hit = next((taken[key] for key in identities(name) if key in taken), None)
        if hit is not None:
            what, input_name = hit
            raise UsageError(f"{option} {name}: names the input {input_name} ({what}), which "
                             f"writing would destroy; accepted: another file")


def new_file_mode():
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def write_file(path, write):
    """Calls write(name) to write the file `path` and puts it in place.

    A regular file (or a new one) is written beside its name, synced, and
    renamed onto it, keeping the mode of the file it replaces; a link is
    followed and its target replaced. A device or a FIFO is written
    through, as a shell redirection would, since renaming over it would
    destroy it. On failure the temporary file is removed and what was at
    the name is untouched; the error (OSError or what write raised) goes
    on up."""
    target = os.path.realpath(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(f"{path} is a folder")
    if st is not None and not stat.S_ISREG(st.st_mode):
        write(target)
        return
    folder, leaf = os.path.split(target)
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(prefix="." + leaf + ".", dir=folder)
        os.close(fd)
        write(tmp)
        with open(tmp, "rb+") as f:
            os.fsync(f.fileno())
        os.chmod(tmp, stat.S_IMODE(st.st_mode) if st is not None else new_file_mode())
        os.replace(tmp, target)
    except OSError as e:
        # The temporary name is ours, not the user's: say it of the name given.
        if e.errno is None:
            raise
        raise OSError(e.errno, e.strerror, path) from None
    finally:
        if tmp is not None and os.path.exists(tmp):
            os.remove(tmp)


def write_text(path, text):
    def write(name):
        with open(name, "w", encoding="utf-8") as f:
            f.write(text)

    write_file(path, write)


def save_figure(fig, path, fmt, dpi):
    def write(name):
        try:
            fig.savefig(name, format=fmt, dpi=dpi)
        except OSError:
            raise
        except Exception as e:
            # Backends fail in their own ways (pgf without a LaTeX install
            # raises whatever it meets): all of them mean no figure.
            raise OSError(f"matplotlib cannot write {fmt}: {e}") from None

    write_file(path, write)
