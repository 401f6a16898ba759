"""Read vyrbinlog files: records, damaged regions, boots, and pandas tables.

    import vyrbinlog
    log = vyrbinlog.read(["app.vbl.1", "app.vbl"], schema="app.schema")
    for r in log.records():
        print(r.offset, r.name, r.fields)
    temps = log.table("temp")          # one column per field
    frame = log.to_pandas()            # one row per record
    boots = log.boots()                # as `vyrbinlog boots -o json`
    jumps = log.clock_jumps()          # every clock jump
    fixed = log.to_pandas(clock="corrected")  # as `dump --clock=corrected`
    late = vyrbinlog.read("app.vbl", types=[7], since="-1h", boot=0)
    small = log.to_pandas(columns=["utc", "type"])  # desc and data not built

The files are read once, by the same reader library as the vyrbinlog tool,
with the same results: the records and damaged regions `dump` and `check`
report, in `dump`'s order (one file after another, or with merge=True
interleaved by wall-clock time as `dump --merge`). The Log keeps a compact
index of the records' headers and the files mapped; payloads are read from
the map when asked for. A file cut shorter while a Log holds it (a rotation
by copytruncate) makes later calls raise OSError instead of reading it. A
pipe or other stream (/dev/fd/N, such as bash's <(zcat app.vbl.gz)) is read
to its end into memory first. "-" is a file of that name, not standard
input.

Times: ``mono_ms`` and ``utc_ms`` are the stored milliseconds. ``utc``
columns are pandas datetimes, tz-aware UTC at nanosecond resolution (what
pandas 1.5 holds), NaT for a time past 2262-04-11 that this cannot hold.
"""

import os

from . import _filters, _vyrbinlog
from ._vyrbinlog import Record

__all__ = ["read", "Log", "Record", "Damage", "SchemaError", "DEFAULT_JUMP_MS"]

# The tool's default --jump-threshold: a larger wall-clock step than the
# monotonic one between two records of a boot is a clock jump.
DEFAULT_JUMP_MS = 2000

# The most milliseconds a datetime64[ns] holds.
_MAX_NS_MS = (2**63 - 1) // 1_000_000


class SchemaError(ValueError):
    """A schema file that does not parse. The message is the tool's,
    "PATH:LINE:COLUMN: MESSAGE"; path, line and column are attributes."""

    def __init__(self, message, path=None, line=None, column=None):
        super().__init__(message)
        self.path = path
        self.line = line
        self.column = column


class Damage:
    """A damaged region of a file, as `vyrbinlog check` reports it: kind is
    "truncated" (a record cut at the end of the file) or "garbage"."""

    __slots__ = ("file", "offset", "length", "kind")

    def __init__(self, file, offset, length, kind):
        self.file = file
        self.offset = offset
        self.length = length
        self.kind = kind

    def __eq__(self, other):
        if not isinstance(other, Damage):
            return NotImplemented
        return (self.file, self.offset, self.length, self.kind) == (
            other.file, other.offset, other.length, other.kind)

    def __repr__(self):
        return f"Damage(file={self.file!r}, offset={self.offset}, length={self.length}, kind={self.kind!r})"


def _os_error(err, text):
    """OSError (FileNotFoundError, PermissionError... by errno) whose
    message is the tool's "PATH: REASON"."""
    if err:
        cls = type(OSError(err, ""))
        e = cls(text)
        e.errno = err  # str(e) stays the text: no strerror is set
        return e
    return OSError(text)


def _call(f, *args):
    try:
        return f(*args)
    except _vyrbinlog._FileError as e:
        raise _os_error(*e.args) from None


def _paths(paths):
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    paths = [os.fspath(p) for p in paths]
    if not paths:
        raise ValueError("no log file given")
    return paths


