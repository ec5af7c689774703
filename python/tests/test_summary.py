"""Recording.summary(): the library's readable summary under its names; and a readable repr."""

import warnings

import gronfel
from recordings import recording, sample_bytes


def test_summary_says_what_the_file_holds(write):
    path = write(recording(4, sample_bytes(4, range(1000)),
                           elements={(b"|CN", 6): b"Druck \xc3\xbcber"}))
    summary = gronfel.read(path).summary()
    assert summary["channel"] == "Druck \u00fcber"
    assert summary["samples"] == "1000"
    assert summary["element type"] == "signed 16-bit integer (code 4)"
    assert summary["time unit"] == "s" and summary["value unit"] == "bar"
    assert summary["duration"] == "0.1 s"
    assert summary["warnings"] == ""
    assert summary["file"] == str(path)
    assert list(summary)[:4] == ["file", "channel", "element type", "samples"]
    assert "block |CN" in summary and "block |CS" not in summary


def test_summary_of_a_part_still_describes_the_whole_file(write):
    path = write(recording(7, sample_bytes(7, [1.5] * 300)))
    assert gronfel.read(path, 10, 20).summary()["samples"] == "300"


def test_summary_lists_the_warning_of_a_file_cut_short(write):
    path = write(recording(4, sample_bytes(4, range(10)) + b"x", tail=b""))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        read = gronfel.read(path)
    assert read.summary()["warnings"].startswith(f"{path}: warning: ")
    assert repr(read).endswith(", may be cut short>")


def test_repr_is_readable(write):
    path = write(recording(4, sample_bytes(4, range(1000))), name="bench.dat")
    text = repr(gronfel.read(path, 0, 10))
    assert text.startswith(f"<gronfel.Recording '{path}': Pressure_Cyl1 in bar, 10 of 1000 samples")
    assert "signed 16-bit integer (code 4)" in text and "every 1e-04 s from 0.25 s" in text
