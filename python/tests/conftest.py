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
