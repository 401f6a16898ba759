/*
 * Writes a device's log through the library from a script on standard
 * input, on clocks the script sets: the fleet tests make a history of days,
 * boots and rotations in a moment, and know every record's times.
 *
 * The library reads its clocks through libc, so this program's own
 * clock_gettime takes its calls: the monotonic clocks and the wall clock
 * read what the last "at" line set, and stand still until the next one
 * (one thread, so the log's lock is never waited for).
 *
 * Script lines (one command each, fields separated by one space):
 *   file PATH          select PATH as the log file (vyrbinlog_setfile)
 *   at MONO_MS UTC_MS  the clocks read these times from now on
 *   push TYPE HEX      append a record of TYPE whose payload is HEX ('-': none)
 *   raw PATH HEX       append bytes to PATH past the library (damage)
 *   rename OLD NEW     rename a file, as a rotation does
 *
 * Exit status 0 when every line was done, 1 at the first that failed.
 */
#define _GNU_SOURCE
#include <vyrbinlog.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* A 32-bit build with 64-bit times calls libc's 64-bit entry point. */
#if defined(__TIMESIZE) && __TIMESIZE == 32 && defined(__USE_TIME_BITS64)
#define FLEET_CLOCK_GETTIME __clock_gettime64
#define FLEET_CLOCK_GETTIME_NAME "__clock_gettime64"
#else
#define FLEET_CLOCK_GETTIME clock_gettime
#define FLEET_CLOCK_GETTIME_NAME "clock_gettime"
#endif

static unsigned long long mono_ms;
static unsigned long long utc_ms;

typedef int (*clock_fn)(clockid_t, struct timespec *);

int FLEET_CLOCK_GETTIME(clockid_t id, struct timespec *ts)
{
    unsigned long long ms;

    if (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE)
        ms = mono_ms;
    else if (id == CLOCK_REALTIME)
        ms = utc_ms;
    else {
        clock_fn real;
        *(void **)(&real) = dlsym(RTLD_NEXT, FLEET_CLOCK_GETTIME_NAME);
        return real(id, ts);
    }
    ts->tv_sec = (time_t)(ms / 1000u);
    ts->tv_nsec = (long)(ms % 1000u) * 1000000L;
    return 0;
}

/* Hex text to bytes in out (at most cap); the number of bytes, or -1. */
static long unhex(const char *text, unsigned char *out, size_t cap)
{
    size_t n = 0;

    if (strcmp(text, "-") == 0)
        return 0;
    while (text[0] != '\0' && text[1] != '\0') {
        unsigned int byte;
        if (n == cap || sscanf(text, "%2x", &byte) != 1)
            return -1;
        out[n++] = (unsigned char)byte;
        text += 2;
    }
    return text[0] == '\0' ? (long)n : -1;
}

static int run(char *line)
{
    static unsigned char payload[65536];
    char *cmd = strtok(line, " \n");
    char *a = strtok(NULL, " \n");
    char *b = strtok(NULL, " \n");

    if (cmd == NULL)
        return 0;
    if (strcmp(cmd, "file") == 0 && a != NULL)
        return vyrbinlog_setfile(a) == 0 ? 0 : -1;
    if (strcmp(cmd, "at") == 0 && a != NULL && b != NULL) {
        mono_ms = strtoull(a, NULL, 10);
        utc_ms = strtoull(b, NULL, 10);
        return 0;
    }
    if (strcmp(cmd, "push") == 0 && a != NULL && b != NULL) {
        binlog_type type = {(uint16_t)strtoul(a, NULL, 10), NULL, 0};
        long n = unhex(b, payload, sizeof payload);
        if (n < 0)
            return -1;
        return vyrbinlog_push(&type, n ? (const char *)payload : NULL, (unsigned int)n) > 0 ? 0 : -1;
    }
    if (strcmp(cmd, "raw") == 0 && a != NULL && b != NULL) {
        long n = unhex(b, payload, sizeof payload);
        int fd = open(a, O_WRONLY | O_APPEND | O_CLOEXEC);
        int ok = n >= 0 && fd >= 0 && write(fd, payload, (size_t)n) == (ssize_t)n;
        if (fd >= 0)
            (void)close(fd);
        return ok ? 0 : -1;
    }
    if (strcmp(cmd, "rename") == 0 && a != NULL && b != NULL)
        return rename(a, b);
    errno = EINVAL;
    return -1;
}

int main(void)
{
    static char line[140000];
    unsigned long number = 0;

    while (fgets(line, sizeof line, stdin) != NULL) {
        number++;
        if (run(line) != 0) {
            fprintf(stderr, "fleet_writer: line %lu: %s\n", number, strerror(errno));
            return 1;
        }
    }
    return 0;
}
