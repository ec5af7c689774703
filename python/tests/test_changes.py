"""An input that changes while the module reads or converts it ends in gronfel.Error naming it,
never in a signal: the reader reads the file with pread, which a shorter file cannot fault."""

import contextlib
import os
import time
import warnings

import numpy as np
import pytest

import gronfel
from recordings import recording

SAMPLES = np.arange(2_000_000, dtype=np.int64).astype("<i2").tobytes()


def truncate(path):
    os.truncate(path, path.stat().st_size // 2)


def extend(path):
    with open(path, "ab") as file:
        file.write(b"\0" * 4096)


def rewrite(path):
    # The same size and inode, other bytes: only the modification time tells.
    data = path.read_bytes()
    with open(path, "r+b") as file:
        file.write(data[::-1])


def rewrite_keeping_times(path):
    # As os.utime, cp -p and rsync -t leave it: size, times and inode as they were; only the
    # change time tells, set again until it has moved past a coarse clock's tick.
    before = path.stat()
    rewrite(path)
    deadline = time.monotonic() + 2
    while path.stat().st_ctime_ns == before.st_ctime_ns and time.monotonic() < deadline:
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        time.sleep(0.001)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = path.stat()
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)
    assert after.st_ctime_ns != before.st_ctime_ns, "the change time stood still for 2 s"


def replace(path):
    other = path.with_name("other.dat")
    other.write_bytes(path.read_bytes())
    os.replace(other, path)


CHANGES = {
    "truncated": truncate,
    "extended": extend,
    "rewritten": rewrite,
    "rewritten, times set back": rewrite_keeping_times,
    "replaced": replace,
}


def long_input(write, tail=b";"):
    path = write(recording(4, SAMPLES + (b"\x07" if tail == b"" else b""), tail=tail))
    # A second in the past, so that a rewrite now has another modification time.
    past = path.stat().st_mtime_ns - 1_000_000_000
    os.utime(path, ns=(past, past))
    return path


def assert_changed(failure, path):
    assert isinstance(failure.value, gronfel.Error)
    assert str(failure.value) == f"{path}: the input changed while it was read"


def assert_left_alone(folder, output):
    assert output.read_bytes() == b"old table"
    assert sorted(p.name for p in folder.iterdir() if p.name.startswith(".")) == []


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_an_input_changed_between_read_and_write_table(write, tmp_path, change):
    source = long_input(write)
    output = tmp_path / "out.txt"
    output.write_bytes(b"old table")
    rec = gronfel.read(source)
    change(source)
    with pytest.raises(gronfel.Error) as failure:
        rec.write_table(output, threads=4)
    assert_changed(failure, source)
    assert_left_alone(tmp_path, output)


@contextlib.contextmanager
def changing_on_the_warning(path, change):
    """The warning of a cut file, issued once the header is read and before a sample is decoded
    or written, changes the file: a change in the middle of the call, at a known point."""
    with warnings.catch_warnings():
        warnings.simplefilter("always", gronfel.IncompleteWarning)
        warnings.showwarning = lambda *arguments, **keywords: change(path)
        yield


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("threads", [1, 4])
def test_an_input_changed_while_read_decodes_it(write, change, threads):
    source = long_input(write, tail=b"")
    with changing_on_the_warning(source, change), pytest.raises(gronfel.Error) as failure:
        gronfel.read(source, threads=threads)
    assert_changed(failure, source)


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_an_input_changed_while_convert_writes_its_table(write, tmp_path, change):
    source = long_input(write, tail=b"")
    output = tmp_path / "out.txt"
    output.write_bytes(b"old table")
    with changing_on_the_warning(source, change), pytest.raises(gronfel.Error) as failure:
        gronfel.convert(source, output, threads=4)
    assert_changed(failure, source)
    assert_left_alone(tmp_path, output)
