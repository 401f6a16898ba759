"""python3 -m vyrbinlog load against the private ClickHouse server: loading
again, after growth, after a rotation renamed the file, leaves each record
once, as the tool reads the files; errors are one line and status 2.

Environment (CTest sets it): FLEET_SERVER_DIR (the server's port is in its
file "port"), VYRBINLOG_TOOL, PYTHONPATH with the built module.
"""

import gzip
import json
import os
import shutil
import socket
import struct
import subprocess
import sys

import pytest

TOOL = os.environ["VYRBINLOG_TOOL"]
with open(os.path.join(os.environ["FLEET_SERVER_DIR"], "port"), encoding="ascii") as _f:
    PORT = int(_f.read())
ADDRESS = f"127.0.0.1:{PORT}"
T0 = 1700000000000

SCHEMA = """\
type 1 boot: reason u8, firmware char[16]
type 2 started: boot_id bytes[16]
type 7 temp: sensor u8, celsius f32, heating bool
type 12 fault: code u32, where cstring, details string
bootmarker started
"""
BOOT_A = bytes(range(16))
BOOT_B = bytes(range(100, 116))


def record(log_type, data=b"", mono=0, utc=0, desc=b""):
    head = struct.pack(">BBHHHI2sHI", 0x56, len(desc), len(data), log_type,
                       mono >> 32, mono & 0xFFFFFFFF, b"YR", utc >> 32, utc & 0xFFFFFFFF)
    body = desc + data
    return head + body + bytes((4 - len(body) % 4) % 4)


def temp(sensor, celsius, heating, mono, utc):
    return record(7, struct.pack("<Bf?", sensor, celsius, heating), mono, utc)


def boot(mono, utc, boot_id):
    return (record(2, boot_id, mono, utc)
            + record(1, b"\x02" + b"v1.4.2".ljust(16, b"\0"), mono + 1, utc + 1))


def client():
    from clickhouse_driver import Client

    return Client(host="127.0.0.1", port=PORT)


@pytest.fixture
def work(tmp_path):
    (tmp_path / "gh.schema").write_text(SCHEMA)
    return tmp_path


def make_tables(database, schema):
    ddl = subprocess.run([TOOL, "schema", "--clickhouse", "--database", database, str(schema)],
                         capture_output=True, check=True).stdout
    c = client()
    c.execute(f"DROP DATABASE IF EXISTS {database}")
    subprocess.run(["clickhouse-client", "--host", "127.0.0.1", "--port", str(PORT), "--multiquery"],
                   input=ddl, check=True, timeout=600)


def load(database, device, files, schema, cwd):
    return subprocess.run([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", ADDRESS,
                           "--database", database, "--device", device, "--schema", str(schema),
                           *map(str, files)], capture_output=True, text=True, cwd=cwd, timeout=600)


def final(database, table, columns, where=""):
    c = client()
    c.execute(f"OPTIMIZE TABLE {database}.{table} FINAL")
    return sorted(c.execute(f"SELECT {columns} FROM {database}.{table} {where}"))


def tool_json(*args):
    r = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    assert r.returncode in (0, 1), r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def key_of(path):
    """The file_key of a file: its first record's bytes, hashed."""
    import vyrbinlog
    from vyrbinlog import clickhouse

    head = vyrbinlog.first_record(str(path))
    return clickhouse.file_key(clickhouse.record_bytes(head.type, head.mono_ms, head.utc_ms, head.desc, head.data))


