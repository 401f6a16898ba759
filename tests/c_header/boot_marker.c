/*
 * Logs the boot marker, a note, and the marker again (a second start of the
 * program in the same boot) through the header made from boot_marker.schema,
 * into the file given.
 */
#include "boot_marker.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        (void)fputs("usage: boot_marker FILE\n", stderr);
        return 2;
    }
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 2;
    if (log_started() < 0 || log_note(7) < 0 || log_started() < 0) {
        perror("log");
        return 1;
    }
    return 0;
}
