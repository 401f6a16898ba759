"""The timeline picture: vyrbinlog.plot.timeline and python3 -m vyrbinlog
timeline, on the day of examples/device_day.c (three boots, two clocks set
late by the network, a record torn by a power cut) and on small files made
here in the format of binlog_format.h.

CTest sets VYRBINLOG_TOOL (the tool, whose messages the command must give),
VYRBINLOG_EXAMPLE_LOG and VYRBINLOG_EXAMPLE_SCHEMA (when the examples are
built), and PYTHONPATH to the build tree's package.
"""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib", reason="the pictures need matplotlib (python3-matplotlib)")
matplotlib.use("Agg")
Image = pytest.importorskip("PIL.Image", reason="these tests open the pictures with PIL (python3-pil)")

import matplotlib.image  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import EventCollection  # noqa: E402

import vyrbinlog  # noqa: E402
from conftest import TOOL, record  # noqa: E402
from vyrbinlog import plot  # noqa: E402

LANES = ["boot", "reading", "event", "fault", "damaged"]
DAY_MS = 1749859200000  # 2025-06-14T00:00:00Z, the example's day
T0 = 1700000000000  # 2023-11-14T22:13:20.000Z


@pytest.fixture(scope="module")
def day():
    log, schema = os.environ.get("VYRBINLOG_EXAMPLE_LOG"), os.environ.get("VYRBINLOG_EXAMPLE_SCHEMA")
    if not log or not schema:
        pytest.skip("no example log: the examples are not built (VYRBINLOG_BUILD_EXAMPLES)")
    return log, schema


@pytest.fixture(scope="module")
def day_log(day):
    return vyrbinlog.read([day[0]], schema=day[1])


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture
def clean_log(tmp_path):
    """Three records of two types no schema names, no damage."""
    path = tmp_path / "clean.vbl"
    path.write_bytes(record(7, b"", b"\x01", 1000, T0) + record(9, b"", b"\x02", 2000, T0 + 1000)
                     + record(7, b"", b"\x03", 3000, T0 + 2000))
    return str(path)


def timeline_cmd(*args, extra_env=None):
    e = {k: v for k, v in os.environ.items() if k != "VYRBINLOG_SCHEMA"}
    e.update(extra_env or {})
    return subprocess.run([sys.executable, "-m", "vyrbinlog", "timeline", *args], env=e,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)


def tool(*args, extra_env=None):
    e = {k: v for k, v in os.environ.items() if k != "VYRBINLOG_SCHEMA"}
    e.update(extra_env or {})
    return subprocess.run([TOOL, *args], env=e, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)


def date_ms(num):
    """matplotlib date numbers (days since 1970) as epoch milliseconds."""
    return np.rint(np.asarray(num, dtype=float) * 86400000).astype(np.int64)


# --- the command ---------------------------------------------------------

@pytest.mark.parametrize("size_args, size", [([], (1600, 900)), (["--size", "800x450"], (800, 450)),
                                             (["--size=1200x300"], (1200, 300))])
def test_png_of_the_example(day, tmp_path, size_args, size):
    out = tmp_path / "day.png"
    r = timeline_cmd("--schema", day[1], day[0], "-o", str(out), *size_args)
    # Damage was found (the torn record), as the tool reports it.
    assert (r.returncode, r.stderr) == (1, "")
    with Image.open(out) as im:
        assert im.format == "PNG"
        assert im.size == size
        im.load()


def test_png_with_a_field_opens_in_matplotlib(day, tmp_path):
    out = tmp_path / "celsius.png"
    r = timeline_cmd("--schema", day[1], "--field", "reading.celsius", day[0], "-o", str(out))
    assert (r.returncode, r.stderr) == (1, "")
    pixels = matplotlib.image.imread(str(out))
    assert pixels.shape[:2] == (900, 1600)


def svg_texts(path, group=""):
    """The texts of an SVG, or those in groups whose id starts with group
    (matplotlib's "ytick_N" for the y axis' labels)."""
    root = ET.parse(path).getroot()
    groups = [g for g in root.iter() if g.get("id", "").startswith(group)] if group else [root]
    texts = []
    for g in groups:
        for el in g.iter():
            if el.tag.rsplit("}", 1)[-1] == "text":
                texts.append("".join(el.itertext()).strip())
    return texts


def test_svg_has_one_lane_label_per_type(day, tmp_path):
    out = tmp_path / "day.svg"
    r = timeline_cmd("--schema", day[1], day[0], "-o", str(out))
    assert (r.returncode, r.stderr) == (1, "")
    assert svg_texts(out, "ytick_") == LANES
    texts = svg_texts(out)
    assert "boot 1" in texts and "boot 3" in texts and "boot 4" not in texts


