"""Every failure reaches Python as gronfel.Error with the diagnostic's condition text."""

import errno
import os
from pathlib import Path

import pytest

import gronfel
from recordings import recording, sample_bytes

I16 = sample_bytes(4, [1, 2])

# (file bytes, text the diagnostic holds); each fails in read() and in convert().
READ_FAILURES = {
    "type code no number": (recording(4, I16, elements={(b"|CP", 4): b"x4"}),
                            'stoi: element 4 of "datyp marker" holds no number: "x4"'),
    "width out of range": (recording(4, I16, elements={(b"|CP", 5): b"2147483648"}),
                           'stoi: element 5 of "datyp marker" is out of range'),
    "flag no number": (recording(4, I16, elements={(b"|CR", 2): b""}),
                       'stoi: element 2 of "punit marker" holds no number'),
    "factor no number": (recording(4, I16, elements={(b"|CR", 3): b"abc"}),
                         'stod: element 3 of "punit marker" holds no number: "abc"'),
    "offset out of range": (recording(4, I16, elements={(b"|CR", 4): b"1e999"}),
                            'stod: element 4 of "punit marker" is out of range'),
    "scaling": (recording(4, I16, scaling=(b"0", b"2", b"0")),
                "( trafo == 0 && factor == 1.0 && offset == 0.0 ) || "
                "( trafo == 1 && factor != 1.0 && offset != 0.0 )"),
    "type code": (recording(9, I16), "dattype > 2 && dattype < 9"),
    "width u16": (recording(3, I16, elements={(b"|CP", 5): b"8"}),
                  "sizeof(unsigned short int)*8 == typesize"),
    "width f32": (recording(7, I16, elements={(b"|CP", 5): b"64"}), "sizeof(float)*8 == typesize"),
    "width f64": (recording(8, I16, elements={(b"|CP", 5): b"32"}),
                  "sizeof(double)*8 == typesize"),
    "buffer length": (recording(7, b"\0" * 6),
                      'datbuf.size()%sizeof(dattype) == 0 && "length of buffer is not a multiple '
                      'of size of datatype"'),
}

# Failures of the time axis: read() succeeds, the time and the table do not.
TIME_FAILURES = {
    "time step": ({(b"|CD", 2): b"s"}, 'stod: element 2 of "sampl marker" holds no number: "s"'),
    "time origin": ({(b"|Cb", 11): b"1e-400"},
                    'stod: element 11 of "minma marker" is out of range'),
}


@pytest.mark.parametrize("data, text", READ_FAILURES.values(), ids=READ_FAILURES.keys())
def test_read_and_convert_fail_with_the_condition_text(write, tmp_path, capfd, data, text):
    source = write(data)
    for attempt in (lambda: gronfel.read(source),
                    lambda: gronfel.convert(source, tmp_path / "out.txt")):
        with pytest.raises(gronfel.Error) as failure:
            attempt()
        assert text in str(failure.value)
        assert not str(failure.value).startswith("gronfel: ")
        assert not isinstance(failure.value, OSError)
    assert not (tmp_path / "out.txt").exists()
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("elements, text", TIME_FAILURES.values(), ids=TIME_FAILURES.keys())
def test_a_bad_time_axis_fails_the_time_and_the_table(write, tmp_path, elements, text):
    source = write(recording(4, I16, elements=elements))
    rec = gronfel.read(source)
    assert rec.values.shape == (2,)
    for attempt in (lambda: rec.time, lambda: rec.time_step,
                    lambda: rec.write_table(tmp_path / "out.txt"),
                    lambda: gronfel.convert(source, tmp_path / "out.txt")):
        with pytest.raises(gronfel.Error) as failure:
            attempt()
        assert text in str(failure.value)
    assert not (tmp_path / "out.txt").exists()


@pytest.mark.parametrize("elements, text", TIME_FAILURES.values(), ids=TIME_FAILURES.keys())
def test_a_bad_time_axis_fails_to_pandas(write, elements, text):
    pytest.importorskip("pandas")
    rec = gronfel.read(write(recording(4, I16, elements=elements)))
    with pytest.raises(gronfel.Error) as failure:
        rec.to_pandas()
    assert text in str(failure.value)


def unreadable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = tmp_path / "locked.dat"
    path.write_bytes(recording(4, I16))
    path.chmod(0)
    return path


def looping(tmp_path):
    path = tmp_path / "loop.dat"
    path.symlink_to(path)
    return path


# (the input made in the test's folder, the OSError subclass, errno, text of the diagnostic).
SYSTEM_FAILURES = {
    "missing": (lambda tmp: tmp / "no such.dat", FileNotFoundError, errno.ENOENT,
                'fin.good() && "failed to open file"'),
    "unreadable": (unreadable, PermissionError, errno.EACCES, "Permission denied"),
    "a folder": (lambda tmp: tmp, IsADirectoryError, errno.EISDIR, "cannot read"),
    "below a file": (lambda tmp: Path(__file__) / "x.dat", NotADirectoryError, errno.ENOTDIR,
                     "Not a directory"),
    "a link loop": (looping, None, errno.ELOOP, "Too many levels of symbolic links"),
}
OS_ERROR_CLASSES = (FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError)


