#!/bin/sh
# Runs the push benchmarks and prints the ratio tables.
# Usage: run_push_bench.sh PUSH_BENCH [benchmark options...]
set -eu
bench=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=false \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 "$(dirname "$0")/ratios.py" "$out"
