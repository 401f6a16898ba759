"""Loads that go on from where the last one ended (DB.loads): a device's
history loaded in many parts (mid file, at file ends, a file that grew,
rotated and compressed files) gives every record once and each record the
boot `vyrbinlog boots` gives it over the whole history; a file older than
what was loaded is told; a torn tail of the newest file waits until
something follows it; --full loads everything again.

Environment as test_load.py's.
"""

import gzip
import os
import struct
import subprocess
import sys

import pytest

from test_load import ADDRESS, client, key_of, make_tables, record, tool_json

T0 = 1797000000000  # a wall clock taken as right (after 2026-12-01)
MARKED = "type 2 started: boot_id bytes[16]\ntype 9 tick: n u32\nbootmarker started\n"
PLAIN = "type 9 tick: n u32\n"


def tick(n, mono, utc):
    return record(9, struct.pack("<I", n), mono, utc)


def history(marked):
    """A device's records, as (bytes) in the order written, and the
    indexes after which it rotated its file: boots by a reboot, by a clock
    that starts from 1970 again, a backward clock step and a late record
    inside a boot, and a boot spanning a rotation."""
    recs = []
    n = 0

    def boot(mono, utc, count, step=1000, marker=None, extra=None):
        nonlocal n
        if marked and marker is not None:
            recs.append(record(2, bytes([marker] * 16), mono, utc))
        for k in range(count):
            recs.append(tick(n, mono + k * step, utc + k * step))
            n += 1
            if extra and k in extra:
                extra[k]()

    def late():
        # A record of another thread, its times taken 3 ms before the last.
        m, u = struct.unpack(">HI", recs[-1][6:12]), struct.unpack(">HI", recs[-1][14:20])
        recs.append(tick(9999, (m[0] << 32 | m[1]) - 3, (u[0] << 32 | u[1]) - 3))

    boot(1000, T0, 12, extra={4: late})
    # The wall clock set back an hour (a jump, not a boot), then on.
    boot(13000, T0 + 12000 - 3600000, 8)
    boot(500, T0 + 4000000, 10, marker=1)            # a reboot
    boot(700, 700, 9, marker=2)                      # a reboot to a clock from 1970
    boot(300, T0 + 9000000, 25, marker=3)            # spans two rotations
    boot(100, T0 + 9500000, 6, marker=4)
    rotations = [15, 33, 50, 60]
    return recs, rotations


def files_of(recs, rotations):
    cuts = [0] + [r for r in rotations if r < len(recs)] + [len(recs)]
    return [b"".join(recs[a:b]) for a, b in zip(cuts, cuts[1:])]


def materialise(work, contents, compress):
    """The directory as the device left it when its newest file held
    contents[-1] (maybe cut short): app.vbl, app.vbl.1, app.vbl.2... oldest
    last, the ones from .2 on gzip'd when compress. Returns them oldest
    first."""
    for name in os.listdir(work):
        if name.startswith("app.vbl"):
            os.unlink(work / name)
    paths = []
    for age, data in enumerate(reversed(contents)):
        name = "app.vbl" + ("" if age == 0 else ".%d" % age)
        if compress and age >= 2:
            path = work / (name + ".gz")
            with gzip.open(path, "wb") as f:
                f.write(data)
        else:
            path = work / name
            path.write_bytes(data)
        paths.append(path)
    return paths[::-1]


def run_load(db, device, files, schema, cwd, *extra, timeout=600):
    return subprocess.run([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", ADDRESS, "--database", db,
                           "--device", device, "--schema", str(schema), *extra, *map(str, files)],
                          capture_output=True, text=True, cwd=cwd, timeout=timeout)


def boots_as_loaded(db, device, files):
    """Per boot value in DB.records: (first, last, records), a record's
    place being (its file's place in files, offset)."""
    place = {key_of(f): i for i, f in enumerate(files)}
    c = client()
    c.execute(f"OPTIMIZE TABLE {db}.records FINAL")
    rows = c.execute(f"SELECT file_key, offset, boot FROM {db}.records WHERE device = '{device}'")
    assert len(rows) == len(set((k, o) for k, o, _ in rows)), "a record twice"
    by_boot = {}
    for key, offset, boot in rows:
        by_boot.setdefault(boot, []).append((place[key], offset))
    return {boot: (min(p), max(p), len(p)) for boot, p in by_boot.items()}


