"""python3 -m vyrbinlog load --follow: the collector's JSON lines into
ClickHouse as they arrive.

  python3 -m vyrbinlog load --follow --state DIR --clickhouse HOST[:PORT]
      [--database DB] [--device NAME] [--schema S] [--keep N]
      [--interval MS] FILE...

Each FILE is a file of JSON lines that `vyrbinlog dump -o json` printed and
a collector wrote (the central rsyslog of docs/shipping.md writes one per
device); the device is --device, else the name of FILE's directory. The
lines are turned back into the device's own log files, byte for byte
(docs/fleet.md, "Following the collector"), kept in the state directory and
loaded with clickhouse.load(), so that their rows are the rows the device's
files give when they are pulled and loaded. A cursor per FILE says how far
its lines were taken in; it is written only once ClickHouse acknowledged
the load of what they gave, so a restart of the loader, of the collector or
of the server repeats lines, never skips one, and a repeated line is
recognised by its bytes in the rebuilt files.
"""

import errno
import json
import os
import re
import signal
import stat
import sys
import time

OK, FAILED = 0, 2
DEFAULT_KEEP = 2
DEFAULT_INTERVAL_MS = 200
HEAD = 64  # bytes of a followed file that tell it from another
QUIET_S = 1.0  # a replaced file is finished once it kept its size this long
BATCH = 64 << 20  # bytes of lines taken in, at most, before a load
RETRY_S = 1.0
LOOK_S = 2.0  # how often a pattern is looked for again
_PATTERN = re.compile(r"[*?[]")
_CHUNK = 1 << 20
_MAX_48 = (1 << 48) - 1
_MAX_REGION = 1 << 40
_MAGIC0 = 0x56
_HEX = re.compile(rb"(?:[0-9a-f]{2})*\Z")
_REBUILT = re.compile(r"[0-9]{8}\.vbl\Z")
# Kinds of damaged region, and the first byte of the bytes that stand for
# one in a rebuilt file: a region at the end of a file is "truncated" when
# it begins with a record's first magic byte, "garbage" otherwise, and a
# region before a record is "garbage" either way.
_FILL_FIRST = {"truncated": _MAGIC0, "garbage": 0, "compressed_truncated": 0, "compressed_corrupt": 0}


class FollowError(Exception):
    """Why following cannot start: one line for the user."""


def add_options(p):
    """The options of load --follow, on load's parser."""
    p.add_argument("--follow", action="store_true",
                   help="follow FILEs (or quoted patterns) of JSON lines (dump -o json, as a collector writes "
                   "them) and load their records as they arrive, until stopped; needs --state")
    p.add_argument("--state", metavar="DIR",
                   help="with --follow: the cursors and the device files rebuilt from the lines")
    p.add_argument("--keep", type=_positive, default=DEFAULT_KEEP, metavar="N",
                   help="with --follow: rebuilt files kept per FILE (default %d)" % DEFAULT_KEEP)
    p.add_argument("--interval", type=_positive, default=DEFAULT_INTERVAL_MS, metavar="MS",
                   help="with --follow: how often FILEs are looked at (default %d ms)" % DEFAULT_INTERVAL_MS)


def _positive(text):
    import argparse

    if not re.fullmatch(r"[0-9]{1,9}", text) or int(text) == 0:
        raise argparse.ArgumentTypeError("%r is not a positive number" % text)
    return int(text)


def _warn(text):
    sys.stderr.write("vyrbinlog: %s\n" % text)
    sys.stderr.flush()


# ---------------------------------------------------------------- the lines


class Item:
    """What one line stands for: the bytes at offset in the device's file,
    a record's own or the bytes that stand for a damaged region."""

    __slots__ = ("offset", "length", "data", "first")

    def __init__(self, offset, length, data=None, first=0):
        self.offset = offset
        self.length = length
        self.data = data  # a record's bytes; None for a region
        self.first = first  # a region's first byte (the rest are zeros)

    @property
    def is_record(self):
        return self.data is not None

    def chunks(self):
        """The bytes, in pieces of at most a MiB."""
        if self.data is not None:
            yield self.data
            return
        left = self.length
        first = True
        while left:
            n = min(left, _CHUNK)
            piece = bytearray(n)
            if first:
                piece[0] = self.first
                first = False
            yield bytes(piece)
            left -= n


