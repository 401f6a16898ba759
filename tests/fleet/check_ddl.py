#!/usr/bin/python3
"""The tables of "vyrbinlog schema --clickhouse", on a real server.

  check_ddl.py --tool TOOL refusals
      names the tool must refuse (no server needed)
  check_ddl.py --tool TOOL --server-dir DIR tables
      the statements for a table of schemas, applied with
      clickhouse-client --multiquery to the private server whose port is in
      DIR/port, give the tables and column types the schema says; applied
      again they change nothing; rows of one record loaded twice collapse
      to one after OPTIMIZE ... FINAL and rows of two records do not

Exit status 0 when every case holds, 1 otherwise (each failure printed).
"""

import argparse
import os
import subprocess
import sys
import tempfile

FAILURES = []


def fail(case, message):
    FAILURES.append(f"{case}: {message}")
    print(f"FAIL {case}: {message}")


def run(args, stdin=None):
    return subprocess.run(args, input=stdin, capture_output=True, timeout=600)


# The columns every table of records starts with, and those of the table of
# every record and of the damaged regions.
TYPE_COLUMNS = [
    ("device", "String"), ("file_key", "UInt64"), ("offset", "UInt64"), ("mono_ms", "Int64"),
    ("utc_ms", "Int64"), ("utc", "DateTime('UTC')"), ("boot", "String"),
]
RECORDS = [
    ("device", "String"), ("file", "String"), ("file_key", "UInt64"), ("offset", "UInt64"),
    ("type", "UInt16"), ("name", "String"), ("mono_ms", "Int64"), ("utc_ms", "Int64"),
    ("utc", "DateTime('UTC')"), ("boot", "String"), ("desc", "String"), ("data", "String"),
    ("misfit", "String"),
]
DAMAGE = [
    ("device", "String"), ("file", "String"), ("file_key", "UInt64"), ("offset", "UInt64"),
    ("length", "UInt64"), ("kind", "String"),
]
LOADS = [
    ("device", "String"), ("file_key", "UInt64"), ("file", "String"), ("end_offset", "UInt64"),
    ("boot_state", "String"), ("boot", "String"), ("version", "UInt64"),
]

LONGEST = "n" * 200  # the longest name taken

# Each schema with the per-type tables it must give: {table: [(field, type)]}.
SCHEMAS = [
    ("no schema", None, {}),
    ("every field kind",
     "type 1 ints: a i8, b i16, c i32, d i64, e u8, f u16, g u32, h u64\n"
     "type 2 orders: a i16be, b u32le, c f64be, d u64be\n"
     "type 3 floats: x f32, y f64, ok bool\n"
     "type 4 texts: fixed char[8], c cstring, rest string\n"
     "type 5 blobs: head bytes[4], rest bytes\n"
     "type 6 empty:\n",
     {"ints": [("a", "Int8"), ("b", "Int16"), ("c", "Int32"), ("d", "Int64"),
               ("e", "UInt8"), ("f", "UInt16"), ("g", "UInt32"), ("h", "UInt64")],
      "orders": [("a", "Int16"), ("b", "UInt32"), ("c", "Float64"), ("d", "UInt64")],
      "floats": [("x", "Float32"), ("y", "Float64"), ("ok", "UInt8")],
      "texts": [("fixed", "String"), ("c", "String"), ("rest", "String")],
      "blobs": [("head", "String"), ("rest", "String")],
      "empty": []}),
    # Types told apart by their descriptions, descriptions that hold what a
    # statement splitter or a comment could trip on, keywords of the query
    # language as names, a boot marker, and the longest names taken.
    ("descriptions, keywords, long names",
     'byteorder big\n'
     'type 9 desc "pump; DROP TABLE x -- \\"q\\"" motor: id u8, rpm u16\n'
     'type 9 desc "fan\\x0a*/`" motor_fan: id u8, duty u8\n'
     'type 9 motor_other: raw bytes\n'
     'type 10 select: from u8, where u8, order u8, desc u8, limit u8, file u8, name u8, type u8\n'
     'type 2 started: boot_id bytes[16]\n'
     'bootmarker started\n'
     f'type 11 {LONGEST}: {LONGEST} u32\n',
     {"motor": [("id", "UInt8"), ("rpm", "UInt16")],
      "motor_fan": [("id", "UInt8"), ("duty", "UInt8")],
      "motor_other": [("raw", "String")],
      "select": [(n, "UInt8") for n in ("from", "where", "order", "desc", "limit", "file", "name", "type")],
      "started": [("boot_id", "String")],
      LONGEST: [(LONGEST, "UInt32")]}),
]


def ddl(tool, schema_text, database, workdir):
    args = [tool, "schema", "--clickhouse"]
    if database is not None:
        args += ["--database", database]
    if schema_text is not None:
        path = os.path.join(workdir, "s.schema")
        with open(path, "w", encoding="utf-8") as f:
            f.write(schema_text)
        args.append(path)
    return run(args)


