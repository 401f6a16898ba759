"""load --follow without a server: the device's files rebuilt from the JSON
lines the tool prints, as a collector receives them (repeated after a
restart of the shipper, cut, damaged, across a file switch), the cursor
kept through a restart of the loader, and the state directory's rules.

Environment (CTest sets it): VYRBINLOG_TOOL, PYTHONPATH with the built module.
"""

import json
import os
import struct
import subprocess

import pytest

from vyrbinlog import clickhouse_follow as cf

TOOL = os.environ["VYRBINLOG_TOOL"]
T0 = 1700000000000


def record(log_type, data=b"", mono=0, utc=0, desc=b""):
    head = struct.pack(">BBHHHI2sHI", 0x56, len(desc), len(data), log_type,
                       mono >> 32, mono & 0xFFFFFFFF, b"YR", utc >> 32, utc & 0xFFFFFFFF)
    body = desc + data
    return head + body + bytes((4 - len(body) % 4) % 4)


def records(n, first=0, mono=5000):
    """n records of a few kinds: descriptions, long payloads (the longest
    one), payloads holding a record's first magic byte."""
    out = []
    for i in range(first, first + n):
        data = b"%08d" % i
        if i % 7 == 3:
            data += b"V" * 13
        if i == first + 5:
            data = b"x" * 65535
        out.append(record(7 + i % 3, data, mono + 10 * i, T0 + 10 * i, b"dev" if i % 2 else b""))
    return out


def dump(path):
    """The tool's JSON lines of a file, as bytes, one a line."""
    r = subprocess.run([TOOL, "dump", "-o", "json", str(path)], capture_output=True, timeout=60)
    assert r.returncode in (0, 1), r.stderr
    return r.stdout.splitlines()


def write(path, data):
    path.write_bytes(data)
    return path


@pytest.fixture
def rebuild(tmp_path):
    d = tmp_path / "state"
    d.mkdir(mode=0o700)
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    r = cf.Rebuild(fd)
    r.path = d
    yield r
    r.close()
    os.close(fd)


def feed(rebuild, lines):
    """What each line was; None for a line skipped."""
    out = []
    for line in lines:
        item = cf.parse_line(line)
        out.append(None if item is None else rebuild.add(item))
    return out


def rebuilt(rebuild):
    return [(rebuild.path / name).read_bytes() for name, _ in rebuild.files]


def test_lines_give_the_file_back_byte_for_byte(tmp_path, rebuild):
    data = b"".join(records(40))
    lines = dump(write(tmp_path / "app.vbl", data))
    assert feed(rebuild, lines) == [cf.NEW] + [cf.APPENDED] * 39
    assert rebuilt(rebuild) == [data]


def test_repeats_and_cut_lines_after_shipper_restarts(tmp_path, rebuild):
    """A shipper killed mid-line and restarted from its cursor prints again
    what followed the cursor: the cut line is skipped and the repeats are
    recognised, also a repeat that reaches past what had arrived."""
    data = b"".join(records(30))
    lines = dump(write(tmp_path / "app.vbl", data))
    stream = lines[:12] + [lines[12][:37]] + lines[8:20] + [lines[20][:5]] + lines[20:]
    what = feed(rebuild, stream)
    assert what.count(None) == 2
    assert what.count(cf.REPEAT) == 4
    assert cf.CONFLICT not in what and cf.GAP not in what
    assert rebuilt(rebuild) == [data]


def test_damage_lines_read_back_as_the_same_damage(tmp_path, rebuild):
    """Garbage before the first record, a record torn in the middle with
    records after it, a record cut at the end: the rebuilt file is read as
    the device's file is, the same records and damaged regions."""
    recs = records(12)
    torn = recs[3][:30]
    assert len(recs[3]) > 30
    data = b"\0junk\x56\0\0" + b"".join(recs[:3]) + torn + b"".join(recs[4:]) + recs[0][:17]
    lines = dump(write(tmp_path / "app.vbl", data))
    kinds = [json.loads(x).get("damage") for x in lines]
    assert kinds.count("garbage") == 2 and kinds[-1] == "truncated", kinds
    what = feed(rebuild, lines)
    assert what[0] == cf.NEW and set(what[1:]) == {cf.APPENDED}
    (out,) = rebuilt(rebuild)
    assert len(out) == len(data)
    assert dump(write(tmp_path / "again.vbl", out)) == lines
    # A damage line repeated after a restart is a repeat too.
    assert feed(rebuild, lines[-3:]) == [cf.REPEAT] * 3