def read(paths, schema=None, merge=False, *, types=None, names=None, since=None, until=None, boot=None,
         desc=None, jump_ms=DEFAULT_JUMP_MS):
    """Reads log files into a Log.

    paths: a path, or a list of them: a rotated set oldest first, read one
    after another as the tool reads them, or with merge=True merged by
    wall-clock time as `dump --merge` (each file keeps its own order).
    schema: the path of a type schema file, which names the records' types
    and decodes their fields.

    types, names, since, until, boot, desc and jump_ms keep only some of
    the records, as Log.filter() does: read(p, types=[7]) is
    read(p).filter(types=[7]).

    Raises OSError (FileNotFoundError...) for a file that cannot be read and
    SchemaError for a schema with an error, with the tool's messages;
    ValueError and TypeError for filters that are wrong.
    """
    paths = _paths(paths)
    encoded = [os.fsencode(p) for p in paths]
    files = [os.fsdecode(p) for p in paths]
    schema_path = None if schema is None else os.fsdecode(os.fspath(schema))
    try:
        core = _vyrbinlog.Core(encoded, files, schema_path, bool(merge))
    except _vyrbinlog._FileError as e:
        raise _os_error(*e.args) from None
    except _vyrbinlog._SchemaFail as e:
        text, line, column = e.args
        raise SchemaError(text, schema_path, line, column) from None
    log = Log(core, files, schema_path)
    if any(f is not None for f in (types, names, since, until, boot, desc)):
        log = log.filter(types=types, names=names, since=since, until=until, boot=boot, desc=desc,
                         jump_ms=jump_ms)
    return log


