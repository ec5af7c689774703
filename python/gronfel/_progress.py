"""The batch's progress on standard error: done/total, rate, time left, and each failure and
warning."""

import sys
import time


def _duration(seconds):
    seconds = int(seconds + 0.5)
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds // 3600} h {seconds % 3600 // 60:02d} min"


class Progress:
    """One line per finished file; on a terminal a single line that is rewritten, with each
    failure on a line of its own above it."""

    def __init__(self, total, stream=None, clock=time.monotonic):
        self.total = total
        self.done = 0
        self.stream = stream or sys.stderr
        self.rewrite = self.stream.isatty()
        self.clock = clock
        self.start = clock()

    def state(self):
        elapsed = max(self.clock() - self.start, 1e-9)
        rate = self.done / elapsed
        left = (self.total - self.done) / rate if rate > 0 else 0.0
        return f"[{self.done}/{self.total}] {rate:.1f} files/s, {_duration(left)} left"

    def step(self, shown_path, failure, warnings=()):
        """failure: the diagnostic as shown, or None when the file was converted, with the
        warnings as shown."""
        self.done += 1
        if self.rewrite:
            if failure is not None:
                self.stream.write(f"\r\033[Kfailed: {failure}\n")
            for warning in warnings:
                self.stream.write(f"\r\033[K{warning}\n")
            self.stream.write(f"\r\033[K{self.state()}")
            if self.done == self.total:
                self.stream.write("\n")
        elif failure is not None:
            self.stream.write(f"{self.state()} failed: {failure}\n")
        else:
            self.stream.write(f"{self.state()} converted {shown_path}\n")
            for warning in warnings:
                self.stream.write(f"{warning}\n")
        self.stream.flush()

    def interrupted(self):
        if self.rewrite and self.done < self.total:
            self.stream.write("\n")
            self.stream.flush()
