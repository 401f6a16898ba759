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

} // namespace

const char *damage_name(DamageKind kind)
{
    return kind == DamageKind::truncated ? "truncated" : "garbage";
}

Reader::Reader(int fd, bool follow) : fd_(fd), follow_(follow), buf_(kBufStart) {}

// Makes bytes [off, off + n) available, keeping everything from `keep` (at
// most off) in memory. Returns false when the file ends first or a read
// fails; whatever could be read is then loaded.
bool Reader::fill(uint64_t keep, uint64_t off, size_t n)
{
    if (off + n <= loaded_end())
        return true;
    if (eof_ || failed_)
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
            failed_ = true;
            return false;
        }
    }
    return true;
}

bool Reader::magic_at(uint64_t keep, uint64_t off)
{
    return fill(keep, off, kMagicSpan) && has_magic(at(off));
}

// Offset of the first magic0 byte in the loaded bytes [from, to), or to.
uint64_t Reader::find_magic0(uint64_t from, uint64_t to) const
{
    const void *hit = memchr(at(from), BLOG_MAGIC0, static_cast<size_t>(to - from));
    return hit == nullptr ? to : base_ + static_cast<uint64_t>(static_cast<const uint8_t *>(hit) - buf_.data());
}

// Whether a record magic begins anywhere in (lo, hi); the bytes up to
// hi + 13 are loaded, or the file ends before them.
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

// Length of the record accepted at off, or 0 when none is.
uint32_t Reader::accept(uint64_t off)
{
    if (!fill(off, off, BLOG_HEAD_SIZE) || !has_magic(at(off)))
        return 0;
    const uint8_t *p = at(off);
    uint32_t dlen = p[1];
    uint32_t plen = blog_get16(p + 2);
    uint32_t rlen = blog_record_len(dlen, plen);
    fill(off, off, rlen + kMagicSpan);
    uint64_t end = off + rlen;
    if (loaded_end() < end)
        return 0;
    p = at(off);
    for (uint32_t i = BLOG_HEAD_SIZE + dlen + plen; i < rlen; i++)
        if (p[i] != 0)
            return 0;
    if (eof_ && loaded_end() == end)
        return rlen;
    if (magic_at(off, end))
        return rlen;
    return magic_between(off, end) ? 0 : rlen;
}

// Finds the first offset from *off on where a record is accepted.
bool Reader::next_candidate(uint64_t *off)
{
    uint64_t y = *off;
    for (;;) {
        if (y >= loaded_end() && !fill(y, y, 1))
            return false;
        y = find_magic0(y, loaded_end());
        if (y == loaded_end())
            continue;
        if (accept(y) != 0) {
            *off = y;
            return true;
        }
        y++;
    }
}

namespace {

// The common case, decided from loaded bytes alone: a record followed by the
// magic of the next one. Returns its length, or 0 to take the full path.
uint32_t quick_accept(const uint8_t *p, size_t avail)
{
    if (avail < BLOG_HEAD_SIZE + kMagicSpan || !has_magic(p))
        return 0;
    uint32_t used = BLOG_HEAD_SIZE + p[1] + blog_get16(p + 2);
    uint32_t rlen = blog_record_len(p[1], blog_get16(p + 2));
    if (avail < rlen + kMagicSpan || !has_magic(p + rlen))
        return 0;
    for (uint32_t i = used; i < rlen; i++)
        if (p[i] != 0)
            return 0;
    return rlen;
}

} // namespace

Reader::Item Reader::next(Record *rec, Damage *dmg)
{
    if (failed_)
        return Item::error;
    if (follow_)
        eof_ = false; // look for data written since
    uint64_t x = pos_;
    uint32_t rlen = x < loaded_end() ? quick_accept(at(x), static_cast<size_t>(loaded_end() - x)) : 0;
    if (rlen == 0) {
        if (!fill(x, x, 1))
            return failed_ ? Item::error : Item::end;
        rlen = accept(x);
    }
    if (rlen != 0) {
        const uint8_t *p = at(x);
        blog_head h;
        memcpy(&h, p, sizeof h);
        rec->offset = x;
        rec->length = rlen;
        rec->type = static_cast<uint16_t>(blog_head_log_type(&h));
        rec->mono_ms = blog_head_upmsec(&h);
        rec->utc_ms = blog_head_utcmsec(&h);
        rec->desc_len = h.desc_len;
        rec->desc = p + BLOG_HEAD_SIZE;
        rec->data_len = blog_head_data_len(&h);
        rec->data = rec->desc + rec->desc_len;
        pos_ = x + rlen;
        return Item::record;
    }

    bool starts_with_magic = *at(x) == BLOG_MAGIC0;
    uint64_t y = x + 1;
    if (next_candidate(&y)) {
        *dmg = Damage{x, y - x, DamageKind::garbage};
        pos_ = y;
        return Item::damage;
    }
    if (failed_)
        return Item::error;
    if (follow_)
        return Item::end; // may yet be completed: look again later
    *dmg = Damage{x, loaded_end() - x, starts_with_magic ? DamageKind::truncated : DamageKind::garbage};
    pos_ = loaded_end();
    return Item::damage;
}

} // namespace vyrbinlog