def boots_of_the_tool(files, schema):
    out = {}
    index = {str(f): i for i, f in enumerate(files)}
    for b in tool_json("boots", "-o", "json", "--schema", schema, *files):
        first = (index[b.get("first_file", str(files[0]))], b["first_offset"])
        last = (index[b.get("last_file", str(files[0]))], b["last_offset"])
        out[first] = (first, last, b["records"], b.get("boot_id"))
    return out


def check_boots(db, device, files, schema):
    loaded = boots_as_loaded(db, device, files)
    tool = boots_of_the_tool(files, schema)
    assert sorted(loaded.values()) == sorted(v[:3] for v in tool.values())
    # Each boot is named by its boot id, else by its first record.
    keys = [key_of(f) for f in files]
    for boot, (first, _, _) in loaded.items():
        boot_id = tool[first][3]
        assert boot == (boot_id or "%016x@%d" % (keys[first[0]], first[1])), (boot, tool[first])
    assert len(tool) >= 5


_MADE = set()
ALL = 10**6  # every record of the history

# Where the loads happen: (records written, bytes of the next record
# written too, whether only the files that changed are given).
SPLITS = {
    "whole": [],
    "at file ends": [(15, 0, False), (33, 0, False), (50, 0, False), (60, 0, False)],
    "mid file": [(4, 0, False), (5, 0, False), (20, 0, False), (39, 0, False), (55, 0, False)],
    "torn and grown": [(3, 7, False), (3, 19, False), (16, 10, True), (34, 2, False), (45, 0, True),
                       (51, 13, True), (62, 5, False), (ALL, 0, True)],
    "every record": [(k, 0, False) for k in range(1, 70)],
}


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("marked", [False, True], ids=["times", "marker"])
@pytest.mark.parametrize("split", list(SPLITS))
def test_boots_over_loads_in_parts_are_the_tools_over_the_whole(tmp_path, split, marked, compress):
    if split == "every record" and (compress or marked):
        pytest.skip("one of the four is enough for a load per record")
    db = "resume_boots_marker" if marked else "resume_boots_times"
    schema = tmp_path / "s.schema"
    schema.write_text(MARKED if marked else PLAIN)
    device = f"{split}-{compress}".replace(" ", "_")
    if db not in _MADE:  # once in this run: the devices' loads start afresh
        make_tables(db, schema)
        _MADE.add(db)
    recs, rotations = history(marked)
    loads = SPLITS[split]
    if not loads or loads[-1][0] < len(recs):
        loads = loads + [(len(recs), 0, False)]
    for written, part, changed_only in loads:
        contents = files_of(recs[:written], rotations)
        if part and written < len(recs):
            nxt = recs[written][:part]
            if written in rotations:
                contents.append(nxt)
            else:
                contents[-1] += nxt
        paths = materialise(tmp_path, contents, compress)
        # The files that changed since the last load: the newest, and the
        # one it replaced.
        files = paths[-2:] if changed_only else paths
        r = run_load(db, device, files, schema, tmp_path)
        assert r.returncode in (0, 1) and r.stderr == "", r.stderr
    check_boots(db, device, paths, schema)


