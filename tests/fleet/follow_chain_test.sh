#!/usr/bin/env bash
# The whole route from a device's log into ClickHouse: a writer through the
# library, `vyrbinlog dump -F -o json --cursor-file` into logger, the device
# rsyslog, the central rsyslog writing a file per device (as docs/shipping.md
# sets them up, on the loopback), and `load --follow` into a private server
# this test starts in its own directory. On the way the loader is killed
# (kill -9) and started again, the server is restarted (same port, same
# data), the shipper is killed and started again (repeating lines, one of
# them maybe cut), the central rsyslog is stopped while the writer goes on
# and started again, its file is renamed away as logrotate does, and the
# writer replaces its file twice. At the end every record the writer pushed
# is in DB.records exactly once after OPTIMIZE ... FINAL, as `vyrbinlog
# dump -o json` reads the writer's files; loading those files as pulled
# from the device then adds no row.
#
# Usage: follow_chain_test.sh TOOL WRITER WORKDIR   (PYTHONPATH finds the module)
# Exit status: 0 pass, 1 fail, 77 skipped (no rsyslogd, logger or ClickHouse).
set -euo pipefail

tool=$1
writer=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

readonly SKIP=77
readonly TIME_LIMIT=480 # seconds for the whole test; each wait is for a condition

rsyslogd=$(command -v rsyslogd || command -v /usr/sbin/rsyslogd || true)
if [ -z "$rsyslogd" ]; then
    echo "SKIP: rsyslogd is not installed (Debian package rsyslog)"
    exit "$SKIP"
fi
if ! logger --help 2>/dev/null | grep -q -- '--server'; then
    echo "SKIP: logger with --server (util-linux) is not installed"
    exit "$SKIP"
fi

rm -rf "$work"
mkdir -p "$work"
tmp=$(cd "$work" && pwd)
central=$tmp/central
device=$tmp/device
server=$tmp/clickhouse
state=$tmp/state
log=$tmp/app.vbl
pulled=$tmp/pulled
mkdir "$central" "$device" "$pulled" "$state"
chmod 700 "$state"
deadline=$((SECONDS + TIME_LIMIT))
central_pid=
device_pid=
shipper=
loader=
writer_pid=
db=chain

fail() {
    echo "FAIL: $*" >&2
    for f in "$central/rsyslogd.log" "$device/rsyslogd.log" "$tmp/tool.err" "$tmp/loader.err" "$server/server.err.log"; do
        [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
    done
    exit 1
}

stop_pid() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || return 0
    wait "$1" 2>/dev/null || true
}

