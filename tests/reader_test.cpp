// The reader against damaged files: which records survive and which regions
// are reported, for a table of damage done to a small log.
#include "binlog_reader.h"
#include "log_fixture.h"
#include "test_util.h"

#include <functional>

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

std::vector<Item> read_all(const std::string &path, bool follow = false)
{
    std::vector<Item> items;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Reader reader(fd, follow);
    for (;;) {
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        Reader::Item it = reader.next(&rec, &dmg);
        if (it == Reader::Item::record)
            items.push_back({'R', rec.offset, rec.length});
        else if (it == Reader::Item::damage)
            items.push_back({dmg.kind == DamageKind::truncated ? 'T' : 'G', dmg.offset, dmg.length});
        else
            break;
    }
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

// A payload may hold the magic pattern; such a record is still accepted when
// the next record follows it or the file ends with it.
TEST_F(ReaderDamageTest, MagicPatternInsidePayloadIsNotDamage)
{
    std::string tricky(20, 'x');
    tricky[2] = 0x56;
    tricky[14] = 0x59;
    tricky[15] = 0x52;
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
