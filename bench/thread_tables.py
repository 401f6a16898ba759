#!/usr/bin/env python3
"""Summary tables of thread_bench runs (its --csv files), Markdown-ready.

Usage: thread_tables.py [--before OLD] NEW

NEW and OLD are each a CSV file or a directory of them (run_thread_bench.sh
keeps one per run, cpus2.csv, cpus2-taskset.csv and cpus8.csv, in its
CSV_DIR; a run is named by its file, "-taskset" for a process pinned before
it started). The tables: push / bare writev and push / (mutex + one write()
of the contiguous record) by CPUs and threads for each record size, with
the goals of the write path marked; every writer against bare with CPU time
per record and the smallest thread's share; the latency of single calls at
8 threads.
With --before, OLD is an earlier run (for instance with the library before a
change), and the push figures gain OLD's beside them.
"""
import csv
import glob
import os
import sys

RATE = ("ncpus", "cpus", "record", "threads", "writer", "rate", "rate_lo", "rate_hi",
        "ratio", "ratio_lo", "ratio_hi", "cpu_ns", "share", "share_lo")
LATENCY = ("ncpus", "cpus", "record", "threads", "writer", "p999", "p999_lo", "p999_hi",
           "max", "max_hi")
WRITERS = (("push", "push"), ("mutex", "mutex + writev"), ("mutexw", "mutex + write"), ("spdlog", "spdlog mt"))
THREADS = (1, 2, 4, 8, 16)
SHARE_GOAL = 0.5


def goal(record, ncpus, threads, over):
    """The least push / `over` (bare or mutexw) the write path is to reach, or None."""
    if over == "mutexw":
        return 1.0 if ncpus == 2 and threads >= 2 else None
    if record == 28:
        if ncpus == 2 and threads >= 2:
            return 1.0
        if ncpus == 8:
            return {2: 1.0, 4: 1.5, 8: 3.0}.get(threads)
    if record == 1024:
        return 1.5 if ncpus == 8 and threads == 8 else 1.0
    return None


def share_goal(ncpus, threads):
    """The least smallest share of push, or None."""
    if ncpus == 2:
        return SHARE_GOAL if threads >= 4 else None
    return SHARE_GOAL if threads > 1 else None


def load(where):
    rates, lats = {}, {}
    if where is None:
        return rates, lats
    paths = sorted(glob.glob(os.path.join(where, "*.csv"))) if os.path.isdir(where) else [where]
    for path in paths:
        run = os.path.splitext(os.path.basename(path))[0]
        with open(path, newline="") as f:
            for row in csv.reader(f):
                kind, fields = row[0], row[1:]
                names = RATE if kind == "rate" else LATENCY
                r = dict(zip(names, fields))
                for k in names:
                    if k not in ("cpus", "writer"):
                        r[k] = float(r[k])
                r["run"] = "%d%s" % (r["ncpus"], " (taskset)" if run.endswith("-taskset") else "")
                key = (int(r["record"]), r["run"], int(r["threads"]), r["writer"])
                (rates if kind == "rate" else lats)[key] = r
    return rates, lats


def configs(rates):
    """(record, run, ncpus), ordered by record and CPU count."""
    seen = {(k[0], k[1], int(r["ncpus"])) for k, r in rates.items()}
    return sorted(seen, key=lambda c: (c[0], c[2], c[1]))


def push_over(rates, key, over):
    """push's median rate over `over`'s, or None."""
    p = rates.get(key + ("push",))
    o = rates.get(key + (over,))
    if p is None or o is None:
        return None
    if over == "bare":
        return p["ratio"], "%.2f (%.2f–%.2f)" % (p["ratio"], p["ratio_lo"], p["ratio_hi"])
    v = p["rate"] / o["rate"]
    return v, "%.2f" % v


