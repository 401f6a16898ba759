#!/bin/sh
# User-space instructions per push beyond a bare writev, counted by callgrind
# (deterministic, unlike times). Each mode runs twice, with N and 2N records,
# so start-up cost cancels out. Usage: push_cost.sh PUSH_COST_BINARY
set -eu
bin=$1
n=20000
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

count() { # mode records
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$bin" "$1" "$2" "$dir/log" 2>&1 |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
per_record() { # mode
  a=$(count "$1" $n)
  b=$(count "$1" $((2 * n)))
  echo $(( (b - a) / n ))
}
push=$(per_record push)
bare=$(per_record writev)
extra=$((push - bare))
echo "instructions per record (user space): push $push, bare writev $bare, extra $extra"
if [ "$extra" -le 200 ]; then echo "goal (extra <= 200): met"; else echo "goal (extra <= 200): NOT met"; fi
