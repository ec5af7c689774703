"""Ranges of samples and threads: the same doubles as the whole read, on any number of threads."""

import numpy as np
import pytest

import gronfel
from recordings import SAMPLE_TYPES, SCALED, UNSCALED, expected_values, random_bytes, recording
from recordings import same_doubles

COUNT = 300_000  # enough samples for four threads of the reader and five chunks of the table
SIXTEEN_BIT = np.random.default_rng(5).integers(-32768, 32767, COUNT).astype("<i2").tobytes()


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("ranges") / "long.dat"
    path.write_bytes(recording(4, SIXTEEN_BIT))
    return path


BOUNDS = {
    "all": (None, None),
    "head": (0, 10),
    "last thousand": (-1000, None),
    "all but the last five": (None, -5),
    "middle": (123_457, 200_001),
    "stop before start": (10, 5),
    "at the end": (COUNT, None),
    "beyond the end": (COUNT + 10, COUNT + 20),
    "negative beyond the start": (-COUNT - 100, 3),
    "larger than any index": (5, 10**30),
    "smaller than any index": (-(10**30), 2),
    "numpy integers": (np.int64(-7), np.uint32(COUNT)),
}


@pytest.mark.parametrize("start, stop", BOUNDS.values(), ids=BOUNDS.keys())
def test_a_range_is_the_slice_of_the_whole_read(long_recording, start, stop):
    whole = gronfel.read(long_recording)
    part = gronfel.read(long_recording, start=start, stop=stop)
    selected = slice(start, stop)
    assert same_doubles(part.values, whole.values[selected])
    assert same_doubles(part.time, whole.time[selected])
    assert len(part) == len(whole.values[selected]) and part.sample_count == COUNT
    assert part.start == selected.indices(COUNT)[0]
    assert not part.values.flags.writeable and not part.time.flags.writeable


def test_time_of_a_range_is_its_index_in_the_recording_times_step_plus_origin(long_recording):
    part = gronfel.read(long_recording, -3)
    index = np.arange(COUNT - 3, COUNT, dtype=np.float64)
    assert same_doubles(part.time, index * 1e-4 + 0.25)


@pytest.mark.parametrize("start, stop, error", [(1.5, None, TypeError), (None, "3", TypeError),
                                                (None, None, None)])
def test_bounds_that_are_no_integers_are_refused_as_slices_refuse_them(long_recording, start,
                                                                       stop, error):
    if error is None:
        assert len(gronfel.read(long_recording, start, stop, threads=2)) == COUNT
        return
    with pytest.raises(error):
        gronfel.read(long_recording, start=start, stop=stop)


THREAD_CASES = [
    pytest.param(code, scaling, data, id=f"{code}-{name}")
    for code in SAMPLE_TYPES
    for name, scaling in {"unscaled": UNSCALED, "scaled": SCALED}.items()
    for data in [random_bytes(COUNT * np.dtype(SAMPLE_TYPES[code][0]).itemsize, code)]
]


@pytest.mark.parametrize("code, scaling, data", THREAD_CASES)
def test_any_number_of_threads_reads_the_same_doubles(write, code, scaling, data):
    path = write(recording(code, data, scaling=scaling))
    expected = expected_values(code, data, scaling)
    for threads in (1, 2, 4, 0):
        assert same_doubles(gronfel.read(path, threads=threads).values, expected), threads
        part = gronfel.read(path, start=-70_001, stop=-3, threads=threads)
        assert same_doubles(part.values, expected[-70_001:-3]), threads


def ramp_with_a_wide_value(code):
    # One value of 25 characters or more in the middle: the table's rows are not all alike.
    values = np.linspace(-1000.0, 1000.0, COUNT)
    values[COUNT // 2] = 1e15
    return values.astype(SAMPLE_TYPES[code][0]).tobytes()


TABLES = {
    "16-bit scaled": (4, SIXTEEN_BIT, SCALED),
    "32-bit floats": (7, ramp_with_a_wide_value(7), UNSCALED),
    "64-bit floats": (8, ramp_with_a_wide_value(8), UNSCALED),
}


@pytest.mark.parametrize("code, data, scaling", TABLES.values(), ids=TABLES.keys())
def test_write_table_and_convert_write_the_same_bytes_on_any_number_of_threads(
        write, cli, tmp_path, code, data, scaling):
    source = write(recording(code, data, scaling=scaling))
    assert cli(source, tmp_path / "cli.txt").returncode == 0
    expected = (tmp_path / "cli.txt").read_bytes()
    rec = gronfel.read(source, start=-10)
    for threads in (1, 2, 4, 0):
        rec.write_table(tmp_path / "module.txt", threads=threads)
        gronfel.convert(source, tmp_path / "convert.txt", threads=threads)
        assert (tmp_path / "module.txt").read_bytes() == expected, threads
        assert (tmp_path / "convert.txt").read_bytes() == expected, threads


@pytest.mark.parametrize("call", [
    lambda path, out: gronfel.read(path, threads=-1),
    lambda path, out: gronfel.read(path).write_table(out, threads=-2),
    lambda path, out: gronfel.convert(path, out, threads=-1),
], ids=["read", "write_table", "convert"])
def test_a_negative_thread_count_is_refused(long_recording, tmp_path, call):
    with pytest.raises(ValueError, match="threads"):
        call(long_recording, tmp_path / "out.txt")
    assert not (tmp_path / "out.txt").exists()
