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


def find(runs, prefix, arg, threads=None):
    for name, b in runs.items():
        parts = name.split("/")
        if parts[0] != prefix or parts[1] != str(arg):
            continue
        t = next((p for p in parts if p.startswith("threads:")), "threads:1")
        if threads is None or t == "threads:%d" % threads:
            return b
    return None


def main():
    ctx, runs = load(sys.argv[1])
    print("machine: %s CPUs at %s MHz, load average %s" % (
        ctx.get("num_cpus"), ctx.get("mhz_per_cpu"),
        ", ".join("%.2f" % x for x in ctx.get("load_avg", []))))
    print()
    print("Single thread, time per record (ratio = push / bare writev; goal <= 1.05):")
    print()
    print("| payload bytes | record bytes | push ns | bare writev ns | ratio |")
    print("|---:|---:|---:|---:|---:|")
    for arg in (3, 0, 100, 1000, 65535):
        p, w = find(runs, "BM_Push", arg), find(runs, "BM_BareWritev", arg)
        if p and w:
            rec = 20 + 2 + arg + (4 - (2 + arg) % 4) % 4
            print("| %d | %d | %.0f | %.0f | %.3f |" % (arg, rec, p["cpu_time"], w["cpu_time"],
                                                      p["cpu_time"] / w["cpu_time"]))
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
    print()
    print("Threads, 28-byte record, aggregate records per second (ratio = push / bare writev; goal >= 1 at 4 and 8):")
    print()
    print("| threads | push | bare writev | ratio | fwrite + fflush | spdlog |")
    print("|---:|---:|---:|---:|---:|---:|")
    for t in (1, 2, 4, 8):
        row = [find(runs, n, 3, t) for n in ("BM_PushThreads", "BM_BareWritevThreads",
                                             "BM_FwriteFflushThreads", "BM_SpdlogThreads")]
        if all(row):
            ips = [r["items_per_second"] for r in row]
            print("| %d | %.2fM | %.2fM | %.2f | %.2fM | %.2fM |" % (
                t, ips[0] / 1e6, ips[1] / 1e6, ips[0] / ips[1], ips[2] / 1e6, ips[3] / 1e6))


if __name__ == "__main__":
    main()
