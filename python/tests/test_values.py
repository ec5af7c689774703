"""Values, times and header texts of a read recording against an independent decode."""

import numpy as np
import pytest

import gronfel
from conftest import REPOSITORY
from recordings import (SAMPLE_TYPES, SCALED, UNSCALED, expected_values, random_bytes, recording,
                        same_doubles, sample_bytes)

EXTREMES = {
    3: [0, 1, 513, 65535],
    4: [-32768, -1, 0, 1, 32767],
    5: [0, 1, 2**53 + 1, 2**63 + 1025, 2**64 - 1],
    6: [-(2**63), -1, 0, 2**53 + 1, 2**63 - 1],
    7: [-0.0, 1.5, np.inf, -np.inf, np.nan, 1e-45, 3.4028235e38, -1.17549435e-38],
    8: [-0.0, 1.5, np.inf, -np.inf, np.nan, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308],
}
SCALINGS = {"unscaled": UNSCALED, "scaled": SCALED, "negative": (b"1", b"-0.5", b"-1e3")}


CASES = [
    pytest.param(code, scaling, data, id=f"{code}-{name}-{kind}")
    for code in SAMPLE_TYPES
    for name, scaling in SCALINGS.items()
    for kind, data in [("extremes", sample_bytes(code, EXTREMES[code])),
                       ("random", random_bytes(8 * 1000, code))]
]


@pytest.mark.parametrize("code, scaling, data", CASES)
def test_values_are_an_exact_decode_of_the_sample_bytes(write, code, scaling, data):
    path = write(recording(code, data, scaling=scaling))
    rec = gronfel.read(path)
    assert rec.type_code == code
    assert rec.values.dtype == np.float64
    assert same_doubles(rec.values, expected_values(code, data, scaling))


def test_bytes_after_the_data_block_are_samples_too(write):
    # The data segment runs to the last byte but one: ";\r" of the tail are one more sample.
    data = sample_bytes(3, [1, 2, 3])
    with pytest.warns(gronfel.IncompleteWarning):
        rec = gronfel.read(write(recording(3, data, tail=b";\r\n")))
    assert rec.values.tolist() == [1.0, 2.0, 3.0, float(0x0D3B)]


@pytest.mark.parametrize(
    "step, origin, count",
    [
        (b"1.000000000000000E-04", b"2.500000000000000E-01", 100_000),
        (b"0.1", b"-3.3", 1000),
        (b"1e-6 s", b"  1e9", 5000),
        (b"-2", b"0", 10),
        (b"3.7", b"12", 0),
    ],
)
def test_time_is_index_times_step_plus_origin(write, step, origin, count):
    data = sample_bytes(3, np.arange(count) % 65536)
    elements = {(b"|CD", 2): step, (b"|Cb", 11): origin}
    rec = gronfel.read(write(recording(3, data, elements=elements)))
    step_value, origin_value = (float(text.split()[0]) for text in (step, origin))
    assert rec.time_step == step_value and rec.time_origin == origin_value
    expected = np.arange(count, dtype=np.float64) * step_value + origin_value
    assert same_doubles(rec.time, expected)
    assert rec.time is rec.time and len(rec) == count


def test_arrays_are_read_only_views_that_outlive_the_recording(write):
    data = sample_bytes(4, [1, 2, 3])
    rec = gronfel.read(write(recording(4, data)))
    values, time = rec.values, rec.time
    del rec
    assert not values.flags.writeable and not time.flags.writeable
    with pytest.raises(ValueError):
        values[0] = 0
    assert same_doubles(values, expected_values(4, data, SCALED))
    assert time[2] == 2 * 1e-4 + 0.25


def test_header_texts_keep_bytes_that_are_not_utf8(write):
    elements = {(b"|CN", 6): b"Zylinder \xe2\x82\xac 1", (b"|CD", 5): b"s\xff", (b"|CR", 7): b""}
    rec = gronfel.read(write(recording(4, elements=elements)))
    assert rec.channel_name == "Zylinder \u20ac 1"
    assert rec.time_unit == "s\udcff"
    assert rec.time_unit.encode("utf-8", "surrogateescape") == b"s\xff"
    assert rec.value_unit == ""


def test_missing_header_texts_are_empty(write):
    data = recording(3, sample_bytes(3, [7])).replace(b"|CN,", b"|XX,")
    rec = gronfel.read(write(data))
    assert rec.channel_name == "" and rec.values.tolist() == [7.0]


def test_segments_and_elements_as_the_reader_cut_them(write):
    data = sample_bytes(3, [1, 2])
    rec = gronfel.read(write(recording(3, data)))
    segments, elements = rec.segments, rec.elements
    assert len(segments) == 12 and set(segments) == set(elements)
    assert segments["ename marker"].startswith(b"|CN,1,") and segments["ename marker"][-1:] == b","
    assert segments["datas marker"] == b"|CS,1,4,1," + data
    assert elements["datas marker"] == [b"1", b"4", b"1", data]
    assert elements["datyp marker"][4:6] == [b"3", b"16"]
    assert elements["punit marker"][7] == b"bar"