def _uint(v, top):
    return type(v) is int and 0 <= v <= top


def parse_line(line):
    """The Item of one line (bytes), or None for a line that is not a record
    or a damaged region of `dump -o json` (cut short, or another message)."""
    from vyrbinlog.clickhouse import record_bytes

    try:
        obj = json.loads(line)
    except (ValueError, RecursionError):  # not JSON, or nested past the parser's depth
        return None
    if not isinstance(obj, dict) or not _uint(obj.get("offset"), 1 << 62):
        return None
    offset = obj["offset"]
    if "damage" in obj:
        kind, length = obj["damage"], obj.get("length")
        if kind not in _FILL_FIRST or not _uint(length, _MAX_REGION) or length == 0:
            return None
        return Item(offset, length, first=_FILL_FIRST[kind])
    t, mono, utc, desc, data = (obj.get(k) for k in ("type", "mono_ms", "utc_ms", "desc", "data"))
    if not (_uint(t, 0xFFFF) and _uint(mono, _MAX_48) and _uint(utc, _MAX_48)
            and isinstance(desc, str) and isinstance(data, str)):
        return None
    desc, data = desc.encode("ascii", "replace"), data.encode("ascii", "replace")
    if not (_HEX.match(desc) and _HEX.match(data)) or len(desc) > 510 or len(data) > 131070:
        return None
    rec = record_bytes(t, mono, utc, bytes.fromhex(desc.decode()), bytes.fromhex(data.decode()))
    return Item(offset, len(rec), rec)


# ------------------------------------------------------- the rebuilt files

APPENDED, REPEAT, NEW, GAP, CONFLICT = "appended", "repeat", "new", "gap", "conflict"


class Rebuild:
    """The device files rebuilt from one followed file's lines, in a
    directory (a descriptor): files, in the order they began, each
    [name, size]; position, (name, offset) after the line taken last."""

    def __init__(self, dir_fd, files=(), position=None, next_number=1):
        self.dir = dir_fd
        self.files = [list(f) for f in files]
        self.position = tuple(position) if position else None
        self.next = next_number
        self.changed = set()
        self._fds = {}

    def close(self):
        for fd in self._fds.values():
            os.close(fd)
        self._fds = {}

    def _size(self, name):
        for f in self.files:
            if f[0] == name:
                return f[1]
        raise KeyError(name)

    def _set_size(self, name, size):
        for f in self.files:
            if f[0] == name:
                f[1] = size

    def fd(self, name):
        fd = self._fds.get(name)
        if fd is None:
            fd = self._fds[name] = _open_own_file(self.dir, name, os.O_RDWR)
        return fd

    def _holds(self, name, item):
        if self._size(name) < item.offset + item.length:
            return False
        fd = self.fd(name)
        at = item.offset
        for piece in item.chunks():
            if os.pread(fd, len(piece), at) != piece:
                return False
            at += len(piece)
        return True

    def _write(self, name, at, item):
        fd = self.fd(name)
        for piece in item.chunks():
            _pwrite_all(fd, piece, at)
            at += len(piece)
        self._set_size(name, max(self._size(name), at))
        self.changed.add(name)

    def _new_file(self):
        name = "%08d.vbl" % self.next
        self.next += 1
        fd = _open_own_file(self.dir, name, os.O_RDWR | os.O_CREAT | os.O_EXCL)
        self._fds[name] = fd
        self.files.append([name, 0])
        self.changed.add(name)
        return name

    def add(self, item):
        """Takes one line's item in; returns what it was: APPENDED to the
        file of the position, a REPEAT of bytes a file holds, the start of
        a NEW file, APPENDED after a GAP of bytes that never came (zeros,
        read as garbage), or a CONFLICT with bytes taken in before (the
        first reading stays)."""
        off, n = item.offset, item.length
        here = self.position[0] if self.position else None
        if here is not None and off == self.position[1] == self._size(here):
            # A record the tool printed again right after a restart may
            # meet the end of another file by chance: its bytes tell.
            if item.is_record:
                for name in self._others(here):
                    if self._holds(name, item):
                        self.position = (name, off + n)
                        return REPEAT
            self._write(here, off, item)
            self.position = (here, off + n)
            return APPENDED
        for name in ([here] if here else []) + self._others(here):
            if self._holds(name, item):
                self.position = (name, off + n)
                return REPEAT
        if off == 0:
            name = self._new_file()
            self._write(name, 0, item)
            self.position = (name, n)
            return NEW
        if here is None:
            # Lines that begin in the middle of a file: its start is not
            # known, and stays a gap.
            here = self._new_file()
        size = self._size(here)
        if off < size:
            return CONFLICT
        what = APPENDED
        if off > size:
            self._write(here, size, Item(size, off - size, first=0))
            what = GAP
        self._write(here, off, item)
        self.position = (here, off + n)
        return what

    def _others(self, here):
        return [f[0] for f in reversed(self.files) if f[0] != here]

    def sync(self):
        for name in sorted(self.changed):
            os.fsync(self.fd(name))

    def prune(self, keep):
        """Drops the oldest files past keep (never the position's); returns
        their names, to be removed once the cursor no longer lists them."""
        here = self.position[0] if self.position else None
        gone = []
        while len(self.files) > keep:
            victim = next((f for f in self.files if f[0] != here), None)
            if victim is None:
                break
            self.files.remove(victim)
            fd = self._fds.pop(victim[0], None)
            if fd is not None:
                os.close(fd)
            gone.append(victim[0])
        return gone


