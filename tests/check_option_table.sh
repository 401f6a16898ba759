#!/bin/sh
# The option table of docs/tool.md names, for each option, exactly the
# commands whose --help lists it ("all", "all but schema" or a list).
# Usage: check_option_table.sh DOC TOOL [RUNNER...]
set -eu
doc=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
commands="dump check stats boots schema"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for cmd in $commands; do
  "$here/help_options.sh" -c "$cmd" "$@" >"$dir/$cmd"
done

# The table's rows: "| `-o`, `--output=short\|json` | all but schema | ... |".
sed -n '/^| Option | Commands |/,/^$/p' "$doc" | grep '^| `-' | sed 's/\\|/ /g' >"$dir/rows"
if [ ! -s "$dir/rows" ]; then
  echo "$doc: no option table found"
  exit 1
fi
status=0
while IFS='|' read -r _ options listed _; do
  listed=$(echo "$listed" | sed 's/^ *//; s/ *$//')
  case $listed in
    all) want=$commands ;;
    "all but schema") want="dump check stats boots" ;;
    *) want=$(echo "$listed" | tr -d ' ' | tr ',' ' ') ;;
  esac
  for opt in $(echo "$options" | grep -oE '`--?[A-Za-z][a-z-]*' | tr -d '`'); do
    have=
    for cmd in $commands; do
      grep -qx -- "$opt" "$dir/$cmd" && have="$have $cmd"
    done
    if [ "$(echo $have)" != "$(echo $want)" ]; then
      echo "$doc: $opt is listed for '$listed'; the --help of '$(echo $have)' lists it"
      status=1
    fi
  done
done <"$dir/rows"
[ "$status" -eq 0 ] && echo "$doc: the option table names the commands that take each of its $(grep -c . "$dir/rows") rows' options"
exit "$status"
