#!/usr/bin/python3
"""What loading a grown file costs: N new records appended to a file of S
records that was loaded already, loaded again (only the new ones are read
and inserted), against the same file loaded with --full.

  PYTHONPATH=build/test/python bench/load_grown.py [--port PORT] [--sizes 1000000,10000000] [--new 1000,100000]

PORT is a ClickHouse server's native port on 127.0.0.1; without it a
private server is started for the run (tests/fleet/clickhouse_server.sh,
its data in a temporary directory) and stopped at the end.
Each figure is the best of --runs loads: of clickhouse.load() called in
this process, and of `python3 -m vyrbinlog load` (the interpreter's start
and imports included); the tables made without a schema. The file is
S + the new records of every run before (a few more than S).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

T0 = 1797000000000


def records(first, n):
    """n records of type 9 with a 4-byte payload, 24 bytes each."""
    k = np.arange(first, first + n, dtype=np.uint64)
    mono = 1000 + k
    utc = T0 + k
    out = np.zeros((n, 24), dtype=np.uint8)
    out[:, 0] = 0x56
    out[:, 3] = 4  # payload length (big-endian u16 at 2)
    out[:, 5] = 9  # type
    for b in range(6):  # mono: u16 at 6 then u32 at 8, 48 bits big-endian
        out[:, 6 + b] = ((mono >> np.uint64(8 * (5 - b))) & np.uint64(0xFF)).astype(np.uint8)
        out[:, 14 + b] = ((utc >> np.uint64(8 * (5 - b))) & np.uint64(0xFF)).astype(np.uint8)
    out[:, 12] = ord("Y")
    out[:, 13] = ord("R")
    out[:, 20:24] = (k.astype(np.uint32).view(np.uint8)).reshape(n, 4)
    return out.tobytes()


def load_call(port, db, device, path, full=False):
    """The time of clickhouse.load() in this process (the modules imported)."""
    from vyrbinlog import clickhouse

    t = time.perf_counter()
    clickhouse.load([path], "127.0.0.1:%d" % port, db, device, None, full=full)
    return time.perf_counter() - t


def load(port, db, device, path, *extra):
    t = time.perf_counter()
    r = subprocess.run([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", "127.0.0.1:%d" % port,
                        "--database", db, "--device", device, "--schema=", *extra, path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("load failed: " + r.stderr)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int)
    ap.add_argument("--sizes", default="1000000,10000000")
    ap.add_argument("--new", default="1000,100000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--tool", default="build/test/tools/vyrbinlog")
    a = ap.parse_args()
    if a.port is None:
        server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fleet",
                              "clickhouse_server.sh")
        with tempfile.TemporaryDirectory() as data:
            subprocess.run([server, "start", data], check=True, stdout=subprocess.DEVNULL)
            try:
                with open(os.path.join(data, "port"), encoding="ascii") as f:
                    a.port = int(f.read())
                run(a)
            finally:
                subprocess.run([server, "stop", data], check=True)
    else:
        run(a)


def run(a):
    db = "bench_grown"
    ddl = subprocess.run([a.tool, "schema", "--clickhouse", "--database", db], capture_output=True, check=True).stdout
    client = ["clickhouse-client", "--host", "127.0.0.1", "--port", str(a.port)]
    subprocess.run(client + ["--query", "DROP DATABASE IF EXISTS " + db], check=True)
    subprocess.run(client + ["--multiquery"], input=ddl, check=True)
    print("%12s %10s %12s %12s %12s %12s" % ("file records", "new", "grown load()", "full load()",
                                              "grown CLI", "--full CLI"))
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "app.vbl")
        # The modules imported, the first connection made: not in the figures.
        with open(path, "wb") as f:
            f.write(records(0, 10))
        load_call(a.port, db, "warm-up", path)
        for size in map(int, a.sizes.split(",")):
            for new in map(int, a.new.split(",")):
                device = "d%d_%d" % (size, new)
                with open(path, "wb") as f:
                    f.write(records(0, size))
                load(port=a.port, db=db, device=device, path=path)
                grown, grown_cli = [], []
                at = size
                for _ in range(a.runs):
                    for times, how in ((grown, lambda: load_call(a.port, db, device, path)),
                                       (grown_cli, lambda: load(a.port, db, device, path))):
                        with open(path, "ab") as f:
                            f.write(records(at, new))
                        at += new
                        times.append(how())
                full = min(load_call(a.port, db, device, path, full=True) for _ in range(a.runs))
                full_cli = min(load(a.port, db, device, path, "--full") for _ in range(a.runs))
                print("%12d %10d %12.3f %12.3f %12.3f %12.3f" % (at, new, min(grown), full, min(grown_cli),
                                                                 full_cli), flush=True)
        subprocess.run(client + ["--query", "DROP DATABASE IF EXISTS " + db], check=True)


if __name__ == "__main__":
    main()
