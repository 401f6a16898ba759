"""The filters of read() and Log.filter() against the tool's dump -o json
with the same options on the same files, and to_pandas(columns=...)."""

import datetime
import os
import time
import tracemalloc

import numpy as np
import pytest

import vyrbinlog
from conftest import record, run_tool, tool_json

T = 1_700_000_000_000  # 2023-11-14T22:13:20.000Z
HOUR = 3_600_000
# Central European time without the zone files: UTC+1 in November.
CET = "CET-1CEST,M3.5.0,M10.5.0/3"

SCHEMA = ('type 1 count: n u16\n'
          'type 2 desc "pump" pump: rpm u16\n'
          'type 2 other: raw bytes\n'
          'type 3 note: text string\n')


def history():
    """A rotated set of two files, records of types 1 to 4 a second apart,
    with descriptions pump, fan and none, and misfits of type 1 (a payload
    of 1 byte). The older file: boot 1, then garbage, then boot 2 (the
    monotonic clock starts again an hour later). The newer one: boot 2 goes
    on, then boot 3 (the wall clock starts from 1970 again and is set
    forward part-way), then a record torn at the end."""
    descs = [b"pump", b"fan", b"", b"pump", b""]

    def run(k0, count, mono0, utc0):
        out = []
        for k in range(count):
            n = k0 + k
            t = 1 + n % 4
            data = {1: n.to_bytes(2, "little") if n % 7 else b"\x01", 2: b"\x10\x27",
                    3: f"note {n}".encode(), 4: b"xyz"}[t]
            out.append(record(t, descs[n % 5], data, mono0 + 1000 * k, utc0 + 1000 * k))
        return b"".join(out)

    older = run(0, 30, 1000, T) + b"\xde\xad\xbe\xef" * 3 + run(30, 20, 500, T + HOUR)
    torn = record(1, b"", b"\x05\x00", 99_000, 99_000)[:13]
    newer = run(50, 25, 20_500, T + HOUR + 20_000) + run(75, 15, 700, 5000) + run(90, 10, 15_700, T + 2 * HOUR) + torn
    return older, newer