def _pwrite_all(fd, data, at):
    view = memoryview(data)
    while view:
        n = os.pwrite(fd, view, at)
        view, at = view[n:], at + n


# ------------------------------------------------------ the state directory


def _trusted(uid):
    return uid == 0 or uid == os.geteuid()


def _check_dir(fd, path, shown):
    st = os.fstat(fd)
    if _trusted(st.st_uid) and (st.st_mode & 0o022 == 0 or st.st_mode & stat.S_ISVTX):
        return
    raise FollowError("%s: unsafe directory %s on the state's path (owner uid %d, mode %04o): only root and "
                      "uid %d may own it, and no one else may write it unless it is sticky"
                      % (path, shown, st.st_uid, stat.S_IMODE(st.st_mode), os.geteuid()))


def open_state_dir(path):
    """The state directory, opened one component at a time from / or the
    working directory, each checked before anything in it is trusted, as
    the tool opens a cursor file's directory: a link on the way is followed
    only when root or this user owns it; the last component is made (mode
    0700) when missing. Raises FollowError, OSError."""
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
    absolute = path.startswith("/")
    fd = os.open("/" if absolute else ".", flags)
    shown = "/" if absolute else "."
    steps = [(c, True) for c in reversed(path.split("/")) if c not in ("", ".")]
    links = 0
    try:
        _check_dir(fd, path, shown)
        while steps:
            name, given = steps.pop()
            if given:
                shown = name if shown == "." else "/" + name if shown == "/" else shown + "/" + name
            try:
                nfd = os.open(name, flags | os.O_NOFOLLOW, dir_fd=fd)
            except OSError as e:
                if e.errno == errno.ENOENT and not steps:
                    os.mkdir(name, 0o700, dir_fd=fd)
                    nfd = os.open(name, flags | os.O_NOFOLLOW, dir_fd=fd)
                elif e.errno in (errno.ELOOP, errno.ENOTDIR):
                    st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                    if not stat.S_ISLNK(st.st_mode):
                        raise
                    if not _trusted(st.st_uid):
                        raise FollowError("%s: link %s on the state's path is owned by uid %d, not by root or "
                                          "uid %d, and is not followed" % (path, shown, st.st_uid, os.geteuid()))
                    links += 1
                    if links > 40:
                        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path) from None
                    target = os.readlink(name, dir_fd=fd)
                    steps.extend((c, False) for c in reversed(target.split("/")) if c not in ("", "."))
                    if target.startswith("/"):
                        os.close(fd)
                        fd = -1
                        fd = os.open("/", flags)
                        _check_dir(fd, path, shown)
                    continue
                else:
                    raise
            os.close(fd)
            fd = nfd
            _check_dir(fd, path, shown)
        out, fd = fd, -1
        return out
    finally:
        if fd >= 0:
            os.close(fd)


