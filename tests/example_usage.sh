#!/bin/sh
# The examples that take a file to write refuse a wrong number of
# arguments and any option (--help would otherwise be the file's name):
# status 2, one usage line on stderr, nothing on stdout, no file made.
# A name starting with '-' is given as ./-NAME.
# Usage: example_usage.sh DEVICE_DAY SENSOR_LOG CAPPED_LOG [RUNNER...]
set -u
day=$1 sensor=$2 capped=$3
shift 3
runner=$* # an emulator's command, split into words
run() { $runner "$@"; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
failed=0

# refuse NAME PROGRAM [ARG...]
refuse() {
  name=$1 prog=$2
  shift 2
  mkdir case && cd case || exit 1
  run "$prog" "$@" >../out 2>../err
  status=$?
  made=$(ls -A)
  cd .. && rm -rf case
  if [ "$status" != 2 ] || [ -s out ] || [ "$(wc -l <err)" != 1 ] || ! grep -q "^usage: $name " err || [ -n "$made" ]; then
    echo "FAIL: $name $*: status $status, stdout '$(cat out)', stderr '$(cat err)', made '$made'"
    failed=1
  fi
}

for prog in "device_day $day" "sensor_log $sensor"; do
  set -- $prog
  name=$1 p=$2
  refuse "$name" "$p"
  refuse "$name" "$p" --help
  refuse "$name" "$p" -h
  refuse "$name" "$p" -
  refuse "$name" "$p" -x.vbl
  refuse "$name" "$p" a.vbl b.vbl
done
refuse capped_log "$capped"
refuse capped_log "$capped" --help
refuse capped_log "$capped" --help 2000 2 200
refuse capped_log "$capped" app.vbl 2000 2
refuse capped_log "$capped" app.vbl 2000 2 200 300
refuse capped_log "$capped" app.vbl -0 2 200
refuse capped_log "$capped" app.vbl 2000 2 -5

# A name starting with '-' written as ./-NAME is taken.
if ! run "$day" ./-day.vbl >/dev/null || ! [ -s ./-day.vbl ]; then
  echo "FAIL: device_day ./-day.vbl did not write the file"
  failed=1
fi
if ! run "$capped" ./-app.vbl 100000 1 3 >/dev/null || ! [ -s ./-app.vbl ]; then
  echo "FAIL: capped_log ./-app.vbl did not write the file"
  failed=1
fi
exit $failed