def test_a_grown_file_adds_only_its_new_records(tmp_path):
    db = "resume_grown"
    schema = tmp_path / "s.schema"
    schema.write_text(PLAIN)
    make_tables(db, schema)
    c = client()
    c.execute(f"SYSTEM STOP MERGES {db}.records")
    try:
        app = tmp_path / "app.vbl"
        app.write_bytes(b"".join(tick(k, 1000 + k, T0 + k) for k in range(100)))
        assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
        with open(app, "ab") as f:
            f.write(b"".join(tick(k, 1000 + k, T0 + k) for k in range(100, 130)))
        assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
        assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
        # Merges are stopped: each row inserted is counted.
        assert c.execute(f"SELECT count() FROM {db}.records")[0][0] == 130
        assert c.execute(f"SELECT end_offset FROM {db}.loads FINAL WHERE file_key != 0") == [(130 * 24,)]
        # --full inserts every record again.
        assert run_load(db, "d", [app], schema, tmp_path, "--full").returncode == 0
        assert c.execute(f"SELECT count() FROM {db}.records")[0][0] == 260
    finally:
        c.execute(f"SYSTEM START MERGES {db}.records")
    c.execute(f"OPTIMIZE TABLE {db}.records FINAL")
    assert c.execute(f"SELECT count() FROM {db}.records")[0][0] == 130


def test_an_older_file_after_a_newer_one_is_told_and_full_mends_it(tmp_path):
    db = "resume_older"
    schema = tmp_path / "s.schema"
    schema.write_text(PLAIN)
    make_tables(db, schema)
    recs, rotations = history(False)
    paths = materialise(tmp_path, files_of(recs, rotations), False)
    assert run_load(db, "d", paths[2:], schema, tmp_path).returncode == 0
    r = run_load(db, "d", paths, schema, tmp_path)
    assert r.returncode == 0
    assert r.stderr.count("\n") == 1 and "app.vbl.4" in r.stderr and "older" in r.stderr and "--full" in r.stderr
    r = run_load(db, "d", paths, schema, tmp_path, "--full")
    assert (r.returncode, r.stderr) == (0, "")
    check_boots(db, "d", paths, schema)

    # The newest file written again, shorter, with the same first record:
    # not the file that was loaded.
    newest = paths[-1]
    newest.write_bytes(newest.read_bytes()[:48])
    r = run_load(db, "d", [newest], schema, tmp_path)
    assert r.returncode == 0 and r.stderr.count("\n") == 1 and "shorter" in r.stderr and "--full" in r.stderr


def test_a_torn_tail_of_the_newest_file_waits_for_what_follows(tmp_path):
    """A record still being written is loaded once complete, with no damage
    row; a tear that records follow, or a torn file rotated, is damage."""
    db = "resume_tail"
    schema = tmp_path / "s.schema"
    schema.write_text(PLAIN)
    make_tables(db, schema)
    c = client()
    app = tmp_path / "app.vbl"
    a, b, d = tick(1, 1000, T0), tick(2, 1100, T0 + 100), tick(3, 1200, T0 + 200)

    def damage():
        c.execute(f"OPTIMIZE TABLE {db}.damage FINAL")
        return c.execute(f"SELECT offset, length, kind FROM {db}.damage WHERE device = 'd' ORDER BY offset")

    def records():
        c.execute(f"OPTIMIZE TABLE {db}.records FINAL")
        return c.execute(f"SELECT offset FROM {db}.records WHERE device = 'd' ORDER BY offset")

    app.write_bytes(a + b[:9])
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
    app.write_bytes(a + b[:20])
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
    app.write_bytes(a + b)  # the record was being written: now whole
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
    assert (records(), damage()) == ([(0,), (24,)], [])

    # A crash tore the next one; the records written after it make it
    # damage of the file, loaded once they are.
    app.write_bytes(a + b + d[:10])
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
    assert damage() == []
    app.write_bytes(a + b + d[:10] + d)
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 1
    assert damage() == tool_damage(app)
    assert records() == [(0,), (24,), (58,)]

    # A torn tail of a file that was rotated is loaded with the next file.
    e = tick(4, 1300, T0 + 300)
    with open(app, "ab") as f:
        f.write(e[:5])
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
    app.rename(tmp_path / "app.vbl.1")
    app.write_bytes(tick(5, 1400, T0 + 400))
    files = [tmp_path / "app.vbl.1", app]
    assert run_load(db, "d", files, schema, tmp_path).returncode == 1
    assert damage() == tool_damage(tmp_path / "app.vbl.1")
    assert tool_damage(tmp_path / "app.vbl.1")[-1][2] == "truncated"

    # Files that will not grow (--final): the torn tail is damage now.
    last = tmp_path / "last.vbl"
    last.write_bytes(a + b[:9])
    r = run_load(db, "f", [last], schema, tmp_path, "--final")
    assert (r.returncode, r.stderr) == (1, "")
    c.execute(f"OPTIMIZE TABLE {db}.damage FINAL")
    assert c.execute(f"SELECT offset, length, kind FROM {db}.damage WHERE device = 'f'") == tool_damage(last)


