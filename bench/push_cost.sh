#!/bin/sh
# User-space instructions per push beyond a bare writev, counted by callgrind
# (deterministic, unlike times). Each mode runs twice, with N and 2N records,
# so start-up cost cancels out.
# Usage: push_cost.sh PUSH_COST_BINARY [LIBRARY]
#   LIBRARY  a libvyrbinlog.so.1 of any build (another worktree's, an older
#            commit's) to count instead of the one the binary was linked
#            with; it is preloaded, and the library counted is printed.
set -eu
bin=$1
if [ $# -ge 2 ]; then
  lib=$(readlink -f "$2")
  test -f "$lib" || { echo "push_cost.sh: no library $2" >&2; exit 2; }
  LD_PRELOAD=$lib
  export LD_PRELOAD
fi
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
used=$("$bin" lib)
if [ -n "${lib:-}" ] && [ "$(readlink -f "$used")" != "$lib" ]; then
  echo "push_cost.sh: $used was loaded, not $lib" >&2
  exit 1
fi
echo "library: $(readlink -f "$used")"
push=$(per_record push)
bare=$(per_record writev)
extra=$((push - bare))
echo "instructions per record (user space): push $push, bare writev $bare, extra $extra"
if [ "$extra" -le 200 ]; then echo "goal (extra <= 200): met"; else echo "goal (extra <= 200): NOT met"; fi
