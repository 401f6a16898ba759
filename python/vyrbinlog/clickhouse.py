"""python3 -m vyrbinlog load: one device's files into the ClickHouse tables
that `vyrbinlog schema --clickhouse` makes.

  python3 -m vyrbinlog load --clickhouse HOST[:PORT] [--database DB]
      --device NAME [--schema S] [--full] [--final] FILE...

The files are read by read() (oldest first, as the tool reads a history),
and each table gets columnar inserts over the native protocol, built
from the module's columns. Every row carries the record's identity (device,
file_key, offset, type and times; see docs/fleet.md), so loading the same
files again, or the same file renamed or compressed, gives rows that the
tables' ReplacingMergeTree keeps once.

DB.loads keeps, per device, how far each file was loaded and the boot
classifier's state after the last record: a load reads only what is new
(a plain file from where the last load ended) and decides its boots as
over the whole history; its rows there are written only after the server
acknowledged every other insert, so a load killed anywhere is completed by
running it again. --full loads everything again.

Exit status: 0 loaded, 1 loaded and damage was among it, 2 an error (one
line on stderr: a file or schema that cannot be read, a server that cannot
be reached, a table that is missing or does not match the schema).
"""

import hashlib
import os
import struct
import sys

OK, DAMAGED, FAILED = 0, 1, 2
DEFAULT_PORT = 9000
DEFAULT_DATABASE = "vyrbinlog"

# The columns and their types, as `vyrbinlog schema --clickhouse` makes
# them; a table that differs is refused before anything is inserted.
RECORDS = [
    ("device", "String"), ("file", "String"), ("file_key", "UInt64"), ("offset", "UInt64"),
    ("type", "UInt16"), ("name", "String"), ("mono_ms", "Int64"), ("utc_ms", "Int64"),
    ("utc", "DateTime('UTC')"), ("boot", "String"), ("desc", "String"), ("data", "String"),
    ("misfit", "String"),
]
DAMAGE = [
    ("device", "String"), ("file", "String"), ("file_key", "UInt64"), ("offset", "UInt64"),
    ("length", "UInt64"), ("kind", "String"),
]
TYPE_COLUMNS = [
    ("device", "String"), ("file_key", "UInt64"), ("offset", "UInt64"), ("mono_ms", "Int64"),
    ("utc_ms", "Int64"), ("utc", "DateTime('UTC')"), ("boot", "String"),
]

# A field's numpy type in Log.table() and its column's type.
_FIELD_TYPES = {
    "int8": "Int8", "int16": "Int16", "int32": "Int32", "int64": "Int64",
    "uint8": "UInt8", "uint16": "UInt16", "uint32": "UInt32", "uint64": "UInt64",
    "float32": "Float32", "float64": "Float64", "bool": "UInt8", "object": "String",
}

# The largest time a DateTime holds (seconds, unsigned 32 bits).
_MAX_DATETIME = 2**32 - 1


class LoadError(Exception):
    """Why a load cannot go on: one line for the user."""


class DeviceError(LoadError):
    """Why a load of this device's files cannot go on, where loads of other
    devices can (load --follow goes on with them)."""


def add_parser(sub):
    p = sub.add_parser("load", help="load one device's files into ClickHouse tables",
                       description="Load one device's FILEs into the ClickHouse tables that "
                       "`vyrbinlog schema --clickhouse` makes; loading them again leaves each record once.")
    p.add_argument("files", nargs="+", metavar="FILE", help="log files, oldest first (a rotated set is one history)")
    p.add_argument("--clickhouse", required=True, metavar="HOST[:PORT]",
                   help="the server's native protocol (port %d unless given)" % DEFAULT_PORT)
    p.add_argument("--database", default=DEFAULT_DATABASE, metavar="DB",
                   help="the tables' database (default %s)" % DEFAULT_DATABASE)
    p.add_argument("--device", metavar="NAME",
                   help="the device the files are from (with --follow, by default each FILE's directory's name)")
    p.add_argument("--schema", metavar="FILE",
                   help="fill a table per type too (default $VYRBINLOG_SCHEMA; --schema= for none)")
    p.add_argument("--final", action="store_true",
                   help="the FILEs are final (nothing more will be written to them): load a torn record at the "
                   "end of the newest one as damage now rather than wait for what follows it")
    p.add_argument("--full", action="store_true",
                   help="load every record of the FILEs again, whatever earlier loads loaded, and decide the "
                   "boots from the first FILE's start")
    from vyrbinlog import clickhouse_follow

    clickhouse_follow.add_options(p)
    return p


