"""Pictures of vyrbinlog files with matplotlib.

``timeline(log)`` draws the records of a ``Log`` over wall-clock time: one
lane per record type, the boots as shaded spans, the moments the wall clock
was set, the damaged regions, and on request one numeric field of a type as
a line on an axis of its own below the lanes.

A lane whose ticks would run together (more records than pixel columns can
show one by one) shows its rate instead: the records in each pixel column
of the time axis, as a filled step line scaled to the lane's busiest
column, whose count the lane's label gives. Past the number of lanes the
picture's height can label, the most frequent types get lanes and the rest
are summed in one "other" lane (``types=`` chooses the lanes). Labels of
clock jumps and damaged regions that would overlap are merged or moved.

Only the columns drawn are built (the records' types and drawn times, the
boots), about 15 bytes a record besides the Log's own index.

matplotlib is imported when a picture is drawn, not with the module, so
that ``import vyrbinlog`` works without it; pandas is needed only for a
field's line.
"""

from typing import NamedTuple, Optional

import numpy as np

__all__ = ["Timeline", "timeline", "parse_field", "parse_types"]

# Lanes are at y = 0, 1, 2 ... from the top; each record is a tick this tall,
# and a rate this high at the busiest pixel column.
_TICK = 0.7
# Text for the boots, clock jumps and damaged regions only up to this many
# of each, so that a long history stays readable.
_MAX_LABELS = 24
_DAY_MS = 86400000
# A lane keeps its ticks while it has at most this many records, or while
# nearly all of them (but a tenth) have a pixel column to themselves, with
# empty columns beside it.
_FEW = 50
_CROWDED = 0.1
# A lane's label needs this many pixels of height; fewer lanes than that
# are not drawn, the rest go to "other".
_LANE_PX = 20
# Records are counted into pixel columns this many at a time, so that the
# work arrays stay small.
_CHUNK = 1 << 21
# matplotlib's dates end with year 9999; later times get an axis of their own.
_LAST_DATE_MS = 253402300799999
# Behind a label drawn over records: readable, the records still seen.
_BACK = {"boxstyle": "square,pad=0.1", "facecolor": "white", "edgecolor": "none", "alpha": 0.75}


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


def parse_types(text):
    """Splits ``1,2,reading`` into type numbers (ints) and schema names;
    ValueError for an empty item or a number past 65535."""
    items = []
    for item in str(text).split(","):
        item = item.strip()
        if not item:
            raise ValueError("%r is not a list of type numbers or names (1,2,reading)" % text)
        if item.isdigit():
            if int(item) > 65535:
                raise ValueError("type %s is past 65535" % item)
            items.append(int(item))
        else:
            items.append(item)
    return items


