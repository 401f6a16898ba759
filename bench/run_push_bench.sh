#!/bin/sh
# Runs the push benchmarks and prints the ratio tables.
# Usage: run_push_bench.sh PUSH_BENCH [benchmark options...]
set -eu
bench=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Repetitions of the cases are interleaved in random order, so that a noisy
# stretch of time does not land on one case only; the tables use medians.
"$bench" --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=false \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 "$(dirname "$0")/ratios.py" "$out"
