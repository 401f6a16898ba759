"""Pictures of vyrbinlog files with matplotlib.

``timeline(log)`` draws the records of a ``Log`` over wall-clock time: one
lane per record type, the boots as shaded spans, the moments the wall clock
was set, the damaged regions, and on request one numeric field of a type as
a line on an axis of its own below the lanes.

matplotlib is imported when a picture is drawn, not with the module, so
that ``import vyrbinlog`` works without it.
"""

from typing import NamedTuple, Optional

import numpy as np
import pandas as pd

__all__ = ["Timeline", "timeline", "parse_field"]

# Lanes are at y = 0, 1, 2 ... from the top; each record is a tick this tall.
_TICK = 0.7
# Text for the boots and damaged regions only up to this many, so that a
# long history stays readable.
_MAX_LABELS = 24
_DAY_MS = 86400000
# A lane of more records than this keeps one per 1/_BINS of the time axis:
# far finer than a pixel, and a million records draw in a moment.
_DENSE = 20000
_BINS = 16384


class Timeline(NamedTuple):
    """What ``timeline`` drew: the figure, the axes of the lanes and the
    axes of the field's line (None without a field)."""

    figure: object
    lanes: object
    field: Optional[object]


def parse_field(text):
    """Splits ``TYPE.FIELD`` (``reading.celsius``) into the type's schema
    name and the field's name; ValueError when it is not of that form."""
    name, dot, field = str(text).partition(".")
    if not name or not dot or not field:
        raise ValueError("%r is not TYPE.FIELD (a type's schema name, a dot and one of its fields)" % text)
    return name, field


def timeline(log, ax=None, field=None, *, clock="corrected", title=None, jump_ms=None):
    """Draws ``log`` (from ``vyrbinlog.read``) and returns a ``Timeline``.

    ax:    the Axes to draw the lanes in; None makes a figure with pyplot.
           With a field, the field's axis takes the lower third of ax's
           place in its figure.
    field: ``"TYPE.FIELD"`` (``"reading.celsius"``), a numeric field of a
           type the schema names, drawn as a line over the same time axis.
    clock: ``"corrected"`` places the records whose time the corrected
           clock estimates (those written before a boot's forward clock
           jumps, a clock set late by the network) at the times
           ``vyrbinlog dump --clock=corrected`` prints, drawn paler;
           ``"stored"`` places every record at its stored time. Every
           clock jump is marked.
    title: the picture's title; None for a summary of the log.
    jump_ms: what counts as a clock jump, as the tool's --jump-threshold
           (None: the tool's default, 2000 ms).

    ValueError for a field that is not a numeric field of a named type,
    or for another clock.
    """
    if clock not in ("corrected", "stored"):
        raise ValueError("clock must be 'corrected' or 'stored', not %r" % (clock,))
    parsed = parse_field(field) if field is not None else None
    view = _View(log, clock, jump_ms)
    values = view.field_values(*parsed) if parsed else None

    lanes_ax, field_ax = _axes(ax, parsed is not None)
    _draw_lanes(lanes_ax, view)
    _draw_boots(lanes_ax, view, labels=True)
    _draw_jumps(lanes_ax, view, labels=True)
    _draw_damage(lanes_ax, view)
    if field_ax is not None:
        _draw_boots(field_ax, view, labels=False)
        _draw_jumps(field_ax, view, labels=False)
        _draw_field(field_ax, view, field, values)
    _time_axis(lanes_ax, field_ax, view)
    _legend(lanes_ax, view)
    lanes_ax.set_title(view.summary() if title is None else title, loc="left", fontsize="medium", pad=16)
    return Timeline(lanes_ax.figure, lanes_ax, field_ax)


