"""Helpers of the Python module's tests: the real tool and library, whose
paths CTest passes in VYRBINLOG_TOOL and VYRBINLOG_LIBRARY, and crafted
records."""

import ctypes
import json
import os
import struct
import subprocess
import threading
from pathlib import Path

import pytest

TOOL = os.environ.get("VYRBINLOG_TOOL", "vyrbinlog")
SOURCE = Path(__file__).resolve().parents[2]


def run_tool(*args, check=True):
    """The tool's standard output; with check, its status must be 0 or 1
    (1: damage seen)."""
    r = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    if check:
        assert r.returncode in (0, 1), r.stderr
    return r


def tool_json(*args):
    return [json.loads(line) for line in run_tool(*args).stdout.splitlines()]


class BinlogType(ctypes.Structure):
    _fields_ = [("log_type", ctypes.c_uint16), ("desc_data", ctypes.c_char_p), ("desc_len", ctypes.c_uint8)]


class Library:
    """The real library, loaded into the test process: one log file at a
    time for the whole process, as the library keeps it."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.vyrbinlog_setfile.argtypes = [ctypes.c_char_p]
        self.lib.vyrbinlog_push.argtypes = [ctypes.POINTER(BinlogType), ctypes.c_char_p, ctypes.c_uint]

    def select(self, path):
        assert self.lib.vyrbinlog_setfile(os.fsencode(path)) == 0

    def push(self, type_, desc, data):
        t = BinlogType(type_, desc, len(desc))
        n = self.lib.vyrbinlog_push(ctypes.byref(t), data, len(data))
        assert n > 0, ctypes.get_errno()

    def push_threads(self, records, threads=4):
        """Pushes records (type, desc, data), split among threads that run
        at once; each thread keeps its share's order."""
        start = threading.Barrier(threads)

        def work(share):
            start.wait()
            for r in share:
                self.push(*r)

        ts = [threading.Thread(target=work, args=(records[k::threads],)) for k in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()


@pytest.fixture(scope="session")
def library():
    path = os.environ.get("VYRBINLOG_LIBRARY")
    if not path:
        pytest.skip("VYRBINLOG_LIBRARY is not set")
    return Library(path)


def record(type_, desc, data, mono, utc):
    """A record's bytes as the library writes them (binlog_format.h)."""
    head = struct.pack(">BBHHHIBBHI", 0x56, len(desc), len(data), type_, mono >> 32, mono & 0xFFFFFFFF,
                       0x59, 0x52, utc >> 32, utc & 0xFFFFFFFF)
    body = head + desc + data
    return body + b"\0" * (-len(body) % 4)


def offsets(items):
    return [(d.get("file"), d["offset"]) for d in items]


CHAIN_T = 1_700_000_000_000  # 2023-11-14T22:13:20.000Z


def chain_history():
    """Two files of a rotated set, type 1 records whose payload names them.
    The older: a boot whose clock starts at 1970 (with a late record), is
    set forward (a0..a3), set forward again an hour (a4; late2 took its
    times before that, on the clock of a2), then set back ten minutes (a6).
    The newer: a second boot (the monotonic time and utc - mono drop),
    again from 1970 and set forward once (b2)."""
    t, t2 = CHAIN_T, CHAIN_T + 3_600_000

    def r(name, mono, utc):
        return record(1, b"", name.encode(), mono, utc)

    older = b"".join([
        r("a0", 1000, 5000), r("a1", 2000, 6000), r("late", 1990, 5990), r("a2", 3000, t),
        r("a3", 4000, t + 1000), r("a4", 5000, t2), r("late2", 4995, t + 1995), r("a5", 6000, t2 + 1000),
        r("a6", 7000, t2 - 600_000), r("a7", 8000, t2 - 599_000),
    ])
    newer = b"".join([
        r("b0", 500, 2000), r("b1", 1500, 3000), r("b2", 2500, t2 + 100_000), r("b3", 3500, t2 + 101_000),
    ])
    return older, newer


@pytest.fixture()
def chain_files(tmp_path):
    """chain_history() as app.vbl.1 and app.vbl, and a schema naming type 1
    (a record r with a text field name)."""
    older, newer = chain_history()
    paths = [tmp_path / "app.vbl.1", tmp_path / "app.vbl"]
    paths[0].write_bytes(older)
    paths[1].write_bytes(newer)
    schema = tmp_path / "chain.schema"
    schema.write_text("type 1 r: name string\n")
    return [str(p) for p in paths], str(schema)
