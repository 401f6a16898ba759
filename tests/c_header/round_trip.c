/*
 * Writes records of every field type, at their limits, through the headers
 * made from every_type.schema and big_endian.schema, into the file given.
 * c_header_test reads them back in this order. Built as C99 and, through
 * round_trip.cpp, as C++.
 *
 * Usage: round_trip FILE   (FILE is replaced)
 */
/* Room for the largest payload the library takes. */
#define VYRBINLOG_SCHEMA_BUFFER 65535
#include "big_endian.h"
#include "every_type.h"

#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

/* A push that must write its record. */
static void wrote(int rc, int line)
{
    if (rc <= 0) {
        (void)fprintf(stderr, "round_trip.c:%d: the record was not written (%d)\n", line, rc);
        failures++;
    }
}

/* A push that must be refused as too large, with nothing written. */
static void refused(int rc, int line)
{
    if (rc != -1 || errno != EINVAL) {
        (void)fprintf(stderr, "round_trip.c:%d: expected -1 with EINVAL, got %d\n", line, rc);
        failures++;
    }
}

#define WROTE(call) wrote((call), __LINE__)
#define REFUSED(call) (errno = 0, refused((call), __LINE__))

static uint8_t big_data[65534];
static char long_text[65535];

static void integers(void)
{
    WROTE(log_ints(INT8_MIN, INT16_MIN, INT32_MIN, INT64_MIN, 0, 0, 0, 0));
    WROTE(log_ints(INT8_MAX, INT16_MAX, INT32_MAX, INT64_MAX, UINT8_MAX, UINT16_MAX, UINT32_MAX, UINT64_MAX));
    /* Every byte different, so that a byte in the wrong place shows. */
    WROTE(log_ints(-2, 0x0102, 0x01020304, INT64_C(0x0102030405060708), 0x81, 0x8182, 0x81828384u,
                   UINT64_C(0x8182838485868788)));
    WROTE(log_ints_be(0x0102, 0x01020304, INT64_C(0x0102030405060708), 0x8182, 0x81828384u,
                      UINT64_C(0x8182838485868788)));
    WROTE(log_ints_be(INT16_MIN, -1, INT64_MIN, 0, UINT32_MAX, UINT64_MAX));
}

static void floats(void)
{
    WROTE(log_floats(NAN, INFINITY, -INFINITY, -0.0));
    WROTE(log_floats(21.5f, 0.1, FLT_MAX, 4.9406564584124654e-324));
    WROTE(log_floats(0.1f, -1.5, -1.40129846e-45f, DBL_MAX));
}

/* A char[8] given exactly its 8 bytes, in memory of that size with no NUL
 * after it: nothing past them is read (AddressSanitizer tells). */
static void full_chars(const uint8_t raw[4], const char *eight)
{
    char *text = (char *)malloc(8);
    if (text == NULL) {
        failures++;
        return;
    }
    memcpy(text, eight, 8);
    WROTE(log_fixed(raw, text));
    free(text);
}

static void flags_and_fixed(void)
{
    static const uint8_t raw[4] = {0x00, 0xff, 0x10, 0x80};
    WROTE(log_flags(1, 0));
    WROTE(log_flags(2, -1)); /* any other value is true */
    WROTE(log_fixed(raw, "abcdefgh"));
    WROTE(log_fixed(raw, "ab"));
    WROTE(log_fixed(raw, ""));
    WROTE(log_fixed(raw, "abcdefghij"));         /* cut to 8 bytes */
    WROTE(log_fixed(raw, "abcdef\xe2\x82\xac")); /* the euro sign would be split: cut before it */
    WROTE(log_fixed(raw, "abcde\xe2\x82\xac"));  /* it ends at the 8th byte: kept */
    WROTE(log_fixed(raw, NULL));
    full_chars(raw, "abcdefgh");         /* exactly 8 bytes, no NUL after them */
    full_chars(raw, "abcdef\xe2\x82");   /* they end inside a character: cut before it */
    full_chars(raw, "abcde\xe2\x82\xac"); /* they end with a whole character: kept */
}

static void variable(void)
{
    static const uint8_t three[3] = {0x00, 0x01, 0xff};
    size_t i;
    for (i = 0; i < sizeof big_data; i++)
        big_data[i] = (uint8_t)(i * 7);
    for (i = 0; i + 1 < sizeof long_text; i++)
        long_text[i] = 'a';
    WROTE(log_texts("", "", ""));
    WROTE(log_texts("a", "bc", "rest text"));
    WROTE(log_texts(NULL, "x", NULL));
    WROTE(log_blob(0x0102, NULL, 0));
    WROTE(log_blob(7, three, sizeof three));
    WROTE(log_blob(1, big_data, sizeof big_data - 1)); /* 65535 bytes with the tag */
    REFUSED(log_blob(1, big_data, sizeof big_data));
    WROTE(log_texts(long_text + 1, "", "")); /* 65533 bytes, NUL, NUL: 65535 */
    REFUSED(log_texts(long_text, "", ""));
    REFUSED(log_texts("", "", long_text));
}

static void descriptions(void)
{
    static const uint8_t raw[2] = {0x0a, 0x0b};
    WROTE(log_motor(1, 0x0102));
    WROTE(log_motor_fan(2, 0x0102));
    WROTE(log_motor_other(raw, sizeof raw));
    WROTE(log_odd(255));
    WROTE(log_nested(1));
    WROTE(log_heartbeat());
}

static void big_endian(void)
{
    static const uint8_t tail[2] = {0x01, 0x02};
    WROTE(log_big(0x0102, 0x81828384u, 1.0, 0x0102, -2, 1.0f));
    WROTE(log_big_text(0x0102, "lbl", tail, sizeof tail));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        (void)fputs("usage: round_trip FILE\n", stderr);
        return 2;
    }
    (void)remove(argv[1]);
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 2;
    integers();
    floats();
    flags_and_fixed();
    variable();
    descriptions();
    big_endian();
    return failures == 0 ? 0 : 1;
}
