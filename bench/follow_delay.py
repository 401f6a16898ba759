#!/usr/bin/python3
"""How long a record takes from the collector's file to ClickHouse with
`python3 -m vyrbinlog load --follow`.

A private server is started (tests/fleet/clickhouse_server.sh, in a
temporary directory), the tables made, and the loader follows a file of
JSON lines as the central rsyslog writes it. First BACKLOG records are
written there and loaded (the rebuilt file the loader reloads then has
that many records); then, GAP ms apart, one line at a time is appended and
the time until its row can be selected is taken (polled every 5 ms).
Prints the median, 90th percentile and largest delay.

Usage: follow_delay.py --tool TOOL [--backlog N] [--records N] [--gap MS]
       (PYTHONPATH must find the built module, as for the tests)
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "fleet", "clickhouse_server.sh")
T0 = 1700000000000


def line(i):
    data = ("%08d" % i).encode().hex()
    return ('{"offset":%d,"type":7,"mono_ms":%d,"utc_ms":%d,"utc":"-","desc":"","data":"%s"}\n'
            % (28 * i, 1000 + i, T0 + i, data)).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--backlog", type=int, default=1000)
    ap.add_argument("--records", type=int, default=50)
    ap.add_argument("--gap", type=int, default=300)
    a = ap.parse_args()
    from clickhouse_driver import Client

    with tempfile.TemporaryDirectory() as tmp:
        server = os.path.join(tmp, "clickhouse")
        subprocess.run([SERVER, "start", server], check=True, stdout=subprocess.DEVNULL)
        loader = None
        try:
            with open(os.path.join(server, "port")) as f:
                port = int(f.read())
            ddl = subprocess.run([a.tool, "schema", "--clickhouse", "--database", "bench"], check=True,
                                 capture_output=True).stdout
            subprocess.run(["clickhouse-client", "--host", "127.0.0.1", "--port", str(port), "--multiquery"],
                           input=ddl, check=True)
            c = Client(host="127.0.0.1", port=port)
            central = os.path.join(tmp, "devices", "bench", "app.json")
            os.makedirs(os.path.dirname(central))
            state = os.path.join(tmp, "state")
            os.mkdir(state, 0o700)
            out = open(central, "ab", buffering=0)
            out.write(b"".join(line(i) for i in range(a.backlog)))
            loader = subprocess.Popen([sys.executable, "-m", "vyrbinlog", "load", "--follow", "--state", state,
                                       "--clickhouse", "127.0.0.1:%d" % port, "--database", "bench", central])
            while c.execute("SELECT count() FROM bench.records")[0][0] < a.backlog:
                time.sleep(0.05)
            delays = []
            for i in range(a.backlog, a.backlog + a.records):
                out.write(line(i))
                t0 = time.monotonic()
                while not c.execute("SELECT count() FROM bench.records WHERE offset = %d" % (28 * i))[0][0]:
                    time.sleep(0.005)
                delays.append(time.monotonic() - t0)
                time.sleep(a.gap / 1000)
            delays.sort()
            print("backlog %d records (%d bytes rebuilt), %d records %d ms apart: delay median %.0f ms, "
                  "90th percentile %.0f ms, largest %.0f ms"
                  % (a.backlog, 28 * (a.backlog + a.records), a.records, a.gap, 1000 * delays[len(delays) // 2],
                     1000 * delays[int(len(delays) * 0.9)], 1000 * delays[-1]))
        finally:
            if loader is not None:
                loader.terminate()
                loader.wait()
            subprocess.run([SERVER, "stop", server], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