@pytest.mark.parametrize("make, kind, number, text", SYSTEM_FAILURES.values(),
                         ids=SYSTEM_FAILURES.keys())
def test_an_input_that_cannot_be_read_is_the_os_error_of_its_errno(tmp_path, make, kind, number,
                                                                  text):
    source = make(tmp_path)
    for attempt in (lambda: gronfel.read(source),
                    lambda: gronfel.convert(source, tmp_path / "out.txt")):
        with pytest.raises(gronfel.SystemFailure) as failure:
            attempt()
        error = failure.value
        assert isinstance(error, gronfel.Error) and isinstance(error, OSError)
        assert error.errno == number and error.filename == str(source)
        assert str(error).startswith(f"{source}: ") and text in str(error)
        others = [c for c in OS_ERROR_CLASSES if c is not kind]
        assert not isinstance(error, tuple(others))
        if kind is not None:
            assert isinstance(error, kind)
    assert not (tmp_path / "out.txt").exists()


@pytest.mark.parametrize("target", ["missing/out.txt", "."], ids=["no folder", "a folder"])
def test_an_unwritable_output_is_an_os_error(write, tmp_path, target):
    source = write(recording(4, I16))
    output = tmp_path / target
    for attempt in (lambda: gronfel.read(source).write_table(output),
                    lambda: gronfel.convert(source, output)):
        with pytest.raises(gronfel.Error) as failure:
            attempt()
        assert isinstance(failure.value, OSError) and failure.value.errno != 0
        assert "cannot write" in str(failure.value)
        assert str(output) in str(failure.value)
    assert sorted(os.listdir(tmp_path)) == ["input0.dat"]


def test_errors_survive_pickling(tmp_path):
    import pickle

    with pytest.raises(gronfel.SystemFailure) as failure:
        gronfel.read(tmp_path / "missing")
    copy = pickle.loads(pickle.dumps(failure.value))
    assert type(copy) is gronfel.FileNotFound
    assert (str(copy), copy.errno, copy.filename) == (str(failure.value), errno.ENOENT,
                                                      str(tmp_path / "missing"))
    memory = pickle.loads(pickle.dumps(gronfel.OutOfMemory("in.dat: out of memory", "in.dat")))
    assert isinstance(memory, MemoryError)
    assert (type(memory), str(memory), memory.filename) == (gronfel.OutOfMemory,
                                                            "in.dat: out of memory", "in.dat")


def test_a_path_with_a_null_byte_is_refused():
    with pytest.raises(ValueError):
        gronfel.read("a\0b")


class BytesPath:
    """An os.PathLike that gives bytes, as os.fspath allows."""

    def __init__(self, path):
        self.path = bytes(path)

    def __fspath__(self):
        return self.path


# (call on the input and the output path, exception or None for a table at the output).
PATH_ARGUMENTS = {
    "write_table to bytes": (lambda i, o: gronfel.read(i).write_table(bytes(o)), None),
    "write_table to bytes PathLike": (lambda i, o: gronfel.read(i).write_table(BytesPath(o)), None),
    "convert to bytes": (lambda i, o: gronfel.convert(i, bytes(o)), None),
    "convert from and to bytes PathLike": (lambda i, o: gronfel.convert(BytesPath(i), BytesPath(o)),
                                           None),
    "read NUL": (lambda i, o: gronfel.read(str(i) + "\0x"), ValueError),
    "read bytes NUL": (lambda i, o: gronfel.read(bytes(i) + b"\0x"), ValueError),
    "convert input NUL": (lambda i, o: gronfel.convert(str(i) + "\0", o), ValueError),
    "convert output NUL": (lambda i, o: gronfel.convert(i, bytes(o) + b"\0"), ValueError),
    "write_table NUL": (lambda i, o: gronfel.read(i).write_table(str(o) + "\0"), ValueError),
    "read a number": (lambda i, o: gronfel.read(3), TypeError),
    "convert to a number": (lambda i, o: gronfel.convert(i, 3.5), TypeError),
    "write_table to None": (lambda i, o: gronfel.read(i).write_table(None), TypeError),
}


@pytest.mark.parametrize("call, expected", PATH_ARGUMENTS.values(), ids=PATH_ARGUMENTS.keys())
def test_paths_as_bytes_or_path_like_and_arguments_that_are_no_path(write, tmp_path, call,
                                                                    expected):
    source = write(recording(4, I16))
    gronfel.convert(source, tmp_path / "reference.txt")
    output = tmp_path / "out.txt"
    if expected is None:
        call(source, output)
        assert output.read_bytes() == (tmp_path / "reference.txt").read_bytes()
    else:
        with pytest.raises(expected):
            call(source, output)
        assert not output.exists()


