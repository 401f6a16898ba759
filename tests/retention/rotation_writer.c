/*
 * rotation_writer: an application that logs from several threads at a
 * steady rate while a log rotator works on its file.
 *
 * Each thread pushes records of type 7, description "rot", whose payload
 * is "tTT SSSSSSSSSS" (thread number and sequence number, both decimal)
 * padded with '.' to PAYLOAD bytes, one every PERIOD_US microseconds.
 *
 * SIGHUP asks for the file to be selected again: the handler only sets a
 * flag, and the main thread calls vyrbinlog_setfile(FILE) and then prints
 * "reopened N" (N reopenings so far) on standard output. SIGTERM or SIGINT
 * stop the threads; the program then prints "thread T pushed N" for each
 * thread and exits 0. The process id is written to PIDFILE once the
 * handlers are in place and the threads have started.
 *
 * Several writer processes on one file number their threads apart:
 * FIRST_THREAD (0 unless given) is the number of the first one.
 *
 * Usage: rotation_writer FILE PIDFILE THREADS PERIOD_US PAYLOAD [FIRST_THREAD]
 */
#include "vyrbinlog.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_THREADS 32
#define MAX_NUMBER 99 /* two digits in the payload */
#define MIN_PAYLOAD 14
#define MAX_PAYLOAD 1000

static volatile sig_atomic_t reopen_asked;
static volatile sig_atomic_t stop_asked;
static atomic_int workers_stop; /* set by the main thread once stop_asked is seen */

struct worker {
    pthread_t thread;
    unsigned number;
    long period_us;
    unsigned payload_len;
    unsigned long pushed;
    int failed;
};

static void on_hup(int sig)
{
    (void)sig;
    reopen_asked = 1;
}

static void on_stop(int sig)
{
    (void)sig;
    stop_asked = 1;
}

static void add_us(struct timespec *t, long us)
{
    t->tv_nsec += (us % 1000000) * 1000;
    t->tv_sec += us / 1000000 + t->tv_nsec / 1000000000;
    t->tv_nsec %= 1000000000;
}

/* Pushes on a fixed schedule (absolute wake-ups), so the rate stays the
 * same when a push waits, e.g. through a replacement's pause. */
static void *work(void *arg)
{
    static const binlog_type type = {7, "rot", 3};
    struct worker *w = arg;
    char payload[MAX_PAYLOAD];
    struct timespec next;

    memset(payload, '.', sizeof payload);
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!atomic_load(&workers_stop)) {
        char head[MIN_PAYLOAD + 1];
        (void)snprintf(head, sizeof head, "t%02u %010lu", w->number, w->pushed);
        memcpy(payload, head, MIN_PAYLOAD);
        if (vyrbinlog_push(&type, payload, w->payload_len) < 0) {
            perror("rotation_writer: vyrbinlog_push");
            w->failed = 1;
            return NULL;
        }
        w->pushed++;
        add_us(&next, w->period_us);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR)
            ;
    }
    return NULL;
}

static int write_pid(const char *path)
{
    FILE *f = fopen(path, "w");
    if (f == NULL || fprintf(f, "%ld\n", (long)getpid()) < 0 || fclose(f) != 0) {
        perror("rotation_writer: pid file");
        return -1;
    }
    return 0;
}

static int handle_signals(sigset_t *blocked)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_hup;
    if (sigaction(SIGHUP, &sa, NULL) != 0)
        return -1;
    sa.sa_handler = on_stop;
    if (sigaction(SIGTERM, &sa, NULL) != 0 || sigaction(SIGINT, &sa, NULL) != 0)
        return -1;
    /* The workers inherit the mask: the signals go to the main thread,
     * which waits for them in sigsuspend. */
    sigemptyset(blocked);
    sigaddset(blocked, SIGHUP);
    sigaddset(blocked, SIGTERM);
    sigaddset(blocked, SIGINT);
    return pthread_sigmask(SIG_BLOCK, blocked, NULL) == 0 ? 0 : -1;
}

/* The main loop: reopens the file when asked, until told to stop. */
static int serve(const char *path, const sigset_t *blocked)
{
    sigset_t waiting;
    unsigned long reopened = 0;

    pthread_sigmask(SIG_SETMASK, NULL, &waiting);
    for (int s = 1; s < NSIG; s++)
        if (sigismember(blocked, s) == 1)
            sigdelset(&waiting, s);
    while (!stop_asked) {
        if (reopen_asked) {
            reopen_asked = 0;
            if (vyrbinlog_setfile(path) != 0)
                return -1;
            (void)printf("reopened %lu\n", ++reopened);
            (void)fflush(stdout);
            continue;
        }
        sigsuspend(&waiting);
    }
    return 0;
}

int main(int argc, char **argv)
{
    static struct worker workers[MAX_THREADS];
    sigset_t blocked;
    unsigned threads;
    int rc = 0;

    if (argc != 6 && argc != 7) {
        (void)fprintf(stderr, "usage: rotation_writer FILE PIDFILE THREADS PERIOD_US PAYLOAD [FIRST_THREAD]\n");
        return 2;
    }
    threads = (unsigned)strtoul(argv[3], NULL, 10);
    long period_us = strtol(argv[4], NULL, 10);
    unsigned payload_len = (unsigned)strtoul(argv[5], NULL, 10);
    unsigned first = argc == 7 ? (unsigned)strtoul(argv[6], NULL, 10) : 0;
    if (threads < 1 || threads > MAX_THREADS || period_us < 1 || payload_len < MIN_PAYLOAD ||
        payload_len > MAX_PAYLOAD || first > MAX_NUMBER + 1 - threads) {
        (void)fprintf(stderr,
                      "rotation_writer: 1..%d threads numbered up to %d, a period of 1 us or more, a payload of "
                      "%d..%d bytes\n",
                      MAX_THREADS, MAX_NUMBER, MIN_PAYLOAD, MAX_PAYLOAD);
        return 2;
    }
    if (vyrbinlog_setfile(argv[1]) != 0 || handle_signals(&blocked) != 0)
        return 1;
    for (unsigned i = 0; i < threads; i++) {
        workers[i] = (struct worker){.number = first + i, .period_us = period_us, .payload_len = payload_len};
        if (pthread_create(&workers[i].thread, NULL, work, &workers[i]) != 0) {
            (void)fprintf(stderr, "rotation_writer: cannot start thread %u\n", i);
            return 1;
        }
    }
    if (write_pid(argv[2]) != 0 || serve(argv[1], &blocked) != 0)
        rc = 1;
    atomic_store(&workers_stop, 1);
    for (unsigned i = 0; i < threads; i++) {
        pthread_join(workers[i].thread, NULL);
        if (workers[i].failed)
            rc = 1;
        (void)printf("thread %u pushed %lu\n", workers[i].number, workers[i].pushed);
    }
    return rc;
}
