"""A Log keeps no file open: 2,000 files read under a limit of 64 open
descriptors, in turn and merged; and Log.close() (or the end of a with
block) frees the Log, whose methods and records then raise ValueError."""

import os
import resource
import subprocess
import sys
import textwrap

import pytest

import vyrbinlog
from conftest import record

CHILD = textwrap.dedent("""
    import os, sys
    import vyrbinlog
    paths = sys.argv[1:]
    open_before = len(os.listdir("/proc/self/fd"))
    for merge in (False, True):
        log = vyrbinlog.read(paths, merge=merge)
        assert len(log) == 3 * len(paths), len(log)
        assert len(log.to_pandas()) == len(log)
        assert len(os.listdir("/proc/self/fd")) == open_before
        print(merge, len(log), len(set(r.file for r in log.records())))
""")


def test_two_thousand_files_under_a_limit_of_64_descriptors(tmp_path):
    paths = []
    for k in range(2000):
        p = tmp_path / f"node{k:04}.vbl"
        p.write_bytes(b"".join(record(1, b"", f"{k}/{j}".encode(), 10 * j, 1_700_000_000_000 + k + j)
                               for j in range(3)))
        paths.append(str(p))

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    r = subprocess.run([sys.executable, "-c", CHILD, *paths], capture_output=True, text=True, timeout=240,
                       preexec_fn=limit)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.splitlines() == ["False 6000 2000", "True 6000 2000"]


def test_close_and_with_free_the_log(tmp_path):
    path = tmp_path / "app.vbl"
    path.write_bytes(b"".join(record(1, b"d", bytes([k]), k, 1000 + k) for k in range(100)))
    with vyrbinlog.read(path) as log:
        it = log.records()
        held = next(it)
        frame = log.to_pandas()
        assert not log.closed
    assert log.closed and "closed" in repr(log)
    calls = [len, lambda x: x.records(), lambda x: x.to_pandas(), lambda x: x.boots(), lambda x: x.damage(),
             lambda x: x.clock_jumps(), lambda x: next(it), lambda x: held.data, lambda x: held.offset,
             lambda x: held.fields]
    for call in calls:
        with pytest.raises(ValueError, match="the Log is closed"):
            call(log)
    log.close()  # again: nothing
    assert frame["data"].tolist() == [bytes([k]) for k in range(100)]
