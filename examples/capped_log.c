/*
 * capped_log: logs under a size cap. After each record it asks
 * vyrbinlog_rotate_over whether the file has reached MAX_BYTES; when it
 * has, the file moves to FILE.1 (FILE.1 to FILE.2, ..., the oldest beyond
 * KEEP is removed) and logging goes on in a new, empty FILE. The files then
 * never take much more than (KEEP + 1) * MAX_BYTES.
 *
 *   $ capped_log app.vbl 65536 3 1000
 *   $ ls app.vbl*            # app.vbl app.vbl.1 app.vbl.2 app.vbl.3
 *
 * Usage: capped_log FILE MAX_BYTES KEEP RECORDS
 */
#include <vyrbinlog/rotate.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* A whole decimal argument, or -1. */
static long long number(const char *text)
{
    char *end = NULL;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    return errno != 0 || end == text || *end != '\0' || v < 0 ? -1 : v;
}

/* Whether an argument is an option (such as --help), which this program
 * has none of: it must not be taken for the file to rotate. */
static int any_option(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-')
            return 1;
    return 0;
}

int main(int argc, char **argv)
{
    static const binlog_type event = {1, "event", 5};
    int args_ok = argc == 5 && !any_option(argc, argv);
    long long max_bytes = args_ok ? number(argv[2]) : -1;
    long long keep = args_ok ? number(argv[3]) : -1;
    long long records = args_ok ? number(argv[4]) : -1;
    int rotations = 0;
    char msg[96];

    if (max_bytes < 0 || keep < 1 || keep > 1000 || records < 0) {
        (void)fputs("usage: capped_log FILE MAX_BYTES KEEP(1-1000) RECORDS   (./-NAME for a FILE starting with -)\n",
                    stderr);
        return 2;
    }
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 1;
    for (long long i = 0; i < records; i++) {
        int len = snprintf(msg, sizeof msg, "event %lld of %lld", i + 1, records);
        if (vyrbinlog_push(&event, msg, (unsigned)len) < 0)
            perror("vyrbinlog_push");
        /* Under the cap this costs one fstat; a rotation costs
         * the library's 200 ms pause, during which pushes wait. */
        int r = vyrbinlog_rotate_over(argv[1], (uint64_t)max_bytes, (unsigned)keep);
        if (r < 0)
            perror("vyrbinlog_rotate_over"); /* the old file still takes the records */
        rotations += r == 1;
    }
    (void)printf("%lld records, %d rotations\n", records, rotations);
    return 0;
}
