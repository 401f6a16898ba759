#!/usr/bin/python3
"""Writes a log for the timeline's benchmark and pictures: N records over a
day, of TYPES record types whose frequencies fall off as 1/rank (type 1 the
most frequent), in three boots; the first two start with the wall clock at
1970 and have it set by the network a minute in, the third has its clock
set back ten minutes in the afternoon; a few garbage regions, two of them
a few records apart, at the moment of a clock jump. Optionally a schema
naming every type (tNNN: value u32, seq u32).

Records are 32 bytes: the 20-byte header, a 4-byte description, 8 bytes of
payload. Built with numpy, so that 10 M records take seconds.

Usage: timeline_log.py OUT.vbl N [--types T] [--schema OUT.schema]
"""

import argparse
import sys

import numpy as np

DAY0 = 1749859200000  # 2025-06-14T00:00:00Z
DAY_MS = 86400000
RECORD = np.dtype([("magic0", "u1"), ("desc_len", "u1"), ("data_len", ">u2"), ("type", ">u2"),
                   ("mono_hi", ">u2"), ("mono_lo", ">u4"), ("magic1", "u1"), ("magic2", "u1"),
                   ("utc_hi", ">u2"), ("utc_lo", ">u4"), ("desc", "S4"), ("value", "<u4"), ("seq", "<u4")])


def build(n, types, seed=1):
    rng = np.random.default_rng(seed)
    weight = 1.0 / np.arange(1, types + 1)
    kind = rng.choice(types, size=n, p=weight / weight.sum()).astype(np.uint16) + 1
    # Times: three boots over the day, busier in the working hours.
    hours = np.sort(rng.beta(2.2, 2.0, size=n)) * DAY_MS
    utc = (DAY0 + hours).astype(np.int64)
    bounds = [0, n // 5, (3 * n) // 5, n]
    mono = np.empty(n, dtype=np.int64)
    for b in range(3):
        lo, hi = bounds[b], bounds[b + 1]
        start = utc[lo] - 5000
        mono[lo:hi] = utc[lo:hi] - start
        if b < 2:
            # The first minute of the boot on a clock that starts at 1970.
            early = lo + np.searchsorted(mono[lo:hi], 60000)
            utc[lo:early] = mono[lo:early] + 1000
    # Boot 3: the clock set back ten minutes at its middle.
    back = (bounds[2] + bounds[3]) // 2
    utc[back:] -= 600000
    r = np.zeros(n, dtype=RECORD)
    r["magic0"], r["magic1"], r["magic2"] = 0x56, 0x59, 0x52
    r["desc_len"], r["data_len"] = 4, 8
    r["type"] = kind
    r["mono_hi"], r["mono_lo"] = mono >> 32, mono & 0xFFFFFFFF
    r["utc_hi"], r["utc_lo"] = utc >> 32, utc & 0xFFFFFFFF
    r["desc"] = b"main"
    r["value"] = rng.integers(0, 1000, size=n, dtype=np.uint32)
    r["seq"] = np.arange(n, dtype=np.uint32)
    return r, back


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("records", type=int)
    p.add_argument("--types", type=int, default=16)
    p.add_argument("--schema")
    a = p.parse_args()
    r, back = build(a.records, a.types)
    raw = r.tobytes()
    size = RECORD.itemsize
    garbage = b"\xff" * 24
    # Damage: two garbage regions a few records apart just before the
    # backward clock jump, one more at three quarters of the file.
    cuts = sorted({back - 3, back - 1, (3 * a.records) // 4})
    with open(a.out, "wb") as f:
        at = 0
        for c in cuts:
            if 0 < c < a.records:
                f.write(raw[at * size:c * size])
                f.write(garbage)
                at = c
        f.write(raw[at * size:])
    if a.schema:
        with open(a.schema, "w") as f:
            f.write("byteorder little\n")
            for t in range(1, a.types + 1):
                f.write("type %d t%03d: value u32, seq u32\n" % (t, t))
    return 0


if __name__ == "__main__":
    sys.exit(main())
