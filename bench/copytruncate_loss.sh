#!/usr/bin/env bash
# How many records logrotate's copytruncate loses per rotation: the real
# logrotate rotates (-f, a private state file) the file of rotation_writer
# (4 threads, each pushing one record every 200 us: 20000 records a second
# of 88 bytes) ROTATIONS times per case, through tests/retention/
# logrotate_test.sh, which also checks the files and counts the records
# missing at each rotation. Cases: the writer and logrotate pinned with
# taskset to 2 and to 8 CPUs, the file rotated at 32 KiB and at 1 MiB.
#
# Usage: copytruncate_loss.sh TOOL WRITER [ROTATIONS]
# Prints one Markdown table row per case (docs/retention.md).
set -euo pipefail

tool=$1
writer=$2
rotations=${3:-50}
test_script=$(dirname "$0")/../tests/retention/logrotate_test.sh

readonly THREADS=4
readonly PERIOD_US=200
readonly PAYLOAD=64
readonly RATE=$((THREADS * 1000000 / PERIOD_US)) # records a second

cpus=$(nproc)
echo "$(uname -srm), $cpus CPUs ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(df -T "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $2 }') in ${TMPDIR:-/tmp}"
echo "$THREADS threads, $RATE records/s of $(((20 + 3 + PAYLOAD + 3) / 4 * 4)) bytes, $rotations rotations per case"
echo
echo "| CPUs | file at rotation | lost per rotation: median | mean | max | window (mean) | copies ending in a cut record |"
echo "|---|---|---|---|---|---|---|"
for pin in 0-1 0-7; do
    [ "${pin#0-}" -lt "$cpus" ] || { echo "skipping CPUs $pin: this machine has $cpus" >&2; continue; }
    for bytes in 32768 1048576; do
        out=$(taskset -c "$pin" "$test_script" copytruncate "$tool" "$writer" "$rotations" \
            "$THREADS" "$PERIOD_US" "$PAYLOAD" "$bytes")
        echo "$out" | awk -v pin="$pin" -v bytes="$bytes" -v rate="$RATE" '
            /^lost [0-9]+ at rotation/ { lost[n++] = $2; sum += $2 }
            /files end with a cut record$/ { cut = $(NF - 5) }
            END {
                # insertion sort: n is small
                for (i = 1; i < n; i++)
                    for (j = i; j > 0 && lost[j - 1] > lost[j]; j--) {
                        t = lost[j]; lost[j] = lost[j - 1]; lost[j - 1] = t
                    }
                mean = sum / n
                printf "| %s | %d KiB | %d | %.1f | %d | %.2f ms | %d of %d |\n", pin, bytes / 1024,
                    lost[int(n / 2)], mean, lost[n - 1], 1000 * mean / rate, cut, n
            }'
    done
done
