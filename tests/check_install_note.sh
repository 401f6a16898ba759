#!/bin/sh
# `cmake --install` to the prefix /usr/local ends with a note that ldconfig
# must run before a program linked with the library starts; a staged
# install (DESTDIR, as the packages are made) and other prefixes get none.
# The note's script is run with cmake -P for /usr/local, so that the test
# writes nothing outside its scratch directory.
# Usage: check_install_note.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

grep -q 'InstallNote.cmake' "$build/cmake_install.cmake" || fail "the install does not run cmake/InstallNote.cmake"
for prefix in /usr/local /usr/local/; do
  out=$(cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DVYRBINLOG_LIBDIR=lib -P "$src/cmake/InstallNote.cmake")
  echo "$out" | grep -q "libvyrbinlog is in /usr/local/lib: run ldconfig as root (or with sudo)" ||
    fail "no ldconfig note for the prefix $prefix: '$out'"
done
out=$(DESTDIR=$work/stage cmake --install "$build" --prefix /usr/local)
[ -f "$work/stage/usr/local/include/vyrbinlog.h" ] || fail "the staged install put nothing in DESTDIR"
case $out in *ldconfig*) fail "a staged install (DESTDIR) gets the ldconfig note" ;; esac
out=$(cmake --install "$build" --prefix "$work/prefix")
case $out in *ldconfig*) fail "the prefix $work/prefix gets the ldconfig note" ;; esac
echo "install note: for /usr/local only, not staged, not elsewhere"