def tool_damage(path):
    return [(d["offset"], d["length"], d["damage"]) for d in tool_json("dump", "-o", "json", path) if "damage" in d]


@pytest.mark.parametrize("bad, words", [
    (lambda s: s[:-4], "cut short or changed"),         # hex of a state cut short
    (lambda s: s[:8] + "0" + s[9:], "cut short or changed"),  # a digit changed
    (lambda s: "zz" + s, "non-hexadecimal"),
])
def test_a_boot_state_the_loader_cannot_take_is_one_line_and_full_mends_it(tmp_path, bad, words):
    db = "resume_bad_state"
    schema = tmp_path / "s.schema"
    schema.write_text(PLAIN)
    make_tables(db, schema)
    app = tmp_path / "app.vbl"
    app.write_bytes(b"".join(tick(k, 1000 + k, T0 + k) for k in range(10)))
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
    c = client()
    (state, boot, version), = c.execute(f"SELECT boot_state, boot, version FROM {db}.loads FINAL "
                                        "WHERE device = 'd' AND file_key = 0")
    assert bad(state) != state
    c.execute(f"INSERT INTO {db}.loads (device, file_key, file, end_offset, boot_state, boot, version) VALUES",
              [("d", 0, "", 0, bad(state), boot, version + 1)])
    with open(app, "ab") as f:
        f.write(tick(10, 1010, T0 + 10))
    r = run_load(db, "d", [app], schema, tmp_path)
    assert r.returncode == 2 and r.stderr.count("\n") == 1, r.stderr
    assert words in r.stderr and "--full" in r.stderr
    assert c.execute(f"SELECT count() FROM {db}.records")[0][0] == 10
    r = run_load(db, "d", [app], schema, tmp_path, "--full")
    assert (r.returncode, r.stderr) == (0, "")
    c.execute(f"OPTIMIZE TABLE {db}.records FINAL")
    assert c.execute(f"SELECT count(), uniqExact(boot) FROM {db}.records")[0] == (11, 1)
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 0


def test_a_stream_is_loaded_when_new_and_refused_when_loaded_before(tmp_path):
    """A pipe can only be read once: its first record cannot be looked at
    before it is read from where the last load ended."""
    import threading

    db = "resume_stream"
    schema = tmp_path / "s.schema"
    schema.write_text(PLAIN)
    make_tables(db, schema)
    data = b"".join(tick(k, 1000 + k, T0 + k) for k in range(20))
    fifo = tmp_path / "app.fifo"
    os.mkfifo(fifo)

    def through_the_pipe(*extra):
        def feed():
            with open(fifo, "wb") as f:
                f.write(data)

        t = threading.Thread(target=feed, daemon=True)
        t.start()
        # A loader that opened the pipe twice would wait for a writer.
        r = run_load(db, "d", [fifo], schema, tmp_path, *extra, timeout=120)
        t.join()
        return r

    r = through_the_pipe()
    assert (r.returncode, r.stderr) == (0, "")
    r = through_the_pipe()
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and "not a regular file" in r.stderr, r.stderr
    r = through_the_pipe("--full")
    assert (r.returncode, r.stderr) == (0, "")
    c = client()
    c.execute(f"OPTIMIZE TABLE {db}.records FINAL")
    assert c.execute(f"SELECT count() FROM {db}.records")[0][0] == 20


