#!/bin/sh
# Compiles wrong_calls.c as C and as C++ once per case: case 0 (the calls
# that match the schema) must compile, every other case must not.
# Usage: check_wrong_calls.sh CC CXX SOURCE CASES -IDIR...
set -u
cc=$1 cxx=$2 src=$3 cases=$4
shift 4
status=0
for lang in c c++; do
  if [ "$lang" = c ]; then
    compile="$cc -x c -std=c99"
  else
    compile="$cxx -x c++ -std=c++17"
  fi
  n=0
  while [ "$n" -le "$cases" ]; do
    log=$($compile -Wall -Wextra -Wpedantic -Werror -fsyntax-only -DCASE=$n "$@" "$src" 2>&1)
    rc=$?
    if [ "$n" -eq 0 ] && [ "$rc" -ne 0 ]; then
      echo "$lang: the matching calls do not compile:"
      echo "$log"
      status=1
    elif [ "$n" -ne 0 ] && [ "$rc" -eq 0 ]; then
      echo "$lang: case $n compiles, but its call does not match the schema"
      status=1
    fi
    n=$((n + 1))
  done
done
[ "$status" -eq 0 ] && echo "every wrong call fails to compile, as C and as C++"
exit "$status"
