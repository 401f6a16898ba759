"""The filters of read() and Log.filter(): their arguments checked and put
in the form the compiled part's select() takes. The meanings are the
tool's (`vyrbinlog dump --type --since --until --desc --boot`), and the
time syntax and the --type list are parsed by the tool's own code."""

import datetime
import operator
import time

from . import _vyrbinlog

_INT64_MAX = 2**63 - 1
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_MS = datetime.timedelta(milliseconds=1)

# What the tool's --jump-threshold takes.
_JUMP_MAX = 2**32 - 1


def _integer(what, value):
    """value as an int, for an int or numpy integer but not a bool."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}") from None


def _text_bytes(what, text):
    b = text.encode("utf-8", "surrogateescape")
    if b"\0" in b:
        raise ValueError(f"{what} {text!r}: a NUL character")
    return b


def _parse_time(what, text, now_ms):
    ok, ms, why = _vyrbinlog.parse_time(_text_bytes(what, text), now_ms)
    if not ok:
        raise ValueError(f"{what} {text!r}: {why}")
    return ms


def time_ms(what, value, now_ms):
    """A bound of since= or until= in milliseconds since 1970 (UTC).

    A str is parsed as the tool parses --since (epoch ms, a date and time
    with or without a zone, a date, now/today/yesterday, -1h ...); an aware
    datetime is that instant; a naive datetime or a date is a local time,
    as the tool takes a time without a zone (the text of its isoformat()
    goes through the tool's parser, so a time that the zone skips is an
    error as there); an int is epoch milliseconds. Fractions below a
    millisecond are cut, as the tool cuts them."""
    if isinstance(value, str):
        return _parse_time(what, value, now_ms)
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None or value.utcoffset() is None:
            return _parse_time(what, value.isoformat(), now_ms)
        ms = (value - _EPOCH) // _MS
        if ms < 0:
            raise ValueError(f"{what} {value!s}: before 1970")
        return int(ms)
    if isinstance(value, datetime.date):
        return _parse_time(what, value.isoformat(), now_ms)
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{what} must be a time: a str in the tool's syntax, a datetime, a date "
                        f"or epoch milliseconds (int), not {type(value).__name__}")
    ms = operator.index(value)
    if ms < 0:
        raise ValueError(f"{what} {ms}: before 1970 (epoch milliseconds are not negative)")
    if ms > _INT64_MAX:
        raise ValueError(f"{what} {ms}: too late (epoch milliseconds up to {_INT64_MAX})")
    return ms


def _listed(value):
    """A list of the values of an iterable, or [value] for one value."""
    if isinstance(value, (str, bytes, bytearray, memoryview)):
        return [value]
    try:
        return list(value)
    except TypeError:
        return [value]


def type_numbers(types):
    """The type numbers of types=: an int, a list of them, or a str in the
    tool's --type syntax ("1,7,300")."""
    if isinstance(types, str):
        numbers = _vyrbinlog.parse_type_list(_text_bytes("types", types))
        if numbers is None:
            raise ValueError(f"types {types!r}: type numbers 0 to 65535, separated by commas")
        return numbers
    out = []
    for t in _listed(types):
        n = _integer("a type number", t)
        if not 0 <= n <= 65535:
            raise ValueError(f"types: {n} is not a type number (0 to 65535)")
        out.append(n)
    return out


def definitions(names, schema, type_names):
    """The indexes in the schema of the types named by names=: a name or a
    list of them."""
    if schema is None:
        raise ValueError("names= needs a schema: the log was read without one")
    out = []
    for n in _listed(names):
        if not isinstance(n, str):
            raise TypeError(f"a type name must be a str, not {type(n).__name__}")
        try:
            out.append(type_names.index(n))
        except ValueError:
            raise ValueError(f"no type named {n!r} in the schema {schema}") from None
    return out


def descriptions(desc):
    """The descriptions of desc=: bytes or a str (its UTF-8 bytes, as a
    command line would give them), or a list of them."""
    out = []
    for d in _listed(desc):
        if isinstance(d, str):
            out.append(d.encode("utf-8", "surrogateescape"))
        elif isinstance(d, (bytes, bytearray, memoryview)):
            out.append(bytes(d))
        else:
            raise TypeError(f"a description must be bytes or a str, not {type(d).__name__}")
    return out


def boot_number(boot):
    n = _integer("boot", boot)
    if not -2**63 <= n <= _INT64_MAX:
        raise ValueError(f"boot {n}: out of range")
    return n


def jump_threshold(value):
    """jump_ms checked as the tool checks --jump-threshold."""
    if isinstance(value, bool):
        raise TypeError("jump_ms must be an int of milliseconds, not bool")
    try:
        ms = operator.index(value)
    except TypeError:
        raise TypeError("jump_ms must be an int of milliseconds, not %s" % type(value).__name__) from None
    if ms < 0:
        raise ValueError("jump_ms must be 0 or more milliseconds, not %d" % ms)
    if ms > _JUMP_MAX:
        raise OverflowError("jump_ms must be at most %d milliseconds, not %d" % (_JUMP_MAX, ms))
    return ms


def select_args(log, types, names, since, until, boot, desc, jump_ms):
    """The arguments of the core's select() after the rows, for the filters
    as Log.filter() takes them."""
    now_ms = time.time_ns() // 1_000_000  # one now for both bounds, as the tool has
    lo = 0 if since is None else time_ms("since", since, now_ms)
    hi = 2**64 - 1 if until is None else time_ms("until", until, now_ms)
    if lo > hi:
        raise ValueError("since is later than until")
    numbers = None if types is None else type_numbers(types)
    defs = None if names is None else definitions(names, log.schema, log._type_names())
    descs = None if desc is None else descriptions(desc)
    b = None if boot is None else boot_number(boot)
    return numbers, defs, lo, hi, descs, b, jump_threshold(jump_ms)
