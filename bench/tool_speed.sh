#!/bin/sh
# Speed of the vyrbinlog tool on a log in the page cache (1,000,000 records,
# 76.5 MB, unless RECORDS says otherwise: 30000000 makes 2.3 GB): `check`
# against `cat FILE >/dev/null` on all processors and on two (taskset -c
# 0,1, or $PAIR), and `dump -o json` in records per second. Logs of more
# than 2,000,000 records time cat and check alone. The log goes in $TMPDIR
# (default /tmp), which needs room for it.
# Usage: tool_speed.sh MAKE_LOG TOOL [RECORDS]
set -eu
make_log=$1
tool=$2
records=${3:-1000000}
pair=${PAIR:-0,1}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
log=$dir/bench.vbl

"$make_log" "$log" "$records"
size=$(stat -c %s "$log")
"$tool" check "$log" >/dev/null   # warm the page cache
cat "$log" >/dev/null

# Best of several runs (bench/best_of.sh).
. "$(dirname "$0")/best_of.sh"

pin=
if command -v taskset >/dev/null 2>&1 && taskset -c "$pair" true 2>/dev/null; then
  pin="taskset -c $pair"
fi
cat_ns=$(best "cat '$log' >/dev/null")
check_ns=$(best "'$tool' check '$log' >/dev/null")
cat2_ns=$cat_ns check2_ns=$check_ns
if [ -n "$pin" ]; then
  cat2_ns=$(best "$pin cat '$log' >/dev/null")
  check2_ns=$(best "$pin '$tool' check '$log' >/dev/null")
fi
json_ns=0 short_ns=0
if [ "$records" -le 2000000 ]; then
  json_ns=$(best "'$tool' dump -o json '$log' >/dev/null")
  short_ns=$(best "'$tool' dump '$log' >/dev/null")
fi

awk -v n="$records" -v size="$size" -v c="$cat_ns" -v k="$check_ns" -v c2="$cat2_ns" -v k2="$check2_ns" \
    -v j="$json_ns" -v s="$short_ns" -v pair="${pin:+$pair}" 'BEGIN {
  printf "log: %d records, %.1f MB\n", n, size / 1e6
  printf "%-36s %10s %14s %10s\n", "command", "ms", "records/s", "vs cat"
  printf "%-36s %10.1f %14s %10.2f\n", "cat FILE >/dev/null", c / 1e6, "-", 1
  printf "%-36s %10.1f %14.0f %10.2f\n", "vyrbinlog check", k / 1e6, n / (k / 1e9), k / c
  if (pair != "") {
    printf "%-36s %10.1f %14s %10.2f\n", "cat FILE >/dev/null, CPUs " pair, c2 / 1e6, "-", 1
    printf "%-36s %10.1f %14.0f %10.2f\n", "vyrbinlog check, CPUs " pair, k2 / 1e6, n / (k2 / 1e9), k2 / c2
  }
  ok = (k / c <= 1.3) && (k2 / c2 <= 1.3)
  if (j > 0) {
    printf "%-36s %10.1f %14.0f %10.2f\n", "vyrbinlog dump -o json", j / 1e6, n / (j / 1e9), j / c
    printf "%-36s %10.1f %14.0f %10.2f\n", "vyrbinlog dump (short)", s / 1e6, n / (s / 1e9), s / c
    ok = ok && (n / (j / 1e9) >= 8000000)
    printf "goals (check <= 1.3x cat, also on two CPUs; json >= 8,000,000 records/s): %s\n", ok ? "met" : "NOT met"
  } else {
    printf "goal (check <= 1.3x cat, also on two CPUs): %s\n", ok ? "met" : "NOT met"
  }
}'
