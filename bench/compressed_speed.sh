#!/bin/sh
# Speed of the vyrbinlog tool on a rotated file compressed by gzip and by
# zstd (their default levels, as a log rotator runs them) against the same
# file plain, all in the page cache: `dump -o json` and `check`, side by
# side. The goal: the .zst file is read at least half as fast as the plain
# one by dump -o json. Usage: compressed_speed.sh MAKE_LOG TOOL [RECORDS]
# (run it under taskset to choose the CPUs).
set -eu
make_log=$1
tool=$2
records=${3:-1000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
log=$dir/app.vbl.1

"$make_log" "$log" "$records"
gzip -k "$log"
zstd -q -k "$log"
size=$(stat -c %s "$log")
for f in "$log" "$log.gz" "$log.zst"; do cat "$f" >/dev/null; done

# Best of several runs (bench/best_of.sh).
. "$(dirname "$0")/best_of.sh"

line() { # LABEL FILE
  json=$(best "'$tool' dump -o json '$2' >/dev/null")
  check=$(best "'$tool' check '$2' >/dev/null")
  echo "$1 $(stat -c %s "$2") $json $check"
}
{
  line plain "$log"
  line gzip "$log.gz"
  line zstd "$log.zst"
} | awk -v n="$records" -v size="$size" -v cpus="$(nproc)" '
  { name[NR] = $1; bytes[NR] = $2; json[NR] = $3; check[NR] = $4 }
  END {
    printf "log: %d records, %.1f MB plain; %d CPUs\n", n, size / 1e6, cpus
    printf "%-6s %9s %14s %10s %14s %10s\n", "file", "MB", "json ms", "vs plain", "check ms", "vs plain"
    for (i = 1; i <= NR; i++)
      printf "%-6s %9.1f %14.1f %10.2f %14.1f %10.2f\n", name[i], bytes[i] / 1e6, json[i] / 1e6,
             json[1] / json[i], check[i] / 1e6, check[1] / check[i]
    ok = json[1] / json[3] >= 0.5
    printf "goal (zstd dump -o json at least 0.5 of plain speed): %s\n", ok ? "met" : "NOT met"
  }'
