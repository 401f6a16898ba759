/*
 * One push path, run N times, for instruction counting under callgrind:
 *   push_cost push N FILE     vyrbinlog_push of the worked-example record
 *   push_cost writev N FILE   the same two clock reads and a bare writev of the
 *                             same three segments on an O_APPEND descriptor
 *   push_cost lib             prints the file of the library that provides
 *                             vyrbinlog_push in this run (LD_PRELOAD can
 *                             put another build's library in place)
 * The file is selected (or opened) in both modes, so the two runs differ only
 * in what each record costs.
 */
#include "binlog_format.h"
#include "vyrbinlog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static const binlog_type example = {7, "AB", 2};
static const char payload[3] = {1, 2, 3};

static void bare_writev(int fd)
{
    static const uint8_t pad[4];
    uint8_t head[BLOG_HEAD_SIZE + 2];
    struct timespec mono, utc;
    (void)clock_gettime(CLOCK_MONOTONIC, &mono);
    (void)clock_gettime(CLOCK_REALTIME, &utc);
    memset(head, 0x56, sizeof head);
    struct iovec iov[3] = {{head, sizeof head}, {(void *)payload, 3}, {(void *)pad, 3}};
    if (writev(fd, iov, 3) != 28)
        abort();
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "lib") == 0) {
        /* The definition the program's calls bind to: the first in load order. */
        void *push = dlsym(RTLD_DEFAULT, "vyrbinlog_push");
        Dl_info info;
        if (push == NULL || dladdr(push, &info) == 0 || info.dli_fname == NULL)
            return 1;
        (void)printf("%s\n", info.dli_fname);
        return 0;
    }
    if (argc != 4) {
        (void)fprintf(stderr, "usage: push_cost push|writev N FILE | push_cost lib\n");
        return 2;
    }
    long n = strtol(argv[2], NULL, 10);
    int bare = strcmp(argv[1], "writev") == 0;
    (void)unlink(argv[3]);
    if (vyrbinlog_setfile(argv[3]) != 0)
        return 1;
    int fd = open(argv[3], O_WRONLY | O_APPEND | O_CLOEXEC);
    for (long i = 0; i < n; i++) {
        if (bare)
            bare_writev(fd);
        else if (vyrbinlog_push(&example, payload, 3) != 28)
            abort();
    }
    return 0;
}
