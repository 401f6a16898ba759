"""read() takes what the tool takes, in the tool's order: a rotated set
given in any order (as a glob sorts it) oldest first, gzip and zstd
members decompressed with the tool's damage, pipes; compared with
`vyrbinlog dump -o json` and `boots -o json` on the same arguments."""

import bz2
import functools
import gzip
import lzma
import os
import shutil
import subprocess
import threading

import pytest

import vyrbinlog
from conftest import TOOL, record, tool_json

T = 1_700_000_000_000


MAGIC = {"gzip": b"\x1f\x8b", "zstd": b"\x28\xb5\x2f\xfd", "xz": b"\xfd7zXZ\x00", "bzip2": b"BZh9"}
SUFFIX = {"gzip": ".gz", "zstd": ".zst", "xz": ".xz", "bzip2": ".bz2"}


@functools.lru_cache(maxsize=None)
def packing_built(name):
    """Whether the tool (and so the module, built with the same reader
    library) reads name: asked of the tool, on a file of that packing."""
    import tempfile
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(MAGIC[name])
        f.flush()
        r = subprocess.run([TOOL, "check", f.name], capture_output=True, text=True)
    return "was built without" not in r.stderr


def boot(tag, n, utc0):
    """A boot's records: the monotonic clock starts again at 100."""
    return b"".join(record(1, tag.encode(), f"{tag}{k}".encode(), 100 + 10 * k, utc0 + 10 * k) for k in range(n))


def zstd(data):
    if shutil.which("zstd") is None:
        pytest.skip("no zstd program")
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


def write_set(d, names):
    """A rotated set in d, one boot per member, the oldest (the highest
    number, the earliest date) first in time: read in another order, boots
    and their counts differ. A name ending in .gz or .zst is compressed."""
    paths = []
    for k, name in enumerate(names):
        data = boot(name.split(".")[-1][:3], 20 + k, T + 1_000_000 * k)
        if name.endswith(".gz"):
            data = gzip.compress(data)
        elif name.endswith(".zst"):
            data = zstd(data)
        (d / name).write_bytes(data)
        paths.append(d / name)
    return paths


def items(log):
    recs = [(r.file, r.offset, r.type, r.utc_ms, r.data.hex()) for r in log.records()]
    dmg = [(x.file, x.offset, x.length, x.kind) for x in log.damage()]
    return recs, dmg


def tool_items(args):
    """The tool names the file of each item when it reads several."""
    want = tool_json("dump", "-o", "json", *args)
    one = str(args[-1])
    recs = [(w.get("file", one), w["offset"], w["type"], w["utc_ms"], w["data"]) for w in want if "damage" not in w]
    dmg = [(w.get("file", one), w["offset"], w["length"], w["damage"]) for w in want if "damage" in w]
    return recs, dmg


def boot_rows(log):
    keys = ["boot", "first_file", "first_offset", "last_file", "last_offset", "records"]
    return [tuple(int(v) if k in ("boot", "first_offset", "last_offset", "records") else str(v)
                  for k, v in zip(keys, row)) for row in log.boots()[keys].itertuples(index=False)]


def tool_boot_rows(args):
    keys = ["boot", "first_file", "first_offset", "last_file", "last_offset", "records"]
    return [tuple(w[k] for k in keys) for w in tool_json("boots", "-o", "json", *args)]


# Oldest first, as the tool reads them.
SETS = {
    "numbered": ["app.vbl.10", "app.vbl.9", "app.vbl.2", "app.vbl.1", "app.vbl"],
    "compressed": ["app.vbl.4.zst", "app.vbl.3.gz", "app.vbl.2.gz", "app.vbl.1", "app.vbl"],
    "dateext": ["app.vbl-20240101", "app.vbl-20240102.gz", "app.vbl-20240110", "app.vbl"],
}


@pytest.mark.parametrize("kind", sorted(SETS))
@pytest.mark.parametrize("given", ["glob", "reversed", "shuffled"])
def test_a_rotated_set_is_read_oldest_first_as_the_tool_reads_it(tmp_path, kind, given):
    if kind == "compressed" and not (packing_built("gzip") and packing_built("zstd")):
        pytest.skip("built without gzip or zstd")
    oldest_first = write_set(tmp_path, SETS[kind])
    other = tmp_path / "other.vbl"
    # Damage at its start and end: a merge takes each region right after
    # the record before it.
    other.write_bytes(b"junk" + boot("oth", 5, T - 5_000_000) + b"\x56torn")
    names = sorted(str(p) for p in oldest_first)
    if given == "reversed":
        names.reverse()
    elif given == "shuffled":
        names = names[2:] + names[:2]
    # A file of no set keeps its place: here before the set.
    args = [str(other)] + names
    log = vyrbinlog.read(args)
    assert log.files == [str(other)] + [str(p) for p in oldest_first]
    assert items(log) == tool_items(args)
    assert boot_rows(log) == tool_boot_rows(args)
    assert len(log.boots()) == len(oldest_first) + 1
    # Merged, the files stay as given and the times decide, as dump --merge.
    merged = vyrbinlog.read(args, merge=True)
    assert merged.files == args
    assert items(merged) == tool_items(["--merge", *args])


