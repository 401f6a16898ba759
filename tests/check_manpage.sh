#!/bin/sh
# The built man page renders without a single warning, and its OPTIONS list
# exactly the options that the commands' --help lists.
# Usage: check_manpage.sh PAGE SOURCE TOOL [RUNNER...]
set -eu
page=$1
src=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
elif command -v groff >/dev/null 2>&1; then
  warnings=$(groff -ww -z -man "$page" 2>&1)
else
  echo "neither man nor groff is installed"
  exit 77
fi
if [ -n "$warnings" ]; then
  echo "$page renders with warnings:"
  echo "$warnings"
  exit 1
fi

# Options as the page's option items name them: "*-o*, *--output*=_FORMAT_".
grep -E '^\*-' "$src" | grep -oE '\*--?[A-Za-z][a-z-]*\*' | tr -d '*' | sort -u >"${TMPDIR:-/tmp}/manpage.$$"
trap 'rm -f "${TMPDIR:-/tmp}/manpage.$$"' EXIT
in_help=$("$here/help_options.sh" "$@")
if [ "$in_help" != "$(cat "${TMPDIR:-/tmp}/manpage.$$")" ]; then
  echo "the page's options differ from the commands' --help (< help, > page):"
  echo "$in_help" | diff - "${TMPDIR:-/tmp}/manpage.$$" || true
  exit 1
fi

# Commands as the SYNOPSIS names them ("*vyrbinlog dump* [_OPTION_]...") and
# as the tool's --help lists them ("  dump    print ...").
tool=$1
shift
page_commands=$(grep -oE '^\*vyrbinlog [a-z]+\*' "$src" | sed -E 's/^\*vyrbinlog ([a-z]+)\*/\1/' | sort | tr '\n' ' ')
help_commands=$("$@" "$tool" --help | sed -nE 's/^  ([a-z]+)  .*/\1/p' | sort | tr '\n' ' ')
if [ "$page_commands" != "$help_commands" ]; then
  echo "the page's SYNOPSIS names the commands '$page_commands', the tool's --help '$help_commands'"
  exit 1
fi
echo "$page: no warnings; options as in --help: $(echo "$in_help" | tr '\n' ' '); commands: $help_commands"