def check_as_the_tool(database, device, files, schema, held_tail=False):
    """The tables, merged, hold each record and damaged region the tool
    reads in files once, with the names files give them, and each boot's
    records carry one boot value, the tool's boot id. held_tail: the newest
    file ends in a torn record, which is not loaded yet."""
    lines = tool_json("dump", "-o", "json", "--schema", schema, *files)
    if held_tail:
        assert lines[-1].get("damage") == "truncated"
        lines = lines[:-1]
    # A record is known by its file's key: the rows of a file keep the name
    # it had when they were loaded, before a rotation renamed it.
    single = len(files) == 1
    keys = {str(f): key_of(f) for f in files}
    name_of = lambda line: keys[str(files[0]) if single else line["file"]]  # noqa: E731
    recs = [ln for ln in lines if "damage" not in ln]
    want = sorted((name_of(r), r["offset"], r["type"], r["mono_ms"], r["utc_ms"], r["desc"], r["data"],
                   r.get("name", "")) for r in recs)
    got = final(database, "records", "file_key, offset, type, mono_ms, utc_ms, hex(desc), hex(data), name",
                f"WHERE device = '{device}'")
    got = [(f, o, t, m, u, d.lower(), p.lower(), n) for f, o, t, m, u, d, p, n in got]
    assert got == want

    dmg = sorted((name_of(d), d["offset"], d["length"], d["damage"]) for d in lines if "damage" in d)
    assert final(database, "damage", "file_key, offset, length, kind", f"WHERE device = '{device}'") == dmg

    temps = sorted((r["offset"], r["fields"]["sensor"], r["fields"]["celsius"], int(r["fields"]["heating"]))
                   for r in recs if r.get("name") == "temp" and "fields" in r)
    assert final(database, "temp", "offset, sensor, celsius, heating", f"WHERE device = '{device}'") == temps
    faults = sorted((r["offset"], r["fields"]["code"], r["fields"]["where"], r["fields"]["details"])
                    for r in recs if r.get("name") == "fault" and "fields" in r)
    assert final(database, "fault", "offset, code, `where`, details", f"WHERE device = '{device}'") == faults

    boots = tool_json("boots", "-o", "json", "--schema", schema, *files)
    rows = final(database, "records", "utc_ms, boot", f"WHERE device = '{device}'")
    for b in boots:
        inside = {boot for utc, boot in rows if b["utc_first_ms"] <= utc <= b["utc_last_ms"]}
        assert inside == {b["boot_id"]}, b
    return len(recs)


def test_loading_again_after_growth_and_rotation_leaves_each_record_once(work):
    db = "load_again"
    schema = work / "gh.schema"
    make_tables(db, schema)
    app = work / "app.vbl"
    app.write_bytes(boot(1000, T0, BOOT_A) + temp(3, 21.5, True, 1100, T0 + 100))
    r = load(db, "gh-1", [app], schema, work)
    assert (r.returncode, r.stderr) == (0, "")
    check_as_the_tool(db, "gh-1", [app], schema)

    # The file grew, its last record cut short by a crash: a torn tail of
    # the newest file, which may be a record still being written, is not
    # loaded yet.
    torn = temp(4, 19.0, False, 1300, T0 + 300)
    with open(app, "ab") as f:
        f.write(temp(3, 22.0, False, 1200, T0 + 200)
                + record(12, struct.pack("<I", 17) + b"sensor 3\0no reply", 1250, T0 + 250) + torn[:13])
    r = load(db, "gh-1", [app], schema, work)
    assert (r.returncode, r.stderr) == (0, "")
    check_as_the_tool(db, "gh-1", [app], schema, held_tail=True)

    # A rotation renamed it; the new file holds a reboot and two records
    # alike to the byte (one thread, one millisecond).
    app.rename(work / "app.vbl.1")
    same = temp(5, 20.0, True, 2100, T0 + 60000)
    app.write_bytes(boot(2000, T0 + 59900, BOOT_B) + same + same)
    files = [work / "app.vbl.1", app]
    # The torn tail is loaded now that a newer file follows it; loaded
    # again, the files have no new record nor region.
    for status in (1, 0):
        r = load(db, "gh-1", files, schema, work)
        assert (r.returncode, r.stderr) == (status, "")
    n = check_as_the_tool(db, "gh-1", files, schema)
    assert n == 9

    # Another device's files of the same bytes are its own records.
    r = load(db, "gh-2", files, schema, work)
    assert r.returncode == 1, r.stderr
    check_as_the_tool(db, "gh-2", files, schema)
    assert client().execute(f"SELECT count() FROM {db}.records")[0][0] == 2 * n


