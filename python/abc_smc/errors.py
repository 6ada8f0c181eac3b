"""The errors the package raises: a file that is not what it should be, and
a run of the program that failed."""


class InputError(ValueError):
    """A file that cannot be read, or is not a complete file of abc_smc.

    `name` is the file (or "standard input"), `line` the line at fault when
    there is one, `message` what is wrong there."""

    def __init__(self, message, line=None, name=None):
        self.message = message
        self.line = line
        self.name = name
        super().__init__(self._text())

    def _text(self):
        parts = [self.name] if self.name else []
        parts += [f"line {self.line}"] if self.line is not None else []
        return ": ".join(parts + [self.message])

    def named(self, name):
        """The same error, said of the file `name`."""
        return InputError(self.message, self.line, name)


class RunError(RuntimeError):
    """The program ended with a status other than 0; `status` is that status
    (negative: the signal that ended it) and `message` its first line of
    standard error."""

    def __init__(self, status, message):
        self.status = status
        self.message = message
        super().__init__(f"abc_smc exited with status {status}: {message}")
