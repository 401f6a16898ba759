#!/bin/sh
# Checks the Debian packages of the `package` (amd64, /usr) and
# `package-armhf` (device, /opt/tessik_app) presets:
#   1. lintian reports no error or warning but the accepted tags below;
#   2. what lintian does not check: the headers in the -dev packages,
#      Multi-Arch on the amd64 library and -dev packages, the device
#      library's RUNPATH, the tools' Recommends: bash-completion, the
#      tools of both architectures linking zlib, libzstd, liblzma and libbz2 and depending
#      on them,
#      python3-vyrbinlog's Depends and Recommends, and no Python package
#      for the device (its cross build has no armhf Python);
#   3. the amd64 packages unpacked into a scratch root (dpkg-deb -x, no
#      chroot) build and run the README's example through pkg-config and
#      through CMake, and examples/capped_log.c through pkg-config, with no
#      LD_LIBRARY_PATH, and the packaged tool reads the file it wrote;
#      Debian's python3 imports the packaged module from the scratch root,
#      reads that file as the tool does and draws it.
# Usage: check_packages.sh HOST_TREE DEVICE_TREE   (build trees holding the .deb files)
set -eu
host=$1
device=$2
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Accepted lintian tags, and why:
#  initial-upload-closes-no-bugs: the packages are not uploaded to Debian,
#    so there is no bug asking for them for the first changelog entry to close.
accepted=initial-upload-closes-no-bugs
#  dir-or-file-in-opt: the device's install lives in /opt/tessik_app.
#  custom-library-search-path: the device's library is required to carry
#    RUNPATH /opt/tessik_app/lib, which the loader does not search.
accepted_device=$accepted,dir-or-file-in-opt,custom-library-search-path

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

debs() {
  set -- "$1"/*.deb
  [ -e "$1" ] || fail "no .deb files in $(dirname "$1")"
  echo "$@"
}

run_lintian() {
  tags=$1
  shift
  echo "== lintian $*"
  rc=0
  lintian --fail-on error,warning --suppress-tags "$tags" "$@" >"$work/lintian.out" 2>&1 || rc=$?
  grep -v '^running with root privileges' "$work/lintian.out" || true
  [ "$rc" = 0 ] || fail "lintian reports errors or warnings"
}

# shellcheck disable=SC2046
run_lintian "$accepted" $(debs "$host")
# shellcheck disable=SC2046
run_lintian "$accepted_device" $(debs "$device")

echo "== headers in the -dev packages"
for deb in "$host"/libvyrbinlog-dev_*.deb "$device"/libvyrbinlog-dev_*.deb; do
  for h in vyrbinlog.h vyrbinlog/binlog_format.h vyrbinlog/rotate.h; do
    dpkg-deb --contents "$deb" | grep -q "/include/$h\$" || fail "$deb: no include/$h"
  done
done

echo "== package fields and run-time paths"
for deb in "$host"/libvyrbinlog1_*.deb "$host"/libvyrbinlog-dev_*.deb; do
  [ "$(dpkg-deb --field "$deb" Multi-Arch)" = same ] || fail "$deb: no Multi-Arch: same"
done
for deb in "$host"/vyrbinlog-tools_*.deb "$device"/vyrbinlog-tools_*.deb; do
  [ "$(dpkg-deb --field "$deb" Recommends)" = bash-completion ] || fail "$deb: no Recommends: bash-completion"
done
# The tool reads the rotated files logrotate compressed, on the device as
# on the host: both builds link zlib, libzstd, liblzma and libbz2, and the packages depend on
# the run-time libraries of their own architecture.
for deb in "$host"/vyrbinlog-tools_*.deb "$device"/vyrbinlog-tools_*.deb; do
  depends=$(dpkg-deb --field "$deb" Depends)
  for dep in 'zlib1g (' 'libzstd1 (' 'liblzma5 (' 'libbz2-1.0'; do
    case "$depends" in *"$dep"*) ;; *) fail "$deb: Depends lacks ${dep% (}: $depends" ;; esac
  done
  tools=$work/tools-$(dpkg-deb --field "$deb" Architecture)
  dpkg-deb -x "$deb" "$tools"
  tool=$(find "$tools" -path '*/bin/vyrbinlog' -print -quit)
  [ -n "$tool" ] || fail "$deb: no bin/vyrbinlog"
  for so in libz.so.1 libzstd.so.1 liblzma.so.5 libbz2.so.1.0; do
    readelf -d "$tool" | grep -q "NEEDED.*\[$so\]" || fail "$deb: the tool does not link $so"
  done
done
py=$(echo "$host"/python3-vyrbinlog_*.deb)
[ -e "$py" ] || fail "no python3-vyrbinlog package in $host"
depends=$(dpkg-deb --field "$py" Depends)
for dep in 'python3 (>= 3.' 'python3 (<< 3.' python3-numpy python3-pandas libc6 libstdc++6; do
  case "$depends" in *"$dep"*) ;; *) fail "$py: Depends lacks $dep: $depends" ;; esac
