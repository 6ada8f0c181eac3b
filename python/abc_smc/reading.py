"""Reading a text file abc_smc wrote, bounded: the file is read in pieces,
no line may be longer than the lines of its kind the program writes, and
each reader stops at the most lines such a file holds. So a device that
never ends (/dev/zero), an endless standard input or a FIFO that nothing
writes to is refused at once, naming the bound, instead of filling the
memory or waiting for ever.

The bounds, from the program's own limits:
- a line: 64 KiB (LINE_BYTES), more than any line the program writes but
  for the counts of a types file or a spectrum, one count per type: at most
  11 bytes per type (ten digits and a blank) of at most 10^8 types
  (--population-limit at most), COUNTS_LINE_BYTES;
- a final sample: as many rows as its '# particles' line says, at most
  10^6 (--particles at most), under at most 10,000 '#' lines;
- the printed output of a run: at most 10^6 progress lines and 10^6
  particles;
- the rows of `simulate`: as many as its '# replicates' line says, times
  the particles of a --from sample;
- a types file: at most 10^8 counts.
A byte 0 is refused wherever it appears: no file the program writes holds
one."""

import os
import stat
import sys

from .errors import InputError

LINE_BYTES = 1 << 16
MOST_TYPES = 100_000_000
COUNTS_LINE_BYTES = 11 * MOST_TYPES + 64
MOST_PARTICLES = 1_000_000
MOST_ITERATIONS = 1_000_000
HEAD_LINES = 10_000
CHUNK = 1 << 16

# Files written before this version carry no end mark ('# rows = N' as
# their last line); every later one does, and its readers require it.
END_MARKS_SINCE = (0, 3, 0)
END_MARK = "# rows = "


def open_input(path, name):
    """A binary stream of the file at path. A FIFO is opened without waiting
    for a writer: with none, the first read finds the end at once."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise InputError(f"cannot read it: {e.strerror}", name=name) from None
    st = os.fstat(fd)
    if stat.S_ISDIR(st.st_mode):
        os.close(fd)
        raise InputError("cannot read it: a folder, not a file", name=name)
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb", buffering=0), stat.S_ISFIFO(st.st_mode)


class TextInput:
    """The lines of a file (or of standard input, "-"), read in pieces.

    Iterating yields each line as text with its line end, as readlines()
    does; a line longer than `line_bytes` (which a reader may change once it
    knows the kind), a byte 0, or text that is not UTF-8 raises InputError
    naming the line. `peek(n)` gives the first bytes without taking them."""

    def __init__(self, path, name=None):
        self.name = name or ("standard input" if path == "-" else str(path))
        self.fifo = False
        if path == "-":
            self.raw = sys.stdin.buffer
            self.own = False
        else:
            self.raw, self.fifo = open_input(path, self.name)
            self.own = True
        self.buffer = bytearray()
        self.done = False
        self.started = False
        self.line_bytes = LINE_BYTES
        self.number = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.own:
            self.raw.close()
            self.own = False

    def fill(self):
        """Reads one more piece; False at the end."""
        if self.done:
            return False
        try:
            piece = self.raw.read(CHUNK)
        except OSError as e:
            raise InputError(f"cannot read it: {e.strerror}", name=self.name) from None
        if not piece:
            self.done = True
            if not self.started and self.fifo:
                raise InputError("a FIFO that nothing writes to (no writer): nothing to read",
                                 name=self.name)
            return False
        self.started = True
        if b"\0" in piece:
            raise InputError("cannot read it: it holds a byte 0, which no text file does",
                             self.number + 1 + self.buffer.count(b"\n")
                             + piece[:piece.index(b"\0")].count(b"\n"), self.name)
        self.buffer += piece
        return True

    def peek(self, n):
        while len(self.buffer) < n and self.fill():
            pass
        return bytes(self.buffer[:n])

    def __iter__(self):
        start = 0  # where the line being read begins
        scanned = 0  # of it, the bytes searched for its end already
        while True:
            end = self.buffer.find(b"\n", start + scanned)
            if end < 0:
                scanned = len(self.buffer) - start
                if scanned > self.line_bytes:
                    self.too_long()
                del self.buffer[:start]
                start = 0
                if self.fill():
                    continue
                if self.buffer:
                    line = bytes(self.buffer)
                    self.buffer.clear()
                    yield self.text(line)
                return
            if end - start > self.line_bytes:
                self.too_long()
            line = bytes(self.buffer[start:end + 1])
            start, scanned = end + 1, 0
            yield self.text(line)

    def text(self, line):
        self.number += 1
        try:
            return line.decode("utf-8")
        except UnicodeDecodeError:
            raise InputError("cannot read it: not UTF-8 text", self.number, self.name) from None

    def too_long(self):
        raise InputError(f"longer than {self.line_bytes} bytes, more than any line of this "
                         f"kind abc_smc writes", self.number + 1, self.name)


def read_input(path, name=None):
    """Every line of the file at path, bounded as TextInput bounds them; the
    readers that know a file's kind bound its count of lines."""
    with TextInput(path, name) as source:
        return list(source)


def too_many(what, most, line):
    return InputError(f"more {what} than {most:,}, more than such a file holds", line)


def version_of(first_line):
    """The program's version on a file's first line ('# abc_smc 0.3.0 ...'), as
    a tuple of numbers, or None."""
    words = first_line.split()
    if len(words) < 3 or words[:2] != ["#", "abc_smc"]:
        return None
    try:
        return tuple(int(part) for part in words[2].split("."))
    except ValueError:
        return None


def needs_end_mark(version):
    """Whether a file of this version must close with its end mark: all but
    those that name a version before end marks."""
    return version is None or version >= END_MARKS_SINCE


def end_mark(line):
    """The count of an end mark line ('# rows = N'), or None for another line."""
    if not line.startswith(END_MARK):
        return None
    digits = line[len(END_MARK):]
    return int(digits) if digits.isascii() and digits.isdigit() else -1


def end_mark_at(line, number, expected):
    """The count of the end mark on a '#' line where only rows or it may
    stand; any other line there raises InputError."""
    mark = end_mark(line)
    if mark is None:
        raise InputError(f"expected {expected} or the end mark, got {line[:80]!r}", number)
    return mark


def check_end(mark, count, lines_read, ended_with_newline, needed, what, ours=True):
    """Raises InputError unless the file closed as it should: with the end mark
    saying `count` where one is needed (or was written), and, for a file the
    program wrote (`ours`), with a line end after its last line (a file cut
    inside its last number has none)."""
    end = lines_read + 1
    if mark is None and needed:
        raise InputError(f"ends before its end mark '{END_MARK}{count}': the file is cut short",
                         end)
    if mark is not None and mark != count:
        raise InputError(f"its end mark says {mark} {what}, and it holds {count}: the file is "
                         "cut short or edited", lines_read)
    if ours and lines_read and not ended_with_newline:
        raise InputError("its last line ends without a line end: the file is cut short",
                         lines_read)
