"""The exceptions of the gronfel module."""

import errno as _errno
import os as _os


class Error(Exception):
    """A recording that cannot be read or converted; str() is the diagnostic."""


class SystemFailure(Error, OSError):
    """A failure of the system (a missing file, a full disk): also an OSError with errno and
    filename, while str() stays the diagnostic."""

    def __init__(self, message, errno, filename):
        super().__init__(errno, _os.strerror(errno), filename)
        self.message = message

    def __str__(self):
        return self.message

    def __reduce__(self):
        return system_failure, (self.message, self.errno, self.filename)


class FileNotFound(SystemFailure, FileNotFoundError):
    """The file does not exist."""


class PermissionDenied(SystemFailure, PermissionError):
    """The file may not be read or written."""


class IsADirectory(SystemFailure, IsADirectoryError):
    """A folder where a file was expected."""


class NotADirectory(SystemFailure, NotADirectoryError):
    """A file where a folder of the path was expected."""


class OutOfMemory(Error, MemoryError):
    """Not enough memory for the recording named in the text and in filename."""

    def __init__(self, message, filename=None):
        super().__init__(message)
        self.filename = filename

    def __reduce__(self):
        return type(self), (str(self), self.filename)


class IncompleteWarning(UserWarning):
    """The file is cut short or holds no samples: it was read or converted all the same, and the
    text says what is wrong and how many sample bytes were converted."""


class ChannelsWarning(UserWarning):
    """The file holds several channel names before its samples: only the first channel was read
    or converted, and the text says how many there are and which one it was. Not an
    IncompleteWarning, so that filters of that one keep their meaning."""


# The subclass of OSError that Python itself raises for each errno.
_BY_ERRNO = {
    _errno.ENOENT: FileNotFound,
    _errno.EACCES: PermissionDenied,
    _errno.EPERM: PermissionDenied,
    _errno.EISDIR: IsADirectory,
    _errno.ENOTDIR: NotADirectory,
}


def system_failure(message, errno, filename):
    """The SystemFailure for errno, of the built-in OSError subclass Python gives it; running out
    of memory is OutOfMemory, a MemoryError."""
    if errno == _errno.ENOMEM:
        return OutOfMemory(message, filename)
    return _BY_ERRNO.get(errno, SystemFailure)(message, errno, filename)


# Shown as gronfel.Error in tracebacks, where users look for it.
for _class in (Error, SystemFailure, FileNotFound, PermissionDenied, IsADirectory, NotADirectory,
               OutOfMemory, IncompleteWarning, ChannelsWarning):
    _class.__module__ = "gronfel"
