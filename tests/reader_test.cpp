// The reader against damaged files: which records survive and which regions
// are reported, for a table of damage done to a small log.
#include "binlog_reader.h"
#include "log_fixture.h"
#include "test_util.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vyrtest {
namespace {

using vyrbinlog::DamageKind;
using vyrbinlog::Reader;

// One reported item: a record at an offset, or a damaged region.
struct Item {
    char kind; // 'R' record, 'G' garbage, 'T' truncated
    uint64_t offset;
    uint64_t length;
    bool operator==(const Item &o) const { return kind == o.kind && offset == o.offset && length == o.length; }
};

std::ostream &operator<<(std::ostream &os, const Item &it)
{
    return os << it.kind << "@" << it.offset << "+" << it.length;
}

// Appends what the reader reports until it returns end (or error).
Reader::Item drain(Reader &reader, std::vector<Item> *items)
{
    for (;;) {
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        Reader::Item it = reader.next(&rec, &dmg);
        if (it == Reader::Item::record)
            items->push_back({'R', rec.offset, rec.length});
        else if (it == Reader::Item::damage)
            items->push_back({dmg.kind == DamageKind::truncated ? 'T' : 'G', dmg.offset, dmg.length});
        else
            return it;
    }
}

std::vector<Item> read_all(const std::string &path, bool follow = false)
{
    std::vector<Item> items;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Reader reader(fd, follow);
    EXPECT_EQ(drain(reader, &items), Reader::Item::end);
    close(fd);
    return items;
}

// Every byte belongs to exactly one item, in order.
void expect_tiles(const std::vector<Item> &items, uint64_t size)
{
    uint64_t at = 0;
    for (const Item &it : items) {
        EXPECT_EQ(it.offset, at) << it;
        at = it.offset + it.length;
    }
    EXPECT_EQ(at, size);
}

LogBuilder sample()
{
    LogBuilder b;
    b.add(1, "AB", "abc");       // 28
    b.add(2, "", "x");           // 24
    b.add(3, "desc", "payload!"); // 32
    b.add(4, "", "");            // 20
    b.add(5, "Z", "0123456789"); // 32
    return b;
}

std::vector<Item> records(const LogBuilder &b, size_t from, size_t to, int64_t shift = 0)
{
    std::vector<Item> out;
    for (size_t i = from; i < to; i++)
        out.push_back({'R', static_cast<uint64_t>(static_cast<int64_t>(b.offsets[i]) + shift), b.lengths[i]});
    return out;
}

std::vector<Item> cat(std::initializer_list<std::vector<Item>> parts)
{
    std::vector<Item> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct DamageCase {
    const char *name;
    std::function<void(Bytes &, const LogBuilder &)> damage;
    std::function<std::vector<Item>(const LogBuilder &)> expect;
};

const std::string kJunk = "junk!!!";

const DamageCase kCases[] = {
    {"clean", [](Bytes &, const LogBuilder &) {}, [](const LogBuilder &b) { return records(b, 0, 5); }},
    {"last record cut short",
     [](Bytes &f, const LogBuilder &) { f.resize(f.size() - 5); },
     [](const LogBuilder &b) { return cat({records(b, 0, 4), {{'T', b.offsets[4], b.lengths[4] - 5}}}); }},
    {"cut inside the last header",
     [](Bytes &f, const LogBuilder &b) { f.resize(b.offsets[4] + 10); },
     [](const LogBuilder &b) { return cat({records(b, 0, 4), {{'T', b.offsets[4], 10}}}); }},
    {"junk inserted between records",
     [](Bytes &f, const LogBuilder &b) { f.insert(f.begin() + static_cast<long>(b.offsets[2]), kJunk.begin(), kJunk.end()); },
     [](const LogBuilder &b) {
         return cat({records(b, 0, 2), {{'G', b.offsets[2], kJunk.size()}}, records(b, 2, 5, static_cast<int64_t>(kJunk.size()))});
     }},
    {"first magic byte flipped",
     [](Bytes &f, const LogBuilder &b) { f[b.offsets[2]] ^= 0xFF; },
     [](const LogBuilder &b) { return cat({records(b, 0, 2), {{'G', b.offsets[2], b.lengths[2]}}, records(b, 3, 5)}); }},
    {"middle magic byte flipped",
     [](Bytes &f, const LogBuilder &b) { f[b.offsets[2] + 12] = 0; },
     [](const LogBuilder &b) { return cat({records(b, 0, 2), {{'G', b.offsets[2], b.lengths[2]}}, records(b, 3, 5)}); }},
    {"block of two records zeroed",
     [](Bytes &f, const LogBuilder &b) { std::fill(f.begin() + static_cast<long>(b.offsets[1]), f.begin() + static_cast<long>(b.offsets[3]), 0); },
     [](const LogBuilder &b) { return cat({records(b, 0, 1), {{'G', b.offsets[1], b.offsets[3] - b.offsets[1]}}, records(b, 3, 5)}); }},
    {"record torn in the middle, more records after",
     [](Bytes &f, const LogBuilder &b) {
         Bytes tail(f.begin() + static_cast<long>(b.offsets[3]), f.end());
         f.resize(b.offsets[2] + 10);
         f.insert(f.end(), tail.begin(), tail.end());
     },
     [](const LogBuilder &b) { return cat({records(b, 0, 2), {{'G', b.offsets[2], 10}}, records(b, 3, 5, 10 - static_cast<int64_t>(b.lengths[2]))}); }},
    {"other bytes before the first record",
     [](Bytes &f, const LogBuilder &) { f.insert(f.begin(), {'h', 'e', 'l', 'l', 'o'}); },
     [](const LogBuilder &b) { return cat({{{'G', 0, 5}}, records(b, 0, 5, 5)}); }},
    {"non-zero pad byte",
     [](Bytes &f, const LogBuilder &b) { f[b.offsets[1] + b.lengths[1] - 1] = 1; },
     [](const LogBuilder &b) { return cat({records(b, 0, 1), {{'G', b.offsets[1], b.lengths[1]}}, records(b, 2, 5)}); }},
    {"junk at the end",
     [](Bytes &f, const LogBuilder &) { f.insert(f.end(), kJunk.begin(), kJunk.end()); },
     [](const LogBuilder &b) { return cat({records(b, 0, 5), {{'G', b.bytes.size(), kJunk.size()}}}); }},
    {"claimed length past the end",
     [](Bytes &f, const LogBuilder &b) { f[b.offsets[4] + 3] = 0xFF; },
     [](const LogBuilder &b) { return cat({records(b, 0, 4), {{'T', b.offsets[4], b.lengths[4]}}}); }},
};

class ReaderDamageTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ReaderDamageTest, ReportsRecordsAndRegions)
{
    for (const DamageCase &c : kCases) {
        SCOPED_TRACE(c.name);
        LogBuilder b = sample();
        Bytes file = b.bytes;
        c.damage(file, b);
        std::string path = dir.file("case.vbl");
        write_file(path, file);
        std::vector<Item> got = read_all(path);
        EXPECT_EQ(got, c.expect(b));
        expect_tiles(got, file.size());
    }
}

// A payload holding the record magic pattern at offset 2.
std::string magic_payload()
{
    std::string p(20, 'x');
    p[2] = 0x56;
    p[14] = 0x59;
    p[15] = 0x52;
    return p;
}

// A payload may hold the magic pattern; such a record is still accepted when
// the next record follows it or the file ends with it.
TEST_F(ReaderDamageTest, MagicPatternInsidePayloadIsNotDamage)
{
    std::string tricky = magic_payload();
    LogBuilder b;
    b.add(1, "", tricky).add(2, "", tricky);
    write_file(dir.file("t.vbl"), b.bytes);
    EXPECT_EQ(read_all(dir.file("t.vbl")), records(b, 0, 2));
}

// Regions and records that straddle the reader's buffer, and a damaged region
// larger than it.
TEST_F(ReaderDamageTest, LargeFilesAndLargeDamage)
{
    LogBuilder b;
    std::string big(65535, 'p');
    for (int i = 0; i < 40; i++)
        b.add(static_cast<unsigned>(i), "big", big);
    Bytes file = b.bytes;
    Bytes junk(3u << 20, 0x56); // magic-like bytes everywhere, none a record
    file.insert(file.begin() + static_cast<long>(b.offsets[20]), junk.begin(), junk.end());
    write_file(dir.file("big.vbl"), file);

    std::vector<Item> got = read_all(dir.file("big.vbl"));
    EXPECT_EQ(got, cat({records(b, 0, 20), {{'G', b.offsets[20], junk.size()}},
                        records(b, 20, 40, static_cast<int64_t>(junk.size()))}));
    expect_tiles(got, file.size());
}

TEST_F(ReaderDamageTest, FollowWaitsForACutRecord)
{
    LogBuilder b = sample();
    std::string path = dir.file("grow.vbl");
    size_t cut = b.offsets[4] + 7;
    write_file(path, Bytes(b.bytes.begin(), b.bytes.begin() + static_cast<long>(cut)));

    int fd = open(path.c_str(), O_RDONLY);
    Reader reader(fd, true);
    vyrbinlog::Record rec;
    vyrbinlog::Damage dmg;
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(reader.next(&rec, &dmg), Reader::Item::record);
    EXPECT_EQ(reader.next(&rec, &dmg), Reader::Item::end);
    EXPECT_EQ(reader.next(&rec, &dmg), Reader::Item::end);

    int wfd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(wfd, b.bytes.data() + cut, b.bytes.size() - cut), static_cast<ssize_t>(b.bytes.size() - cut));
    close(wfd);
    ASSERT_EQ(reader.next(&rec, &dmg), Reader::Item::record);
    EXPECT_EQ(rec.offset, b.offsets[4]);
    EXPECT_EQ(rec.type, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data), rec.data_len), "0123456789");
    EXPECT_EQ(reader.next(&rec, &dmg), Reader::Item::end);
    close(fd);
}

