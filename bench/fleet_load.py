"""Loading a device's records into ClickHouse, and the fleet's queries.

Part "load": bench/fleet_writer.c writes a log of --records records through
the library (one file, in the page cache); a private server
(tests/fleet/clickhouse_server.sh, its data under --dir) gets the tables of
`vyrbinlog schema --clickhouse`, and each run, into empty tables, times

  loader, no schema  python3 -m vyrbinlog load --schema= ... FILE
                     (records; the same records as the baseline)
  loader, schema     python3 -m vyrbinlog load --schema bench/fleet.schema ...
                     (records and a table per type)
  baseline           vyrbinlog dump -o json FILE | clickhouse-client --query
                     "INSERT INTO bench_json.records (...) FORMAT JSONEachRow"

as wall time from start to exit (the server has acknowledged every insert),
with the CPU time of the command and of the server. Records per second
count the log's records. On 2 CPUs the server's threads and the command are
pinned to CPUs 0 and 1 (taskset), on all CPUs neither is.

Part "queries": a device of --device-records records (boots every 100,000)
is loaded with the schema into a staging database, copied by the server
(INSERT ... SELECT with ARRAY JOIN) to --devices devices in database
`fleet` (each its own name, boots, firmware and times, 1 s apart), some
damaged regions added, each table merged (OPTIMIZE ... FINAL); then each
query of docs/fleet.md (a ```sql block after `<!-- fleet-query: NAME -->`)
or, for a name the page lacks, of bench/fleet_queries.sql (and the other
queries there, for comparison), is timed through
the driver, best of --query-runs after one run to warm the caches, on 2
CPUs (server pinned, max_threads=2) and on all.

The data directory is removed at the end (--keep keeps it). Exit 77 when
clickhouse-server is not installed.

Usage: fleet_load.py --tool TOOL --writer FLEET_WRITER --dir DIR [--doc docs/fleet.md]
       [--part load|queries|all] [--records N] [--runs R] [--cpus 2,all] ...
(the package vyrbinlog on PYTHONPATH)
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SERVER = ROOT / "tests" / "fleet" / "clickhouse_server.sh"
SCHEMA = HERE / "fleet.schema"
QUERIES = HERE / "fleet_queries.sql"
PYTHON = "/usr/bin/python3"
NAMES = ["records_per_type", "boots_per_day", "last_reading", "faults_per_firmware", "damage_per_device"]

# The JSON keys of `dump -o json` without a schema, each a column of the
# baseline's table under its own name (data_text only where the payload is
# text: '' in the other rows).
JSON_TABLE = """
CREATE TABLE bench_json.records
(
    `device` String DEFAULT 'dev-0',
    `offset` UInt64,
    `type` UInt16,
    `mono_ms` Int64,
    `utc_ms` Int64,
    `utc` String,
    `desc` String,
    `data` String,
    `desc_text` String,
    `data_text` String
)
ENGINE = ReplacingMergeTree()
PARTITION BY toYYYYMM(toDateTime(intDiv(`utc_ms`, 1000)))
ORDER BY (`device`, `utc_ms`, `mono_ms`, `offset`)
"""
JSON_COLUMNS = "offset, type, mono_ms, utc_ms, utc, desc, data, desc_text, data_text"


def cpus_all():
    return sorted(os.sched_getaffinity(0))


def uptime():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def proc_cpu(pid):
    """User and system seconds of process pid so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


class Server:
    def __init__(self, directory):
        self.dir = Path(directory)
        out = subprocess.run([str(SERVER), "start", str(self.dir)], capture_output=True, text=True)
        if out.returncode == 77:
            print(out.stdout.strip())
            sys.exit(77)
        if out.returncode != 0:
            sys.exit("the server did not start: " + out.stdout + out.stderr)
        print(out.stdout.strip())
        self.port = int((self.dir / "port").read_text())
        self.pid = int((self.dir / "pid").read_text())
        from clickhouse_driver import Client

        self.client = Client(host="127.0.0.1", port=self.port, send_receive_timeout=3600)

    def pin(self, cpus):
        """Moves every thread of the server to cpus (a list)."""
        subprocess.run(["taskset", "-a", "-p", "-c", ",".join(map(str, cpus)), str(self.pid)],
                       check=True, stdout=subprocess.DEVNULL)

    def sql(self, query, **settings):
        return self.client.execute(query, settings=settings or None)

    def multi(self, text):
        subprocess.run(["clickhouse-client", "--host", "127.0.0.1", "--port", str(self.port), "--multiquery"],
                       input=text, text=True, check=True)

    def stop(self, keep):
        self.client.disconnect()
        subprocess.run([str(SERVER), "stop", str(self.dir)], check=True)
        if not keep:
            shutil.rmtree(self.dir / "data", ignore_errors=True)


