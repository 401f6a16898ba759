"""table()'s columns: f32 fields keep their bits, a field's column name
follows one rule whatever the call; jump_ms is checked with plain errors;
the misfit reason of each record, as the tool names it."""

import struct

import numpy as np
import pytest

import vyrbinlog
from conftest import record, tool_json

T0 = 1_700_000_000_000

# Signalling and quiet NaNs with payloads, both signs, and the values
# around them: the bits must come out as stored.
F32_BITS = [0x7F800001, 0xFF800001, 0x7FBFFFFF, 0x7FA00000, 0x7FC00001, 0xFFC00000, 0x7F800000, 0x00000001,
            0x80000000, 0x3F800000]


def test_f32_columns_keep_every_bit(tmp_path):
    path = tmp_path / "nan.vbl"
    path.write_bytes(b"".join(record(1, b"", struct.pack("<I", b) + struct.pack(">I", b), k, T0 + k)
                              for k, b in enumerate(F32_BITS)))
    schema = tmp_path / "nan.schema"
    schema.write_text("type 1 f: le f32le, be f32be\n")
    log = vyrbinlog.read(path, schema=schema)
    for clock in ("stored", "corrected"):
        t = log.table("f", clock=clock)
        for c in ("le", "be"):
            assert t[c].dtype == np.float32
            assert [f"{b:08x}" for b in t[c].to_numpy().view(np.uint32)] == [f"{b:08x}" for b in F32_BITS], c


# A type whose fields are named like every column table() can have, one
# named like such a field's new name, and a plain one.
CLASH_SCHEMA = "type 1 clash: file u8, offset u8, mono_ms u8, utc_ms u8, utc u8, estimated u8, " \
               "file_field u8, x u8\n"
CLASH_COLUMNS = {"file": "file_field_field", "offset": "offset_field", "mono_ms": "mono_ms_field",
                 "utc_ms": "utc_ms_field", "utc": "utc_field", "estimated": "estimated_field",
                 "file_field": "file_field", "x": "x"}


@pytest.fixture()
def clash(tmp_path):
    paths = []
    for k in range(2):
        p = tmp_path / f"clash{k}.vbl"
        p.write_bytes(record(1, b"", bytes(range(10 * k, 10 * k + 8)), 5, T0 + k))
        paths.append(str(p))
    schema = tmp_path / "clash.schema"
    schema.write_text(CLASH_SCHEMA)
    return paths, str(schema)


@pytest.mark.parametrize("files", [1, 2])
@pytest.mark.parametrize("clock", ["stored", "corrected"])
def test_a_fields_column_name_does_not_depend_on_the_call(clash, files, clock):
    paths, schema = clash
    log = vyrbinlog.read(paths[:files], schema=schema)
    t = log.table("clash", clock=clock)
    fixed = (["file"] if files > 1 else []) + ["offset", "mono_ms"] + \
            (["utc_ms", "utc", "estimated"] if clock == "corrected" else ["utc"])
    assert list(t.columns) == fixed + list(CLASH_COLUMNS.values())
    for k in range(files):
        assert [int(t[c].iloc[k]) for c in CLASH_COLUMNS.values()] == list(range(10 * k, 10 * k + 8))
    assert t["offset"].tolist() == [0] * files and t["mono_ms"].tolist() == [5] * files
    assert log.field_columns("clash") == CLASH_COLUMNS


def test_the_timeline_draws_a_field_named_like_a_fixed_column(clash):
    pytest.importorskip("matplotlib", reason="the timeline needs matplotlib (python3-matplotlib)")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from vyrbinlog import plot

    paths, schema = clash
    log = vyrbinlog.read(paths, schema=schema)
    for field, want in (("offset", [1, 11]), ("utc_ms", [3, 13]), ("x", [7, 17])):
        drawn = plot.timeline(log, field="clash." + field, clock="stored")
        (line,) = [ln for ln in drawn.field.lines if ln.get_label() == "clash." + field]
        assert [v for v in line.get_ydata() if v == v] == want, field
        plt.close(drawn.figure)


def calls(log):
    """Every call that takes jump_ms."""
    return {
        "to_pandas": lambda j: log.to_pandas(jump_ms=j),
        "to_pandas corrected": lambda j: log.to_pandas(clock="corrected", jump_ms=j),
        "table": lambda j: log.table("clash", jump_ms=j),
        "table corrected": lambda j: log.table("clash", clock="corrected", jump_ms=j),
        "boots": lambda j: log.boots(jump_ms=j),
        "filter": lambda j: log.filter(boot=1, jump_ms=j),
        "boots positional": lambda j: log.boots(j),
        "clock_jumps": lambda j: log.clock_jumps(jump_ms=j),
    }


@pytest.mark.parametrize("jump_ms, error, message", [
    (-1, ValueError, "jump_ms must be 0 or more milliseconds, not -1"),
    (-2**70, ValueError, "jump_ms must be 0 or more milliseconds"),
    (2**32, OverflowError, "jump_ms must be at most 4294967295 milliseconds, not 4294967296"),
    (2**70, OverflowError, "jump_ms must be at most 4294967295 milliseconds"),
    (2000.0, TypeError, "jump_ms must be an int of milliseconds, not float"),
    ("2000", TypeError, "jump_ms must be an int of milliseconds, not str"),
    (None, TypeError, "jump_ms must be an int of milliseconds, not NoneType"),
])
def test_a_bad_jump_ms_raises_a_plain_error(clash, jump_ms, error, message):
    paths, schema = clash
    log = vyrbinlog.read(paths, schema=schema)
    for where, call in calls(log).items():
        with pytest.raises(error) as e:
            call(jump_ms)
        assert type(e.value) is error, where
        assert str(e.value).startswith(message), (where, str(e.value))
        assert "\n" not in str(e.value) and "Invoked with" not in str(e.value), where


