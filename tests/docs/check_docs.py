#!/usr/bin/env python3
"""Runs the transcripts of Markdown documents and compares their output.

A transcript is a fenced block with the language ``console``: each line that
starts with ``$ `` is a command, run with ``sh -c`` in a scratch directory
with the tool under test first in PATH, TZ=UTC and no VYRBINLOG_SCHEMA; the
lines after it, up to the next command or the end of the block, are what it
must print (standard output and standard error as they come, exit status
not compared). So the documents show what a user would type and see.

The files the commands read are made in the scratch directory, one per
document, by two kinds of HTML comment, which Markdown does not render:

  <!-- test-file: NAME -->    the next fenced block's text is the file NAME
  <!-- test-fixture: NAME --> the log files of fixture NAME (FIXTURES below)

A comment applies from where it stands, so a document shows a schema once
and the transcripts after it use it.

A block of another language that holds a ``$ `` line is an error: a command
shown with its output must be a transcript. (A ``markdown`` block, which
shows a document's source, may.)

Usage: check_docs.py --tool PATH DOC...
Exit status 0 when every transcript matches and there is at least one, 1
otherwise, with each difference shown as DOC:LINE and a diff.
"""

import argparse
import difflib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

T0 = 1700000000000  # 2023-11-14T22:13:20.000Z


def record(log_type, desc=b"", data=b"", mono=0, utc=0):
    """One record in the file format of docs/format.md."""
    head = struct.pack(
        ">BBHHHI2sHI",
        0x56, len(desc), len(data), log_type,
        mono >> 32, mono & 0xFFFFFFFF, b"YR",
        utc >> 32, utc & 0xFFFFFFFF,
    )
    body = desc + data
    return head + body + bytes((4 - len(body) % 4) % 4)


def cut(rec, length):
    """The first length bytes of rec: a record a crash cut short."""
    return rec[:length]


def app_log():
    """The worked example of docs/format.md, two more records of a small
    application, then a record cut after 17 bytes."""
    return (
        record(7, b"AB", b"\x01\x02\x03", 12345678, T0 + 123)
        + record(7, b"", bytes.fromhex("030000ac41"), 12345755, T0 + 200)
        + record(9, b"pump", bytes.fromhex("01aa05"), 12346000, T0 + 445)
        + cut(record(7, b"", bytes.fromhex("040000b041"), 12347000, T0 + 1445), 17)
    )


def heating_log():
    """Records of the heating controller of docs/schema.md, one of each of
    its types and a few that do not fit it."""
    return (
        record(1, b"", b"\x02" + b"v1.4.2".ljust(16, b"\0"), 812, T0)
        + record(7, b"", bytes.fromhex("030000ac41"), 1012, T0 + 200)
        + record(9, b"pump", bytes.fromhex("01aa0588ffffff"), 1100, T0 + 288)
        + record(9, b"fan", bytes.fromhex("02038428"), 1200, T0 + 388)
        + record(9, b"valve", bytes.fromhex("0a0b"), 1300, T0 + 488)
        + record(12, b"", struct.pack("<I", 17) + b"sensor 3\0no reply", 1400, T0 + 588)
        + record(7, b"", bytes.fromhex("0300"), 1500, T0 + 688)
        + record(20, b"", b"", 1600, T0 + 788)
        + record(44, b"", b"hello", 1700, T0 + 888)
    )


def boots_log():
    """Two boots of docs/boots.md: the first logs with its clock still in
    1970 until the network sets it at mono 5000; the device reboots and
    logs again two minutes later."""
    return (
        record(1, b"", b"up", 1200, 1200)
        + record(2, b"", b"net", 4500, 4500)
        + record(3, b"", b"ntp", 5000, T0 + 5000)
        + record(2, b"", b"ok", 9000, T0 + 9000)
        + record(1, b"", b"up", 800, T0 + 120800)
        + record(2, b"", b"net", 2000, T0 + 122000)
    )


FIXTURES = {
    "app": lambda: {"app.vbl": app_log()},
    "heating": lambda: {"heat.vbl": heating_log()},
    "boots": lambda: {"app.vbl": boots_log()},
}

FENCE = re.compile(r"^(\s*)(```+)\s*([A-Za-z0-9_-]*)\s*$")
DIRECTIVE = re.compile(r"^<!--\s*test-(file|fixture):\s*(\S+)\s*-->\s*$")