def test_svg_names_types_without_a_schema_by_number(clean_log, tmp_path):
    out = tmp_path / "clean.svg"
    r = timeline_cmd(clean_log, "-o", str(out), "--schema=")
    # No damage: status 0, and no damage lane.
    assert (r.returncode, r.stderr) == (0, "")
    assert svg_texts(out, "ytick_") == ["type 7", "type 9"]


def test_schema_from_the_environment(day, tmp_path):
    out = tmp_path / "day.svg"
    r = timeline_cmd(day[0], "-o", str(out), extra_env={"VYRBINLOG_SCHEMA": day[1]})
    assert r.returncode == 1
    assert svg_texts(out, "ytick_") == LANES


# --- errors: the tool's messages and statuses ------------------------------

def test_a_file_that_cannot_be_read(tmp_path, clean_log):
    missing = str(tmp_path / "missing.vbl")
    out = tmp_path / "x.png"
    r = timeline_cmd(clean_log, missing, "-o", str(out), "--schema=")
    want = tool("check", missing)
    assert want.returncode == 2 and want.stderr.startswith("vyrbinlog: ")
    assert (r.returncode, r.stderr) == (2, want.stderr)
    assert not out.exists()


@pytest.mark.parametrize("from_env", [False, True])
def test_a_schema_error(tmp_path, clean_log, from_env):
    bad = tmp_path / "bad.schema"
    bad.write_text("type 1 boot: reason u8\ntype 7 temp: sensor u8,\n             celsius u33\n")
    out = tmp_path / "x.png"
    if from_env:
        extra, args = {"VYRBINLOG_SCHEMA": str(bad)}, []
    else:
        extra, args = None, ["--schema", str(bad)]
    r = timeline_cmd(*args, clean_log, "-o", str(out), extra_env=extra)
    want = tool("dump", *args, clean_log, extra_env=extra)
    assert want.returncode == 2 and "unknown field type 'u33'" in want.stderr
    assert (r.returncode, r.stderr) == (2, want.stderr)
    assert not out.exists()


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: -o/--output"),
    (["-o", "{tmp}/x.jpg"], "{tmp}/x.jpg: the picture must be a .png or .svg file"),
    (["-o", "{tmp}/x.png", "--size", "0x5"], "argument --size: '0x5' is not WIDTHxHEIGHT in pixels (1600x900)"),
    (["-o", "{tmp}/x.png", "--clock", "local"], "argument --clock: invalid choice: 'local'"),
    (["-o", "{tmp}/x.png", "--bogus"], "unrecognized arguments: --bogus"),
    (["-o", "{tmp}/x.png", "--field", "celsius"], "--field: 'celsius' is not TYPE.FIELD"),
    (["-o", "{tmp}/x.png", "--field", "reading.kelvin"],
     "--field reading.kelvin: type 'reading' has no field 'kelvin' (its fields: celsius, humidity_pct)"),
    (["-o", "{tmp}/x.png", "--field", "pump.rpm"], "--field pump.rpm: no records of a type named 'pump'"),
    (["-o", "{tmp}/x.png", "--field", "event.text"], "--field event.text: field event.text is not a number"),
    (["-o", "{tmp}/x.png", "--field", "reading.celsius", "--schema="],
     "--field reading.celsius: no records of a type named 'reading' (the schema's names in the log: none"),
    (["-o", "{tmp}/none/x.png"], "{tmp}/none/x.png: No such file or directory"),
])
def test_bad_arguments(day, tmp_path, args, message):
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    if "--schema=" not in args:
        args = ["--schema", day[1]] + args
    r = timeline_cmd(day[0], *args)
    assert r.returncode == 2, r
    first = r.stderr.splitlines()[0]
    assert first.startswith("vyrbinlog: " + message.replace("{tmp}", str(tmp_path))), r.stderr
    assert not any(p.suffix in (".png", ".svg", ".jpg") for p in tmp_path.rglob("*"))


# --- the function ------------------------------------------------------------

