# Checks the central file of the shipping test and prints its figures.
#
# Input: one line per message: the tool's JSON records, a marker
# {"run":N,"ended":true} after each run of the tool, and in each run but the
# last at most one line cut short by the kill, just before its marker.
# Variables: total (records sent), starts (the first record of each file
# after the first, comma-separated), settled (for each run after the first,
# comma-separated: the first record that run may repeat; every record before
# it had been shipped, and recorded in the cursor, before the kill).
#
# Run 1 must deliver records 0, 1, 2, ... without gaps or repeats; each later
# run must go on from some record in [its settled, where the run before
# stopped]; the last run must end with the last record. A record seen twice
# must carry the same offset both times.

function fail(msg) {
    printf "line %d: %s\n", NR, msg > "/dev/stderr"
    failed = 1
    exit 1
}

function payload_len(seq) {
    return seq % 500 == 499 ? 65535 : 8
}

# The record number in the data's first eight bytes, which are digits.
function seq_of(hex,    i, pair, digits) {
    digits = ""
    for (i = 0; i < 8; i++) {
        pair = substr(hex, 2 * i + 1, 2)
        if (pair !~ /^3[0-9]$/)
            fail("data does not start with a record number: " substr(hex, 1, 16))
        digits = digits substr(pair, 2, 1)
    }
    return digits + 0
}

function check_data(hex, seq,    pad) {
    if (length(hex) != 2 * payload_len(seq))
        fail("record " seq " has " length(hex) / 2 " data bytes, not " payload_len(seq))
    pad = substr(hex, 17)
    if (gsub(/2e/, "", pad) != payload_len(seq) - 8 || pad != "")
        fail("record " seq " has damaged padding")
}

function check_offset(seq, offset) {
    if (seq in offset_of) {
        if (offset_of[seq] != offset)
            fail("record " seq " at offset " offset ", first seen at " offset_of[seq])
        return
    }
    offset_of[seq] = offset
    if (seq != 0 && !(seq in file_start) && offset <= offset_of[seq - 1])
        fail("record " seq " at offset " offset " does not follow record " seq - 1)
}

BEGIN {
    files = split(starts, list, ",") + 1
    for (i in list)
        file_start[list[i] + 0] = 1
    runs = split(settled, settled_of, ",") + 1
    run = 1
    expect = 0
    received = 0
    duplicates = 0
    cut = 0
    cut_line = 0
}

/^\{"run":[0-9]+,"ended":true\}$/ {
    if ($0 != "{\"run\":" run ",\"ended\":true}")
        fail("unexpected marker " $0 " in run " run)
    if (run < runs)
        printf "run %d was killed after record %d\n", run, expect - 1
    run++
    first_of_run = 1
    cut_line = 0
    next
}

/^\{"offset":[0-9]+,"type":7,"mono_ms":[0-9]+,"utc_ms":[0-9]+,"utc":"[-0-9T:.Z]+","desc":"73686970","data":"[0-9a-f]*","desc_text":"ship"(,"data_text":"[0-9.]*")?\}$/ {
    if (cut_line)
        fail("a cut line is followed by a record of the same run")
    if (run > runs)
        fail("a record after the last run ended")
    data = $0
    sub(/^.*"data":"/, "", data)
    sub(/".*$/, "", data)
    offset = $0
    sub(/^\{"offset":/, "", offset)
    sub(/,.*$/, "", offset)
    seq = seq_of(data)
    check_data(data, seq)
    check_offset(seq, offset + 0)
    received++
    if (run > 1 && first_of_run) {
        if (seq > expect)
            fail("records " expect " to " seq - 1 " never arrived")
        if (seq < settled_of[run - 1] + 0)
            fail("restart " run - 1 " went back to record " seq ", before the cursor's " settled_of[run - 1])
        duplicates += expect - seq
        expect = seq
    }
    first_of_run = 0
    if (seq != expect)
        fail("record " seq " where record " expect " was due (run " run ")")
    expect++
    next
}

{
    if (run == runs || cut_line)
        fail("not a record of the test: " substr($0, 1, 80))
    cut++
    cut_line = NR
}

END {
    if (failed)
        exit 1
    if (run != runs + 1) {
        printf "the central file holds %d of the %d runs' end markers\n", run - 1, runs > "/dev/stderr"
        exit 1
    }
    if (expect != total) {
        printf "the last record to arrive is %d of %d\n", expect - 1, total > "/dev/stderr"
        exit 1
    }
    printf "shipping: records sent %d in %d files, received %d, duplicates %d (after the restarts), cut lines %d\n",
        total, files, received, duplicates, cut
}
