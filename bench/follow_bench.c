/*
 * Follow mode of the vyrbinlog tool: this process pushes N records through
 * the library (types 0..15, a 5-byte description, payloads of 0 to 100
 * bytes, as make_log writes them) while `vyrbinlog dump -f -o json` prints
 * them to a file. Per repetition it measures
 *
 *   lag:  from the return of the last push until the follower's output file
 *         ends with the line of the last record (the file's tail is looked
 *         at every 100 us);
 *   CPU:  the follower's user + system time, against that of a plain
 *         `dump -o json` of the finished file to a file, whose output must be
 *         byte for byte the follower's.
 *
 * and prints each repetition and the medians, and the CPU time per record
 * of each. With --shipper the follower is `dump -F -o json --cursor-file
 * CURSOR` instead, as a log shipper runs it: following the name and
 * recording a cursor after each batch; with --name, `dump -F -o json`.
 * With --rate=R the records are pushed at R a second (on an absolute
 * schedule, looked at every 16 records) instead of as fast as they can be.
 *
 * Usage: follow_bench TOOL [RECORDS [REPETITIONS [--shipper|--name] [--rate=R]]]
 */
#define _GNU_SOURCE
#include "vyrbinlog.h"

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxReps = 15 };

struct result {
    double push_s;   /* the writer's time for all pushes */
    double lag_ms;
    double follow_cpu_s;
    double plain_cpu_s;
};

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpu_s(const struct rusage *ru)
{
    return (double)(ru->ru_utime.tv_sec + ru->ru_stime.tv_sec) +
           (double)(ru->ru_utime.tv_usec + ru->ru_stime.tv_usec) / 1e6;
}

enum mode { kPlain, kFollow, kShipper, kName };

/* Starts TOOL dump ... -o json LOG with standard output to OUT. */
static pid_t start_dump(const char *tool, enum mode mode, const char *log, const char *cursor, const char *out)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(127);
        if (mode == kFollow)
            execl(tool, tool, "dump", "-f", "-o", "json", log, (char *)NULL);
        else if (mode == kShipper)
            execl(tool, tool, "dump", "-F", "-o", "json", "--cursor-file", cursor, log, (char *)NULL);
        else if (mode == kName)
            execl(tool, tool, "dump", "-F", "-o", "json", log, (char *)NULL);
        else
            execl(tool, tool, "dump", "-o", "json", log, (char *)NULL);
        _exit(127);
    }
    return pid;
}

/* Whether the file at fd ends with a complete line that starts with want. */
static int ends_with_line(int fd, const char *want)
{
    char tail[512];
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0)
        return 0;
    off_t from = st.st_size > (off_t)sizeof tail - 1 ? st.st_size - (off_t)sizeof tail + 1 : 0;
    ssize_t n = pread(fd, tail, (size_t)(st.st_size - from), from);
    if (n <= 0 || tail[n - 1] != '\n')
        return 0;
    tail[n - 1] = '\0';
    char *last = strrchr(tail, '\n');
    last = last != NULL ? last + 1 : tail;
    return strncmp(last, want, strlen(want)) == 0;
}

static int wait_for_line(const char *out, const char *want, double limit_s)
{
    int fd = open(out, O_RDONLY);
    double until = now_s() + limit_s;
    while (fd < 0 && now_s() < until) {
        usleep(100);
        fd = open(out, O_RDONLY);
    }
    int ok = 0;
    while (fd >= 0 && !(ok = ends_with_line(fd, want)) && now_s() < until)
        usleep(100);
    if (fd >= 0)
        close(fd);
    return ok;
}

static int same_content(const char *a, const char *b)
{
    FILE *fa = fopen(a, "rb");
    FILE *fb = fopen(b, "rb");
    int same = fa != NULL && fb != NULL;
    static char ba[1 << 16], bb[1 << 16];
    while (same) {
        size_t na = fread(ba, 1, sizeof ba, fa);
        size_t nb = fread(bb, 1, sizeof bb, fb);
        same = na == nb && memcmp(ba, bb, na) == 0;
        if (na == 0)
            break;
    }
    if (fa != NULL)
        fclose(fa);
    if (fb != NULL)
        fclose(fb);
    return same;
}

static int push_one(long i, unsigned *seed, const char *payload)
{
    *seed = *seed * 1103515245u + 12345u;
    binlog_type t = {(uint16_t)(i % 16), "bench", 5};
    return vyrbinlog_push(&t, payload, (*seed >> 16) % 101);
}

/* Sleeps until the time record i is due at rate records a second after t0. */
static void pace(double t0, long i, long rate)
{
    double due = t0 + (double)i / (double)rate;
    struct timespec ts = {(time_t)due, (long)((due - (double)(time_t)due) * 1e9)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) != 0)
        ;
}