def test_timeline_into_a_given_ax(day_log):
    fig, ax = plt.subplots(figsize=(10, 5))
    drawn = plot.timeline(day_log, ax=ax)
    assert drawn.lanes is ax and drawn.figure is fig and drawn.field is None
    assert [t.get_text() for t in ax.get_yticklabels()] == LANES

    # Every record is a tick in its lane, drawn as one collection per lane.
    df = day_log.to_pandas()
    ticks = [c for c in ax.collections if isinstance(c, EventCollection)]
    assert sum(len(c.get_positions()) for c in ticks) == len(df)
    assert all(c.get_rasterized() for c in ticks)
    per_lane = {}
    for c in ticks:
        per_lane[c.get_lineoffset()] = per_lane.get(c.get_lineoffset(), 0) + len(c.get_positions())
    assert per_lane == {i: int((df["type"] == t).sum()) for i, t in enumerate([1, 2, 3, 4])}

    # Corrected clock: nothing is drawn in 1970, and the records before each
    # clock setting are marked estimated.
    assert date_ms(ax.get_xlim()[0]) > DAY_MS - 3600000
    estimated = [c for c in ticks if c.get_gid() == "estimated"]
    assert sum(len(c.get_positions()) for c in estimated) == int((df["utc_ms"] < DAY_MS).sum()) > 0


def test_boots_jumps_and_damage_are_marked(day_log):
    drawn = plot.timeline(day_log, clock="stored")
    ax = drawn.lanes
    boots = day_log.boots()
    df = day_log.to_pandas()
    texts = [t.get_text() for t in ax.texts]
    assert [t for t in texts if t.startswith(" boot ")] == [" boot 1", " boot 2", " boot 3"]
    assert len([p for p in ax.patches if p.get_alpha() == 0.07]) == len(boots) == 3

    # A dashed line at the record after each jump, labelled with the step.
    jump_rows = [df.index[df["offset"] == o][0] for o in boots["first_jump_offset"].dropna()]
    dashed = [ln for ln in ax.lines if ln.get_linestyle() == "--"]
    assert sorted(int(date_ms(ln.get_xdata()[0])) for ln in dashed) == sorted(df.loc[jump_rows, "utc_ms"])
    assert sum(t.startswith("clock +55.") for t in texts) == 2

    # The torn record: a cross in the damage lane at the record before it.
    (damage,) = day_log.damage()
    before = df[df["offset"] < damage.offset].iloc[-1]
    (cross,) = [c for c in ax.collections if not isinstance(c, EventCollection)]
    x, y = cross.get_offsets()[0]
    assert (int(date_ms(x)), y) == (before["utc_ms"], LANES.index("damaged"))
    assert "%s, %d bytes" % (damage.kind, damage.length) in texts


def test_field_draws_its_values_as_a_line(day_log):
    fig, ax = plt.subplots()
    drawn = plot.timeline(day_log, ax=ax, field="reading.celsius")
    assert drawn.field is not None and drawn.field is not ax
    assert drawn.field.get_shared_x_axes().joined(ax, drawn.field)
    (line,) = [ln for ln in drawn.field.lines if ln.get_label() == "reading.celsius"]
    y = np.asarray(line.get_ydata(), dtype=float)
    celsius = day_log.table("reading")["celsius"].to_numpy(dtype=float)
    # The values in order, with a break at each reboot.
    np.testing.assert_array_equal(y[~np.isnan(y)], celsius)
    assert int(np.isnan(y).sum()) == 2
    assert drawn.field.get_ylabel() == "reading.celsius"


def test_field_errors_from_the_function(day_log):
    with pytest.raises(ValueError, match="has no field 'kelvin'"):
        plot.timeline(day_log, field="reading.kelvin")
    with pytest.raises(ValueError, match="not TYPE.FIELD"):
        plot.timeline(day_log, field="reading")
    with pytest.raises(ValueError, match="clock must be"):
        plot.timeline(day_log, clock="local")


def test_a_dense_lane_keeps_a_tick_near_every_record(tmp_path):
    # 100000 records a second apart: more than the lane draws one by one.
    n = 100000
    path = tmp_path / "dense.vbl"
    path.write_bytes(b"".join(record(5, b"", b"", 1000 + i * 1000, T0 + i * 1000) for i in range(n)))
    drawn = plot.timeline(vyrbinlog.read(str(path)))
    (ticks,) = [c for c in drawn.lanes.collections if isinstance(c, EventCollection)]
    shown = np.sort(date_ms(ticks.get_positions()))
    assert 1000 < len(shown) <= plot._BINS
    # Every record is within one bin of a tick drawn.
    records = T0 + np.arange(n, dtype=np.int64) * 1000
    bin_ms = (records[-1] - records[0]) / plot._BINS
    nearest = np.abs(shown[np.minimum(np.searchsorted(shown, records), len(shown) - 1)] - records)
    before = np.abs(shown[np.maximum(np.searchsorted(shown, records) - 1, 0)] - records)
    assert np.minimum(nearest, before).max() <= bin_ms + 1


