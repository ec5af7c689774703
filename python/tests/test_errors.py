"""Every failure reaches Python as gronfel.Error with the diagnostic's condition text."""

import errno
import os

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


def test_a_missing_input_is_an_os_error(tmp_path):
    missing = tmp_path / "no such.dat"
    for attempt in (lambda: gronfel.read(missing),
                    lambda: gronfel.convert(missing, tmp_path / "out.txt")):
        with pytest.raises(gronfel.SystemFailure) as failure:
            attempt()
        error = failure.value
        assert isinstance(error, gronfel.Error) and isinstance(error, OSError)
        assert error.errno == errno.ENOENT and error.filename == str(missing)
        assert 'fin.good() && "failed to open file"' in str(error)


def test_an_input_that_cannot_be_read_is_an_os_error(tmp_path):
    with pytest.raises(OSError) as failure:
        gronfel.read(tmp_path)
    assert isinstance(failure.value, gronfel.Error)
    assert failure.value.errno == errno.EISDIR and failure.value.filename == str(tmp_path)
    assert "cannot read" in str(failure.value) and str(tmp_path) in str(failure.value)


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
    assert type(copy) is gronfel.SystemFailure
    assert (str(copy), copy.errno, copy.filename) == (str(failure.value), errno.ENOENT,
                                                      str(tmp_path / "missing"))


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


# Reads and converts under ever larger address space limits, in a child so that its limit and
# its heap stay its own; prints one outcome a line.
LIMITED_RUNS = r"""
import resource, sys
import gronfel
import numpy  # loaded before the limits, as pybind11 would load it on the first array

source, output = sys.argv[1:]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)


def address_space():
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmSize:"))
    return int(line.split()[1]) * 1024


for mib in range(8, 257, 8):
    for attempt in (lambda: gronfel.read(source).values, lambda: gronfel.convert(source, output)):
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (mib << 20), hard))
        try:
            attempt()
            outcome = "complete"
        except gronfel.Error as error:
            outcome = str(error)
        except MemoryError:
            outcome = "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(outcome)
"""


def test_out_of_memory_names_the_input(write, tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers need the whole address space")
    import subprocess
    import sys

    import numpy as np

    source = write(recording(4, sample_bytes(4, np.arange(4_000_000) % 30000)), name="in put.dat")
    result = subprocess.run([sys.executable, "-c", LIMITED_RUNS, str(source), tmp_path / "out.txt"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcomes = result.stdout.splitlines()
    assert set(outcomes) <= {"complete", f"{source}: out of memory", "MemoryError"}
    assert "complete" in outcomes and f"{source}: out of memory" in outcomes
