#!/usr/bin/env bash
# Log shipping end to end with a real collector. Two rsyslog daemons on the
# loopback: a device one, fed by `vyrbinlog dump -F -o json --cursor-file`
# through logger, forwards over TCP to a central one, which writes each
# message (one JSON line) to a file. The writer rotates its file by
# replacement, the tool is killed once mid-stream and restarted with its
# cursor; then the writer rotates with vyrbinlog_rotate under load, several
# times while the tool follows, and the tool is killed once more when the
# writer has begun a rotation, before its renames (the writer waits for the
# test there), and restarted as vyrbinlog_rotate renames and selects. The central file must then hold every
# record, at least once, in file order, repeated only right after a restart.
#
# Usage: shipping_test.sh TOOL WRITER [EMULATOR...]
# Exit status: 0 pass, 1 fail, 77 skipped (no rsyslogd or no logger).
set -euo pipefail

tool=$1
writer=$2
shift 2
runner=("$@") # cross builds: the emulator that runs target programs

readonly SKIP=77
readonly TIME_LIMIT=45 # seconds for the whole test
readonly BACKLOG=600   # records in the file before the tool starts
readonly FOLLOWED=600  # records pushed to the first file while it is followed
readonly SETTLED=500   # second-file records shipped before the kill
readonly STREAM=1500   # records pushed while the tool is killed and restarted
readonly AFTER=500     # records pushed after the restart
readonly ROTATED=1000  # records pushed with a rotation after every ROTATE_EVERY
readonly ROTATE_EVERY=200
readonly KEEP=3        # rotated files that vyrbinlog_rotate keeps
readonly UNSETTLED=300 # records pushed just before the held rotation
readonly LAST=500      # records pushed after the second restart

rsyslogd=$(command -v rsyslogd || command -v /usr/sbin/rsyslogd || true)
if [ -z "$rsyslogd" ]; then
    echo "SKIP: rsyslogd is not installed (Debian package rsyslog); the shipping test needs it"
    exit "$SKIP"
fi
if ! logger --help 2>/dev/null | grep -q -- '--server'; then
    echo "SKIP: logger with --server (util-linux) is not installed; the shipping test needs it"
    exit "$SKIP"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vyrbinlog-shipping.XXXXXX")
central=$tmp/central
device=$tmp/device
log=$tmp/app.vbl
cursor=$tmp/app.cursor
received=$central/received.json
mkdir "$central" "$device"
deadline=$((SECONDS + TIME_LIMIT))
daemons=()
shipper=
writer_pid=

