#!/bin/sh
# Time the tool takes over large type schemas, best of several runs: one
# type for each of the 65,536 type numbers (three fields each) read by
# `dump --schema` on an empty log, listed by `schema` and made into a C
# header; one type with 65,535 fields; a schema at the 16 MiB size limit.
# Parsing is linear: the first line's goal is under 0.1 s.
# Usage: schema_speed.sh TOOL
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

awk 'BEGIN { print "byteorder little"
             for (i = 0; i < 65536; i++) printf "type %d t%d: a u8, b u32, s cstring\n", i, i }' >"$dir/all.schema"
awk 'BEGIN { printf "type 1 wide:"
             for (i = 0; i < 65535; i++) printf "%s f%d u8", (i ? "," : ""), i
             print "" }' >"$dir/wide.schema"
# Types with descriptions up to 16 MiB: 65,536 numbers, many descriptions each.
awk 'BEGIN { n = 0; size = 0
             while (size < 16 * 1024 * 1024 - 100) {
               line = sprintf("type %d desc \"d%d\" t%d: a u8, b u32, s cstring", n % 65536, n, n)
               size += length(line) + 1
               if (size >= 16 * 1024 * 1024) break
               print line; n++ } }' >"$dir/limit.schema"
: >"$dir/empty.vbl"

. "$(dirname "$0")/best_of.sh"

row() {
  ns=$(best "$2")
  awk -v what="$1" -v ns="$ns" 'BEGIN { printf "%-52s %8.1f ms\n", what, ns / 1e6 }'
}

row "nothing (dump of an empty log, no schema)" "'$tool' dump '$dir/empty.vbl'"
row "dump --schema, 65,536 types" "'$tool' dump --schema '$dir/all.schema' '$dir/empty.vbl'"
row "schema (listing), 65,536 types" "'$tool' schema '$dir/all.schema'"
row "schema --c-header, 65,536 types" "'$tool' schema --c-header '$dir/all.schema'"
row "dump --schema, one type of 65,535 fields" "'$tool' dump --schema '$dir/wide.schema' '$dir/empty.vbl'"
row "dump --schema, 16 MiB of types with descriptions" "'$tool' dump --schema '$dir/limit.schema' '$dir/empty.vbl'"
