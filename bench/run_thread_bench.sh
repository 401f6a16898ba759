#!/bin/sh
# Runs thread_bench pinned to the first 2 and to the first 8 of the CPUs
# this process may use, at 1, 2, 4, 8 and 16 threads, and prints its tables
# and the summary of all runs (thread_tables.py). thread_bench pins itself
# (--cpus) after the library was loaded; on 2 CPUs it also runs pinned
# before it starts (taskset). A CPU count the machine does not have is left
# out, with a note.
# Usage: run_thread_bench.sh THREAD_BENCH DIR [ROUNDS [WINDOW_MS [CSV_DIR]]]
#   DIR      where the log files are made (a disk, as an application's)
#   ROUNDS   rounds of each writer per configuration (7)
#   WINDOW_MS  the window of one round (200)
#   CSV_DIR  keep the figures there (cpus2.csv, cpus2-taskset.csv, cpus8.csv), for instance to
#            set a later run beside them: thread_tables.py --before OLD_DIR NEW_DIR
set -eu
bench=$1
dir=$2
rounds=${3:-7}
window=${4:-200}
if [ $# -ge 5 ]; then
  out=$5
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

# The first N CPUs of the allowed set, as a list such as 0,1,2.
first_cpus() {
  sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }' |
    head -n "$1" | paste -sd, -
}

threads=1,2,4,8,16
for n in 2 8; do
  cpus=$(first_cpus $n)
  if [ "$(echo "$cpus" | tr ',' '\n' | wc -l)" -ne "$n" ]; then
    echo "only CPUs $cpus allowed here: no run on $n CPUs"
    continue
  fi
  echo "== $n CPUs ($cpus), pinned by thread_bench itself after the library was loaded"
  "$bench" "$dir" "$rounds" "$window" --cpus "$cpus" --threads $threads --csv "$out/cpus$n.csv"
  echo
  if [ "$n" -eq 2 ]; then
    echo "== $n CPUs ($cpus), pinned before the process started (taskset)"
    taskset -c "$cpus" "$bench" "$dir" "$rounds" "$window" --threads $threads --csv "$out/cpus$n-taskset.csv"
    echo
  fi
done
python3 "$(dirname "$0")/thread_tables.py" "$out"