static int run_once(const char *tool, const char *dir, enum mode mode, long records, long rate, struct result *r)
{
    char log[4096], out[4096], plain[4096], cursor[4096], want[64];
    if (snprintf(log, sizeof log, "%s/follow.vbl", dir) >= (int)sizeof log ||
        snprintf(out, sizeof out, "%s/follow.json", dir) >= (int)sizeof out ||
        snprintf(plain, sizeof plain, "%s/plain.json", dir) >= (int)sizeof plain ||
        snprintf(cursor, sizeof cursor, "%s/follow.cursor", dir) >= (int)sizeof cursor)
        return -1;
    (void)unlink(log);
    (void)unlink(out);
    (void)unlink(cursor);
    if (vyrbinlog_setfile(log) != 0)
        return -1;
    char payload[101];
    for (int i = 0; i < 101; i++)
        payload[i] = (char)('a' + i % 26);
    unsigned seed = 12345;

    /* The follower is running once it has printed the first record. */
    if (push_one(0, &seed, payload) < 0)
        return -1;
    pid_t follower = start_dump(tool, mode, log, cursor, out);
    if (follower < 0 || !wait_for_line(out, "{\"offset\":0,", 30))
        return -1;

    uint64_t size = 0;
    double t0 = now_s();
    int len = 0;
    for (long i = 1; i < records; i++) {
        if (rate > 0 && i % 16 == 0)
            pace(t0, i, rate);
        len = push_one(i, &seed, payload);
        if (len < 0)
            return -1;
    }
    double t_last = now_s();
    char name[16];
    if (vyrbinlog_getfile(name, sizeof name, &size) != 0) /* the size, without the fsync of a flush */
        return -1;
    (void)snprintf(want, sizeof want, "{\"offset\":%llu,", (unsigned long long)(size - (uint64_t)len));
    if (!wait_for_line(out, want, 60))
        return -1;
    double t_seen = now_s();

    struct rusage ru;
    int st;
    kill(follower, SIGTERM);
    if (wait4(follower, &st, 0, &ru) != follower)
        return -1;
    r->follow_cpu_s = cpu_s(&ru);
    pid_t p = start_dump(tool, kPlain, log, cursor, plain);
    if (p < 0 || wait4(p, &st, 0, &ru) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    r->plain_cpu_s = cpu_s(&ru);
    r->push_s = t_last - t0;
    r->lag_ms = (t_seen - t_last) * 1e3;
    if (!same_content(out, plain)) {
        (void)fprintf(stderr, "follow_bench: the follower's output differs from a plain dump\n");
        return -1;
    }
    (void)unlink(plain);
    (void)unlink(cursor);
    return 0;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double median(double *v, int n)
{
    qsort(v, (size_t)n, sizeof *v, by_value);
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv)
{
    enum mode mode = kFollow;
    long rate = 0;
    int argn = argc;
    for (; argn > 2 && strncmp(argv[argn - 1], "--", 2) == 0; argn--) {
        if (strcmp(argv[argn - 1], "--shipper") == 0)
            mode = kShipper;
        else if (strcmp(argv[argn - 1], "--name") == 0)
            mode = kName;
        else if (strncmp(argv[argn - 1], "--rate=", 7) == 0)
            rate = strtol(argv[argn - 1] + 7, NULL, 10);
        else
            break;
    }
    if (argn < 2 || argn > 4 || (argn < argc && strncmp(argv[argn], "--", 2) != 0)) {
        (void)fprintf(stderr, "usage: follow_bench TOOL [RECORDS [REPETITIONS [--shipper|--name] [--rate=R]]]\n");
        return 2;
    }
    long records = argn > 2 ? strtol(argv[2], NULL, 10) : 1000000;
    int reps = argn > 3 ? atoi(argv[3]) : 5;
    if (records < 2 || reps < 1 || reps > kMaxReps || rate < 0) {
        (void)fprintf(stderr, "follow_bench: RECORDS >= 2, 1 <= REPETITIONS <= %d, RATE >= 0\n", kMaxReps);
        return 2;
    }
    const char *base = getenv("TMPDIR");
    char dir[4096];
    (void)snprintf(dir, sizeof dir, "%s/follow-bench-XXXXXX", base != NULL && *base != '\0' ? base : "/tmp");
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }

    static const char *const how[] = {"", "-f", "-F --cursor-file C", "-F"};
    struct result r[kMaxReps];
    double lag[kMaxReps], fcpu[kMaxReps], pcpu[kMaxReps], ratio[kMaxReps], push[kMaxReps];
    int failed = 0;
    (void)printf("%ld records pushed while `vyrbinlog dump %s -o json` follows; %d repetitions", records, how[mode],
                 reps);
    if (rate > 0)
        (void)printf("; %ld records/s", rate);
    (void)printf("\n%-4s %10s %10s %14s %13s %8s %12s %12s\n", "rep", "push s", "lag ms", "follower cpu s",
                 "plain cpu s", "ratio", "follow us/r", "plain us/r");
    for (int i = 0; i < reps && !failed; i++) {
        if (run_once(argv[1], dir, mode, records, rate, &r[i]) != 0) {
            (void)fprintf(stderr, "follow_bench: repetition %d failed\n", i + 1);
            failed = 1;
            break;
        }
        push[i] = r[i].push_s;
        lag[i] = r[i].lag_ms;
        fcpu[i] = r[i].follow_cpu_s;
        pcpu[i] = r[i].plain_cpu_s;
        ratio[i] = r[i].follow_cpu_s / r[i].plain_cpu_s;
        (void)printf("%-4d %10.3f %10.2f %14.3f %13.3f %8.2f %12.3f %12.3f\n", i + 1, push[i], lag[i], fcpu[i],
                     pcpu[i], ratio[i], fcpu[i] * 1e6 / (double)records, pcpu[i] * 1e6 / (double)records);
    }
    char path[4200];
    (void)snprintf(path, sizeof path, "%s/follow.vbl", dir);
    (void)unlink(path);
    (void)snprintf(path, sizeof path, "%s/follow.json", dir);
    (void)unlink(path);
    (void)rmdir(dir);
    if (failed)
        return 1;
    double mf = median(fcpu, reps), mp = median(pcpu, reps);
    (void)printf("%-4s %10.3f %10.2f %14.3f %13.3f %8.2f %12.3f %12.3f\n", "med", median(push, reps),
                 median(lag, reps), mf, mp, median(ratio, reps), mf * 1e6 / (double)records,
                 mp * 1e6 / (double)records);
    return 0;
}
