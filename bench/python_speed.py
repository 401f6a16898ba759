"""The Python module's speed on a log of 1,000,000 records that the real
library wrote (through ctypes), with examples/sensors.schema: read(),
table(), to_pandas(), records(), beside the tool's dump -o json and
json.loads of its lines. Each figure is the best of 3 runs, the file in
the page cache. Run it pinned, as bench/python_speed.sh does.

Usage: python_speed.py --tool TOOL --library LIBVYRBINLOG [--records N]
(the package vyrbinlog on PYTHONPATH)
"""

import argparse
import ctypes
import gc
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import vyrbinlog

SCHEMA = Path(__file__).resolve().parents[1] / "examples" / "sensors.schema"


class BinlogType(ctypes.Structure):
    _fields_ = [("log_type", ctypes.c_uint16), ("desc_data", ctypes.c_char_p), ("desc_len", ctypes.c_uint8)]


def make_log(library, path, n):
    """Readings of two sensors (type 2: sensor u8, celsius f32,
    humidity_pct f32) and every tenth record an alarm (type 3, with text)."""
    lib = ctypes.CDLL(library)
    lib.vyrbinlog_setfile.argtypes = [ctypes.c_char_p]
    lib.vyrbinlog_push.argtypes = [ctypes.POINTER(BinlogType), ctypes.c_char_p, ctypes.c_uint]
    if lib.vyrbinlog_setfile(os.fsencode(path)) != 0:
        sys.exit(f"cannot select {path}")
    reading, alarm = BinlogType(2, b"", 0), BinlogType(3, b"", 0)
    payloads = [struct.pack("<Bff", 1 + k % 2, 20 + k % 100 / 10, 40 + k % 7) for k in range(1000)]
    text = [struct.pack("<BB", 1, 2) + f"too warm: vents opened {k}".encode() for k in range(100)]
    push = lib.vyrbinlog_push
    rp, ap = ctypes.byref(reading), ctypes.byref(alarm)
    for k in range(n):
        if k % 10 == 9:
            t = text[k % 100]
            push(ap, t, len(t))
        else:
            p = payloads[k % 1000]
            push(rp, p, len(p))


def best(f, runs=3):
    times = []
    result = None
    for _ in range(runs):
        result = None
        gc.collect()
        t0 = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - t0)
    return min(times), result


def row(what, seconds, n):
    print(f"{what:<58} {seconds * 1000:9.1f} ms {n / seconds / 1e6:7.2f} M records/s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--records", type=int, default=1_000_000)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "sensors.vbl"
        make_log(a.library, path, a.records)
        n = a.records
        print(f"{n} records, {path.stat().st_size} bytes; schema {SCHEMA.name}; best of 3")
        Path(path).read_bytes()  # into the page cache

        t, log = best(lambda: vyrbinlog.read(path, schema=SCHEMA))
        row("vyrbinlog.read(path, schema)", t, n)
        t, table = best(lambda: vyrbinlog.read(path, schema=SCHEMA).table("reading"))
        row("read(), then its first Log.table('reading')", t, n)
        t, table = best(lambda: log.table("reading"))
        row(f"Log.table('reading') ({len(table)} rows)", t, n)
        t, alarms = best(lambda: log.table("alarm"))
        row(f"Log.table('alarm') ({len(alarms)} rows, a str column)", t, n)
        t, frame = best(lambda: log.to_pandas())
        row("Log.to_pandas()", t, n)

        def iterate():
            k = 0
            for r in log.records():
                k += r.type + r.utc_ms + r.offset
            return k

        t, _ = best(iterate)
        row("Log.records(), reading .type .utc_ms .offset", t, n)

        def iterate_fields():
            k = 0
            for r in log.records():
                k += len(r.fields)
            return k

        t, _ = best(iterate_fields)
        row("Log.records(), reading .fields (a dict each)", t, n)

        for schema in ([], ["--schema", str(SCHEMA)]):
            cmd = [a.tool, "dump", *schema, "-o", "json", str(path)]
            t, _ = best(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True))
            row("vyrbinlog dump " + " ".join(["--schema S"] if schema else []) + " -o json >/dev/null", t, n)
        out = subprocess.run([a.tool, "dump", "--schema", str(SCHEMA), "-o", "json", str(path)],
                             stdout=subprocess.PIPE, check=True).stdout.decode().splitlines()
        t, _ = best(lambda: [json.loads(line) for line in out])
        row("json.loads of each line of dump --schema S -o json", t, n)

        index = log._core.index_bytes()
        cols = table.memory_usage(deep=True).sum()
        print(f"table('reading') columns: {cols / 1e6:.1f} MB ({cols / len(table):.1f} bytes a row); "
              f"the Log's index: {index / 1e6:.1f} MB ({index / n:.1f} bytes a record, "
              f"its copy of the descriptions and payloads included)")


if __name__ == "__main__":
    main()
