/*
 * <vyrbinlog/rotate.h> built as C99 and (through rotate_header.cpp) as C++
 * with warnings as errors; run, one rotation by size in DIR: the file holds
 * one record, a cap of one byte rotates it to DIR/capped.vbl.1, and the new
 * file is selected and empty.
 * Usage: rotate_header DIR
 */
#define _POSIX_C_SOURCE 200809L
#include <vyrbinlog/rotate.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    static const binlog_type note = {1, "n", 1};
    char path[PATH_MAX];
    uint64_t size = 1;

    if (argc != 2 || snprintf(path, sizeof path, "%s/capped.vbl", argv[1]) >= PATH_MAX)
        return 2;
    (void)remove(path);
    if (vyrbinlog_setfile(path) != 0 || vyrbinlog_push(&note, "x", 1) < 0)
        return 1;
    if (vyrbinlog_rotate_over(path, 1024, 2) != 0 || vyrbinlog_rotate_over(path, 1, 2) != 1)
        return 1;
    if (vyrbinlog_flush(&size) != 0 || size != 0)
        return 1;
    puts("rotated once, new file selected");
    return 0;
}