def server_address(text):
    """(host, port) of HOST[:PORT]; [V6]:PORT for an IPv6 address."""
    host, port = text, DEFAULT_PORT
    if text.startswith("["):
        end = text.find("]")
        if end < 0:
            raise LoadError("--clickhouse %s: an IPv6 address goes in brackets, [::1]:9000" % text)
        host, rest = text[1:end], text[end + 1:]
        if rest:
            if not rest.startswith(":"):
                raise LoadError("--clickhouse %s: not HOST[:PORT]" % text)
            port = rest[1:]
    elif ":" in text:
        host, port = text.rsplit(":", 1)
    try:
        port = int(port)
    except ValueError:
        port = -1
    if not host or not 0 < port < 65536:
        raise LoadError("--clickhouse %s: not HOST[:PORT] with a port from 1 to 65535" % text)
    return host, port


def _plain_name(name):
    return (0 < len(name) <= 200 and name.isascii() and (name[0].isalpha())
            and all(c.isalnum() or c == "_" for c in name))


def record_bytes(type_, mono_ms, utc_ms, desc, data):
    """A record as the file holds it (docs/format.md)."""
    head = struct.pack(">BBHHHI2sHI", 0x56, len(desc), len(data), type_,
                       mono_ms >> 32, mono_ms & 0xFFFFFFFF, b"YR", utc_ms >> 32, utc_ms & 0xFFFFFFFF)
    body = desc + data
    return head + body + bytes((4 - len(body) % 4) % 4)


def file_key(first_record):
    """The identity of a file: its first record's bytes, hashed."""
    return int.from_bytes(hashlib.blake2b(first_record, digest_size=8).digest(), "little")


