"""python3 -m vyrbinlog: pictures of vyrbinlog files.

  python3 -m vyrbinlog timeline FILE... [--schema S] [--merge]
      [--field TYPE.FIELD] [--types T,T...] [--clock corrected|stored]
      [--jump-threshold MS] [--size WxH] [--title TEXT] -o OUT.png|OUT.svg
  python3 -m vyrbinlog load --clickhouse HOST[:PORT] [--database DB]
      --device NAME [--schema S] [--full] [--final] FILE...
                                             (see vyrbinlog.clickhouse)
  python3 -m vyrbinlog load --follow --state DIR --clickhouse HOST[:PORT]
      [--database DB] [--device NAME] [--schema S] FILE.json...
                                             (see vyrbinlog.clickhouse_follow)

Exit status as the vyrbinlog tool's: 0 when every file was read and had
no damage, 1 when damage was found (and drawn), 2 for a usage error, a file
or schema that cannot be read, or a picture that cannot be written; errors
are one line on stderr, "vyrbinlog: ...", never a traceback.
"""

import argparse
import os
import re
import sys
import threading

OK, DAMAGED, FAILED = 0, 1, 2
FORMATS = (".png", ".svg")
# The picture's sides, in pixels: past 10000 a side the image alone takes
# 400 MB (and past 65535 the renderer cannot draw it); below 100 nothing
# but the margins would fit.
MIN_SIDE, MAX_SIDE = 100, 10000


class _Parser(argparse.ArgumentParser):
    """Usage errors as the tool prints them: the message, then the usage
    line, status 2."""

    def error(self, message):
        sys.stderr.write("vyrbinlog: %s\n" % message)
        self.print_usage(sys.stderr)
        sys.exit(FAILED)


def _size(text):
    m = re.fullmatch(r"([1-9][0-9]*)x([1-9][0-9]*)", text)
    if not m:
        raise argparse.ArgumentTypeError("%r is not WIDTHxHEIGHT in pixels (1600x900)" % text)
    width, height = int(m.group(1)), int(m.group(2))
    if not (MIN_SIDE <= width <= MAX_SIDE and MIN_SIDE <= height <= MAX_SIDE):
        raise argparse.ArgumentTypeError("%r: each side must be %d to %d pixels" % (text, MIN_SIDE, MAX_SIDE))
    return width, height


def _millis(text):
    # The tool's bound, which Log takes too.
    if not re.fullmatch(r"[0-9]{1,10}", text) or int(text) > 2**32 - 1:
        raise argparse.ArgumentTypeError("%r is not a number of milliseconds" % text)
    return int(text)


def _parser():
    p = _Parser(prog="python3 -m vyrbinlog", description="Pictures of vyrbinlog files.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    t = sub.add_parser("timeline", help="draw records, boots, clock jumps and damage over wall-clock time",
                       description="Draw the records of FILEs over wall-clock time: one lane per record type, "
                       "boots shaded, clock jumps and damaged regions marked.")
    t.add_argument("files", nargs="+", metavar="FILE", help="log files, oldest first (a rotated set is one history)")
    t.add_argument("-o", "--output", required=True, metavar="OUT", help="the picture: OUT.png or OUT.svg")
    t.add_argument("--schema", metavar="FILE",
                   help="name types and decode payloads (default $VYRBINLOG_SCHEMA; --schema= for none)")
    t.add_argument("--merge", action="store_true", help="interleave several files by wall-clock time")
    t.add_argument("--field", metavar="TYPE.FIELD", help="draw this numeric field as a line (reading.celsius)")
    t.add_argument("--types", metavar="T,T...",
                   help="the lanes: type numbers or schema names, in this order; every other type is summed "
                   "in one lane \"other\" (default: every type while the height can label them, else the "
                   "most frequent and \"other\")")
    t.add_argument("--clock", choices=("corrected", "stored"), default="corrected",
                   help="corrected (default): records before a boot's clock was set at the times "
                   "dump --clock=corrected gives; stored: at their stored time")
    t.add_argument("--jump-threshold", type=_millis, default=None, metavar="MS",
                   help="what counts as a clock jump (default 2000 ms)")
    t.add_argument("--size", type=_size, default=(1600, 900), metavar="WxH",
                   help="picture size in pixels, %d to %d a side (default 1600x900)" % (MIN_SIDE, MAX_SIDE))
    t.add_argument("--title", help="the title (default: a summary of the files)")
    from vyrbinlog import clickhouse

    clickhouse.add_parser(sub)
    return p