def test_file_switch_and_replay_across_it(tmp_path, rebuild):
    """The shipper goes on from app.vbl to the new app.vbl; killed before
    its cursor left the old file, it prints the old file's end and the new
    file's start again."""
    a = b"".join(records(20))
    b = b"".join(records(15, first=20, mono=9000))
    la = dump(write(tmp_path / "a.vbl", a))
    lb = dump(write(tmp_path / "b.vbl", b))
    what = feed(rebuild, la + lb[:6] + la[14:] + lb[:9] + lb[9:])
    assert what[:20] == [cf.NEW] + [cf.APPENDED] * 19
    assert what[20:26] == [cf.NEW] + [cf.APPENDED] * 5
    assert what[26:38] == [cf.REPEAT] * 12
    assert set(what[38:]) == {cf.APPENDED}
    assert rebuilt(rebuild) == [a, b]


def test_a_file_read_again_from_its_start_is_no_new_file(tmp_path, rebuild):
    """A shipper whose cursor's file was gone reads every file of the log
    from its start: files taken in before are repeats."""
    a = b"".join(records(10))
    b = b"".join(records(10, first=10, mono=9000))
    c = b"".join(records(10, first=20, mono=19000))
    la, lb, lc = (dump(write(tmp_path / n, d)) for n, d in (("a", a), ("b", b), ("c", c)))
    feed(rebuild, la + lb)
    what = feed(rebuild, la + lb + lc)
    assert what[:20] == [cf.REPEAT] * 20 and what[20] == cf.NEW
    assert rebuilt(rebuild) == [a, b, c]


def test_lines_that_never_came_leave_a_gap_of_garbage(tmp_path, rebuild):
    """Lines lost on the way (in a pipe when logger died): the records after
    them keep their offsets and the gap reads as garbage; lines that begin
    mid-file give a file whose start is a gap."""
    data = b"".join(records(20))
    lines = dump(write(tmp_path / "app.vbl", data))
    what = feed(rebuild, lines[:5] + lines[9:])
    assert what[5] == cf.GAP
    (out,) = rebuilt(rebuild)
    got = [json.loads(x) for x in dump(write(tmp_path / "gap.vbl", out))]
    want = [json.loads(x) for x in lines]
    start, end = want[5]["offset"], want[9]["offset"]
    assert got[5] == {"offset": start, "damage": "garbage", "length": end - start}
    assert got[:5] == want[:5] and got[6:] == want[9:]


def test_the_first_reading_of_an_offset_stays(tmp_path, rebuild):
    """A restarted shipper may read as records a region that an earlier run
    shipped as damage (a settled record, see docs/format.md): the bytes
    taken in first stay, and the lines after the region go on."""
    lines = dump(write(tmp_path / "app.vbl", b"".join(records(8))))
    at = [json.loads(x)["offset"] for x in lines]
    region = b'{"offset":%d,"damage":"garbage","length":%d}' % (at[1], at[3] - at[1])
    what = feed(rebuild, [lines[0], region, lines[3]] + lines[1:])
    assert what == [cf.NEW, cf.APPENDED, cf.APPENDED, cf.CONFLICT, cf.CONFLICT] + [cf.REPEAT] + [cf.APPENDED] * 4
    out = dump(write(tmp_path / "again.vbl", rebuilt(rebuild)[0]))
    assert out == [lines[0], region] + lines[3:]


