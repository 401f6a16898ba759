/*
 * Writes a log of N records through the library, for the tool benchmarks:
 * types 0..15, a 5-byte description, payloads of 0 to 100 bytes.
 *
 * Usage: make_log FILE N
 */
#include "vyrbinlog.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        (void)fprintf(stderr, "usage: make_log FILE N\n");
        return 2;
    }
    long n = strtol(argv[2], NULL, 10);
    (void)unlink(argv[1]);
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 1;
    char payload[101];
    for (int i = 0; i < 101; i++)
        payload[i] = (char)('a' + i % 26);
    unsigned seed = 12345;
    for (long i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        binlog_type t = {(uint16_t)(i % 16), "bench", 5};
        if (vyrbinlog_push(&t, payload, (seed >> 16) % 101) < 0) {
            perror("vyrbinlog_push");
            return 1;
        }
    }
    return 0;
}