@pytest.fixture()
def cet():
    """Local time is Central European time, here and in the tool run."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = CET
    time.tzset()
    yield
    if old is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = old
    time.tzset()


@pytest.fixture()
def files(tmp_path):
    older, newer = history()
    paths = [tmp_path / "app.vbl.1", tmp_path / "app.vbl"]
    paths[0].write_bytes(older)
    paths[1].write_bytes(newer)
    schema = tmp_path / "f.schema"
    schema.write_text(SCHEMA)
    return [str(p) for p in paths], str(schema)


def tool_dump(paths, schema, options, merge=False):
    """dump -o json with the options: (records, damaged regions), each as
    the JSON objects of the tool, with the file key made a path even for one
    file."""
    lines = tool_json("dump", "-o", "json", "--schema", schema, *(["--merge"] if merge else []), *options, *paths)
    for d in lines:
        d.setdefault("file", paths[0])
    return [d for d in lines if "damage" not in d], [d for d in lines if "damage" in d]


def as_tool(log, clock="stored"):
    """The Log's records as (file, offset, type, mono_ms, utc_ms, utc, desc,
    data, name) from records(), and the same from to_pandas()."""
    from_records = [(r.file, r.offset, r.type, r.mono_ms, r.utc_ms, r.desc.hex(), r.data.hex(), r.name)
                    for r in log.records()]
    frame = log.to_pandas(clock=clock)
    from_frame = [(str(f), int(o), int(t), int(m), int(u), d.hex(), b.hex(), None if not isinstance(n, str) else n)
                  for f, o, t, m, u, d, b, n in zip(frame["file"], frame["offset"], frame["type"], frame["mono_ms"],
                                                    frame["utc_ms"], frame["desc"], frame["data"], frame["name"])]
    return from_records, from_frame, frame


def tool_rows(lines):
    return [(d["file"], d["offset"], d["type"], d["mono_ms"], d["utc_ms"], d["desc"], d["data"], d.get("name"))
            for d in lines]


def damage_of(lines):
    return [(d["file"], d["offset"], d["length"], d["damage"]) for d in lines]


local_dt = datetime.datetime(2023, 11, 14, 23, 13, 40)  # 22:13:40Z in CET
aware_dt = datetime.datetime(2023, 11, 14, 23, 13, 40, 999_999,
                             tzinfo=datetime.timezone(datetime.timedelta(hours=1)))

# (Python's filters, the tool's options). Each case also runs merged.
CASES = [
    ({"types": [1]}, ["-t", "1"]),
    ({"types": 2}, ["--type=2"]),
    ({"types": "1,3"}, ["-t", "1,3"]),
    ({"types": [3, 1]}, ["-t", "1", "-t", "3"]),
    ({"types": np.array([4], dtype=np.uint16)}, ["-t", "4"]),
    ({"since": "2023-11-14T22:13:40Z"}, ["--since", "2023-11-14T22:13:40Z"]),
    ({"since": "2023-11-14 23:13:40.5"}, ["--since", "2023-11-14 23:13:40.5"]),
    ({"until": "2023-11-14T23:13:45+01:00"}, ["--until", "2023-11-14T23:13:45+01:00"]),
    ({"since": T + HOUR + 5000, "until": T + HOUR + 30_000}, ["-S", str(T + HOUR + 5000), "-U", str(T + HOUR + 30_000)]),
    ({"since": local_dt}, ["--since", "2023-11-14T23:13:40"]),
    ({"until": aware_dt}, ["--until", "2023-11-14T22:13:40.999Z"]),
    ({"since": datetime.date(2023, 11, 14)}, ["--since", "2023-11-14"]),
    ({"until": "1970-01-02"}, ["--until", "1970-01-02"]),
    ({"since": "-2000w", "until": "now"}, ["--since=-2000w", "--until", "now"]),
    ({"desc": "pump"}, ["--desc", "pump"]),
    ({"desc": [b"pump", "fan"]}, ["--desc", "pump", "--desc", "fan"]),
    ({"desc": ""}, ["--desc", ""]),
    ({"boot": 1}, ["--boot", "1"]),
    ({"boot": 2}, ["-b", "2"]),
    ({"boot": 0}, ["--boot", "0"]),
    ({"boot": -1}, ["--boot=-1"]),
    ({"boot": -2}, ["--boot=-2"]),
    ({"boot": 2, "types": [2], "desc": "pump", "since": "2023-11-14T23:13:30Z"},
     ["--boot", "2", "-t", "2", "--desc", "pump", "--since", "2023-11-14T23:13:30Z"]),
    ({"boot": 3, "jump_ms": 100}, ["--boot", "3", "--jump-threshold", "100"]),
    ({"types": [9]}, ["-t", "9"]),
]


@pytest.mark.parametrize("merge", [False, True])
@pytest.mark.parametrize("filters, options", CASES, ids=[" ".join(o) for _, o in CASES])
def test_filters_equal_tool(files, cet, filters, options, merge):
    paths, schema = files
    want, want_damage = tool_dump(paths, schema, options, merge)
    log = vyrbinlog.read(paths, schema=schema, merge=merge, **filters)
    from_records, from_frame, frame = as_tool(log)
    assert from_records == tool_rows(want)
    assert from_frame == from_records
    assert len(log) == len(want)
    # A boot filter keeps the damaged regions of the boot; the others keep
    # every one, as dump prints them.
    assert [(d.file, d.offset, d.length, d.kind) for d in log.damage()] == damage_of(want_damage)
    # The same filters on the Log read whole.
    again = vyrbinlog.read(paths, schema=schema, merge=merge).filter(**filters)
    assert as_tool(again)[0] == from_records
    # table() holds the rows of its type that fit; misfits counts the rest.
    for name in ("count", "pump"):
        fit = [(d["file"], d["offset"]) for d in want if d.get("name") == name and "fields" in d]
        table = log.table(name)
        files_col = table["file"].astype(str) if "file" in table else [paths[0]] * len(table)
        assert list(zip(files_col, table["offset"])) == fit
        assert log.misfits[name] == sum(1 for d in want if d.get("name") == name and "misfit" in d)
    # misfit_records() holds the misfits among the records kept, with the tool's words.
    bad = log.misfit_records()
    assert list(zip(bad["file"].astype(str), bad["offset"], bad["misfit"].astype(str))) == [
        (d["file"], d["offset"], d["misfit"]) for d in want if "misfit" in d]


def test_the_cases_choose_some(files, cet):
    """The cases of the table but the last keep some records and leave out
    others, and the files have the boots, damage and misfits the table
    needs."""
    paths, schema = files
    every = len(tool_dump(paths, schema, [])[0])
    assert every == 100
    for filters, options in CASES:
        kept = len(tool_dump(paths, schema, options)[0])
        if filters == {"types": [9]}:
            assert kept == 0
        else:
            assert 0 < kept < every, options
    assert [b["boot"] for b in tool_json("boots", "-o", "json", *paths)] == [1, 2, 3]
    damage = tool_dump(paths, schema, [])[1]
    assert [d["damage"] for d in damage] == ["garbage", "truncated"]
    assert vyrbinlog.read(paths, schema=schema).misfits["count"] > 0


@pytest.mark.parametrize("merge", [False, True])
@pytest.mark.parametrize("names, options", [
    (["pump"], ["-t", "2", "--desc", "pump"]),
    ("other", None),
    (["count", "note"], ["-t", "1,3"]),
])
def test_names_are_the_tools_names(files, names, options, merge):
    """names= keeps the records the tool names so: a definition for one
    description is its own name, and the other records of its type number
    are not of it."""
    paths, schema = files
    want = [d for d in tool_dump(paths, schema, [], merge)[0]
            if d.get("name") in ([names] if isinstance(names, str) else names)]
    if options is not None:
        assert want == tool_dump(paths, schema, options, merge)[0]
    log = vyrbinlog.read(paths, schema=schema, merge=merge, names=names)
    assert as_tool(log)[0] == tool_rows(want)
    # Type numbers and names together: a record of either passes.
    both = vyrbinlog.read(paths, schema=schema, merge=merge, names=names, types=[4])
    either = [d for d in tool_dump(paths, schema, [], merge)[0] if d["type"] == 4 or d in want]
    assert as_tool(both)[0] == tool_rows(either)


def test_corrected_clock_of_a_boot(files):
    """clock="corrected" on a Log of one boot gives the tool's times for
    dump --boot --clock=corrected."""
    paths, schema = files
    want, _ = tool_dump(paths, schema, ["--boot", "0", "--clock=corrected", "-t", "1,2"])
    frame = vyrbinlog.read(paths, schema=schema, boot=0, types=[1, 2]).to_pandas(clock="corrected")
    assert list(frame["offset"]) == [d["offset"] for d in want]
    assert [t.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z" for t in frame["utc"]] == [d["utc"] for d in want]
    assert list(frame["estimated"]) == [d.get("utc_estimated", False) for d in want]


def test_filters_of_a_filtered_log(files):
    paths, schema = files
    log = vyrbinlog.read(paths, schema=schema)
    twice = log.filter(boot=2).filter(types=[1, 2]).filter(desc="pump")
    once = log.filter(boot=2, types=[1, 2], desc="pump")
    assert as_tool(twice)[0] == as_tool(once)[0] != []
    assert twice.damage() == once.damage() == []  # boot 2's region is none
    assert log.filter(boot=1).filter(boot=2).to_pandas().empty
    # The Log filtered from stays whole.
    assert len(log) == 100 and len(log.damage()) == 2


@pytest.mark.parametrize("filters", [{"types": []}, {"names": []}, {"desc": []}, {"types": [], "names": []}])
def test_an_empty_list_keeps_nothing(files, filters):
    paths, schema = files
    log = vyrbinlog.read(paths, schema=schema, **filters)
    assert len(log) == 0 and list(log.records()) == [] and len(log.to_pandas()) == 0
    assert len(log.table("count")) == 0 and log.misfits["count"] == 0


def test_no_such_boot_is_the_tools_message(files):
    paths, schema = files
    for boot, files_ in ((4, paths), (-3, paths), (3, paths[:1])):
        r = run_tool("dump", "--schema=", "--boot", boot, *files_, check=False)
        assert r.returncode == 2
        with pytest.raises(ValueError) as e:
            vyrbinlog.read(files_, boot=boot)
        assert "vyrbinlog: " + str(e.value) + "\n" == r.stderr


@pytest.mark.parametrize("filters, error, text", [
    ({"types": [65536]}, ValueError, "types: 65536 is not a type number (0 to 65535)"),
    ({"types": [-1]}, ValueError, "types: -1 is not a type number (0 to 65535)"),
    ({"types": "1,,2"}, ValueError, "types '1,,2': type numbers 0 to 65535, separated by commas"),
    ({"types": [1.0]}, TypeError, "a type number must be an int, not float"),
    ({"types": [True]}, TypeError, "a type number must be an int, not bool"),
    ({"names": ["nosuch"]}, ValueError, "no type named 'nosuch' in the schema"),
    ({"names": [7]}, TypeError, "a type name must be a str, not int"),
    ({"since": "2023-13-01"}, ValueError, "since '2023-13-01': "),
    ({"until": "soon"}, ValueError, "until 'soon': "),
    ({"since": "2023-11-14\0"}, ValueError, "since '2023-11-14\\x00': a NUL character"),
    ({"since": -1}, ValueError, "since -1: before 1970"),
    ({"until": 2**63}, ValueError, "until 9223372036854775808: too late"),
    ({"since": 1.5e12}, TypeError, "since must be a time: a str in the tool's syntax, a datetime, a date or "
                                   "epoch milliseconds (int), not float"),
    ({"since": True}, TypeError, "not bool"),
    ({"since": datetime.datetime(1969, 12, 31, tzinfo=datetime.timezone.utc)}, ValueError, "before 1970"),
    ({"since": "2023-11-15", "until": "2023-11-14"}, ValueError, "since is later than until"),
    ({"since": T + 1, "until": T}, ValueError, "since is later than until"),
    ({"desc": 5}, TypeError, "a description must be bytes or a str, not int"),
    ({"boot": "2"}, TypeError, "boot must be an int, not str"),
    ({"boot": 2**63}, ValueError, "boot 9223372036854775808: out of range"),
    ({"boot": 1, "jump_ms": -1}, ValueError, "jump_ms must be 0 or more milliseconds, not -1"),
    ({"boot": 1, "jump_ms": 2.5}, TypeError, "jump_ms must be an int of milliseconds, not float"),
])
def test_bad_filters(files, filters, error, text):
    paths, schema = files
    log = vyrbinlog.read(paths, schema=schema)
    for call in (lambda: vyrbinlog.read(paths, schema=schema, **filters), lambda: log.filter(**filters)):
        with pytest.raises(error) as e:
            call()
        assert text in str(e.value)
        assert type(e.value) is error


def test_bad_times_have_the_tools_reasons(files):
    paths, _ = files
    for text in ("2023-13-01", "2023-11-14T25:00Z", "-1y", "12:00"):
        r = run_tool("dump", "--schema=", "--since", text, paths[0], check=False)
        assert r.returncode == 2
        reason = r.stderr.splitlines()[0].split(": ", 2)[2].replace(" (see TIME in --help)", "")
        with pytest.raises(ValueError) as e:
            vyrbinlog.read(paths, since=text)
        assert str(e.value) == f"since {text!r}: {reason}"


def test_names_need_a_schema(files):
    paths, _ = files
    with pytest.raises(ValueError, match="names= needs a schema"):
        vyrbinlog.read(paths, names=["count"])


def test_a_naive_time_the_zone_skips_is_an_error(files, cet):
    """As the tool, a local time that does not occur is refused, not moved."""
    paths, _ = files
    r = run_tool("dump", "--schema=", "--since", "2024-03-31T02:30", paths[0], check=False)
    assert r.returncode == 2
    with pytest.raises(ValueError, match="^since '2024-03-31T02:30:00': "):
        vyrbinlog.read(paths, since=datetime.datetime(2024, 3, 31, 2, 30))


ALL_COLUMNS = ["file", "offset", "type", "name", "mono_ms", "utc_ms", "utc", "desc", "data"]


@pytest.mark.parametrize("columns", [["utc", "type"], ["data"], ["name", "file", "offset"], [], ALL_COLUMNS])
@pytest.mark.parametrize("merge", [False, True])
def test_columns_are_those_asked_for(files, columns, merge):
    paths, schema = files
    log = vyrbinlog.read(paths, schema=schema, merge=merge)
    full = log.to_pandas()
    assert list(full.columns) == ALL_COLUMNS
    for source in (log, log.filter(types=[2, 3])):
        got = source.to_pandas(columns=columns)
        want = source.to_pandas()[columns]
        assert list(got.columns) == columns
        assert len(got) == len(source)
        assert got.equals(want)


def test_corrected_columns(files):
    paths, schema = files
    log = vyrbinlog.read(paths, schema=schema)
    full = log.to_pandas(clock="corrected")
    got = log.to_pandas(clock="corrected", columns=["estimated", "utc", "utc_ms"])
    assert got.equals(full[["estimated", "utc", "utc_ms"]])
    assert full["estimated"].any()
    assert log.to_pandas(clock="corrected", columns=["offset"]).equals(full[["offset"]])


@pytest.mark.parametrize("columns, error, text", [
    (["desc", "nosuch"], ValueError, "no column 'nosuch': to_pandas() has file, offset, type, name, mono_ms, "
                                     "utc_ms, utc, desc, data"),
    (["estimated"], ValueError, "the column estimated comes only with clock='corrected'"),
    (["type", "type"], ValueError, "a column is named twice in columns"),
    ("type", TypeError, "columns must be a list of column names, not a single name"),
    ([3], TypeError, "a column name must be a str, not int"),
    (7, TypeError, "columns must be a list of column names, not int"),
])
def test_bad_columns(files, columns, error, text):
    paths, schema = files
    with pytest.raises(error) as e:
        vyrbinlog.read(paths, schema=schema).to_pandas(columns=columns)
    assert str(e.value) == text


def test_columns_left_out_are_not_built(tmp_path):
    """Without desc and data no bytes object is made: the frame's memory
    is its number columns'."""
    n = 50_000
    path = tmp_path / "big.vbl"
    path.write_bytes(record(1, b"a description", b"a payload of some bytes", 1000, T) * n)
    log = vyrbinlog.read(path)
    tracemalloc.start()
    try:
        small = log.to_pandas(columns=["offset", "type"])
        small_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        full = log.to_pandas()
        full_peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(small) == len(full) == n
    assert small_peak < 30 * n  # offset 8 and type 2 bytes a row, and copies
    assert full_peak > 100 * n  # two bytes objects a row
