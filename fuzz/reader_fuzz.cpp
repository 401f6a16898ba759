// libFuzzer target for the log reader: any bytes must be read without a
// crash, records and damaged regions must cover the input exactly, and a
// follower that sees the input arrive in chunks must, once finished, report
// exactly what a plain read of the whole input reports. A follower that
// settles (the writer idle) must still cover the input exactly; settled only
// once the whole input is there, it holds back no record but after damage
// (a cut record among it), and then reports what a plain read reports.
//
// The tool's follower (FollowReader), which decides what a follow-mode
// reader has held back for the settling time as a plain read does, must
// tile the input too, whenever it decides; once the input stops growing and
// time passes, it holds back only items that end so near the end of the
// input that more bytes could still change them (a torn record or garbage
// never stalls it); and when it decided only then, it
// reports what a plain read of the whole input reports.
#include "binlog_format.h"
#include "binlog_reader.h"
#include "follow_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using vyrbinlog::Reader;

void check(bool ok)
{
    if (!ok)
        abort();
}

struct Item {
    Reader::Item kind;
    vyrbinlog::DamageKind damage;
    uint64_t offset;
    uint64_t length;
    bool operator==(const Item &o) const
    {
        return kind == o.kind && damage == o.damage && offset == o.offset && length == o.length;
    }
};

// The bytes [0, size) of data, written in chunks to a file the reader reads.
class Feed {
public:
    explicit Feed(const uint8_t *data) : data_(data), fd_(memfd_create("fuzz", MFD_CLOEXEC)) { check(fd_ >= 0); }
    ~Feed() { close(fd_); }
    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;

    // pwrite leaves the file offset to the reader.
    void append(size_t n)
    {
        for (size_t done = 0; done < n;) {
            ssize_t got = pwrite(fd_, data_ + written_ + done, n - done, static_cast<off_t>(written_ + done));
            check(got > 0);
            done += static_cast<size_t>(got);
        }
        written_ += n;
    }
    int fd() const { return fd_; }
    uint64_t written() const { return written_; }

private:
    const uint8_t *data_;
    int fd_;
    uint64_t written_ = 0;
};

// Takes what the reader reports until it returns end, checking each item
// against the bytes written so far, which the items tile from `*at` on.
template <class R> void drain(R &reader, const uint8_t *data, uint64_t written, uint64_t *at, std::vector<Item> *items)
{
    for (;;) {
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        Reader::Item item = reader.next(&rec, &dmg);
        if (item == Reader::Item::record) {
            check(rec.offset == *at);
            check(rec.length == blog_record_len(rec.desc_len, rec.data_len));
            check(rec.offset + rec.length <= written);
            check(data[rec.offset] == BLOG_MAGIC0);
            check(rec.desc == rec.data - rec.desc_len);
            check(memcmp(rec.desc, data + rec.offset + BLOG_HEAD_SIZE, rec.desc_len + rec.data_len) == 0);
            items->push_back({item, vyrbinlog::DamageKind::garbage, rec.offset, rec.length});
            *at += rec.length;
        } else if (item == Reader::Item::damage) {
            check(dmg.offset == *at && dmg.length > 0 && dmg.offset + dmg.length <= written);
            if (dmg.kind == vyrbinlog::DamageKind::truncated)
                check(data[dmg.offset] == BLOG_MAGIC0 && dmg.offset + dmg.length == written);
            items->push_back({item, dmg.kind, dmg.offset, dmg.length});
            *at += dmg.length;
        } else {
            check(item == Reader::Item::end);
            return;
        }
    }
}

std::vector<Item> read_plain(const uint8_t *data, size_t size, uint64_t start)
{
    Feed feed(data);
    feed.append(size);
    check(lseek(feed.fd(), static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start));
    Reader reader(feed.fd(), false, start);
    std::vector<Item> items;
    uint64_t at = start;
    drain(reader, data, size, &at, &items);
    check(at == size && reader.position() == size);
    return items;
}

