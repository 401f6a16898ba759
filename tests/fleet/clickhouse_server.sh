#!/bin/sh
# A private ClickHouse server for the tests: its own configuration, its data
# in DIR (in the build tree), listening on the loopback only, on a port that
# was free when it started. Never the system's server.
#
# Usage: clickhouse_server.sh start DIR   start it; wait until it answers
#        clickhouse_server.sh stop DIR    stop the one started in DIR
#        clickhouse_server.sh restart DIR stop the one started in DIR and
#                                         start it again, on the same port
#                                         with the same data
#
# start writes DIR/port (the native protocol's port) and DIR/pid. Exit
# status 77 when clickhouse-server or clickhouse-client is not installed.
set -eu
action=$1
dir=$2
server=${CLICKHOUSE_SERVER:-/usr/sbin/clickhouse-server}
client=${CLICKHOUSE_CLIENT:-clickhouse-client}
# A loaded machine can take long to start a server: give it minutes, and
# decide on what the process did, not on a timer alone.
start_wait=${FLEET_START_WAIT:-240}
stop_wait=${FLEET_STOP_WAIT:-120}

# The pid in DIR/pid when that process is still the server started there.
our_server() {
  [ -f "$dir/pid" ] || return 1
  pid=$(cat "$dir/pid")
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--config-file=$dir/config.xml" || return 1
  echo "$pid"
}

# Whether process $1, a child of this shell, has ended (a zombie until
# reaped) or is not there.
gone() {
  [ -r "/proc/$1/stat" ] || return 0
  state=$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)
  [ "$state" = Z ] || [ "$state" = X ]
}

stop() {
  rm -f "$dir/port"
  pid=$(our_server) || { rm -f "$dir/pid"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  i=0
  while kill -0 "$pid" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt $((stop_wait * 10)) ]; then
      echo "the server (pid $pid) did not stop in ${stop_wait} s: killing it"
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  rm -f "$dir/pid"
}

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

write_config() {
  cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <logger>
        <level>warning</level>
        <log>$dir/server.log</log>
        <errorlog>$dir/server.err.log</errorlog>
        <console>0</console>
    </logger>
    <listen_host>127.0.0.1</listen_host>
    <tcp_port>$1</tcp_port>
    <path>$dir/data/</path>
    <tmp_path>$dir/data/tmp/</tmp_path>
    <user_files_path>$dir/data/user_files/</user_files_path>
    <format_schema_path>$dir/data/format_schemas/</format_schema_path>
    <users_config>$dir/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <timezone>UTC</timezone>
    <mark_cache_size>268435456</mark_cache_size>
    <uncompressed_cache_size>268435456</uncompressed_cache_size>
    <max_concurrent_queries>50</max_concurrent_queries>
</yandex>
XML
  cat >"$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <profiles><default></default></profiles>
    <users>
        <default>
            <password></password>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </default>
    </users>
    <quotas><default></default></quotas>
</yandex>
XML
}

case $action in
stop)
  # The server's command line names DIR as start made it: absolute.
  if [ -d "$dir" ]; then
    dir=$(cd "$dir" && pwd)
  fi
  stop
  exit 0
  ;;
start) ;;
restart)
  keep_port=$(cat "$dir/port" 2>/dev/null) || keep_port=
  if [ -z "$keep_port" ]; then
    echo "no server was started in $dir"
    exit 1
  fi
  ;;
*)
  echo "usage: $0 start|stop|restart DIR" >&2
  exit 2
  ;;
esac

if [ ! -x "$server" ] || ! command -v "$client" >/dev/null 2>&1; then
  echo "clickhouse-server and clickhouse-client are not installed (apt-get install clickhouse-server clickhouse-client): the fleet tests are skipped"
  exit 77
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stop # a server left by an earlier run that was cut short (or to restart)
[ -n "${keep_port:-}" ] || rm -rf "$dir/data"
rm -f "$dir/port"

# The port was free a moment ago; another program may take it before the
# server binds it, so a server that exits at once is tried again on another.
for attempt in 1 2 3 4 5; do
  port=${keep_port:-$(free_port)}
  write_config "$port"
  : >"$dir/server.err.log"
  "$server" --config-file="$dir/config.xml" </dev/null >"$dir/server.out" 2>&1 &
  launched=$!
  echo "$launched" >"$dir/pid"
  i=0
  while :; do
    # Until the child has exec'd, its command line is still this shell's:
    # the server has exited when the process has, not while it is not yet
    # the server (taking it for gone then left a server running that no
    # pid file named).
    if gone "$launched"; then
      echo "attempt $attempt: the server exited before it answered:"
      tail -n 5 "$dir/server.err.log" "$dir/server.out" 2>/dev/null || true
      break
    fi
    if "$client" --host 127.0.0.1 --port "$port" --query "SELECT 1" >/dev/null 2>&1; then
      echo "$port" >"$dir/port"
      echo "a private ClickHouse server (pid $(cat "$dir/pid"), $("$client" --host 127.0.0.1 --port "$port" --query "SELECT version()")) listens on 127.0.0.1:$port, data in $dir/data"
      exit 0
    fi
    i=$((i + 1))
    if [ "$i" -gt $((start_wait * 4)) ]; then
      echo "the server did not answer in ${start_wait} s:"
      tail -n 20 "$dir/server.err.log" 2>/dev/null || true
      stop
      exit 1
    fi
    sleep 0.25
  done
done
echo "no server started after 5 attempts"
exit 1
