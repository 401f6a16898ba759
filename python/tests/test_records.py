"""Records, their decoded fields, to_pandas() and table() against the
tool's dump -o json on a file that threads wrote through the library."""

import math
import os
import struct

import numpy as np
import pandas as pd
import pytest

import vyrbinlog
from conftest import SOURCE, run_tool, tool_json

SCHEMA = SOURCE / "tests" / "c_header" / "every_type.schema"

ODD_DESC = b'q"b\\ \x01\x00 ??/ */'
TEXTS = ["", "plain", "h\u00e9llo w\u00f6rld", 'quote " and back \\ slash', "\x01\x1f\x7f controls",
         "line\u2028sep\u2029", "\U0001F600 emoji"]
FLOATS = [0.0, -0.0, 0.1, -2.5, 1e-45, 3.4e38, 1e300, 5e-324, math.pi, 16777217.0, 1e17, float("nan"),
          float("inf"), float("-inf")]


def f32(x):
    """x as the nearest binary32, infinite past its range."""
    with np.errstate(over="ignore"):
        return np.float32(x).tobytes()


def cstr(s):
    return s.encode() + b"\0"


def every_type_records():
    """(type, desc, payload) of every type of the schema with varied values,
    a type the schema lacks, and payloads that do not fit."""
    out = []
    for k in range(8):
        lo = k % 2 == 0
        out.append((1, b"", struct.pack("<bhiqBHIQ", -128 if lo else 127, -32768 + k, -2**31 if lo else 2**31 - 1,
                                        -2**63 if lo else 2**63 - 1, 255 - k, 65535, 2**32 - 1 - k, 2**64 - 1 - k)))
        out.append((2, b"", struct.pack(">hiqHIQ", -k, -70000 * k, -(2**40) * k, 513 + k, 2**31 + k, 2**63 + k)))
    for i, x in enumerate(FLOATS):
        y = FLOATS[-1 - i]
        out.append((3, b"", f32(x) + struct.pack("<d", y) + f32(y)[::-1] + struct.pack(">d", x)))
    out += [(4, b"", bytes([1, 0])), (4, b"", bytes([0, 1]))]
    for i, s in enumerate(TEXTS):
        name = s.encode().ljust(8, b"\0") if len(s.encode()) <= 8 else b"eightchr"
        out.append((5, b"", bytes([i, 0xff, 0, 0x80]) + name))
        out.append((6, b"", cstr(s) + cstr(TEXTS[-1 - i]) + s.encode()))
        out.append((7, b"", struct.pack("<H", i) + s.encode() + bytes(range(i))))
    out.append((8, b"", bytes(range(250)) * 20 + cstr("after the pad")))
    out += [(9, b"pump", struct.pack("<BH", 1, 1500)), (9, b"fan", struct.pack(">BH", 2, 1200)),
            (9, b"other", b"\x01\x02\x03"), (9, b"", b"")]
    out += [(10, ODD_DESC, b"\x07"), (11, b"/* a /*/ b */", b"\x08"), (20, b"", b""), (20, b"x", b"")]
    out.append((99, b"unknown", b"no definition"))
    # Misfits: short, long, bad-bool, bad-pad, no-nul, bad-utf8.
    out += [(1, b"", b"\x01\x02"), (20, b"", b"\x00"), (4, b"", bytes([2, 0])), (5, b"", b"\0\0\0\0a\0b\0\0\0\0\0"),
            (6, b"", b"no nul"), (6, b"", b"\xff\0\0")]
    return out


@pytest.fixture(scope="module")
def every_type(library, tmp_path_factory):
    path = tmp_path_factory.mktemp("every") / "every.vbl"
    library.select(path)
    library.push_threads(every_type_records() * 3, threads=4)
    return path


def same_value(kind_hint, got, want):
    """A decoded value against the tool's JSON for it."""
    if isinstance(got, bool) or isinstance(got, int):
        return got == want and type(got) is type(want)
    if isinstance(got, float):
        if isinstance(want, str):
            return (want == "nan" and math.isnan(got)) or (want == "inf" and got == math.inf) or \
                   (want == "-inf" and got == -math.inf)
        if kind_hint == "f32":
            return np.float32(got) == np.float32(want) and float(np.float32(got)) == got
        return got == want
    if isinstance(got, bytes):
        return got.hex() == want
    return got == want


def field_kinds():
    """Per type name, per field, the schema's field type word."""
    kinds = {}
    for line in SCHEMA.read_text().splitlines():
        line = line.split("#")[0].strip()
        if not line.startswith("type "):
            continue
        head, _, fields = line.partition(":")
        name = head.split()[-1]
        kinds[name] = {}
        for f in filter(None, (x.strip() for x in fields.split(","))):
            fname, ftype = f.split()
            kinds[name][fname] = ftype.replace("be", "").replace("le", "")
    return kinds


