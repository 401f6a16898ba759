"""A load cut into many blocks over several connections at once (as a large
one is) holds the same rows as the tool reads, each once: the runs of
blocks neither overlap nor leave rows out, in every table."""

import struct

import pytest

from test_load import ADDRESS, BOOT_A, BOOT_B, T0, boot, check_as_the_tool, client, make_tables, record, temp, work  # noqa: F401


@pytest.mark.parametrize("block_rows, connections", [(1, 3), (4, 2), (5, 8)])
def test_blocks_over_several_connections_load_each_record_once(work, monkeypatch, block_rows, connections):
    from vyrbinlog import _native, clickhouse

    db = "blocks_%d_%d" % (block_rows, connections)
    schema = work / "gh.schema"
    make_tables(db, schema)
    old = work / "app.vbl.1"
    old.write_bytes(boot(1000, T0, BOOT_A) + b"".join(
        temp(k % 4, 20 + k / 4, k % 2 == 0, 1100 + k, T0 + 100 + k) for k in range(13))
        + record(12, struct.pack("<I", 9) + b"vent\0stuck", 1300, T0 + 300) + b"\x01\x02\x03")
    new = work / "app.vbl"
    new.write_bytes(boot(5000, T0 + 9000, BOOT_B) + b"".join(
        temp(k % 4, 18 - k, False, 5100 + k, T0 + 9100 + k) for k in range(7))
        + record(9, b"\xff" * 300, 5200, T0 + 9200, desc=b"door"))

    monkeypatch.setattr(_native, "BLOCK_ROWS", block_rows)
    monkeypatch.setenv("VYRBINLOG_LOAD_CONNECTIONS", str(connections))
    damaged = clickhouse.load([str(old), str(new)], ADDRESS, db, "gh-9", str(schema))
    assert damaged == 1
    # Before the merge: no row was sent twice.
    n = 2 + 13 + 1 + 2 + 7 + 1
    assert client().execute(f"SELECT count() FROM {db}.records")[0][0] == n
    assert check_as_the_tool(db, "gh-9", [str(old), str(new)], str(schema)) == n
