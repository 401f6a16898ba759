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
        bad = log.misfit_records()         # the records that do not fit, and why
        small = log.to_pandas(columns=["utc", "type"])  # desc and data not built
    late = vyrbinlog.read("app.vbl", types=[7], since="-1h", boot=0)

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

Paths: a path is a str, bytes or os.PathLike, as Python's open() takes
it (os.fsencode): a name that is not UTF-8 is read as its bytes. Log.files,
Log.schema and the names in frames and errors are str, decoded as
os.fsdecode decodes them.

Times: ``mono_ms`` and ``utc_ms`` are the stored milliseconds, int64
everywhere (columns, Record, boots(), table()), as numpy and pandas hold
epoch times: a difference is signed, so a clock set back gives a negative
step. ``utc`` columns (and boots()' ``utc_first`` and ``utc_last``) are
pandas datetimes, tz-aware UTC at nanosecond resolution (what pandas 1.5
holds), NaT for a time past 2262-04-11 that this cannot hold;
``Record.utc`` is a datetime.datetime in UTC, None past 9999-12-31.

``jump_ms`` (the tool's --jump-threshold) is an int from 0 to 2**32 - 1:
a negative one raises ValueError, a larger one OverflowError.
"""

import collections
import operator
import os

from . import _filters, _vyrbinlog
from ._vyrbinlog import Record

__all__ = ["read", "first_record", "Log", "Record", "Damage", "FirstRecord", "BootTrack", "SchemaError",
           "DEFAULT_JUMP_MS", "TABLE_COLUMNS"]

# The tool's default --jump-threshold: a larger wall-clock step than the
# monotonic one between two records of a boot is a clock jump.
DEFAULT_JUMP_MS = 2000

# The columns table() may give besides the fields, whatever the call: a
# field of one of these names is given as NAME_field.
TABLE_COLUMNS = ("file", "offset", "mono_ms", "utc_ms", "utc", "estimated")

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


def _boot_id_text(raw):
    """A boot id's 16 bytes as the kernel writes the id (8-4-4-4-12)."""
    h = raw.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def _os_error(err, text):
    """OSError (FileNotFoundError, PermissionError... by errno) whose
    message is the tool's "PATH: REASON" (bytes from the module, a path
    in them decoded as os.fsdecode decodes file names)."""
    if isinstance(text, bytes):
        text = os.fsdecode(text)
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
    try:
        paths = list(paths)
    except TypeError:
        raise TypeError("expected str, bytes or os.PathLike object, or a list of them, not %s"
                        % type(paths).__name__) from None
    paths = [os.fspath(p) for p in paths]
    if not paths:
        raise ValueError("no log file given")
    return paths


_jump_ms = _filters.jump_threshold


def _field_columns(fields):
    """The column table() gives each field: its name, with _field added
    while that is a fixed column's name (TABLE_COLUMNS) or another field's
    (a type with fields file and file_field gives file_field_field for the
    first)."""
    names = set(fields)
    out = {}
    for f in fields:
        c = f
        if c in TABLE_COLUMNS:
            c += "_field"
            while c in TABLE_COLUMNS or c in names or c in out.values():
                c += "_field"
        out[f] = c
    return out


class FirstRecord(collections.namedtuple("FirstRecord", "offset type mono_ms utc_ms desc data")):
    """A file's first record (Log.first_records(), first_record()): its
    offset, type, mono_ms and utc_ms (ints), desc and data (bytes)."""

    __slots__ = ()


class BootTrack(collections.namedtuple("BootTrack", "starts boot_ids state")):
    """What Log.boot_track() found: starts, the rows (int64 array) whose
    record starts a boot; boot_ids, per boot started the boot id of its
    first marker (text as `vyrbinlog boots` prints it) or None; state,
    bytes to give the next part of the history."""

    __slots__ = ()


def first_record(path):
    """The first record of a log file as read() would read it (a FirstRecord),
    or None when it has none; reads the file only as far as that record
    (a compressed file is decompressed as far as it). Raises OSError as
    read() does."""
    path = os.fspath(path)
    core = _call_file(lambda: _vyrbinlog.Core([os.fsencode(path)], [os.fsdecode(path)], None, False,
                                              starts=[_HEAD_ONLY]))
    head = core.heads()[0]
    core.close()
    return None if head is None else FirstRecord(*head)


# A start that reads only a file's first record.
_HEAD_ONLY = 2**64 - 1


def _call_file(f):
    try:
        return f()
    except _vyrbinlog._FileError as e:
        raise _os_error(*e.args) from None


def _starts(start, n):
    if start is None:
        return []
    if isinstance(start, int):
        start = [start] * n
    else:
        start = list(start)
    if len(start) != n:
        raise ValueError("start gives %d offsets for %d files" % (len(start), n))
    for s in start:
        if isinstance(s, bool) or not isinstance(s, int):
            raise TypeError("a start is an int offset, not %s" % type(s).__name__)
        if not 0 <= s < _HEAD_ONLY:
            raise ValueError("a start is an offset from 0 to 2**64 - 2, not %d" % s)
    return start


def read(paths, schema=None, merge=False, *, types=None, names=None, since=None, until=None, boot=None,
         desc=None, jump_ms=DEFAULT_JUMP_MS, start=None):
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
    Each path is a str, bytes or os.PathLike (os.fsencode: any bytes).

    types, names, since, until, boot, desc and jump_ms keep only some of
    the records, as Log.filter() does: read(p, types=[7]) is
    read(p).filter(types=[7]).

    start: the offset in each file to take its records and damaged regions
    from (an int for every file, or a list of one per path, in the order
    given): what lies before it is left out, and offsets stay the file's
    own. A plain file is read from there (what it costs grows with what
    lies after it, not with the file); a compressed file or a stream is
    read from its start, as it can only be. Meant for offsets where a
    record starts or where an earlier read ended (Log.ends()); elsewhere
    the bytes up to the next record are a damaged region, as for any
    bytes that are not one. Log.first_records() still gives each file's
    first record.

    Raises OSError (FileNotFoundError...) for a file that cannot be read,
    OSError also for a file that changed while it was read (cut short or
    written again), and SchemaError for a schema with an error, with the
    tool's messages ("PATH: No such file or directory", the path decoded as
    os.fsdecode does); ValueError and TypeError for filters that are wrong;
    KeyboardInterrupt on Ctrl-C. Only one file is open at a time, and none
    once read() returns.
    """
    paths = _paths(paths)
    starts = _starts(start, len(paths))
    if not merge:
        order = _vyrbinlog.history_order([os.fsencode(p) for p in paths])
        paths = [paths[k] for k in order]
        starts = [starts[k] for k in order] if starts else starts
    encoded = [os.fsencode(p) for p in paths]
    files = [os.fsdecode(p) for p in paths]
    schema_bytes = None if schema is None else os.fsencode(schema)
    schema_path = None if schema is None else os.fsdecode(schema_bytes)
    try:
        core = _vyrbinlog.Core(encoded, files, schema_bytes, bool(merge), starts=starts)
    except _vyrbinlog._FileError as e:
        raise _os_error(*e.args) from None
    except _vyrbinlog._SchemaFail as e:
        text, line, column = e.args
        raise SchemaError(os.fsdecode(text), schema_path, line, column) from None
    log = Log(core, files, schema_path)
    if any(f is not None for f in (types, names, since, until, boot, desc)):
        log = log.filter(types=types, names=names, since=since, until=until, boot=boot, desc=desc,
                         jump_ms=jump_ms)
    return log


class Log:
    """Log files read by read(), or the records of one that a filter kept.
    It holds no open file; close() (or the end of a ``with`` block) frees
    its index and its copy of the records at once, after which its methods
    and its records raise ValueError (tables and frames already made stay).
    A filtered Log shares the data of the Log it came from: closing either
    closes both."""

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
        type, mono_ms, utc_ms (ints), utc (utc_ms as a datetime in UTC,
        None past 9999), desc and data (bytes), name (the schema's type name
        or None), fields (a dict of the decoded fields, or None without a
        definition or for a payload that does not fit it) and misfit (why
        it does not fit, as the tool says it: "short", "long", "no-nul",
        "bad-bool", "bad-pad", "bad-utf8"; None when it fits or has no
        definition)."""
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
        (datetime, UTC), desc and data (bytes); mono_ms and utc_ms int64.

        clock="corrected" makes utc the time `dump --clock=corrected`
        prints (estimated from the monotonic clock before a boot's forward
        clock jumps) and adds a bool column estimated after it; utc_ms stays
        the stored time. jump_ms is --jump-threshold.

        columns: a list of the column names to have, in that order; the
        others are not built (leaving out desc and data saves the two bytes
        objects a row)."""
        import pandas as pd

        correct = _clock(clock)
        jump_ms = _jump_ms(jump_ms)
        every = ["file", "offset", "type", "name", "mono_ms", "utc_ms", "utc"]
        every += ["estimated"] if correct else []
        every += ["desc", "data"]
        chosen = every if columns is None else _columns(columns, every, correct)
        utc_from = "corrected_ms" if correct else "utc_ms"
        wanted = {utc_from if c == "utc" else c for c in chosen}
        corrected = correct and ("utc" in chosen or "estimated" in chosen)
        cols = _call(self._core.columns, jump_ms if corrected else None, self._rows, wanted)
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
        type (u8 uint8 ... i64 int64, f32 float32 with the stored bits, NaN
        payloads too, f64 float64, bool bool; texts str, bytes[N] and bytes
        bytes, as objects); mono_ms (and utc_ms) int64. With several files a
        file column comes first. Records that do not fit are left out and
        counted in misfits[name] (misfit_records() has them).

        A field's column is named by one rule, whatever the call (one file
        or several, either clock): a field named like one of the columns
        table() can have besides the fields, TABLE_COLUMNS (file, offset,
        mono_ms, utc_ms, utc, estimated), is given as NAME_field, with
        _field added again while that is another field's name.
        field_columns(name) tells each field's column.

        clock="corrected" makes utc the corrected clock's time, as in
        to_pandas(), with utc_ms (the stored time) before it and estimated
        after it."""
        import pandas as pd

        correct = _clock(clock)
        index = self._type_index(name)
        jump_ms = _jump_ms(jump_ms)
        cols, fields, _ = _call(self._core.table, index, jump_ms if correct else None, self._rows)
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
        names = _field_columns([field for field, _ in fields])
        for field, values in fields:
            frame[names[field]] = values
        return pd.DataFrame(frame, copy=False)

    def field_columns(self, name):
        """Per field of the schema's type `name`, in the schema's order, the
        name of its column in table(name): the field's own name, or
        NAME_field for one named like a fixed column (see table())."""
        return _field_columns(self._core.field_names(self._type_index(name)))

    def misfit_records(self):
        """A DataFrame with a row per record that has its type's definition
        in the schema but does not fit it (the records table() leaves out
        and misfits counts), in the order of to_pandas(): file, offset,
        type, name, mono_ms, utc_ms, utc, misfit (why, as the tool says it
        in `dump`'s misfit=WORD: a categorical of "short", "long", "no-nul",
        "bad-bool", "bad-pad", "bad-utf8"), desc and data; of a filtered
        Log, the misfits among its records. Empty without a schema."""
        import pandas as pd

        cols = _call(self._core.misfit_columns, self._rows)
        n = len(cols["offset"])
        return pd.DataFrame({
            "file": _categories(cols["file"], self.files, n),
            "offset": cols["offset"],
            "type": cols["type"],
            "name": _categories(cols["name"], self._type_names(), n, absent=-1),
            "mono_ms": cols["mono_ms"],
            "utc_ms": cols["utc_ms"],
            "utc": _utc(cols["utc_ms"]),
            "misfit": pd.Categorical.from_codes(cols["misfit"], categories=cols["misfit_words"]),
            "desc": cols["desc"],
            "data": cols["data"],
        }, copy=False)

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
        `vyrbinlog boots -o json` as columns. utc_first and utc_last are
        datetimes (tz-aware, UTC; NaT past 2262), the times the tool prints
        as text; the *_ms columns are int64. first_jump_* are <NA>/None in
        a boot without a clock jump, boot_id None without a boot marker.
        jump_ms is --jump-threshold."""
        import numpy as np
        import pandas as pd

        rows = _call(self._core.boots, _jump_ms(jump_ms))
        columns = ["boot", "boot_from_last", "first_file", "first_offset", "last_file",
                   "last_offset", "records", "mono_first_ms", "mono_last_ms", "utc_first_ms",
                   "utc_first", "utc_last_ms", "utc_last", "clock_jumps", "first_jump_file",
                   "first_jump_offset", "first_jump", "first_jump_ms", "boot_id"]
        frame = pd.DataFrame(rows, columns=columns)
        ints = ["boot", "boot_from_last", "first_offset", "last_offset", "records",
                "mono_first_ms", "mono_last_ms", "utc_first_ms", "utc_last_ms", "clock_jumps"]
        for c in ints:
            frame[c] = frame[c].astype("int64")
        for c in ("utc_first", "utc_last"):
            frame[c] = _utc(frame[c + "_ms"].to_numpy(dtype=np.int64))
        for c in ("first_jump_offset", "first_jump_ms"):
            frame[c] = frame[c].astype("Int64")
        for c in ("first_jump_file", "first_jump", "boot_id"):
            frame[c] = frame[c].astype(object).where(frame[c].notna(), None)
        return frame

    def first_records(self):
        """Per file of Log.files, its first record (a FirstRecord), or None
        for a file without one: also when read(start=...) left it out."""
        return [None if h is None else FirstRecord(*h) for h in self._core.heads()]

    def ends(self):
        """Per file of Log.files, the offset where its reading ended: the end
        of the data read (of a compressed file, of the data it holds), the
        start to give read() for what the file holds beyond it next time."""
        return list(self._core.ends())

    def compressed(self):
        """Per file of Log.files, whether it was read decompressed."""
        return list(self._core.packed())

    def boot_track(self, state=None, jump_ms=DEFAULT_JUMP_MS):
        """The boots of a history that is read in parts, each part a Log (not
        merged) of the records after the last part's: every record of the
        Log (whatever a filter kept), in order, is decided as `vyrbinlog
        boots` decides it over the whole history, from state (BootTrack.state
        of the part before; None at the history's start) on. Returns a
        BootTrack: the rows that start a boot (with a state, the rows before
        the first of them go on with the boot under way at the end of the
        part before; without one, row 0 starts a boot), each started boot's
        id from its first marker, and the state after the last record.
        Raises ValueError for a state that is not one this module made with
        the same jump_ms, or for a merged Log."""
        if state is not None and not isinstance(state, (bytes, bytearray)):
            raise TypeError("state is the bytes of BootTrack.state, not %s" % type(state).__name__)
        starts, ids, end = _call(self._core.boot_track, _jump_ms(jump_ms),
                                 None if state is None else bytes(state))
        return BootTrack(starts, [None if i is None else _boot_id_text(i) for i in ids], end)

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

        cols = _call(self._core.clock_jumps, _jump_ms(jump_ms))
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