// A file that grows while a follow-mode reader looks at it between appends.
class GrowingFile {
public:
    explicit GrowingFile(const std::string &path)
        : wfd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), rfd_(open(path.c_str(), O_RDONLY)),
          reader_(rfd_, true)
    {
        EXPECT_GE(wfd_, 0) << path;
        EXPECT_GE(rfd_, 0) << path;
    }
    ~GrowingFile()
    {
        close(wfd_);
        close(rfd_);
    }
    GrowingFile(const GrowingFile &) = delete;
    GrowingFile &operator=(const GrowingFile &) = delete;

    void append(const uint8_t *p, size_t n)
    {
        ASSERT_EQ(write(wfd_, p, n), static_cast<ssize_t>(n));
        size_ += n;
    }
    void append(const Bytes &b) { append(b.data(), b.size()); }
    // Takes in everything the reader reports until it finds no more.
    void look() { EXPECT_EQ(drain(reader_, &items_), Reader::Item::end); }
    void finish()
    {
        reader_.finish();
        look();
    }
    const std::vector<Item> &items() const { return items_; }
    uint64_t size() const { return size_; }
    uint64_t position() const { return reader_.position(); }

private:
    int wfd_;
    int rfd_;
    Reader reader_;
    std::vector<Item> items_;
    uint64_t size_ = 0;
};

