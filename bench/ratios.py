#!/usr/bin/env python3
"""Turns push_bench's JSON output into the ratio tables of docs/benchmarks.md.

Usage: ratios.py BENCH.json
"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        runs[name] = b
    return data.get("context", {}), runs


def find(runs, prefix, arg):
    for name, b in runs.items():
        parts = name.split("/")
        if parts[0] == prefix and parts[1] == str(arg):
            return b
    return None


def main():
    ctx, runs = load(sys.argv[1])
    print("machine: %s CPUs at %s MHz, load average %s" % (
        ctx.get("num_cpus"), ctx.get("mhz_per_cpu"),
        ", ".join("%.2f" % x for x in ctx.get("load_avg", []))))
    print()
    print("Single thread, median time per record (push / bare 3-segment writev, and")
    print("push / bare write() of the same contiguous bytes):")
    print()
    print("| payload bytes | record bytes | push ns | bare writev ns | bare write ns | push/writev | push/write |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for arg in (3, 0, 100, 1000, 65535):
        p, w, c = find(runs, "BM_Push", arg), find(runs, "BM_BareWritev", arg), find(runs, "BM_BareWrite", arg)
        if p and w and c:
            rec = 20 + 2 + arg + (4 - (2 + arg) % 4) % 4
            print("| %d | %d | %.0f | %.0f | %.0f | %.3f | %.3f |" % (
                arg, rec, p["cpu_time"], w["cpu_time"], c["cpu_time"],
                p["cpu_time"] / w["cpu_time"], p["cpu_time"] / c["cpu_time"]))
    base = find(runs, "BM_Push", 3)
    print()
    print("Peers, 28-byte record, single thread (ratio = peer time / push time):")
    print()
    print("| writer | ns per record | vs push |")
    print("|---|---:|---:|")
    for label, prefix in (("vyrbinlog_push", "BM_Push"), ("bare writev (floor)", "BM_BareWritev"),
                          ("fwrite + fflush", "BM_FwriteFflush"), ("spdlog, flush every message", "BM_Spdlog")):
        b = find(runs, prefix, 3)
        if b and base:
            print("| %s | %.0f | %.2f |" % (label, b["cpu_time"], b["cpu_time"] / base["cpu_time"]))


if __name__ == "__main__":
    main()
