#!/usr/bin/python3
"""How often a byte changed in a compressed log makes `vyrbinlog dump` print
records that look valid but are wrong before the file is found damaged.

Usage: compressed_flips.py TOOL PROGRAM [RECORDS]
PROGRAM is gzip, xz, bzip2 or zstd. A log of RECORDS records (default 300,
payloads of 10 to 40 bytes) is compressed with PROGRAM; each byte of the
compressed file in turn is XORed with 0x55 and the file dumped. A flip
counts when the output holds a record that is not the plain log's record
at that offset, printed before the compressed_corrupt line."""

import json
import os
import struct
import subprocess
import sys
import tempfile


def record(type_, desc, data, mono, utc):
    head = struct.pack(">BBHHHIBBHI", 0x56, len(desc), len(data), type_, mono >> 32, mono & 0xFFFFFFFF,
                       0x59, 0x52, utc >> 32, utc & 0xFFFFFFFF)
    body = head + desc + data
    return body + b"\0" * (-len(body) % 4)


def main():
    tool, program = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    plain = b"".join(record(1 + k % 5, b"bench", (b"record %d " % k) + b"x" * (k % 31), 1000 + k,
                            1_700_000_000_000 + k) for k in range(n))
    packed = subprocess.run([program, "-c"], input=plain, capture_output=True, check=True).stdout
    with tempfile.TemporaryDirectory() as d:
        ref = os.path.join(d, "plain.vbl")
        with open(ref, "wb") as f:
            f.write(plain)
        want = {}
        for line in subprocess.run([tool, "dump", "-o", "json", ref], capture_output=True, text=True).stdout.splitlines():
            item = json.loads(line)
            want[item["offset"]] = item
        path = os.path.join(d, "flip")
        wrong = corrupt_last = 0
        for k in range(len(packed)):
            bad = bytearray(packed)
            bad[k] ^= 0x55
            with open(path, "wb") as f:
                f.write(bad)
            out = subprocess.run([tool, "dump", "-o", "json", path], capture_output=True, text=True).stdout
            items = [json.loads(line) for line in out.splitlines()]
            if not items or items[-1].get("damage") != "compressed_corrupt":
                continue
            corrupt_last += 1
            if any("damage" not in it and want.get(it["offset"]) != it for it in items[:-1]):
                wrong += 1
        print(f"{program}: {len(packed)} flips of a {len(packed)}-byte file ({n} records, {len(plain)} bytes plain): "
              f"{corrupt_last} end in compressed_corrupt, {wrong} print wrong records that look valid before it")


main()