def test_the_same_name_twice_stays_where_given(tmp_path):
    paths = write_set(tmp_path, ["app.vbl.1", "app.vbl"])
    args = [str(paths[1]), str(paths[0]), str(paths[1])]
    log = vyrbinlog.read(args)
    assert log.files == args
    assert items(log) == tool_items(args)


def damaged(data, how):
    if how == "cut":
        return data[:len(data) * 2 // 3]
    # A byte flipped in the middle of the compressed data.
    k = len(data) // 2
    return data[:k] + bytes([data[k] ^ 0x5A]) + data[k + 1:]


@pytest.mark.parametrize("packing", ["gzip", "zstd", "xz", "bzip2"])
@pytest.mark.parametrize("how", ["whole", "cut", "corrupt"])
def test_compressed_files_read_as_the_tool_reads_them(tmp_path, packing, how):
    if not packing_built(packing):
        pytest.skip(f"built without {packing}")
    pack = {"gzip": gzip.compress, "zstd": zstd, "xz": lzma.compress, "bzip2": bz2.compress}[packing]
    # Two members (frames) one after the other, as concatenated files are;
    # the second one damaged.
    first = pack(boot("abc", 4000, T) + b"\x56torn")
    second = pack(boot("def", 50000, T + 10**7))
    path = tmp_path / ("app.vbl.1" + SUFFIX[packing])
    path.write_bytes(first + (second if how == "whole" else damaged(second, how)))
    log = vyrbinlog.read(path)
    assert items(log) == tool_items([path])
    kinds = [d.kind for d in log.damage()]
    expect = {"whole": [], "cut": ["compressed_truncated"], "corrupt": ["compressed_corrupt"]}[how]
    assert [k for k in kinds if k.startswith("compressed")] == expect
    if how == "whole":
        assert len(log) == 54000 and kinds == ["garbage"]
    else:
        assert 4000 <= len(log) < 54000


@pytest.mark.parametrize("packing", ["plain", "gzip", "zstd"])
def test_a_pipe_reads_as_its_file(tmp_path, packing):
    if packing != "plain" and not packing_built(packing):
        pytest.skip(f"built without {packing}")
    plain = boot("abc", 3000, T)
    data = {"plain": lambda: plain, "gzip": lambda: gzip.compress(plain), "zstd": lambda: zstd(plain)}[packing]()
    path = tmp_path / "app.vbl"
    path.write_bytes(data)
    r, w = os.pipe()

    def feed():
        with os.fdopen(w, "wb") as f:
            f.write(data)

    t = threading.Thread(target=feed)
    t.start()
    try:
        piped = vyrbinlog.read(f"/dev/fd/{r}")
    finally:
        t.join()
        os.close(r)
    assert [(x.offset, x.data) for x in piped.records()] == [(x.offset, x.data) for x in vyrbinlog.read(path).records()]
    assert len(piped) == 3000


def test_an_unreadable_member_raises_with_the_tools_message(tmp_path):
    paths = write_set(tmp_path, ["app.vbl.1", "app.vbl"])
    os.mkdir(tmp_path / "app.vbl.2")
    args = sorted(str(p) for p in paths) + [str(tmp_path / "app.vbl.2")]
    with pytest.raises(IsADirectoryError) as e:
        vyrbinlog.read(args)
    r = subprocess.run([TOOL, "dump", *args], capture_output=True, text=True)
    assert f"vyrbinlog: {e.value}\n" in r.stderr


def test_merged_damage_comes_right_after_the_record_before_it(tmp_path):
    def r(tag, utc):
        return record(1, b"", tag.encode(), utc, T + utc)

    a, b = tmp_path / "a.vbl", tmp_path / "b.vbl"
    a.write_bytes(r("a1", 1) + b"junk" + r("a5", 5) + b"more junk!!!" + r("a9", 9) + r("a9b", 9))
    b.write_bytes(b"head" + r("b2", 2) + r("b6", 6) + r("b9", 9) + b"\x56torn")
    for args in ([a, b], [b, a]):
        log = vyrbinlog.read(args, merge=True)
        want = tool_json("dump", "--merge", "-o", "json", *args)
        assert [(r.file, r.offset) for r in log.records()] == \
               [(w["file"], w["offset"]) for w in want if "damage" not in w]
        assert [(d.file, d.offset, d.kind) for d in log.damage()] == \
               [(w["file"], w["offset"], w["damage"]) for w in want if "damage" in w]
        assert len(log.damage()) == 4
