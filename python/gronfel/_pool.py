"""Worker processes on this machine, one file at a time each, that know which file each holds:
a worker that dies fails its own file only and is replaced."""

import multiprocessing
import multiprocessing.connection
import os
import signal

from ._gronfel import _end_with_parent


def _serve(connection, inherited, work, parent):
    # Killed with its parent (SIGKILL, the OOM killer), a worker ends too, its table removed.
    if not _end_with_parent(parent):
        return
    # The other ends of this and earlier workers' pipes, forked along: held here, they would
    # keep each pipe open after the parent is gone.
    for end in inherited:
        end.close()
    # Ctrl-C reaches the whole process group; the batch itself stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        try:
            job = connection.recv()
        except EOFError:  # the batch is gone
            return
        if job is None:
            return
        try:
            outcome = work(*job)
        except Exception as error:  # not the converter's failure: reported all the same
            outcome = f"{type(error).__name__}: {error}"
        connection.send(outcome)


def _death(process):
    process.join()
    code = process.exitcode
    if code is not None and code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return f"the worker died of {name}"
    return f"the worker ended with status {code}"


class Pool:
    """run(jobs) yields (job, outcome) as they finish; outcome is what work(*job) returned, or
    the reason the worker died. stop() ends every worker at once; running() is what they held."""

    def __init__(self, work, workers):
        # Forked: the workers start in milliseconds with the module already loaded.
        self.context = multiprocessing.get_context("fork")
        self.work = work
        self.workers = workers
        self.busy = {}  # connection: (process, job)

    def _start(self, job):
        parent, child = self.context.Pipe()
        inherited = [parent, *self.busy]
        process = self.context.Process(target=_serve, daemon=True,
                                       args=(child, inherited, self.work, os.getpid()))
        process.start()
        child.close()
        parent.send(job)
        self.busy[parent] = (process, job)

    def run(self, jobs):
        pending = iter(jobs)
        for job in pending:
            self._start(job)
            if len(self.busy) == self.workers:
                break
        while self.busy:
            for connection in multiprocessing.connection.wait(list(self.busy)):
                process, job = self.busy.pop(connection)
                try:
                    outcome = connection.recv()
                except (EOFError, OSError):
                    connection.close()
                    outcome = _death(process)
                    following = next(pending, None)
                    if following is not None:
                        self._start(following)
                    yield job, outcome
                    continue
                following = next(pending, None)
                connection.send(following)
                if following is None:
                    connection.close()
                    process.join()
                else:
                    self.busy[connection] = (process, following)
                yield job, outcome

    def running(self):
        return [job for _, job in self.busy.values()]

    def stop(self):
        for process, _ in self.busy.values():
            process.terminate()
        for connection, (process, _) in self.busy.items():
            process.join()
            connection.close()
