# Checks the files of a rotated log written by rotation_writer and prints
# what was lost at each rotation.
#
# Input, in this order: the writer's report (lines "thread T pushed N",
# and "reopened N", which are skipped),
# then for each file of the set, oldest first, a line "== NAME" followed by
# `vyrbinlog dump -o json NAME`.
# Variable mode: "copytruncate" (records may be lost at a rotation) or
# "create" (none may be).
#
# Variable record_bytes: the length of each record in the file.
#
# What must hold whatever the timing:
# - every line is a whole record of the writer, except that with mode=
#   copytruncate a rotated file may end with the first part of a record
#   (shorter than record_bytes): logrotate's copy read the file while that
#   record was being appended, and saw its first page only;
# - no record is there twice;
# - per thread, the sequence numbers rise by one from record to record
#   within a file; a thread may skip numbers only at its first record in a
#   file after the first (the records written while a rotation was under
#   way), and with mode=create not even there;
# - each thread's last pushed record is there.
# It prints "lost L at rotation K" for each rotation, and a total line.
# With mode=create it also prints "late L at rotation K, lag M ms": the
# records written to the renamed file after the first record in the new
# one (a process that reopened later than another), and how long after
# that first record the last of them was stamped (monotonic ms); and, with
# per_proc (threads per writer process, threads numbered apart by process),
# "spread S ms": how far apart the processes' first records in the new
# file are.

function fail(msg) {
    printf "%s: %s\n", file_name, msg > "/dev/stderr"
    failed = 1
    exit 1
}

/^thread [0-9]+ pushed [0-9]+$/ && files == 0 {
    pushed[$2] = $4
    threads++
    next
}

/^reopened [0-9]+$/ && files == 0 {
    next
}

/^== / {
    cut_at_end()
    files++
    file_name = substr($0, 4)
    next
}

/^\{"offset":[0-9]+,"type":7,.*"desc_text":"rot","data_text":"t[0-9][0-9] [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]\.*"\}$/ {
    if (files == 0)
        fail("a record before the first file name")
    if (cut_line)
        fail("a damaged region before a record")
    text = $0
    sub(/^.*"data_text":"t/, "", text)
    t = substr(text, 1, 2) + 0
    s = substr(text, 4, 10) + 0
    if (!(t in pushed))
        fail("a record of thread " t ", which the writer did not report")
    if ((t, s) in seen)
        fail("thread " t " record " s " is there twice")
    seen[t, s] = 1
    present++
    mono = $0
    sub(/^.*"mono_ms":/, "", mono)
    sub(/,.*$/, "", mono)
    mono += 0
    monos[files, count[files]++] = mono
    if (!(files in first_mono) || mono < first_mono[files])
        first_mono[files] = mono
    proc = per_proc > 0 ? int(t / per_proc) : 0
    if (!((files, proc) in proc_first) || mono < proc_first[files, proc])
        proc_first[files, proc] = mono
    procs[proc] = 1
    expect = t in last ? last[t] + 1 : 0
    if (s < expect)
        fail("thread " t " record " s " after record " last[t])
    if (s > expect) {
        if (mode == "create")
            fail("thread " t " records " expect " to " s - 1 " are missing")
        if (in_file[t] == files || files == 1)
            fail("thread " t " records " expect " to " s - 1 " are missing inside a file")
        lost[files - 1] += s - expect
        gaps[t]++
    }
    last[t] = s
    in_file[t] = files
    next
}

/^\{"offset":[0-9]+,"damage":"truncated","length":[0-9]+\}$/ && mode == "copytruncate" && !cut_line {
    len = $0
    sub(/^.*"length":/, "", len)
    sub(/\}$/, "", len)
    if (len + 0 >= record_bytes + 0)
        fail("a damaged region of " len " bytes, longer than a part of a record")
    cut_line = $0
    next
}

{
    fail("not a whole record of the writer: " substr($0, 1, 100))
}

# The file that has just ended may end with a cut record unless it is the
# file at the name, which the rotations never copied.
function cut_at_end() {
    if (cut_line != "")
        cut_files++
    cut_line = ""
}

END {
    if (failed)
        exit 1
    if (cut_line != "") {
        fail("the file at the name ends with a damaged region")
        exit 1
    }
    if (threads == 0 || files == 0) {
        print "no writer report or no file in the input" > "/dev/stderr"
        exit 1
    }
    total = 0
    for (t in pushed) {
        total += pushed[t]
        if (pushed[t] > 0 && last[t] != pushed[t] - 1) {
            printf "thread %d pushed %d records, the last one there is %d\n", t, pushed[t], last[t] > "/dev/stderr"
            exit 1
        }
    }
    all_lost = 0
    for (k = 1; k < files; k++) {
        printf "lost %d at rotation %d\n", lost[k], k
        all_lost += lost[k]
    }
    for (k = 1; mode == "create" && k < files; k++) {
        late = 0
        lag = 0
        for (i = 0; (k + 1) in first_mono && i < count[k]; i++)
            if (monos[k, i] > first_mono[k + 1]) {
                late++
                if (monos[k, i] - first_mono[k + 1] > lag)
                    lag = monos[k, i] - first_mono[k + 1]
            }
        lo = -1
        hi = -1
        for (p in procs)
            if ((k + 1, p) in proc_first) {
                if (lo < 0 || proc_first[k + 1, p] < lo)
                    lo = proc_first[k + 1, p]
                if (proc_first[k + 1, p] > hi)
                    hi = proc_first[k + 1, p]
            }
        printf "late %d at rotation %d, lag %d ms, spread %d ms\n", late, k, lag, hi - lo
    }
    if (present + all_lost != total) {
        printf "%d records present and %d lost, but %d pushed\n", present, all_lost, total > "/dev/stderr"
        exit 1
    }
    printf "%s: %d files, %d threads, %d records pushed, %d present, %d lost, %d files end with a cut record\n",
        mode, files, threads, total, present, all_lost, cut_files
}
