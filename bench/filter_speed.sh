#!/bin/sh
# The Python filters' speed (filter_speed.py), pinned to the first two CPUs
# as the other timings are.
# Usage: filter_speed.sh PYTHON PYTHONPATH [RECORDS]
set -eu
exec taskset -c 0,1 env PYTHONPATH="$2" "$1" "$(dirname "$0")/filter_speed.py" ${3:+--records "$3"}
