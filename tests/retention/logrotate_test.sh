#!/usr/bin/env bash
# The real logrotate rotates the file of an application that logs from
# several threads, several times while they push, with the configurations
# of docs/retention.md (in a private directory, rotated with -f instead of
# by size, without compression):
#
#   copytruncate  logrotate copies the file and truncates it in place; the
#                 application does nothing. Records written between the
#                 copy and the truncation are lost: each thread may miss
#                 one run of records per rotation, at the start of a file.
#   create        logrotate renames the file, creates a new one and signals
#                 the application (kill -HUP from its pid files), which
#                 selects the file again. No record is lost.
#
# Either way every file holds whole records only (but for the first part
# of a record at the end of a copy, which logrotate took while the record
# was being appended), none twice, each thread's in order, and every
# thread's last record (checked by check_rotated.awk on `vyrbinlog dump -o
# json` of each file).
#
# With PROCS writer processes (1 unless given), each of THREADS threads, all
# log to the one file, their threads numbered apart, and with create each
# is signalled and selects the file again on its own; the checks are the
# same over all their threads. With create, how late the processes reopen
# is printed for each rotation: the records that went to the renamed file
# after another process's first record in the new one ("late"), and by how
# long the last of them followed that first record ("lag").
#
# Usage: logrotate_test.sh MODE TOOL WRITER [ROTATIONS [THREADS PERIOD_US PAYLOAD MIN_BYTES [PROCS]]]
# with VYRBINLOG_TEST_RUNNER, when set, in front of the programs run
# (bench/copytruncate_loss.sh runs it with more rotations and other loads).
# Exit status: 0 pass, 1 fail, 77 skipped (no logrotate).
set -euo pipefail

mode=$1
tool=$2
writer=$3
rotations=${4:-5}
# Cross builds: the emulator that runs target programs.
read -r -a runner <<<"${VYRBINLOG_TEST_RUNNER:-}"

readonly SKIP=77
readonly TIME_LIMIT=$((120 + 2 * rotations)) # seconds for the whole test (a busy machine is slow)
readonly THREADS=${5:-4}
readonly PERIOD_US=${6:-200} # each thread pushes 5000 records a second
readonly PAYLOAD=${7:-64}
readonly RECORD_BYTES=$(((20 + 3 + PAYLOAD + 3) / 4 * 4)) # header, "rot", payload, pad
readonly MIN_BYTES=${8:-32768} # in the file at the name before each rotation
readonly PROCS=${9:-1}

logrotate=$(command -v logrotate || command -v /usr/sbin/logrotate || true)
if [ -z "$logrotate" ]; then
    echo "SKIP: logrotate is not installed (Debian package logrotate); this test runs it"
    exit "$SKIP"
fi
case $mode in
copytruncate | create) ;;
*)
    echo "usage: logrotate_test.sh copytruncate|create TOOL WRITER [ROTATIONS]" >&2
    exit 2
    ;;
esac

# logrotate refuses a configuration that others may write to, and a log
# directory that is group or world writable: mktemp -d gives mode 0700.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vyrbinlog-logrotate.XXXXXX")
log=$tmp/app.vbl
conf=$tmp/logrotate.conf
deadline=$((SECONDS + TIME_LIMIT))
writer_pids=()

fail() {
    echo "FAIL: $*" >&2
    for ((p = 0; p < PROCS; p++)); do
        [ -s "$tmp/writer.$p.err" ] && {
            echo "--- writer $p's standard error" >&2
            tail -n 20 "$tmp/writer.$p.err" >&2
        }
    done
    exit 1
}

cleanup() {
    set +e
    for pid in "${writer_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

wait_for() {
    local what=$1
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
        sleep 0.01
    done
}

grown() {
    [ "$(stat -c %s "$log")" -ge "$MIN_BYTES" ]
}

every_thread_since() {
    [ "$("${runner[@]}" "$tool" dump -o json "$log" | grep -o '"data_text":"t[0-9]*' | sort -u | wc -l)" -eq $((THREADS * PROCS)) ]
}

# Every writer reopened the file at least N times, and the file now at the
# name has records.
reopened() {
    for ((p = 0; p < PROCS; p++)); do
        grep -qx "reopened $1" "$tmp/writer.$p.out" || return 1
    done
    [ -s "$log" ]
}

pid_files() {
    for ((p = 0; p < PROCS; p++)); do
        [ -s "$tmp/app.$p.pid" ] || return 1
    done
}

{
    echo "$log {"
    echo "    $mode"
    echo "    rotate $rotations"
    echo "    missingok"
    echo "    notifempty"
    echo "    nocompress"
    if [ "$mode" = create ]; then
        echo "    postrotate"
        echo "        kill -HUP \$(cat '$tmp'/app.*.pid)"
        echo "    endscript"
    fi
    echo "}"
} >"$conf"
chmod 0644 "$conf"

for ((p = 0; p < PROCS; p++)); do
    "${runner[@]}" "$writer" "$log" "$tmp/app.$p.pid" "$THREADS" "$PERIOD_US" "$PAYLOAD" $((p * THREADS)) \
        >"$tmp/writer.$p.out" 2>"$tmp/writer.$p.err" &
    writer_pids+=($!)
done
wait_for "the writers' pid files" pid_files

# Each rotation starts once the writer has written MIN_BYTES to the file at
# the name since the last one (after a create rotation: once it has
# reopened), so that every rotation has records to work on.
for ((i = 1; i <= rotations; i++)); do
    if [ "$mode" = create ] && [ "$i" -gt 1 ]; then
        wait_for "the writer's reopening $((i - 1))" reopened "$((i - 1))"
    fi
    wait_for "records before rotation $i" grown
    "$logrotate" -f -s "$tmp/state" "$conf" 2>>"$tmp/logrotate.err" || {
        cat "$tmp/logrotate.err" >&2
        fail "logrotate failed at rotation $i"
    }
done
if [ "$mode" = create ]; then
    wait_for "the writer's last reopening" reopened "$rotations"
fi
# A thread whose last records fell between the copy and the truncation
# must have pushed again since, or its last record would be missing.
wait_for "records of every thread after the last rotation" every_thread_since

kill -TERM "${writer_pids[@]}"
writers_gone() {
    for pid in "${writer_pids[@]}"; do
        kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] && return 1
    done
    return 0
}
wait_for "the writers' ending on SIGTERM" writers_gone
for pid in "${writer_pids[@]}"; do
    wait "$pid" || fail "a writer failed"
done
writer_pids=()

report=$tmp/files.txt
cat "$tmp"/writer.*.out >"$report"
for ((i = rotations; i >= 0; i--)); do
    f=$log
    [ "$i" -gt 0 ] && f=$log.$i
    [ -f "$f" ] || fail "$f is missing"
    # A cut record at the end of a copy is the awk script's to judge.
    "${runner[@]}" "$tool" check "$f" >>"$tmp/check.txt" || [ "$i" -gt 0 ] || fail "$(tail -n 1 "$tmp/check.txt")"
    echo "== $(basename "$f")" >>"$report"
    "${runner[@]}" "$tool" dump -o json "$f" >>"$report" || [ "$i" -gt 0 ] || fail "vyrbinlog dump $f failed"
done
cat "$tmp/check.txt"
awk -v mode="$mode" -v record_bytes="$RECORD_BYTES" -v per_proc="$THREADS" -f "$(dirname "$0")/check_rotated.awk" "$report" || fail "the rotated files are not what was written"
