/*
 * A variable payload is packed in a stack buffer of VYRBINLOG_SCHEMA_BUFFER
 * bytes, 4096 by default: a payload that fills it is written, one byte more
 * is refused with EMSGSIZE and writes nothing, and one over the library's
 * 65535 bytes is refused with EINVAL. A type whose smallest payload is
 * larger than the buffer (fixed fields and a cstring's NUL) gets a buffer of
 * that size: its smallest payload is written (a record is padded to a
 * multiple of 4 bytes), one byte more is refused.
 *
 * Usage: buffer_limit FILE   (FILE is replaced)
 */
#include "every_type.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

static uint8_t data[65536];

static int expect(int rc, int want_rc, int want_errno, const char *what)
{
    if (rc == want_rc && (want_rc >= 0 || errno == want_errno))
        return 0;
    (void)fprintf(stderr, "buffer_limit: %s: got %d (errno %d)\n", what, rc, errno);
    return 1;
}

int main(int argc, char **argv)
{
    int failed = 0;
    struct stat st;
    if (argc != 2)
        return 2;
    (void)remove(argv[1]);
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 2;
    /* log_blob: a u16 tag, then the bytes. */
    failed |= expect(log_blob(1, data, 4094), 20 + 4096, 0, "a payload that fills the buffer");
    errno = 0;
    failed |= expect(log_blob(2, data, 4095), -1, EMSGSIZE, "one byte more than the buffer");
    errno = 0;
    failed |= expect(log_blob(3, data, 65534), -1, EINVAL, "a payload over 65535 bytes");
    /* log_wide_text: 5000 fixed bytes, then a cstring. */
    failed |= expect(log_wide_text(data, ""), 20 + 5001 + 3, 0, "the smallest payload over the buffer");
    errno = 0;
    failed |= expect(log_wide_text(data, "x"), -1, EMSGSIZE, "one byte more than the smallest payload");
    if (stat(argv[1], &st) != 0 || st.st_size != 20 + 4096 + 20 + 5001 + 3) {
        (void)fprintf(stderr, "buffer_limit: the file should hold the two records that fit\n");
        failed = 1;
    }
    return failed;
}
