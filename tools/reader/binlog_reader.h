// Reads vyrbinlog files back: records and damaged regions, in file order.
//
// The format has no checksum, so a record is recognised by structure alone.
// A record is accepted at offset X when its three magic bytes are in place,
// the whole record (header, description, payload, pad) lies within the file,
// its pad bytes are zero, and it either ends at the end of the file, or ends
// where another record's magic begins, or has no record magic beginning
// anywhere strictly inside it. The last rule catches a torn record followed
// by later writes: the later record's magic lies inside the torn record's
// claimed length.
//
// Bytes from which no record can be accepted, up to the next offset where one
// is accepted (or the end of the file), form one damaged region. A region at
// the end of the file that starts with the first magic byte is "truncated";
// any other is "garbage".
#pragma once

#include "binlog_format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/types.h>

namespace vyrbinlog {

struct Record {
    uint64_t offset;
    uint32_t length; // header, description, payload and pad
    uint16_t type;
    uint64_t mono_ms;
    uint64_t utc_ms;
    const uint8_t *desc; // valid until the next call to Reader::next
    uint32_t desc_len;
    const uint8_t *data;
    uint32_t data_len;
};

enum class DamageKind {
    truncated,
    garbage,
    // Never from Reader: a reader of compressed files reports with these where
    // the compressed data ends too early or cannot be decompressed; what the
    // file held after that is lost.
    compressed_truncated,
    compressed_corrupt,
};

struct Damage {
    uint64_t offset;
    uint64_t length;
    DamageKind kind;
};

const char *damage_name(DamageKind kind);

namespace detail {

// The header's big-endian fields from three loads instead of one per byte.
[[gnu::always_inline]] inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

[[gnu::always_inline]] inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Whether the three magic bytes of a record are at p: one compare for the
// two that are neighbours.
[[gnu::always_inline]] inline bool has_magic(const uint8_t *p)
{
    uint16_t pair;
    memcpy(&pair, p + BLOG_MAGIC1_OFFSET, sizeof pair);
    const uint8_t want[2] = {BLOG_MAGIC1, BLOG_MAGIC2};
    uint16_t want_pair;
    memcpy(&want_pair, want, sizeof want_pair);
    return p[0] == BLOG_MAGIC0 && pair == want_pair;
}

// The record fields that the 20 header bytes at p hold, the record's whole
// length among them. The caller has checked the magic.
[[gnu::always_inline]] inline void decode_head(const uint8_t *p, Record *rec)
{
    uint64_t w0 = load_be64(p);     // magic0, desc_len, data_len, log_type, upmsec_h
    uint64_t w8 = load_be64(p + 8); // upmsec_l, magic1, magic2, utcmsec_h
    rec->desc_len = static_cast<uint32_t>(w0 >> 48) & 0xff;
    rec->data_len = static_cast<uint32_t>(w0 >> 32) & 0xffff;
    rec->type = static_cast<uint16_t>(w0 >> 16);
    rec->mono_ms = (w0 & 0xffff) << 32 | w8 >> 32;
    rec->utc_ms = (w8 & 0xffff) << 32 | load_be32(p + 16);
    rec->length = (BLOG_HEAD_SIZE + rec->desc_len + rec->data_len + BLOG_ALIGN - 1) & ~(BLOG_ALIGN - 1);
}

// Whether the pad bytes of the decoded record at p are all zero. A record
// is at least 20 bytes and its 0 to 3 pad bytes are the last ones of its
// final 4, so one load and a mask decide it without a loop.
[[gnu::always_inline]] inline bool pad_is_zero(const uint8_t *p, const Record &rec)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    static constexpr uint32_t kPadMask[4] = {0, 0xff000000u, 0xffff0000u, 0xffffff00u};
#else
    static constexpr uint32_t kPadMask[4] = {0, 0x000000ffu, 0x0000ffffu, 0x00ffffffu};
#endif
    uint32_t last;
    memcpy(&last, p + rec.length - 4, sizeof last);
    return (last & kPadMask[rec.length - BLOG_HEAD_SIZE - rec.desc_len - rec.data_len]) == 0;
}

constexpr size_t kMagicSpan = BLOG_MAGIC2_OFFSET + 1;

// The common case, decided from loaded bytes alone: a record followed by the
// magic of the next one. False sends the caller down the full path.
[[gnu::always_inline]] inline bool quick_accept(const uint8_t *p, size_t avail, Record *rec)
{
    if (avail < BLOG_HEAD_SIZE + kMagicSpan || !has_magic(p))
        return false;
    decode_head(p, rec);
    return avail >= rec->length + kMagicSpan && has_magic(p + rec->length) && pad_is_zero(p, *rec);
}

} // namespace detail

// Where a Reader gets its bytes when they do not come straight from a file
// descriptor, as the decompressed data of a compressed file do.
class ByteSource {
public:
    // As read(2): the bytes put at buf (at most n), 0 at the end of the
    // data, -1 with errno set when reading failed.
    virtual ssize_t read(void *buf, size_t n) = 0;

    // Whether the bytes ended short of the data because the source failed
    // part-way (a cut or corrupt compressed file): then the damage that
    // describes it, and the offset at which its bytes stop.
    virtual bool failed(DamageKind *kind, uint64_t *at) const
    {
        (void)kind;
        (void)at;
        return false;
    }

protected:
    ByteSource() = default;
    ByteSource(const ByteSource &) = default;
    ByteSource &operator=(const ByteSource &) = default;
    ~ByteSource() = default;
};

