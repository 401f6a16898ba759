/*
 * On-disk record format of a vyrbinlog file, shared by the writer and by
 * anything that reads the files back.
 *
 * A log file is a plain sequence of records with no file header:
 *
 *   +--------------------+-------------+---------+-------+
 *   | blog_head (20 B)   | description | payload | pad   |
 *   |                    | desc_len B  | data_len| 0..3  |
 *   +--------------------+-------------+---------+-------+
 *
 * The pad is zero bytes that bring the record to a multiple of 4 bytes.
 * Every field of two or four bytes is big-endian. Times are milliseconds,
 * of which the header keeps the low 48 bits as a 16-bit high part and a
 * 32-bit low part.
 *
 * The header is declared as bytes only, so it has no padding and no
 * alignment needs; the helpers below encode and decode it without casting
 * byte buffers to wider types.
 *
 * Usable from C99 and C++.
 */
#ifndef VYRBINLOG_BINLOG_FORMAT_H
#define VYRBINLOG_BINLOG_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#define BLOG_MAGIC0 0x56u /* 'V', offset 0 */
#define BLOG_MAGIC1 0x59u /* 'Y', offset 12 */
#define BLOG_MAGIC2 0x52u /* 'R', offset 13 */

#define BLOG_HEAD_SIZE 20u
#define BLOG_MAGIC1_OFFSET 12u
#define BLOG_MAGIC2_OFFSET 13u
#define BLOG_DESC_MAX 255u
#define BLOG_DATA_MAX 65535u
#define BLOG_ALIGN 4u
/* 20 + 255 + 65535 + 2 bytes of pad. */
#define BLOG_RECORD_MAX 65812u

typedef struct blog_head {
    uint8_t magic0;       /* BLOG_MAGIC0 */
    uint8_t desc_len;     /* description bytes after the header */
    uint8_t data_len[2];  /* payload bytes after the description */
    uint8_t log_type[2];  /* record type number */
    uint8_t upmsec_h[2];  /* monotonic ms, bits 32..47 */
    uint8_t upmsec_l[4];  /* monotonic ms, bits 0..31 */
    uint8_t magic1;       /* BLOG_MAGIC1 */
    uint8_t magic2;       /* BLOG_MAGIC2 */
    uint8_t utcmsec_h[2]; /* wall-clock ms since the epoch, bits 32..47 */
    uint8_t utcmsec_l[4]; /* wall-clock ms since the epoch, bits 0..31 */
} blog_head;

#ifdef __cplusplus
static_assert(sizeof(blog_head) == BLOG_HEAD_SIZE, "blog_head must be 20 bytes");
static_assert(offsetof(blog_head, magic1) == BLOG_MAGIC1_OFFSET, "magic1 offset");
static_assert(offsetof(blog_head, magic2) == BLOG_MAGIC2_OFFSET, "magic2 offset");
#define BLOG_INLINE inline
#else
_Static_assert(sizeof(blog_head) == BLOG_HEAD_SIZE, "blog_head must be 20 bytes");
_Static_assert(offsetof(blog_head, magic1) == BLOG_MAGIC1_OFFSET, "magic1 offset");
_Static_assert(offsetof(blog_head, magic2) == BLOG_MAGIC2_OFFSET, "magic2 offset");
#define BLOG_INLINE static inline
#endif

BLOG_INLINE void blog_put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

BLOG_INLINE void blog_put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

BLOG_INLINE uint32_t blog_get16(const uint8_t *p)
{
    return ((uint32_t)p[0] << 8) | p[1];
}

BLOG_INLINE uint32_t blog_get32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Zero bytes that follow description and payload: 0 to 3. */
BLOG_INLINE uint32_t blog_pad_len(uint32_t desc_len, uint32_t data_len)
{
    return (BLOG_ALIGN - (desc_len + data_len) % BLOG_ALIGN) % BLOG_ALIGN;
}

/* Whole record: header, description, payload and pad. */
BLOG_INLINE uint32_t blog_record_len(uint32_t desc_len, uint32_t data_len)
{
    return BLOG_HEAD_SIZE + desc_len + data_len + blog_pad_len(desc_len, data_len);
}

/* Fill every header field; times are cut to their low 48 bits. */
BLOG_INLINE void blog_head_fill(blog_head *h, uint32_t log_type, uint32_t desc_len,
                                uint32_t data_len, uint64_t upmsec, uint64_t utcmsec)
{
    h->magic0 = (uint8_t)BLOG_MAGIC0;
    h->desc_len = (uint8_t)desc_len;
    blog_put16(h->data_len, data_len);
    blog_put16(h->log_type, log_type);
    blog_put16(h->upmsec_h, (uint32_t)(upmsec >> 32));
    blog_put32(h->upmsec_l, (uint32_t)upmsec);
    h->magic1 = (uint8_t)BLOG_MAGIC1;
    h->magic2 = (uint8_t)BLOG_MAGIC2;
    blog_put16(h->utcmsec_h, (uint32_t)(utcmsec >> 32));
    blog_put32(h->utcmsec_l, (uint32_t)utcmsec);
}

BLOG_INLINE int blog_head_magic_ok(const blog_head *h)
{
    return (h->magic0 == BLOG_MAGIC0 && h->magic1 == BLOG_MAGIC1 && h->magic2 == BLOG_MAGIC2) ? 1 : 0;
}

BLOG_INLINE uint32_t blog_head_data_len(const blog_head *h) { return blog_get16(h->data_len); }
BLOG_INLINE uint32_t blog_head_log_type(const blog_head *h) { return blog_get16(h->log_type); }

BLOG_INLINE uint64_t blog_head_upmsec(const blog_head *h)
{
    return ((uint64_t)blog_get16(h->upmsec_h) << 32) | blog_get32(h->upmsec_l);
}

BLOG_INLINE uint64_t blog_head_utcmsec(const blog_head *h)
{
    return ((uint64_t)blog_get16(h->utcmsec_h) << 32) | blog_get32(h->utcmsec_l);
}

#endif
