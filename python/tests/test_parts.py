"""Reading a history in parts: read(start=) takes a file's records from an
offset (a plain file read from there, a compressed one from its start with
what lies before left out), Log.first_records() and ends() say where to go
on, and Log.boot_track() decides each part's boots from the state the part
before left, as Log.boots() over the whole history."""

import gzip

import numpy as np
import pytest

import vyrbinlog
from conftest import tool_json
from test_boots import SCHEMA, history


def offsets(log):
    return [r.offset for r in log.records()]


@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
def test_start_gives_the_records_from_there_with_the_files_own_offsets(tmp_path, packed):
    older, _ = history()
    path = tmp_path / ("app.vbl.1.gz" if packed else "app.vbl")
    torn = older + older[:10]
    if packed:
        with gzip.open(path, "wb") as f:
            f.write(torn)
    else:
        path.write_bytes(torn)
    whole = vyrbinlog.read(path)
    all_offsets = offsets(whole)
    first = whole.first_records()[0]
    assert first == vyrbinlog.first_record(path)
    assert (first.offset, first.type, first.data) == (0, 2, bytes(range(16)))
    assert whole.ends() == [len(torn)] and whole.compressed() == [packed]
    for k, at in enumerate(all_offsets + [len(older)]):
        part = vyrbinlog.read(path, start=at)
        assert offsets(part) == all_offsets[k:]
        assert part.damage() == whole.damage()  # the torn tail, after every start
        assert part.first_records() == [first]
        assert part.ends() == [len(torn)]
    part = vyrbinlog.read(path, start=len(torn))
    assert (len(part), part.damage(), part.ends()) == (0, [], [len(torn)])


def test_first_record_of_a_file_without_one_is_none(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "junk").write_bytes(b"\x01" * 100)
    assert vyrbinlog.first_record(tmp_path / "empty") is None
    assert vyrbinlog.first_record(tmp_path / "junk") is None
    with pytest.raises(FileNotFoundError):
        vyrbinlog.first_record(tmp_path / "none")
    with pytest.raises(ValueError):
        vyrbinlog.read(tmp_path / "junk", start=[0, 1])
    with pytest.raises(TypeError):
        vyrbinlog.read(tmp_path / "junk", start="1")


def boots_of_parts(paths, schema, cuts):
    """Per record of the history (in order), the row of its boot's first
    record, found by reading it in parts that end at cuts (file, offset)."""
    state, seen, boot_of = None, {}, []
    done = {str(p): 0 for p in paths}
    for cut_file, cut_at in cuts + [(len(paths) - 1, None)]:
        files = paths[:cut_file + 1]
        part_paths = []
        for i, p in enumerate(files):
            data = p.read_bytes()
            if i == cut_file and cut_at is not None:
                data = data[:cut_at]
            q = p.parent / ("part-%d" % i)
            q.write_bytes(data)
            part_paths.append(q)
        log = vyrbinlog.read(part_paths, schema=schema, start=[done[str(p)] for p in files])
        track = log.boot_track(state)
        frame = log.to_pandas(columns=["file", "offset"])
        keys = [(paths[list(map(str, part_paths)).index(f)].name, int(o))
                for f, o in zip(frame["file"], frame["offset"])]
        starts = list(track.starts)
        for k, key in enumerate(keys):
            if k in starts:
                seen["current"] = key
            boot_of.append((key, seen["current"]))
        ends = log.ends()
        # A torn tail may be a record still being written: the next part
        # reads it again.
        damage = log.damage()
        if damage and damage[-1].kind == "truncated" and damage[-1].offset + damage[-1].length == ends[-1]:
            ends[-1] = damage[-1].offset
        for p, e in zip(files, ends):
            done[str(p)] = e
        state = track.state
    return boot_of


@pytest.mark.parametrize("with_schema", [False, True])
def test_boot_track_in_parts_is_boots_over_the_whole(tmp_path, with_schema):
    older, newer = history()
    paths = [tmp_path / "app.vbl.1", tmp_path / "app.vbl"]
    paths[0].write_bytes(older)
    paths[1].write_bytes(newer)
    schema = None
    if with_schema:
        schema = tmp_path / "boots.schema"
        schema.write_text(SCHEMA)
    whole = vyrbinlog.read(paths, schema=schema)
    tool = tool_json("boots", "-o", "json", *(["--schema", schema] if schema else []), *paths)
    track = whole.boot_track()
    assert len(track.starts) == len(tool) >= 2
    frame = whole.to_pandas(columns=["file", "offset"])
    names = {str(p): p.name for p in paths}
    firsts = [(names[frame["file"][k]], int(frame["offset"][k])) for k in track.starts]
    assert firsts == [(names[b["first_file"]], b["first_offset"]) for b in tool]
    assert track.boot_ids == [b.get("boot_id") for b in tool]
    want = boots_of_parts(paths, schema, [])
    # Cut after each record, and mid record, of either file.
    cuts_list = [[(0, o)] for o in range(4, len(older), 8)] + [[(1, o)] for o in range(4, len(newer), 12)]
    cuts_list.append([(0, o) for o in range(20, len(older), 20)] + [(1, o) for o in range(20, len(newer), 20)])
    for cuts in cuts_list:
        assert boots_of_parts(paths, schema, cuts) == want, cuts


def test_a_state_that_is_not_one_is_refused(tmp_path):
    older, _ = history()
    (tmp_path / "a").write_bytes(older)
    log = vyrbinlog.read(tmp_path / "a")
    state = log.boot_track().state
    for bad, words in [(state[:-1], "cut short"), (state[:10] + b"x" + state[11:], "changed"),
                       (b"VBT\x07" + state[4:], "version 7"), (b"nope", "not a saved")]:
        with pytest.raises(ValueError, match=words):
            log.boot_track(bad)
    with pytest.raises(ValueError, match="jump_ms=2000"):
        log.boot_track(state, jump_ms=500)
    with pytest.raises(TypeError):
        log.boot_track("state")
    assert isinstance(log.boot_track(state).starts, np.ndarray)