done
[ "$(dpkg-deb --field "$py" Recommends)" = python3-matplotlib ] || fail "$py: no Recommends: python3-matplotlib"
[ "$(dpkg-deb --field "$py" Suggests)" = python3-clickhouse-driver ] || fail "$py: no Suggests: python3-clickhouse-driver"
# The device's cross build finds the build machine's Python, not an armhf
# one, so it builds no module to package.
! ls "$device"/python3-vyrbinlog_*.deb >/dev/null 2>&1 || fail "$device holds a Python package"
mkdir "$work/device"
dpkg-deb -x "$device"/libvyrbinlog1_*.deb "$work/device"
readelf -d "$work/device/opt/tessik_app/lib/libvyrbinlog.so.1" | grep -q 'RUNPATH.*\[/opt/tessik_app/lib\]' ||
  fail "the device library lacks RUNPATH /opt/tessik_app/lib"

echo "== hardening of every ELF file lintian passes over"
# lintian reports a module without BIND_NOW only as information: every
# library, program and Python module of both architectures is linked
# read-only after relocation (RELRO) and bound at start (BIND_NOW).
elfs=$work/elfs
mkdir "$elfs"
for deb in $(debs "$host") $(debs "$device"); do
  dpkg-deb -x "$deb" "$elfs/$(basename "$deb")"
done
found=0
for f in $(find "$elfs" -type f \( -name '*.so*' -o -path '*/bin/*' \)); do
  readelf -h "$f" >/dev/null 2>&1 || continue
  found=$((found + 1))
  readelf -d "$f" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "${f#"$elfs"/}: no BIND_NOW"
  readelf -lW "$f" | grep -q GNU_RELRO || fail "${f#"$elfs"/}: no RELRO"
done
[ "$found" -ge 4 ] || fail "only $found ELF files in the packages"
module=$(find "$elfs" -name '_vyrbinlog*.so' -print -quit)
[ -n "$module" ] || fail "no Python module in the packages"
exports=$(nm -D --defined-only "$module" | awk '{print $NF}')
[ "$exports" = PyInit__vyrbinlog ] || fail "the Python module exports more than PyInit__vyrbinlog: $exports"

echo "== scratch root"
root=$work/root
mkdir "$root"
for deb in $(debs "$host"); do
  dpkg-deb -x "$deb" "$root"
done
lib=$(dirname "$(find "$root/usr/lib" -name libvyrbinlog.so.1 -print -quit)")
[ -d "$lib" ] || fail "no libvyrbinlog.so.1 in the packages"

# The example program of the README's section on linking a program.
app=$work/app
mkdir "$app"
awk '/^## Linking a program/ {s = 1} s && /^```c$/ {c = 1; next} c && /^```$/ {exit} c' \
  "$readme" >"$app/app.c"
grep -q vyrbinlog_push "$app/app.c" || fail "no example program in README.md"

# Runs a program built against the scratch root: it must find the library
# there by itself and write its log, which the packaged tool reads back.
run_app() {
  ldd "$1" | grep -q "=> $lib/libvyrbinlog.so.1" || fail "$1 does not load $lib/libvyrbinlog.so.1"
  (cd "$work" && rm -f app.vbl && env -u LD_LIBRARY_PATH "$1")
  "$root/usr/bin/vyrbinlog" dump "$work/app.vbl"
}

echo "== pkg-config"
# shellcheck disable=SC2046
cc -o "$app/app-pc" "$app/app.c" $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs vyrbinlog) \
  -Wl,-rpath,"$lib"
run_app "$app/app-pc"

echo "== rotation header"
# The example that logs under a cap, built against the scratch root alone.
# shellcheck disable=SC2046
cc -o "$app/capped_log" "$here/../../examples/capped_log.c" \
  $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs vyrbinlog) -Wl,-rpath,"$lib"
out=$(cd "$work" && env -u LD_LIBRARY_PATH "$app/capped_log" capped.vbl 2000 2 200)
[ "$out" = "200 records, 4 rotations" ] || fail "capped_log: $out"

echo "== CMake"
cat >"$app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(app C)
find_package(vyrbinlog 1 REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE vyrbinlog::vyrbinlog)
CMAKE
cmake -S "$app" -B "$app/build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$app/build" >/dev/null
run_app "$app/build/app"

echo "== Python"
# The module is built for Debian's python3, the version in its Depends.
site=$root/usr/lib/python3/dist-packages
for f in __init__.py plot.py __main__.py; do
  [ -f "$site/vyrbinlog/$f" ] || fail "python3-vyrbinlog lacks vyrbinlog/$f"
done
! find "$site" -name __pycache__ | grep -q . || fail "python3-vyrbinlog holds __pycache__"
records=$("$root/usr/bin/vyrbinlog" check -o json "$work/app.vbl" | sed 's/.*"records":\([0-9]*\).*/\1/')
got=$(cd "$work" && PYTHONPATH=$site /usr/bin/python3 -B -c '
import sys, vyrbinlog
assert vyrbinlog.__file__.startswith(sys.argv[1]), vyrbinlog.__file__
print(len(vyrbinlog.read("app.vbl").to_pandas()))' "$site")
[ "$got" = "$records" ] || fail "the packaged module read $got records of app.vbl, the tool $records"
(cd "$work" && PYTHONPATH=$site /usr/bin/python3 -B -m vyrbinlog timeline app.vbl -o app.png --size 400x200)
[ "$(head -c 8 "$work/app.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "no PNG from the packaged timeline"
echo "packages OK"
