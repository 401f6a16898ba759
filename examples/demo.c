/*
 * vyrbinlog demo: four threads append typed records, the log moves to a
 * second file halfway, and each file is shown as the library reports it
 * (path and size) with a hex view of its first records.
 *
 * Usage: vyrbinlog_demo [DIR]   (default: a new directory under /tmp)
 */
#include "binlog_format.h"
#include "vyrbinlog.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define WORKERS 4
#define RECORDS_PER_HALF 5

/* Used twice per run by the four workers and main: the first wait holds the workers after their
   first half, the second lets them go on once main has switched files. */
static pthread_barrier_t halfway;

static void *worker(void *arg)
{
    /* Points into main's ids array, which stays valid because main joins the threads before it
       returns normally. */
    int id = *(const int *)arg;
    char desc[16];
    char msg[64];
    int dlen = snprintf(desc, sizeof desc, "worker-%d", id);
    binlog_type type = {(uint16_t)(100 + id), desc, (uint8_t)dlen};

    for (int i = 0; i < 2 * RECORDS_PER_HALF; i++) {
        if (i == RECORDS_PER_HALF) {
            pthread_barrier_wait(&halfway); /* main switches files */
            pthread_barrier_wait(&halfway);
        }
        int len = snprintf(msg, sizeof msg, "message %d from worker %d", i, id);
        /* A failed push is only reported: a worker that returned early would never reach the
           barrier, and the other threads would wait there forever. */
        if (vyrbinlog_push(&type, msg, (unsigned)len) < 0)
            perror("vyrbinlog_push");
    }
    return NULL;
}

static int report_current(const char *label, char *path, size_t pathlen)
{
    uint64_t size = 0;
    /* Zeroing the buffer and offering one byte less than its size keeps a terminating zero at the
       end of the path. */
    memset(path, 0, pathlen);
    if (vyrbinlog_flush(NULL) != 0)
        perror("vyrbinlog_flush");
    if (vyrbinlog_getfile(path, (unsigned)pathlen - 1, &size) != 0) {
        perror("vyrbinlog_getfile");
        return -1;
    }
    (void)printf("%s: %s, %llu bytes\n", label, path, (unsigned long long)size);
    return 0;
}

/* Hex view of the first few records, one line of header fields each. */
static void show_records(const char *path, int max)
{
    /* Only the first 64 KiB of the file are looked at, enough for the few short records shown. */
    static uint8_t buf[1 << 16];
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        perror(path);
        return;
    }
    size_t len = fread(buf, 1, sizeof buf, f);
    (void)fclose(f);

    size_t off = 0;
    /* off grows only by a length already checked against the bytes left, so len - off cannot wrap
       below zero. */
    for (int n = 0; n < max && len - off >= BLOG_HEAD_SIZE; n++) {
        blog_head h;
        /* Records follow one another without regard to alignment here, so the header is copied out
           rather than read through a cast pointer. */
        memcpy(&h, buf + off, sizeof h);
        if (!blog_head_magic_ok(&h))
            break;
        uint32_t rlen = blog_record_len(h.desc_len, blog_head_data_len(&h));
        /* A record cut off by the end of the buffer or file ends the listing. */
        if (len - off < rlen)
            break;
        (void)printf("  @%-5zu type %u, %u description bytes, %u payload bytes, mono %llu ms, utc %llu ms\n   ",
               off, blog_head_log_type(&h), h.desc_len, blog_head_data_len(&h),
               (unsigned long long)blog_head_upmsec(&h), (unsigned long long)blog_head_utcmsec(&h));
        for (uint32_t i = 0; i < rlen && i < 32; i++)
            (void)printf(" %02x", buf[off + i]);
        (void)printf("%s\n", rlen > 32 ? " ..." : "");
        off += rlen;
    }
}

int main(int argc, char **argv)
{
    char dir[PATH_MAX] = "/tmp/vyrbinlog-demo-XXXXXX";
    if (argc > 1) {
        (void)snprintf(dir, sizeof dir, "%s", argv[1]);
        (void)mkdir(dir, 0755);
    } else if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    /* The 16 extra bytes hold the longest suffix, "/second.vbl", 11 characters, after a
       full-length dir. */
    char first[PATH_MAX + 16], second[PATH_MAX + 16];
    (void)snprintf(first, sizeof first, "%s/first.vbl", dir);
    (void)snprintf(second, sizeof second, "%s/second.vbl", dir);

    /* The library appends to existing files; the demo starts from empty ones. */
    (void)unlink(first);
    (void)unlink(second);
    if (vyrbinlog_setfile(first) != 0)
        return 1;
    /* Four workers plus main make five parties. */
    pthread_barrier_init(&halfway, NULL, WORKERS + 1);
    pthread_t th[WORKERS];
    int ids[WORKERS];
    for (int i = 0; i < WORKERS; i++) {
        ids[i] = i;
        pthread_create(&th[i], NULL, worker, &ids[i]);
    }

    char path1[PATH_MAX], path2[PATH_MAX];
    /* Once this returns, each worker has made its 5 pushes, 20 in all, and none pushes again until
       main's second wait. */
    pthread_barrier_wait(&halfway);
    if (report_current("first file", path1, sizeof path1) != 0)
        return 1;
    if (vyrbinlog_setfile(second) != 0)
        return 1;
    pthread_barrier_wait(&halfway);
    /* Joining first means the second report comes after the last push. */
    for (int i = 0; i < WORKERS; i++)
        pthread_join(th[i], NULL);
    if (report_current("second file", path2, sizeof path2) != 0)
        return 1;

    (void)printf("\nfirst records of %s:\n", path1);
    show_records(path1, 3);
    (void)printf("first records of %s:\n", path2);
    show_records(path2, 3);
    return 0;
}
