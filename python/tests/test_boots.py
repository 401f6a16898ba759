"""Log.boots() against vyrbinlog boots -o json on crafted files: several
boots, clock jumps both ways, late records, boot markers, a rotated set."""

import pandas as pd
import pytest

import vyrbinlog
from conftest import record, tool_json

T = 1_700_000_000_000  # 2023-11-14T22:13:20.000Z
ID_A = bytes(range(16))
ID_B = bytes(range(100, 116))

SCHEMA = "type 1 r: name string\ntype 2 started: boot_id bytes[16]\nbootmarker started\n"


def r(name, mono, utc):
    return record(1, b"", name.encode(), mono, utc)


def marker(boot_id, mono, utc):
    return record(2, b"", boot_id, mono, utc)


def history():
    """Two files of a rotated set: boot 1 with a late record and its clock
    set forward from 1970; boot 2 (the monotonic time goes back) named by a
    marker, its clock set back and then forward; in the newer file boot 2
    goes on, then a marker of another id starts boot 3 although the times
    run on, and a marker of the same id starts none."""
    older = b"".join([
        marker(ID_A, 900, 5000), r("x0", 1000, 5100), r("x1", 2000, 6100), r("late", 1990, 6090),
        r("x2", 3000, T), r("x3", 4000, T + 1000),
        r("a0", 500, T + 60_000), marker(ID_B, 600, T + 60_100), r("a1", 1500, T + 30_000),
    ])
    newer = b"".join([
        r("a2", 2500, T + 31_000), r("a3", 3500, T + 99_000), marker(ID_A, 4500, T + 100_000),
        r("b0", 5500, T + 101_000), marker(ID_A, 6500, T + 102_000), r("b1", 7500, T + 103_000),
    ])
    return older, newer


@pytest.fixture()
def files(tmp_path):
    older, newer = history()
    paths = [tmp_path / "app.vbl.1", tmp_path / "app.vbl"]
    paths[0].write_bytes(older)
    paths[1].write_bytes(newer)
    schema = tmp_path / "boots.schema"
    schema.write_text(SCHEMA)
    return paths, schema


def rows(frame):
    """The boots' rows as the tool's JSON objects: the keys without a value
    left out."""
    out = []
    for row in frame.to_dict("records"):
        out.append({k: (int(v) if hasattr(v, "__index__") and not isinstance(v, bool) else v)
                    for k, v in row.items() if v is not None and not pd.isna(v)})
    return out


@pytest.mark.parametrize("with_schema", [False, True])
@pytest.mark.parametrize("jump_ms", [None, 500])
@pytest.mark.parametrize("which", ["older", "newer", "both"])
def test_boots_equal_tool(files, with_schema, jump_ms, which):
    paths, schema = files
    paths = {"older": paths[:1], "newer": paths[1:], "both": paths}[which]
    opts = (["--schema", schema] if with_schema else ["--schema="]) + \
           ([f"--jump-threshold={jump_ms}"] if jump_ms is not None else [])
    want = tool_json("boots", "-o", "json", *opts, *paths)
    log = vyrbinlog.read(paths, schema=schema if with_schema else None)
    got = log.boots() if jump_ms is None else log.boots(jump_ms=jump_ms)
    # The tool's texts of utc_first and utc_last are datetimes here.
    assert rows(got) == [{k: str(v) if k.endswith("_file") else pd.Timestamp(v) if k in ("utc_first", "utc_last")
                          else v for k, v in w.items()} for w in want]
    merged = vyrbinlog.read(paths, schema=schema if with_schema else None, merge=True)
    assert rows(merged.boots() if jump_ms is None else merged.boots(jump_ms=jump_ms)) == rows(got)


def test_history_has_what_the_boots_test_needs(files):
    paths, schema = files
    frame = vyrbinlog.read(paths, schema=schema).boots()
    assert len(frame) == 3
    assert set(frame["first_jump"].dropna()) == {"forward", "backward"}
    assert frame["boot_id"].notna().all()
    assert str(frame["first_jump_offset"].dtype) == "Int64" and frame["records"].dtype == "int64"
    assert len(vyrbinlog.read(paths).boots()) != len(frame)
