#!/bin/sh
# Runs a command that needs the private server started in DIR: status 77
# (skipped) when ClickHouse is not installed, 1 when it is but no server
# answers there.
# Usage: with_server.sh DIR COMMAND...
set -eu
dir=$1
shift
if [ ! -x "${CLICKHOUSE_SERVER:-/usr/sbin/clickhouse-server}" ] || ! command -v clickhouse-client >/dev/null 2>&1; then
  echo "clickhouse-server and clickhouse-client are not installed: skipped"
  exit 77
fi
if [ ! -s "$dir/port" ]; then
  echo "no private server was started in $dir (see the test fleet_server_start)"
  exit 1
fi
exec "$@"
