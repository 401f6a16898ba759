"""Times: mono_ms and utc_ms are int64 in every column and on Record, so a
clock set back gives a negative step; boots() and Record give datetimes in
UTC, against the tool's texts."""

import datetime

import numpy as np
import pandas as pd
import pytest

import vyrbinlog
from conftest import CHAIN_T, record, tool_json

UTC = datetime.timezone.utc
MAX_DATETIME_MS = 253402300799999  # 9999-12-31T23:59:59.999Z


def int64_columns(log, name):
    """Every time column in milliseconds the Log gives, by where it is."""
    out = {}
    for clock in ("stored", "corrected"):
        frame = log.to_pandas(clock=clock)
        table = log.table(name, clock=clock)
        for c in ("mono_ms", "utc_ms"):
            out[f"to_pandas {clock} {c}"] = frame[c]
            if c in table:
                out[f"table {clock} {c}"] = table[c]
    boots = log.boots()
    for c in ("mono_first_ms", "mono_last_ms", "utc_first_ms", "utc_last_ms"):
        out["boots " + c] = boots[c]
    out["clock_jumps utc_ms"] = log.clock_jumps()["utc_ms"]
    return out


def test_times_are_int64_and_a_clock_set_back_steps_back(chain_files):
    paths, schema = chain_files
    log = vyrbinlog.read(paths, schema=schema)
    for where, column in int64_columns(log, "r").items():
        assert column.dtype == np.int64, where
    frame = log.to_pandas()
    names = [bytes(d).decode() for d in frame["data"]]
    # a6: the clock set back ten minutes, one second on the monotonic clock.
    at = names.index("a6")
    assert frame["utc_ms"].diff().iloc[at] == -601_000
    assert log.table("r", clock="corrected")["utc_ms"].diff().iloc[at] == -601_000
    assert (frame["mono_ms"] - 1000).min() == -500
    # b0: a later boot, whose monotonic clock starts again.
    assert frame["mono_ms"].diff().iloc[names.index("b0")] == 500 - 8000
    assert log.table("r")["mono_ms"].diff().iloc[names.index("b0")] == 500 - 8000


def test_boots_give_datetimes_as_the_tool_gives_texts(chain_files):
    paths, schema = chain_files
    want = tool_json("boots", "-o", "json", "--schema", schema, *paths)
    boots = vyrbinlog.read(paths, schema=schema).boots()
    for c in ("utc_first", "utc_last"):
        assert str(boots[c].dtype) == "datetime64[ns, UTC]"
        assert list(boots[c]) == [pd.Timestamp(w[c]) for w in want]
        assert all(t.tzinfo is not None and t.utcoffset() == datetime.timedelta(0) for t in boots[c])
        assert list(boots[c].array.asi8 // 1_000_000) == [w[c + "_ms"] for w in want]


@pytest.mark.parametrize("utc_ms, want", [
    (0, datetime.datetime(1970, 1, 1, tzinfo=UTC)),
    (CHAIN_T + 123, datetime.datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=UTC)),
    (951_782_400_000 - 1, datetime.datetime(2000, 2, 28, 23, 59, 59, 999000, tzinfo=UTC)),
    (951_782_400_000 + 86_400_000, datetime.datetime(2000, 3, 1, tzinfo=UTC)),
    (MAX_DATETIME_MS, datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)),
    (MAX_DATETIME_MS + 1, None),
    (2**48 - 1, None),
])
def test_record_utc_is_a_datetime_in_utc(tmp_path, utc_ms, want):
    path = tmp_path / "one.vbl"
    path.write_bytes(record(1, b"", b"", 5, utc_ms))
    (r,) = vyrbinlog.read(path).records()
    assert r.utc == want
    if want is not None:
        assert r.utc.tzinfo is UTC
        assert r.utc.isoformat(timespec="milliseconds").replace("+00:00", "Z") == tool_json("dump", "-o", "json",
                                                                                             path)[0]["utc"]
        assert round(r.utc.timestamp() * 1000) == r.utc_ms


def test_boots_past_what_datetime64_ns_holds_are_nat(tmp_path):
    path = tmp_path / "far.vbl"
    path.write_bytes(record(1, b"", b"", 1, 2**48 - 2) + record(1, b"", b"", 2, 2**48 - 1))
    boots = vyrbinlog.read(path).boots()
    assert boots["utc_first_ms"].tolist() == [2**48 - 2] and pd.isna(boots["utc_first"][0])
    assert pd.isna(boots["utc_last"][0])