// Damage that reaches the end while following is held back over several
// looks and appends, and reported once a record follows it or at finish().
TEST_F(ReaderDamageTest, FollowHoldsDamageAtTheEndAcrossLooks)
{
    LogBuilder b = sample();
    const Bytes zeros(4096, 0);
    GrowingFile f(dir.file("zeros.vbl"));
    f.append(b.bytes);
    f.append(zeros);
    f.look();
    EXPECT_EQ(f.items(), records(b, 0, 5));
    EXPECT_EQ(f.position(), b.bytes.size());
    f.look();
    f.append(zeros);
    f.look();
    EXPECT_EQ(f.items(), records(b, 0, 5));
    EXPECT_EQ(f.position(), b.bytes.size());

    LogBuilder more;
    more.add(6, "after", "zeros").add(7, "", "");
    uint64_t at = f.size();
    f.append(more.bytes);
    f.append(zeros);
    f.look();
    f.look();
    EXPECT_EQ(f.items(), cat({records(b, 0, 5), {{'G', b.bytes.size(), 2 * zeros.size()}},
                              records(more, 0, 2, static_cast<int64_t>(at))}));
    EXPECT_EQ(f.position(), at + more.bytes.size());

    f.finish();
    EXPECT_EQ(f.items(), read_all(dir.file("zeros.vbl")));
    EXPECT_EQ(f.items().back(), (Item{'G', at + more.bytes.size(), zeros.size()}));
    EXPECT_EQ(f.position(), f.size());
}

struct FollowInput {
    std::string name;
    Bytes bytes;
};

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every damage case, and inputs where the end of the data leaves a record
// undecided: what arrives later makes or breaks it.
std::vector<FollowInput> follow_inputs()
{
    std::vector<FollowInput> out;
    for (const DamageCase &c : kCases) {
        LogBuilder b = sample();
        Bytes file = b.bytes;
        c.damage(file, b);
        out.push_back({c.name, file});
    }
    const Bytes junk(kJunk.begin(), kJunk.end());
    LogBuilder tricky;
    tricky.add(1, "", magic_payload());
    out.push_back({"magic inside a record, then junk", joined({tricky.bytes, junk})});
    out.push_back({"magic inside a record, then a record", joined({tricky.bytes, sample().bytes})});

    // The last byte of the payload may begin a magic whose other bytes come
    // after the record.
    LogBuilder edge;
    edge.add(1, "", "abcV");
    Bytes after(20, 'x');
    after[11] = 0x59;
    after[12] = 0x52;
    out.push_back({"magic across the end of a record", joined({edge.bytes, after})});
    out.push_back({"magic byte at the end of a record, then a record", joined({edge.bytes, sample().bytes})});

    LogBuilder big;
    std::string payload(65535, 'p');
    big.add(1, "big", payload).add(2, "big", payload);
    Bytes magic_like(150u << 10, 0x56);
    out.push_back({"large damage between large records", joined({big.bytes, magic_like, big.bytes, Bytes(5000, 0)})});
    return out;
}