def _own_subdir(dir_fd, name, shown):
    """The directory name in dir_fd, made (mode 0700) when missing; it must
    be a directory, not a link, of root or this user, that no one else can
    write."""
    try:
        os.mkdir(name, 0o700, dir_fd=dir_fd)
    except FileExistsError:
        pass
    try:
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise FollowError("%s: not a directory of its own (a link or another file), which the state's "
                              "directories must be" % shown) from None
        raise
    try:
        st = os.fstat(fd)
        if not _trusted(st.st_uid) or st.st_mode & 0o022:
            raise FollowError("%s: owned by uid %d with mode %04o, but the state's directories must be owned by "
                              "root or uid %d and writable by no one else"
                              % (shown, st.st_uid, stat.S_IMODE(st.st_mode), os.geteuid()))
    except BaseException:
        os.close(fd)
        raise
    return fd


def _open_own_file(dir_fd, name, flags, shown=None):
    """A regular file of root or this user in dir_fd, never through a link."""
    try:
        fd = os.open(name, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600, dir_fd=dir_fd)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise FollowError("%s: a symbolic link, which a file of the state must not be (it is not followed)"
                              % (shown or name)) from None
        raise
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or not _trusted(st.st_uid):
        os.close(fd)
        raise FollowError("%s: not a regular file of root or uid %d, which a file of the state must be"
                          % (shown or name, os.geteuid()))
    os.set_blocking(fd, True)
    return fd


def _escape(name):
    """A name as one path component: bytes other than letters, digits, '-',
    '_' and a '.' that does not lead are %XX."""
    out = []
    for i, b in enumerate(os.fsencode(name)):
        c = chr(b)
        if c.isascii() and (c.isalnum() or c in "-_" or (c == "." and i > 0)):
            out.append(c)
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def write_atomically(dir_fd, name, text):
    """Replaces name in dir_fd with text: a new file made with O_EXCL under
    a name of its own, written, synced and renamed over it."""
    for _ in range(100):
        tmp = "%s.tmp%s" % (name, os.urandom(6).hex())
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                         dir_fd=dir_fd)
            break
        except FileExistsError:
            continue
    else:
        raise OSError(errno.EEXIST, "no temporary name is free", name)
    try:
        try:
            _pwrite_all(fd, text.encode(), 0)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    except BaseException:
        try:
            os.unlink(tmp, dir_fd=dir_fd)
        except OSError:
            pass
        raise
    os.fsync(dir_fd)


# ------------------------------------------------------ one followed file


def _identity(fd, offset):
    st = os.fstat(fd)
    head = os.pread(fd, min(offset, HEAD), 0)
    return {"dev": st.st_dev, "ino": st.st_ino, "head": head.hex(), "offset": offset}


def _is_file_of(fd, ident):
    st = os.fstat(fd)
    if (st.st_dev, st.st_ino) != (ident["dev"], ident["ino"]) or st.st_size < ident["offset"]:
        return False
    head = bytes.fromhex(ident["head"])
    return os.pread(fd, len(head), 0) == head


