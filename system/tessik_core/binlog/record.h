// Building a record: header, description, payload and pad, stamped with
// both clocks.
#ifndef VYRBINLOG_RECORD_H
#define VYRBINLOG_RECORD_H

#include "binlog_format.h"
#include "write_queue.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "vyrbinlog.h"

namespace binlog {

// A record of up to kSlotBytes is built whole in one stack buffer and
// handed to the kernel with one write(), which the kernel takes faster than
// a gather write of three segments. 1 KiB covers the usual small records and
// keeps push's frame small enough for the 16-64 KiB thread stacks of
// embedded devices. A larger record is a gather write of the header and
// description from the buffer, the caller's payload, and the pad.
struct record_buf {
    blog_head head;
    // Room for the body of a contiguous record and a 4-byte word after it,
    // so that the pad can be stored as one word.
    uint8_t body[kSlotBytes - BLOG_HEAD_SIZE + BLOG_ALIGN];
};
static_assert(sizeof(record_buf) >= BLOG_HEAD_SIZE + BLOG_DESC_MAX, "room for the description");

inline uint64_t vyrbinlog_time(const struct timespec *timp)
{
    int64_t ms = static_cast<int64_t>(timp->tv_sec) * 1000 + static_cast<int64_t>(timp->tv_nsec / 1000000);
    return static_cast<uint64_t>(ms);
}

inline uint64_t nanoseconds(const struct timespec *timp)
{
    return static_cast<uint64_t>(timp->tv_sec) * 1000000000u + static_cast<uint64_t>(timp->tv_nsec);
}

// How far apart the two monotonic readings around the wall-clock reading
// may be for the pair to count as read together, and how many times the
// clocks are read at most.
constexpr int64_t kClockPairNs = 1000000;
constexpr int kClockReads = 4;

// Reads the monotonic and the wall clock as one pair. A thread stopped
// between two readings (a signal, a preemption on a busy core, a frozen
// cgroup) would stamp a wall-clock time that far after its monotonic time,
// and a reader takes such a record's utc - mono for a reboot or two clock
// jumps. So the monotonic clock is read again after the wall clock, and all
// is read again while the two monotonic readings are more than kClockPairNs
// apart; after kClockReads tries the narrowest pair is kept, so that a push
// never loops. The reading after is the coarse clock, the time of the
// kernel's last tick, which the vDSO gives without reading the hardware
// counter: a few ns instead of some tens, and a stop of more than
// kClockPairNs and one tick is still seen. The first monotonic reading is
// the record's: the wall clock is read after it, so utc - mono is never
// below the true offset, as a reader expects, and the record's sort key is
// that same reading.
inline int64_t read_clock_pair(struct timespec *mono, struct timespec *utc)
{
    struct timespec after;
    (void)clock_gettime(CLOCK_MONOTONIC, mono);
    (void)clock_gettime(CLOCK_REALTIME, utc);
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &after);
    return static_cast<int64_t>(nanoseconds(&after) - nanoseconds(mono));
}

// The pair was read with a stop between: read again, keeping the narrowest
// (out of line, as it is seldom needed).
[[gnu::noinline, gnu::cold]] inline void read_clocks_again(struct timespec *mono, struct timespec *utc, int64_t gap)
{
    for (int k = 1; k < kClockReads && gap > kClockPairNs; k++) {
        struct timespec m;
        struct timespec u;
        int64_t g = read_clock_pair(&m, &u);
        if (g < gap) {
            gap = g;
            *mono = m;
            *utc = u;
        }
    }
}

inline void read_clocks(struct timespec *mono, struct timespec *utc)
{
    int64_t gap = read_clock_pair(mono, utc);
    if (gap > kClockPairNs)
        read_clocks_again(mono, utc, gap);
}

// Builds the record in rbuf, pointing at the caller's payload when it does
// not fit there. datalen is at most BLOG_DATA_MAX.
inline void build_record(const binlog_type *bltype, const char *logdat, uint32_t datalen, record_buf *rbuf,
                         out_record *rec)
{
    struct timespec mono;
    struct timespec utc;
    read_clocks(&mono, &utc);

    uint32_t dlen = bltype->desc_data != nullptr ? bltype->desc_len : 0;
    blog_head_fill(&rbuf->head, bltype->log_type, dlen, datalen, vyrbinlog_time(&mono), vyrbinlog_time(&utc));
    if (dlen > 0)
        memcpy(rbuf->body, bltype->desc_data, dlen);

    static const uint8_t padbuf[BLOG_ALIGN] = {0, 0, 0, 0};
    uint32_t pad = blog_pad_len(dlen, datalen);
    rec->total = BLOG_HEAD_SIZE + dlen + datalen + pad;
    rec->key = nanoseconds(&mono);
    rec->iovnum = 1;
    rec->iov[0].iov_base = rbuf;
    if (rec->total <= kSlotBytes) {
        if (datalen != 0)
            memcpy(rbuf->body + dlen, logdat, datalen);
        memcpy(rbuf->body + dlen + datalen, padbuf, BLOG_ALIGN);
        rec->iov[0].iov_len = rec->total;
    } else {
        rec->iov[0].iov_len = BLOG_HEAD_SIZE + dlen;
        rec->iov[rec->iovnum].iov_base = const_cast<char *>(logdat);
        rec->iov[rec->iovnum++].iov_len = datalen;
        if (pad != 0) {
            rec->iov[rec->iovnum].iov_base = const_cast<uint8_t *>(padbuf);
            rec->iov[rec->iovnum++].iov_len = pad;
        }
    }
}

} // namespace binlog

#endif
