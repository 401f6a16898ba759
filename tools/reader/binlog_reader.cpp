#include "binlog_reader.h"

#include "binlog_format.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace vyrbinlog {

namespace {

// The buffer starts small for small files and grows while reads keep filling
// it, so that on large files one read brings in many records.
constexpr size_t kBufStart = size_t{1} << 16;
constexpr size_t kBufMax = size_t{1} << 20;
constexpr size_t kMagicSpan = BLOG_MAGIC2_OFFSET + 1;
static_assert(kBufMax >= 2 * (BLOG_RECORD_MAX + kMagicSpan), "buffer too small");

bool has_magic(const uint8_t *p)
{
    return p[0] == BLOG_MAGIC0 && p[BLOG_MAGIC1_OFFSET] == BLOG_MAGIC1 && p[BLOG_MAGIC2_OFFSET] == BLOG_MAGIC2;
}

// The record fields that the 20 header bytes at p hold, the record's whole
// length among them. The caller has checked the magic.
[[gnu::always_inline]] inline void decode_head(const uint8_t *p, Record *rec)
{
    blog_head h;
    memcpy(&h, p, sizeof h);
    rec->type = static_cast<uint16_t>(blog_head_log_type(&h));
    rec->mono_ms = blog_head_upmsec(&h);
    rec->utc_ms = blog_head_utcmsec(&h);
    rec->desc_len = h.desc_len;
    rec->data_len = blog_head_data_len(&h);
    rec->length = blog_record_len(rec->desc_len, rec->data_len);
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

// The common case, decided from loaded bytes alone: a record followed by the
// magic of the next one. False sends the caller down the full path.
[[gnu::always_inline]] inline bool quick_accept(const uint8_t *p, size_t avail, Record *rec)
{
    if (avail < BLOG_HEAD_SIZE + kMagicSpan || !has_magic(p))
        return false;
    decode_head(p, rec);
    return avail >= rec->length + kMagicSpan && has_magic(p + rec->length) && pad_is_zero(p, *rec);
}

} // namespace

const char *damage_name(DamageKind kind)
{
    return kind == DamageKind::truncated ? "truncated" : "garbage";
}

Reader::Reader(int fd, bool follow, uint64_t start)
    : fd_(fd), follow_(follow), buf_(kBufStart), base_(start), pos_(start)
{
}

void Reader::finish()
{
    follow_ = false;
    eof_ = false; // read what was written since the last look
}

// Makes bytes [off, off + n) available, keeping everything from `keep` (at
// most off) in memory. Returns false when the file ends first or a read
// fails; whatever could be read is then loaded.
bool Reader::fill(uint64_t keep, uint64_t off, size_t n)
{
    if (off + n <= loaded_end())
        return true;
    if (eof_ || error_ != 0)
        return false;
    if (keep > base_) {
        size_t drop = static_cast<size_t>((keep < loaded_end() ? keep : loaded_end()) - base_);
        memmove(buf_.data(), buf_.data() + drop, len_ - drop);
        base_ += drop;
        len_ -= drop;
    }
    size_t size = buf_.size();
    while (size < off + n - base_)
        size *= 2;
    if (read_filled_ && size < kBufMax)
        size *= 2;
    if (size != buf_.size())
        buf_.resize(size);
    while (loaded_end() < off + n) {
        size_t room = buf_.size() - len_;
        ssize_t got = read(fd_, buf_.data() + len_, room);
        if (got > 0) {
            read_filled_ = static_cast<size_t>(got) == room;
            len_ += static_cast<size_t>(got);
        } else if (got == 0) {
            eof_ = true;
            return false;
        } else if (errno != EINTR) {
            error_ = errno;
            return false;
        }
    }
    return true;
}

// Offset of the first magic0 byte in the loaded bytes [from, to), or to.
uint64_t Reader::find_magic0(uint64_t from, uint64_t to) const
{
    const void *hit = memchr(at(from), BLOG_MAGIC0, static_cast<size_t>(to - from));
    return hit == nullptr ? to : base_ + static_cast<uint64_t>(static_cast<const uint8_t *>(hit) - buf_.data());
}

// Whether a record magic begins anywhere in (lo, hi), looking only where the
// whole magic is loaded.
bool Reader::magic_between(uint64_t lo, uint64_t hi)
{
    uint64_t last = loaded_end() >= kMagicSpan ? loaded_end() - kMagicSpan : 0; // last offset with room
    if (hi > last + 1)
        hi = last + 1;
    for (uint64_t y = lo + 1; y < hi; y++) {
        y = find_magic0(y, hi);
        if (y < hi && has_magic(at(y)))
            return true;
    }
    return false;
}

// Whether more data could still complete a record magic at off (loaded, at
// least its first byte): each of its bytes loaded so far is right.
bool Reader::magic_may_start(uint64_t off) const
{
    const uint8_t *p = at(off);
    uint64_t avail = loaded_end() - off;
    return p[0] == BLOG_MAGIC0 && (avail <= BLOG_MAGIC1_OFFSET || p[BLOG_MAGIC1_OFFSET] == BLOG_MAGIC1) &&
           (avail <= BLOG_MAGIC2_OFFSET || p[BLOG_MAGIC2_OFFSET] == BLOG_MAGIC2);
}

// Like magic_between, but also true where the loaded bytes end inside a
// magic that more data could complete.
bool Reader::magic_may_be_between(uint64_t lo, uint64_t hi)
{
    if (magic_between(lo, hi))
        return true;
    uint64_t y = loaded_end() >= kMagicSpan ? loaded_end() - kMagicSpan + 1 : 0; // first offset without room
    for (y = y > lo ? y : lo + 1; y < hi; y++)
        if (magic_may_start(y))
            return true;
    return false;
}

// Whether a record is accepted at off; if so, *rec holds its decoded header.
// In follow mode a rejection that more data could overturn sets *open: the
// record is cut short, or ends so near the end of the data that whether a
// magic lies inside it, or follows it, is not known yet (unless settling).
bool Reader::accept(uint64_t off, bool *open, Record *rec)
{
    *open = false;
    if (!fill(off, off, BLOG_HEAD_SIZE)) {
        *open = follow_ && magic_may_start(off);
        return false;
    }
    if (!has_magic(at(off)))
        return false;
    decode_head(at(off), rec);
    bool whole = fill(off, off, rec->length + kMagicSpan);
    uint64_t end = off + rec->length;
    if (loaded_end() < end) {
        *open = follow_;
        return false;
    }
    const uint8_t *p = at(off);
    if (!pad_is_zero(p, *rec))
        return false;
    if (whole && has_magic(p + rec->length))
        return true;
    if (whole || !follow_ || settling_)
        return (eof_ && loaded_end() == end) || !magic_between(off, end);
    *open = magic_may_be_between(off, end);
    return !*open;
}

// Finds the first offset from *off on where a record is accepted. Returns
// false at the end of the data, with *off where a later search must resume:
// the end of the data, or in follow mode the first offset more data could
// still turn into a record.
bool Reader::next_candidate(uint64_t *off)
{
    uint64_t y = *off;
    for (;;) {
        if (y >= loaded_end() && !fill(y, y, 1)) {
            *off = y;
            return false;
        }
        y = find_magic0(y, loaded_end());
        if (y == loaded_end())
            continue;
        bool open = false;
        Record rec;
        if (accept(y, &open, &rec)) {
            *off = y;
            return true;
        }
        if (open) {
            *off = y;
            return false;
        }
        y++;
    }
}

// Reports the accepted record at off, whose header *rec holds.
inline Reader::Item Reader::record_at(uint64_t off, Record *rec)
{
    rec->offset = off;
    rec->desc = at(off) + BLOG_HEAD_SIZE;
    rec->data = rec->desc + rec->desc_len;
    pos_ = off + rec->length;
    return Item::record;
}

Reader::Item Reader::next(Record *rec, Damage *dmg)
{
    uint64_t x = pos_;
    if (!in_damage_ && x < loaded_end() && quick_accept(at(x), static_cast<size_t>(loaded_end() - x), rec))
        return record_at(x, rec);
    Item item = full_next(rec, dmg);
    if (item == Item::end)
        settling_ = false;
    return item;
}

// next() where the loaded bytes alone do not show a record at pos_: reads
// more, decides at the end of the data, and finds the end of damage.
Reader::Item Reader::full_next(Record *rec, Damage *dmg)
{
    if (error_ != 0)
        return Item::error;
    if (follow_)
        eof_ = false; // look for data written since
    uint64_t x = pos_;
    if (!in_damage_) {
        if (!fill(x, x, 1))
            return error_ != 0 ? Item::error : Item::end;
        bool open = false;
        if (accept(x, &open, rec))
            return record_at(x, rec);
        if (error_ != 0)
            return Item::error;
        if (open)
            return Item::end; // may yet be completed: look again later
        in_damage_ = true;
        damage_magic_ = *at(x) == BLOG_MAGIC0;
        scan_ = x + 1;
    }

    uint64_t y = scan_;
    if (next_candidate(&y)) {
        *dmg = Damage{x, y - x, DamageKind::garbage};
        in_damage_ = false;
        pos_ = y;
        return Item::damage;
    }
    if (error_ != 0)
        return Item::error;
    scan_ = y;
    if (follow_)
        return Item::end; // may yet be followed by a record: look again later
    *dmg = Damage{x, loaded_end() - x, damage_magic_ ? DamageKind::truncated : DamageKind::garbage};
    in_damage_ = false;
    pos_ = loaded_end();
    return Item::damage;
}

} // namespace vyrbinlog