def timeline(log, ax=None, field=None, *, clock="corrected", title=None, jump_ms=None, types=None, _view=None):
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
    title: the picture's title; None for a summary of the log. Drawn as
           given (a ``$`` is a dollar sign, not math).
    jump_ms: what counts as a clock jump, as the tool's --jump-threshold
           (None: the tool's default, 2000 ms).
    types: the lanes, as type numbers or schema names (a list, or text
           such as ``"1,2,reading"``), in this order; the records of every
           other type are summed in one "other" lane. None: a lane per
           type while the height can label them, else the most frequent
           ones and "other".

    ValueError for a field that is not a numeric field of a named type, a
    name in types that no record has, or another clock.
    """
    if clock not in ("corrected", "stored"):
        raise ValueError("clock must be 'corrected' or 'stored', not %r" % (clock,))
    parsed = parse_field(field) if field is not None else None
    if isinstance(types, str):
        types = parse_types(types)
    # _view: the columns read already, by prepare() (the command reads them
    # while matplotlib is imported).
    view = _view if _view is not None else prepare(log, clock, jump_ms)
    chosen = view.resolve_types(types) if types is not None else None
    values = view.field_values(*parsed) if parsed else None

    lanes_ax, field_ax = _axes(ax, parsed is not None)
    view.choose_lanes(chosen, _room(lanes_ax, bool(view.damage)))
    _time_axis(lanes_ax, field_ax, view)
    _lane_axis(lanes_ax, view)
    _draw_boots(lanes_ax, view, labels=True)
    _draw_jumps(lanes_ax, view, labels=True)
    _draw_damage(lanes_ax, view)
    if field_ax is not None:
        _draw_boots(field_ax, view, labels=False)
        _draw_jumps(field_ax, view, labels=False)
        _draw_field(field_ax, view, field, values)
    _legend(lanes_ax, view)
    fig = lanes_ax.figure
    # A title wider than the figure would leave the axes no room.
    chars = max(int(fig.get_figwidth() * fig.dpi / 7.5), 20)
    lanes_ax.set_title(_plain(view.summary(chars) if title is None else title), loc="left", fontsize="medium",
                       pad=16, parse_math=False)
    # The records need the axes' width in pixels: lay the figure out first.
    renderer = _layout(lanes_ax.figure)
    _draw_lanes(lanes_ax, view, renderer)
    _untangle(lanes_ax, view, renderer)
    return Timeline(lanes_ax.figure, lanes_ax, field_ax)


def prepare(log, clock="corrected", jump_ms=None):
    """The columns timeline() draws, read from log: needs numpy only."""
    return _View(log, clock, jump_ms)


class _View:
    """The log as the picture needs it: per record its type, the time it is
    drawn at and its boot; the boots, jumps and damage."""

    def __init__(self, log, clock, jump_ms):
        from . import DEFAULT_JUMP_MS

        jump_ms = DEFAULT_JUMP_MS if jump_ms is None else jump_ms
        self.log = log
        core = log._core
        # The corrected clock is the module's, as dump --clock=corrected.
        cols = _checked(core.timeline, int(jump_ms), clock == "corrected")
        self.type = cols["type"]
        self.when_ms = cols["when_ms"]
        self.estimated = cols.get("estimated")
        if self.estimated is not None and not self.estimated.any():
            self.estimated = None
        self.boot_starts = _keys(cols["boot_file"], cols["boot_offset"])
        # Each boot's earliest and latest time drawn, in milliseconds.
        self.boot_ms = [(b, int(lo), int(hi))
                        for b, (lo, hi) in enumerate(zip(cols["boot_first_ms"], cols["boot_last_ms"])) if lo <= hi]
        self.names = {int(t): list(n) for t, n in cols["names"].items()}
        self.counts = cols["type_counts"].astype(np.int64)
        self.present = np.flatnonzero(self.counts)
        self.jumps = [{"row": int(r), "ms": int(ms)} for r, ms in zip(cols["jump_row"], cols["jump_ms"])]
        self.damage = list(log.damage())
        raw = core.damage()
        self.damage_rows = _rows(core, [d[0] for d in raw], [d[1] for d in raw])
        if len(self.when_ms):
            self.lo_ms, self.hi_ms = int(self.when_ms.min()), int(self.when_ms.max())
        self.lanes = []  # (label, [types]) from the top
        self.other = []

    @property
    def boot_spans(self):
        """(boot, first, last) as date numbers."""
        return [(b, float(_date_num(lo)), float(_date_num(hi))) for b, lo, hi in self.boot_ms]

    def lane_name(self, t):
        """The type's schema names (several when descriptions tell lines of
        one number apart), or "type N"."""
        names = self.names.get(int(t))
        return ", ".join(names) if names else "type %d" % t

    def resolve_types(self, types):
        """The type numbers of types (numbers or schema names), in order."""
        by_name = {}
        for t, names in self.names.items():
            for n in names:
                by_name.setdefault(n, []).append(t)
        out = []
        for item in types:
            if isinstance(item, (int, np.integer)):
                if not 0 <= item <= 65535:
                    raise ValueError("type %d is not a type number (0 to 65535)" % item)
                found = [int(item)]
            elif item in by_name:
                found = by_name[item]
            else:
                known = sorted(by_name)
                raise ValueError("no records of a type named %r (the schema's names in the log: %s)"
                                 % (item, ", ".join(known) if known else "none; is a schema given?"))
            out.extend(t for t in found if t not in out)
        return out

    def choose_lanes(self, chosen, room):
        present = [int(t) for t in self.present]
        if chosen is None:
            if len(present) <= room:
                chosen = present
            else:
                # The most frequent types, shown in the order of their numbers.
                busiest = sorted(present, key=lambda t: (-int(self.counts[t]), t))[:max(room - 1, 1)]
                chosen = sorted(busiest)
        self.lanes = [(self.lane_name(t), [t]) for t in chosen]
        taken = set(chosen)
        self.other = [t for t in present if t not in taken]
        if self.other:
            self.lanes.append(("other (%s)" % _count(len(self.other), "type"), self.other))

    def field_values(self, name, field):
        """The rows of the records of type NAME that hold FIELD, and its
        values as floats."""
        import pandas as pd

        if not any(name in n for n in self.names.values()):
            known = sorted({x for n in self.names.values() for x in n})
            raise ValueError("no records of a type named %r (the schema's names in the log: %s)"
                             % (name, ", ".join(known) if known else "none; is a schema given?"))
        table = self.log.table(name)
        columns = self.log.field_columns(name)
        if field not in columns:
            raise ValueError("type %r has no field %r (its fields: %s)" % (name, field, ", ".join(columns)))
        column = table[columns[field]]
        if column.dtype == bool or not pd.api.types.is_numeric_dtype(column):
            raise ValueError("field %s.%s is not a number" % (name, field))
        files = np.zeros(len(table), dtype=np.int64)
        if "file" in table.columns and len(self.log.files) > 1:
            f = table["file"]
            if isinstance(f.dtype, pd.CategoricalDtype):
                files = f.cat.codes.to_numpy(dtype=np.int64)
            else:
                first = {}
                for i, name_ in enumerate(self.log.files):
                    first.setdefault(name_, i)
                files = f.map(first).to_numpy(dtype=np.int64)
        offsets = table["offset"].to_numpy(dtype=np.int64)
        rows = _rows(self.log._core, files, offsets)
        boots = np.searchsorted(self.boot_starts, _keys(files, offsets), side="right")
        return rows, column.to_numpy(dtype=float), boots

    def summary(self, chars=None):
        """The files and counts, in at most about `chars` characters: the
        files' names without their directories, or fewer of them, when the
        paths do not fit."""
        import os

        files = [str(f) for f in self.log.files]
        parts = ", ".join([_count(len(self.type), "record"), _count(len(self.boot_ms), "boot"),
                           _count(len(self.jumps), "clock jump"), _count(len(self.damage), "damaged region")])
        room = None if chars is None else chars - len(parts) - 2
        for names in (files, [os.path.basename(f) or f for f in files]):
            for k in range(min(len(names), 3), 0, -1):
                where = ", ".join(names[:k]) + (" ..." if len(names) > k else "")
                if room is None or len(where) <= room:
                    return where + ": " + parts
        return parts


def _checked(f, *args):
    """A call of the Log's core, with its errors as the module gives them."""
    from . import _vyrbinlog, _os_error

    try:
        return f(*args)
    except _vyrbinlog._FileError as e:
        raise _os_error(*e.args) from None


