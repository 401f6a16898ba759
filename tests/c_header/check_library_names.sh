#!/bin/sh
# Every identifier that the headers included by a "vyrbinlog schema
# --c-header" header define or declare, as the compilers at hand see them, is
# either refused as a field name or gives a header that compiles clean under
# the strict warnings, as C99 (also with _GNU_SOURCE) and as C++17: with a
# boot marker and without one. The identifiers come from the real headers:
# the header's own #include lines are preprocessed, and every macro (-dM) and
# every word of the declarations is a field name to try.
# Usage: check_library_names.sh TOOL CC CXX -IDIR...  ($RUNNER, when set,
# runs the tool: an emulator under a cross build)
set -u
tool=$1 cc=$2 cxx=$3
shift 3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
strict="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wcast-qual -Wundef -Werror"
modes="c c_gnu c++"
compile() { # MODE FILE [FLAGS...]
  mode=$1 file=$2
  shift 2
  case $mode in
    c) $cc -x c -std=c99 "$@" "$file" ;;
    c_gnu) $cc -x c -std=c99 -D_GNU_SOURCE "$@" "$file" ;;
    c++) $cxx -x c++ -std=c++17 "$@" "$file" ;;
  esac
}
status=0

# The includes, from a header made with a boot marker (the most it includes).
printf 'type 1 started: id bytes[16]\nbootmarker started\n' >"$dir/marker.schema"
if ! ${RUNNER:-} "$tool" schema --c-header "$dir/marker.schema" >"$dir/marker.h"; then
  echo "no header from a schema with a boot marker"
  exit 1
fi
grep '^#include <' "$dir/marker.h" >"$dir/includes.c"
if [ "$(grep -c . "$dir/includes.c")" -lt 5 ]; then
  echo "the header's includes were not found:"
  cat "$dir/includes.c"
  exit 1
fi

# The identifiers: macro names, and the words of the preprocessed
# declarations (types, variables, functions, members, keywords). Names with
# a leading '_' are reserved and refused by one rule; they are left out.
for mode in $modes; do
  compile "$mode" "$dir/includes.c" -E -dM "$@" | sed -n 's/^#define \([A-Za-z][A-Za-z0-9_]*\).*/\1/p'
  compile "$mode" "$dir/includes.c" -E -P "$@" | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | grep -v '^_'
done | sort -u >"$dir/names"
count=$(grep -c . "$dir/names")
for sample in O_RDONLY SEEK_SET ssize_t uint32_t memcpy; do
  grep -qx "$sample" "$dir/names" || { echo "'$sample' is missing from the $count names found"; exit 1; }
done

# A schema with one type per name; the names the tool refuses are taken out
# one at a time, each refusal naming its field. What is left must compile.
try_names() { # LABEL MARKER(yes|no) -IDIR...
  label=$1 marker=$2
  shift 2
  cp "$dir/names" "$dir/left"
  : >"$dir/refused"
  while :; do
    awk '{ printf "type %d f_%d: %s u32\n", NR + 1, NR, $0 }' "$dir/left" >"$dir/names.schema"
    [ "$marker" = yes ] && printf 'type 1 started: id bytes[16]\nbootmarker started\n' >>"$dir/names.schema"
    if ${RUNNER:-} "$tool" schema --c-header "$dir/names.schema" >"$dir/names.h" 2>"$dir/err"; then
      break
    fi
    name=$(sed -n "s/.*: the field name '\([A-Za-z0-9_]*\)' of type 'f_[0-9]*' .*/\1/p" "$dir/err")
    if [ -z "$name" ] || ! grep -qx "$name" "$dir/left"; then
      echo "$label: the header was refused, not for a field name:"
      cat "$dir/err"
      status=1
      return
    fi
    echo "$name" >>"$dir/refused"
    grep -vx "$name" "$dir/left" >"$dir/left.next"
    mv "$dir/left.next" "$dir/left"
  done
  printf '#include "names.h"\nint main(void)\n{\n    return 0;\n}\n' >"$dir/names.c"
  for mode in $modes; do
    if ! log=$(compile "$mode" "$dir/names.c" $strict -fsyntax-only -I"$dir" "$@" 2>&1); then
      echo "$label, $mode: the header of the names not refused does not compile:"
      echo "$log" | head -40
      status=1
    fi
  done
  echo "$label: $(grep -c . "$dir/refused") of $count names refused, $(grep -c . "$dir/left") compile"
}
try_names "with a boot marker" yes "$@"
try_names "without a boot marker" no "$@"
exit "$status"