def ratio_table(rates, before, over, title):
    print("push / %s (median of rounds%s; goal in brackets, ! where not met):"
          % (title, "; lowest–highest round" if over == "bare" else ""))
    print()
    print("| record | CPUs | " + " | ".join("%d thread%s" % (t, "s" if t > 1 else "") for t in THREADS) + " |")
    print("|---:|---:|" + "---:|" * len(THREADS))
    missed = []
    for record, run, ncpus in configs(rates):
        cells = []
        for t in THREADS:
            got = push_over(rates, (record, run, t), over)
            if got is None:
                cells.append("–")
                continue
            value, cell = got
            g = goal(record, ncpus, t, over)
            if g is not None:
                ok = value >= g
                cell += " [%.1f]%s" % (g, "" if ok else " !")
                if not ok:
                    missed.append("%d B, %s CPUs, %d thread%s" % (record, run, t, "s" if t > 1 else ""))
            b = push_over(before, (record, run, t), over)
            if b is not None:
                cell += ", before %.2f" % b[0]
            cells.append(cell)
        print("| %d | %s | %s |" % (record, run, " | ".join(cells)))
    print()
    print("goals of push / %s: " % title + ("all met" if not missed else "NOT met at " + "; ".join(missed)))
    print()


def writers_table(rates, before):
    print("Every writer: records/s (/ bare), CPU ns per record (process user + system), and the smallest")
    print("thread's share over the mean (median of rounds; goal for push >= %.1f):" % SHARE_GOAL)
    print()
    head = ["record", "CPUs", "threads", "bare writev"] + [name for _, name in WRITERS]
    head += ["CPU ns: bare", "push"] + (["push before"] if before else [])
    head += ["mutex", "mutexw", "spdlog", "share: bare", "push", "mutex", "mutexw", "spdlog"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---:|" * len(head))
    unfair = []
    names = ("bare", "push", "mutex", "mutexw", "spdlog")
    for record, run, ncpus in configs(rates):
        for t in THREADS:
            row = {w: rates.get((record, run, t, w)) for w in names}
            if any(v is None for v in row.values()):
                continue
            cells = [str(record), run, str(t), "%.3fM" % (row["bare"]["rate"] / 1e6)]
            cells += ["%.3fM (%.2f)" % (row[w]["rate"] / 1e6, row[w]["ratio"]) for w, _ in WRITERS]
            cells += ["%.0f" % row["bare"]["cpu_ns"], "%.0f" % row["push"]["cpu_ns"]]
            if before:
                b = before.get((record, run, t, "push"))
                cells.append("%.0f" % b["cpu_ns"] if b else "–")
            cells += ["%.0f" % row[w]["cpu_ns"] for w in ("mutex", "mutexw", "spdlog")]
            cells += ["%.2f" % row[w]["share"] for w in ("bare", "push", "mutex", "mutexw", "spdlog")]
            g = share_goal(ncpus, t)
            if g is not None and row["push"]["share"] < g:
                unfair.append("%d B, %s CPUs, %d threads" % (record, run, t))
            print("| " + " | ".join(cells) + " |")
    print()
    print("goal of push's smallest share: " + ("met" if not unfair else "NOT met at " + "; ".join(unfair)))
    print()


def latency_table(lats, before):
    if not lats:
        return
    print("Single calls at 8 threads, µs: 99.9th percentile (median of rounds) and maximum (median of")
    print("rounds' maxima; largest in brackets):")
    print()
    print("| record | CPUs | push p99.9 | push max | mutex + writev p99.9 | mutex + writev max |"
          + (" push p99.9 before | push max before |" if before else ""))
    print("|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if before else ""))
    for record, run, _ in configs(lats):
        cells = [str(record), run]
        for w in ("push", "mutex"):
            r = lats.get((record, run, 8, w))
            cells += ["%.1f" % (r["p999"] / 1e3), "%.0f (%.0f)" % (r["max"] / 1e3, r["max_hi"] / 1e3)] if r else ["–", "–"]
        if before:
            b = before.get((record, run, 8, "push"))
            cells += ["%.1f" % (b["p999"] / 1e3), "%.0f (%.0f)" % (b["max"] / 1e3, b["max_hi"] / 1e3)] if b else ["–", "–"]
        print("| " + " | ".join(cells) + " |")
    print()


def main():
    args = sys.argv[1:]
    old = None
    if len(args) == 3 and args[0] == "--before":
        old = args[1]
        args = args[2:]
    if len(args) != 1:
        sys.exit("usage: thread_tables.py [--before OLD] NEW")
    rates, lats = load(args[0])
    before_rates, before_lats = load(old)
    ratio_table(rates, before_rates, "bare", "bare writev")
    ratio_table(rates, before_rates, "mutexw", "mutex + write")
    writers_table(rates, before_rates)
    latency_table(lats, before_lats)


if __name__ == "__main__":
    main()