class Doc:
    """Walks one document, runs its transcripts, collects the failures."""

    def __init__(self, path, env, workdir):
        self.path = path
        self.env = env
        self.dir = workdir
        self.failures = []
        self.transcripts = 0
        self.commands = 0

    def check(self):
        with open(self.path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        pending_file = None
        i = 0
        while i < len(lines):
            d = DIRECTIVE.match(lines[i])
            if d and d.group(1) == "fixture":
                self.make_fixture(d.group(2), i + 1)
            elif d:
                pending_file = (d.group(2), i + 1)
            m = FENCE.match(lines[i])
            if not m:
                i += 1
                continue
            end = self.block_end(lines, i, m.group(2))
            body = lines[i + 1:end]
            if pending_file is not None:
                self.write_file(pending_file[0], body)
                pending_file = None
            if m.group(3) == "console":
                self.run_transcript(body, i + 2)
            elif m.group(3) != "markdown" and any(l.lstrip().startswith("$ ") for l in body):
                # A command shown with its output is tested, or it drifts.
                self.fail(i + 1, "a block shows '$ ' commands but is not a console transcript")
            i = end + 1
        if pending_file is not None:
            self.fail(pending_file[1], "test-file: %s is not followed by a fenced block" % pending_file[0])

    def block_end(self, lines, start, fence):
        for j in range(start + 1, len(lines)):
            if lines[j].strip() == fence:
                return j
        self.fail(start + 1, "a fenced block that does not end")
        return len(lines)

    def make_fixture(self, name, line):
        if name not in FIXTURES:
            self.fail(line, "no fixture %r (there are %s)" % (name, ", ".join(sorted(FIXTURES))))
            return
        for fname, data in FIXTURES[name]().items():
            with open(os.path.join(self.dir, fname), "wb") as f:
                f.write(data)

    def write_file(self, name, body):
        # An indented block (inside a list item) loses its indent.
        indent = min((len(l) - len(l.lstrip()) for l in body if l.strip()), default=0)
        with open(os.path.join(self.dir, name), "w", encoding="utf-8") as f:
            f.write("".join(l[indent:] + "\n" for l in body))

    def run_transcript(self, body, first_line):
        self.transcripts += 1
        indent = len(body[0]) - len(body[0].lstrip()) if body else 0
        body = [l[indent:] for l in body]
        j = 0
        if not body or not body[0].startswith("$ "):
            self.fail(first_line, "a console block must start with a '$ ' command")
            return
        while j < len(body):
            cmd = body[j][2:]
            k = j + 1
            while k < len(body) and not body[k].startswith("$ "):
                k += 1
            self.run_command(cmd, body[j + 1:k], first_line + j)
            j = k

    def run_command(self, cmd, want_lines, line):
        self.commands += 1
        try:
            p = subprocess.run(["sh", "-c", cmd], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            got = p.stdout.decode("utf-8", "backslashreplace")
        except subprocess.TimeoutExpired:
            got = "(did not end within 60 s)\n"
        want = "".join(l + "\n" for l in want_lines)
        if got != want:
            diff = difflib.unified_diff(want.splitlines(True), got.splitlines(True), "document", "output")
            self.fail(line, "$ %s\n%s" % (cmd, "".join(diff)))

    def fail(self, line, msg):
        self.failures.append("%s:%d: %s" % (self.path, line, msg))


def main():
    ap = argparse.ArgumentParser(description="Runs the console transcripts of Markdown documents.")
    ap.add_argument("--tool", required=True, help="the vyrbinlog program under test")
    ap.add_argument("docs", nargs="+")
    args = ap.parse_args()

    env = {k: v for k, v in os.environ.items() if not k.startswith("VYRBINLOG_")}
    tool_dir = os.path.dirname(os.path.abspath(args.tool))
    env.update(PATH=tool_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"), TZ="UTC", LC_ALL="C.UTF-8")
    if shutil.which("vyrbinlog", path=env["PATH"]) != os.path.join(tool_dir, "vyrbinlog"):
        print("%s is not a program named vyrbinlog" % args.tool)
        return 1

    failed = False
    transcripts = 0
    for path in args.docs:
        with tempfile.TemporaryDirectory(prefix="vyrbinlog-docs-") as workdir:
            doc = Doc(path, env, workdir)
            doc.check()
        transcripts += doc.transcripts
        for f in doc.failures:
            print(f)
        print("%s: %d transcripts, %d commands, %d failures" % (path, doc.transcripts, doc.commands,
                                                              len(doc.failures)))
        failed = failed or bool(doc.failures)
    if transcripts == 0:
        print("no console transcript in %s" % " ".join(args.docs))
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
