#!/bin/sh
# The timeline's time and memory (python3 -m vyrbinlog timeline) against
# `vyrbinlog dump -o json` of the same file to /dev/null, on logs of 1 M and
# 10 M records (or RECORDS...) written by timeline_log.py: 16 types, and 300
# types at 1 M (with a schema naming them). Wall-clock time and peak RSS of
# each command from /usr/bin/time -v, the median of RUNS runs (default 5),
# both pinned to two CPUs (taskset -c 0,1, or $PAIR) as the other timings.
# The files go in $TMPDIR (default /tmp): 32 bytes a record.
# Usage: timeline_bench.sh PYTHON TOOL PYTHONPATH [RECORDS...]
set -eu
python=$1
tool=$2
export PYTHONPATH=$3
shift 3
[ $# -gt 0 ] || set -- 1000000 10000000
runs=${RUNS:-5}
pair=${PAIR:-0,1}
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pin=
if command -v taskset >/dev/null 2>&1 && taskset -c "$pair" true 2>/dev/null; then
  pin="taskset -c $pair"
fi

# One run: "SECONDS KILOBYTES" of the command (status 0 or 1 is fine).
measure() {
  $pin /usr/bin/time -v -o "$dir/time" "$@" >/dev/null 2>"$dir/err" || [ $? -eq 1 ] || {
    cat "$dir/err" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
              /Maximum resident set size/ { kb = $2 }
              END { printf "%.3f %d\n", s, kb }' "$dir/time"
}

# The median of $runs runs: "SECONDS KILOBYTES".
median() {
  i=0
  : >"$dir/runs"
  while [ $i -lt "$runs" ]; do
    measure "$@" >>"$dir/runs"
    i=$((i + 1))
  done
  sort -n "$dir/runs" | awk '{ s[NR] = $1; k[NR] = $2 } END { m = int((NR + 1) / 2); print s[m], k[m] }'
}

printf '%-28s %10s %10s %10s %12s %10s %8s\n' log records dump_s timeline_s ratio peak_MB B/record
row() {
  name=$1 log=$2 records=$3
  shift 3
  cat "$log" >/dev/null
  set -- "$@"
  d=$(median "$tool" dump -o json "$log")
  t=$(median "$python" -m vyrbinlog timeline "$@" "$log" -o "$dir/out.png")
  echo "$d $t" | awk -v n="$name" -v r="$records" '{
    printf "%-28s %10d %10.3f %10.3f %12.2f %10.1f %8.1f\n", n, r, $1, $3, $3 / $1, $4 / 1024, $4 * 1024 / r }'
}

for n in "$@"; do
  "$python" "$here/timeline_log.py" "$dir/t16.vbl" "$n" --types 16
  row "16 types" "$dir/t16.vbl" "$n" --schema=
  if [ "$n" -le 1000000 ]; then
    "$python" "$here/timeline_log.py" "$dir/t300.vbl" "$n" --types 300 --schema "$dir/t300.schema"
    row "300 types, schema" "$dir/t300.vbl" "$n" --schema "$dir/t300.schema"
  fi
  rm -f "$dir"/t16.vbl "$dir"/t300.vbl
done
# What the interpreter and matplotlib take alone: an empty log.
: >"$dir/empty.vbl"
e=$(median "$python" -m vyrbinlog timeline --schema= "$dir/empty.vbl" -o "$dir/out.png")
echo "$e" | awk '{ printf "%-28s %10d %10s %10.3f %12s %10.1f\n", "empty log", 0, "-", $1, "-", $2 / 1024 }'
