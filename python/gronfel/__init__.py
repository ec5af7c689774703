"""Keyed block measurement files straight into numpy.

    recording = gronfel.read("run.dat")
    recording.values, recording.time          # float64 arrays, the table's two columns
    recording.to_pandas()                     # DataFrame on a time index, units in .attrs
    recording.write_table("run.txt")          # the command line's table, byte for byte
    gronfel.convert("run.dat", "run.txt")     # the command line's work, without its report

Every failure raises gronfel.Error. A failure of the system raises gronfel.SystemFailure, which
is also an OSError (FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError
for their errno); running out of memory raises gronfel.OutOfMemory, also a MemoryError. A file
cut short is read all the same after a gronfel.IncompleteWarning, and the first channel of a file
that names several after a gronfel.ChannelsWarning.
"""

from ._errors import (ChannelsWarning, Error, FileNotFound, IncompleteWarning, IsADirectory,
                      NotADirectory, OutOfMemory, PermissionDenied, SystemFailure)
from ._gronfel import Recording, __version__, convert, read

__all__ = ["ChannelsWarning", "Error", "FileNotFound", "IncompleteWarning", "IsADirectory",
           "NotADirectory", "OutOfMemory", "PermissionDenied", "Recording", "SystemFailure",
           "__version__", "convert", "read"]


def _time_label(recording):
    """The time column's name in the table's words: "Time [s]", or "Time" without a unit."""
    return f"Time [{recording.time_unit}]" if recording.time_unit else "Time"


def _to_pandas(self, index=True):
    """The recording as a DataFrame: one column named after the channel on a time index named
    "Time [UNIT]"; with index=False the table's two columns, "Time" and the channel, on a
    RangeIndex. attrs holds channel_name, time_unit, value_unit, time_step, time_origin.

    The frame is built on the recording's arrays without a copy: its columns and index share
    the memory of .values and .time, which are read-only; frame.copy() gives one to change."""
    try:
        import pandas

        # Read first: a bad time axis fails here with its diagnostic.
        attrs = {"channel_name": self.channel_name, "time_unit": self.time_unit,
                 "value_unit": self.value_unit, "time_step": self.time_step,
                 "time_origin": self.time_origin}
        # copy=False keeps each column its own block: pandas would consolidate columns of one
        # type into a copied block.
        if index:
            frame = pandas.DataFrame({0: self.values}, copy=False,
                                     index=pandas.Index(self.time, name=_time_label(self),
                                                        copy=False))
            frame.columns = [self.channel_name]
        else:
            frame = pandas.DataFrame({0: self.time, 1: self.values}, copy=False)
            frame.columns = ["Time", self.channel_name]
    except MemoryError as error:
        if isinstance(error, Error):
            raise
        raise OutOfMemory(f"{self.path}: out of memory", self.path) from None
    frame.attrs.update(attrs)
    return frame


Recording.to_pandas = _to_pandas