// Chunk sizes from 1 byte to past the reader's buffer, mostly small.
class Chunks {
public:
    explicit Chunks(uint64_t seed) : state_(seed) {}
    size_t next()
    {
        uint64_t r = mix();
        return 1 + static_cast<size_t>((r >> 8) % (uint64_t{1} << (r % 18)));
    }

private:
    uint64_t mix()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

// settle_sometimes: settles the reader after some of the chunks.
std::vector<Item> read_following(const uint8_t *data, size_t size, uint64_t seed, bool settle_sometimes = false)
{
    Feed feed(data);
    Reader reader(feed.fd(), true);
    Chunks chunks(seed);
    std::vector<Item> items;
    uint64_t at = 0;
    while (feed.written() < size) {
        size_t n = chunks.next();
        feed.append(std::min<size_t>(n, size - feed.written()));
        if (settle_sometimes && n % 4 == 0)
            reader.settle();
        drain(reader, data, feed.written(), &at, &items);
        check(reader.position() == at);
    }
    reader.finish();
    drain(reader, data, size, &at, &items);
    check(at == size && reader.position() == size);
    return items;
}

// Settled at the end, a follower has reported a prefix of the plain read,
// and what it holds back begins with a damaged region.
void check_settled_at_end(const uint8_t *data, size_t size, uint64_t seed, const std::vector<Item> &plain)
{
    Feed feed(data);
    Reader reader(feed.fd(), true);
    Chunks chunks(seed);
    std::vector<Item> items;
    uint64_t at = 0;
    while (feed.written() < size) {
        feed.append(std::min<size_t>(chunks.next(), size - feed.written()));
        drain(reader, data, feed.written(), &at, &items);
    }
    reader.settle();
    drain(reader, data, size, &at, &items);
    check(items.size() <= plain.size() && std::equal(items.begin(), items.end(), plain.begin()));
    check(items.size() == plain.size() || plain[items.size()].kind == Reader::Item::damage);
    reader.finish();
    drain(reader, data, size, &at, &items);
    check(items == plain);
}

// The tool's follower over the input arriving in chunks, on a clock of its
// own that moves a step per look. decide_while_growing: time passes between
// some chunks too, so that it decides on part of the input.
void follow_deciding(const uint8_t *data, size_t size, uint64_t seed, bool decide_while_growing,
                     const std::vector<Item> &plain)
{
    constexpr uint64_t kSettle = 2;
    Feed feed(data);
    vyrtool::FollowReader reader(feed.fd(), true, 0, kSettle);
    Chunks chunks(seed);
    std::vector<Item> items;
    uint64_t at = 0;
    uint64_t now = 0;
    auto look = [&](uint64_t step) {
        now += step;
        if (reader.decide_if_held(now))
            drain(reader, data, feed.written(), &at, &items);
        check(reader.position() == at);
    };
    while (feed.written() < size) {
        size_t n = chunks.next();
        feed.append(std::min<size_t>(n, size - feed.written()));
        drain(reader, data, feed.written(), &at, &items);
        look(decide_while_growing && n % 3 == 0 ? kSettle : 0);
    }
    for (int i = 0; i < 3; i++)
        look(kSettle);
    // What is left ends so near the end that more bytes could change it.
    for (const Item &left : read_plain(data, size, at))
        check(left.offset + left.length + vyrbinlog::detail::kMagicSpan > size);
    reader.finish();
    drain(reader, data, size, &at, &items);
    check(at == size && reader.position() == size);
    if (!decide_while_growing)
        check(items == plain);
}

uint64_t hash(const uint8_t *data, size_t size)
{
    uint64_t h = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 0x100000001B3ULL;
    return h;
}

uint64_t read_both_ways(const uint8_t *data, size_t size)
{
    uint64_t h = hash(data, size);
    std::vector<Item> plain = read_plain(data, size, 0);
    check(read_following(data, size, h) == plain);
    if ((h & 1) != 0)
        check_settled_at_end(data, size, h >> 1, plain);
    else
        read_following(data, size, h >> 1, true);
    follow_deciding(data, size, h >> 2, (h & 2) != 0, plain);
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t h = read_both_ways(data, size);
    // From an offset, the reader must still tile the rest of the input.
    read_plain(data, size, h % (size + 1));
    // Repeated past the reader's buffer, the same bytes cross its refills.
    if (size > 0 && size < 4096 && (data[0] & 0x0F) == 0x0F) {
        std::vector<uint8_t> big(size_t{200} << 10);
        memcpy(big.data(), data, size);
        for (size_t filled = size; filled < big.size(); filled *= 2)
            memcpy(big.data() + filled, big.data(), std::min(filled, big.size() - filled));
        read_both_ways(big.data(), big.size());
    }
    return 0;
}
