"""Columnar inserts into ClickHouse with each column already in the form the
server reads over its native protocol, made from the module's arrays
without a Python object per value; for the loader (clickhouse.py).

The driver (clickhouse_driver) still opens the connection, sends the
query, reads the server's answers and raises its errors; only the data
blocks are written here: per block the column's name and type, then its
values, numbers as little-endian arrays and String columns as each value's
length (a varint) and bytes, which the module makes (Log's descriptions
and payloads straight from its copy of the records, other texts from the
str and bytes objects of an object array).
"""

import os
import threading

import numpy as np

from . import _vyrbinlog

# Rows per block: the server sorts each block it receives and writes it as
# a part (a part per month of `utc` in it), which it merges later; blocks
# of 2 M rows cost it a fifth less CPU than blocks of 1 M (fewer parts to
# merge while the load goes on; docs/benchmarks.md), and a block of this
# many records of a device is some 100 MB on either side.
BLOCK_ROWS = 1 << 21

# The little-endian numpy type of each numeric column type of the tables.
_NUMBERS = {
    "UInt8": "<u1", "UInt16": "<u2", "UInt32": "<u4", "UInt64": "<u8",
    "Int8": "<i1", "Int16": "<i2", "Int32": "<i4", "Int64": "<i8",
    "Float32": "<f4", "Float64": "<f8", "DateTime('UTC')": "<u4", "DateTime": "<u4",
}


class LogStrings:
    """The String column of a Log's descriptions ("desc") or payloads
    ("data") at rows (None: all of its records), made block by block."""

    def __init__(self, core, which, rows=None):
        self.core = core
        self.which = which
        self.rows = rows
        self.n = len(core) if rows is None else len(rows)

    def __len__(self):
        return self.n

    def part(self, start, stop):
        return self.core.native_strings(self.which, self.rows, start, stop)


class Coded:
    """A String column of few distinct values: per row a code into values
    (str or bytes; a code below 0 is the empty value); codes None is the
    first value in each of n rows. Indexing it with an array of rows gives
    the column at those rows."""

    def __init__(self, codes, values, n=None):
        self.codes = codes
        self.values = list(values)
        self.n = len(codes) if codes is not None else n

    def __len__(self):
        return self.n

    def __getitem__(self, at):
        if self.codes is None:
            if isinstance(at, slice):
                return Coded(None, self.values, len(range(self.n)[at]))
            at = np.asarray(at)
            return Coded(None, self.values, int(np.count_nonzero(at)) if at.dtype == np.bool_ else len(at))
        return Coded(self.codes[at], self.values)

    def part(self, start, stop):
        if self.codes is None:
            return _vyrbinlog.native_objects(self.values[:1]) * (stop - start)
        return _vyrbinlog.native_coded(self.codes[start:stop], self.values)


def column_part(values, type_, start, stop):
    """Rows start to stop of a column in the server's native form."""
    if isinstance(values, (LogStrings, Coded)):
        return values.part(start, stop)
    part = values[start:stop]
    if type_ == "String":
        return _vyrbinlog.native_objects(part)
    return np.ascontiguousarray(part, dtype=_NUMBERS[type_]).tobytes()


class Blocks(list):
    """The data of one INSERT: columns (name, type) and their values (numpy
    arrays or LogStrings), rows start to stop, in blocks of at most
    block_rows. A list, so that the driver takes it as an insert's data;
    NativeClient sends it."""

    def __init__(self, columns, arrays, start=0, stop=None, block_rows=None):
        super().__init__()
        self.columns = columns
        self.arrays = arrays
        self.start = start
        self.stop = len(arrays[0]) if stop is None else stop
        self.block_rows = max(1, BLOCK_ROWS if block_rows is None else block_rows)

    def __bool__(self):
        return True

    def ranges(self):
        for at in range(self.start, self.stop, self.block_rows):
            yield at, min(at + self.block_rows, self.stop)


def connections():
    """How many connections one insert uses at once: one per CPU this
    process may run on, at most 4 ($VYRBINLOG_LOAD_CONNECTIONS sets it)."""
    given = os.environ.get("VYRBINLOG_LOAD_CONNECTIONS")
    if given:
        try:
            return max(1, int(given))
        except ValueError:
            pass
    return max(1, min(4, len(os.sched_getaffinity(0))))