def test_a_file_name_that_is_not_utf8(write, tmp_path):
    source = write(recording(4, I16), name=os.fsdecode(b"caf\xe9 \xff.dat"))
    for given in (source, os.fsencode(source)):
        assert gronfel.read(given).values.shape == (2,)
    missing = tmp_path / os.fsdecode(b"missing \xe9.dat")
    with pytest.raises(gronfel.SystemFailure) as failure:
        gronfel.read(os.fsencode(missing))
    assert failure.value.filename == str(missing) and "\udce9" in failure.value.filename
    assert str(missing) in str(failure.value)
    assert b"missing \xe9.dat" in os.fsencode(str(failure.value))


# Each call on a recording under ever larger address space limits, in a child so that its limit
# and its heap stay its own; prints "CALL OUTCOME" a line.
LIMITED_RUNS = r"""
import resource, sys
import gronfel
import numpy  # loaded before the limits, as pybind11 would load it on the first array
import pandas

source, output = sys.argv[1:]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
CALLS = {
    "read": lambda rec: gronfel.read(source).values,
    "time": lambda rec: rec.time,
    "to_pandas": lambda rec: rec.to_pandas(),
    "write_table": lambda rec: rec.write_table(output),
    "convert": lambda rec: gronfel.convert(source, output),
}


def address_space():
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmSize:"))
    return int(line.split()[1]) * 1024


for mib in [0, 1, 2, 4] + list(range(8, 257, 8)):
    for name, call in CALLS.items():
        rec = gronfel.read(source)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (mib << 20), hard))
        try:
            call(rec)
            outcome = "complete"
        except gronfel.Error as error:
            kind = "MemoryError" if isinstance(error, MemoryError) else "Error"
            outcome = f"{kind} {error}"
        except MemoryError:
            outcome = "bare MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        del rec
        print(name, outcome)
"""


def test_out_of_memory_is_a_memory_error_naming_the_input_from_every_call(write, tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers need the whole address space")
    pytest.importorskip("pandas")
    import subprocess
    import sys

    import numpy as np

    source = write(recording(4, sample_bytes(4, np.arange(4_000_000) % 30000)), name="in put.dat")
    result = subprocess.run([sys.executable, "-c", LIMITED_RUNS, str(source), tmp_path / "out.txt"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcomes = {}
    for line in result.stdout.splitlines():
        call, outcome = line.split(" ", 1)
        outcomes.setdefault(call, set()).add(outcome)
    named = f"MemoryError {source}: out of memory"
    for call, seen in outcomes.items():
        assert seen <= {"complete", named}, call
        assert "complete" in seen, call
    for call in ("read", "time", "to_pandas", "convert"):
        assert named in outcomes[call], call


def test_the_memory_checks_refusal_is_out_of_memory_naming_the_input(tmp_path):
    # A sparse file of twice the machine's memory in 16-bit samples: four times as many bytes of
    # values, refused before any is decoded.
    physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    head = recording(4, b"").split(b"|CS,")[0] + b"|CS,1," + str(2 * physical).encode() + b",1,"
    source = tmp_path / "huge.dat"
    with open(source, "wb") as huge:
        huge.write(head)
        huge.truncate(len(head) + 2 * physical)
        huge.seek(0, os.SEEK_END)
        huge.write(b";")
    with pytest.raises(gronfel.OutOfMemory) as failure:
        gronfel.read(source)
    assert isinstance(failure.value, MemoryError) and failure.value.filename == str(source)
    assert str(failure.value).startswith(f"{source}: out of memory: the input needs about ")
    assert len(gronfel.read(source, -3)) == 3


# The views of the blocks under ever larger address space limits, as above; a data block of 2 MB
# to copy.
LIMITED_VIEWS = r"""
import resource, sys
import gronfel

source = sys.argv[1]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
rec = gronfel.read(source, 0, 0)
with open("/proc/self/status") as status:
    used = int(next(line for line in status if line.startswith("VmSize:")).split()[1]) * 1024
for mib in (0, 1, 2, 3, 4, 6, 8, 12, 16, 32, 64):
    for name in ("segments", "elements"):
        resource.setrlimit(resource.RLIMIT_AS, (used + (mib << 20), hard))
        try:
            getattr(rec, name)
            outcome = "complete"
        except gronfel.Error as error:
            kind = "MemoryError" if isinstance(error, MemoryError) else "Error"
            outcome = f"{kind} {error}"
        except MemoryError:
            outcome = "bare MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(name, outcome)
"""


def test_the_views_of_the_blocks_out_of_memory_name_the_input(write):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers need the whole address space")
    import subprocess
    import sys

    source = write(recording(4, bytes(2 << 20)), name="in put.dat")
    result = subprocess.run([sys.executable, "-c", LIMITED_VIEWS, str(source)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    outcomes = {}
    for line in result.stdout.splitlines():
        call, outcome = line.split(" ", 1)
        outcomes.setdefault(call, set()).add(outcome)
    assert outcomes == {name: {"complete", f"MemoryError {source}: out of memory"}
                        for name in ("segments", "elements")}