def _rows(core, files, offsets):
    if len(offsets) == 0:
        return np.zeros(0, dtype=np.int64)
    return np.asarray(_checked(core.rows_near, [int(f) for f in files], [int(o) for o in offsets]),
                      dtype=np.int64)


def _keys(files, offsets):
    """Places in the history (the files in the order given) as numbers that
    sort as the places do."""
    return (np.asarray(files, dtype=np.int64) << 48) + np.asarray(offsets, dtype=np.int64)


def _count(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def _plain(text):
    """Text that any backend can write: a file name's bytes that are not
    UTF-8 (surrogate escapes) as \\xNN."""
    return str(text).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def _date_num(utc_ms):
    """Epoch milliseconds as matplotlib's date numbers (days since its
    epoch, 1970 unless changed)."""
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


def _room(ax, damage):
    """How many lanes of types the axes' height can label."""
    fig = ax.figure
    # Before the layout: most of the axes' place (the title, the time axis
    # and the margins take the rest).
    px = ax.get_position().height * fig.get_figheight() * fig.dpi * 0.9
    return max(int(px // _LANE_PX) - (1 if damage else 0), 2)


def _layout(fig):
    """Lays the figure out as it will be drawn; its renderer."""
    fig.draw_without_rendering()
    get = getattr(fig, "_get_renderer", None)
    return get() if get is not None else fig.canvas.get_renderer()


def _colors(n):
    import matplotlib

    # tab10 without its red and purple, which mark damage and clock jumps.
    tab10 = matplotlib.colormaps["tab10"].colors
    cycle = [tab10[i] for i in (0, 1, 2, 5, 6, 8, 9, 7)]
    return [cycle[i % len(cycle)] for i in range(n)]


def _lane_count(view):
    return len(view.lanes) + (1 if view.damage else 0)


def _lane_axis(ax, view):
    n = _lane_count(view)
    # A lane that may show its rate has a second line for its scale: the
    # layout makes room for it.
    labels = [name + ("  ≤%d" % view.counts[ts].sum() if view.counts[ts].sum() > _FEW else "")
              for name, ts in view.lanes]
    labels += ["damaged"] if view.damage else []
    ax.set_yticks(range(n), labels)
    ax.set_ylim(max(n, 1) - 0.5, -0.5)
    ax.tick_params(axis="y", length=0)
    for i in range(1, n):
        ax.axhline(i - 0.5, color="0.85", linewidth=0.6, zorder=0)
    if len(view.type) == 0:
        ax.text(0.5, 0.5, "no records", transform=ax.transAxes, ha="center", va="center")


def _lane_of(view):
    """A table from type number to lane, and the lane of "other" (or -1)."""
    lut = np.full(65536, -1, dtype=np.int16)
    for i, (_, ts) in enumerate(view.lanes):
        lut[ts] = i
    return lut


def _columns(view, lut, lanes, columns, x0_ms, x1_ms):
    """Per lane, the records in each of `columns` equal parts of
    [x0_ms, x1_ms): two arrays (stored or corrected times; estimated)."""
    span = max(x1_ms - x0_ms, 1)
    size = lanes * columns
    # Type and estimate to the first key of its lane's columns, in one look-up.
    first = np.where(lut >= 0, lut, 0).astype(np.int64) * columns
    first = np.concatenate((first, first + size))
    total = np.zeros(2 * size, dtype=np.int64)
    for at in range(0, len(view.type), _CHUNK):
        part = slice(at, at + _CHUNK)
        key = view.type[part].astype(np.int64)
        if view.estimated is not None:
            key += view.estimated[part] * 65536
        key = first[key]
        col = view.when_ms[part] - x0_ms
        col *= columns
        col //= span
        np.clip(col, 0, columns - 1, out=col)
        key += col
        total += np.bincount(key, minlength=2 * size)
    return total.reshape(2, lanes, columns)


def _crowded(counts):
    """The records of a lane that share a pixel column or touch another's."""
    occupied = counts > 0
    alone = (counts == 1) & ~np.concatenate(([False], occupied[:-1])) & ~np.concatenate((occupied[1:], [False]))
    return int(counts.sum() - alone.sum())


def _draw_lanes(ax, view, renderer):
    from matplotlib.patches import StepPatch

    if not view.lanes:
        return
    columns = max(int(round(ax.get_window_extent(renderer).width)), 1)
    x0, x1 = ax.get_xlim()
    epoch = float(_date_num(0))
    x0_ms, x1_ms = int(np.floor((x0 - epoch) * _DAY_MS)), int(np.ceil((x1 - epoch) * _DAY_MS))
    lut = _lane_of(view)
    counts = _columns(view, lut, len(view.lanes), columns, x0_ms, x1_ms)
    both = counts[0] + counts[1]
    colors = _colors(len(view.lanes))
    ticks = [i for i in range(len(view.lanes))
             if both[i].sum() <= _FEW or _crowded(both[i]) <= _CROWDED * both[i].sum()]
    labels = [name for name, _ in view.lanes] + (["damaged"] if view.damage else [])
    if ticks:
        _draw_ticks(ax, view, lut, ticks, colors)
    edges = np.linspace(x0, x1, columns + 1)
    col_ms = (x1_ms - x0_ms) / columns
    for i in range(len(view.lanes)):
        if i in ticks:
            continue
        most = int(both[i].max())
        base = i + _TICK / 2
        stored = base - _TICK * counts[0][i] / most
        # Added as artists: the limits are set, and Axes.stairs would walk
        # every step of the outline to update them.
        ax.add_artist(StepPatch(stored, edges, baseline=base, fill=True, color=colors[i], linewidth=0, gid="rate",
                                zorder=2))
        if counts[1][i].any():
            ax.add_artist(StepPatch(stored - _TICK * counts[1][i] / most, edges, baseline=stored, fill=True,
                                    color=colors[i], alpha=0.35, linewidth=0, gid="rate estimated", zorder=2))
        labels[i] += "  ≤%d" % most
    ax.set_yticks(range(len(labels)), labels)
    if len(ticks) < len(view.lanes):
        bottom = _bottom_axes(ax)
        bottom.set_xlabel("%s  ·  ≤N by a lane: its most records in a pixel column (%s)"
                          % (bottom.get_xlabel(), _span_text(col_ms)))


def _bottom_axes(ax):
    """The axes whose x axis is labelled: ax's or the field's below it."""
    for other in ax.get_shared_x_axes().get_siblings(ax):
        if other is not ax and other.get_xlabel():
            return other
    return ax


def _draw_ticks(ax, view, lut, lanes, colors):
    """The records of the lanes as ticks, one collection per lane."""
    wanted = np.zeros(len(view.lanes) + 1, dtype=bool)
    wanted[lanes] = True
    rows = np.flatnonzero(wanted[lut][view.type])
    lane = lut[view.type[rows]]
    when = _date_num(view.when_ms[rows])
    est = view.estimated[rows] if view.estimated is not None else np.zeros(len(rows), dtype=bool)
    for flag, alpha in ((False, 1.0), (True, 0.35)):
        positions = [when[(est == flag) & (lane == i)] for i in lanes]
        keep = [k for k, p in enumerate(positions) if len(p)]
        if not keep:
            continue
        # Rasterized: many ticks are one image in an SVG, not a path each.
        # A lane of few records gets wider ticks, so that each one shows.
        widths = [0.8 if len(positions[k]) > 200 else 1.6 for k in keep]
        for coll in ax.eventplot([positions[k] for k in keep], lineoffsets=[lanes[k] for k in keep],
                                 linelengths=_TICK, linewidths=widths, colors=[colors[lanes[k]] for k in keep],
                                 alpha=alpha):
            coll.set_rasterized(True)
            coll.set_gid("estimated" if flag else "records")


def _span_text(ms):
    """A pixel column's time: 250 ms, 12 s, 4.5 min, 2.1 h, 3.0 days."""
    v = ms / 1000.0
    for unit, size in (("years", 365.25 * 86400), ("days", 86400), ("h", 3600), ("min", 60)):
        if v >= size:
            return "%.1f %s" % (v / size, unit)
    if v >= 1:
        return "%.0f s" % v if v >= 10 else "%.1f s" % v
    return "%.0f ms" % ms if ms >= 1 else "%.2f ms" % ms


def _draw_boots(ax, view, labels):
    for k, (b, lo, hi) in enumerate(view.boot_spans):
        ax.axvspan(lo, hi, color="tab:blue" if k % 2 == 0 else "tab:green", alpha=0.07, linewidth=0, zorder=0)
        ax.axvline(lo, color="0.55", linewidth=0.8, zorder=1)
        if labels and len(view.boot_spans) <= _MAX_LABELS:
            t = ax.text(lo, 1.0, _boot_text([b]), transform=ax.get_xaxis_transform(), ha="left",
                        va="bottom", fontsize="small", color="0.35", clip_on=False, gid="boot label")
            t.set_in_layout(False)
            t.vyr_items = [b]


def _boot_text(items):
    if len(items) == 1:
        return " boot %d" % (items[0] + 1)
    if len(items) <= 4:
        return " boots " + ", ".join(str(b + 1) for b in sorted(items))
    return " %d boots" % len(items)


def _draw_jumps(ax, view, labels):
    jumps = [j for j in view.jumps if j["row"] is not None]
    whens = _date_num([view.when_ms[j["row"]] for j in jumps])
    for j, when in zip(jumps, whens):
        ax.axvline(when, color="tab:purple", linestyle="--", linewidth=1.2 if len(jumps) <= _MAX_LABELS else 0.6,
                   zorder=3)
        if labels and len(jumps) <= _MAX_LABELS:
            a = ax.annotate("clock %s" % _step_text(j["ms"]), (when, 1.0), xycoords=ax.get_xaxis_transform(),
                            xytext=(3, -3), textcoords="offset points", rotation=90, ha="left", va="top",
                            fontsize="small", color="tab:purple", gid="jump label", zorder=6,
                            bbox=_BACK)
            a.set_in_layout(False)
            a.vyr_items = [j["ms"]]


def _step_text(ms):
    """+55.4 years, -3 h, +12 min, +4.0 s."""
    sign = "+" if ms >= 0 else "-"
    v = abs(ms) / 1000.0
    for unit, size in (("years", 365.25 * 86400), ("days", 86400), ("h", 3600), ("min", 60)):
        if v >= size:
            return "%s%.1f %s" % (sign, v / size, unit)
    return "%s%.1f s" % (sign, v)


def _draw_damage(ax, view):
    if not view.damage:
        return
    lane = len(view.lanes)
    places = [(d, int(r)) for d, r in zip(view.damage, view.damage_rows) if r >= 0]
    when = _date_num([view.when_ms[r] for _, r in places])
    ax.scatter(when, np.full(len(when), lane), marker="X", s=60, color="tab:red", zorder=4, label="_damage")
    for (d, _), w in zip(places, when):
        ax.axvline(w, color="tab:red", linewidth=0.8, alpha=0.6, zorder=2)
        if len(places) <= _MAX_LABELS:
            a = ax.annotate(_damage_text([d]), (w, lane), xytext=(6, 0), textcoords="offset points",
                            va="center", fontsize="small", color="tab:red", gid="damage label", zorder=6,
                            bbox=_BACK)
            a.set_in_layout(False)
            a.vyr_items = [d]


def _damage_text(items):
    if len(items) == 1:
        return "%s, %s" % (items[0].kind, _count(items[0].length, "byte"))
    kinds = sorted({d.kind for d in items})
    return "%d damaged regions (%s), %s" % (len(items), ", ".join(kinds), _count(sum(d.length for d in items), "byte"))


def _jump_text(steps):
    if len(steps) <= 2:
        return "clock " + ", ".join(_step_text(s) for s in steps)
    return "%d clock jumps" % len(steps)


def _untangle(ax, view, renderer):
    """Labels of boots, clock jumps and damaged regions that would overlap
    (each other or a damaged region's cross): each label goes to the first
    free place beside its mark (a jump's on
    either side of its line; a damaged region's right, left, above or below
    its cross); one that finds none is merged into the label before it of
    the same kind (2 clock jumps, 3 damaged regions ...), which is placed
    again, or left out (its mark stays) when that fails too."""
    placed = []

    def box(a):
        return a.get_window_extent(renderer).padded(1.5)

    def place(a, spots):
        for xy, ha in spots:
            if xy is not None:
                a.xyann = xy
                a.set_horizontalalignment(ha)
            b = box(a)
            if not any(b.overlaps(p) for p in placed):
                placed.append(b)
                a.vyr_box = b
                return True
        return False

    def arrange(kind, spots, text):
        labels = sorted((a for a in ax.texts if a.get_gid() == kind),
                        key=lambda a: box(a).x0 if spots[0][0] is None else a.xy[0])
        kept = []
        for a in labels:
            if place(a, spots):
                kept.append(a)
                continue
            a.remove()
            if not kept:
                continue
            last = kept[-1]
            placed.remove(last.vyr_box)
            last.vyr_items = last.vyr_items + a.vyr_items
            last.set_text(text(last.vyr_items))
            if not place(last, spots):
                last.remove()
                kept.pop()

    # The crosses of the damaged regions stay in sight.
    from matplotlib.transforms import Bbox

    for c in ax.collections:
        if c.get_label() == "_damage" and len(c.get_offsets()):
            for x, y in ax.transData.transform(c.get_offsets()):
                placed.append(Bbox([[x - 6, y - 6], [x + 6, y + 6]]))
    arrange("boot label", [(None, None)], _boot_text)
    arrange("jump label", [((3, -3), "left"), ((-3, -3), "right")], _jump_text)
    arrange("damage label", [((6, 0), "left"), ((-6, 0), "right"), ((6, 12), "left"), ((-6, 12), "right"),
                             ((6, -12), "left"), ((-6, -12), "right")], _damage_text)


def _draw_field(ax, view, field, values):
    rows, v, boot = values
    when = _date_num(view.when_ms[rows])
    # A reboot leaves a gap in the line rather than a slope across it.
    cut = np.flatnonzero(np.diff(boot) != 0) + 1
    ax.plot(np.insert(when, cut, np.nan), np.insert(v, cut, np.nan), linewidth=0.9, color="tab:orange",
            label=field)
    ax.set_ylabel(field)
    ax.grid(True, color="0.9", linewidth=0.6)


def _time_axis(lanes_ax, field_ax, view):
    import matplotlib.dates as mdates

    bottom = field_ax if field_ax is not None else lanes_ax
    late = len(view.type) and view.hi_ms > _LAST_DATE_MS
    if late:
        _late_axis(bottom)
    else:
        locator = mdates.AutoDateLocator()
        bottom.xaxis.set_major_locator(locator)
        bottom.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    bottom.set_xlabel("wall-clock time (UTC)")
    if field_ax is not None:
        lanes_ax.tick_params(axis="x", labelbottom=False)
    if len(view.type):
        lo, hi = float(_date_num(view.lo_ms)), float(_date_num(view.hi_ms))
        pad = max((hi - lo) * 0.01, 1.0 / 86400)
        lanes_ax.set_xlim(lo - pad, hi + pad)
    else:
        # An empty picture: a day from the epoch, as dates.
        lanes_ax.set_xlim(0, 1)


def _late_axis(ax):
    """A time axis for times past year 9999, which matplotlib's dates and
    Python's datetime end at: ticks at round numbers of days, labelled with
    the proleptic Gregorian date."""
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    epoch = float(_date_num(0))
    days = MaxNLocator(nbins=6, steps=[1, 2, 2.5, 5, 10])
    years = MaxNLocator(nbins=6, integer=True)

    class Locator(MaxNLocator):
        # Round years on a span of years, else round numbers of days.
        def __call__(self):
            lo, hi = sorted(ax.get_xlim())
            if hi - lo < 5 * 365.25:
                return days.tick_values(lo, hi)
            first = _civil(int(lo - epoch))[0]
            last = _civil(int(hi - epoch))[0] + 1
            return [epoch + _days(y) for y in years.tick_values(first, last)]

    ax.xaxis.set_major_locator(Locator())

    def label(x, _pos=None):
        ms = int(round((x - epoch) * _DAY_MS))
        days, rest = divmod(ms, _DAY_MS)
        y, m, d = _civil(days)
        text = "%d-%02d-%02d" % (y, m, d)
        # As precise as the axis' span needs.
        lo, hi = ax.get_xlim()
        span = abs(hi - lo) * _DAY_MS
        if span > 5 * _DAY_MS:
            return text
        h, rest = divmod(rest, 3600000)
        minute, rest = divmod(rest, 60000)
        text += " %02d:%02d" % (h, minute)
        if span > 2 * 3600000:
            return text
        text += ":%02d" % (rest // 1000)
        return text + (".%03d" % (rest % 1000) if span < 120000 else "")

    ax.xaxis.set_major_formatter(FuncFormatter(label))


def _days(year):
    """The days from 1970-01-01 to January 1st of a Gregorian year."""
    y = year - 1
    era = y // 400
    yoe = y - era * 400
    doe = yoe * 365 + yoe // 4 - yoe // 100 + 306
    return era * 146097 + doe - 719468


def _civil(days):
    """The Gregorian (year, month, day) of a number of days since
    1970-01-01, for any year."""
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return yoe + era * 400 + (1 if m <= 2 else 0), m, d


def _legend(ax, view):
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    handles = [Patch(color="tab:blue", alpha=0.15, label="boot")]
    if any(j["row"] is not None for j in view.jumps):
        handles.append(Line2D([], [], color="tab:purple", linestyle="--", label="clock set"))
    if view.estimated is not None:
        handles.append(Line2D([], [], color="0.4", alpha=0.35, linewidth=3, label="time estimated (clock not set)"))
    if view.damage:
        handles.append(Line2D([], [], color="tab:red", marker="X", linestyle="", label="damaged region"))
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize="small", frameon=False)
