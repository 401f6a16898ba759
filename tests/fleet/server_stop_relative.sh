#!/bin/sh
# clickhouse_server.sh stop DIR stops the server that start DIR started when
# DIR is given relative to the working directory, as it was to start.
# Usage: server_stop_relative.sh SERVER_SCRIPT WORK_DIR
set -eu
script=$1
cd "$2"
rm -rf relative-server
set +e
"$script" start relative-server
status=$?
set -e
[ "$status" -eq 0 ] || exit "$status" # 77: not installed
pid=$(cat relative-server/pid)
"$script" stop relative-server
if kill -0 "$pid" 2>/dev/null; then
  echo "the server (pid $pid) still runs after stop relative-server"
  kill -TERM "$pid" # the one this test started
  exit 1
fi
rm -rf relative-server
echo "stopped"
