"""Read vyrbinlog files: records, damaged regions, boots, and pandas tables.

    import glob, vyrbinlog
    with vyrbinlog.read(glob.glob("app.vbl*"), schema="app.schema") as log:
        for r in log.records():
            print(r.offset, r.name, r.fields)
        temps = log.table("temp")          # one column per field
        frame = log.to_pandas()            # one row per record
        boots = log.boots()                # as `vyrbinlog boots -o json`
        jumps = log.clock_jumps()          # every clock jump
        fixed = log.to_pandas(clock="corrected")  # as `dump --clock=corrected`

The files are read once, by the same reader library as the vyrbinlog tool,
with the same results: the files the tool takes, in the tool's order (a
rotated set in any order, app.vbl app.vbl.1 app.vbl.2.gz, oldest first),
gzip and zstd files decompressed, and the records and damaged regions
`dump` and `check` report, in `dump`'s order (one file after another, or
with merge=True interleaved by wall-clock time as `dump --merge`). A pipe
or other stream (/dev/fd/N, such as bash's <(zcat app.vbl.gz)) is read to
its end. "-" is a file of that name, not standard input.

The Log keeps a compact index of the records' headers and its own copy of
their descriptions and payloads (not of damaged bytes), and no open file:
whatever happens to a file after read() returned (cut by a copytruncate
rotation, written again, renamed, grown) changes nothing the Log gives. A
file found changed while read() read it (cut short, or its first bytes
written again) makes read() raise OSError. Log.close(), or the end of a
``with`` block, frees the Log's memory at once. Ctrl-C interrupts read()
within a few tens of milliseconds, also while it waits for a pipe.

Times: ``mono_ms`` and ``utc_ms`` are the stored milliseconds. ``utc``
columns are pandas datetimes, tz-aware UTC at nanosecond resolution (what
pandas 1.5 holds), NaT for a time past 2262-04-11 that this cannot hold.
"""

import os

from . import _vyrbinlog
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
    "truncated" (a record cut at the end of the file), "garbage", or of a
    compressed file "compressed_truncated" (the compressed data ends too
    early) or "compressed_corrupt" (it cannot be decompressed from there):
    then offset is where its decompressed bytes stop, length 0 or that of
    the damage the lost bytes cut short."""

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


def read(paths, schema=None, merge=False):
    """Reads log files into a Log.

    paths: a path, or a list of them, which are read one after another in
    the tool's order: the files of a rotated set (BASE, BASE.N, BASE.N.gz,
    BASE.N.zst, logrotate's BASE-DATE) oldest first wherever they are given,
    as a glob gives them; every other file in the place given. With
    merge=True they stay in the order given and are merged by wall-clock
    time as `dump --merge` (each file keeps its own order). Log.files is
    the order read. A gzip or zstd file (by its first bytes) is read
    decompressed, with a damaged region "compressed_truncated" or
    "compressed_corrupt" where its compressed data ends early or is broken.
    schema: the path of a type schema file, which names the records' types
    and decodes their fields.

    Raises OSError (FileNotFoundError...) for a file that cannot be read,
    OSError also for a file that changed while it was read (cut short or
    written again), and SchemaError for a schema with an error, with the
    tool's messages; KeyboardInterrupt on Ctrl-C. Only one file is open at a
    time, and none once read() returns.
    """
    paths = _paths(paths)
    if not merge:
        paths = [paths[k] for k in _vyrbinlog.history_order([os.fsencode(p) for p in paths])]
    encoded = [os.fsencode(p) for p in paths]
    names = [os.fsdecode(p) for p in paths]
    schema_path = None if schema is None else os.fsdecode(os.fspath(schema))
    try:
        core = _vyrbinlog.Core(encoded, names, schema_path, bool(merge))
    except _vyrbinlog._FileError as e:
        raise _os_error(*e.args) from None
    except _vyrbinlog._SchemaFail as e:
        text, line, column = e.args
        raise SchemaError(text, schema_path, line, column) from None
    return Log(core, names, schema_path)


class Log:
    """Log files read by read(). It holds no open file; close() (or the end
    of a ``with`` block) frees its index and its copy of the records at
    once, after which its methods and its records raise ValueError (tables
    and frames already made stay)."""

    def __init__(self, core, files, schema):
        self._core = core
        self.files = list(files)
        self.schema = schema
        self._misfits = None
        self._types = None

    def __len__(self):
        return len(self._core)

    def __iter__(self):
        return self.records()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Frees what the Log holds. Closing again does nothing."""
        self._core.close()

    @property
    def closed(self):
        return self._core.closed

    def __repr__(self):
        if self.closed:
            return f"<vyrbinlog.Log, closed, of {len(self.files)} file(s)>"
        return f"<vyrbinlog.Log of {len(self)} records in {len(self.files)} file(s)>"

    def records(self):
        """Iterates the records in order: Record objects with file, offset,
        type, mono_ms, utc_ms, desc and data (bytes), name (the schema's
        type name or None) and fields (a dict of the decoded fields, or None
        without a definition or for a payload that does not fit it)."""
        return _call(self._core.records)

    def damage(self):
        """The damaged regions, in the order `dump` reports them."""
        return [Damage(self.files[f], offset, length, kind)
                for f, offset, length, kind in self._core.damage()]

    def to_pandas(self, clock="stored", jump_ms=DEFAULT_JUMP_MS):
        """A DataFrame with a row per record: file and name (categoricals;
        name NaN without a definition), offset, type, mono_ms, utc_ms, utc
        (datetime, UTC), desc and data (bytes).

        clock="corrected" makes utc the time `dump --clock=corrected`
        prints (estimated from the monotonic clock before a boot's forward
        clock jumps) and adds a bool column estimated after it; utc_ms stays
        the stored time. jump_ms is --jump-threshold."""
        import pandas as pd

        correct = _clock(clock)
        cols = _call(self._core.columns, int(jump_ms) if correct else None)
        n = len(cols["offset"])
        frame = {
            "file": _categories(cols.get("file"), self.files, n),
            "offset": cols["offset"],
            "type": cols["type"],
            "name": _categories(cols.get("name"), self._type_names(), n, absent=-1),
            "mono_ms": cols["mono_ms"],
            "utc_ms": cols["utc_ms"],
            "utc": _utc(cols["corrected_ms"] if correct else cols["utc_ms"]),
        }
        if correct:
            frame["estimated"] = cols["estimated"]
        frame["desc"] = cols["desc"]
        frame["data"] = cols["data"]
        return pd.DataFrame(frame, copy=False)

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
        cols, fields, _ = _call(self._core.table, index, int(jump_ms) if correct else None)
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
        """Per schema type name, the records of the whole log that have the
        type's definition but do not fit it (left out of table()); counted
        once, whatever table() calls were made. Empty without a schema."""
        if self._misfits is None:
            counts = _call(self._core.misfits)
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