def check_refusals(tool):
    """Names that cannot be a table or column are refused with the type's
    line and status 2, and nothing is printed for clickhouse-client to run."""
    cases = [
        ("type 1 records: a u8\n", 1, "the type name 'records' is the table of every record"),
        ("type 1 x: a u8\ntype 2 damage:\n", 2, "the type name 'damage' is the table of every damaged region"),
        ("type 3 loads: a u8\n", 1, "the type name 'loads' is the table of what the loads of each device have loaded"),
        ("type 1 _part: a u8\n", 1, "the type name '_part' cannot name a ClickHouse table: it starts with '_'"),
        (f"type 1 {'t' * 201}: a u8\n", 1, "is longer than 200 bytes"),
        (f"type 1 t: {'f' * 201} u8\n", 1, "is longer than 200 bytes"),
        ("type 1 t: _part u8\n", 1, "the field name '_part' cannot name a ClickHouse column: it starts with '_'"),
        ("type 1 t: _sample_factor f64\n", 1, "the field name '_sample_factor' cannot name"),
    ]
    for column, _ in TYPE_COLUMNS:
        cases.append((f"type 1 t: a u8\ntype 3 u: a u8,\n  {column} u32\n", 2,
                      f"the field name '{column}' is a column of every type's table"))
    with tempfile.TemporaryDirectory() as work:
        for text, line, words in cases:
            r = ddl(tool, text, None, work)
            err = r.stderr.decode()
            case = f"refused {text.strip()[:60]!r}"
            path = os.path.join(work, "s.schema")
            if r.returncode != 2 or r.stdout != b"" or not err.startswith(f"vyrbinlog: {path}:{line}: ") \
                    or words not in err or err.count("\n") != 1:
                fail(case, f"status {r.returncode}, stdout {r.stdout[:80]!r}, stderr {err!r}")
        # Database names: a usage error, before any statement is printed.
        for name, words in [("system", "is the server's own"), ("information_schema", "is the server's own"),
                            ("1fleet", "starts with a digit"), ("fleet-a", "a letter, a digit or '_'"),
                            ("", "is empty"), ("_fleet", "starts with '_'"), ("d" * 201, "longer than 200")]:
            r = ddl(tool, None, name, work)
            err = r.stderr.decode()
            if r.returncode != 2 or r.stdout != b"" or words not in err or "usage:" not in err:
                fail(f"database {name[:20]!r}", f"status {r.returncode}, stderr {err!r}")
        for args, words in [(["--database", "x", "s.schema"], "--database goes with --clickhouse"),
                            (["--clickhouse", "--c-header", "s.schema"], "do not go together"),
                            (["--clickhouse", "a", "b"], "takes at most one SCHEMA file")]:
            r = run([tool, "schema"] + args)
            if r.returncode != 2 or words not in r.stderr.decode():
                fail(f"usage {args}", f"status {r.returncode}, stderr {r.stderr.decode()!r}")


class Server:
    def __init__(self, directory):
        with open(os.path.join(directory, "port"), encoding="ascii") as f:
            self.port = f.read().strip()

    def client(self, *args, stdin=None):
        return run(["clickhouse-client", "--host", "127.0.0.1", "--port", self.port] + list(args), stdin)

    def query(self, sql):
        r = self.client("--query", sql)
        if r.returncode != 0:
            raise RuntimeError(f"{sql}: {r.stderr.decode()}")
        return r.stdout.decode()

    def columns(self, database):
        """{table: [(name, type)]} as system.columns has them, each table's
        columns in the order DESCRIBE gives (18.16's system.columns has no
        position), which must name the same columns."""
        def rows(sql):
            # TSV escapes the quotes of DateTime('UTC').
            return [tuple(f.replace("\\'", "'") for f in line.split("\t")) for line in self.query(sql).splitlines()]

        listed = {}
        for table, name, type_ in rows("SELECT table, name, type FROM system.columns "
                                       f"WHERE database = '{database}' FORMAT TSV"):
            listed.setdefault(table, []).append((name, type_))
        tables = {}
        for table, columns in listed.items():
            ordered = [(n, t) for n, t, *_ in rows(f"DESCRIBE TABLE `{database}`.`{table}` FORMAT TSV")]
            if sorted(ordered) != sorted(columns):
                fail(f"{database}.{table}", f"DESCRIBE gives {ordered}, system.columns {columns}")
            tables[table] = ordered
        return tables


