"""Tables written by the module against the command line's, byte for byte."""

import os

import numpy as np
import pytest

import gronfel
from recordings import SAMPLE_TYPES, SCALED, UNSCALED, random_bytes, recording, sample_bytes


def ramp(code, count):
    values = np.arange(count) * (1 if code in (3, 5) else -1)
    if code in (7, 8):
        values = values * 0.37 + 0.001
    return sample_bytes(code, values % 65536 if code == 3 else values)


LAYOUTS = {
    "typical": {},
    "long channel name": {(b"|CN", 6): b"A channel name of more than twenty-five bytes"},
    "utf-8 texts": {(b"|CN", 6): b"Druck \xc3\xbc \xe2\x82\xac", (b"|CR", 7): b"\xc2\xb0C"},
    "empty texts": {(b"|CN", 6): b"", (b"|CD", 5): b"", (b"|CR", 7): b""},
    "large times": {(b"|CD", 2): b"1.5e7", (b"|Cb", 11): b"-1e12"},
    "negative step": {(b"|CD", 2): b"-0.001", (b"|Cb", 11): b"0"},
}

CASES = [
    pytest.param(code, scaling, data, {}, id=f"{code}-{kind}")
    for code in SAMPLE_TYPES
    for kind, scaling, data in [("ramp", UNSCALED, ramp(code, 3000)),
                                ("random", UNSCALED, random_bytes(4000, code)),
                                ("random-scaled", SCALED, random_bytes(4000, code + 10))]
] + [
    pytest.param(4, SCALED, ramp(4, 500), elements, id=f"layout-{name}")
    for name, elements in LAYOUTS.items()
] + [pytest.param(8, UNSCALED, b"", {}, id="no-samples")]


@pytest.mark.parametrize("code, scaling, data, elements", CASES)
def test_write_table_and_convert_give_the_command_lines_table(
        write, cli, tmp_path, code, scaling, data, elements):
    source = write(recording(code, data, scaling=scaling, elements=elements))
    assert cli(source, tmp_path / "cli.txt").returncode == 0
    expected = (tmp_path / "cli.txt").read_bytes()
    gronfel.read(source).write_table(tmp_path / "module.txt")
    gronfel.convert(source, tmp_path / "convert.txt")
    assert (tmp_path / "module.txt").read_bytes() == expected
    assert (tmp_path / "convert.txt").read_bytes() == expected


def test_write_table_replaces_an_existing_table(write, tmp_path):
    target = tmp_path / "table.txt"
    target.write_bytes(b"old" * 100_000)
    gronfel.read(write(recording(3, sample_bytes(3, [1])))).write_table(target)
    assert target.read_bytes().count(b"\n") == 3


def test_a_failed_write_leaves_the_old_table(write, tmp_path):
    target = tmp_path / "table.txt"
    target.write_bytes(b"old")
    rec = gronfel.read(write(recording(3, sample_bytes(3, [1]), elements={(b"|CD", 2): b"x"})))
    with pytest.raises(gronfel.Error):
        rec.write_table(target)
    assert target.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == sorted(["table.txt", "input0.dat"])
