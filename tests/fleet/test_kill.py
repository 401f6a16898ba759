"""A loader killed (SIGKILL) at any point of its loads: after a rerun every
record is once in every table (after OPTIMIZE ... FINAL), and at no point is
DB.loads ahead of the rows: whatever it says was loaded of a file is in
every table.

The loader kills itself at its N-th step when VYRBINLOG_LOAD_KILL_AT=N (each
step is after reading the files or after one insert, also before the
first); every N is taken in turn until a load completes. Other runs are
killed from outside after a random delay, wherever they are then (within an
insert too); their checks hold whatever the moment was.

Environment as test_load.py's.
"""

import os
import random
import signal
import subprocess
import sys
import time

from test_load import ADDRESS, client, key_of, make_tables, tool_json
from test_resume import MARKED, check_boots, files_of, history, materialise

DB = "kill_load"


def loader(device, files, schema, cwd, kill_at=None):
    env = dict(os.environ)
    env.pop("VYRBINLOG_LOAD_KILL_AT", None)
    if kill_at is not None:
        env["VYRBINLOG_LOAD_KILL_AT"] = str(kill_at)
    return subprocess.Popen([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", ADDRESS, "--database", DB,
                             "--device", device, "--schema", str(schema), *map(str, files)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd, env=env)


def tool_items(path, schema):
    return tool_json("dump", "-o", "json", "--schema", schema, path)


def check_state_not_ahead(device, paths, schema):
    """Every record (and damaged region) before what DB.loads says was
    loaded of a file is in records, in its type's table and in damage."""
    c = client()
    state = dict(c.execute(f"SELECT file_key, end_offset FROM {DB}.loads FINAL "
                           f"WHERE device = '{device}' AND file_key != 0"))
    for path in paths:
        key = key_of(path)
        if key not in state:
            continue
        end = state[key]
        items = [i for i in tool_items(path, schema) if i["offset"] < end]
        want = {
            "records": sorted(i["offset"] for i in items if "damage" not in i),
            "tick": sorted(i["offset"] for i in items if i.get("name") == "tick"),
            "started": sorted(i["offset"] for i in items if i.get("name") == "started"),
            "damage": sorted(i["offset"] for i in items if "damage" in i),
        }
        for table, offsets in want.items():
            got = c.execute(f"SELECT DISTINCT offset FROM {DB}.{table} WHERE device = '{device}' "
                            f"AND file_key = {key} AND offset < {end} ORDER BY offset")
            assert [o for o, in got] == offsets, (table, path, end)


def check_once(device, paths, schema):
    c = client()
    items = [i for p in paths for i in tool_items(p, schema)]
    want = {
        "records": sum("damage" not in i for i in items),
        "tick": sum(i.get("name") == "tick" for i in items),
        "started": sum(i.get("name") == "started" for i in items),
        "damage": sum("damage" in i for i in items),
    }
    for table, n in want.items():
        c.execute(f"OPTIMIZE TABLE {DB}.{table} FINAL")
        assert c.execute(f"SELECT count() FROM {DB}.{table} WHERE device = '{device}'")[0][0] == n, table
    check_boots(DB, device, paths, schema)


# The loads: (records written, bytes of the next one) of the history.
POINTS = [(3, 7), (14, 0), (20, 9), (40, 0), (52, 0), (70, 0)]


def test_killed_at_every_step_and_rerun_leaves_each_record_once(tmp_path):
    schema = tmp_path / "s.schema"
    schema.write_text(MARKED)
    make_tables(DB, schema)
    recs, rotations = history(True)
    kills = 0
    for written, part in POINTS:
        contents = files_of(recs[:written], rotations)
        if part:
            contents[-1] += recs[written][:part]
        paths = materialise(tmp_path, contents, True)
        for n in range(1, 100):
            p = loader("steps", paths, schema, tmp_path, kill_at=n)
            out, err = p.communicate(timeout=600)
            if p.returncode != -signal.SIGKILL:
                assert p.returncode in (0, 1) and err == "", err
                break
            kills += 1
            check_state_not_ahead("steps", paths, schema)
        check_state_not_ahead("steps", paths, schema)
    assert kills >= 3 * len(POINTS)
    check_once("steps", paths, schema)


def test_killed_at_random_moments_and_rerun_leaves_each_record_once(tmp_path):
    schema = tmp_path / "s.schema"
    schema.write_text(MARKED)
    if not client().execute(f"EXISTS TABLE {DB}.loads")[0][0]:
        make_tables(DB, schema)
    recs, rotations = history(True)
    rng = random.Random(29)
    for written, part in POINTS:
        contents = files_of(recs[:written], rotations)
        if part:
            contents[-1] += recs[written][:part]
        paths = materialise(tmp_path, contents, True)
        for _ in range(3):
            p = loader("random", paths, schema, tmp_path)
            time.sleep(rng.uniform(0.0, 1.5))
            p.send_signal(signal.SIGKILL)
            p.communicate(timeout=600)
            check_state_not_ahead("random", paths, schema)
        p = loader("random", paths, schema, tmp_path)
        out, err = p.communicate(timeout=600)
        assert p.returncode in (0, 1) and err == "", err
    check_once("random", paths, schema)