def _open_input(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise FollowError("%s: not a regular file" % path)
    os.set_blocking(fd, True)
    return fd


class Source:
    """One followed FILE: its lines into a Rebuild, and its cursor."""

    def __init__(self, path, device, state_fd, state_path, keep):
        self.path = path
        self.device = device
        self.keep = keep
        self.rel = os.path.join(_escape(device), _escape(os.path.basename(path)))
        self.shown = os.path.join(state_path, self.rel)
        devdir = _own_subdir(state_fd, _escape(device), os.path.join(state_path, _escape(device)))
        try:
            self.dir = _own_subdir(devdir, _escape(os.path.basename(path)), self.shown)
        finally:
            os.close(devdir)
        self.lock = _open_own_file(self.dir, "lock", os.O_RDWR | os.O_CREAT, os.path.join(self.shown, "lock"))
        import fcntl

        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise FollowError("%s: another load --follow holds this state (%s.lock)" % (path, self.shown)) from None
        self.fd = None
        self.offset = 0  # after the last whole line taken in
        self.buf = b""
        self.last_growth = time.monotonic()
        self.replaced = False  # the name is another file now: finish this one
        self.dirty = False  # taken in since the cursor was written
        self.skipped = 0
        self.failing = None  # the line of the load that failed last, said once
        self.retry_at = 0.0
        self.rebuild = self._restore()

    def _restore(self):
        """The state at the cursor: rebuilt files cut back to the sizes the
        cursor gives (what was written after it is taken in again from the
        lines), files it does not list removed."""
        cursor = None
        try:
            fd = _open_own_file(self.dir, "cursor", os.O_RDONLY, os.path.join(self.shown, "cursor"))
        except FileNotFoundError:
            fd = None
        if fd is not None:
            try:
                text = os.read(fd, 1 << 20)
            finally:
                os.close(fd)
            try:
                cursor = _parse_cursor(text)
            except ValueError:
                raise FollowError("%s/cursor: not a cursor of load --follow (remove the directory to follow %s "
                                  "from its start)" % (self.shown, self.path)) from None
        files = cursor["files"] if cursor else []
        listed = {f[0] for f in files}
        for name in os.listdir(self.dir):
            if (_REBUILT.match(name) and name not in listed) or name.startswith("cursor.tmp"):
                os.unlink(name, dir_fd=self.dir)
        rebuild = Rebuild(self.dir, [], None, cursor["next"] if cursor else 1)
        for name, size in files:
            try:
                fd = rebuild._fds[name] = _open_own_file(self.dir, name, os.O_RDWR, os.path.join(self.shown, name))
            except FileNotFoundError:
                _warn("%s/%s: gone; its lines are taken in as new" % (self.shown, name))
                continue
            have = os.fstat(fd).st_size
            if have > size:
                os.ftruncate(fd, size)
            rebuild.files.append([name, min(have, size)])
        if cursor and cursor["position"] and cursor["position"][0] in {f[0] for f in rebuild.files}:
            rebuild.position = tuple(cursor["position"])
        self.cursor = cursor
        return rebuild

    def open(self):
        """Opens FILE at the cursor: the file the cursor names, also under
        another name in its directory after a rotation, else FILE from its
        start."""
        ident = self.cursor["json"] if self.cursor else None
        fd = _open_input(self.path)
        if ident is None or (fd is not None and _is_file_of(fd, ident)):
            self.fd, self.offset = fd, ident["offset"] if ident else 0
            self._name_in_cursor()
            return
        old = self._find_rotated(ident)
        if old is not None:
            if fd is not None:
                os.close(fd)
            self.fd, self.offset, self.replaced = old, ident["offset"], True
            return
        if ident["offset"]:
            _warn("%s: the file the cursor names is gone; reading %s from its start (lines it had after the "
                  "cursor, if any, are missing)" % (self.shown + "/cursor", self.path))
        self.fd, self.offset = fd, 0
        self.dirty = True
        self._name_in_cursor()

    def _name_in_cursor(self):
        """A file read from its start is named in the cursor before any of
        its lines is loaded: a restart after a kill between a load and the
        cursor's write then finds it under its new name, had it been
        rotated meanwhile, rather than starting at the file that took its
        name and leaving its lines out."""
        if self.fd is not None and (self.cursor is None or self.cursor["json"] is None
                                    or not _is_file_of(self.fd, self.cursor["json"])):
            self.commit()

    def _find_rotated(self, ident):
        where = os.path.dirname(self.path) or "."
        base = os.path.basename(self.path)
        try:
            names = sorted(os.listdir(where))
        except OSError:
            return None
        for name in names:
            if not name.startswith(base):
                continue
            try:
                fd = _open_input(os.path.join(where, name))
            except (OSError, FollowError):
                continue
            if fd is not None and _is_file_of(fd, ident):
                return fd
            if fd is not None:
                os.close(fd)
        return None

    def take(self, budget):
        """Takes whole lines in, at most about budget bytes; returns the
        bytes taken."""
        if self.fd is None:
            self.fd = _open_input(self.path)
            if self.fd is None:
                return 0
            self.offset, self.buf = 0, b""
            self._name_in_cursor()
        size = os.fstat(self.fd).st_size
        at = self.offset + len(self.buf)
        if size < at:
            _warn("%s: file truncated; reading it again from the start" % self.path)
            self.offset, self.buf, at = 0, b"", 0
        taken = 0
        while at < size and taken < budget:
            piece = os.pread(self.fd, min(_CHUNK, size - at), at)
            if not piece:
                break
            at += len(piece)
            self.last_growth = time.monotonic()
            data = self.buf + piece
            end = data.rfind(b"\n")
            if end < 0:
                self.buf = data
                continue
            self._lines(data[:end + 1])
            taken += end + 1
            self.offset += end + 1
            self.buf = data[end + 1:]
        return taken

    def _lines(self, block):
        for line in block.split(b"\n")[:-1]:
            item = parse_line(line)
            if item is None:
                if line.strip():
                    self.skipped += 1
                continue
            what = self.rebuild.add(item)
            if what == GAP:
                _warn("%s: line at %d: the bytes before offset %d of the device's file never came; they stand "
                      "as garbage" % (self.path, self.offset, item.offset))
            elif what == CONFLICT:
                _warn("%s: line at %d: offset %d was taken in before with other bytes; the first reading stays"
                      % (self.path, self.offset, item.offset))
        self.dirty = True

    def check_replaced(self):
        """When FILE names another file, finishes this one once it kept its
        size for a second and the new one has lines (or this one is
        removed), then goes on with the new one from its start."""
        if self.fd is None:
            return False
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            st = None
        mine = os.fstat(self.fd)
        if not self.replaced:
            self.replaced = st is None or (st.st_dev, st.st_ino) != (mine.st_dev, mine.st_ino)
        if not self.replaced or st is None and mine.st_nlink > 0:
            return False
        if time.monotonic() - self.last_growth < QUIET_S or (st is not None and st.st_size == 0 and mine.st_nlink):
            return False
        if self.buf:
            # The collector stopped inside a line: it is taken as it is.
            self._lines(self.buf + b"\n")
            self.offset += len(self.buf)
            self.buf = b""
        fd = _open_input(self.path)
        if fd is None:
            return False
        os.close(self.fd)
        self.fd, self.offset, self.replaced = fd, 0, False
        self.last_growth = time.monotonic()
        self.dirty = True
        return True

    def files(self):
        """The rebuilt files, oldest first, as paths from the state
        directory."""
        return [os.path.join(self.rel, name) for name, size in self.rebuild.files if size]

    def commit(self):
        """Writes the cursor (after the load was acknowledged), then drops
        the rebuilt files past --keep."""
        gone = self.rebuild.prune(self.keep)
        cursor = {
            "version": 1,
            "device": self.device,
            "json": _identity(self.fd, self.offset) if self.fd is not None else None,
            "files": self.rebuild.files,
            "position": list(self.rebuild.position) if self.rebuild.position else None,
            "next": self.rebuild.next,
        }
        write_atomically(self.dir, "cursor", json.dumps(cursor) + "\n")
        self.cursor = cursor
        for name in gone:
            try:
                os.unlink(name, dir_fd=self.dir)
            except FileNotFoundError:
                pass
        self.rebuild.changed = set()
        self.dirty = False

    def close(self):
        self.rebuild.close()
        for fd in (self.fd, self.dir, self.lock):
            if fd is not None:
                os.close(fd)
        self.fd = self.dir = self.lock = None


def _parse_cursor(text):
    c = json.loads(text)
    if not isinstance(c, dict) or c.get("version") != 1 or not _uint(c.get("next"), 10**8):
        raise ValueError
    j = c.get("json")
    if j is not None and not (isinstance(j, dict) and all(_uint(j.get(k), 1 << 64) for k in ("dev", "ino", "offset"))
                              and isinstance(j.get("head"), str) and _HEX.match(j["head"].encode())):
        raise ValueError
    files = c.get("files")
    if not isinstance(files, list) or not all(
            isinstance(f, list) and len(f) == 2 and isinstance(f[0], str) and _REBUILT.match(f[0])
            and _uint(f[1], 1 << 62) for f in files):
        raise ValueError
    p = c.get("position")
    if p is not None and not (isinstance(p, list) and len(p) == 2 and isinstance(p[0], str) and _uint(p[1], 1 << 62)):
        raise ValueError
    return c


# ------------------------------------------------------------- the command


class _Stop:
    def __init__(self):
        self.asked = False

    def __call__(self, signum, frame):
        if self.asked:
            raise KeyboardInterrupt
        self.asked = True


def _in_dir(fd):
    import contextlib

    @contextlib.contextmanager
    def go():
        back = os.open(".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fchdir(fd)
            yield
        finally:
            os.fchdir(back)
            os.close(back)

    return go()


def follow(files, state, address, database, device, schema, keep=DEFAULT_KEEP, interval_ms=DEFAULT_INTERVAL_MS,
           stop=None, on_load=None):
    """Follows files until stop() is true (or a signal). Raises FollowError,
    OSError, vyrbinlog.SchemaError."""
    from vyrbinlog import clickhouse

    clickhouse.server_address(address)
    if schema is not None:
        schema = os.path.abspath(schema)  # the loads run in the state directory
        import vyrbinlog

        vyrbinlog.read(os.devnull, schema=schema)  # a schema that cannot be read is said at the start
    sources = []
    seen = {}
    refused = set()
    # A FILE with *, ? or [ that names no file is a pattern, looked for
    # again every few seconds: a device that begins to ship is followed.
    patterns = [os.path.abspath(p) for p in files if _PATTERN.search(p) and not os.path.lexists(p)]
    named = [p for p in files if not (_PATTERN.search(p) and not os.path.lexists(p))]

    def add(path):
        name = device or os.path.basename(os.path.dirname(path))
        if not name:
            raise FollowError("%s: no directory to name the device by: give --device" % path)
        key = (name, os.path.basename(path))
        if key in seen:
            if seen[key] == path:
                return None
            raise FollowError("%s and %s: the same device (%s) and file name: one state for both"
                              % (seen[key], path, name))
        source = Source(path, name, state_fd, state, keep)
        seen[key] = path
        sources.append(source)
        return source

    def look():
        import glob

        for pattern in patterns:
            for path in sorted(glob.glob(pattern)):
                if not os.path.isfile(path):
                    continue
                try:
                    source = add(path)
                except (FollowError, OSError) as e:
                    if path not in refused:
                        _warn("%s (not followed)" % e)
                    refused.add(path)
                    continue
                if source is not None:
                    source.open()

    state_fd = open_state_dir(state)
    try:
        for path in named:
            add(os.path.abspath(path))
        for s in sources:
            s.open()
        look()
        looked = time.monotonic()
        retry_at = 0.0
        while not (stop and stop()):
            busy = False
            if patterns and time.monotonic() - looked >= LOOK_S:
                look()
                looked = time.monotonic()
            for s in sources:
                while True:
                    busy |= s.take(BATCH) > 0
                    if not s.check_replaced():
                        break
            now = time.monotonic()
            if now >= retry_at:
                for s in sources:
                    if not s.dirty or now < s.retry_at:
                        continue
                    try:
                        if s.rebuild.changed:
                            s.rebuild.sync()
                            with _in_dir(state_fd):
                                clickhouse.load(s.files(), address, database, s.device, schema)
                        s.commit()
                        if on_load:
                            on_load(s)
                    except clickhouse.LoadError as e:
                        if str(e) != s.failing:
                            _warn("%s (will try again)" % e)
                        s.failing = str(e)
                        s.retry_at = time.monotonic() + RETRY_S
                        if isinstance(e, clickhouse.DeviceError):
                            continue  # this device's: the others load on
                        # The server's or its tables': every load would fail
                        # alike.
                        retry_at = s.retry_at
                        break
                    if s.failing is not None:
                        _warn("%s: loading again" % address)
                        s.failing = None
            if not busy:
                time.sleep(interval_ms / 1000.0)
    finally:
        for s in sources:
            s.close()
        os.close(state_fd)


def main(args, schema, prefix, fail, file_error):
    """load --follow of python3 -m vyrbinlog."""
    import vyrbinlog
    from vyrbinlog import clickhouse

    if not args.state:
        return fail("--follow needs --state DIR: the cursors and the rebuilt files are kept there")
    if args.device is not None and not args.device:
        return fail("--device needs the device's NAME")
    stopper = _Stop()
    old = {s: signal.signal(s, stopper) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        follow(args.files, args.state, args.clickhouse, args.database, args.device, schema,
               keep=args.keep, interval_ms=args.interval, stop=lambda: stopper.asked)
    except (FollowError, clickhouse.LoadError) as e:
        return fail(str(e))
    except vyrbinlog.SchemaError as e:
        return fail(prefix + str(e))
    except OSError as e:
        return file_error(e)
    finally:
        for s, h in old.items():
            signal.signal(s, h)
    return OK
