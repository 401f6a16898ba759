#!/bin/sh
# Prints, one a line and sorted, every option that `TOOL COMMAND --help`
# lists for each of its commands ("  -o, --output=FORMAT", "      --merge", "  -F"), or with
# a command given, that command's options only.
# Usage: help_options.sh [-c COMMAND] TOOL [RUNNER...]
set -eu
commands="dump check stats boots schema"
if [ "$1" = -c ]; then
  commands=$2
  shift 2
fi
tool=$1
shift
for cmd in $commands; do
  "$@" "$tool" "$cmd" --help
done | sed -nE 's/^  (-[A-Za-z])?(, |    )?(--[a-z][a-z-]*)?([= []|$).*/\1 \3/p' | tr ' ' '\n' | grep . | sort -u
