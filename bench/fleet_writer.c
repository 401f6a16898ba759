/*
 * Writes one device's log through the library, as a greenhouse controller
 * of bench/fleet.schema would: every BOOT_EVERY records a boot marker (a
 * new boot id) and a boot record (reason, firmware), then temperatures of
 * four sensors (type 7, 5-byte payload), one record in 10 an event without a
 * definition (type 9, description "door", 0 to 60 bytes), one in 1000 a
 * fault with two texts (type 12).
 *
 * Usage: fleet_writer FILE N [BOOT_EVERY]   (BOOT_EVERY default 100000)
 */
#include "vyrbinlog.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int push(const binlog_type *t, const void *p, size_t n)
{
    if (vyrbinlog_push(t, (const char *)p, (unsigned)n) < 0) {
        perror("vyrbinlog_push");
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        (void)fprintf(stderr, "usage: fleet_writer FILE N [BOOT_EVERY]\n");
        return 2;
    }
    long n = strtol(argv[2], NULL, 10);
    long boot_every = argc > 3 ? strtol(argv[3], NULL, 10) : 100000;
    if (boot_every < 2)
        boot_every = 2;
    (void)unlink(argv[1]);
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 1;
    const binlog_type boot = {1, NULL, 0};
    const binlog_type started = {2, NULL, 0};
    const binlog_type temp = {7, NULL, 0};
    const binlog_type event = {9, "door", 4};
    const binlog_type fault = {12, NULL, 0};
    unsigned seed = 12345;
    char event_bytes[61];
    for (int i = 0; i < 61; i++)
        event_bytes[i] = (char)('a' + i % 26);
    long boots = 0;
    for (long i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        long in_boot = i % boot_every;
        if (in_boot == 0) {
            unsigned char id[16];
            for (int k = 0; k < 16; k++) {
                seed = seed * 1103515245u + 12345u;
                id[k] = (unsigned char)(seed >> 16);
            }
            if (push(&started, id, sizeof id) < 0)
                return 1;
            boots++;
        } else if (in_boot == 1) {
            unsigned char b[17] = {0};
            b[0] = (unsigned char)(boots % 3);
            (void)snprintf((char *)b + 1, 16, "fw-2.%ld", boots % 4);
            if (push(&boot, b, sizeof b) < 0)
                return 1;
        } else if (i % 1000 == 999) {
            char f[64];
            uint32_t code = 100 + (seed >> 16) % 8;
            memcpy(f, &code, 4);
            int w = snprintf(f + 4, 20, "sensor %u", (unsigned)(i % 4)) + 1;
            int d = snprintf(f + 4 + w, 40, "no reply after %u ms", (unsigned)((seed >> 8) % 5000));
            if (push(&fault, f, (size_t)(4 + w + d)) < 0)
                return 1;
        } else if (i % 10 == 5) {
            if (push(&event, event_bytes, (seed >> 16) % 61) < 0)
                return 1;
        } else {
            unsigned char r[5];
            float celsius = 15.0f + (float)(i % 200) / 10.0f + (float)((seed >> 16) % 10) / 100.0f;
            r[0] = (unsigned char)(i % 4);
            memcpy(r + 1, &celsius, 4);
            if (push(&temp, r, sizeof r) < 0)
                return 1;
        }
    }
    return 0;
}