def _schema(arg):
    """The schema to read and the prefix of its error messages, as the tool
    chooses them: the option, else $VYRBINLOG_SCHEMA; empty for none."""
    if arg is not None:
        return arg or None, ""
    env = os.environ.get("VYRBINLOG_SCHEMA", "")
    return env or None, "VYRBINLOG_SCHEMA: "


def _fail(message):
    # A file name that is not UTF-8 is written as its bytes, as the tool
    # writes it.
    text = "vyrbinlog: %s\n" % message
    raw = getattr(sys.stderr, "buffer", None)
    if raw is None:
        sys.stderr.write(text)
        return FAILED
    sys.stderr.flush()
    raw.write(os.fsencode(text))
    raw.flush()
    return FAILED


def _file_error(e):
    where = e.filename if e.filename is not None else ""
    reason = e.strerror or str(e)
    return _fail("%s: %s" % (where, reason) if where else reason)


def _warm_up(figure):
    """What the first picture loads (its fonts, the PNG writer), loaded while
    the files are read."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    fig = figure(figsize=(1, 1))
    fig.text(0, 0, "0")
    FigureCanvasAgg(fig).draw()
    import PIL.PngImagePlugin  # noqa: F401


def timeline(args):
    import warnings

    import vyrbinlog

    # A picture too small for its labels is still drawn, as well as it can
    # be: matplotlib's warnings about that are no errors of the command.
    warnings.filterwarnings("ignore", category=UserWarning, module="matplotlib")
    warnings.filterwarnings("ignore", category=UserWarning, module="vyrbinlog")
    from vyrbinlog import plot

    if not args.output.lower().endswith(FORMATS):
        return _fail("%s: the picture must be a .png or .svg file" % args.output)
    if args.field is not None:
        try:
            plot.parse_field(args.field)
        except ValueError as e:
            return _fail("--field: %s" % e)
    types = None
    if args.types is not None:
        try:
            types = plot.parse_types(args.types)
        except ValueError as e:
            return _fail("--types: %s" % e)
    schema, prefix = _schema(args.schema)

    # The files are read (the reader lets the interpreter go) while
    # matplotlib is imported.
    got = {}

    def load():
        try:
            log = vyrbinlog.read(args.files, schema=schema, merge=args.merge)
            got["log"] = log
            got["view"] = plot.prepare(log, args.clock, args.jump_threshold)
        except BaseException as e:  # handed to the main thread
            got["error"] = e

    reader = threading.Thread(target=load, daemon=True)
    reader.start()
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    if reader.is_alive():
        _warm_up(Figure)
    reader.join()
    e = got.get("error")
    if isinstance(e, vyrbinlog.SchemaError):
        return _fail(prefix + str(e))
    if isinstance(e, OSError):
        return _file_error(e)
    if e is not None:
        raise e
    log = got["log"]

    width, height = args.size
    dpi = 100
    fig = Figure(figsize=(width / dpi, height / dpi), dpi=dpi, layout="constrained")
    try:
        drawn = plot.timeline(log, ax=fig.add_subplot(), field=args.field, clock=args.clock,
                              title=args.title, jump_ms=args.jump_threshold, types=types, _view=got["view"])
    except ValueError as e:
        return _fail("--%s: %s" % ("field %s" % args.field if args.field is not None else "types", e))
    # The timeline laid the figure out for its pixel columns: kept as it is.
    fig.set_layout_engine("none")
    # Text stays text in an SVG, so that its labels can be searched.
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        try:
            drawn.figure.savefig(args.output, dpi=dpi)
        except OSError as e:
            if e.filename is None:
                e.filename = args.output
            return _file_error(e)
    return DAMAGED if log.damage() else OK


def main(argv=None):
    args = _parser().parse_args(argv)
    # What an unexpected failure stopped, for its one line.
    timeline_run = args.command == "timeline"
    try:
        if args.command == "timeline":
            return timeline(args)
        if args.command == "load":
            from vyrbinlog import clickhouse

            schema, prefix = _schema(args.schema)
            return clickhouse.main(args, schema, prefix, _fail, _file_error)
    except KeyboardInterrupt:
        return 130
    except MemoryError:
        return _fail("out of memory " + ("drawing the picture" if timeline_run else "loading"))
    except OSError as e:
        return _file_error(e)
    except Exception as e:  # one line, never a traceback
        return _fail("%s: %s: %s" % ("cannot draw the picture" if timeline_run else "the load failed",
                                     type(e).__name__, e))
    return FAILED


if __name__ == "__main__":
    sys.exit(main())
