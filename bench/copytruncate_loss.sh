#!/usr/bin/env bash
# What logrotate's two ways lose per rotation, with one writer process and
# with several on the same log: the real logrotate rotates (-f, a private
# state file) the file of rotation_writer ROTATIONS times per case, through
# tests/retention/logrotate_test.sh, which also checks the files and counts
# the records missing at each rotation. Each writer process has 4 threads,
# each pushing one record every 200 us (20000 records a second of 88 bytes
# per process); with several processes their threads are numbered apart.
#
#   copytruncate  the records lost per rotation, and the loss window (the
#                 mean loss over the rate of all the processes together);
#   create        logrotate renames, creates and signals every writer
#                 process (kill -HUP), each selecting the file again on its
#                 own: the records lost, and how late the processes
#                 reopened: records written to the renamed file after
#                 another process's first record in the new one ("late"),
#                 the longest such lag, and the most the processes' first
#                 records in the new file were apart ("spread").
#
# Cases: each PROCS given (default "1 4"), the writers and logrotate pinned
# with taskset to 2 and to 8 CPUs, the file rotated at 32 KiB and at 1 MiB
# (copytruncate) or 32 KiB (create). The load average before each case is
# printed with it.
#
# Usage: copytruncate_loss.sh TOOL WRITER [ROTATIONS [PROCS...]]
# Prints Markdown table rows (docs/retention.md).
set -euo pipefail

tool=$1
writer=$2
rotations=${3:-50}
shift $(($# < 3 ? $# : 3))
procs_list=("$@")
[ ${#procs_list[@]} -gt 0 ] || procs_list=(1 4)
test_script=$(dirname "$0")/../tests/retention/logrotate_test.sh

readonly THREADS=4
readonly PERIOD_US=200
readonly PAYLOAD=64
readonly RATE=$((THREADS * 1000000 / PERIOD_US)) # records a second per process

load() {
    awk '{ print $1 }' /proc/loadavg
}

cpus=$(nproc)
pins=()
for pin in 0-1 0-7; do
    if [ "${pin#0-}" -lt "$cpus" ]; then
        pins+=("$pin")
    else
        echo "skipping CPUs $pin: this machine has $cpus" >&2
    fi
done
echo "$(uname -srm), $cpus CPUs ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(df -T "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $2 }') in ${TMPDIR:-/tmp}"
echo "$THREADS threads a process, $RATE records/s of $(((20 + 3 + PAYLOAD + 3) / 4 * 4)) bytes a process, $rotations rotations per case"
echo
echo "copytruncate:"
echo
echo "| processes × threads | CPUs | load | file at rotation | lost per rotation: median | mean | max | window (mean) | copies ending in a cut record |"
echo "|---|---|---|---|---|---|---|---|---|"
for procs in "${procs_list[@]}"; do
    for pin in "${pins[@]}"; do
        for bytes in 32768 1048576; do
            before=$(load)
            out=$(taskset -c "$pin" "$test_script" copytruncate "$tool" "$writer" "$rotations" \
                "$THREADS" "$PERIOD_US" "$PAYLOAD" "$bytes" "$procs")
            echo "$out" | awk -v pin="$pin" -v bytes="$bytes" -v rate=$((RATE * procs)) -v procs="$procs" \
                -v threads="$THREADS" -v load="$before" '
                /^lost [0-9]+ at rotation/ { lost[n++] = $2; sum += $2 }
                /files end with a cut record$/ { cut = $(NF - 5) }
                END {
                    # insertion sort: n is small
                    for (i = 1; i < n; i++)
                        for (j = i; j > 0 && lost[j - 1] > lost[j]; j--) {
                            t = lost[j]; lost[j] = lost[j - 1]; lost[j - 1] = t
                        }
                    mean = sum / n
                    printf "| %d × %d | %s | %s | %d KiB | %d | %.1f | %d | %.2f ms | %d of %d |\n", procs, threads,
                        pin, load, bytes / 1024, lost[int(n / 2)], mean, lost[n - 1], 1000 * mean / rate, cut, n
                }'
        done
    done
done
echo
echo "create and a signal to every writer process:"
echo
echo "| processes × threads | CPUs | load | records pushed | lost | rotations with late records | late records: total | max | longest lag | most spread |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for procs in "${procs_list[@]}"; do
    for pin in "${pins[@]}"; do
        before=$(load)
        out=$(taskset -c "$pin" "$test_script" create "$tool" "$writer" "$rotations" \
            "$THREADS" "$PERIOD_US" "$PAYLOAD" 32768 "$procs")
        echo "$out" | awk -v pin="$pin" -v procs="$procs" -v threads="$THREADS" -v load="$before" '
            /^late [0-9]+ at rotation/ {
                late = $2 + 0; lag = $(NF - 4) + 0; spread = $(NF - 1) + 0
                total += late
                if (late > 0) with_late++
                if (late > max_late) max_late = late
                if (lag > max_lag) max_lag = lag
                if (spread > max_spread) max_spread = spread
                n++
            }
            /^create: / { pushed = $(NF - 13); lost = $(NF - 8) }
            END {
                printf "| %d × %d | %s | %s | %d | %d | %d of %d | %d | %d | %d ms | %d ms |\n", procs, threads, pin,
                    load, pushed, lost, with_late, n, total, max_late, max_lag, max_spread
            }'
    done
done
