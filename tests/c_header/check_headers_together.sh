#!/bin/sh
# Headers made by "vyrbinlog schema --c-header" from schemas of one file name
# in two directories (net/app.schema, ui/app.schema) and from two schemas
# read from standard input all go into one translation unit, with the same
# header included twice, and every function is there. Field names close to
# the C library's and descriptions holding comment marks compile clean under
# -Wall -Wextra -Wshadow -Werror, as C and as C++.
# Usage: check_headers_together.sh TOOL CC CXX -IDIR...  ($RUNNER, when set,
# runs the tool: an emulator under a cross build)
set -u
tool=$1 cc=$2 cxx=$3
shift 3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/net" "$dir/ui"
printf 'type 1 desc "/* net */" net_up: intptr u32, locale u8, error u8\n' >"$dir/net/app.schema"
printf 'type 2 desc "a/*b*/c" ui_click: x i16, y i16, program_name cstring\n' >"$dir/ui/app.schema"
status=0
make_header() { # SCHEMA OUTPUT [stdin]
  if [ $# -eq 3 ]; then
    ${RUNNER:-} "$tool" schema --c-header - <"$1" >"$2"
  else
    ${RUNNER:-} "$tool" schema --c-header "$1" >"$2"
  fi || { echo "no header from $1"; status=1; }
}
make_header "$dir/net/app.schema" "$dir/net/app.h"
make_header "$dir/ui/app.schema" "$dir/ui/app.h"
printf 'type 3 one_in: v u8\n' >"$dir/one.schema"
printf 'type 4 two_in: v u8\n' >"$dir/two.schema"
make_header "$dir/one.schema" "$dir/one.h" stdin
make_header "$dir/two.schema" "$dir/two.h" stdin
cat >"$dir/all.c" <<'SRC'
#include "net/app.h"
#include "ui/app.h"
#include "one.h"
#include "two.h"
#include "net/app.h"

int main(void)
{
    return log_net_up(1, 2, 3) + log_ui_click(1, -1, "p") + log_one_in(1) + log_two_in(2);
}
SRC
for lang in c c++; do
  if [ "$lang" = c ]; then
    compile="$cc -x c -std=c99"
  else
    compile="$cxx -x c++ -std=c++17"
  fi
  if ! log=$($compile -Wall -Wextra -Wpedantic -Wshadow -Werror -fsyntax-only -I"$dir" "$@" "$dir/all.c" 2>&1); then
    echo "$lang: the headers do not compile together:"
    echo "$log"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "the headers of two app.schema files and of two standard inputs compile together"
exit "$status"
