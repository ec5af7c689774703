"""Checked by mypy --strict against the installed module: the stubs give every public name its
type. Never run."""

from pathlib import Path
from typing import Dict, List, assert_type

import numpy
import numpy.typing
import pandas

import gronfel

recording = gronfel.read(Path("run.dat"))
assert_type(recording, gronfel.Recording)
assert_type(recording.values, numpy.typing.NDArray[numpy.float64])
assert_type(recording.time, numpy.typing.NDArray[numpy.float64])
assert_type(recording.time_step, float)
assert_type(recording.time_origin, float)
assert_type(recording.type_code, int)
assert_type(recording.channel_name, str)
assert_type(recording.time_unit, str)
assert_type(recording.value_unit, str)
assert_type(recording.path, str)
assert_type(recording.start, int)
assert_type(recording.sample_count, int)
assert_type(recording.whole, bool)
assert_type(gronfel.read("run.dat", -1000, threads=4), gronfel.Recording)
assert_type(gronfel.read("run.dat", start=None, stop=10), gronfel.Recording)
assert_type(recording.segments, Dict[str, bytes])
assert_type(recording.elements, Dict[str, List[bytes]])
assert_type(recording.to_pandas(), pandas.DataFrame)
assert_type(recording.to_pandas(index=False), pandas.DataFrame)
assert_type(len(recording), int)
assert_type(recording.write_table(b"run.txt"), None)
assert_type(recording.write_table("run.txt", threads=0), None)
assert_type(gronfel.convert("run.dat", Path("run.txt")), None)
assert_type(gronfel.convert("run.dat", "run.txt", threads=4), None)
assert_type(gronfel.__version__, str)

try:
    gronfel.read("run.dat")
except gronfel.FileNotFound as missing:
    assert_type(missing.errno, int)
    assert isinstance(missing, FileNotFoundError)
except gronfel.OutOfMemory as memory:
    assert_type(memory.filename, str | None)
except gronfel.SystemFailure as failure:
    assert_type(failure.filename, str)
except gronfel.Error as error:
    assert_type(str(error), str)
assert issubclass(gronfel.IncompleteWarning, UserWarning)
assert issubclass(gronfel.ChannelsWarning, UserWarning)