def check_tables(tool, server):
    with tempfile.TemporaryDirectory() as work:
        for i, (case, text, types) in enumerate(SCHEMAS):
            database = f"fleet_ddl_{i}"
            server.query(f"DROP DATABASE IF EXISTS {database}")
            r = ddl(tool, text, database, work)
            if r.returncode != 0:
                fail(case, f"the tool: status {r.returncode}: {r.stderr.decode()}")
                continue
            want = {"records": RECORDS, "damage": DAMAGE, "loads": LOADS}
            for table, fields in types.items():
                want[table] = TYPE_COLUMNS + fields
            # Applied twice: IF NOT EXISTS makes the second run change nothing.
            for attempt in (1, 2):
                a = server.client("--multiquery", stdin=r.stdout)
                if a.returncode != 0:
                    fail(case, f"clickhouse-client --multiquery (run {attempt}): {a.stderr.decode()}")
                    break
                got = server.columns(database)
                if got != want:
                    fail(case, f"run {attempt}: the tables are {got}, not {want}")
            engines = server.query("SELECT DISTINCT engine FROM system.tables "
                                   f"WHERE database = '{database}' FORMAT TSV").split()
            if engines != ["ReplacingMergeTree"]:
                fail(case, f"engines {engines}")
        # The default database's name.
        r = ddl(tool, None, None, work)
        if r.returncode != 0 or b"CREATE DATABASE IF NOT EXISTS `vyrbinlog`;" not in r.stdout:
            fail("default database", r.stdout.decode() + r.stderr.decode())
    check_identity(server)


def check_identity(server):
    """The sorting key is a record's identity: the rows of one record
    loaded twice (another file name, another boot value, as a later load
    may give) are one after OPTIMIZE ... FINAL, and rows that differ in any
    of device, file_key, offset, type or a clock are not."""
    db = "fleet_ddl_2"  # made above, with the table "motor"
    base = {"device": "'d1'", "file": "'app.vbl'", "file_key": "7", "offset": "40", "type": "9",
            "name": "'motor'", "mono_ms": "1012", "utc_ms": "1700000000200", "utc": "1700000000",
            "boot": "'b1'", "desc": "'pump'", "data": "'x'", "misfit": "''"}
    same = dict(base, file="'app.vbl.1.gz'", boot="'b2'")
    others = [dict(base, device="'d2'"), dict(base, file_key="8"), dict(base, offset="44"),
              dict(base, type="10"), dict(base, mono_ms="1013"), dict(base, utc_ms="1700000000201")]
    rows = [base, same] + others

    def values(r, cols):
        return "(" + ", ".join(r[c] for c in cols) + ")"

    cols = [c for c, _ in RECORDS]
    for r in rows:  # one insert each: each its own part, as separate loads make
        server.query(f"INSERT INTO {db}.records ({', '.join(f'`{c}`' for c in cols)}) VALUES {values(r, cols)}")
    server.query(f"OPTIMIZE TABLE {db}.records FINAL")
    n = server.query(f"SELECT count() FROM {db}.records").strip()
    if n != str(len(rows) - 1):
        fail("identity: records", f"{n} rows, not {len(rows) - 1}")
    kept = server.query(f"SELECT file, boot FROM {db}.records WHERE device = 'd1' AND file_key = 7 "
                        "AND offset = 40 AND type = 9 AND mono_ms = 1012 AND utc_ms = 1700000000200 FORMAT TSV")
    if kept != "app.vbl.1.gz\tb2\n":
        fail("identity: records", f"the row kept is {kept!r}, not the one inserted last")

    tcols = [c for c, _ in TYPE_COLUMNS] + ["id", "rpm"]
    trows = [dict(r, id="1", rpm="1450") for r in [base, same] + others if r["type"] == "9"]
    for r in trows:
        server.query(f"INSERT INTO {db}.motor ({', '.join(f'`{c}`' for c in tcols)}) VALUES {values(r, tcols)}")
    server.query(f"OPTIMIZE TABLE {db}.motor FINAL")
    n = server.query(f"SELECT count() FROM {db}.motor").strip()
    if n != str(len(trows) - 1):
        fail("identity: motor", f"{n} rows, not {len(trows) - 1}")

    dcols = [c for c, _ in DAMAGE]
    d = {"device": "'d1'", "file": "'app.vbl'", "file_key": "7", "offset": "100", "length": "12", "kind": "'torn'"}
    drows = [d, dict(d, file="'app.vbl.1'", length="20"), dict(d, offset="104"), dict(d, file_key="9")]
    for r in drows:
        server.query(f"INSERT INTO {db}.damage ({', '.join(f'`{c}`' for c in dcols)}) VALUES {values(r, dcols)}")
    server.query(f"OPTIMIZE TABLE {db}.damage FINAL")
    n = server.query(f"SELECT count() FROM {db}.damage").strip()
    if n != "3":
        fail("identity: damage", f"{n} rows, not 3")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--server-dir")
    ap.add_argument("what", choices=["refusals", "tables"])
    a = ap.parse_args()
    if a.what == "refusals":
        check_refusals(a.tool)
    else:
        check_tables(a.tool, Server(a.server_dir))
    if FAILURES:
        print(f"{len(FAILURES)} failures")
        return 1
    print("all cases hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