class _View:
    """The log as the picture needs it: one row per record with its lane,
    its boot and the time it is drawn at, the boots, jumps and damage."""

    def __init__(self, log, clock, jump_ms):
        from . import DEFAULT_JUMP_MS

        jump_ms = DEFAULT_JUMP_MS if jump_ms is None else jump_ms
        # The corrected clock is the module's, as dump --clock=corrected.
        self.records = log.to_pandas(clock=clock, jump_ms=jump_ms)
        self.boots = log.boots(jump_ms)
        self.damage = list(log.damage())
        self.log = log
        df = self.records
        self.lane_types = sorted(int(t) for t in pd.unique(df["type"]))
        self.lane_names = [_lane_name(df, t) for t in self.lane_types]
        self.files = _file_order(log, df)
        key = _keys(self.files, df["file"], df["offset"])
        self.boot_index = _boot_index(self.files, self.boots, key)
        self.utc = df["utc_ms"].to_numpy(dtype=np.int64)
        self.estimated = np.zeros(len(df), dtype=bool)
        if clock == "corrected":
            self.estimated = df["estimated"].to_numpy(dtype=bool)
            # utc holds the estimates; NaT (past 2262) keeps the stored time.
            ns = df["utc"].array.asi8
            take = self.estimated & (ns != np.iinfo(np.int64).min)
            self.utc[take] = ns[take] // 1_000_000
        self.jumps = _jumps(self.files, log.clock_jumps(jump_ms), key)
        self.when = _date_num(self.utc)

    def field_values(self, name, field):
        """The rows of the records of type NAME that hold FIELD, and its
        values as floats."""
        rows = np.flatnonzero((self.records["name"] == name).to_numpy())
        if len(rows) == 0:
            known = sorted(n for n in pd.unique(self.records["name"].dropna()))
            raise ValueError("no records of a type named %r (the schema's names in the log: %s)"
                             % (name, ", ".join(known) if known else "none; is a schema given?"))
        table = self.log.table(name)
        columns = self.log.field_columns(name)
        if field not in columns:
            raise ValueError("type %r has no field %r (its fields: %s)" % (name, field, ", ".join(columns)))
        column = table[columns[field]]
        if column.dtype == bool or not pd.api.types.is_numeric_dtype(column):
            raise ValueError("field %s.%s is not a number" % (name, field))
        rows = _table_rows(self.files, self.records, rows, table)
        return rows, column.to_numpy(dtype=float)

    def summary(self):
        files = pd.unique(self.records["file"]) if len(self.records) else []
        where = ", ".join(str(f) for f in files[:3]) + (" ..." if len(files) > 3 else "")
        parts = [_count(len(self.records), "record"), _count(len(self.boots), "boot"),
                 _count(len(self.jumps), "clock jump"), _count(len(self.damage), "damaged region")]
        return (where + ": " if where else "") + ", ".join(parts)