def test_parse_line_refuses_what_is_not_a_record():
    good = (b'{"offset":0,"type":7,"mono_ms":1,"utc_ms":2,"utc":"x","desc":"41","data":"0102",'
            b'"desc_text":"A"}')
    assert cf.parse_line(good).data == record(7, b"\1\2", 1, 2, b"A")
    for bad in [good[:-1], b'{"run":1,"ended":true}', b"", b"[]", b"\xff",
                good.replace(b'"type":7', b'"type":65536'), good.replace(b'"type":7', b'"type":true'),
                good.replace(b'"0102"', b'"01 02"'), good.replace(b'"0102"', b'"010"'),
                good.replace(b'"0102"', b'"0A02"'), good.replace(b'"mono_ms":1', b'"mono_ms":281474976710656'),
                b'{"offset":4,"damage":"garbage","length":0}', b'{"offset":4,"damage":"torn","length":3}',
                b'{"offset":-4,"damage":"garbage","length":3}', b"[" * 200000 + b"]" * 200000]:
        assert cf.parse_line(bad) is None, bad


# ------------------------------------------------- a Source and its cursor


def make_source(tmp_path, json_path, keep=2):
    state = tmp_path / "state"
    state.mkdir(mode=0o700, exist_ok=True)
    fd = cf.open_state_dir(str(state))
    s = cf.Source(str(json_path), "gh-17", fd, str(state), keep)
    os.close(fd)
    s.open()
    return s


def test_a_restart_before_the_cursor_was_written_takes_the_lines_again(tmp_path):
    """The loader killed after it wrote rebuilt bytes but before the cursor
    (the load not acknowledged): the next run cuts them back to the cursor
    and takes the same lines in again; rebuilt files past --keep are
    dropped once the cursor no longer lists them."""
    a = b"".join(records(30))
    b = b"".join(records(30, first=30, mono=90000))
    c = b"".join(records(5, first=60, mono=190000))
    la, lb, lc = (dump(write(tmp_path / n, d)) for n, d in (("a", a), ("b", b), ("c", c)))
    central = tmp_path / "devices" / "app.json"
    central.parent.mkdir()
    central.write_bytes(b"\n".join(la[:20]) + b"\n" + la[20][:10])
    s = make_source(tmp_path, central)
    s.take(1 << 20)
    s.commit()
    assert s.offset == len(b"\n".join(la[:20])) + 1
    with open(central, "ab") as f:
        f.write(la[20][10:] + b"\n" + b"\n".join(la[21:] + lb + lc[:2]) + b"\n")
    s.take(1 << 20)
    s.rebuild.close()
    s.close()  # killed: no cursor written since, in the middle of a write
    first = tmp_path / "state" / s.rel / "00000001.vbl"
    with open(first, "ab") as f:
        f.write(b"\x56\0\0")
    s = make_source(tmp_path, central)
    assert [size for _, size in s.rebuild.files] == [len(b"".join(records(20)))] == [first.stat().st_size]
    s.take(1 << 20)
    s.commit()
    s.close()
    s = make_source(tmp_path, central)
    with open(central, "ab") as f:
        f.write(b"\n".join(lc[2:]) + b"\n")
    s.take(1 << 20)
    s.commit()
    names = [n for n, _ in s.rebuild.files]
    assert names == ["00000002.vbl", "00000003.vbl"]
    assert [(tmp_path / "state" / s.rel / n).read_bytes() for n in names] == [b, c]
    assert sorted(os.listdir(tmp_path / "state" / s.rel)) == ["00000002.vbl", "00000003.vbl", "cursor", "lock"]
    s.close()


def test_the_collectors_file_replaced_by_logrotate(tmp_path):
    """The central file renamed away (app.json.1) and a new one made: the
    old one is finished, then the new one read from its start; after a
    restart the cursor's file is found under its new name."""
    data = b"".join(records(30))
    lines = dump(write(tmp_path / "a.vbl", data))
    central = tmp_path / "devices" / "app.json"
    central.parent.mkdir()
    central.write_bytes(b"\n".join(lines[:10]) + b"\n")
    s = make_source(tmp_path, central)
    s.take(1 << 20)
    s.commit()
    s.close()
    os.rename(central, str(central) + ".1")
    with open(str(central) + ".1", "ab") as f:
        f.write(b"\n".join(lines[10:20]) + b"\n")
    central.write_bytes(b"\n".join(lines[20:]) + b"\n")
    s = make_source(tmp_path, central)
    assert s.replaced
    s.take(1 << 20)
    s.last_growth -= cf.QUIET_S
    assert s.check_replaced()
    s.take(1 << 20)
    s.commit()
    (name, _), = s.rebuild.files
    assert (tmp_path / "state" / s.rel / name).read_bytes() == data
    assert s.cursor["json"]["ino"] == os.stat(central).st_ino
    s.close()


