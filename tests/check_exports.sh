#!/bin/sh
# The shared library needs libc only and exports exactly its four functions.
set -eu
lib=$1
readelf=${READELF:-readelf}
nm=${NM:-nm}

needed=$($readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
soname=$($readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
exports=$($nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort | tr '\n' ' ')

status=0
[ "$needed" = "libc.so.6 " ] || { echo "NEEDED: expected libc.so.6 only, got: $needed"; status=1; }
[ "$soname" = "libvyrbinlog.so.1" ] || { echo "SONAME: got '$soname'"; status=1; }
want="vyrbinlog_flush vyrbinlog_getfile vyrbinlog_push vyrbinlog_setfile "
[ "$exports" = "$want" ] || { echo "exports: expected $want, got: $exports"; status=1; }
[ $status -eq 0 ] && echo "needed: $needed; soname: $soname; exports: $exports"
exit $status