@pytest.mark.parametrize("jump_ms", [0, 1, 2**32 - 1, np.int64(500), np.uint32(2**32 - 1)])
def test_jump_ms_takes_the_tools_range(clash, jump_ms):
    paths, schema = clash
    log = vyrbinlog.read(paths, schema=schema)
    want = tool_json("boots", "-o", "json", f"--jump-threshold={int(jump_ms)}", "--schema", schema, *paths)
    assert log.boots(jump_ms)["records"].tolist() == [w["records"] for w in want]
    for call in calls(log).values():
        call(jump_ms)


# Records that do not fit in every way the tool names, records that fit,
# and one without a definition.
MISFIT_SCHEMA = "type 1 ints: a u8, b u16\ntype 2 flag: on bool\ntype 3 name: n char[4]\n" \
                "type 4 text: s cstring\ntype 5 rest: s string\n"
MISFIT_RECORDS = [
    (1, b"\x01\x02\x03", None), (1, b"\x01\x02", "short"), (1, b"\x01\x02\x03\x04", "long"),
    (2, b"\x01", None), (2, b"\x02", "bad-bool"), (3, b"ab\0\0", None), (3, b"a\0b\0", "bad-pad"),
    (4, b"hi\0", None), (4, b"hi", "no-nul"), (4, b"\xff\0", "bad-utf8"), (5, b"\xc3", "bad-utf8"),
    (9, b"\x00", None), (1, b"", "short"),
]


@pytest.fixture()
def misfits(tmp_path):
    path = tmp_path / "misfit.vbl"
    path.write_bytes(b"".join(record(t, b"d", data, k, T0 + k) for k, (t, data, _) in enumerate(MISFIT_RECORDS)))
    schema = tmp_path / "misfit.schema"
    schema.write_text(MISFIT_SCHEMA)
    return str(path), str(schema)


def test_each_records_misfit_is_the_tools_word(misfits):
    path, schema = misfits
    want = tool_json("dump", "-o", "json", "--schema", schema, path)
    assert [w.get("misfit") for w in want] == [m for _, _, m in MISFIT_RECORDS]
    log = vyrbinlog.read(path, schema=schema)
    assert [r.misfit for r in log.records()] == [m for _, _, m in MISFIT_RECORDS]
    assert [r.misfit for r in vyrbinlog.read(path).records()] == [None] * len(MISFIT_RECORDS)

    frame = log.misfit_records()
    bad = [w for w in want if "misfit" in w]
    assert list(frame.columns) == ["file", "offset", "type", "name", "mono_ms", "utc_ms", "utc", "misfit", "desc",
                                   "data"]
    assert list(frame["misfit"]) == [w["misfit"] for w in bad]
    assert list(frame["misfit"].cat.categories) == ["short", "long", "no-nul", "bad-bool", "bad-pad", "bad-utf8"]
    assert frame["offset"].tolist() == [w["offset"] for w in bad]
    assert list(frame["name"]) == [w["name"] for w in bad]
    assert frame["type"].tolist() == [w["type"] for w in bad]
    assert frame["mono_ms"].dtype == frame["utc_ms"].dtype == np.int64
    assert frame["mono_ms"].tolist() == [w["mono_ms"] for w in bad]
    assert frame["utc_ms"].tolist() == [w["utc_ms"] for w in bad]
    assert [d.hex() for d in frame["data"]] == [w["data"] for w in bad]
    assert [d.hex() for d in frame["desc"]] == [w["desc"] for w in bad]
    assert (frame["file"] == path).all()
    # The records misfits counts and table() leaves out.
    counts = frame["name"].value_counts()
    assert {k: v for k, v in log.misfits.items() if v} == {k: int(v) for k, v in counts.items() if v}


def test_misfit_records_without_a_schema_or_with_two_files(misfits):
    path, schema = misfits
    empty = vyrbinlog.read(path).misfit_records()
    assert len(empty) == 0 and "misfit" in empty.columns
    two = vyrbinlog.read([path, path], schema=schema).misfit_records()
    one = vyrbinlog.read(path, schema=schema).misfit_records()
    assert len(two) == 2 * len(one)
    assert list(two["misfit"]) == list(one["misfit"]) * 2


def test_the_timeline_takes_the_tools_jump_threshold(clash, tmp_path):
    pytest.importorskip("matplotlib", reason="the timeline needs matplotlib (python3-matplotlib)")
    import os
    import subprocess
    import sys

    from conftest import run_tool

    paths, schema = clash
    env = {k: v for k, v in os.environ.items() if k != "VYRBINLOG_SCHEMA"}
    for ms, status in (("4294967295", 0), ("4294967296", 2), ("99999999999", 2)):
        assert run_tool("boots", f"--jump-threshold={ms}", *paths, check=False).returncode == status
        r = subprocess.run([sys.executable, "-m", "vyrbinlog", "timeline", f"--jump-threshold={ms}", "-o",
                            str(tmp_path / "t.png"), *paths], env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == status, (ms, r.stderr)
        if status:
            assert r.stderr.startswith("vyrbinlog: argument --jump-threshold: ") and "Traceback" not in r.stderr