OTHERS = ("other's link", "other's cursor", "other's rebuilt file", "other's device dir")


@pytest.mark.parametrize("case", ["group-writable", "link at cursor", "link as device dir", "lock a fifo"]
                         + list(OTHERS))
def test_state_directory_rules(tmp_path, case):
    """The state is refused where another user could put files of theirs in
    its place: a directory on its path that others may write, a link of
    another user on it, a link in place of a file or directory of its own."""
    if os.geteuid() != 0 and case in OTHERS:
        pytest.skip("a file of another user needs root to make")
    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    central = tmp_path / "gh-17" / "app.json"
    central.parent.mkdir()
    central.write_bytes(b"")
    where = str(state)
    if case == "group-writable":
        os.chmod(tmp_path, 0o775)
    elif case == "other's link":
        os.symlink(state, tmp_path / "link")
        os.lchown(tmp_path / "link", 65534, 65534)
        where = str(tmp_path / "link")
    elif case == "link at cursor":
        (state / "gh-17" / "app.json").mkdir(parents=True, mode=0o700)
        os.symlink(tmp_path / "elsewhere", state / "gh-17" / "app.json" / "cursor")
    elif case == "link as device dir":
        (tmp_path / "other").mkdir(mode=0o700)
        os.symlink(tmp_path / "other", state / "gh-17")
    elif case == "lock a fifo":
        (state / "gh-17" / "app.json").mkdir(parents=True, mode=0o700)
        os.mkfifo(state / "gh-17" / "app.json" / "lock")
    elif case in ("other's cursor", "other's rebuilt file"):
        (state / "gh-17" / "app.json").mkdir(parents=True, mode=0o700)
        cursor = state / "gh-17" / "app.json" / "cursor"
        cursor.write_text('{"version": 1, "next": 2, "json": null, "files": [["00000001.vbl", 0]], "position": null}')
        rebuilt = state / "gh-17" / "app.json" / "00000001.vbl"
        rebuilt.write_bytes(b"")
        os.chown(cursor if case == "other's cursor" else rebuilt, 65534, 65534)
    elif case == "other's device dir":
        (state / "gh-17").mkdir(mode=0o700)
        os.chown(state / "gh-17", 65534, 65534)
    with pytest.raises(cf.FollowError) as e:
        fd = cf.open_state_dir(where)
        try:
            cf.Source(str(central), "gh-17", fd, where, 2)
        finally:
            os.close(fd)
    assert {"group-writable": "unsafe directory", "other's link": "is not followed",
            "link at cursor": "a symbolic link", "link as device dir": "not a directory of its own",
            "lock a fifo": "lock: not a regular file", "other's cursor": "cursor: not a regular file of root",
            "other's rebuilt file": "00000001.vbl: not a regular file of root",
            "other's device dir": "gh-17: owned by uid 65534"}[case] in str(e.value)


def test_a_trusted_link_on_the_path_is_followed(tmp_path):
    state = tmp_path / "real"
    state.mkdir(mode=0o700)
    os.symlink("real", tmp_path / "state")
    fd = cf.open_state_dir(str(tmp_path / "state" / "made"))
    os.close(fd)
    assert (state / "made").is_dir() and (state / "made").stat().st_mode & 0o777 == 0o700


def test_one_loader_per_state(tmp_path):
    central = tmp_path / "gh-17" / "app.json"
    central.parent.mkdir()
    central.write_bytes(b"")
    s = make_source(tmp_path, central)
    with pytest.raises(cf.FollowError, match="another load --follow"):
        make_source(tmp_path, central)
    s.close()