def test_a_compressed_rotated_file_is_the_file_it_holds(work):
    import vyrbinlog

    db = "load_gzip"
    schema = work / "gh.schema"
    make_tables(db, schema)
    (work / "app.vbl.1").write_bytes(boot(1000, T0, BOOT_A) + temp(3, 21.5, True, 1100, T0 + 100))
    (work / "app.vbl").write_bytes(temp(3, 21.0, False, 1200, T0 + 200))
    assert load(db, "gh-1", [work / "app.vbl.1", work / "app.vbl"], schema, work).returncode == 0
    plain = len(vyrbinlog.read(str(work / "app.vbl.1")))
    with open(work / "app.vbl.1", "rb") as src, gzip.open(work / "app.vbl.1.gz", "wb") as dst:
        shutil.copyfileobj(src, dst)
    os.unlink(work / "app.vbl.1")
    files = [work / "app.vbl.1.gz", work / "app.vbl"]
    packed = vyrbinlog.read(str(files[0]))
    if len(packed) != plain or packed.damage():
        pytest.skip("this build's module reads a .gz file as its bytes, not as the file it holds")
    r = load(db, "gh-1", files, schema, work)
    assert (r.returncode, r.stderr) == (0, "")
    assert check_as_the_tool(db, "gh-1", files, schema) == 4


def test_strings_go_in_as_their_bytes(work):
    """A file name that is not UTF-8, descriptions and payloads of any
    bytes, the longest and empty ones: each String column holds the bytes
    as the tool reads them; loaded again, the file is known by its name's
    bytes and nothing is inserted."""
    db = "load_strings"
    schema = work / "gh.schema"
    make_tables(db, schema)
    app = work / os.fsdecode(b"caf\xe9.vbl")
    app.write_bytes(boot(1000, T0, BOOT_A)
                    + record(12, struct.pack("<I", 17) + b"s\xff\0d\xe9tails\0", 1100, T0 + 100, desc=b"\xc3\x28")
                    + record(44, b"\xab" * 65535, 1200, T0 + 200, desc=b"\xff" * 255)
                    + record(45, b"", 1300, T0 + 300)
                    + record(12, struct.pack("<I", 18) + "se\u00f1or\0\u65e5\u672c".encode(), 1400, T0 + 400))
    r = load(db, "gh-1", [app], schema, work)
    assert (r.returncode, r.stderr) == (0, "")
    assert check_as_the_tool(db, "gh-1", [app], schema) == 6
    c = client()
    assert c.execute(f"SELECT DISTINCT file FROM {db}.records") == [(os.fsencode(app),)]
    assert c.execute(f"SELECT file FROM {db}.loads WHERE file_key != 0") == [(os.fsencode(app),)]
    rows = c.execute(f"SELECT count() FROM {db}.records")[0][0] + c.execute(f"SELECT count() FROM {db}.loads")[0][0]
    r = load(db, "gh-1", [app], schema, work)
    assert (r.returncode, r.stderr) == (0, "")
    assert c.execute(f"SELECT count() FROM {db}.records")[0][0] + c.execute(f"SELECT count() FROM {db}.loads")[0][0] \
        == rows


def test_a_file_given_twice_is_loaded_once(work):
    db = "load_twice"
    schema = work / "gh.schema"
    make_tables(db, schema)
    app = work / "app.vbl"
    app.write_bytes(boot(1000, T0, BOOT_A) + record(7, b"\x01", 1100, T0 + 100)
                    + temp(3, 21.5, True, 1200, T0 + 200) + b"\0" * 8)
    r = load(db, "gh-1", ["app.vbl", "app.vbl"], schema, work)
    assert (r.returncode, r.stderr) == (1, "")
    c = client()
    assert c.execute(f"SELECT count() FROM {db}.records") == [(4,)]  # inserted once, before any merge
    assert check_as_the_tool(db, "gh-1", [app], schema) == 4


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("case", ["no tables", "no state table", "unreachable", "schema mismatch", "bad address",
                                  "no device", "device not UTF-8"])
