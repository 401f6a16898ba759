#!/bin/sh
# Speed of the vyrbinlog tool on a 1,000,000-record log in the page cache:
# `check` against `cat FILE >/dev/null`, and `dump -o json` in records per
# second. Usage: tool_speed.sh MAKE_LOG TOOL [RECORDS]
set -eu
make_log=$1
tool=$2
records=${3:-1000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
log=$dir/bench.vbl

"$make_log" "$log" "$records"
size=$(stat -c %s "$log")
"$tool" check "$log" >/dev/null   # warm the page cache
cat "$log" >/dev/null

# Best of several runs (bench/best_of.sh).
. "$(dirname "$0")/best_of.sh"

cat_ns=$(best "cat '$log' >/dev/null")
check_ns=$(best "'$tool' check '$log' >/dev/null")
json_ns=$(best "'$tool' dump -o json '$log' >/dev/null")
short_ns=$(best "'$tool' dump '$log' >/dev/null")

awk -v n="$records" -v size="$size" -v c="$cat_ns" -v k="$check_ns" -v j="$json_ns" -v s="$short_ns" 'BEGIN {
  printf "log: %d records, %.1f MB\n", n, size / 1e6
  printf "%-28s %10s %14s %10s\n", "command", "ms", "records/s", "vs cat"
  printf "%-28s %10.1f %14s %10.2f\n", "cat FILE >/dev/null", c / 1e6, "-", 1
  printf "%-28s %10.1f %14.0f %10.2f\n", "vyrbinlog check", k / 1e6, n / (k / 1e9), k / c
  printf "%-28s %10.1f %14.0f %10.2f\n", "vyrbinlog dump -o json", j / 1e6, n / (j / 1e9), j / c
  printf "%-28s %10.1f %14.0f %10.2f\n", "vyrbinlog dump (short)", s / 1e6, n / (s / 1e9), s / c
  ok = (k / c <= 1.8) && (n / (j / 1e9) >= 8000000)
  printf "goals (check <= 1.8x cat, json >= 8,000,000 records/s): %s\n", ok ? "met" : "NOT met"
}'
