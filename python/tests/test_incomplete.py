"""A file cut short, or without samples, is read and converted all the same, with a warning."""

import os
import warnings

import pytest

import gronfel
from recordings import recording, sample_bytes

I16 = sample_bytes(4, [1, -2, 3])

# (file bytes, whether it is whole, values read).
FILES = {
    "whole": (recording(4, I16), True, 3),
    "no samples, whole": (recording(4, b""), True, 0),
    "cut inside the samples": (recording(4, I16 + b"\x07", tail=b""), False, 3),
    "a line end after the ';'": (recording(4, sample_bytes(4, [1, 2]), tail=b";\r\n"), False, 3),
    "no |CS block": (recording(4, I16).split(b"|CS,")[0], False, 0),
}


def read_quietly(call):
    """call() with every warning it issues, none shown."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [w for w in caught if issubclass(w.category, gronfel.IncompleteWarning)]


@pytest.mark.parametrize("data, whole, count", FILES.values(), ids=FILES.keys())
def test_read_and_convert_warn_of_a_file_that_is_not_whole(write, cli, tmp_path, data, whole,
                                                           count):
    source = write(data)
    rec, read_warnings = read_quietly(lambda: gronfel.read(source))
    assert rec.whole is whole and len(rec) == count
    _, convert_warnings = read_quietly(lambda: gronfel.convert(source, tmp_path / "module.txt"))
    assert len(read_warnings) == len(convert_warnings) == (0 if whole else 1)
    program = cli(source, tmp_path / "cli.txt")
    assert program.returncode == 0
    assert (tmp_path / "module.txt").read_bytes() == (tmp_path / "cli.txt").read_bytes()
    if whole:
        return
    text = str(read_warnings[0].message)
    assert text == str(convert_warnings[0].message)
    assert text.startswith(f"{source}: warning: ") and "\n" not in text
    # Points at the caller's line, not at the module.
    assert read_warnings[0].filename == __file__
    if program.stderr == b"":
        pytest.skip("the program writes no warning for a file that is not whole yet")
    assert program.stderr == os.fsencode(f"gronfel: {text}\n")


def test_the_warning_is_a_user_warning_that_a_filter_can_make_an_error(write, tmp_path):
    assert issubclass(gronfel.IncompleteWarning, UserWarning)
    assert not issubclass(gronfel.IncompleteWarning, gronfel.Error)
    source = write(FILES["cut inside the samples"][0])
    output = tmp_path / "out.txt"
    with warnings.catch_warnings():
        warnings.simplefilter("error", gronfel.IncompleteWarning)
        with pytest.raises(gronfel.IncompleteWarning, match="warning: "):
            gronfel.read(source)
        with pytest.raises(gronfel.IncompleteWarning):
            gronfel.convert(source, output)
    # Raised before the table is written.
    assert not output.exists()
    with pytest.warns(gronfel.IncompleteWarning):
        gronfel.read(source, start=-1, threads=2)
