"""Paths as Python's own open() takes them: str, bytes and os.PathLike (of
either), names that are not UTF-8 read as their bytes, and the tool's
errors for files that cannot be read, from read() and from the timeline."""

import os
import pathlib
import subprocess
import sys

import pytest

import vyrbinlog
from conftest import TOOL, record

T0 = 1_700_000_000_000
SCHEMA = b"type 1 temp: sensor u8, celsius f32\n"
# Not UTF-8: a Latin-1 e-acute and a lone continuation byte.
ODD = b"caf\xe9-\x80"


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


FORMS = {
    "str": os.fsdecode,
    "bytes": lambda b: b,
    "Path": lambda b: pathlib.Path(os.fsdecode(b)),
    "PathLike of bytes": BytesPath,
}


@pytest.fixture()
def odd_dir(tmp_path):
    """A directory whose name is not UTF-8, holding a log and its schema."""
    d = os.path.join(os.fsencode(tmp_path), ODD)
    os.mkdir(d)
    log = os.path.join(d, b"app" + ODD + b".vbl")
    with open(log, "wb") as f:
        f.write(record(1, b"", bytes([3]) + bytes.fromhex("0000c841"), 10, T0)
                + record(1, b"", b"\x01", 20, T0 + 1000) + record(2, b"", b"", 30, T0 + 2000))
    schema = os.path.join(d, b"app" + ODD + b".schema")
    with open(schema, "wb") as f:
        f.write(SCHEMA)
    return d, log, schema


def tool_stderr(*args):
    """The tool's stderr as bytes for arguments given as bytes, and its
    status."""
    r = subprocess.run([os.fsencode(TOOL), *args], capture_output=True)
    return r.returncode, r.stderr


@pytest.mark.parametrize("log_form", sorted(FORMS))
@pytest.mark.parametrize("schema_form", sorted(FORMS))
def test_every_form_of_path_reads_the_same_log(odd_dir, log_form, schema_form):
    _, log_path, schema_path = odd_dir
    log = vyrbinlog.read(FORMS[log_form](log_path), schema=FORMS[schema_form](schema_path))
    assert log.files == [os.fsdecode(log_path)]
    assert log.schema == os.fsdecode(schema_path)
    got = [(r.file, r.offset, r.name, r.fields) for r in log.records()]
    name = os.fsdecode(log_path)
    assert got == [(name, 0, "temp", {"sensor": 3, "celsius": 25.0}), (name, 28, "temp", None),
                   (name, 52, None, None)]
    assert log.table("temp")["celsius"].tolist() == [25.0]
    # A list of them, as a rotated set.
    both = vyrbinlog.read([FORMS[log_form](log_path), FORMS[log_form](log_path)])
    assert len(both) == 6


def test_a_path_of_another_type_raises_type_error():
    with pytest.raises(TypeError, match="str, bytes or os.PathLike"):
        vyrbinlog.read(3.5)
    with pytest.raises(TypeError, match="str, bytes or os.PathLike"):
        vyrbinlog.read("x.vbl", schema=3.5)


@pytest.mark.parametrize("form", sorted(FORMS))
def test_files_that_cannot_be_read_give_the_tools_errors(odd_dir, form):
    d, log_path, schema_path = odd_dir
    missing = os.path.join(d, b"gone" + ODD + b".vbl")
    status, err = tool_stderr("dump", missing)
    assert status == 2 and err == b"vyrbinlog: " + missing + b": No such file or directory\n"
    with pytest.raises(FileNotFoundError) as e:
        vyrbinlog.read([FORMS[form](log_path), FORMS[form](missing)])
    assert e.value.errno == 2
    assert os.fsencode(str(e.value)) == err[len(b"vyrbinlog: "):-1]

    missing_schema = os.path.join(d, b"gone" + ODD + b".schema")
    status, err = tool_stderr("dump", b"--schema", missing_schema, log_path)
    assert status == 2
    with pytest.raises(FileNotFoundError) as e:
        vyrbinlog.read(log_path, schema=FORMS[form](missing_schema))
    assert os.fsencode(str(e.value)) == err[len(b"vyrbinlog: "):-1]

    status, err = tool_stderr("dump", d)
    with pytest.raises(IsADirectoryError) as e:
        vyrbinlog.read(FORMS[form](d))
    assert status == 2 and os.fsencode(str(e.value)) == err[len(b"vyrbinlog: "):-1]


def test_a_schema_error_at_a_path_that_is_not_utf8_is_the_tools(odd_dir):
    d, log_path, _ = odd_dir
    bad = os.path.join(d, b"bad" + ODD + b".schema")
    with open(bad, "wb") as f:
        f.write(b"type 1 t: a u33\n")
    status, err = tool_stderr("dump", b"--schema", bad, log_path)
    assert status == 2
    with pytest.raises(vyrbinlog.SchemaError) as e:
        vyrbinlog.read(log_path, schema=bad)
    assert os.fsencode(str(e.value)) == err[len(b"vyrbinlog: "):-1]
    assert (e.value.path, e.value.line, e.value.column) == (os.fsdecode(bad), 1, 13)


def timeline(*args):
    env = {k: v for k, v in os.environ.items() if k != "VYRBINLOG_SCHEMA"}
    return subprocess.run([os.fsencode(sys.executable), b"-m", b"vyrbinlog", b"timeline", *args], env=env,
                          capture_output=True, timeout=120)


def test_the_timeline_reads_paths_that_are_not_utf8_and_gives_the_tools_errors(odd_dir):
    pytest.importorskip("matplotlib", reason="the timeline needs matplotlib (python3-matplotlib)")
    d, log_path, schema_path = odd_dir
    out = os.path.join(d, b"day" + ODD + b".png")
    r = timeline(b"--schema", schema_path, log_path, b"-o", out)
    assert r.returncode == 0, r.stderr
    with open(out, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"

    missing = os.path.join(d, b"gone" + ODD + b".vbl")
    want_status, want = tool_stderr("dump", missing)
    r = timeline(missing, b"-o", out)
    assert (r.returncode, r.stderr) == (want_status, want) == (2, want)
    missing_schema = os.path.join(d, b"gone" + ODD + b".schema")
    want_status, want = tool_stderr("dump", b"--schema", missing_schema, log_path)
    r = timeline(b"--schema", missing_schema, log_path, b"-o", out)
    assert (r.returncode, r.stderr) == (2, want)