def split(rows, blocks, block_rows=None):
    """Rows 0 to `rows` in at most `blocks` runs of whole blocks, for
    inserts in parallel."""
    block_rows = BLOCK_ROWS if block_rows is None else block_rows
    count = max(1, -(-rows // max(1, block_rows)))
    blocks = max(1, min(blocks, count))
    edges = [min(rows, (count * k // blocks) * block_rows) for k in range(blocks + 1)]
    edges[-1] = rows
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]


def native_client(**kwargs):
    """A clickhouse_driver Client whose inserts also take Blocks."""
    from clickhouse_driver import Client
    from clickhouse_driver.block import BlockInfo, ColumnOrientedBlock
    from clickhouse_driver.protocol import ClientPacketTypes
    from clickhouse_driver.varint import write_varint
    from clickhouse_driver.writer import write_binary_str

    class NativeClient(Client):
        def __init__(self, **kw):
            super().__init__(**kw)
            self.made_with = kw
            self.others = []
            self.busy = set()
            self.pending = []
            self.inserting = []  # for the caller's own records of them
            self.lock = threading.Lock()

        def lease(self, k):
            """k connections to the same server that no insert uses now
            (this client first), the others made on first use and
            disconnected with this one; give them back with free()."""
            with self.lock:
                idle = [c for c in [self] + self.others if id(c) not in self.busy]
                while len(idle) < k:
                    self.others.append(NativeClient(**self.made_with))
                    idle.append(self.others[-1])
                chosen = idle[:k]
                self.busy.update(id(c) for c in chosen)
            return chosen

        def free(self, chosen):
            with self.lock:
                self.busy.difference_update(id(c) for c in chosen)

        def disconnect(self):
            # The driver disconnects a connection that failed, on the
            # thread of its insert: that one alone. From elsewhere, the
            # inserts still going (their caller failed meanwhile) end
            # first, then every connection is closed.
            me = threading.current_thread()
            if any(me in p.threads for p in self.pending):
                super().disconnect()
                return
            for p in self.pending:
                p.join()
            for other in self.others:
                other.disconnect()
            super().disconnect()

        def send_data(self, sample_block, data, types_check=False, columnar=False):
            if not isinstance(data, Blocks):
                return super().send_data(sample_block, data, types_check=types_check, columnar=columnar)
            # The blocks go as they are: a connection that compresses them
            # (compression=...) would need them through its compressor.
            if self.connection.compression:
                raise ValueError("native blocks are sent on a connection without compression")
            fout = self.connection.fout
            sent = 0
            for start, stop in data.ranges():
                write_varint(ClientPacketTypes.DATA, fout)
                write_binary_str("", fout)  # no temporary table
                BlockInfo().write(fout)
                write_varint(len(data.columns), fout)
                write_varint(stop - start, fout)
                for (name, type_), values in zip(data.columns, data.arrays):
                    write_binary_str(name, fout)
                    write_binary_str(type_, fout)
                    fout.write(column_part(values, type_, start, stop))
                fout.flush()
                sent += stop - start
            # An empty block ends the data.
            self.connection.send_data(ColumnOrientedBlock())
            return sent

    return NativeClient(**kwargs)


class Running:
    """Jobs running on threads of their own: wait() waits for all and
    raises the first exception one raised; join() only waits."""

    def __init__(self, jobs):
        self.results = [None] * len(jobs)
        self.errors = [None] * len(jobs)
        self.threads = [threading.Thread(target=self._run, args=(jobs, k), daemon=True) for k in range(len(jobs))]
        for t in self.threads:
            t.start()

    def _run(self, jobs, k):
        try:
            self.results[k] = jobs[k]()
        except BaseException as e:  # handed to wait()
            self.errors[k] = e

    def join(self):
        for t in self.threads:
            t.join()

    def wait(self):
        self.join()
        for e in self.errors:
            if e is not None:
                raise e
        return self.results


def parallel(jobs):
    """Runs each of jobs (callables) on a thread of its own and waits for
    all; raises the first exception one raised. The module and the sockets
    let the interpreter's lock go while they work."""
    if len(jobs) == 1:
        return [jobs[0]()]
    return Running(jobs).wait()


def insert(client, query, columns, arrays, wait=True):
    """INSERT query with the columns (name, type) and their values, in runs
    of blocks over as many connections as connections() says; with wait
    False, returns a Running of them at once (the client's disconnect()
    waits for it too)."""
    runs = split(len(arrays[0]), connections())
    chosen = client.lease(len(runs))

    def run(c, a, b):
        try:
            return c.execute(query, Blocks(columns, arrays, a, b), columnar=True)
        finally:
            client.free([c])

    jobs = [lambda c=c, a=a, b=b: run(c, a, b) for c, (a, b) in zip(chosen, runs)]
    if wait:
        return parallel(jobs)
    running = Running(jobs)
    client.pending.append(running)
    return running


class Lazy:
    """A list of columns made on first use by make()."""

    def __init__(self, make):
        self.make = make
        self.made = None

    def _columns(self):
        if self.made is None:
            self.made = self.make()
        return self.made

    def __getitem__(self, k):
        return self._columns()[k]

    def __len__(self):
        return len(self._columns())

    def __iter__(self):
        return iter(self._columns())


def index_rows(rows, at):
    """The rows of the index (a uint32 array, as a Log's filters keep them)
    of positions `at` among a Log's records (rows None: all of the index)."""
    at = np.asarray(at, dtype=np.int64)
    return (at if rows is None else np.asarray(rows)[at]).astype(np.uint32)
