#!/bin/sh
# The bash completion completes commands, each command's options as its
# --help lists them, option values and files.
# Usage: check_completion.sh COMPLETION TOOL [RUNNER...]
set -eu
completion=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
command -v bash >/dev/null 2>&1 || { echo "bash is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
: >"$work/app.vbl"
: >"$work/app.vbl.1"
: >"$work/my log.vbl"

# What the completion offers for the words given, the last one being
# completed: the candidates, one a line.
complete_words() {
  (cd "$work" && bash -c '
    . "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vyrbinlog
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@")
}

failed=0
expect() {
  want=$1
  shift
  got=$(complete_words "$@" | sort | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "FAIL: $*<TAB>: got '$got', want '$want'"
    failed=1
  fi
}

# The commands are those the tool's --help lists ("  dump    print ..."),
# "help" among them, which takes one command.
commands=$(tool=$1; shift; "$@" "$tool" --help | sed -nE 's/^  ([a-z]+)  .*/\1/p' | sort | tr '\n' ' ')
case " $commands" in
*" help "*) ;;
*) echo "FAIL: the tool's --help does not list help: '$commands'"; failed=1 ;;
esac
expect "dump " vyrbinlog d
expect "--help --version $commands" vyrbinlog ""
expect "boots check dump schema stats " vyrbinlog help ""
expect "stats " vyrbinlog help st
expect "" vyrbinlog help dump ""
expect "--follow " vyrbinlog dump --fo
expect "--merge " vyrbinlog dump --me
expect "--output " vyrbinlog check --o
expect "json " vyrbinlog dump -o j
expect "json " vyrbinlog stats --output = j
expect "descriptor name " vyrbinlog dump --follow =
expect "app.vbl app.vbl.1 " vyrbinlog dump app
expect "app.vbl app.vbl.1 " vyrbinlog dump --follow app
expect "my log.vbl " vyrbinlog dump -f my
expect "logs " vyrbinlog dump --cursor-file lo
expect "" vyrbinlog dump -- --fo
expect "now " vyrbinlog dump --since n

# Each command's options are those its --help lists.
expect "corrected " vyrbinlog dump --clock = c
for cmd in dump check stats boots schema; do
  want=$("$here/help_options.sh" -c "$cmd" "$@" | tr '\n' ' ')
  expect "$want" vyrbinlog "$cmd" -
done

[ "$failed" = 0 ] && echo "completion: all cases pass"
exit "$failed"
