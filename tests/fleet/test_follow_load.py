"""load --follow against the private server: the records of a collector's
file arrive once, also after the loader was killed, and are the rows that
loading the device's own files gives; a server that cannot be reached
holds the cursor back.

Environment (CTest sets it): FLEET_SERVER_DIR (the server's port is in its
file "port"), VYRBINLOG_TOOL, PYTHONPATH with the built module.
"""

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from test_follow_rebuild import dump, records, write

TOOL = os.environ["VYRBINLOG_TOOL"]
with open(os.path.join(os.environ["FLEET_SERVER_DIR"], "port"), encoding="ascii") as _f:
    PORT = int(_f.read())
ADDRESS = f"127.0.0.1:{PORT}"
WAIT_S = 300  # generous: the machine is shared


def client():
    from clickhouse_driver import Client

    return Client(host="127.0.0.1", port=PORT)


def make_tables(database):
    ddl = subprocess.run([TOOL, "schema", "--clickhouse", "--database", database],
                         capture_output=True, check=True).stdout
    client().execute(f"DROP DATABASE IF EXISTS {database}")
    subprocess.run(["clickhouse-client", "--host", "127.0.0.1", "--port", str(PORT), "--multiquery"],
                   input=ddl, check=True, timeout=600)


def follower(database, state, files, *more, address=ADDRESS):
    return subprocess.Popen([sys.executable, "-m", "vyrbinlog", "load", "--follow", "--state", str(state),
                             "--clickhouse", address, "--database", database, *more, *map(str, files)],
                            stderr=subprocess.PIPE, text=True)


def rows(database, device):
    return client().execute(
        f"SELECT file_key, offset, type, mono_ms, utc_ms, desc, data FROM {database}.records FINAL "
        f"WHERE device = %(d)s ORDER BY utc_ms, mono_ms, offset", {"d": device})


def wait_rows(database, device, n, proc):
    deadline = time.monotonic() + WAIT_S
    while len(rows(database, device)) < n:
        assert proc.poll() is None, proc.stderr.read()
        assert time.monotonic() < deadline, f"{len(rows(database, device))} of {n} rows"
        time.sleep(0.05)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    err = proc.communicate(timeout=WAIT_S)[1]
    assert proc.returncode == 0, err
    return err


def all_rows(database, device):
    client().execute(f"OPTIMIZE TABLE {database}.records FINAL")
    return client().execute(
        f"SELECT file_key, offset, type, mono_ms, utc_ms, desc, data FROM {database}.records "
        f"WHERE device = %(d)s ORDER BY utc_ms, mono_ms, offset", {"d": device})


def central_file(tmp_path, device, n, under="."):
    """The tool's JSON lines of a device's file of n records (tmp_path/app.vbl),
    and the path of the collector's file for that device, under/DEVICE/app.json
    in tmp_path (its directory made)."""
    lines = dump(write(tmp_path / "app.vbl", b"".join(records(n))))
    central = tmp_path / under / device / "app.json"
    central.parent.mkdir(parents=True)
    return lines, central


