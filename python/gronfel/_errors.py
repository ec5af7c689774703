"""The exceptions of the gronfel module."""


class Error(Exception):
    """A recording that cannot be read or converted; str() is the diagnostic."""


class SystemFailure(Error, OSError):
    """A failure of the system (a missing file, a full disk): also an OSError with errno and
    filename, while str() stays the diagnostic."""

    def __init__(self, message, errno, filename):
        super().__init__(errno, _strerror(errno), filename)
        self.message = message

    def __str__(self):
        return self.message

    def __reduce__(self):
        return type(self), (self.message, self.errno, self.filename)


# Shown as gronfel.Error in tracebacks, where users look for it.
Error.__module__ = SystemFailure.__module__ = "gronfel"


def _strerror(errno):
    import os

    return os.strerror(errno)