def schema_sql(tool, database, schema=SCHEMA):
    return subprocess.run([tool, "schema", "--clickhouse", "--database", database, str(schema)],
                          capture_output=True, text=True, check=True).stdout


def timed(command, server, cpus, **kw):
    """(wall s, command CPU s, server CPU s) of running command (a list, or
    a str for the shell) pinned to cpus (None: not pinned)."""
    if cpus is not None:
        prefix = ["taskset", "-c", ",".join(map(str, cpus))]
        command = prefix + (["sh", "-c", command] if isinstance(command, str) else command)
    elif isinstance(command, str):
        command = ["sh", "-c", command]
    before = os.times()
    server_before = proc_cpu(server.pid)
    t0 = time.perf_counter()
    done = subprocess.run(command, **kw)
    wall = time.perf_counter() - t0
    after = os.times()
    if done.returncode not in (0, 1):
        sys.exit("%s: exit status %d" % (" ".join(command), done.returncode))
    child = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return wall, child, proc_cpu(server.pid) - server_before


def count(server, table):
    return server.sql("SELECT count() FROM %s" % table)[0][0]


def load_part(args, server, results):
    # Loaded by its name in the directory, as a device's files are
    # (`file` holds the name as given).
    log = Path(args.dir) / "app.vbl"
    t0 = time.perf_counter()
    subprocess.run([args.writer, str(log), str(args.records)], check=True)
    print("wrote %d records, %d bytes, in %.1f s" % (args.records, log.stat().st_size, time.perf_counter() - t0))
    subprocess.run(["cat", str(log)], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    results["load"] = {"records": args.records, "file_bytes": log.stat().st_size, "runs": []}
    address = "127.0.0.1:%d" % server.port
    env = dict(os.environ)
    routes = {
        "loader, no schema": ([PYTHON, "-m", "vyrbinlog", "load", "--clickhouse", address, "--database", "bench",
                               "--device", "dev-0", "--schema=", log.name], "bench.records"),
        "loader, schema": ([PYTHON, "-m", "vyrbinlog", "load", "--clickhouse", address, "--database", "bench",
                            "--device", "dev-0", "--schema", str(SCHEMA), log.name], "bench.records"),
        "baseline": ("%s dump -o json %s | clickhouse-client --host 127.0.0.1 --port %d --query "
                     "'INSERT INTO bench_json.records (%s) FORMAT JSONEachRow'"
                     % (args.tool, log.name, server.port, JSON_COLUMNS), "bench_json.records"),
    }
    envs = {route: env for route in routes}
    if args.earlier:
        # The same loads with another version of the package.
        earlier = dict(env, PYTHONPATH=os.path.abspath(args.earlier))
        for route in ("loader, no schema", "loader, schema"):
            routes["earlier " + route] = routes[route]
            envs["earlier " + route] = earlier
    for cpu_set in args.cpus.split(","):
        cpus = [0, 1] if cpu_set == "2" else None
        server.pin([0, 1] if cpus else cpus_all())
        for run in range(args.runs):
            for route, (command, table) in routes.items():
                server.sql("DROP DATABASE IF EXISTS bench")
                server.sql("DROP DATABASE IF EXISTS bench_json")
                server.multi(schema_sql(args.tool, "bench"))
                server.sql("CREATE DATABASE bench_json")
                server.sql(JSON_TABLE)
                load = uptime()
                wall, cpu, server_cpu = timed(command, server, cpus, env=envs[route], cwd=args.dir)
                rows = count(server, table)
                extra = 0
                if route.endswith("loader, schema"):
                    extra = sum(count(server, "bench.`%s`" % t) for t in ("boot", "started", "temp", "fault"))
                if rows != args.records:
                    sys.exit("%s loaded %d records of %d" % (route, rows, args.records))
                entry = {"cpus": cpu_set, "run": run + 1, "route": route, "wall_s": wall, "cpu_s": cpu,
                         "server_cpu_s": server_cpu, "records_per_s": args.records / wall,
                         "type_rows": extra, "load_before": load, "load_after": uptime()}
                results["load"]["runs"].append(entry)
                print("%-4s run %d  %-26s %7.2f s  %6.2f M records/s  command CPU %6.2f s  server CPU %6.2f s"
                      "  (+%d type rows)  load %s" % (cpu_set, run + 1, route, wall, args.records / wall / 1e6,
                                                     cpu, server_cpu, extra, load))
    server.pin(cpus_all())
    server.sql("DROP DATABASE IF EXISTS bench")
    server.sql("DROP DATABASE IF EXISTS bench_json")
    log.unlink()


def doc_queries(doc):
    """NAME -> SQL of each ```sql block after <!-- fleet-query: NAME -->."""
    found = {}
    if doc and Path(doc).exists():
        text = Path(doc).read_text()
        for m in re.finditer(r"<!-- fleet-query: (\w+) -->\s*```sql\n(.*?)```", text, re.S):
            found[m.group(1)] = m.group(2).strip().rstrip(";")
    return found


def own_queries():
    found = {}
    for part in re.split(r"^-- fleet-query: ", QUERIES.read_text(), flags=re.M)[1:]:
        name, _, body = part.partition("\n")
        lines = [line for line in body.splitlines() if not line.startswith("--")]
        found[name.strip()] = "\n".join(lines).strip().rstrip(";")
    return found


def columns_of(server, database, table):
    return [name for name, in server.sql(
        "SELECT name FROM system.columns WHERE database = '%s' AND table = '%s'" % (database, table))]


def make_fleet(args, server):
    """The fleet database: one device loaded, copied to args.devices."""
    log = Path(args.dir) / "device.vbl"
    subprocess.run([args.writer, str(log), str(args.device_records), "100000"], check=True)
    server.sql("DROP DATABASE IF EXISTS stage")
    server.sql("DROP DATABASE IF EXISTS fleet")
    server.multi(schema_sql(args.tool, "stage"))
    server.multi(schema_sql(args.tool, "fleet"))
    subprocess.run([PYTHON, "-m", "vyrbinlog", "load", "--clickhouse", "127.0.0.1:%d" % server.port,
                    "--database", "stage", "--device", "gh", "--schema", str(SCHEMA), str(log)], check=True)
    log.unlink()
    # Device d: its own name and boots; its times shifted by d hours and
    # spread to a record a second (from the record's offset), so that a
    # device's boots fall on several days.
    made = {
        "device": "concat('gh-', toString(d))",
        "utc_ms": "utc_ms + toInt64(offset) * 30 + toInt64(d) * 3600000",
        "utc": "toDateTime(intDiv(utc_ms + toInt64(offset) * 30 + toInt64(d) * 3600000, 1000))",
        "boot": "concat(boot, '/', toString(d))",
        "firmware": "if(d % 4 = 0, firmware, concat('fw-3.', toString(d % 3)))",
    }
    t0 = time.perf_counter()
    for table in ("records", "boot", "started", "temp", "fault"):
        cols = columns_of(server, "fleet", table)
        select = ", ".join(made.get(c, "`%s`" % c) for c in cols)
        server.sql("INSERT INTO fleet.`%s` (%s) SELECT %s FROM stage.`%s` ARRAY JOIN range(%d) AS d"
                   % (table, ", ".join("`%s`" % c for c in cols), select, table, args.devices))
    # Damaged regions: three in each seventh device.
    server.sql("INSERT INTO fleet.damage (device, file, file_key, offset, length, kind) "
               "SELECT concat('gh-', toString(number %% %d)), 'app.vbl', 1, 4096 * (1 + intDiv(number, %d)), 64, "
               "if(number %% 2 = 0, 'truncated', 'garbage') FROM system.numbers WHERE (number %% %d) %% 7 = 0 "
               "LIMIT %d" % (args.devices, args.devices, args.devices, 3 * ((args.devices + 6) // 7)))
    copied = time.perf_counter() - t0
    t0 = time.perf_counter()
    for table in ("records", "damage", "boot", "started", "temp", "fault"):
        server.sql("OPTIMIZE TABLE fleet.`%s` FINAL" % table)
    merged = time.perf_counter() - t0
    server.sql("DROP DATABASE stage")
    sizes = server.sql("SELECT table, sum(rows), sum(bytes) FROM system.parts WHERE database = 'fleet' AND active "
                       "GROUP BY table ORDER BY table")
    return copied, merged, sizes


def queries_part(args, server, results):
    server.pin(cpus_all())
    copied, merged, sizes = make_fleet(args, server)
    print("fleet: %d devices x %d records: copied in %.1f s, merged in %.1f s" % (
        args.devices, args.device_records, copied, merged))
    for table, rows, size in sizes:
        print("  fleet.%-8s %11d rows %8.1f MB on disk" % (table, rows, size / 1e6))
    queries = own_queries()
    from_doc = doc_queries(args.doc)
    queries.update(from_doc)
    # Each of the page's queries that reads FINAL, also without it (the
    # tables are merged: the same answer).
    for name, query in from_doc.items():
        if re.search(r"\bFINAL\b", query):
            queries[name + "_no_final"] = re.sub(r"\s+FINAL\b", "", query)
    names = NAMES + [n for n in queries if n not in NAMES]
    source = {name: ("docs/fleet.md" if name in from_doc else "docs/fleet.md, no FINAL" if name.endswith("_no_final")
                     else "bench/fleet_queries.sql") for name in names}
    results["queries"] = {"devices": args.devices, "device_records": args.device_records, "copy_s": copied,
                          "optimize_s": merged, "tables": [[t, int(r), int(b)] for t, r, b in sizes], "runs": []}
    for cpu_set in args.cpus.split(","):
        cpus = [0, 1] if cpu_set == "2" else cpus_all()
        server.pin(cpus)
        settings = {"max_threads": 2} if cpu_set == "2" else {}
        for name in names:
            query = queries[name]
            load = uptime()
            answer = server.sql(query, **settings)  # warms the caches
            times = []
            for _ in range(args.query_runs):
                t0 = time.perf_counter()
                server.sql(query, **settings)
                times.append(time.perf_counter() - t0)
            results["queries"]["runs"].append({"cpus": cpu_set, "query": name, "source": source[name],
                                               "best_s": min(times), "times_s": times, "rows": len(answer),
                                               "load_before": load, "load_after": uptime()})
            print("%-4s %-20s best %6.3f s  (of %s)  %5d rows  %s  load %s" % (
                cpu_set, name, min(times), " ".join("%.3f" % t for t in times), len(answer), source[name], load))
    server.pin(cpus_all())
    if not args.keep:
        server.sql("DROP DATABASE fleet")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--tool", required=True)
    p.add_argument("--writer", required=True)
    p.add_argument("--dir", required=True, help="work directory (in the build tree): the log and the server's data")
    p.add_argument("--doc", help="docs/fleet.md, for its queries")
    p.add_argument("--part", choices=["load", "queries", "all"], default="all")
    p.add_argument("--records", type=int, default=10_000_000)
    p.add_argument("--runs", type=int, default=2, help="runs of each route on each CPU set")
    p.add_argument("--cpus", default="2,all", help="CPU sets, in order: 2 (CPUs 0 and 1) and/or all")
    p.add_argument("--devices", type=int, default=100)
    p.add_argument("--device-records", type=int, default=1_000_000)
    p.add_argument("--query-runs", type=int, default=5)
    p.add_argument("--keep", action="store_true", help="keep the server's data directory")
    p.add_argument("--earlier", metavar="PYTHONPATH",
                   help="also time the loader of the package vyrbinlog found there (an earlier version)")
    args = p.parse_args()
    # The commands run in --dir.
    args.tool, args.writer, args.dir = (os.path.abspath(x) for x in (args.tool, args.writer, args.dir))
    os.environ["PYTHONPATH"] = os.pathsep.join(os.path.abspath(x) for x in os.environ.get("PYTHONPATH", "").split(os.pathsep) if x)
    os.makedirs(args.dir, exist_ok=True)
    print("machine: %d CPUs available, load %s" % (len(cpus_all()), uptime()))
    server = Server(Path(args.dir) / "server")
    results = {}
    try:
        if args.part in ("load", "all"):
            load_part(args, server, results)
        if args.part in ("queries", "all"):
            queries_part(args, server, results)
    finally:
        server.stop(args.keep)
    out = Path(args.dir) / "fleet_load.json"
    out.write_text(json.dumps(results, indent=1))
    print("results in %s" % out)


if __name__ == "__main__":
    main()
