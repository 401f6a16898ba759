#!/bin/sh
# The Python module's speed (python_speed.py), pinned to the first two CPUs
# as the other timings are.
# Usage: python_speed.sh PYTHON TOOL LIBRARY PYTHONPATH [RECORDS]
set -eu
exec taskset -c 0,1 env PYTHONPATH="$4" "$1" "$(dirname "$0")/python_speed.py" \
  --tool "$2" --library "$3" ${5:+--records "$5"}