def _count(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def _lane_name(df, log_type):
    """The type's schema names (several when descriptions tell lines of one
    number apart), or "type N"."""
    names = pd.unique(df.loc[df["type"] == log_type, "name"].dropna())
    return ", ".join(str(n) for n in names) if len(names) else "type %d" % log_type


def _file_order(log, df):
    """The files in the order given, which is the history's (a boot's
    records are in that order, also when the log was merged)."""
    order = {}
    for f in list(getattr(log, "files", [])) + list(pd.unique(df["file"])):
        order.setdefault(f, len(order))
    return order


# A record's place in the history as one number: file, then offset.
_FILE_SHIFT = np.int64(1) << 48


def _keys(files, file_col, offsets):
    rank = pd.Series(np.asarray(file_col, dtype=object)).map(files).to_numpy(dtype=np.int64)
    return rank * _FILE_SHIFT + np.asarray(offsets, dtype=np.int64)


def _key(files, file, offset):
    return np.int64(files[file]) * _FILE_SHIFT + np.int64(offset)


def _find(keys, wanted):
    """The first row of keys holding each wanted key, -1 where none does."""
    wanted = np.asarray(wanted, dtype=np.int64)
    if len(keys) == 0:
        return np.full(len(wanted), -1, dtype=np.int64)
    order = np.argsort(keys, kind="stable")
    at = order[np.minimum(np.searchsorted(keys[order], wanted), len(keys) - 1)]
    return np.where(keys[at] == wanted, at, -1)


def _boot_index(files, boots, key):
    if len(boots) == 0:
        return np.zeros(len(key), dtype=np.int64)
    starts = np.asarray([_key(files, f, o) for f, o in zip(boots["first_file"], boots["first_offset"])])
    return np.maximum(np.searchsorted(starts, key, side="right") - 1, 0)


def _jumps(files, jumps, key):
    """Every clock jump: the row of the record after it and its step."""
    rows = _find(key, [_key(files, f, int(o)) for f, o in zip(jumps["file"], jumps["offset"])])
    return [{"row": int(at) if at >= 0 else None, "ms": int(ms)} for at, ms in zip(rows, jumps["step_ms"])]


def _table_rows(files, records, rows, table):
    """The rows of records that the rows of table (from Log.table) are:
    the records of the type, less those that do not fit it."""
    if len(rows) == len(table):
        return rows
    mine = records.iloc[rows]
    if "file" in table:
        theirs = _keys(files, table["file"], table["offset"])
    else:
        theirs = _keys(files, mine["file"].iloc[:1].repeat(len(table)), table["offset"])
    return rows[_find(_keys(files, mine["file"], mine["offset"]), theirs)]


def _date_num(utc_ms):
    """Epoch milliseconds as matplotlib's date numbers (days since 1970)."""
    import matplotlib.dates as mdates

    epoch = np.datetime64(mdates.get_epoch(), "ms").astype(np.int64)
    return (np.asarray(utc_ms, dtype=np.int64) - epoch) / _DAY_MS


def _axes(ax, with_field):
    """The lanes' axes and the field's (or None)."""
    if ax is None:
        import matplotlib.pyplot as plt

        fig = plt.figure(figsize=(12, 6.75), layout="constrained")
        if not with_field:
            return fig.add_subplot(), None
        lanes, below = fig.subplots(2, 1, sharex=True, height_ratios=[2, 1])
        return lanes, below
    if not with_field:
        return ax, None
    cell = ax.get_subplotspec() if hasattr(ax, "get_subplotspec") else None
    if cell is not None:
        inner = cell.subgridspec(2, 1, height_ratios=[2, 1], hspace=0.05)
        ax.set_subplotspec(inner[0])
        return ax, ax.figure.add_subplot(inner[1], sharex=ax)
    from mpl_toolkits.axes_grid1 import make_axes_locatable

    return ax, make_axes_locatable(ax).append_axes("bottom", size="50%", pad=0.3, sharex=ax)


def _colors(n):
    import matplotlib

    # tab10 without its red and purple, which mark damage and clock jumps.
    tab10 = matplotlib.colormaps["tab10"].colors
    cycle = [tab10[i] for i in (0, 1, 2, 5, 6, 8, 9, 7)]
    return [cycle[i % len(cycle)] for i in range(n)]


def _draw_lanes(ax, view):
    df = view.records
    lane = np.searchsorted(np.asarray(view.lane_types, dtype=np.int64), df["type"].to_numpy(dtype=np.int64))
    colors = _colors(len(view.lane_types))
    n = len(view.lane_types) + (1 if view.damage else 0)
    for est, alpha in ((False, 1.0), (True, 0.35)):
        mask = view.estimated == est
        if not mask.any():
            continue
        positions = [_thin(view.when[mask & (lane == i)], view.when) for i in range(len(view.lane_types))]
        keep = [i for i, p in enumerate(positions) if len(p)]
        # One collection per lane, rasterized: a day of records is one image
        # in an SVG, not thousands of paths.
        # A lane of few records gets wider ticks, so that each one shows.
        widths = [0.8 if len(positions[i]) > 200 else 1.6 for i in keep]
        for coll in ax.eventplot([positions[i] for i in keep], lineoffsets=keep, linelengths=_TICK,
                                 linewidths=widths, colors=[colors[i] for i in keep], alpha=alpha):
            coll.set_rasterized(True)
            coll.set_gid("estimated" if est else "records")
    labels = list(view.lane_names) + (["damaged"] if view.damage else [])
    ax.set_yticks(range(n), labels)
    ax.set_ylim(max(n, 1) - 0.5, -0.5)
    ax.tick_params(axis="y", length=0)
    for i in range(1, n):
        ax.axhline(i - 0.5, color="0.85", linewidth=0.6, zorder=0)
    if len(df) == 0:
        ax.text(0.5, 0.5, "no records", transform=ax.transAxes, ha="center", va="center")


def _thin(when, everything):
    """when, or for a dense lane the first of its times in each of _BINS
    equal parts of the whole time range."""
    if len(when) <= _DENSE:
        return when
    lo, hi = everything.min(), everything.max()
    width = (hi - lo) / _BINS or 1.0
    _, first = np.unique(np.minimum(np.floor((when - lo) / width), _BINS - 1), return_index=True)
    return when[np.sort(first)]


def _boot_spans(view):
    """(first, last) date numbers of each boot's records as drawn."""
    if len(view.when) == 0:
        return []
    span = pd.Series(view.when).groupby(view.boot_index).agg(["min", "max"])
    return list(zip(span.index, span["min"], span["max"]))


def _draw_boots(ax, view, labels):
    spans = _boot_spans(view)
    for k, (b, lo, hi) in enumerate(spans):
        ax.axvspan(lo, hi, color="tab:blue" if k % 2 == 0 else "tab:green", alpha=0.07, linewidth=0, zorder=0)
        ax.axvline(lo, color="0.55", linewidth=0.8, zorder=1)
        if labels and len(spans) <= _MAX_LABELS:
            ax.text(lo, 1.0, " boot %d" % (b + 1), transform=ax.get_xaxis_transform(), ha="left", va="bottom",
                    fontsize="small", color="0.35", clip_on=False)


def _draw_jumps(ax, view, labels):
    jumps = [j for j in view.jumps if j["row"] is not None]
    for j in jumps:
        when = view.when[j["row"]]
        ax.axvline(when, color="tab:purple", linestyle="--", linewidth=1.2 if len(jumps) <= _MAX_LABELS else 0.6,
                   zorder=3)
        if labels and len(jumps) <= _MAX_LABELS:
            ax.annotate("clock %s" % _step_text(j["ms"]), (when, 1.0), xycoords=ax.get_xaxis_transform(),
                        xytext=(3, -3), textcoords="offset points", rotation=90, ha="left", va="top",
                        fontsize="small", color="tab:purple")


def _step_text(ms):
    """+55.4 years, -3 h, +12 min, +4.0 s."""
    sign = "+" if ms >= 0 else "-"
    v = abs(ms) / 1000.0
    for unit, size in (("years", 365.25 * 86400), ("days", 86400), ("h", 3600), ("min", 60)):
        if v >= size:
            return "%s%.1f %s" % (sign, v / size, unit)
    return "%s%.1f s" % (sign, v)


def _damage_places(view):
    """For each damaged region, the row of the record before it in its file
    (the first record after it when none comes before), or None."""
    df = view.records
    places = []
    by_file = {f: (np.flatnonzero((df["file"] == f).to_numpy())) for f in pd.unique(df["file"])}
    for d in view.damage:
        rows = by_file.get(d.file)
        if rows is None or len(rows) == 0:
            places.append(None)
            continue
        offsets = df["offset"].to_numpy()[rows]
        i = np.searchsorted(offsets, d.offset) - 1
        places.append(int(rows[max(i, 0)]))
    return places


def _draw_damage(ax, view):
    if not view.damage:
        return
    lane = len(view.lane_types)
    places = [(d, r) for d, r in zip(view.damage, _damage_places(view)) if r is not None]
    when = np.asarray([view.when[r] for _, r in places])
    ax.scatter(when, np.full(len(when), lane), marker="X", s=60, color="tab:red", zorder=4, label="_damage")
    for (d, _), w in zip(places, when):
        ax.axvline(w, color="tab:red", linewidth=0.8, alpha=0.6, zorder=2)
        if len(places) <= _MAX_LABELS:
            ax.annotate("%s, %s" % (d.kind, _count(d.length, "byte")), (w, lane), xytext=(6, 0),
                        textcoords="offset points", va="center", fontsize="small", color="tab:red")


def _draw_field(ax, view, field, values):
    rows, v = values
    when = view.when[rows]
    # A reboot leaves a gap in the line rather than a slope across it.
    boot = view.boot_index[rows]
    cut = np.flatnonzero(np.diff(boot) != 0) + 1
    ax.plot(np.insert(when, cut, np.nan), np.insert(v, cut, np.nan), linewidth=0.9, color="tab:orange",
            label=field)
    ax.set_ylabel(field)
    ax.grid(True, color="0.9", linewidth=0.6)


def _time_axis(lanes_ax, field_ax, view):
    import matplotlib.dates as mdates

    bottom = field_ax if field_ax is not None else lanes_ax
    locator = mdates.AutoDateLocator()
    bottom.xaxis.set_major_locator(locator)
    bottom.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    bottom.set_xlabel("wall-clock time (UTC)")
    if field_ax is not None:
        lanes_ax.tick_params(axis="x", labelbottom=False)
    if len(view.when):
        lo, hi = float(view.when.min()), float(view.when.max())
        pad = max((hi - lo) * 0.01, 1.0 / 86400)
        lanes_ax.set_xlim(lo - pad, hi + pad)


def _legend(ax, view):
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    handles = [Patch(color="tab:blue", alpha=0.15, label="boot")]
    if any(j["row"] is not None for j in view.jumps):
        handles.append(Line2D([], [], color="tab:purple", linestyle="--", label="clock set"))
    if view.estimated.any():
        handles.append(Line2D([], [], color="0.4", alpha=0.35, linewidth=3, label="time estimated (clock not set)"))
    if view.damage:
        handles.append(Line2D([], [], color="tab:red", marker="X", linestyle="", label="damaged region"))
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize="small", frameon=False)
