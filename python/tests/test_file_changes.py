"""A file cut short, cut and written again, rewritten in place or grown
while a Log holds it: the Log gives what read() read, at every call, and
never faults. Each case runs in a child interpreter, so that a fault
(SIGBUS, SIGSEGV) is an exit status to look at, not the end of the test
run."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import record

SCHEMA = "type 1 r: k u32, name string\ntype 2 s: k u16\n"


def records(n, tag, mono0=1000):
    """n records of types 1 and 2 whose payloads name tag and their number;
    a clock jump in the middle, so that every call has something to do."""
    out = []
    for k in range(n):
        utc = 1_700_000_000_000 + k * 10 + (3_600_000 if k > n // 2 else 0)
        if k % 3:
            out.append(record(1, b"", k.to_bytes(4, "little") + f"{tag}{k}".encode() + b"\0", mono0 + k * 10, utc))
        else:
            out.append(record(2, tag.encode()[:1], (k % 65536).to_bytes(2, "little"), mono0 + k * 10, utc))
    return b"".join(out)


# The child reads the log, notes what every call gives, makes the change
# (between the calls, or on a thread while it calls again and again), and
# exits 0 only if every call gave the same as before.
CHILD = textwrap.dedent("""
    import os, sys, threading
    import pandas as pd
    import vyrbinlog

    path, schema, change, when = sys.argv[1:5]
    other = open(sys.argv[5], "rb").read()

    def make_change():
        if change == "cut":
            os.truncate(path, 1000)
        elif change == "cut_and_regrow":
            os.truncate(path, 0)
            with open(path, "r+b") as f:
                f.write(other)
        elif change == "rewrite_in_place":
            with open(path, "r+b") as f:
                f.write(other[:os.path.getsize(path)])
        elif change == "grow":
            with open(path, "ab") as f:
                f.write(other)

    def everything(log, rec):
        out = [log.to_pandas(), log.to_pandas(clock="corrected"), log.table("r"), log.table("s"),
               log.boots(), log.clock_jumps()]
        rows = [(r.file, r.offset, r.type, r.mono_ms, r.utc_ms, r.desc, r.data, r.name, r.fields)
                for r in log.records()]
        held = (rec.offset, rec.desc, rec.data, rec.name, rec.fields)
        return out, rows, held, [(d.offset, d.length, d.kind) for d in log.damage()], log.misfits

    def same(a, b):
        frames_a, rest_a = a[0], a[1:]
        frames_b, rest_b = b[0], b[1:]
        for x, y in zip(frames_a, frames_b):
            pd.testing.assert_frame_equal(x, y)
        assert rest_a == rest_b

    log = vyrbinlog.read(path, schema=schema)
    it = log.records()
    first = next(it)
    before = everything(log, first)
    assert len(log) > 1000
    if when == "between":
        make_change()
        same(everything(log, first), before)
        second = next(it)  # taken from an iterator made before the change
        assert (second.file, second.offset, second.type, second.mono_ms, second.utc_ms, second.desc,
                second.data, second.name, second.fields) == before[1][1]
    else:
        stop = threading.Event()
        def churn():
            while not stop.is_set():
                make_change()
                if change != "grow":
                    with open(path, "wb") as f:
                        f.write(original)
        original = open(path, "rb").read()
        t = threading.Thread(target=churn)
        t.start()
        try:
            for _ in range(3):
                same(everything(log, first), before)
        finally:
            stop.set()
            t.join()
    print("same")
""")


def run_child(*args):
    return subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True,
                          timeout=240)


@pytest.mark.parametrize("when", ["between", "during"])
@pytest.mark.parametrize("change", ["cut", "cut_and_regrow", "rewrite_in_place", "grow"])
def test_a_log_gives_what_it_read_whatever_the_file_becomes(tmp_path, change, when):
    path, other, schema = tmp_path / "app.vbl", tmp_path / "other.bin", tmp_path / "app.schema"
    path.write_bytes(records(3000, "old") + b"\x56torn")
    # Another log of the same layout but other payloads, longer than the
    # first: written again, it puts other records at the old offsets.
    other.write_bytes(records(4000, "new", mono0=5000))
    schema.write_text(SCHEMA)
    r = run_child(path, schema, change, when, other)
    assert r.returncode == 0, f"status {r.returncode}: {r.stderr[-3000:]}"
    assert r.stdout.split() == ["same"]


# The child reads while a thread changes the file at some moment of the
# read, and prints what read() did: the records it gives, or the error.
DURING_READ = textwrap.dedent("""
    import os, random, sys, threading, time
    import vyrbinlog

    path, change, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    other = open(sys.argv[4], "rb").read()
    go = threading.Event()

    def make_change():
        go.wait()
        time.sleep(delay)
        if change == "cut":
            os.truncate(path, 1000)
        else:
            os.truncate(path, 0)
            with open(path, "r+b") as f:
                f.write(other)

    t = threading.Thread(target=make_change)
    t.start()
    go.set()
    try:
        log = vyrbinlog.read(path)
        rows = [(r.offset, r.data) for r in log.records()]
        print(repr(("log", rows)))
    except OSError as e:
        print(repr(("error", str(e))))
    t.join()
""")


@pytest.mark.parametrize("change", ["cut", "cut_and_regrow"])
def test_a_file_changed_while_read_raises_or_reads_one_whole_file(tmp_path, change):
    import ast

    import vyrbinlog
    path, other = tmp_path / "big.vbl", tmp_path / "other.bin"
    old = records(200_000, "old")
    new = records(260_000, "new", mono0=9000)
    other.write_bytes(new)
    path.write_bytes(new)
    new_rows = [(r.offset, r.data) for r in vyrbinlog.read(path).records()]
    path.write_bytes(old)
    old_rows = [(r.offset, r.data) for r in vyrbinlog.read(path).records()]
    for delay in [0, 0.001, 0.002, 0.004, 0.008, 0.016, 0.03, 0.06]:
        path.write_bytes(old)
        r = subprocess.run([sys.executable, "-c", DURING_READ, str(path), change, str(delay), str(other)],
                           capture_output=True, text=True, timeout=240)
        assert r.returncode == 0, f"status {r.returncode}: {r.stderr[-3000:]}"
        what, value = ast.literal_eval(r.stdout)
        if what == "error":
            assert value.startswith(f"{path}: ")
        elif change == "cut":
            # Read before the cut, or after it (the file's first records).
            assert value == old_rows or (value == old_rows[:len(value)] and value[-1][0] < 1000)
        else:
            # Read before the change, or after it began: the new file
            # whole, or as far as it was written then.
            assert value == old_rows or value == new_rows[:len(value)]


def test_a_file_that_grows_while_read_is_read_as_far_as_it_was(tmp_path):
    import threading

    import vyrbinlog
    path = tmp_path / "growing.vbl"
    path.write_bytes(records(3, "first"))
    more = [record(1, b"", k.to_bytes(4, "little") + b"more\0", 10**6 + k, 1_800_000_000_000 + k)
            for k in range(20000)]
    stop = threading.Event()

    def append():
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        try:
            for r in more:
                if stop.is_set():
                    break
                os.write(fd, r)
        finally:
            os.close(fd)

    t = threading.Thread(target=append)
    t.start()
    got = []
    try:
        while t.is_alive() and len(got) < 200:
            got.append([(r.offset, r.data) for r in vyrbinlog.read(path).records()])
    finally:
        stop.set()
        t.join()
    final = [(r.offset, r.data) for r in vyrbinlog.read(path).records()]
    assert len(got) > 1
    for rows in got:
        assert rows == final[:len(rows)] and len(rows) >= 3
