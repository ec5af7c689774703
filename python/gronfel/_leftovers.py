"""The temporary tables that a killed run left beside the tables of a batch, removed before it
starts: the converter holds a lock on each while it writes it, so a file no one holds locked has
no writer."""

import errno
import fcntl
import os
import re
import stat
import struct

# Bytes of a table's name that the converter keeps in its temporary file's name.
_KEPT_NAME_BYTES = 200
# .NAME.gronfel-XXXXXX, with NAME the table's name as far as it is kept.
_TEMPORARY = re.compile(rb"^\.(.*)\.gronfel-[A-Za-z0-9]{6}$", re.DOTALL)
# struct flock: type, whence, start, length (0: to the end of the file), pid (0 for these locks).
_FLOCK = "hhqqi4x"


def _nobody_writes(descriptor):
    """Takes a read lock on the whole file, which any writer's lock would refuse."""
    lock = struct.pack(_FLOCK, fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0)
    try:
        fcntl.fcntl(descriptor, fcntl.F_OFD_SETLK, lock)
    except OSError as error:
        if error.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise
    return True


def _remove_if_left(path):
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY |
                             os.O_CLOEXEC)
    except OSError:
        return
    try:
        # Where locks cannot be taken the converter's writers could not either: the file stays.
        if stat.S_ISREG(os.fstat(descriptor).st_mode) and _nobody_writes(descriptor):
            os.unlink(path)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def remove_leftovers(tables):
    """Removes, in the folders of these tables, the temporary files of these tables that no
    writer holds."""
    names = {}
    for table in tables:
        kept = os.fsencode(table.name)[:_KEPT_NAME_BYTES]
        names.setdefault(os.fsencode(table.parent), set()).add(kept)
    for folder, kept_names in names.items():
        try:
            entries = os.listdir(folder)
        except OSError:  # a folder below --output-dir not made yet
            continue
        for entry in entries:
            found = _TEMPORARY.match(entry)
            if found and found.group(1) in kept_names:
                _remove_if_left(os.path.join(folder, entry))