fail() {
    echo "FAIL: $*" >&2
    for f in "$central/rsyslogd.log" "$device/rsyslogd.log" "$tmp/tool.err"; do
        [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
    done
    exit 1
}

stop_pid() {
    kill "$1" 2>/dev/null || return 0
    wait "$1" 2>/dev/null || true
}

# Runs on every exit, also after a failure: nothing here may stop it early.
cleanup() {
    set +e
    if [ -s "$tmp/tool.pid" ]; then
        kill -KILL "$(cat "$tmp/tool.pid")" 2>/dev/null
    fi
    for pid in $shipper $writer_pid "${daemons[@]}"; do
        stop_pid "$pid"
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for WHAT COMMAND...: poll until COMMAND succeeds, up to the deadline.
wait_for() {
    local what=$1
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
        sleep 0.02
    done
}

# The JSON "data" of record SEQ starts with its eight digits in hex.
seq_hex() {
    printf '%08d' "$1" | od -An -tx1 | tr -d ' \n'
}

arrived() {
    grep -qF "\"data\":\"$(seq_hex "$1")" "$received" 2>/dev/null
}

ended() {
    grep -qxF "{\"run\":$1,\"ended\":true}" "$received" 2>/dev/null
}

# shipped SEQ RUN: record SEQ is at the centre; fails at once when run RUN
# of the tool ended before it.
shipped() {
    arrived "$1" && return 0
    ended "$2" && fail "the tool ended in run $2 before record $1 arrived"
    return 1
}

# The tool's cursor covers the whole log file as it is now (the cursor file
# holds lines "ino N" and "offset N", among others); or, while the file at
# the name is still empty, the whole of FILE.1, which a follower leaves only
# once the new file has records.
cursor_at_end() {
    covers "$log" || { [ ! -s "$log" ] && covers "$log.1"; }
}
covers() {
    local ino size
    ino=$(stat -c %i "$1") || return 1
    size=$(stat -c %s "$1") || return 1
    grep -qx "ino $ino" "$cursor" 2>/dev/null && grep -qx "offset $size" "$cursor" 2>/dev/null
}

# The configurations of docs/shipping.md, with a private work directory,
# the loopback and ports of the kernel's choice.
# shellcheck source=SCRIPTDIR/rsyslog_conf.sh
. "$(dirname "$0")/rsyslog_conf.sh"

write_central_conf() {
    central_conf "$central" "file=\"$received\""
}

write_device_conf() {
    device_conf "$device" "$1"
}

# start_daemon DIR: run rsyslogd in the foreground on DIR/rsyslog.conf and
# wait for the port it listens on.
start_daemon() {
    "$rsyslogd" -n -f "$1/rsyslog.conf" -i "$1/rsyslogd.pid" >>"$1/rsyslogd.log" 2>&1 &
    daemons+=("$!")
    wait_for "rsyslogd in $1 to listen" test -s "$1/port"
}

# start_shipper RUN: the tool into logger into the device daemon. When the
# tool ends, a marker line {"run":RUN,"ended":true} follows its output.
start_shipper() {
    rm -f "$tmp/tool.pid"
    {
        "${runner[@]}" "$tool" dump -F -o json --cursor-file "$cursor" "$log" 2>>"$tmp/tool.err" &
        echo "$!" >"$tmp/tool.pid"
        wait "$!" 2>/dev/null || true
        echo "{\"run\":$1,\"ended\":true}"
    } | logger --server 127.0.0.1 --port "$device_port" --tcp --size 262144 -t vyrbinlog &
    shipper=$!
    wait_for "the tool to start" test -s "$tmp/tool.pid"
}

# stop_shipper SIGNAL RUN: end the tool and wait for the marker at the centre.
stop_shipper() {
    kill "-$1" "$(cat "$tmp/tool.pid")"
    wait "$shipper" || fail "logger failed"
    shipper=
    wait_for "the end of run $2 at the central file" ended "$2"
}

# writer_send COMMAND, writer_done NEXT: one command to the writer, and its
# answer once done.
writer_send() {
    echo "$1" >&"${writer_io[1]}"
}
writer_done() {
    writer_says "ok $1"
}
writer_says() {
    local reply
    read -r -t "$((deadline - SECONDS))" -u "${writer_io[0]}" reply || fail "the writer did not answer"
    [ "$reply" = "$1" ] || fail "the writer answered '$reply', not '$1'"
}

write_central_conf >"$central/rsyslog.conf"
start_daemon "$central"
write_device_conf "$(cat "$central/port")" >"$device/rsyslog.conf"
start_daemon "$device"
device_port=$(cat "$device/port")

coproc writer_io { "${runner[@]}" "$writer" "$log"; }
writer_pid=$!

second=$((BACKLOG + FOLLOWED))  # first record of the second file
settled=$((second + SETTLED))   # first record pushed after the pause

writer_send "push $BACKLOG"
writer_done "$BACKLOG"
start_shipper 1
# The tool has the first file open once its records arrive; the rotation
# must not come before.
wait_for "record $((BACKLOG - 1)) at the central file" shipped "$((BACKLOG - 1))" 1
writer_send "push $FOLLOWED 200"
writer_done "$second"
writer_send rotate
writer_done "$second"
writer_send "push $SETTLED 200"
writer_done "$settled"
wait_for "record $((settled - 1)) at the central file" shipped "$((settled - 1))" 1
wait_for "the cursor at the end of the second file" cursor_at_end

# Kill the tool while the writer is busy and a third of the stream is through.
writer_send "push $STREAM 300"
wait_for "record $((settled + STREAM / 3)) at the central file" shipped "$((settled + STREAM / 3))" 1
stop_shipper KILL 1
start_shipper 2
writer_done "$((settled + STREAM))"
writer_send "push $AFTER 200"
writer_done "$((settled + STREAM + AFTER))"

# Rotations with vyrbinlog_rotate while the tool follows, the writer
# pushing on right after each one.
next=$((settled + STREAM + AFTER))
starts="$second"
for ((i = ROTATE_EVERY; i <= ROTATED; i += ROTATE_EVERY)); do
    starts="$starts,$((next + i))"
done
writer_send "stream $ROTATED 100 $ROTATE_EVERY $KEEP"
next=$((next + ROTATED))
writer_done "$next"
wait_for "record $((next - 1)) at the central file" shipped "$((next - 1))" 2
wait_for "the cursor at the end of the file" cursor_at_end

# The tool is killed when the writer has begun a rotation, before its
# renames, and started again as vyrbinlog_rotate renames and selects. It is
# stopped first, so the records pushed just before are not shipped: the
# next run must find them, from the cursor, in the file that is by then
# FILE.1 (or still FILE, when it looks before the renames).
settled2=$next
kill -STOP "$(cat "$tmp/tool.pid")"
writer_send "push $UNSETTLED"
next=$((next + UNSETTLED))
writer_done "$next"
writer_send "rotate-held $KEEP"
writer_says "rotating $next"
stop_shipper KILL 2
writer_send go
start_shipper 3
writer_done "$next"
starts="$starts,$next"
writer_send "push $LAST 200"
total=$((next + LAST))
writer_done "$total"
wait_for "record $((total - 1)) at the central file" shipped "$((total - 1))" 3
stop_shipper TERM 3
writer_in=${writer_io[1]}
exec {writer_in}>&- # the writer ends at the end of its input
wait "$writer_pid" || fail "the writer failed"
writer_pid=

awk -v total="$total" -v starts="$starts" -v settled="$settled,$settled2" \
    -f "$(dirname "$0")/check_received.awk" "$received" || fail "the central file is not what was sent"
