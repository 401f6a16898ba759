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
# What must hold whatever the timing:
# - every line is a whole record of the writer: no damage in any file;
# - no record is there twice;
# - per thread, the sequence numbers rise by one from record to record
#   within a file; a thread may skip numbers only at its first record in a
#   file after the first (the records written while a rotation was under
#   way), and with mode=create not even there;
# - each thread's last pushed record is there.
# It prints "lost L at rotation K" for each rotation, and a total line.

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
    files++
    file_name = substr($0, 4)
    next
}

/^\{"offset":[0-9]+,"type":7,.*"desc_text":"rot","data_text":"t[0-9][0-9] [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]\.*"\}$/ {
    if (files == 0)
        fail("a record before the first file name")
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

{
    fail("not a whole record of the writer: " substr($0, 1, 100))
}

END {
    if (failed)
        exit 1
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
    if (present + all_lost != total) {
        printf "%d records present and %d lost, but %d pushed\n", present, all_lost, total > "/dev/stderr"
        exit 1
    }
    printf "%s: %d files, %d threads, %d records pushed, %d present, %d lost\n", mode, files, threads, total, present, all_lost
}
