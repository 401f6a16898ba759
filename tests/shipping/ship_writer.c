/*
 * ship_writer: the application side of the shipping test. It appends
 * numbered records to a log file, on commands read from standard input,
 * one per line:
 *
 *   push N [GAP_US]   append the next N records, GAP_US microseconds apart
 *   rotate            rename FILE to FILE.1 and select a new FILE
 *   stream N GAP_US EVERY KEEP
 *                     push N records as push does, rotating with
 *                     vyrbinlog_rotate(FILE, KEEP) after every EVERY of them
 *   rotate-held KEEP  say "rotating NEXT", wait for a line "go", then
 *                     rotate with vyrbinlog_rotate(FILE, KEEP): the test
 *                     acts when the writer has begun a rotation, before
 *                     any rename
 *
 * and answers each command with "ok NEXT" (NEXT: the number the next record
 * will carry) once it is done, so that the test knows what is on disk.
 *
 * Record number i is type 7 with description "ship"; its payload is i as
 * eight decimal digits, padded with '.' to payload_len(i) bytes, so that
 * the receiving side can tell a record cut short from a whole one.
 *
 * Usage: ship_writer FILE
 */
#include "vyrbinlog.h"
#include "vyrbinlog/rotate.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SEQ_DIGITS 8
#define BIG_EVERY 500
#define BIG_LEN 65535

static char payload[BIG_LEN];

/* Every BIG_EVERY-th record is as long as a record can be. */
static unsigned payload_len(unsigned long seq)
{
    return seq % BIG_EVERY == BIG_EVERY - 1 ? BIG_LEN : SEQ_DIGITS;
}

static void pause_us(long us)
{
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

static int push_records(unsigned long *next, unsigned long count, long gap_us)
{
    static const binlog_type type = {7, "ship", 4};
    char digits[SEQ_DIGITS + 1];

    for (unsigned long i = 0; i < count; i++, (*next)++) {
        unsigned len = payload_len(*next);
        (void)snprintf(digits, sizeof digits, "%0*lu", SEQ_DIGITS, *next);
        memcpy(payload, digits, SEQ_DIGITS);
        if (vyrbinlog_push(&type, payload, len) < 0) {
            perror("ship_writer: vyrbinlog_push");
            return -1;
        }
        if (gap_us > 0)
            pause_us(gap_us);
    }
    return 0;
}

/* Rotation by replacement: the reader following the name finishes the old
 * file and goes on with the new one. */
static int rotate(const char *path)
{
    char old[PATH_MAX];
    if (snprintf(old, sizeof old, "%s.1", path) >= (int)sizeof old) {
        (void)fprintf(stderr, "ship_writer: %s: name too long\n", path);
        return -1;
    }
    if (rename(path, old) != 0) {
        perror("ship_writer: rename");
        return -1;
    }
    return vyrbinlog_setfile(path) == 0 ? 0 : -1;
}

static int rotate_keep(const char *path, unsigned long keep)
{
    if (vyrbinlog_rotate(path, (unsigned)keep) != 0) {
        perror("ship_writer: vyrbinlog_rotate");
        return -1;
    }
    return 0;
}

static int stream(const char *path, unsigned long *next, const char *args)
{
    unsigned long count, every, keep;
    long gap_us;

    if (sscanf(args, "%lu %ld %lu %lu", &count, &gap_us, &every, &keep) != 4 || gap_us < 0 || every == 0 ||
        keep == 0)
        return -1;
    for (unsigned long done = 0; done < count; done += every) {
        unsigned long n = count - done < every ? count - done : every;
        if (push_records(next, n, gap_us) != 0)
            return -1;
        if (n == every && rotate_keep(path, keep) != 0)
            return -1;
    }
    return 0;
}

static int rotate_held(const char *path, unsigned long next, const char *args)
{
    char line[16];
    unsigned long keep;

    if (sscanf(args, "%lu", &keep) != 1 || keep == 0)
        return -1;
    (void)printf("rotating %lu\n", next);
    (void)fflush(stdout);
    if (fgets(line, sizeof line, stdin) == NULL || strcmp(line, "go\n") != 0) {
        (void)fprintf(stderr, "ship_writer: no \"go\" for the held rotation\n");
        return -1;
    }
    return rotate_keep(path, keep);
}

/* "push N [GAP_US]": the count, then the gap, 0 when left out. */
static int parse_push(const char *args, unsigned long *count, long *gap_us)
{
    char *end;

    errno = 0;
    *count = strtoul(args, &end, 10);
    if (end == args)
        return -1;
    args = end;
    *gap_us = strtol(args, &end, 10);
    if (end == args)
        *gap_us = 0;
    return errno == 0 && *gap_us >= 0 && strspn(end, " \n") == strlen(end) ? 0 : -1;
}

static int run_command(const char *path, const char *line, unsigned long *next)
{
    unsigned long count;
    long gap_us;

    if (strncmp(line, "push ", 5) == 0 && parse_push(line + 5, &count, &gap_us) == 0)
        return push_records(next, count, gap_us);
    if (strcmp(line, "rotate\n") == 0)
        return rotate(path);
    if (strncmp(line, "stream ", 7) == 0)
        return stream(path, next, line + 7);
    if (strncmp(line, "rotate-held ", 12) == 0)
        return rotate_held(path, *next, line + 12);
    (void)fprintf(stderr, "ship_writer: unknown command: %s", line);
    return -1;
}

int main(int argc, char **argv)
{
    char line[128];
    unsigned long next = 0;

    if (argc != 2) {
        (void)fprintf(stderr, "usage: ship_writer FILE\n");
        return 2;
    }
    memset(payload, '.', sizeof payload);
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 1;
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (run_command(argv[1], line, &next) != 0)
            return 1;
        (void)printf("ok %lu\n", next);
        (void)fflush(stdout);
    }
    return 0;
}
