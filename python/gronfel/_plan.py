"""Which files a batch converts, and to which tables: decided before any work starts."""

import fnmatch
import os
import re
import stat
from pathlib import Path

TABLE_SUFFIX = ".txt"
# The converter's temporary tables, named .NAME.gronfel-XXXXXX while they are written.
_TEMPORARY = re.compile(r"^\..*\.gronfel-[A-Za-z0-9]{6}$")
# How every table begins: the time column's title right-aligned in 25 characters.
_TABLE_START = b" " * 21 + b"Time"


class Plan:
    """inputs: (input, table) pairs to convert; skipped: those whose table is newer;
    failures: (path, reason) for entries that could not be looked at; collisions: table to the
    inputs that would all write it; foreign: files at a table's path that are no table."""

    def __init__(self):
        self.inputs = []
        self.skipped = []
        self.failures = []
        self.collisions = {}
        self.foreign = []

    def tables(self):
        """Every table of the plan, those of the skipped inputs included."""
        return [table for _, table in self.inputs] + [table for _, table in self.skipped]


def table_path(input_path, root, output_dir):
    """The table of an input: beside it, or at the same place below output_dir."""
    if output_dir is None:
        return input_path.with_suffix(TABLE_SUFFIX)
    return (output_dir / input_path.relative_to(root)).with_suffix(TABLE_SUFFIX)


def _matching_entries(root, pattern, failures):
    """Every entry below root whose name matches, folders excepted; folders that cannot be listed
    go to failures."""

    def unlisted(error):
        failures.append((Path(error.filename), f"cannot list: {error.strerror}"))

    for folder, folders, names in os.walk(root, onerror=unlisted):
        folders.sort()
        for name in sorted(names):
            # A link to a folder is listed among the folders, a dangling one among the files.
            if fnmatch.fnmatchcase(name, pattern) and not _TEMPORARY.match(name):
                path = Path(folder) / name
                if path.is_symlink() and not path.exists():
                    failures.append((path, f"a symbolic link to {os.readlink(path)}, which does "
                                           "not exist"))
                else:
                    yield path


def _is_newer(table, input_path):
    try:
        return table.stat().st_mtime_ns > input_path.stat().st_mtime_ns
    except OSError:
        return False


def _is_foreign(path):
    """Whether a regular file is at path (through links) that is not a table; what cannot be
    read counts as not a table. Folders, devices and FIFOs are the converter's to judge."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    except OSError:
        return path.is_file()
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return False
        return os.pread(descriptor, len(_TABLE_START), 0) != _TABLE_START
    except OSError:
        return True
    finally:
        os.close(descriptor)


def plan(root, pattern, output_dir=None, skip_existing=False, overwrite=False):
    """The plan for every file below root matching pattern. Absolute paths, so that workers on
    other machines or in other folders find the same files. A file at a table's path that is no
    table is replaced only with overwrite."""
    root = Path(root).resolve()
    output_dir = None if output_dir is None else Path(output_dir).resolve()
    result = Plan()
    found = list(_matching_entries(root, pattern, result.failures))
    tables = {path: table_path(path, root, output_dir) for path in found}
    written = set(tables.values())
    writers = {}
    for path in found:
        # What a batch writes is never one of its inputs, this run's or an earlier one's.
        if path in written or (output_dir is not None and output_dir in path.parents):
            continue
        writers.setdefault(tables[path], []).append(path)
    for table, inputs in writers.items():
        if len(inputs) > 1:
            result.collisions[table] = inputs
        elif not overwrite and _is_foreign(table):
            result.foreign.append(table)
        elif skip_existing and _is_newer(table, inputs[0]):
            result.skipped.append((inputs[0], table))
        else:
            result.inputs.append((inputs[0], table))
    return result
