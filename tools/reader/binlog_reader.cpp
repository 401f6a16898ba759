#include "binlog_reader.h"

#include "binlog_format.h"
#include "read_ahead.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vyrbinlog {

namespace {

// The buffer starts small for small files and grows while reads keep filling
// it, so that on large files one read brings in many records; it stops at
// 256 KiB (the least the largest record allows), so that the bytes a read
// brings in are still in the processor's cache when the records are walked.
constexpr size_t kBufStart = size_t{1} << 16;
constexpr size_t kBufMax = size_t{1} << 18;
using detail::decode_head;
using detail::has_magic;
using detail::kMagicSpan;
using detail::pad_is_zero;
static_assert(kBufMax >= 2 * (BLOG_RECORD_MAX + kMagicSpan), "buffer too small");
// What fill() keeps, at most, goes before a block of the read-ahead.
static_assert(ReadAhead::kHead >= BLOG_RECORD_MAX + kMagicSpan, "read-ahead head room too small");
// The file left to read from which a thread of its own pays: a few blocks.
constexpr uint64_t kReadAheadFrom = 4 * ReadAhead::kBlock;

} // namespace

const char *damage_name(DamageKind kind)
{
    switch (kind) {
    case DamageKind::truncated: return "truncated";
    case DamageKind::garbage: return "garbage";
    case DamageKind::compressed_truncated: return "compressed_truncated";
    case DamageKind::compressed_corrupt: return "compressed_corrupt";
    }
    return "garbage";
}

Reader::Reader(int fd, bool follow, uint64_t start)
    : fd_(fd), follow_(follow), buf_(kBufStart), data_(buf_.data()), base_(start), pos_(start)
{
}

// data_ points into buf_'s heap block or a block of ahead_, both of which
// move along.
Reader::Reader(Reader &&) noexcept = default;
Reader::~Reader() = default;

void Reader::read_ahead()
{
    struct stat st;
    if (src_ != nullptr || follow_ || ahead_ || len_ != 0 || eof_ || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || st.st_size - at < static_cast<off_t>(kReadAheadFrom))
        return;
    ahead_ = ReadAhead::start(fd_, static_cast<uint64_t>(at));
}

Reader::Reader(ByteSource &src, bool follow, uint64_t start) : Reader(-1, follow, start)
{
    src_ = &src;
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
    if (ahead_)
        return fill_ahead(keep, off, n);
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
    if (size != buf_.size()) {
        buf_.resize(size);
        data_ = buf_.data();
    }
    while (loaded_end() < off + n) {
        size_t room = buf_.size() - len_;
        ssize_t got = src_ != nullptr ? src_->read(buf_.data() + len_, room) : read(fd_, buf_.data() + len_, room);
        if (got > 0) {
            read_filled_ = static_cast<size_t>(got) == room;
            len_ += static_cast<size_t>(got);
        } else if (got == 0) {
            eof_ = true;
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false; // a non-blocking stream with nothing more for now
        } else if (errno != EINTR) {
            error_ = errno;
            return false;
        }
    }
    return true;
}

// fill() from the read-ahead: the bytes kept, from keep on (fewer than n,
// as keep is off), go just before the next block, which then holds the
// loaded bytes.
bool Reader::fill_ahead(uint64_t keep, uint64_t off, size_t n)
{
    while (loaded_end() < off + n) {
        if (eof_ || error_ != 0)
            return false;
        ReadAhead::Block b = ahead_->next();
        size_t kept = keep < loaded_end() ? static_cast<size_t>(loaded_end() - keep) : 0;
        memcpy(b.data - kept, at(loaded_end() - kept), kept);
        base_ = loaded_end() - kept;
        data_ = b.data - kept;
        len_ = kept + b.len;
        eof_ = b.end;
        error_ = b.error;
    }
    return true;
}

// Offset of the first magic0 byte in the loaded bytes [from, to), or to.
uint64_t Reader::find_magic0(uint64_t from, uint64_t to) const
{
    const void *hit = memchr(at(from), BLOG_MAGIC0, static_cast<size_t>(to - from));
    return hit == nullptr ? to : base_ + static_cast<uint64_t>(static_cast<const uint8_t *>(hit) - data_);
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

Reader::Item Reader::next(Record *rec, Damage *dmg)
{
    uint64_t x = pos_;
    if (!in_damage_ && x < loaded_end() && detail::quick_accept(at(x), static_cast<size_t>(loaded_end() - x), rec))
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
