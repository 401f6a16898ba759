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
from matplotlib.patches import StepPatch  # noqa: E402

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


def lane_names(labels):
    """Lane labels without the most records in a pixel column that a lane
    showing its rate adds ("reading  ≤4")."""
    return [t.split("  ≤")[0] for t in labels]


def shown(ax):
    """What the lanes show, per lane: ticks {"records"|"estimated": times
    in ms} or a rate {"rate"|"rate estimated": records per pixel column}
    with "edges" (date numbers) and "most" (the label's count)."""
    labels = [t.get_text() for t in ax.get_yticklabels()]
    lanes = {}
    for c in ax.collections:
        if isinstance(c, EventCollection):
            lane = lanes.setdefault(int(round(c.get_lineoffset())), {})
            lane.setdefault(c.get_gid(), []).extend(date_ms(c.get_positions()))
    i = None
    for p in ax.patches:
        if isinstance(p, StepPatch):
            values, edges, baseline = p.get_data()
            # The estimated records' steps stand on those of their lane.
            if p.get_gid() == "rate":
                i = int(round(float(baseline) - plot._TICK / 2))
            most = int(labels[i].split("  ≤")[1])
            lane = lanes.setdefault(i, {})
            lane[p.get_gid()] = np.rint((np.asarray(baseline) - values) / plot._TICK * most).astype(np.int64)
            lane["edges"], lane["most"] = edges, most
    return lanes


def columns_of(times_ms, edges):
    """Records at times_ms counted into the pixel columns of edges."""
    return np.histogram(np.asarray(times_ms, dtype=np.int64) / 86400000, bins=edges)[0]


def all_times(lane):
    """Every record of a lane that shows ticks, stored or estimated."""
    return sorted(lane.get("records", []) + lane.get("estimated", []))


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
    assert lane_names(svg_texts(out, "ytick_")) == LANES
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
    assert lane_names(svg_texts(out, "ytick_")) == LANES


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
    assert lane_names([t.get_text() for t in ax.get_yticklabels()]) == LANES

    # Every record is drawn in its lane: a tick, or counted in its pixel
    # column where the lane shows its rate (the readings, every 20 s).
    df = day_log.to_pandas(clock="corrected")
    lanes = shown(ax)
    ticks = [c for c in ax.collections if isinstance(c, EventCollection)]
    assert all(c.get_rasterized() for c in ticks)
    for i, t in enumerate([1, 2, 3, 4]):
        mine = df[df["type"] == t]
        if "edges" in lanes[i]:
            counts = lanes[i]["rate"] + lanes[i].get("rate estimated", 0)
            assert counts.sum() == len(mine)
            assert counts.max() == lanes[i]["most"]
        else:
            assert len(all_times(lanes[i])) == len(mine)
    assert "edges" in lanes[1] and "edges" not in lanes[3]

    # Corrected clock: nothing is drawn in 1970, and the records before each
    # clock setting are marked estimated.
    assert date_ms(ax.get_xlim()[0]) > DAY_MS - 3600000
    estimated = sum(len(lane.get("estimated", [])) + int(np.sum(lane.get("rate estimated", 0)))
                    for lane in lanes.values())
    assert estimated == int((df["utc_ms"] < DAY_MS).sum()) > 0


def test_boots_jumps_and_damage_are_marked(day_log):
    drawn = plot.timeline(day_log, clock="stored")
    ax = drawn.lanes
    boots = day_log.boots()
    df = day_log.to_pandas()
    texts = [t.get_text() for t in ax.texts]
    # On the stored clock boots 1 and 3 start in 1970: one label for both.
    assert sorted(t for t in texts if t.startswith(" boot")) == [" boot 2", " boots 1, 3"]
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