def test_a_rotation_between_the_look_and_the_reading_reads_the_new_files_from_their_start(tmp_path, monkeypatch):
    """The set rotates after the loader looked at its files' first records
    and before it read them: the new app.vbl is shorter than what was
    loaded of the file that had the name. Each record goes in once."""
    from vyrbinlog import clickhouse

    db = "resume_rotating"
    schema = tmp_path / "s.schema"
    schema.write_text(PLAIN)
    make_tables(db, schema)
    c = client()
    c.execute(f"SYSTEM STOP MERGES {db}.records")
    try:
        recs = [tick(k, 1000 + k, T0 + k) for k in range(42)]
        one, app = tmp_path / "app.vbl.1", tmp_path / "app.vbl"
        one.write_bytes(b"".join(recs[:10]))
        app.write_bytes(b"".join(recs[10:30]))
        assert run_load(db, "d", [one, app], schema, tmp_path).returncode == 0
        with open(app, "ab") as f:
            f.write(b"".join(recs[30:40]))

        looked = []
        first_look = clickhouse._first_look

        def rotating_look(path):
            got = first_look(path)
            looked.append(path)
            if len(looked) == 2:  # after the last look: the device rotates
                os.rename(one, tmp_path / "app.vbl.2")
                os.rename(app, one)
                app.write_bytes(b"".join(recs[40:42]))
            return got

        monkeypatch.setattr(clickhouse, "_first_look", rotating_look)
        assert clickhouse.load([str(one), str(app)], ADDRESS, db, "d", str(schema)) == 0
        monkeypatch.undo()
        # Merges are stopped: each row inserted is counted.
        assert c.execute(f"SELECT count() FROM {db}.records")[0][0] == 42
        ends = dict(c.execute(f"SELECT file_key, end_offset FROM {db}.loads FINAL WHERE file_key != 0"))
        assert ends == {key_of(tmp_path / "app.vbl.2"): 240, key_of(one): 720, key_of(app): 48}
        files = [tmp_path / "app.vbl.2", one, app]
        assert run_load(db, "d", files, schema, tmp_path).returncode == 0
        assert c.execute(f"SELECT count() FROM {db}.records")[0][0] == 42
        got = sorted(c.execute(f"SELECT file_key, offset FROM {db}.records"))
        want = sorted((key_of(f), r["offset"]) for f in files for r in tool_json("dump", "-o", "json", f))
        assert got == want
    finally:
        c.execute(f"SYSTEM START MERGES {db}.records")


def test_a_compressed_copy_shorter_than_what_was_loaded_is_told(tmp_path):
    """An older copy of a file, compressed, holding less than what was
    loaded of the file: told as a plain one is, and read whole; the file
    loaded again afterwards keeps its records in their one boot."""
    db = "resume_short_gz"
    schema = tmp_path / "s.schema"
    schema.write_text(PLAIN)
    make_tables(db, schema)
    app = tmp_path / "app.vbl"
    # A minute between records: the copy's end is far behind the last loaded.
    app.write_bytes(b"".join(tick(k, 1000 + 60000 * k, T0 + 60000 * k) for k in range(20)))
    assert run_load(db, "d", [app], schema, tmp_path).returncode == 0
    copy = tmp_path / "copy.vbl.gz"
    with gzip.open(copy, "wb") as f:
        f.write(app.read_bytes()[:8 * 24])
    r = run_load(db, "d", [copy], schema, tmp_path)
    assert r.returncode == 0 and r.stderr.count("\n") == 1, r.stderr
    assert "copy.vbl.gz is shorter (192 bytes)" in r.stderr and "(480 bytes)" in r.stderr, r.stderr
    r = run_load(db, "d", [app], schema, tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    c = client()
    assert c.execute(f"SELECT DISTINCT boot FROM {db}.records FINAL") == [("%016x@0" % key_of(app),)]
    assert c.execute(f"SELECT count() FROM {db}.records FINAL") == [(20,)]
    assert c.execute(f"SELECT end_offset FROM {db}.loads FINAL WHERE file_key != 0") == [(480,)]
