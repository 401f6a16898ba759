#!/usr/bin/python3
"""Runs the server sessions of a document against the private server.

A session is a fenced ``sh`` block after the comment
``<!-- fleet-session -->``: each line that does not start with ``#`` is a
command, run with ``sh -c`` in a scratch directory (one per document, so a
session goes on from the ones before it) with the tool first in PATH and a
``clickhouse-client.xml`` there that points clickhouse-client at the
server; the ``# `` lines after it are what it must print (standard output,
then standard error), and it must exit with status 0. The files of
``<!-- test-file: NAME -->`` comments (the next fenced block's text) are
made in the scratch directory first, and so are the log files of
``<!-- test-fixture: NAME -->`` (those of tests/docs/check_docs.py), as the
documents' transcripts have them. ``$CLICKHOUSE`` is the server's
HOST:PORT, and ``python3`` is /usr/bin/python3 (PYTHONPATH, as the caller
sets it, finds the built module).

Usage: check_fleet_doc.py --tool PATH --server-dir DIR DOC
Exit status 0 when every session matches and there is at least one.
"""

import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
from check_docs import FIXTURES  # noqa: E402


def blocks(lines):
    """(comment, start line, text) for each fenced block, comment being the
    HTML comment on the line before it (or None)."""
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        comment = lines[i - 1].strip() if i > 0 and lines[i - 1].startswith("<!--") else None
        j = i + 1
        while j < len(lines) and lines[j].rstrip() != "```":
            j += 1
        yield comment, m.group(1), i + 1, lines[i + 1:j]
        i = j + 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--server-dir", required=True)
    ap.add_argument("doc")
    a = ap.parse_args()
    with open(os.path.join(a.server_dir, "port"), encoding="ascii") as f:
        port = f.read().strip()
    with open(a.doc, encoding="utf-8") as f:
        lines = f.read().split("\n")
    failures = commands = 0
    with tempfile.TemporaryDirectory() as work:
        bin_dir = os.path.join(work, ".bin")
        os.mkdir(bin_dir)
        os.symlink("/usr/bin/python3", os.path.join(bin_dir, "python3"))
        os.symlink(os.path.abspath(a.tool), os.path.join(bin_dir, "vyrbinlog"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], TZ="UTC", LC_ALL="C.UTF-8",
                   CLICKHOUSE=f"127.0.0.1:{port}")
        env.pop("VYRBINLOG_SCHEMA", None)
        with open(os.path.join(work, "clickhouse-client.xml"), "w", encoding="ascii") as f:
            f.write(f"<config><host>127.0.0.1</host><port>{port}</port></config>\n")
        sessions = []
        for n, line in enumerate(lines):
            m = re.match(r"<!-- test-fixture: (\S+) -->", line.strip())
            if m:
                if m.group(1) not in FIXTURES:
                    print(f"{a.doc}:{n + 1}: no fixture {m.group(1)!r}")
                    return 1
                for name, data in FIXTURES[m.group(1)]().items():
                    with open(os.path.join(work, name), "wb") as f:
                        f.write(data)
        for comment, lang, start, text in blocks(lines):
            m = re.match(r"<!-- test-file: (\S+) -->", comment or "")
            if m:
                with open(os.path.join(work, m.group(1)), "w", encoding="utf-8") as f:
                    f.write("\n".join(text) + "\n")
            elif comment == "<!-- fleet-session -->":
                if lang != "sh":
                    print(f"{a.doc}:{start}: a fleet session is an sh block, not {lang!r}")
                    return 1
                sessions.append((start, text))
        # The database the sessions make, from an earlier run on this server.
        subprocess.run(["clickhouse-client", "--query", "DROP DATABASE IF EXISTS fleet"], cwd=work, env=env,
                       check=True, timeout=600)
        for start, text in sessions:
            steps = []
            for n, line in enumerate(text):
                if line.startswith("#"):
                    if not steps:
                        print(f"{a.doc}:{start + 1 + n}: output before any command")
                        return 1
                    steps[-1][2].append(line[2:] if line.startswith("# ") else "")
                elif line.strip():
                    steps.append((start + 1 + n, line, []))
            for where, command, want in steps:
                commands += 1
                r = subprocess.run(["sh", "-c", command], cwd=work, env=env, capture_output=True, timeout=600)
                got = (r.stdout + r.stderr).decode("utf-8", "replace").split("\n")
                if got and got[-1] == "":
                    got.pop()
                if got != want or r.returncode != 0:
                    failures += 1
                    print(f"{a.doc}:{where}: {command}")
                    print(f"  status {r.returncode}")
                    for d in difflib.unified_diff(want, got, "document", "server", lineterm=""):
                        print("  " + d)
    print(f"{a.doc}: {len(sessions)} sessions, {commands} commands, {failures} failures")
    return 0 if sessions and failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