def test_records_and_fields_equal_dump(every_type):
    want = tool_json("dump", "--schema", SCHEMA, "-o", "json", every_type)
    log = vyrbinlog.read(every_type, schema=SCHEMA)
    got = list(log.records())
    assert len(got) == len(want) == 3 * len(every_type_records())
    kinds = field_kinds()
    for r, w in zip(got, want):
        assert (r.file, r.offset, r.type, r.mono_ms, r.utc_ms) == (str(every_type), w["offset"], w["type"],
                                                                  w["mono_ms"], w["utc_ms"])
        assert (r.desc.hex(), r.data.hex()) == (w["desc"], w["data"])
        assert r.name == w.get("name")
        if "fields" not in w:
            assert r.fields is None
            continue
        assert list(r.fields) == list(w["fields"])
        for k, v in r.fields.items():
            assert same_value(kinds[r.name][k], v, w["fields"][k]), (r.offset, k, v, w["fields"][k])
    assert {w.get("misfit") for w in want} >= {"short", "long", "bad-bool", "bad-pad", "no-nul", "bad-utf8"}


def test_table_columns_equal_dump_and_misfits_are_counted(every_type):
    want = tool_json("dump", "--schema", SCHEMA, "-o", "json", every_type)
    log = vyrbinlog.read(every_type, schema=SCHEMA)
    kinds = field_kinds()
    for name in kinds:
        rows = [w for w in want if w.get("name") == name and "fields" in w]
        t = log.table(name)
        assert list(t.columns) == ["offset", "mono_ms", "utc", *kinds[name]]
        assert t["offset"].tolist() == [w["offset"] for w in rows]
        assert t["mono_ms"].tolist() == [w["mono_ms"] for w in rows]
        assert list(t["utc"]) == [pd.Timestamp(w["utc"]) for w in rows]
        for field, kind in kinds[name].items():
            for got, w in zip(t[field].tolist(), rows):
                assert same_value(kind, got, w["fields"][field]), (name, field, got, w["fields"][field])
        misfits = sum(1 for w in want if w.get("name") == name and "misfit" in w)
        assert log.misfits[name] == misfits, name
    assert sum(log.misfits.values()) == 3 * 6


NUMPY_TYPES = {"i8": np.int8, "i16": np.int16, "i32": np.int32, "i64": np.int64, "u8": np.uint8,
               "u16": np.uint16, "u32": np.uint32, "u64": np.uint64, "f32": np.float32, "f64": np.float64,
               "bool": np.bool_}


def test_table_dtypes(every_type):
    log = vyrbinlog.read(every_type, schema=SCHEMA)
    for name, fields in field_kinds().items():
        t = log.table(name)
        assert t["offset"].dtype == np.uint64 and t["mono_ms"].dtype == np.int64
        assert str(t["utc"].dtype) == "datetime64[ns, UTC]"
        for field, kind in fields.items():
            col = t[field]
            if kind in NUMPY_TYPES:
                assert col.dtype == NUMPY_TYPES[kind], (name, field)
            else:
                assert col.dtype == object
                want = bytes if kind.startswith("bytes") else str
                assert all(type(v) is want for v in col), (name, field)


def test_to_pandas_equals_dump(every_type):
    want = tool_json("dump", "-o", "json", every_type)
    named = tool_json("dump", "--schema", SCHEMA, "-o", "json", every_type)
    frame = vyrbinlog.read(every_type, schema=SCHEMA).to_pandas()
    assert list(frame.columns) == ["file", "offset", "type", "name", "mono_ms", "utc_ms", "utc", "desc", "data"]
    assert (frame["file"] == str(every_type)).all()
    assert frame["offset"].tolist() == [w["offset"] for w in want]
    assert frame["type"].tolist() == [w["type"] for w in want]
    assert frame["mono_ms"].tolist() == [w["mono_ms"] for w in want]
    assert frame["utc_ms"].tolist() == [w["utc_ms"] for w in want]
    assert list(frame["utc"]) == [pd.Timestamp(w["utc"]) for w in want]
    assert [d.hex() for d in frame["desc"]] == [w["desc"] for w in want]
    assert [d.hex() for d in frame["data"]] == [w["data"] for w in want]
    assert [None if pd.isna(n) else n for n in frame["name"]] == [w.get("name") for w in named]
    assert frame["offset"].dtype == np.uint64 and frame["type"].dtype == np.uint16
    plain = vyrbinlog.read(every_type).to_pandas()
    assert plain["name"].isna().all() and plain["offset"].tolist() == frame["offset"].tolist()


def test_unknown_type_name_raises_key_error(every_type):
    log = vyrbinlog.read(every_type, schema=SCHEMA)
    with pytest.raises(KeyError, match="no type named 'nope' in the schema"):
        log.table("nope")
    with pytest.raises(KeyError, match="read without a schema"):
        vyrbinlog.read(every_type).table("ints")


