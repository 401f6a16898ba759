# Sourced by the timing scripts: best() runs a shell command 7 times and
# prints the fastest run's wall time in nanoseconds.
best() {
  best_ns=
  for _ in 1 2 3 4 5 6 7; do
    t0=$(date +%s%N)
    sh -c "$1" >/dev/null
    t1=$(date +%s%N)
    ns=$((t1 - t0))
    if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  echo "$best_ns"
}