@contextlib.contextmanager
def refused_address():
    """HOST:PORT of a socket bound but not listening: connections are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    try:
        yield "127.0.0.1:%d" % s.getsockname()[1]
    finally:
        s.close()


def append(path, lines, cut=None):
    with open(path, "ab") as f:
        f.write(b"".join(x + b"\n" for x in lines))
        if cut is not None:
            f.write(cut)


def test_shipped_and_pulled_records_are_one_row(tmp_path):
    """A rotated device's lines followed, with a repeat after a shipper
    restart and a cut line; then the device's own files loaded: every
    record once, whichever way it came."""
    db = "follow_pulled"
    make_tables(db)
    a = write(tmp_path / "app.vbl.1", b"".join(records(40)))
    b = write(tmp_path / "app.vbl", b"".join(records(25, first=40, mono=90000)))
    la, lb = dump(a), dump(b)
    central = tmp_path / "devices" / "gh-17" / "app.json"
    central.parent.mkdir(parents=True)
    append(central, la[:30], cut=la[30][:20])
    p = follower(db, tmp_path / "state", [central])
    wait_rows(db, "gh-17", 30, p)
    append(central, [b""] + la[25:] + lb[:3] + la[38:] + lb)
    wait_rows(db, "gh-17", 65, p)
    stop(p)
    followed = all_rows(db, "gh-17")
    assert len(followed) == 65
    r = subprocess.run([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", ADDRESS, "--database", db,
                        "--device", "gh-17", str(a), str(b)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    assert all_rows(db, "gh-17") == followed
    files = client().execute(f"SELECT DISTINCT file FROM {db}.records")
    assert {f for (f,) in files} <= {str(a), str(b), "gh-17/app.json/00000001.vbl", "gh-17/app.json/00000002.vbl"}


def test_killed_loader_goes_on_from_its_cursor(tmp_path):
    """kill -9 while lines arrive, restart: each record once; the
    collector's file rotated while the loader was down is finished from the
    cursor under its new name."""
    db = "follow_killed"
    make_tables(db)
    lines, central = central_file(tmp_path, "gh-2", 300, under="devices")
    append(central, lines[:100])
    state = tmp_path / "state"
    p = follower(db, state, [central])
    wait_rows(db, "gh-2", 100, p)
    append(central, lines[100:150])
    p.send_signal(signal.SIGKILL)
    p.wait()
    os.rename(central, str(central) + ".1")
    append(str(central) + ".1", lines[150:200])
    append(central, lines[200:])
    p = follower(db, state, [central])
    wait_rows(db, "gh-2", 300, p)
    err = stop(p)
    assert "missing" not in err
    got = all_rows(db, "gh-2")
    assert len(got) == 300 and [r[1] for r in got] == sorted(r[1] for r in got)


def test_no_server_no_cursor(tmp_path):
    """While the server cannot be reached the loader says so once and keeps
    trying; the cursor is not written, and the next run loads it all."""
    db = "follow_noserver"
    make_tables(db)
    lines, central = central_file(tmp_path, "gh-3", 20)
    append(central, lines)
    state = tmp_path / "state"
    with refused_address() as nowhere:
        p = follower(db, state, [central], address=nowhere)
        rebuilt = state / "gh-3" / "app.json" / "00000001.vbl"
        deadline = time.monotonic() + WAIT_S
        while not (rebuilt.exists() and rebuilt.stat().st_size == os.path.getsize(tmp_path / "app.vbl")):
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.05)
        time.sleep(2.5)  # a few attempts; the line comes once
        err = stop(p)
    assert err.count("cannot reach the server") == 1, err
    cursor = json.loads((state / "gh-3" / "app.json" / "cursor").read_text())
    assert cursor["json"]["offset"] == 0 and cursor["files"] == [], cursor
    p = follower(db, state, [central])
    wait_rows(db, "gh-3", 20, p)
    stop(p)


def test_file_rotated_before_its_first_load_is_read_under_its_new_name(tmp_path):
    """A loader ended before any of its lines was loaded, then the collector
    rotates the file: the restart reads the rotated file from its start and
    then the new one, rather than the new one alone."""
    db = "follow_firstrotated"
    make_tables(db)
    lines, central = central_file(tmp_path, "gh-4", 60)
    append(central, lines[:30])
    state = tmp_path / "state"
    with refused_address() as nowhere:
        p = follower(db, state, [central], address=nowhere)
        rebuilt = state / "gh-4" / "app.json" / "00000001.vbl"
        deadline = time.monotonic() + WAIT_S
        while not rebuilt.exists():
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.05)
        p.send_signal(signal.SIGKILL)
        p.wait()
    os.rename(central, str(central) + ".1")
    append(central, lines[30:])
    p = follower(db, state, [central])
    wait_rows(db, "gh-4", 60, p)
    stop(p)
    assert len(all_rows(db, "gh-4")) == 60


def test_a_pattern_follows_devices_that_begin_later(tmp_path):
    """A FILE given as a pattern is looked for again while the loader runs:
    a device whose first lines arrive later is followed too, under the name
    of its directory."""
    db = "follow_pattern"
    make_tables(db)
    lines = dump(write(tmp_path / "app.vbl", b"".join(records(20))))
    devices = tmp_path / "devices"
    (devices / "gh-1").mkdir(parents=True)
    append(devices / "gh-1" / "app.json", lines)
    p = follower(db, tmp_path / "state", [devices / "*" / "app.json"])
    wait_rows(db, "gh-1", 20, p)
    (devices / "gh-2").mkdir()
    append(devices / "gh-2" / "app.json", lines[:7])
    wait_rows(db, "gh-2", 7, p)
    stop(p)
    assert len(all_rows(db, "gh-1")) == 20 and len(all_rows(db, "gh-2")) == 7


@pytest.mark.parametrize("args, message", [
    (["--follow"], "--follow needs --state DIR"),
    (["--follow", "--state", "S", "--device", ""], "--device needs the device's NAME"),
    (["--follow", "--state", "S", "--schema", "missing.schema"], "missing.schema"),
    (["--follow", "--state", "S", "--clickhouse", "h:0"], "not HOST[:PORT]"),
])
def test_refused_at_the_start(tmp_path, args, message):
    (tmp_path / "d").mkdir()
    argv = [sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", ADDRESS, *args, str(tmp_path / "d" / "x.json")]
    r = subprocess.run(argv, capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert r.returncode == 2 and message in r.stderr and len(r.stderr.splitlines()) == 1, r.stderr


def test_a_server_gone_mid_insert_is_told_and_the_load_tried_again(tmp_path):
    """The server's end closes in the middle of the records' insert (a
    proxy cuts the first insert that gets far): the loader says so once,
    goes on following, loads again and says so; each record once."""
    from cut_proxy import CutProxy

    db = "follow_cut"
    make_tables(db)
    lines, central = central_file(tmp_path, "gh-4", 20000)
    append(central, lines)
    proxy = CutProxy(PORT, cut_after=1 << 20)
    try:
        p = follower(db, tmp_path / "state", [central], address=proxy.address)
        wait_rows(db, "gh-4", 20000, p)
        err = stop(p)
    finally:
        proxy.close()
    assert proxy.cut == 1
    assert err.count("the connection failed while loading %s.records" % db) == 1, err
    assert err.count("(will try again)") == 1 and err.count("%s: loading again" % proxy.address) == 1, err
    assert len(all_rows(db, "gh-4")) == 20000


def test_a_device_that_cannot_be_loaded_holds_back_no_other(tmp_path):
    """One device's loads fail on what DB.loads holds for it (a boot state
    the loader cannot take): said once for it, while the device followed
    after it loads, lines and all."""
    db = "follow_one_bad"
    make_tables(db)
    c = client()
    c.execute(f"INSERT INTO {db}.loads (device, file_key, file, end_offset, boot_state, boot, version) VALUES",
              [("gh-a", 0, "", 0, "zz", "", 1)])
    lines = dump(write(tmp_path / "app.vbl", b"".join(records(30))))
    bad, good = tmp_path / "gh-a" / "app.json", tmp_path / "gh-b" / "app.json"
    for path in (bad, good):
        path.parent.mkdir()
        append(path, lines[:20])
    p = follower(db, tmp_path / "state", [bad, good])
    wait_rows(db, "gh-b", 20, p)
    append(good, lines[20:])
    wait_rows(db, "gh-b", 30, p)
    err = stop(p)
    assert err.count("holds a boot state for gh-a that this loader cannot take") == 1, err
    # gh-a's cursor names its file and has not moved from its start;
    # gh-b's has gone past every line.
    def cursor(device):
        return json.loads((tmp_path / "state" / device / "app.json" / "cursor").read_text())

    assert rows(db, "gh-a") == []
    assert cursor("gh-a")["json"]["offset"] == 0 and cursor("gh-a")["files"] == []
    assert cursor("gh-b")["json"]["offset"] == os.path.getsize(good)