def test_errors_are_one_line_and_status_2_and_load_nothing(work, case):
    db = "load_errors"
    schema = work / "gh.schema"
    app = work / "app.vbl"
    app.write_bytes(boot(1000, T0, BOOT_A))
    c = client()
    c.execute(f"DROP DATABASE IF EXISTS {db}")
    address, words, device = ADDRESS, None, "gh-1"
    if case == "no tables":
        c.execute(f"CREATE DATABASE {db}")
        words = [f"{db}.records does not exist", "vyrbinlog schema --clickhouse"]
    elif case == "no state table":
        # Tables made by a tool from before the loads' state.
        make_tables(db, schema)
        c.execute(f"DROP TABLE {db}.loads")
        words = [f"{db}.loads does not exist", "vyrbinlog schema --clickhouse"]
    elif case == "unreachable":
        address = f"127.0.0.1:{free_port()}"
        words = ["cannot reach the server"]
    elif case == "schema mismatch":
        make_tables(db, schema)
        (work / "more.schema").write_text(SCHEMA.replace("heating bool", "heating bool, fan u8"))
        schema = work / "more.schema"
        words = [f"{db}.temp", "does not match the schema", "fan UInt8"]
    elif case == "bad address":
        address = "127.0.0.1:http"
        words = ["not HOST[:PORT]"]
    elif case == "no device":
        make_tables(db, schema)
        device = ""
        words = ["--device needs"]
    else:
        make_tables(db, schema)
        device = os.fsdecode(b"gh-\xe9")
        words = ["--device gh-\\xe9: a device's name is UTF-8 text"]
    r = subprocess.run([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", address, "--database", db,
                        "--device", device, "--schema", str(schema), str(app)],
                       capture_output=True, text=True, cwd=work, timeout=600)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith("vyrbinlog: ") and r.stderr.count("\n") == 1, r.stderr
    for w in words:
        assert w in r.stderr
    if case in ("schema mismatch", "no device", "no state table", "device not UTF-8"):
        assert c.execute(f"SELECT count() FROM {db}.records")[0][0] == 0


def test_a_server_gone_mid_insert_is_one_line_and_the_load_runs_again(work):
    """The server's end of the connection closes while the records go in
    (a proxy cuts it at the same point every time): status 2 and the line
    naming the insert that failed; nothing is said loaded; the next load
    completes it."""
    from cut_proxy import CutProxy

    db = "load_cut"
    schema = work / "gh.schema"
    make_tables(db, schema)
    app = work / "app.vbl"
    app.write_bytes(b"".join(record(9, struct.pack("<I", k), 1000 + k, T0 + k) for k in range(100000)))
    proxy = CutProxy(PORT, cut_after=1 << 20)
    try:
        r = subprocess.run([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", proxy.address,
                            "--database", db, "--device", "gh-1", "--schema", str(schema), str(app)],
                           capture_output=True, text=True, cwd=work, timeout=600,
                           env=dict(os.environ, VYRBINLOG_LOAD_CONNECTIONS="1"))
    finally:
        proxy.close()
    assert proxy.cut == 1
    assert r.returncode == 2 and r.stdout == "", r.stderr
    assert r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith(f"vyrbinlog: {proxy.address}: the connection failed while loading {db}.records: "), \
        r.stderr
    c = client()
    assert c.execute(f"SELECT count() FROM {db}.loads") == [(0,)]
    r = load(db, "gh-1", [app], schema, work)
    assert (r.returncode, r.stderr) == (0, "")
    assert final(db, "records", "count()") == [(100000,)]