class ReadAhead;

class Reader {
public:
    enum class Item {
        record, // *rec is filled in
        damage, // *dmg is filled in
        end,    // the end of the data read so far
        error,  // a read failed; error() tells why
    };

    // Reads from fd, which stays the caller's, from its current position: the
    // caller has put it at file offset start (a pipe is read from start 0).
    // Reported offsets are file offsets.
    //
    // In follow mode, data at the end that more data could still change is
    // held back: a cut record, a record whose acceptance depends on what
    // follows it, and damage that reaches the end. next() then returns
    // Item::end, and a later call looks again for new data. Whatever the
    // chunks in which the file grows, the items reported are those a plain
    // read of the whole file reports (settle() trades that for promptness).
    // A non-blocking descriptor (a pipe) that has nothing to read for now
    // is at the end of the data so far.
    explicit Reader(int fd, bool follow = false, uint64_t start = 0);
    // The same for bytes from src, which stays the caller's and outlives the
    // reader; offsets are those of the bytes src gives, start the first's.
    explicit Reader(ByteSource &src, bool follow = false, uint64_t start = 0);
    Reader(Reader &&) noexcept;
    Reader &operator=(Reader &&) = delete;
    ~Reader();

    // Before the first next(): a plain read (not following) of a large
    // regular file's descriptor reads the file on a thread of its own,
    // ahead of the walk (read_ahead.h). What is reported does not change;
    // the descriptor's offset is then left where it was.
    void read_ahead();

    Item next(Record *rec, Damage *dmg);

    // Calls f(rec) for each record from position() on that the bytes
    // already loaded show to be accepted (whole, and followed by another
    // record's magic), in one loop without a call per record; stops at the
    // first item that needs next(), or once f returns false. Whatever it
    // reports, next() would have reported in the same order.
    template <class F> void each_loaded(F &&f)
    {
        if (in_damage_)
            return;
        Record rec;
        uint64_t x = pos_;
        const uint8_t *p = at(x);
        const uint8_t *end = data_ + len_;
        while (p < end && detail::quick_accept(p, static_cast<size_t>(end - p), &rec)) {
            rec.offset = x;
            rec.desc = p + BLOG_HEAD_SIZE;
            rec.data = rec.desc + rec.desc_len;
            x += rec.length;
            p += rec.length;
            pos_ = x;
            if (!f(static_cast<const Record &>(rec)))
                return;
        }
    }

    // Stops following: next() reads on to the end of the file and reports
    // the held-back tail as a plain read would, then Item::end.
    void finish();

    // The writer is idle: until next() returns Item::end, a complete record
    // at the end of the data that is held back only because the bytes after
    // it are not written yet is decided as if the data ended there, as a
    // plain read decides it. A cut record and damage at the end stay held
    // back. A record so decided is reported even if later data would have
    // shown it to be torn.
    void settle() { settling_ = true; }

    // The offset up to which the data has been reported.
    uint64_t position() const { return pos_; }

    // After Item::error: the errno of the read that failed, kept from the
    // moment it failed. 0 while no read has failed.
    int error() const { return error_; }

private:
    const uint8_t *at(uint64_t off) const { return data_ + (off - base_); }
    uint64_t loaded_end() const { return base_ + len_; }
    bool fill(uint64_t keep, uint64_t off, size_t n);
    bool fill_ahead(uint64_t keep, uint64_t off, size_t n);
    uint64_t find_magic0(uint64_t from, uint64_t to) const;
    bool magic_between(uint64_t lo, uint64_t hi);
    bool magic_may_start(uint64_t off) const;
    bool magic_may_be_between(uint64_t lo, uint64_t hi);
    bool accept(uint64_t off, bool *open, Record *rec);
    bool next_candidate(uint64_t *off);
    // Reports the accepted record at off, whose header *rec holds.
    Item record_at(uint64_t off, Record *rec)
    {
        rec->offset = off;
        rec->desc = at(off) + BLOG_HEAD_SIZE;
        rec->data = rec->desc + rec->desc_len;
        pos_ = off + rec->length;
        return Item::record;
    }
    Item full_next(Record *rec, Damage *dmg);

    int fd_;
    ByteSource *src_ = nullptr; // null: read fd_
    bool follow_;
    std::vector<uint8_t> buf_;
    std::unique_ptr<ReadAhead> ahead_; // when set, the bytes are in its blocks, not in buf_
    uint8_t *data_;      // the loaded bytes: in buf_, or in a block of ahead_
    uint64_t base_;      // file offset of data_[0]
    size_t len_ = 0;     // bytes loaded
    bool eof_ = false;   // a read found no more data
    bool read_filled_ = false; // the last read filled the buffer: a large file
    int error_ = 0;      // errno of the read that failed
    bool settling_ = false;    // settle() was called and no end reported since
    uint64_t pos_;       // first offset not yet reported
    // A damaged region begins at pos_ and is not reported yet. Its bytes
    // before scan_ are known not to begin a record and need not be in memory.
    bool in_damage_ = false;
    bool damage_magic_ = false; // the region begins with the first magic byte
    uint64_t scan_ = 0;         // where the search for the next record resumes
};

} // namespace vyrbinlog