def tool_error(*args):
    r = run_tool(*args, check=False)
    assert r.returncode != 0
    assert r.stderr.startswith("vyrbinlog: ")
    return r.stderr.splitlines()[0][len("vyrbinlog: "):]


@pytest.mark.parametrize("text, where", [
    ("type 1 t: a u33\n", (1, 13)),
    ("byteorder little\ntype 1 a: x u8\ntype 1 b: y u8\n", (3, 1)),
    ("type 1 t: a u8,\n  b bytes, c u8\n", (2, 3)),
])
def test_schema_error_has_the_tools_message(tmp_path, every_type, text, where):
    bad = tmp_path / "bad.schema"
    bad.write_text(text)
    with pytest.raises(vyrbinlog.SchemaError) as e:
        vyrbinlog.read(every_type, schema=bad)
    assert isinstance(e.value, ValueError)
    assert str(e.value) == tool_error("dump", "--schema", bad, every_type)
    assert str(e.value).startswith(f"{bad}:{e.value.line}:{e.value.column}: ")
    assert e.value.line == where[0]


def test_missing_files_raise_os_errors_with_the_tools_message(tmp_path, every_type):
    missing = tmp_path / "missing.vbl"
    with pytest.raises(FileNotFoundError) as e:
        vyrbinlog.read([every_type, missing])
    assert str(e.value) == tool_error("dump", missing) == f"{missing}: No such file or directory"
    assert e.value.errno == 2
    with pytest.raises(FileNotFoundError) as e:
        vyrbinlog.read(every_type, schema=tmp_path / "missing.schema")
    assert str(e.value) == tool_error("dump", "--schema", tmp_path / "missing.schema", every_type)
    with pytest.raises(IsADirectoryError) as e:
        vyrbinlog.read(tmp_path)
    assert str(e.value) == tool_error("dump", tmp_path)


def test_field_named_like_a_fixed_column_gets_a_suffix(tmp_path):
    from conftest import record
    log = tmp_path / "clash.vbl"
    log.write_bytes(record(1, b"", bytes([7, 1, 2, 9]), 5, 1_700_000_000_000))
    schema = tmp_path / "clash.schema"
    schema.write_text("type 1 clash: offset u8, utc u16be, x u8\n")
    t = vyrbinlog.read(log, schema=schema).table("clash")
    assert list(t.columns) == ["offset", "mono_ms", "utc", "offset_field", "utc_field", "x"]
    assert t.iloc[0].tolist()[3:] == [7, 258, 9]
    assert t["offset"].tolist() == [0]


def test_a_file_cut_short_after_reading_reads_as_it_was_read(tmp_path, library):
    path = tmp_path / "cut.vbl"
    library.select(path)
    library.push_threads([(1, b"", bytes([k % 256]) * 100) for k in range(200)])
    library.select(tmp_path / "other.vbl")
    log = vyrbinlog.read(path)
    before = [log.to_pandas(), [(r.offset, r.data) for r in log.records()], log.boots()]
    os.truncate(path, 1000)
    after = [log.to_pandas(), [(r.offset, r.data) for r in log.records()], log.boots()]
    pd.testing.assert_frame_equal(after[0], before[0])
    assert after[1] == before[1] and len(after[1]) == 200
    pd.testing.assert_frame_equal(after[2], before[2])


def test_times_past_what_datetime64_ns_holds_are_nat(tmp_path):
    from conftest import record
    log = tmp_path / "far.vbl"
    log.write_bytes(record(1, b"", b"", 1, 2**48 - 1) + record(1, b"", b"", 2, 9_223_372_036_854))
    frame = vyrbinlog.read(log).to_pandas()
    assert frame["utc_ms"].tolist() == [2**48 - 1, 9_223_372_036_854]
    assert pd.isna(frame["utc"][0]) and frame["utc"][1] == pd.Timestamp(9_223_372_036_854, unit="ms", tz="UTC")


def test_a_pipe_reads_as_the_file(every_type):
    import threading
    r, w = os.pipe()

    def feed():
        with os.fdopen(w, "wb") as f:
            f.write(every_type.read_bytes())

    t = threading.Thread(target=feed)
    t.start()
    try:
        piped = vyrbinlog.read(f"/dev/fd/{r}", schema=SCHEMA)
    finally:
        t.join()
        os.close(r)
    plain = vyrbinlog.read(every_type, schema=SCHEMA)
    assert [(x.offset, x.data, x.fields is None) for x in piped.records()] == \
           [(x.offset, x.data, x.fields is None) for x in plain.records()]
    assert len(piped.table("texts")) == len(plain.table("texts")) > 0
