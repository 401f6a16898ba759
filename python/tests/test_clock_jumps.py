"""Log.clock_jumps() and the corrected clock (to_pandas and table with
clock="corrected") against the tool on chain_history(): a chain of two
forward jumps in one boot, a backward jump, late records, two boots."""

import numpy as np
import pytest

import vyrbinlog
from conftest import record, tool_json

# What the history holds: (boot, file, name of the record after the jump,
# direction) per jump, and the records the corrected clock estimates.
JUMPS = [(1, 0, "a2", "forward"), (1, 0, "a4", "forward"), (1, 0, "a6", "backward"), (2, 1, "b2", "forward")]
ESTIMATED = {"a0", "a1", "late", "a2", "a3", "late2", "b0", "b1"}


def names(log):
    return [bytes(d).decode() for d in log.to_pandas()["data"]]


def ms(utc):
    """A utc column as epoch milliseconds."""
    return list(utc.array.asi8 // 1_000_000)


def opts(jump_ms):
    return [] if jump_ms is None else [f"--jump-threshold={jump_ms}"]


def threshold(jump_ms):
    return {} if jump_ms is None else {"jump_ms": jump_ms}


def test_the_history_has_every_jump_and_estimate(chain_files):
    paths, _ = chain_files
    log = vyrbinlog.read(paths)
    frame = log.to_pandas()
    jumps = log.clock_jumps()
    by_place = dict(zip(zip(frame["file"], frame["offset"]), names(log)))
    got = [(b, paths.index(f), by_place[(f, o)], d)
           for b, f, o, d in zip(jumps["boot"], jumps["file"], jumps["offset"], jumps["direction"])]
    assert got == JUMPS
    fixed = log.to_pandas(clock="corrected")
    assert {n for n, e in zip(names(log), fixed["estimated"]) if e} == ESTIMATED
    # The chain's records take the offset after its last jump (a4's).
    a4 = fixed.iloc[names(log).index("a4")]
    a0 = fixed.iloc[0]
    assert ms(fixed["utc"])[0] == a0["mono_ms"] + (a4["utc_ms"] - a4["mono_ms"])


@pytest.mark.parametrize("jump_ms", [None, 500, 700_000])
@pytest.mark.parametrize("which", ["older", "newer", "both"])
@pytest.mark.parametrize("merge", [False, True])
def test_clock_jumps_agree_with_boots_and_check(chain_files, jump_ms, which, merge):
    paths, _ = chain_files
    paths = {"older": paths[:1], "newer": paths[1:], "both": paths}[which]
    log = vyrbinlog.read(paths, merge=merge)
    jumps = log.clock_jumps(**threshold(jump_ms))
    assert list(jumps.columns) == ["boot", "file", "offset", "step_ms", "direction", "utc_ms", "utc"]
    assert (jumps["direction"] == np.where(jumps["step_ms"] > 0, "forward", "backward")).all()

    # boots -o json: each boot's number of jumps and its first one.
    boots = tool_json("boots", "-o", "json", "--schema=", *opts(jump_ms), *paths)
    for b in boots:
        mine = jumps[jumps["boot"] == b["boot"]]
        assert len(mine) == b["clock_jumps"]
        if b["clock_jumps"]:
            first = mine.iloc[0]
            assert (str(first["file"]), first["offset"], first["direction"], first["step_ms"]) == (
                b["first_jump_file"], b["first_jump_offset"], b["first_jump"], b["first_jump_ms"])
    assert set(jumps["boot"]) <= {b["boot"] for b in boots}

    # check, per file: the jumps of that file alone.
    for p in paths:
        (c,) = tool_json("check", "-o", "json", "--schema=", *opts(jump_ms), p)
        assert len(vyrbinlog.read(p).clock_jumps(**threshold(jump_ms))) == c["clock_jumps"]

    # utc is the stored time of the record after the jump, as dump has it.
    stored = {(r.get("file", paths[0]), r["offset"]): r["utc_ms"]
              for r in tool_json("dump", "-o", "json", "--schema=", *paths)}
    assert list(jumps["utc_ms"]) == [stored[(str(f), o)] for f, o in zip(jumps["file"], jumps["offset"])]
    assert ms(jumps["utc"]) == list(jumps["utc_ms"])


@pytest.mark.parametrize("jump_ms", [None, 500, 700_000])
@pytest.mark.parametrize("which", ["older", "both"])
@pytest.mark.parametrize("merge", [False, True])
def test_corrected_clock_is_dumps(chain_files, jump_ms, which, merge):
    paths, schema = chain_files
    paths = {"older": paths[:1], "both": paths}[which]
    want = tool_json("dump", "--clock=corrected", "-o", "json", "--schema", schema, *opts(jump_ms),
                     *(["--merge"] if merge else []), *paths)
    stored = tool_json("dump", "-o", "json", "--schema", schema, *(["--merge"] if merge else []), *paths)
    log = vyrbinlog.read(paths, schema=schema, merge=merge)
    fixed = log.to_pandas(clock="corrected", **threshold(jump_ms))
    assert [(str(f), o) for f, o in zip(fixed["file"], fixed["offset"])] == \
        [(w.get("file", paths[0]), w["offset"]) for w in want]
    assert ms(fixed["utc"]) == [w["utc_ms"] for w in want]
    assert list(fixed["estimated"]) == [w.get("utc_estimated", False) for w in want]
    assert list(fixed["utc_ms"]) == [s["utc_ms"] for s in stored]
    assert fixed["estimated"].dtype == bool and fixed["estimated"].any()

    table = log.table("r", clock="corrected", **threshold(jump_ms))
    rows = {(w.get("file", paths[0]), w["offset"]): w for w in want}
    keys = [(str(f) if "file" in table else paths[0], o)
            for f, o in zip(table["file"] if "file" in table else [None] * len(table), table["offset"])]
    assert ms(table["utc"]) == [rows[k]["utc_ms"] for k in keys]
    assert list(table["estimated"]) == [rows[k].get("utc_estimated", False) for k in keys]
    assert list(table["name"]) == [rows[k]["fields"]["name"] for k in keys]


def test_the_stored_clock_is_the_default(chain_files):
    paths, schema = chain_files
    log = vyrbinlog.read(paths, schema=schema)
    frame = log.to_pandas()
    assert list(frame.columns) == ["file", "offset", "type", "name", "mono_ms", "utc_ms", "utc", "desc", "data"]
    assert ms(frame["utc"]) == list(frame["utc_ms"])
    assert frame.equals(log.to_pandas(clock="stored"))
    table = log.table("r")
    assert list(table.columns) == ["file", "offset", "mono_ms", "utc", "name"]
    assert ms(table["utc"]) == list(frame["utc_ms"])
    assert list(log.table("r", clock="corrected").columns) == \
        ["file", "offset", "mono_ms", "utc_ms", "utc", "estimated", "name"]
    for call in (log.to_pandas, lambda clock: log.table("r", clock=clock)):
        with pytest.raises(ValueError, match="clock must be 'stored' or 'corrected'"):
            call(clock="local")


def test_a_suspend_and_a_stalled_record(tmp_path):
    """A boot set from 1970 (corrected), then one record whose wall clock
    was read 3 s late (no jump), then a suspend of an hour from a plausible
    clock (a jump, not corrected): as the tool has it."""
    now, hour = 1_798_761_600_000, 3_600_000  # 2027-01-01T00:00:00.000Z

    def r(name, mono, utc):
        return record(1, b"", name.encode(), mono, utc)

    path = tmp_path / "suspend.vbl"
    path.write_bytes(b"".join([
        r("s0", 1000, 1000), r("s1", 2000, now + 2000), r("stalled", 3000, now + 6000),
        r("s2", 4000, now + 4000), r("s3", 5000, now + hour + 5000), r("s4", 6000, now + hour + 6000),
    ]))
    log = vyrbinlog.read([str(path)])
    jumps = log.clock_jumps()
    assert list(jumps["offset"]) == [24, 100]
    assert list(jumps["direction"]) == ["forward", "forward"]
    assert list(jumps["utc_ms"]) == [now + 2000, now + hour + 5000]
    fixed = log.to_pandas(clock="corrected")
    assert list(fixed["estimated"]) == [True, False, False, False, False, False]
    assert ms(fixed["utc"])[0] == now + 1000
    want = tool_json("dump", "--clock=corrected", "-o", "json", str(path))
    assert ms(fixed["utc"]) == [w["utc_ms"] for w in want]
    (boot,) = tool_json("boots", "-o", "json", str(path))
    assert boot["clock_jumps"] == 2