cleanup() {
    set +e
    if [ -s "$tmp/tool.pid" ]; then
        kill -KILL "$(cat "$tmp/tool.pid")" 2>/dev/null
    fi
    for pid in $loader $shipper $writer_pid $device_pid $central_pid; do
        stop_pid "$pid"
    done
    "$here/clickhouse_server.sh" stop "$server" >/dev/null
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" TERM INT

wait_for() {
    local what=$1
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
        sleep 0.05
    done
}

"$here/clickhouse_server.sh" start "$server" || {
    status=$?
    [ "$status" -eq "$SKIP" ] && exit "$SKIP"
    fail "the server did not start"
}
port=$(cat "$server/port")
query() {
    clickhouse-client --host 127.0.0.1 --port "$port" --query "$1"
}
"$tool" schema --clickhouse --database "$db" | clickhouse-client --host 127.0.0.1 --port "$port" --multiquery ||
    fail "the tables were not made"

# ---- the two rsyslog daemons of docs/shipping.md
# shellcheck source=SCRIPTDIR/../shipping/rsyslog_conf.sh
. "$here/../shipping/rsyslog_conf.sh"
write_central() {
    echo "template(name=\"vyrbinlog_file\" type=\"string\" string=\"$tmp/devices/%hostname%/app.json\")"
    central_conf "$central" 'dynaFile="vyrbinlog_file"' "$1"
}
start_central() {
    rm -f "$central/port"
    write_central "$1" >"$central/rsyslog.conf"
    "$rsyslogd" -n -f "$central/rsyslog.conf" -i "$central/rsyslogd.pid" >>"$central/rsyslogd.log" 2>&1 &
    central_pid=$!
    if [ "$1" = 0 ]; then
        wait_for "the central rsyslogd to listen" test -s "$central/port"
    else # on a port given, rsyslogd writes no port file
        wait_for "the central rsyslogd to listen on $1" listening "$1"
    fi
}
listening() {
    ss -Hltn "sport = :$1" | grep -q .
}
start_central 0
central_port=$(cat "$central/port")
# The device retries the central one every second, not after rsyslog's
# default 30 s, when the central one is restarted.
device_conf "$device" "$central_port" 'action.resumeInterval="1"' >"$device/rsyslog.conf"
"$rsyslogd" -n -f "$device/rsyslog.conf" -i "$device/rsyslogd.pid" >>"$device/rsyslogd.log" 2>&1 &
device_pid=$!
wait_for "the device rsyslogd to listen" test -s "$device/port"
device_port=$(cat "$device/port")

# ---- the writer, the shipper and the loader
coproc writer_io { "$writer" "$log"; }
writer_pid=$!
writer_send() {
    echo "$1" >&"${writer_io[1]}"
}
writer_done() {
    local reply
    read -r -t "$((deadline - SECONDS))" -u "${writer_io[0]}" reply || fail "the writer did not answer"
    [ "$reply" = "ok $1" ] || fail "the writer answered '$reply', not 'ok $1'"
}
next=0
push() { # push N [GAP_US]: and wait until the writer has them on disk
    writer_send "push $*"
    next=$((next + $1))
    writer_done "$next"
}
rotations=0
rotate() { # the writer replaces its file; the old one is kept as pulled from the device
    writer_send rotate
    writer_done "$next"
    rotations=$((rotations + 1))
    cp "$log.1" "$pulled/$rotations.vbl"
}

start_shipper() {
    rm -f "$tmp/tool.pid"
    {
        "$tool" dump -F -o json --cursor-file "$tmp/app.cursor" "$log" 2>>"$tmp/tool.err" &
        echo "$!" >"$tmp/tool.pid"
        wait "$!" 2>/dev/null || true
        echo "{\"run\":$1,\"ended\":true}" # a line that is no record, as another program's
    } | logger --server 127.0.0.1 --port "$device_port" --tcp --size 262144 -t vyrbinlog &
    shipper=$!
    wait_for "the tool to start" test -s "$tmp/tool.pid"
}
kill_shipper() {
    kill -KILL "$(cat "$tmp/tool.pid")"
    wait "$shipper" || fail "logger failed"
    shipper=
}

start_loader() {
    "$python" -m vyrbinlog load --follow --state "$state" --clickhouse "127.0.0.1:$port" --database "$db" \
        "$devices_file" 2>>"$tmp/loader.err" &
    loader=$!
}

# Record SEQ's payload begins with its eight digits.
in_db() { # in_db SEQ: record SEQ is in the table (and the loader is alive)
    kill -0 "$loader" 2>/dev/null || fail "the loader ended"
    [ "$(query "SELECT count() FROM $db.records WHERE substring(data, 1, 8) = '$(printf %08d "$1")'")" != 0 ]
}
at_centre() {
    [ -n "$devices_file" ] && grep -qF "\"data\":\"$(printf '%08d' "$1" | od -An -tx1 | tr -d ' \n')" "$devices_file"
}

push 300
start_shipper 1
devices_file=
find_file() {
    local f
    for f in "$tmp"/devices/*/app.json; do
        [ -e "$f" ] && devices_file=$f && return 0
    done
    return 1
}
wait_for "the central file" find_file
host=$(basename "$(dirname "$devices_file")")
start_loader
wait_for "record 299 in ClickHouse" in_db 299

# The loader killed while records stream in, and started again.
writer_send "push 900 300"
wait_for "record 500 in ClickHouse" in_db 500
kill -KILL "$loader"
wait "$loader" 2>/dev/null || true
start_loader
next=$((next + 900))
writer_done "$next"
wait_for "record $((next - 1)) in ClickHouse" in_db "$((next - 1))"

# The writer replaces its file; the shipper is killed while it ships the
# new one and started again from its cursor.
rotate
writer_send "push 600 300"
wait_for "record $((next + 200)) at the central file" at_centre "$((next + 200))"
kill_shipper
start_shipper 2
next=$((next + 600))
writer_done "$next"
wait_for "record $((next - 1)) in ClickHouse" in_db "$((next - 1))"

# The server restarted while records stream in.
writer_send "push 900 300"
wait_for "record $((next + 200)) in ClickHouse" in_db "$((next + 200))"
"$here/clickhouse_server.sh" restart "$server" >>"$tmp/server.restart" || fail "the server did not start again"
next=$((next + 900))
writer_done "$next"
wait_for "record $((next - 1)) in ClickHouse" in_db "$((next - 1))"
grep -q "will try again" "$tmp/loader.err" || echo "note: the loader met no failure while the server restarted"

# The central rsyslog stopped while the writer goes on (the device's queue
# keeps the messages), and started again on its port.
kill -TERM "$central_pid"
wait "$central_pid" 2>/dev/null || true
central_pid=
push 300 200
start_central "$central_port"
wait_for "record $((next - 1)) in ClickHouse" in_db "$((next - 1))"

# The central file renamed away as logrotate does, then rsyslog told to
# reopen its files; the writer replaces its file once more.
mv "$devices_file" "$devices_file.1"
writer_send "push 300 300"
sleep 0.2 # lines still going to the renamed file are wanted: not a condition
kill -HUP "$central_pid"
next=$((next + 300))
writer_done "$next"
rotate
push 400 200
wait_for "record $((next - 1)) in ClickHouse" in_db "$((next - 1))"
[ -s "$devices_file" ] || fail "rsyslog did not reopen the central file"

kill -TERM "$(cat "$tmp/tool.pid")"
wait "$shipper" || fail "logger failed"
shipper=
kill -TERM "$loader"
wait "$loader" || fail "the loader did not end cleanly on SIGTERM"
loader=
writer_in=${writer_io[1]}
exec {writer_in}>&-
wait "$writer_pid" || fail "the writer failed"
writer_pid=
cp "$log" "$pulled/$((rotations + 1)).vbl"

# ---- every record once, as the tool reads the writer's files
check() {
    "$python" - "$tool" "$port" "$db" "$host" "$next" "$1" "$pulled"/*.vbl <<'EOF'
import json, subprocess, sys
from clickhouse_driver import Client
from vyrbinlog.clickhouse import file_key, record_bytes

tool, port, db, host, total, what, files = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6], sys.argv[7:]
files.sort(key=lambda f: int(f.rsplit("/", 1)[1].split(".")[0]))
want = []
for f in files:
    lines = [json.loads(x) for x in subprocess.run([tool, "dump", "-o", "json", f], capture_output=True, check=True).stdout.splitlines()]
    assert all("damage" not in r for r in lines), f
    first = lines[0]
    key = file_key(record_bytes(first["type"], first["mono_ms"], first["utc_ms"], bytes.fromhex(first["desc"]), bytes.fromhex(first["data"])))
    want += [(key, r["offset"], r["type"], r["mono_ms"], r["utc_ms"], r["desc"], r["data"]) for r in lines]
c = Client(host="127.0.0.1", port=port)
c.execute(f"OPTIMIZE TABLE {db}.records FINAL")
got = [(k, o, t, m, u, d.hex(), p.hex()) for k, o, t, m, u, d, p in c.execute(
    f"SELECT file_key, offset, type, mono_ms, utc_ms, desc, data FROM {db}.records WHERE device = %(h)s",
    {"h": host}, settings={"strings_as_bytes": True})]
others = c.execute(f"SELECT count() FROM {db}.records WHERE device != %(h)s", {"h": host})[0][0]
assert len(want) == total, (len(want), total)
assert others == 0, others
assert sorted(got) == sorted(want), (what, len(got), len(set(got)), len(want), len(set(got) - set(want)), len(set(want) - set(got)))
print(f"follow chain ({what}): {total} records in {len(files)} files, each once in {db}.records")
EOF
}
check "followed" || fail "the table is not what the writer wrote"
"$python" -m vyrbinlog load --clickhouse "127.0.0.1:$port" --database "$db" --device "$host" "$pulled"/*.vbl ||
    fail "the pulled files did not load"
check "followed, then pulled" || fail "the pulled files' rows are not the followed ones"
echo "the central files hold $(cat "$devices_file.1" "$devices_file" | grep -c '"offset"') record lines for $next records (repeats after the shipper's restart), $(cat "$devices_file.1" "$devices_file" | grep -vc '"offset"') other lines"
echo "loader's messages:"
cat "$tmp/loader.err"
