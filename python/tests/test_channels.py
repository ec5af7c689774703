"""A file that names several channels before its samples converts its first channel, with a
gronfel.ChannelsWarning that is no IncompleteWarning."""

import os
import warnings

import pytest

import gronfel
from recordings import recording, sample_bytes

I16 = sample_bytes(4, [1, -2, 3])
SECOND_CHANNEL = b"|CN,1,20,0,0,0,8,Second,0,;\r\n"


def with_second_channel(data):
    """The typical file with another channel's name block before its data block."""
    head, samples = data.split(b"|CS,", 1)
    return head + SECOND_CHANNEL + b"|CS," + samples


def caught_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [(w.category, str(w.message), w.filename) for w in caught]


def test_read_and_convert_warn_as_the_program_does(write, cli, tmp_path):
    source = write(with_second_channel(recording(4, I16)))
    expected = (f"{source}: warning: the file holds 2 channel names before its samples; only the "
                "first, Pressure_Cyl1, is converted")
    read_warnings = caught_warnings(lambda: gronfel.read(source))
    convert_warnings = caught_warnings(lambda: gronfel.convert(source, tmp_path / "module.txt"))
    assert read_warnings == convert_warnings == [(gronfel.ChannelsWarning, expected, __file__)]
    program = cli(source, tmp_path / "cli.txt")
    assert program.returncode == 0
    assert program.stderr == os.fsencode(f"gronfel: {expected}\n")
    assert (tmp_path / "module.txt").read_bytes() == (tmp_path / "cli.txt").read_bytes()


def test_a_file_cut_short_warns_of_that_first(write):
    source = write(with_second_channel(recording(4, I16 + b"\x07", tail=b"")))
    categories = [category for category, _, _ in caught_warnings(lambda: gronfel.read(source))]
    assert categories == [gronfel.IncompleteWarning, gronfel.ChannelsWarning]


def test_one_channel_name_and_names_among_the_samples_do_not_warn(write):
    samples = b"|CN,|CN,|CN" + b"\x00"
    source = write(recording(4, samples))
    assert caught_warnings(lambda: gronfel.read(source)) == []


def test_the_warning_is_its_own_user_warning_that_a_filter_can_make_an_error(write, tmp_path):
    assert issubclass(gronfel.ChannelsWarning, UserWarning)
    assert not issubclass(gronfel.ChannelsWarning, gronfel.IncompleteWarning)
    assert not issubclass(gronfel.ChannelsWarning, gronfel.Error)
    source = write(with_second_channel(recording(4, I16)))
    output = tmp_path / "out.txt"
    with warnings.catch_warnings():
        warnings.simplefilter("error", gronfel.IncompleteWarning)
        # A filter of the other warning leaves this one a warning.
        with pytest.warns(gronfel.ChannelsWarning):
            gronfel.read(source)
        warnings.simplefilter("error", gronfel.ChannelsWarning)
        with pytest.raises(gronfel.ChannelsWarning, match="2 channel names"):
            gronfel.convert(source, output)
    # Raised before the table is written.
    assert not output.exists()
