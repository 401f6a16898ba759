"""How much faster a Log's filters build a frame of a few records than
to_pandas() of every record followed by a pandas filter.

Writes a log of N records (default 10,000,000) of 40 bytes each: types 0
to 99 in turn, one record in 101 with the description "alarm" and the
others "bench", a 12-byte payload, one boot with a record every 10 ms.
Each filter keeps 1% of the records:

    types   read(p).filter(types=[42])             against frame[frame["type"] == 42]
    time    filter(since=A, until=B), 1% of the span   against frame[frame["utc_ms"].between(A, B)]
    desc    filter(desc="alarm")                  against frame[frame["desc"] == b"alarm"]

For each it times, best of --runs (time.perf_counter, a fresh call each
run, the file in the page cache, the Log read once beforehand):

    pandas     log.to_pandas() followed by the pandas filter
    filtered   log.filter(...).to_pandas(): choosing the rows and building
               their frame
    ratio      pandas / filtered

and once per filter the same with read() inside the timing (the whole
file read and indexed each time), and pandas with to_pandas(columns=...)
of the columns the filter looks at beside the result's, for comparison.
The frames of both ways are checked to be equal.

Usage: filter_speed.py [--records N] [--runs R] [--dir DIR]
(the package vyrbinlog on PYTHONPATH; run it pinned, as
bench/filter_speed.sh does)
"""

import argparse
import gc
import os
import sys
import tempfile
import time

import numpy as np

import vyrbinlog

T = 1_700_000_000_000  # 2023-11-14T22:13:20Z
STEP_MS = 10
TYPES = 100
ALARM_EVERY = 101

RECORD = np.dtype([
    ("magic0", "u1"), ("desc_len", "u1"), ("data_len", ">u2"), ("type", ">u2"),
    ("mono_hi", ">u2"), ("mono_lo", ">u4"), ("magic1", "u1"), ("magic2", "u1"),
    ("utc_hi", ">u2"), ("utc_lo", ">u4"), ("desc", "S5"), ("data", "S12"), ("pad", "S3"),
])
assert RECORD.itemsize == 40


def make_log(path, n):
    """The log as the library writes it (binlog_format.h), built a million
    records at a time."""
    with open(path, "wb") as f:
        for start in range(0, n, 1_000_000):
            k = np.arange(start, min(n, start + 1_000_000), dtype=np.int64)
            a = np.zeros(len(k), dtype=RECORD)
            a["magic0"], a["magic1"], a["magic2"] = 0x56, 0x59, 0x52
            a["desc_len"], a["data_len"] = 5, 12
            a["type"] = k % TYPES
            mono = 1000 + k * STEP_MS
            utc = T + k * STEP_MS
            a["mono_hi"], a["mono_lo"] = mono >> 32, mono & 0xFFFFFFFF
            a["utc_hi"], a["utc_lo"] = utc >> 32, utc & 0xFFFFFFFF
            a["desc"] = np.where(k % ALARM_EVERY == 0, b"alarm", b"bench")
            a["data"] = b"twelve bytes"
            a.tofile(f)


def best(runs, f):
    """The least time of runs calls of f, and its last result."""
    times = []
    out = None
    for _ in range(runs):
        out = None
        gc.collect()
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--records", type=int, default=10_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=None, help="where to write the log (default: a temporary directory)")
    args = ap.parse_args()
    n = args.records

    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        path = os.path.join(d, "filter_bench.vbl")
        make_log(path, n)
        size = os.path.getsize(path)
        with open(path, "rb") as f:  # into the page cache
            while f.read(1 << 24):
                pass
        t_read, log = best(args.runs, lambda: vyrbinlog.read(path))
        assert len(log) == n
        lo = T + (n // 2) * STEP_MS
        hi = lo + (n // 100) * STEP_MS - 1
        cases = [
            ("types", {"types": [42]}, lambda f: f[f["type"] == 42], ["type"]),
            ("time", {"since": lo, "until": hi}, lambda f: f[f["utc_ms"].between(lo, hi)], ["utc_ms"]),
            ("desc", {"desc": "alarm"}, lambda f: f[f["desc"] == b"alarm"], ["desc"]),
        ]
        print(f"{n:,} records, {size / 1e6:.0f} MB; read(): {t_read * 1000:.0f} ms; "
              f"best of {args.runs}; Python {sys.version.split()[0]}")
        print(f"{'filter':8} {'kept':>8} {'pandas':>10} {'filtered':>10} {'ratio':>7}"
              f" {'pandas(cols)':>13} {'read+pandas':>12} {'read+filter':>12} {'ratio':>7}")
        for name, filters, pandas_filter, looked_at in cases:
            t_pandas, want = best(args.runs, lambda: pandas_filter(log.to_pandas()).reset_index(drop=True))
            t_filtered, got = best(args.runs, lambda: log.filter(**filters).to_pandas())
            assert abs(len(got) * 100 - n) <= n // 100, len(got)  # 1% of the records
            assert got.equals(want), name
            columns = ["offset", "type", "utc"] + [c for c in looked_at if c not in ("offset", "type", "utc")]
            t_cols, _ = best(args.runs, lambda: pandas_filter(log.to_pandas(columns=columns)))
            del want, got
            t_read_pandas, _ = best(1, lambda: pandas_filter(vyrbinlog.read(path).to_pandas()))
            t_read_filter, _ = best(1, lambda: vyrbinlog.read(path, **filters).to_pandas())
            print(f"{name:8} {len(log.filter(**filters)):>8,} {t_pandas * 1000:>8.0f}ms {t_filtered * 1000:>8.1f}ms"
                  f" {t_pandas / t_filtered:>6.0f}x {t_cols * 1000:>11.0f}ms {t_read_pandas * 1000:>10.0f}ms"
                  f" {t_read_filter * 1000:>10.0f}ms {t_read_pandas / t_read_filter:>6.1f}x", flush=True)


if __name__ == "__main__":
    main()