class Log:
    """Log files read by read(), or the records of one that a filter kept."""

    def __init__(self, core, files, schema, rows=None, damage_rows=None):
        self._core = core
        self.files = list(files)
        self.schema = schema
        self._misfits = None
        self._types = None
        # The records (indexes into the core's index) and damaged regions
        # that filters kept; None: all of them.
        self._rows = rows
        self._damage_rows = damage_rows

    def __len__(self):
        return len(self._core) if self._rows is None else len(self._rows)

    def __iter__(self):
        return self.records()

    def __repr__(self):
        return f"<vyrbinlog.Log of {len(self)} records in {len(self.files)} file(s)>"

    def records(self):
        """Iterates the records in order: Record objects with file, offset,
        type, mono_ms, utc_ms, desc and data (bytes), name (the schema's
        type name or None) and fields (a dict of the decoded fields, or None
        without a definition or for a payload that does not fit it)."""
        return _call(self._core.records, self._rows)

    def damage(self):
        """The damaged regions, in the order `dump` reports them (with a
        boot filter, those of the boot, as `dump --boot`)."""
        regions = self._core.damage()
        if self._damage_rows is not None:
            regions = [regions[k] for k in self._damage_rows]
        return [Damage(self.files[f], offset, length, kind) for f, offset, length, kind in regions]

    def filter(self, types=None, names=None, since=None, until=None, boot=None, desc=None,
               jump_ms=DEFAULT_JUMP_MS):
        """A Log of the records of this one that pass the filters, which
        have the meanings of `vyrbinlog dump`'s options. Each filter left
        None keeps every record; an empty list keeps none.

        types: type numbers, an int, a list of them or a str in the tool's
        --type syntax ("1,7,300"). names: the schema's type names (a str or
        a list), the records whose Record.name is one of them (a type
        defined for one description has a name of its own). With both, a
        record of either passes.
        since, until: the stored wall-clock time is at or after since and at
        or before until (--since, --until; stored also with
        clock="corrected"). Each is a str in the tool's TIME syntax
        ("2023-11-14T22:13:20Z", "2023-11-14 23:13+01:00", "2023-11-14",
        "yesterday", "-1h", epoch ms as digits; no zone means local time,
        $TZ), an aware datetime, a naive datetime or a date (local time,
        as the tool takes a time without a zone), or epoch milliseconds
        (an int). desc: a description, exactly (bytes, or a str as UTF-8),
        or a list of them (--desc). boot: the records of one boot, 1 the
        first, 2 the next, 0 the last, -1 the one before (--boot, numbered
        as boots() numbers them, with jump_ms as --jump-threshold); a
        damaged region goes with the boot of the record before it, and
        damage() then lists only those of the boot. Without a boot filter,
        damage() lists every region, as dump prints them.

        The rows are chosen from the Log's index before anything is built:
        records(), to_pandas(), table(), misfits and len() cover only them.
        boots() and clock_jumps() still describe the whole history. A
        filter of a filtered Log keeps what passes both.

        Raises ValueError for a filter that cannot be met as given (a time
        the tool's syntax does not take, since after until, a type number
        out of range, a name the schema lacks, no such boot, with the
        tool's message) and TypeError for one of the wrong type."""
        import numpy as np

        args = _filters.select_args(self, types, names, since, until, boot, desc, jump_ms)
        rows, damage_rows = _call(self._core.select, self._rows, *args)
        if damage_rows is not None and self._damage_rows is not None:
            damage_rows = np.intersect1d(self._damage_rows, damage_rows)
        elif damage_rows is None:
            damage_rows = self._damage_rows
        return Log(self._core, self.files, self.schema, rows, damage_rows)

    def to_pandas(self, clock="stored", jump_ms=DEFAULT_JUMP_MS, columns=None):
        """A DataFrame with a row per record: file and name (categoricals;
        name NaN without a definition), offset, type, mono_ms, utc_ms, utc
        (datetime, UTC), desc and data (bytes).

        clock="corrected" makes utc the time `dump --clock=corrected`
        prints (estimated from the monotonic clock before a boot's forward
        clock jumps) and adds a bool column estimated after it; utc_ms stays
        the stored time. jump_ms is --jump-threshold.

        columns: a list of the column names to have, in that order; the
        others are not built (leaving out desc and data saves the two bytes
        objects a row)."""
        import pandas as pd

        correct = _clock(clock)
        every = ["file", "offset", "type", "name", "mono_ms", "utc_ms", "utc"]
        every += ["estimated"] if correct else []
        every += ["desc", "data"]
        chosen = every if columns is None else _columns(columns, every, correct)
        utc_from = "corrected_ms" if correct else "utc_ms"
        wanted = {utc_from if c == "utc" else c for c in chosen}
        corrected = correct and ("utc" in chosen or "estimated" in chosen)
        cols = _call(self._core.columns, int(jump_ms) if corrected else None, self._rows, wanted)
        n = len(self)
        made = {
            "file": lambda: _categories(cols.get("file"), self.files, n),
            "name": lambda: _categories(cols.get("name"), self._type_names(), n, absent=-1),
            "utc": lambda: _utc(cols[utc_from]),
        }
        frame = {c: made[c]() if c in made else cols[c] for c in chosen}
        return pd.DataFrame(frame, index=pd.RangeIndex(n), copy=False)

    def table(self, name, clock="stored", jump_ms=DEFAULT_JUMP_MS):
        """A DataFrame of the records of the schema's type `name` that fit
        it: offset, mono_ms, utc and a column per field, each in its numpy
        type (u8 uint8 ... i64 int64, f32 float32, f64 float64, bool bool;
        texts str, bytes[N] and bytes bytes, as objects). With several files
        a file column comes first. A field named like one of those columns
        is given as NAME_field. Records that do not fit are left out and
        counted in misfits[name].

        clock="corrected" makes utc the corrected clock's time, as in
        to_pandas(), with utc_ms (the stored time) before it and estimated
        after it."""
        import pandas as pd

        correct = _clock(clock)
        index = self._type_index(name)
        cols, fields, _ = _call(self._core.table, index, int(jump_ms) if correct else None, self._rows)
        frame = {}
        if "file" in cols:
            frame["file"] = _categories(cols["file"], self.files, len(cols["offset"]))
        frame["offset"] = cols["offset"]
        frame["mono_ms"] = cols["mono_ms"]
        if correct:
            frame["utc_ms"] = cols["utc_ms"]
            frame["utc"] = _utc(cols["corrected_ms"])
            frame["estimated"] = cols["estimated"]
        else:
            frame["utc"] = _utc(cols["utc_ms"])
        for field, values in fields:
            frame[field + "_field" if field in frame else field] = values
        return pd.DataFrame(frame, copy=False)

    @property
    def misfits(self):
        """Per schema type name, the records of the whole log (those the
        filters kept) that have the type's definition but do not fit it
        (left out of table()); counted
        once, whatever table() calls were made. Empty without a schema."""
        if self._misfits is None:
            counts = _call(self._core.misfits, self._rows)
            self._misfits = dict(zip(self._type_names(), counts))
        return dict(self._misfits)

    def boots(self, jump_ms=DEFAULT_JUMP_MS):
        """A DataFrame with a row per boot of the history (the files in the
        order given, whatever merge), with the keys and values of
        `vyrbinlog boots -o json` as columns. first_jump_* are <NA>/None in
        a boot without a clock jump, boot_id None without a boot marker.
        jump_ms is --jump-threshold."""
        import pandas as pd

        rows = _call(self._core.boots, int(jump_ms))
        columns = ["boot", "boot_from_last", "first_file", "first_offset", "last_file",
                   "last_offset", "records", "mono_first_ms", "mono_last_ms", "utc_first_ms",
                   "utc_first", "utc_last_ms", "utc_last", "clock_jumps", "first_jump_file",
                   "first_jump_offset", "first_jump", "first_jump_ms", "boot_id"]
        frame = pd.DataFrame(rows, columns=columns)
        ints = ["boot", "boot_from_last", "first_offset", "last_offset", "records",
                "mono_first_ms", "mono_last_ms", "utc_first_ms", "utc_last_ms", "clock_jumps"]
        for c in ints:
            frame[c] = frame[c].astype("int64")
        for c in ("first_jump_offset", "first_jump_ms"):
            frame[c] = frame[c].astype("Int64")
        for c in ("first_jump_file", "first_jump", "boot_id"):
            frame[c] = frame[c].astype(object).where(frame[c].notna(), None)
        return frame

    def clock_jumps(self, jump_ms=DEFAULT_JUMP_MS):
        """A DataFrame with a row per clock jump of the history (every one,
        in history order, the files in the order given whatever merge), as
        the tool's boot tracker finds them: boot (its number, as in
        boots()), file and offset of the first record after the jump,
        step_ms (the wall-clock step less the monotonic one), direction
        ("forward" or "backward"), and utc_ms and utc, that record's stored
        time. jump_ms is --jump-threshold."""
        import numpy as np
        import pandas as pd

        cols = _call(self._core.clock_jumps, int(jump_ms))
        step = cols["step_ms"]
        return pd.DataFrame({
            "boot": cols["boot"].astype(np.int64),
            "file": _categories(cols["file"], self.files, len(step)),
            "offset": cols["offset"],
            "step_ms": step,
            "direction": np.where(step > 0, "forward", "backward").astype(object),
            "utc_ms": cols["utc_ms"],
            "utc": _utc(cols["utc_ms"]),
        }, copy=False)

    def _type_names(self):
        if self._types is None:
            self._types = self._core.type_names()
        return self._types

    def _type_index(self, name):
        if self.schema is None:
            raise KeyError(f"no type named {name!r}: the log was read without a schema")
        names = self._type_names()
        try:
            return names.index(name)
        except ValueError:
            raise KeyError(f"no type named {name!r} in the schema {self.schema}") from None


