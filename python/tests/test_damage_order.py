"""Damaged regions, and the order of a rotated set read in turn and merged,
against the tool on files the library wrote."""

import os
import time

import vyrbinlog
from conftest import offsets, tool_json


def records(n, tag):
    return [(k % 5, tag, bytes(k % 37) + tag) for k in range(n)]


def next_millisecond():
    """Waits until the wall clock has moved on to another millisecond, so
    that the records after come later than those before."""
    start = time.time_ns() // 1_000_000
    while time.time_ns() // 1_000_000 <= start + 1:
        time.sleep(0.001)


def damaged_files(library, d):
    """torn.vbl: a record torn, then records appended after it, then bytes
    overwritten in the middle; cut.vbl: its last record cut at the end."""
    torn, cut, other = d / "torn.vbl", d / "cut.vbl", d / "other.vbl"
    library.select(torn)
    library.push_threads(records(40, b"first"))
    library.select(other)
    os.truncate(torn, os.path.getsize(torn) - 9)
    library.select(torn)
    library.push_threads(records(30, b"after"))
    with open(torn, "r+b") as f:
        f.seek(200)
        f.write(b"\xee" * 13)
    library.select(cut)
    library.push_threads(records(25, b"cut"))
    library.select(other)
    os.truncate(cut, os.path.getsize(cut) - 5)
    return torn, cut


def damage_items(items):
    return [(d.get("file"), d["offset"], d["length"], d["damage"]) for d in items if "damage" in d]


def test_damage_equals_dump_and_check(library, tmp_path):
    torn, cut = damaged_files(library, tmp_path)
    for paths in ([torn], [cut], [torn, cut]):
        want = tool_json("dump", "-o", "json", *paths)
        log = vyrbinlog.read(paths)
        several = len(paths) > 1
        got = [(d.file if several else None, d.offset, d.length, d.kind) for d in log.damage()]
        assert got == damage_items(want)
        assert [(r.file if several else None, r.offset) for r in log.records()] == \
               offsets(w for w in want if "damage" not in w)
        for path in paths:
            check = tool_json("check", "-o", "json", path)[0]
            mine = [d for d in log.damage() if d.file == str(path)]
            assert (len(mine), sum(d.length for d in mine)) == (check["damaged_regions"], check["damaged_bytes"])
    kinds = {d.kind for d in vyrbinlog.read([torn, cut]).damage()}
    assert kinds == {"truncated", "garbage"}


def test_rotated_set_in_turn_and_merged_equal_dump(library, tmp_path):
    older, newer = tmp_path / "app.vbl.1", tmp_path / "app.vbl"
    library.select(older)
    library.push_threads(records(30, b"a1"), threads=3)
    next_millisecond()
    library.select(newer)
    library.push_threads(records(20, b"b"), threads=3)
    next_millisecond()
    library.select(older)
    library.push_threads(records(10, b"a2"), threads=3)
    with open(newer, "ab") as f:
        f.write(b"\x56garbage!")  # a torn tail in the newer file
    library.select(tmp_path / "other.vbl")

    in_turn = vyrbinlog.read([older, newer])
    merged = vyrbinlog.read([os.fspath(older), newer], merge=True)
    want_turn = tool_json("dump", "-o", "json", older, newer)
    want_merged = tool_json("dump", "--merge", "-o", "json", older, newer)
    got_turn = [(r.file, r.offset) for r in in_turn.records()]
    got_merged = [(r.file, r.offset) for r in merged.records()]
    assert got_turn == offsets(w for w in want_turn if "damage" not in w)
    assert got_merged == offsets(w for w in want_merged if "damage" not in w)
    assert got_merged != got_turn
    assert [(d.file, d.offset) for d in merged.damage()] == offsets(w for w in want_merged if "damage" in w)
    frame = merged.to_pandas()
    assert list(zip(frame["file"], frame["offset"])) == got_merged
    assert frame["file"].dtype == "category"
