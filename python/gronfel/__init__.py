"""Keyed block measurement files straight into numpy.

    recording = gronfel.read("run.dat")
    recording.values, recording.time          # float64 arrays, the table's two columns
    recording.write_table("run.txt")          # the command line's table, byte for byte
    gronfel.convert("run.dat", "run.txt")     # the command line's work, without its report

Every failure raises gronfel.Error; a failure of the system raises gronfel.SystemFailure,
which is also an OSError.
"""

from ._errors import Error, SystemFailure
from ._gronfel import Recording, convert, read

__all__ = ["Error", "Recording", "SystemFailure", "convert", "read"]


def _to_pandas(self):
    """A DataFrame with the column "Time" and the values named after the channel."""
    import pandas

    frame = pandas.DataFrame({"Time": self.time})
    frame.insert(1, self.channel_name, self.values, allow_duplicates=True)
    return frame


Recording.to_pandas = _to_pandas
