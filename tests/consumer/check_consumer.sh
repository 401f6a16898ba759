#!/bin/sh
# Installs a build tree to a scratch prefix, then builds and runs a small C
# program against it three ways: find_package, pkg-config and a plain
# compiler command line, as README.md shows. Each program must find the
# library by the run-time path it was built with, without LD_LIBRARY_PATH.
# Usage: check_consumer.sh BUILD_DIR C_COMPILER
set -eu
build=$1
cc=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libvyrbinlog.so -print -quit)")

echo "== find_package"
cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
env -u LD_LIBRARY_PATH "$work/cmake-build/consumer" "$work/consumer-cmake.vbl"

echo "== pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --modversion vyrbinlog
# shellcheck disable=SC2046
"$cc" -o "$work/consumer-pc" "$here/consumer.c" $(pkg-config --cflags --libs vyrbinlog) -Wl,-rpath,"$libdir"
env -u LD_LIBRARY_PATH "$work/consumer-pc" "$work/consumer-pc.vbl"

echo "== plain command line"
"$cc" -o "$work/consumer-cc" "$here/consumer.c" -I"$prefix/include" -L"$libdir" -lvyrbinlog -Wl,-rpath,"$libdir"
env -u LD_LIBRARY_PATH "$work/consumer-cc" "$work/consumer-cc.vbl"
"$cc" -o "$work/consumer-env" "$here/consumer.c" -I"$prefix/include" -L"$libdir" -lvyrbinlog
LD_LIBRARY_PATH=$libdir "$work/consumer-env" "$work/consumer-env.vbl"
