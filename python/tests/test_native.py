"""The String columns the loader sends in ClickHouse's native form (each
value's length as a LEB128 varint, then its bytes), read back here by a
decoder of that form and compared with the values they stand for: the
Log's descriptions and payloads, str and bytes objects, coded values."""

import numpy as np
import pytest

import vyrbinlog
from vyrbinlog import _native, _vyrbinlog

from conftest import record


def decode(column):
    """The values of a native String column."""
    out, at = [], 0
    while at < len(column):
        n, shift = 0, 0
        while True:
            b = column[at]
            at += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        out.append(bytes(column[at:at + n]))
        at += n
    assert at == len(column)
    return out


# Lengths around each varint size (1, 2 and 3 bytes) up to the largest
# description and payload a record holds.
DESCS = [b"", b"d", b"x" * 127, b"y" * 128, b"z" * 255]
DATAS = [b"", b"\0", bytes(range(127)), bytes(128), b"p" * 16383, b"q" * 16384, b"r" * 65535]


@pytest.fixture()
def log_file(tmp_path):
    path = tmp_path / "app.vbl"
    recs = b""
    for k in range(12):
        recs += record(k % 3, DESCS[k % len(DESCS)], DATAS[k % len(DATAS)], 1000 + k, 1700000000000 + k)
    path.write_bytes(recs)
    return path


def test_descriptions_and_payloads_are_the_logs(log_file):
    log = vyrbinlog.read(log_file)
    frame = log.to_pandas()
    for which in ("desc", "data"):
        want = list(frame[which])
        strings = _native.LogStrings(log._core, which, log._rows)
        assert len(strings) == len(want) == 12
        assert decode(strings.part(0, 12)) == want
        # Any run of rows, as the blocks cut them, and none.
        for start, stop in [(0, 1), (3, 10), (11, 12), (5, 5)]:
            assert decode(strings.part(start, stop)) == want[start:stop]
        with pytest.raises(IndexError):
            strings.part(0, 13)

    # A filtered Log: its own records only.
    some = log.filter(types=[1])
    want = list(some.to_pandas()["data"])
    assert len(want) == 4
    assert decode(_native.LogStrings(some._core, "data", some._rows).part(0, 4)) == want
    assert decode(_native.column_part(_native.LogStrings(some._core, "desc", some._rows), "String", 1, 3)) \
        == list(some.to_pandas()["desc"])[1:3]


def test_objects_and_codes():
    word = "Grüße ☃"
    values = np.array([word, b"\xff\x00", "", word, word, "x" * 300, b""], dtype=object)
    want = [word.encode(), b"\xff\x00", b"", word.encode(), word.encode(), b"x" * 300, b""]
    assert decode(_vyrbinlog.native_objects(values)) == want
    assert decode(_native.column_part(values, "String", 2, 6)) == want[2:6]
    assert _vyrbinlog.native_objects(np.zeros(0, dtype=object)) == b""
    with pytest.raises(TypeError):
        _vyrbinlog.native_objects(np.array(["a", 3], dtype=object))

    coded = _native.Coded(np.array([1, -1, 0, 1, 2]), ["boot", "fault", b"\x01"])
    assert decode(coded.part(0, 5)) == [b"fault", b"", b"boot", b"fault", b"\x01"]
    assert decode(coded[np.array([4, 0])].part(0, 2)) == [b"\x01", b"fault"]
    with pytest.raises(IndexError):
        _vyrbinlog.native_coded(np.array([3]), ["a", "b"])
    same = _native.Coded(None, ["gh-17"], 3)
    assert decode(same.part(0, 3)) == [b"gh-17"] * 3
    assert len(same[np.array([0, 2])]) == 2
    assert len(same[np.array([True, False, True])]) == 2
    assert len(same[1:]) == 2


def test_numbers_are_little_endian_in_the_columns_type():
    values = np.array([1, 2**40, 3], dtype=np.int64)
    assert _native.column_part(values, "UInt64", 0, 3) == b"".join(v.to_bytes(8, "little") for v in (1, 2**40, 3))
    assert _native.column_part(np.array([7, 2**32 - 1]), "DateTime('UTC')", 0, 2) == \
        (7).to_bytes(4, "little") + (2**32 - 1).to_bytes(4, "little")
    assert _native.column_part(np.array([1.5], dtype=np.float32), "Float32", 0, 1) == np.float32(1.5).tobytes()


def test_runs_of_blocks_cover_the_rows_once():
    for rows in (0, 1, 5, 10, 11, 100):
        for blocks in (1, 2, 3, 8):
            runs = _native.split(rows, blocks, block_rows=3)
            covered = [r for a, b in runs for r in range(a, b)]
            assert covered == list(range(rows))
            assert len(runs) <= blocks
            # Each run but the last is whole blocks.
            assert all((b - a) % 3 == 0 for a, b in runs[:-1])