def test_an_empty_file_makes_an_empty_picture(tmp_path):
    empty = tmp_path / "empty.vbl"
    empty.write_bytes(b"")
    out = tmp_path / "empty.png"
    r = timeline_cmd(str(empty), "-o", str(out), "--schema=", "--size", "300x200")
    assert (r.returncode, r.stderr) == (0, "")
    with Image.open(out) as im:
        assert im.size == (300, 200)


def test_field_leaves_out_records_that_do_not_fit(tmp_path):
    # Two files of type 7 temp records; one in the first is too short.
    schema = tmp_path / "temp.schema"
    schema.write_text("type 7 temp: sensor u8, celsius f32\n")

    def temp(c, t):
        return record(7, b"", b"\x01" + np.float32(c).tobytes(), 1000 + t, T0 + t)

    first = tmp_path / "temp.vbl.1"
    first.write_bytes(temp(20.5, 0) + record(7, b"", b"\x01", 2000, T0 + 1000) + temp(21.0, 2000))
    second = tmp_path / "temp.vbl"
    second.write_bytes(temp(21.5, 3000) + temp(22.0, 4000))
    for files in ([str(first)], [str(first), str(second)]):
        log = vyrbinlog.read(files, schema=str(schema))
        drawn = plot.timeline(log, field="temp.celsius", clock="stored")
        (line,) = [ln for ln in drawn.field.lines if ln.get_label() == "temp.celsius"]
        want = [20.5, 21.0, 21.5, 22.0][:2 * len(files)]
        times = [T0, T0 + 2000, T0 + 3000, T0 + 4000][:2 * len(files)]
        assert list(line.get_ydata()) == want
        assert list(date_ms(line.get_xdata())) == times


def test_corrected_times_are_the_tools(day, day_log):
    # The records drawn paler are those the tool estimates, at its times.
    r = tool("dump", "--clock=corrected", "-o", "json", day[0])
    assert r.returncode == 1
    rows = [json.loads(line) for line in r.stdout.splitlines()]
    want = sorted(x["utc_ms"] for x in rows if x.get("utc_estimated"))
    drawn = plot.timeline(day_log)
    estimated = [c for c in drawn.lanes.collections if c.get_gid() == "estimated"]
    assert len(want) > 0
    assert sorted(date_ms(np.concatenate([c.get_positions() for c in estimated]))) == want


@pytest.mark.parametrize("jump_ms", [None, 700_000])
def test_every_jump_is_marked_and_estimates_are_the_tools(chain_files, jump_ms):
    # A chain of two forward jumps and a backward one in boot 1 (the
    # backward one is no jump at 700000 ms), one forward jump in boot 2.
    paths, _ = chain_files
    opts = [] if jump_ms is None else ["--jump-threshold=%d" % jump_ms]
    r = tool("dump", "--clock=corrected", "-o", "json", "--schema=", *opts, *paths)
    assert r.returncode == 0, r.stderr
    rows = [json.loads(line) for line in r.stdout.splitlines()]
    drawn_at = {(x["file"], x["offset"]): x["utc_ms"] for x in rows}
    r = tool("boots", "-o", "json", "--schema=", *opts, *paths)
    per_boot = [json.loads(line)["clock_jumps"] for line in r.stdout.splitlines()]
    assert per_boot == ([3, 1] if jump_ms is None else [2, 1])

    log = vyrbinlog.read(paths)
    drawn = plot.timeline(log, jump_ms=jump_ms)
    ax = drawn.lanes
    # One dashed line per jump, at the time its record is drawn at.
    jumps = log.clock_jumps(**({} if jump_ms is None else {"jump_ms": jump_ms}))
    assert list(jumps.groupby("boot").size()) == per_boot
    dashed = [ln for ln in ax.lines if ln.get_linestyle() == "--"]
    assert sorted(int(date_ms(ln.get_xdata()[0])) for ln in dashed) == \
        sorted(drawn_at[(str(f), o)] for f, o in zip(jumps["file"], jumps["offset"]))
    assert len([t for t in ax.texts if t.get_text().startswith("clock ")]) == sum(per_boot)

    # The paler ticks are the records the tool estimates, at its times.
    estimated = [c for c in ax.collections if c.get_gid() == "estimated"]
    assert sorted(date_ms(np.concatenate([c.get_positions() for c in estimated]))) == \
        sorted(x["utc_ms"] for x in rows if x.get("utc_estimated"))
    records = [c for c in ax.collections if c.get_gid() == "records"]
    assert sorted(date_ms(np.concatenate([c.get_positions() for c in records]))) == \
        sorted(x["utc_ms"] for x in rows if not x.get("utc_estimated"))
