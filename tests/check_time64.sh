#!/bin/sh
# A 32-bit build must call libc's 64-bit time and file entry points.
set -eu
lib=$1
nm=${NM:-nm}
undef=$($nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//')
status=0
for want in __clock_gettime64 __fstat64_time64 __nanosleep64 __fcntl_time64 open64; do
  echo "$undef" | grep -qx "$want" || { echo "missing $want"; status=1; }
done
for bad in clock_gettime fstat fstat64 nanosleep open; do
  echo "$undef" | grep -qx "$bad" && { echo "calls 32-bit $bad"; status=1; }
done
[ $status -eq 0 ] && echo "64-bit calls:" $(echo "$undef" | grep -E '64|open')
exit $status