def test_a_marker_missing_from_the_file_has_an_empty_segment(write):
    rec = gronfel.read(write(recording(3).replace(b"|NT,", b"|XX,")))
    assert rec.segments["typei marker"] == b""
    assert rec.elements["typei marker"] == [b""]


def test_no_samples(write):
    rec = gronfel.read(write(recording(8)))
    assert rec.values.shape == (0,) and rec.time.shape == (0,)


# (header elements, index name, column name, attrs of the frame).
FRAMES = {
    "typical": ({}, "Time [s]", "Pressure_Cyl1",
                {"channel_name": "Pressure_Cyl1", "time_unit": "s", "value_unit": "bar",
                 "time_step": 1e-4, "time_origin": 0.25}),
    "no time unit": ({(b"|CD", 5): b"", (b"|Cb", 11): b"-3.5"}, "Time", "Pressure_Cyl1",
                     {"channel_name": "Pressure_Cyl1", "time_unit": "", "value_unit": "bar",
                      "time_step": 1e-4, "time_origin": -3.5}),
    "channel named Time": ({(b"|CN", 6): b"Time", (b"|CD", 5): b"ms"}, "Time [ms]", "Time",
                           {"channel_name": "Time", "time_unit": "ms", "value_unit": "bar",
                            "time_step": 1e-4, "time_origin": 0.25}),
}


@pytest.mark.parametrize("elements, index_name, column, attrs", FRAMES.values(),
                         ids=FRAMES.keys())
def test_to_pandas_puts_the_values_on_a_time_index_with_the_header_in_attrs(
        write, elements, index_name, column, attrs):
    pytest.importorskip("pandas")
    rec = gronfel.read(write(recording(4, sample_bytes(4, [1, -2, 3]), elements=elements)))
    frame = rec.to_pandas()
    assert frame.index.name == index_name and list(frame.columns) == [column]
    assert same_doubles(frame.index.to_numpy(), rec.time)
    assert same_doubles(frame[column].to_numpy(), rec.values)
    assert frame.attrs == attrs
    assert (rec.time_step, rec.time_origin) == (attrs["time_step"], attrs["time_origin"])


def test_to_pandas_without_index_keeps_the_two_columns_of_the_table(write):
    pytest.importorskip("pandas")
    data = sample_bytes(4, [1, -2, 3])
    rec = gronfel.read(write(recording(4, data, elements={(b"|CN", 6): b"Time"})))
    frame = rec.to_pandas(index=False)
    assert list(frame.columns) == ["Time", "Time"]
    assert frame.index.tolist() == [0, 1, 2]
    assert same_doubles(frame.iloc[:, 0].to_numpy(), rec.time)
    assert same_doubles(frame.iloc[:, 1].to_numpy(), rec.values)
    assert frame.attrs["channel_name"] == "Time" and frame.attrs["value_unit"] == "bar"


@pytest.mark.parametrize("channel", [b"Pressure", b"Time"])
def test_to_pandas_shares_the_arrays_of_the_recording(write, channel):
    pytest.importorskip("pandas")
    path = write(recording(4, np.arange(-500, 500, dtype="<i2").tobytes(),
                           elements={(b"|CN", 6): channel}))
    rec = gronfel.read(path)
    indexed, plain = rec.to_pandas(), rec.to_pandas(index=False)
    assert np.shares_memory(indexed.iloc[:, 0].to_numpy(), rec.values)
    assert np.shares_memory(indexed.index.to_numpy(), rec.time)
    assert np.shares_memory(plain.iloc[:, 0].to_numpy(), rec.time)
    assert np.shares_memory(plain.iloc[:, 1].to_numpy(), rec.values)
    # Shared, so read-only as the arrays are; a copy may be changed.
    with pytest.raises(ValueError):
        plain.iloc[0, 1] = 5.0
    changed = plain.copy()
    changed.iloc[0, 1] = 5.0
    assert changed.iloc[0, 1] == 5.0 and rec.values[0] != 5.0


def test_the_time_column_is_the_same_on_any_number_of_threads(write):
    path = write(recording(4, np.arange(300_000, dtype="<u2").astype("<i2").tobytes()))
    times = [gronfel.read(path, threads=threads).time for threads in (1, 4, 0)]
    assert all(same_doubles(time, times[0]) for time in times)
    assert times[0][-1] == 299_999 * 1e-4 + 0.25


def test_the_version_is_the_projects(write):
    project = (REPOSITORY / "CMakeLists.txt").read_text()
    assert f"project(gronfel VERSION {gronfel.__version__} " in project
    source = write(recording(8), name="r\u00e9c.dat")
    assert gronfel.read(source).path == str(source)


def test_paths_of_every_kind(write, tmp_path):
    path = write(recording(3, sample_bytes(3, [5])), name="bl ank \u00e9.dat")
    for given in (path, str(path), bytes(path)):
        assert gronfel.read(given).values.tolist() == [5.0]


def test_nothing_is_printed(write, capfd, tmp_path):
    good = write(recording(4, sample_bytes(4, [1, 2])))
    gronfel.read(good).write_table(tmp_path / "a.txt")
    gronfel.convert(good, tmp_path / "b.txt")
    with pytest.raises(gronfel.Error):
        gronfel.read(write(recording(9, b"\0\0")))
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""