def _clock(clock):
    """Whether clock asks for the corrected clock."""
    if clock not in ("stored", "corrected"):
        raise ValueError("clock must be 'stored' or 'corrected', not %r" % (clock,))
    return clock == "corrected"


def _columns(columns, every, correct):
    """The columns of to_pandas() asked for, checked."""
    if isinstance(columns, (str, bytes)):
        raise TypeError("columns must be a list of column names, not a single name")
    try:
        chosen = list(columns)
    except TypeError:
        raise TypeError(f"columns must be a list of column names, not {type(columns).__name__}") from None
    for c in chosen:
        if not isinstance(c, str):
            raise TypeError(f"a column name must be a str, not {type(c).__name__}")
        if c == "estimated" and not correct:
            raise ValueError("the column estimated comes only with clock='corrected'")
        if c not in every:
            raise ValueError(f"no column {c!r}: to_pandas() has {', '.join(every)}")
    if len(set(chosen)) != len(chosen):
        raise ValueError("a column is named twice in columns")
    return chosen


def _categories(codes, categories, n, absent=None):
    import numpy as np
    import pandas as pd

    if codes is None:
        codes = np.zeros(n, dtype=np.int32) if absent is None else np.full(n, absent, dtype=np.int32)
    cats = list(categories)
    if len(set(cats)) != len(cats):
        # The same file given twice: plain strings.
        values = np.array(cats + [None], dtype=object)
        return values[np.where(codes < 0, len(cats), codes)]
    return pd.Categorical.from_codes(codes.astype(np.int32, copy=False), categories=cats)


def _utc(ms):
    import numpy as np
    import pandas as pd

    ns = ms.astype(np.int64) * 1_000_000
    over = ms > _MAX_NS_MS
    if over.any():
        ns[over] = np.iinfo(np.int64).min  # NaT
    return pd.arrays.DatetimeArray(ns.view("M8[ns]"), dtype=pd.DatetimeTZDtype("ns", "UTC"))