class _Rows:
    """The records of a Log as arrays, with each one's identity and boot."""

    def __init__(self, log, device, keys=None, boot=None):
        """keys: per file of the Log its file_key (else each file's first
        record in the Log names it); boot: per record its boot (else the
        boots of the Log's own history)."""
        import numpy as np

        from . import _native

        # The columns come from the module as arrays, not a DataFrame; desc
        # and data are not made into bytes objects: their String columns
        # are made from the Log's copy of the records as they are sent, and
        # device, file and name from a code per row.
        cols = log._core.columns(None, log._rows, {"file", "offset", "type", "name", "mono_ms", "utc_ms"})
        self.n = n = len(cols["offset"])
        self.files = list(log.files)
        self.file_code = (cols["file"].astype(np.int64) if "file" in cols else np.zeros(n, dtype=np.int64))
        self.offset = cols["offset"].astype(np.uint64, copy=False)
        self.type = cols["type"].astype(np.uint16, copy=False)
        self.mono_ms = cols["mono_ms"]
        self.utc_ms = cols["utc_ms"]
        self.desc = _native.LogStrings(log._core, "desc", log._rows)
        self.data = _native.LogStrings(log._core, "data", log._rows)
        self.name = (_native.Coded(cols["name"], log._type_names()) if "name" in cols
                     else _native.Coded(None, [""], n))
        self.device = _native.Coded(None, [device], n)
        self.utc = np.minimum(self.utc_ms // 1000, _MAX_DATETIME)  # stored times are not negative

        # A record is found by its file and offset (offsets are below 2^48).
        self.key = (self.file_code << 48) | self.offset.astype(np.int64)
        self.sorter = np.argsort(self.key, kind="stable")

        # Each file's key, from its first record; 0 for a file without one.
        self.keys_of_files = np.zeros(len(self.files), dtype=np.uint64)
        firsts = np.flatnonzero(np.r_[True, self.file_code[1:] != self.file_code[:-1]]) if n else []
        if keys is not None:
            self.keys_of_files = np.array(keys, dtype=np.uint64)
            firsts = []
        first = (log._core.columns(None, _native.index_rows(log._rows, firsts), {"desc", "data"})
                 if n and len(firsts) else {})
        for k, i in enumerate(firsts):
            rec = record_bytes(int(self.type[i]), int(self.mono_ms[i]), int(self.utc_ms[i]),
                               first["desc"][k], first["data"][k])
            self.keys_of_files[self.file_code[i]] = file_key(rec)
        self.file_key = self.keys_of_files[self.file_code] if n else np.zeros(0, dtype=np.uint64)
        # A file's name goes in as the bytes the system names it by: a name
        # that is not UTF-8 (decoded with surrogateescape) has no UTF-8 form.
        self.file = _native.Coded(self.file_code, [os.fsencode(f) for f in self.files])

        # A boot is named by its boot id where a boot marker gives one, else
        # by its first record's identity in this load.
        self.boot = np.full(n, "", dtype=object) if boot is None else boot
        boots = log.boots() if boot is None else ()
        if n and len(boots):
            starts = self.rows_of(np.array([self.files.index(f) for f in boots["first_file"]], dtype=np.int64),
                                  boots["first_offset"].to_numpy(dtype=np.int64))
            names = np.array([boot_id if boot_id else "%016x@%d" % (self.file_key[start], self.offset[start])
                              for start, boot_id in zip(starts, boots["boot_id"])], dtype=object)
            # The rows are in history order, as the boots are: each row is
            # of the last boot that starts at or before it.
            order = np.argsort(starts, kind="stable")
            which = np.searchsorted(starts[order], np.arange(n), side="right") - 1
            self.boot = names[order][np.maximum(which, 0)]

        self.misfit = np.full(n, "", dtype=object)
        mis = log.misfit_records()
        if len(mis):
            codes = mis["file"].cat.codes.to_numpy(dtype=np.int64)
            at = self.rows_of(codes, mis["offset"].to_numpy(dtype=np.int64))
            self.misfit[at] = mis["misfit"].astype(object).to_numpy()

    def rows_of(self, file_codes, offsets):
        """The rows of the records at these files and offsets."""
        import numpy as np

        at = np.searchsorted(self.key, (file_codes << 48) | offsets, sorter=self.sorter)
        return self.sorter[at]


def _client(host, port):
    import logging

    from . import _native

    # The driver logs a failed connection with its traceback; the load says
    # what failed in one line of its own.
    logging.getLogger("clickhouse_driver").addHandler(logging.NullHandler())

    # Into a Distributed table, an insert is answered once its rows are on
    # their shards, not when they are queued for sending later.
    return _native.native_client(host=host, port=port, settings={"use_numpy": True, "insert_distributed_sync": 1},
                                 connect_timeout=10, send_receive_timeout=600, sync_request_timeout=60)


def _columns(client, database, table, address):
    from clickhouse_driver import errors

    try:
        rows = client.execute("SELECT name, type FROM system.columns WHERE database = %(d)s AND table = %(t)s",
                              {"d": database, "t": table}, settings={"use_numpy": False})
    except (errors.NetworkError, EOFError) as e:  # EOF: the server went away mid-answer
        raise LoadError("%s: cannot reach the server: %s" % (address, e)) from None
    except (errors.Error, OSError) as e:
        raise LoadError("%s: %s" % (address, str(e).strip().splitlines()[0])) from None
    return [(name, type_.replace("\\'", "'")) for name, type_ in rows]


def _check_table(client, database, table, want, address, schema):
    have = _columns(client, database, table, address)
    make = "vyrbinlog schema --clickhouse --database %s%s | clickhouse-client --multiquery" % (
        database, " " + schema if schema else "")
    if not have:
        raise LoadError("%s.%s does not exist on %s: make the tables with %s" % (database, table, address, make))
    if have != want:
        raise LoadError("%s.%s on %s does not match %s: its columns are %s, not %s (make the tables again with %s)"
                        % (database, table, address, "the schema" if schema else "this loader",
                           ", ".join("%s %s" % c for c in have), ", ".join("%s %s" % c for c in want), make))


class _Inserting:
    """An insert going on (_insert with wait=False): wait() waits for it,
    raising LoadError as _insert does."""

    def __init__(self, running, fail):
        self.running = running
        self.fail = fail

    def wait(self):
        with self.fail():
            self.running.wait()


def _insert(client, database, table, columns, arrays, address, wait=True):
    import contextlib

    from clickhouse_driver import errors

    from . import _native

    @contextlib.contextmanager
    def fail():
        try:
            yield
        except (errors.NetworkError, EOFError) as e:  # EOF: the server went away mid-answer
            raise LoadError("%s: the connection failed while loading %s.%s: %s"
                            % (address, database, table, e)) from None
        except (errors.Error, OSError) as e:
            raise LoadError("%s: loading %s.%s: %s"
                            % (address, database, table, str(e).strip().splitlines()[0])) from None

    names = ", ".join("`%s`" % c for c, _ in columns)
    # Large tables go over several connections at once, a run of whole
    # blocks each, so that the server takes them on several threads.
    query = "INSERT INTO `%s`.`%s` (%s) VALUES" % (database, table, names)
    if not wait:
        with fail():
            inserting = _Inserting(_native.insert(client, query, columns, arrays, wait=False), fail)
        client.inserting.append(inserting)
        return inserting
    try:
        with fail():
            _native.insert(client, query, columns, arrays)
    except LoadError:
        # An insert that began before and failed too is the failure told.
        for earlier in client.inserting:
            earlier.wait()
        raise
    return None


def _type_table(log, rows, name):
    """(name, columns, arrays) of the type's table: the records of the
    type that fit it, from the module's columns of them (no DataFrame).
    The arrays are made when first used (while the records' insert goes
    on); the columns' types come from the fields' types at once."""
    import numpy as np

    from . import _native

    index = log._type_index(name)
    _, no_rows, _ = log._core.table(index, None, np.zeros(0, dtype=np.uint32))
    columns = list(TYPE_COLUMNS) + [(field, _FIELD_TYPES.get(values.dtype.name, "String"))
                                    for field, values in no_rows]

    def make():
        cols, fields, _ = log._core.table(index, None, log._rows)
        # Each record's row among the Log's (those of its index when the
        # Log holds them all).
        at = cols["row"].astype(np.int64)
        if log._rows is not None:
            at = np.searchsorted(log._rows, at)
        arrays = [rows.device[at], rows.file_key[at], cols["offset"], cols["mono_ms"], cols["utc_ms"],
                  np.minimum(cols["utc_ms"] // 1000, _MAX_DATETIME), rows.boot[at]]
        for _, values in fields:
            arrays.append(values if values.dtype != np.bool_ else values.astype(np.uint8))
        return arrays

    return name, columns, _native.Lazy(make)


# What a load has loaded of each file, and the device's boot under way.
LOADS = [
    ("device", "String"), ("file_key", "UInt64"), ("file", "String"), ("end_offset", "UInt64"),
    ("boot_state", "String"), ("boot", "String"), ("version", "UInt64"),
]

# The loader stops itself with SIGKILL at its N-th step when this names N
# (the tests of a load killed mid-way choose the step so).
KILL_AT = "VYRBINLOG_LOAD_KILL_AT"


class _Steps:
    def __init__(self):
        at = os.environ.get(KILL_AT, "")
        self.kill_at = int(at) if at.isdigit() else 0
        self.n = 0

    def step(self):
        self.n += 1
        if self.n == self.kill_at:
            import signal

            sys.stdout.flush()
            sys.stderr.flush()
            os.kill(os.getpid(), signal.SIGKILL)


class _State:
    """What DB.loads holds for a device: per file_key (end_offset, file),
    and the device's row: the boot classifier's state and its boot's name."""

    def __init__(self, rows):
        self.files = {}
        self.boot_state = None
        self.boot = ""
        self.version = 0
        for key, file, end, boot_state, boot, version in rows:
            self.version = max(self.version, version)
            if key == 0:
                self.boot_state = boot_state or None  # hex
                self.boot = boot
            else:
                # The name as bytes, as the load writes it (the driver gives
                # a String that is not UTF-8 as bytes, the others as str).
                self.files[key] = (end, file.encode() if isinstance(file, str) else file)


def _read_state(client, database, device, address):
    from clickhouse_driver import errors

    try:
        rows = client.execute("SELECT file_key, file, end_offset, boot_state, boot, version FROM `%s`.`loads` FINAL "
                              "WHERE device = %%(d)s" % database, {"d": device}, settings={"use_numpy": False})
    except (errors.NetworkError, EOFError) as e:  # EOF: the server went away mid-answer
        raise LoadError("%s: cannot reach the server: %s" % (address, e)) from None
    except (errors.Error, OSError) as e:
        raise LoadError("%s: reading %s.loads: %s" % (address, database, _server_text(e))) from None
    return _State(rows)


def _server_text(e):
    """An error of the driver in one line: a server's code and the first
    line of its message (the driver's own text starts "Code: N." alone)."""
    message = getattr(e, "message", None)
    code = getattr(e, "code", None)
    if message:
        first = message.strip().splitlines()[0]
        return "Code: %s. %s" % (code, first) if code is not None else first
    return str(e).strip().splitlines()[0]


def _key_of(head):
    return 0 if head is None else file_key(record_bytes(head.type, head.mono_ms, head.utc_ms, head.desc, head.data))


def _first_look(path):
    """(file_key, size): the file's key from its first record alone, and
    its size when it is a plain regular file (else None); (None, None) for
    a stream (a pipe), which can only be read once."""
    import stat

    import vyrbinlog

    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None, None
    except OSError:
        pass  # read() says why, as the tool does
    core = vyrbinlog._call_file(lambda: vyrbinlog._vyrbinlog.Core(
        [os.fsencode(path)], [os.fsdecode(path)], None, False, starts=[vyrbinlog._HEAD_ONLY]))
    head = core.heads()[0]
    packed = core.packed()[0]
    core.close()
    head = None if head is None else vyrbinlog.FirstRecord(*head)
    size = None if packed else os.stat(path).st_size
    return _key_of(head), size


def _warn(text):
    sys.stderr.write("vyrbinlog: warning: %s\n" % text)
    sys.stderr.flush()


def _warn_shorter(path, size, device, loaded):
    _warn("%s is shorter (%d bytes) than what was loaded of it for %s (%d bytes): this load reads its files whole "
          "and decides their boots from the first one's start: load the device's whole set again with --full"
          % (path, size, device, loaded))


def load(files, address, database, device, schema=None, *, full=False, final=False, jump_ms=None):
    """Loads one device's files; returns the number of damaged regions
    loaded. Raises LoadError (and, from read(), OSError or SchemaError).

    What earlier loads of the device loaded is in DB.loads: a file already
    loaded in part is read from where they ended (a plain file from that
    offset; a compressed one whole, its records before it left out), and
    the boots go on from the state they left. full=True loads every
    record of the files again, as if nothing had been loaded, and decides
    the boots from the first file's start. A damaged region that is a torn
    tail of the newest file (the last plain file, a `truncated` region at
    its end) is not loaded: it may be a record still being written; a
    later load takes it once something follows it or the file was rotated;
    final=True loads it now (the files will not grow).
    jump_ms: the boots' jump threshold (default vyrbinlog.DEFAULT_JUMP_MS)."""
    import numpy as np

    import vyrbinlog

    host, port = server_address(address)
    if not device:
        raise LoadError("--device needs the device's NAME")
    try:
        device.encode()
    except UnicodeEncodeError:
        # Its rows are asked for by name in a query, which is UTF-8 text.
        raise DeviceError("--device %s: a device's name is UTF-8 text"
                        % os.fsencode(device).decode("ascii", "backslashreplace")) from None
    if not _plain_name(database):
        raise LoadError("--database %s: a database is named with letters, digits and '_', "
                        "not starting with a digit or '_'" % database)
    if jump_ms is None:
        jump_ms = vyrbinlog.DEFAULT_JUMP_MS
    steps = _Steps()
    # A FILE given again under the same name adds nothing but its records
    # a second time (read after the first, as a boot of their own).
    paths = list(dict.fromkeys(os.fspath(f) for f in files))
    if not paths:
        raise LoadError("no FILE to load")
    paths = [paths[k] for k in vyrbinlog._vyrbinlog.history_order([os.fsencode(p) for p in paths])]
    # Each file's key, from its first record alone: where to read it from.
    looks = [_first_look(p) for p in paths]
    keys = [k for k, _ in looks]

    client = _client(host, port)
    try:
        _check_table(client, database, "records", RECORDS, address, schema)
        _check_table(client, database, "damage", DAMAGE, address, schema)
        _check_table(client, database, "loads", LOADS, address, schema)
        state = _read_state(client, database, device, address)

        resume = not full
        if resume:
            # A file not loaded before, ahead of one that was: its records
            # are older than records already loaded, whose boots were
            # decided without them.
            known = [k in state.files for k in keys]
            for i, k in enumerate(keys):
                if k and not known[i] and any(known[i + 1:]):
                    _warn("%s holds records older than those loaded for %s before; this load reads its files "
                          "whole and decides their boots from the first one's start: load the device's whole "
                          "set again with --full for the boots over all of its history" % (paths[i], device))
                    resume = False
                    break
        if resume:
            # A plain file shorter than what was loaded of it is not the
            # file that was loaded (one written again with the same first
            # record).
            for path, (key, size) in zip(paths, looks):
                if key in state.files and size is not None and size < state.files[key][0]:
                    _warn_shorter(path, size, device, state.files[key][0])
                    resume = False
                    break
        def starts_of(keys):
            return [state.files[k][0] if resume and k in state.files else 0 for k in keys]

        starts = starts_of(keys)
        try:
            log = vyrbinlog.read(paths, schema=schema, start=starts)
        except OSError:
            # A file replaced since the look (a rotation) by one shorter than
            # what was loaded of the file looked at cannot be read from
            # there: looked at again, it is read from its start. (A stream
            # cannot be read again.)
            if None in keys or not any(starts):
                raise
            again = [_first_look(p)[0] for p in paths]
            if again == keys:
                raise
            keys = again
            log = vyrbinlog.read(paths, schema=schema, start=starts_of(keys))
        heads = [_key_of(h) for h in log.first_records()]
        for i, k in enumerate(keys):
            if k is None:
                # A stream, read whole: new to the device, or all of it
                # loaded again with --full.
                if resume and state.files.get(heads[i], (0,))[0] > 0:
                    raise DeviceError("%s is not a regular file, and it was loaded for %s before: give it as a file "
                                    "to load what is new in it, or load it again with --full" % (paths[i], device))
                keys[i] = heads[i]
        if heads != keys:
            # A file was replaced between the two looks (a rotation): read
            # the ones that changed from their start.
            keys = heads
            log = vyrbinlog.read(paths, schema=schema, start=starts_of(keys))
            if [_key_of(h) for h in log.first_records()] != keys:
                raise DeviceError("the files changed while they were loaded (rotated?): load them again")
        if resume:
            # So for a compressed file, whose data's length is known once it
            # was read: its records would otherwise be left out up to the
            # end loaded, and the end loaded set back to its own.
            for path, key, end, packed in zip(paths, keys, log.ends(), log.compressed()):
                if packed and key in state.files and end < state.files[key][0]:
                    _warn_shorter(path, end, device, state.files[key][0])
                    resume = False
                    log = vyrbinlog.read(paths, schema=schema)
                    if [_key_of(h) for h in log.first_records()] != keys:
                        raise DeviceError("the files changed while they were loaded (rotated?): load them again")
                    break
        steps.step()

        ends = log.ends()
        packed = log.compressed()
        damage = log.damage()
        # The newest file's torn tail may be a record still being written.
        last = len(paths) - 1
        if damage and not packed[last] and not final:
            d = damage[-1]
            if d.file == log.files[last] and d.kind == "truncated" and d.offset + d.length == ends[last]:
                damage = damage[:-1]
                ends[last] = d.offset

        try:
            saved = bytes.fromhex(state.boot_state) if resume and state.boot_state else None
            track = log.boot_track(saved, jump_ms=jump_ms)
        except ValueError as e:
            raise DeviceError("%s.loads on %s holds a boot state for %s that this loader cannot take (%s): load the "
                            "device's files again with --full" % (database, address, device, e)) from None
        n = len(log)
        rows = _Rows(log, device, keys=keys, boot=np.full(n, "", dtype=object))
        # Each boot is named by its boot id, else by its first record's
        # identity; the records before the first boot that starts here go
        # on with the boot under way at the end of the last load.
        carried = state.boot if resume else ""
        starts_at = np.asarray(track.starts, dtype=np.int64)
        names = np.array([i if i else "%016x@%d" % (rows.file_key[at], rows.offset[at])
                          for at, i in zip(starts_at, track.boot_ids)] + [carried], dtype=object)
        # Each row's boot: the count of boot starts at or before it, less
        # one (-1, the carried name, before the first).
        marks = np.zeros(n, dtype=np.int64)
        marks[starts_at] = 1
        rows.boot = names[np.cumsum(marks) - 1]
        end_boot = names[-2] if len(starts_at) else carried

        types = list(log.misfits) if schema is not None else []
        tables = [_type_table(log, rows, name) for name in types]  # (name, columns, arrays) of each
        for name, columns, _ in tables:
            _check_table(client, database, name, columns, address, schema)

        # The records go in while the types' tables are made and go in.
        records = None
        if n:
            steps.step()
            records = _insert(client, database, "records", RECORDS,
                              [rows.device, rows.file, rows.file_key, rows.offset, rows.type, rows.name,
                               rows.mono_ms, rows.utc_ms, rows.utc, rows.boot, rows.desc, rows.data, rows.misfit],
                              address, wait=False)
        for name, columns, arrays in tables:
            if len(arrays[0]):
                _insert(client, database, name, columns, arrays, address)
                steps.step()
        if records is not None:
            records.wait()
            steps.step()
        if damage:
            index = {f: i for i, f in enumerate(rows.files)}
            _insert(client, database, "damage", DAMAGE, [
                np.full(len(damage), device, dtype=object),
                np.array([os.fsencode(d.file) for d in damage], dtype=object),
                np.array([rows.keys_of_files[index[d.file]] for d in damage], dtype=np.uint64),
                np.array([d.offset for d in damage], dtype=np.uint64),
                np.array([d.length for d in damage], dtype=np.uint64),
                np.array([d.kind for d in damage], dtype=object)], address)
            steps.step()

        # Only now that the server took every row: what was loaded, in one
        # insert (one block, all or nothing).
        loaded = {}
        for path, key, end in zip(log.files, keys, ends):
            if key and end >= loaded.get(key, (0, ""))[0]:
                loaded[key] = (end, os.fsencode(path))
        changed = {k: v for k, v in loaded.items() if state.files.get(k) != v or full or not resume}
        if changed or n:
            version = state.version + 1
            keys_col = [0] + list(changed)
            _insert(client, database, "loads", LOADS, [
                np.full(len(keys_col), device, dtype=object),
                np.array(keys_col, dtype=np.uint64),
                np.array([b""] + [f for _, f in changed.values()], dtype=object),
                np.array([0] + [e for e, _ in changed.values()], dtype=np.uint64),
                np.array([track.state.hex()] + [""] * len(changed), dtype=object),
                np.array([end_boot] + [""] * len(changed), dtype=object),
                np.full(len(keys_col), version, dtype=np.uint64)], address)
            steps.step()
    finally:
        client.disconnect()
    return len(damage)


def main(args, schema, prefix, fail, file_error):
    """The load command of python3 -m vyrbinlog: args from add_parser()'s
    parser; schema and prefix as __main__._schema() chooses them."""
    import vyrbinlog

    try:
        import clickhouse_driver  # noqa: F401
    except ImportError:
        return fail("load needs the ClickHouse driver (Debian: python3-clickhouse-driver)")
    if args.follow:
        from vyrbinlog import clickhouse_follow

        return clickhouse_follow.main(args, schema, prefix, fail, file_error)
    try:
        server_address(args.clickhouse)
        damaged = load(args.files, args.clickhouse, args.database, args.device, schema, full=args.full,
                       final=args.final)
    except LoadError as e:
        return fail(str(e))
    except vyrbinlog.SchemaError as e:
        return fail(prefix + str(e))
    except OSError as e:
        return file_error(e)
    return DAMAGED if damaged else OK


if __name__ == "__main__":
    sys.exit(FAILED)
