"""Reading on several threads at once."""

import faulthandler
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import gronfel
from recordings import (SAMPLE_TYPES, SCALED, UNSCALED, expected_values, random_bytes, recording,
                        same_doubles)


def test_threads_reading_at_once_each_get_their_own_values(write, tmp_path):
    inputs = []
    for code in SAMPLE_TYPES:
        for seed in range(3):
            data = random_bytes(8 * 20_000, 100 * code + seed)
            scaling = SCALED if seed else UNSCALED
            inputs.append((write(recording(code, data, scaling=scaling)), code, data, scaling))

    def read_and_write(job):
        path, code, data, scaling = job
        rec = gronfel.read(path)
        rec.write_table(path.with_suffix(".txt"))
        return same_doubles(rec.values, expected_values(code, data, scaling))

    with ThreadPoolExecutor(max_workers=6) as pool:
        assert all(pool.map(read_and_write, inputs * 4))
    tables = {path.with_suffix(".txt").read_bytes() for path, *_ in inputs}
    assert len(tables) == len(inputs)


def test_one_recording_shared_by_threads(write, tmp_path):
    rec = gronfel.read(write(recording(3, np.arange(50_000, dtype="<u2").tobytes())))

    def use(index):
        rec.write_table(tmp_path / f"t{index % 3}.txt")
        return len(rec.elements["datas marker"][3]), rec.time[-1]

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = set(pool.map(use, range(24)))
    assert results == {(100_000, 49_999 * 1e-4 + 0.25)}
    assert len({(tmp_path / f"t{i}.txt").read_bytes() for i in range(3)}) == 1


def test_read_lets_other_threads_run_while_it_waits(tmp_path):
    # The reader blocks in a FIFO until this thread writes the recording into it, which it can
    # only do while read() does not hold the GIL. A held GIL would hang: the watchdog ends that.
    fifo = tmp_path / "pipe.dat"
    os.mkfifo(fifo)
    data = recording(4, np.arange(1000, dtype="<i2").tobytes())
    result = {}
    reader = threading.Thread(target=lambda: result.update(rec=gronfel.read(fifo)))
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        reader.start()
        with open(fifo, "wb") as pipe:
            pipe.write(data)
        reader.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert same_doubles(result["rec"].values,
                        expected_values(4, np.arange(1000, dtype="<i2").tobytes(), SCALED))


def draining(fifo, call):
    """Runs call(fifo) on a thread while this one reads the FIFO; returns what was read. The
    thread can only write while call does not hold the GIL: a held GIL hangs, and the watchdog
    ends that."""
    os.mkfifo(fifo)
    writer = threading.Thread(target=call, args=(fifo,))
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        writer.start()
        with open(fifo, "rb") as pipe:
            table = pipe.read()
        writer.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    return table


def test_write_table_and_convert_let_other_threads_run_while_they_write(write, tmp_path):
    source = write(recording(4, np.arange(50_000, dtype="<i2").tobytes()))
    gronfel.convert(source, tmp_path / "reference.txt")
    rec = gronfel.read(source)
    for name, call in {"write_table": rec.write_table,
                       "convert": lambda fifo: gronfel.convert(source, fifo)}.items():
        table = draining(tmp_path / f"{name}.fifo", call)
        assert table == (tmp_path / "reference.txt").read_bytes(), name


def test_write_table_keeps_the_reader_from_other_threads_until_it_is_done(write, tmp_path):
    # write_table fills a FIFO far larger than the pipe holds and stalls while this thread reads
    # nothing; a second thread's use of the same recording must wait for it to finish.
    source = write(recording(4, np.arange(50_000, dtype="<i2").tobytes()))
    rec = gronfel.read(source)
    fifo = tmp_path / "table.fifo"
    os.mkfifo(fifo)
    elements_read = threading.Event()
    writer = threading.Thread(target=rec.write_table, args=(fifo,))
    other = threading.Thread(target=lambda: (rec.elements, elements_read.set()))
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        writer.start()
        with open(fifo, "rb") as pipe:
            head = pipe.read(4096)  # write_table is now inside the writer, stalled
            other.start()
            # Never true while the writer holds the reader; a missing lock shows at once.
            assert not elements_read.wait(timeout=2)
            table = head + pipe.read()
        writer.join()
        other.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert elements_read.is_set()
    assert table.count(b"\n") == 50_002