// A follower fed the input in chunks reports, once finished, exactly what a
// plain read of the whole input reports, and before that only a prefix of it.
TEST_F(ReaderDamageTest, FollowerInChunksMatchesPlainRead)
{
    const std::vector<std::vector<size_t>> chunkings = {{1}, {2, 5}, {13}, {64, 1, 300}, {4096}, {65636}, {SIZE_MAX}};
    for (const FollowInput &in : follow_inputs()) {
        std::string whole = dir.file("whole.vbl");
        write_file(whole, in.bytes);
        std::vector<Item> want = read_all(whole);
        expect_tiles(want, in.bytes.size());
        for (const std::vector<size_t> &chunks : chunkings) {
            SCOPED_TRACE(in.name + ", chunks from " + std::to_string(chunks[0]));
            GrowingFile f(dir.file("grow.vbl"));
            for (size_t done = 0, i = 0; done < in.bytes.size(); i++) {
                size_t n = std::min(chunks[i % chunks.size()], in.bytes.size() - done);
                f.append(in.bytes.data() + done, n);
                done += n;
                f.look();
                ASSERT_LE(f.items().size(), want.size());
                ASSERT_TRUE(std::equal(f.items().begin(), f.items().end(), want.begin())) << "at " << done;
            }
            f.finish();
            EXPECT_EQ(f.items(), want);
        }
    }
}

// A reader given a start offset reads from the descriptor's position and
// reports file offsets.
TEST_F(ReaderDamageTest, StartsAtAnOffset)
{
    LogBuilder b = sample();
    std::string path = dir.file("start.vbl");
    write_file(path, b.bytes);
    struct Case {
        uint64_t start;
        std::vector<Item> want;
    };
    const Case cases[] = {
        {0, records(b, 0, 5)},
        {b.offsets[2], records(b, 2, 5)},
        {b.offsets[2] + 3, cat({{{'G', b.offsets[2] + 3, b.lengths[2] - 3}}, records(b, 3, 5)})},
        {b.offsets[4] + 4, {{'G', b.offsets[4] + 4, b.lengths[4] - 4}}},
        {b.bytes.size(), {}},
    };
    for (bool follow : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE((follow ? "follow from " : "from ") + std::to_string(c.start));
            int fd = open(path.c_str(), O_RDONLY);
            ASSERT_EQ(lseek(fd, static_cast<off_t>(c.start), SEEK_SET), static_cast<off_t>(c.start));
            Reader reader(fd, follow, c.start);
            EXPECT_EQ(reader.position(), c.start);
            std::vector<Item> got;
            EXPECT_EQ(drain(reader, &got), Reader::Item::end);
            if (follow) {
                reader.finish();
                EXPECT_EQ(drain(reader, &got), Reader::Item::end);
            }
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(reader.position(), b.bytes.size());
            close(fd);
        }
    }
}

// What the library writes, the reader reads back field by field.
TEST_F(ReaderDamageTest, ReadsWhatTheLibraryWrote)
{
    std::string path = dir.file("lib.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    const binlog_type t = {42, "desc", 4};
    for (unsigned len : {0u, 1u, 2u, 3u, 4u, 65535u})
        ASSERT_GT(vyrbinlog_push(&t, std::string(len, 'q').c_str(), len), 0);

    int fd = open(path.c_str(), O_RDONLY);
    Reader reader(fd);
    vyrbinlog::Record rec;
    vyrbinlog::Damage dmg;
    for (unsigned len : {0u, 1u, 2u, 3u, 4u, 65535u}) {
        ASSERT_EQ(reader.next(&rec, &dmg), Reader::Item::record);
        EXPECT_EQ(rec.type, 42);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.desc), rec.desc_len), "desc");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data), rec.data_len), std::string(len, 'q'));
    }
    EXPECT_EQ(reader.next(&rec, &dmg), Reader::Item::end);
    close(fd);
}

} // namespace
} // namespace vyrtest