def test_a_crowded_lane_shows_its_rate_and_a_sparse_one_its_ticks(tmp_path):
    # 100000 records of type 5, twice as dense in the second half, and 30
    # of type 6 well apart: the first lane's ticks would run together.
    n = 100000
    times = np.concatenate([np.arange(n // 2) * 2000, n * 1000 + np.arange(n // 2) * 1000])
    path = tmp_path / "dense.vbl"
    path.write_bytes(b"".join(record(5, b"", b"", 1000 + int(t), T0 + int(t)) for t in times)
                     + b"".join(record(6, b"", b"", 200_001_000 + k * 3_000_000, T0 + 200_000_000 + k * 3_000_000)
                                for k in range(30)))
    d = plot.timeline(vyrbinlog.read(str(path)))
    ax = d.lanes
    lanes = shown(ax)
    assert lane_names([t.get_text() for t in ax.get_yticklabels()]) == ["type 5", "type 6"]

    # Type 5: no ticks, its records counted in each pixel column of the axes.
    rate = lanes[0]
    assert "records" not in rate and "estimated" not in rate
    edges = rate["edges"]
    assert abs((len(edges) - 1) - ax.get_window_extent().width) <= 1
    assert (edges[0], edges[-1]) == pytest.approx(ax.get_xlim())
    want = columns_of(T0 + times, edges)
    got = rate["rate"]
    assert got.sum() == n and got.max() == rate["most"]
    # Counted as the tool's milliseconds are, the columns agree but for a
    # record on an edge between two.
    assert np.abs(np.cumsum(got) - np.cumsum(want)).max() <= 1
    # The denser half shows twice the rate.
    inner = got[got > 0]
    assert np.median(inner[len(inner) * 3 // 4:]) == pytest.approx(2 * np.median(inner[:len(inner) // 4]), rel=0.1)

    # Type 6: a tick at each record.
    assert all_times(lanes[1]) == [T0 + 200_000_000 + k * 3_000_000 for k in range(30)]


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
    d = plot.timeline(day_log)
    lanes = shown(d.lanes)
    types = [1, 2, 3, 4]
    for i, t in enumerate(types):
        want = [x["utc_ms"] for x in rows if x.get("utc_estimated") and x["type"] == t]
        if "edges" in lanes[i]:
            got = lanes[i].get("rate estimated", np.zeros(len(lanes[i]["edges"]) - 1, dtype=int))
            assert np.array_equal(got, columns_of(want, lanes[i]["edges"]))
        else:
            assert sorted(lanes[i].get("estimated", [])) == sorted(want)
    assert any(x.get("utc_estimated") for x in rows)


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


# --- any input: a picture, or one error line and status 2 -----------------

LAST_MS = (1 << 48) - 1  # the latest time the format holds, in year 10889
Y10000_MS = 253402300800000  # 10000-01-01T00:00:00Z


def late_log():
    # A record of 2023, one at 10000-01-01 and one at the format's last
    # millisecond (a clock set far forward, or a corrupted one).
    return (record(1, b"", b"a", 1000, T0) + record(1, b"", b"b", 2000, Y10000_MS)
            + record(2, b"", b"c", 3000, LAST_MS))


@pytest.mark.parametrize("name, data, args, status, title", [
    ("late.vbl", late_log(), [], 0, None),
    ("late.vbl", late_log(), ["--clock", "stored"], 0, None),
    ("only-late.vbl", record(1, b"", b"", 1000, LAST_MS), [], 0, None),
    ("a$^$b.vbl", record(1, b"", b"", 1000, T0), [], 0, "a$^$b.vbl: 1 record"),
    ("x.vbl", record(1, b"", b"", 1000, T0), ["--title", r"$\frac{ costs $5"], 0, r"$\frac{ costs $5"),
    (b"caf\xe9.vbl", record(1, b"", b"", 1000, T0), [], 0, "caf\\xe9.vbl: 1 record"),
    ("garbage.vbl", b"\xff" * 1000, [], 1, None),
    ("x.vbl", record(1, b"", b"", 1000, T0), ["--size", "100x100"], 0, None),
])
@pytest.mark.parametrize("ext", [".png", ".svg"])
def test_every_readable_input_gives_a_picture(tmp_path, name, data, args, status, title, ext):
    path = os.path.join(os.fsencode(tmp_path), os.fsencode(name))
    with open(path, "wb") as f:
        f.write(data)
    out = tmp_path / ("out" + ext)
    r = timeline_cmd(os.fsdecode(path), "-o", str(out), "--schema=", *args)
    assert (r.returncode, r.stderr) == (status, "")
    if ext == ".png":
        with Image.open(out) as im:
            im.load()
            assert im.size == ((100, 100) if "100x100" in args else (1600, 900))
        return
    texts = svg_texts(out)
    if title is not None:
        assert any(title in t for t in texts), texts
    if "late" in os.fsdecode(name):
        # The time axis goes on past year 9999, labelled with the dates.
        assert any(t.startswith("10") and len(t.split("-")[0]) == 5 for t in svg_texts(out, "xtick_")), texts


@pytest.mark.parametrize("size", ["70000x100", "100x70000", "99x500", "10001x10001"])
def test_a_size_out_of_range_is_one_error(clean_log, tmp_path, size):
    out = tmp_path / "x.png"
    r = timeline_cmd(clean_log, "-o", str(out), "--schema=", "--size", size)
    assert r.returncode == 2
    first = r.stderr.splitlines()[0]
    assert first == "vyrbinlog: argument --size: '%s': each side must be 100 to 10000 pixels" % size
    assert "Traceback" not in r.stderr and not out.exists()


def test_times_past_9999_from_the_function(tmp_path):
    # The function too, into pyplot's figure: the axis labels its dates.
    path = tmp_path / "late.vbl"
    path.write_bytes(late_log())
    d = plot.timeline(vyrbinlog.read(str(path)), clock="stored")
    d.figure.canvas.draw()
    lo, hi = d.lanes.get_xlim()
    labels = [t.get_text() for t in d.lanes.get_xticklabels() if t.get_text() and lo <= t.get_position()[0] <= hi]
    years = [int(t.split("-")[0]) for t in labels]
    assert min(years) <= 2100 and max(years) >= 10000
    # Whole years, on a span of thousands of them.
    assert len(labels) >= 3 and all(t.endswith("-01-01") for t in labels), labels


# --- many records, many types ------------------------------------------------

def many_types(tmp_path, types=300):
    """types record types over an hour, type t with 1 + 600 // t records,
    and a schema naming type t "tNNN"."""
    parts = []
    for t in range(1, types + 1):
        n = 1 + 600 // t
        parts += [(int(T0 + (k * 3_600_000) // n + t), t) for k in range(n)]
    parts.sort()
    path = tmp_path / "many.vbl"
    path.write_bytes(b"".join(record(t, b"", b"", 1000 + (utc - T0), utc) for utc, t in parts))
    schema = tmp_path / "many.schema"
    schema.write_text("".join("type %d t%03d: v u8\n" % (t, t) for t in range(1, types + 1)))
    return str(path), str(schema), parts


def test_many_types_are_grouped_in_an_other_lane(tmp_path):
    path, schema, parts = many_types(tmp_path)
    fig = plt.figure(figsize=(16, 9), dpi=100, layout="constrained")
    d = plot.timeline(vyrbinlog.read(path, schema=schema), ax=fig.add_subplot())
    fig.canvas.draw()
    ax = d.lanes
    labels = lane_names([t.get_text() for t in ax.get_yticklabels()])
    # As many lanes as the height labels, the most frequent types, then
    # "other" with the rest.
    assert 10 <= len(labels) < 60
    kept = len(labels) - 1
    assert labels[:-1] == ["t%03d" % t for t in range(1, kept + 1)]
    assert labels[-1] == "other (%d types)" % (300 - kept)
    # The labels do not run into each other.
    boxes = [t.get_window_extent() for t in ax.get_yticklabels()]
    assert not any(a.overlaps(b) for a, b in zip(boxes, boxes[1:]))
    # Every record is drawn once: the other lane sums the rest.
    lanes = shown(ax)
    other = lanes[len(labels) - 1]
    total = other["rate"].sum() if "edges" in other else len(all_times(other))
    assert total == sum(1 for _, t in parts if t > kept)


def test_types_choose_the_lanes(tmp_path):
    path, schema, parts = many_types(tmp_path)
    out = tmp_path / "x.svg"
    r = timeline_cmd(path, "--schema", schema, "--types", "7,t003,250", "-o", str(out))
    assert (r.returncode, r.stderr) == (0, "")
    assert lane_names(svg_texts(out, "ytick_")) == ["t007", "t003", "t250", "other (297 types)"]
    d = plot.timeline(vyrbinlog.read(path, schema=schema), types=[250])
    lanes = shown(d.lanes)
    assert all_times(lanes[0]) == [utc for utc, t in parts if t == 250]
    r = timeline_cmd(path, "--schema", schema, "--types", "t999", "-o", str(out))
    assert r.returncode == 2
    assert r.stderr.startswith("vyrbinlog: --types: no records of a type named 't999'")


def test_labels_at_one_spot_do_not_overlap(tmp_path):
    # Three garbage regions between two records, and clock jumps at the
    # record after them and the next, a second apart in an hour.
    def r(k, mono, utc):
        return record(1, b"", bytes([k % 256]), mono, utc)

    garbage = b"\xff" * 24
    data = (b"".join(r(k, 1000 + k * 1000, T0 + k * 1000) for k in range(10)) + garbage + r(10, 11000, T0 + 10000)
            + garbage + r(11, 12000, T0 + 11000) + garbage
            + r(12, 13000, T0 + 600_000) + r(13, 14000, T0 + 3_000_000)
            + b"".join(r(14 + k, 15000 + k * 1000, T0 + 3_001_000 + k * 1000) for k in range(3000)))
    path = tmp_path / "spot.vbl"
    path.write_bytes(data)
    for size in ((16, 9), (8, 3)):
        fig = plt.figure(figsize=size, dpi=100, layout="constrained")
        log = vyrbinlog.read(str(path))
        d = plot.timeline(log, ax=fig.add_subplot(), clock="stored")
        fig.canvas.draw()
        texts = [t for t in d.lanes.texts if t.get_visible() and t.get_gid() in ("jump label", "damage label")]
        boxes = [t.get_window_extent() for t in texts]
        for i, a in enumerate(boxes):
            for b in boxes[i + 1:]:
                assert not a.overlaps(b), [t.get_text() for t in texts]
        # What the labels tell covers every damaged region and jump.
        said = " | ".join(t.get_text() for t in texts)
        assert len(log.damage()) == 3 and len(d.lanes.lines) > 0
        told = sum(int(w.split()[0]) if w.split()[0].isdigit() else 1 for w in said.split(" | ")
                   if "damaged" in w or "garbage" in w)
        assert told == 3, said
