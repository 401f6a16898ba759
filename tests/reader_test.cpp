// The reader against damaged files: which records survive and which regions
// are reported, for a table of damage done to a small log; and a follower
// that sees a file grow, holds back what more data could change, and reports
// what it held once the writer is idle.
#include "binlog_reader.h"
#include "log_fixture.h"
#include "read_ahead.h"
#include "test_util.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <sched.h>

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

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The sample log and the damage done to a copy of its bytes. Offsets are
// those of the bytes as they are when the verb is applied.
class SampleLog {
public:
    const LogBuilder &log() const { return log_; }
    const Bytes &bytes() const { return bytes_; }
    size_t start(size_t record) const { return log_.offsets[record]; }
    size_t length(size_t record) const { return log_.lengths[record]; }

    void cut_end(size_t n) { bytes_.resize(bytes_.size() - n); }
    void insert_bytes(size_t off, const Bytes &b) { bytes_.insert(bytes_.begin() + as_diff(off), b.begin(), b.end()); }
    void remove_range(size_t off, size_t len) { bytes_.erase(bytes_.begin() + as_diff(off), bytes_.begin() + as_diff(off + len)); }
    void flip_byte(size_t off) { bytes_[off] ^= 0xFF; }
    void set_byte(size_t off, uint8_t value) { bytes_[off] = value; }
    void zero_range(size_t off, size_t len) { std::fill_n(bytes_.begin() + as_diff(off), len, 0); }

private:
    static std::ptrdiff_t as_diff(size_t n) { return static_cast<std::ptrdiff_t>(n); }

    LogBuilder log_ = sample();
    Bytes bytes_ = log_.bytes;
};

const uint8_t kJunk[] = {'j', 'u', 'n', 'k', '!', '!', '!'};

Bytes junk()
{
    return Bytes(std::begin(kJunk), std::end(kJunk));
}

struct DamageCase {
    const char *name;
    void (*damage)(SampleLog &);
    std::vector<Item> (*expect)(const LogBuilder &);
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr DamageCase kDamageCases[] = {
    {"Clean", [](SampleLog &) {}, [](const LogBuilder &b) { return records(b, 0, 5); }},
    {"LastRecordCutShort",
     [](SampleLog &s) { s.cut_end(5); },
     [](const LogBuilder &b) { return cat({records(b, 0, 4), {{'T', b.offsets[4], b.lengths[4] - 5}}}); }},
    {"CutInsideTheLastHeader",
     [](SampleLog &s) { s.cut_end(s.length(4) - 10); },
     [](const LogBuilder &b) { return cat({records(b, 0, 4), {{'T', b.offsets[4], 10}}}); }},
    {"JunkInsertedBetweenRecords",
     [](SampleLog &s) { s.insert_bytes(s.start(2), junk()); },
     [](const LogBuilder &b) {
         return cat({records(b, 0, 2), {{'G', b.offsets[2], sizeof kJunk}}, records(b, 2, 5, static_cast<int64_t>(sizeof kJunk))});
     }},
    {"FirstMagicByteFlipped",
     [](SampleLog &s) { s.flip_byte(s.start(2)); },
     [](const LogBuilder &b) { return cat({records(b, 0, 2), {{'G', b.offsets[2], b.lengths[2]}}, records(b, 3, 5)}); }},
    {"MiddleMagicByteZeroed",
     [](SampleLog &s) { s.zero_range(s.start(2) + BLOG_MAGIC1_OFFSET, 1); },
     [](const LogBuilder &b) { return cat({records(b, 0, 2), {{'G', b.offsets[2], b.lengths[2]}}, records(b, 3, 5)}); }},
    {"BlockOfTwoRecordsZeroed",
     [](SampleLog &s) { s.zero_range(s.start(1), s.start(3) - s.start(1)); },
     [](const LogBuilder &b) { return cat({records(b, 0, 1), {{'G', b.offsets[1], b.offsets[3] - b.offsets[1]}}, records(b, 3, 5)}); }},
    {"RecordTornInTheMiddleMoreRecordsAfter",
     [](SampleLog &s) { s.remove_range(s.start(2) + 10, s.length(2) - 10); },
     [](const LogBuilder &b) { return cat({records(b, 0, 2), {{'G', b.offsets[2], 10}}, records(b, 3, 5, 10 - static_cast<int64_t>(b.lengths[2]))}); }},
    {"OtherBytesBeforeTheFirstRecord",
     [](SampleLog &s) { s.insert_bytes(0, {'h', 'e', 'l', 'l', 'o'}); },
     [](const LogBuilder &b) { return cat({{{'G', 0, 5}}, records(b, 0, 5, 5)}); }},
    {"NonZeroPadByte",
     [](SampleLog &s) { s.set_byte(s.start(1) + s.length(1) - 1, 1); },
     [](const LogBuilder &b) { return cat({records(b, 0, 1), {{'G', b.offsets[1], b.lengths[1]}}, records(b, 2, 5)}); }},
    {"JunkAtTheEnd",
     [](SampleLog &s) { s.insert_bytes(s.bytes().size(), junk()); },
     [](const LogBuilder &b) { return cat({records(b, 0, 5), {{'G', b.bytes.size(), sizeof kJunk}}}); }},
    {"ClaimedLengthPastTheEnd",
     [](SampleLog &s) { s.set_byte(s.start(4) + 3, 0xFF); },
     [](const LogBuilder &b) { return cat({records(b, 0, 4), {{'T', b.offsets[4], b.lengths[4]}}}); }},
};

std::string case_name(const ::testing::TestParamInfo<DamageCase> &info)
{
    return info.param.name;
}

class DamagedSample : public ::testing::TestWithParam<DamageCase> {
protected:
    TempDir dir;
};

TEST_P(DamagedSample, ReportsRecordsAndRegions)
{
    const DamageCase &c = GetParam();
    SampleLog s;
    c.damage(s);
    std::string path = dir.file("case.vbl");
    write_file(path, s.bytes());
    std::vector<Item> got = read_all(path);
    EXPECT_EQ(got, c.expect(s.log()));
    expect_tiles(got, s.bytes().size());
}

// Everything a record says, as text, so that two reads compare in full.
std::string describe(const vyrbinlog::Record &r)
{
    return std::to_string(r.offset) + " " + std::to_string(r.length) + " " + std::to_string(r.type) + " " +
           std::to_string(r.mono_ms) + " " + std::to_string(r.utc_ms) + " " +
           std::string(reinterpret_cast<const char *>(r.desc), r.desc_len) + "|" +
           std::string(reinterpret_cast<const char *>(r.data), r.data_len);
}

std::string describe(const vyrbinlog::Damage &d)
{
    return std::string(vyrbinlog::damage_name(d.kind)) + " " + std::to_string(d.offset) + " " +
           std::to_string(d.length);
}

// The whole file, through next() alone or, with loaded_first, through
// each_loaded() before every next(); the position after each item too.
// With ahead, the reader reads ahead on a thread of its own, as check and
// stats have it do; after_first runs once the first item is reported.
std::vector<std::string> read_described(const std::string &path, bool loaded_first, bool ahead = false,
                                        const std::function<void()> &after_first = {})
{
    std::vector<std::string> out;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Reader reader(fd);
    if (ahead)
        reader.read_ahead();
    for (;;) {
        if (out.size() == 1 && after_first)
            after_first();
        if (loaded_first)
            reader.each_loaded([&](const vyrbinlog::Record &r) {
                out.push_back(describe(r) + " @" + std::to_string(reader.position()));
                return true;
            });
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        Reader::Item it = reader.next(&rec, &dmg);
        if (it == Reader::Item::record)
            out.push_back(describe(rec) + " @" + std::to_string(reader.position()));
        else if (it == Reader::Item::damage)
            out.push_back(describe(dmg) + " @" + std::to_string(reader.position()));
        else
            break;
    }
    close(fd);
    return out;
}

// The loop over records already loaded reports, field for field and in the
// same order, what next() alone reports, damage and all.
TEST_P(DamagedSample, LoadedRecordsMatchNext)
{
    const DamageCase &c = GetParam();
    SampleLog s;
    c.damage(s);
    std::string path = dir.file("case.vbl");
    write_file(path, s.bytes());
    std::vector<std::string> plain = read_described(path, false);
    EXPECT_EQ(read_described(path, true), plain);
    EXPECT_FALSE(plain.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedSample, ::testing::ValuesIn(kDamageCases), case_name);

class ReaderDamageTest : public ::testing::Test {
protected:
    TempDir dir;
};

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
    EXPECT_EQ(read_described(dir.file("big.vbl"), true), read_described(dir.file("big.vbl"), false));
}

// Many small records of every pad length across several buffer loads: the
// loop over loaded records stops and resumes at each load's end.
TEST_F(ReaderDamageTest, LoadedRecordsMatchNextAcrossLoads)
{
    LogBuilder b;
    for (unsigned i = 0; i < 30000; i++)
        b.add(i % 7, std::string(i % 5, 'd'), std::string(i % 41, static_cast<char>('a' + i % 26)));
    write_file(dir.file("many.vbl"), b.bytes);
    std::vector<std::string> plain = read_described(dir.file("many.vbl"), false);
    EXPECT_EQ(plain.size(), 30000u);
    EXPECT_EQ(read_described(dir.file("many.vbl"), true), plain);
}

// Some megabytes of records of every size up to the largest, with garbage,
// torn records and a damaged region larger than a read-ahead block among
// them, and a record cut at the end: every kind of item lies across a
// block's boundary somewhere.
Bytes mixed_log(size_t size)
{
    Bytes out;
    uint32_t seed = 7;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    auto record = [&](size_t data_len) {
        LogBuilder b;
        b.add(rnd(16), std::string(rnd(8) == 0 ? 255 : rnd(6), 'd'), std::string(data_len, static_cast<char>('a' + rnd(26))));
        return b.bytes;
    };
    while (out.size() < size) {
        uint32_t what = rnd(100);
        Bytes piece;
        if (what < 70) {
            piece = record(rnd(100));
        } else if (what < 90) {
            piece = record(rnd(5000));
        } else if (what < 96) {
            piece = record(65535);
        } else if (what < 98) {
            piece = record(rnd(3000)); // torn: cut, and followed by more records
            piece.resize(rnd(static_cast<uint32_t>(piece.size())));
        } else if (what < 99) {
            piece.assign(1 + rnd(3000), 0x56); // garbage that looks like the first magic byte
        } else {
            piece.assign(vyrbinlog::ReadAhead::kBlock + 4096, 0);
        }
        out.insert(out.end(), piece.begin(), piece.end());
    }
    Bytes cut = record(3000);
    out.insert(out.end(), cut.begin(), cut.begin() + 1000);
    return out;
}

// The number of threads of this process.
size_t thread_count()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n - 2; // . and ..
}

bool several_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// A reader that reads ahead on a thread of its own reports, field for field,
// what a plain read reports, whatever lies across the boundaries of its
// blocks; with one processor to run on, it reads as a plain reader does.
TEST_F(ReaderDamageTest, ReadingAheadReportsWhatAPlainReadReports)
{
    Bytes file = mixed_log(12u << 20);
    std::string path = dir.file("mixed.vbl");
    write_file(path, file);
    std::vector<std::string> plain = read_described(path, false);
    ASSERT_GT(plain.size(), 1000u);
    // An emulator or a sanitizer may run threads of its own (a sanitizer's
    // may start with the first thread made): the reader's is one more.
    const size_t before = thread_count();
    size_t threads = 0;
    for (bool loaded_first : {false, true}) {
        SCOPED_TRACE(loaded_first ? "each_loaded, then next" : "next alone");
        EXPECT_EQ(read_described(path, loaded_first, true, [&] { threads = thread_count(); }), plain);
        if (several_processors())
            EXPECT_GT(threads, before);
        else
            EXPECT_EQ(threads, before);
    }
}

// A file cut or grown while a reader reads it ahead ends where a plain read
// ends: the thread is at most its ring of blocks ahead, so after the first
// item a cut at 5 MiB and an append from 5 MiB on are seen in full.
TEST_F(ReaderDamageTest, ReadingAheadSeesAFileCutOrGrownWhileItReads)
{
    Bytes file = mixed_log(9u << 20);
    const size_t at = (5u << 20) + 7;
    Bytes head(file.begin(), file.begin() + static_cast<long>(at));
    std::string path = dir.file("changing.vbl");
    std::string want_path = dir.file("want.vbl");
    write_file(want_path, head);
    std::vector<std::string> cut = read_described(want_path, true);
    write_file(want_path, file);
    std::vector<std::string> whole = read_described(want_path, true);

    write_file(path, file);
    EXPECT_EQ(read_described(path, true, true, [&] { EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(at)), 0); }),
              cut);
    write_file(path, head);
    EXPECT_EQ(read_described(path, true, true,
                             [&] {
                                 int fd = open(path.c_str(), O_WRONLY | O_APPEND);
                                 ASSERT_GE(fd, 0);
                                 EXPECT_EQ(write(fd, file.data() + at, file.size() - at),
                                           static_cast<ssize_t>(file.size() - at));
                                 close(fd);
                             }),
              whole);
}

// A failed read is reported as an error, and the reader keeps its errno for
// later calls whatever errno holds by then.
TEST_F(ReaderDamageTest, KeepsTheErrorOfAFailedRead)
{
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    Reader reader(fd);
    EXPECT_EQ(reader.error(), 0);
    vyrbinlog::Record rec;
    vyrbinlog::Damage dmg;
    EXPECT_EQ(reader.next(&rec, &dmg), Reader::Item::error);
    EXPECT_EQ(reader.error(), EISDIR);
    errno = ENOENT;
    EXPECT_EQ(reader.next(&rec, &dmg), Reader::Item::error);
    EXPECT_EQ(reader.error(), EISDIR);
    close(fd);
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
    void settle()
    {
        reader_.settle();
        look();
    }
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

// A record whose last payload byte is magic0: whether a magic begins there
// depends on bytes after the record.
LogBuilder magic0_at_the_end()
{
    LogBuilder b;
    b.add(1, "", "abcV");
    return b;
}

struct FollowInput {
    std::string name;
    Bytes bytes;
};

void PrintTo(const FollowInput &in, std::ostream *os)
{
    *os << in.name;
}

// Every damage case, and inputs where the end of the data leaves a record
// undecided: what arrives later makes or breaks it.
std::vector<FollowInput> follow_inputs()
{
    std::vector<FollowInput> out;
    for (const DamageCase &c : kDamageCases) {
        SampleLog s;
        c.damage(s);
        out.push_back({c.name, s.bytes()});
    }
    LogBuilder tricky;
    tricky.add(1, "", magic_payload());
    out.push_back({"MagicInsideARecordThenJunk", joined({tricky.bytes, junk()})});
    out.push_back({"MagicInsideARecordThenARecord", joined({tricky.bytes, sample().bytes})});

    // The last byte of the payload may begin a magic whose other bytes come
    // after the record.
    Bytes after(20, 'x');
    after[11] = 0x59;
    after[12] = 0x52;
    out.push_back({"MagicAcrossTheEndOfARecord", joined({magic0_at_the_end().bytes, after})});
    out.push_back({"MagicByteAtTheEndOfARecordThenARecord", joined({magic0_at_the_end().bytes, sample().bytes})});
    out.push_back({"MagicByteAtTheEndOfTheLastRecord", joined({sample().bytes, magic0_at_the_end().bytes})});
    out.push_back({"MagicInsideTheLastRecord", joined({sample().bytes, tricky.bytes})});
    // After damage, a magic whose header claims more than the file holds:
    // a follower cannot tell it from a record still being written.
    Bytes claim = magic0_at_the_end().bytes;
    claim[1] = 0xFF;
    out.push_back({"DamageThenAClaimPastTheEndThenARecord", joined({junk(), claim, magic0_at_the_end().bytes})});

    LogBuilder big;
    std::string payload(65535, 'p');
    big.add(1, "big", payload).add(2, "big", payload);
    Bytes magic_like(150u << 10, 0x56);
    out.push_back({"LargeDamageBetweenLargeRecords", joined({big.bytes, magic_like, big.bytes, Bytes(5000, 0)})});
    return out;
}

std::string input_name(const ::testing::TestParamInfo<FollowInput> &info)
{
    return info.param.name;
}

class FollowedInChunks : public ::testing::TestWithParam<FollowInput> {
protected:
    // The items of a plain read of the whole input.
    std::vector<Item> plain_read()
    {
        std::string whole = dir.file("whole.vbl");
        write_file(whole, GetParam().bytes);
        std::vector<Item> want = read_all(whole);
        expect_tiles(want, GetParam().bytes.size());
        return want;
    }

    TempDir dir;
};

bool is_prefix(const std::vector<Item> &part, const std::vector<Item> &whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A follower fed the input in chunks reports, once finished, exactly what a
// plain read of the whole input reports, and before that only a prefix of it.
TEST_P(FollowedInChunks, MatchesPlainRead)
{
    const Bytes &bytes = GetParam().bytes;
    std::vector<Item> want = plain_read();
    const std::vector<std::vector<size_t>> chunkings = {{1}, {2, 5}, {13}, {64, 1, 300}, {4096}, {65636}, {SIZE_MAX}};
    for (const std::vector<size_t> &chunks : chunkings) {
        SCOPED_TRACE("chunks from " + std::to_string(chunks[0]));
        GrowingFile f(dir.file("grow.vbl"));
        for (size_t done = 0, i = 0; done < bytes.size(); i++) {
            size_t n = std::min(chunks[i % chunks.size()], bytes.size() - done);
            f.append(bytes.data() + done, n);
            done += n;
            f.look();
            ASSERT_TRUE(is_prefix(f.items(), want)) << "at " << done;
        }
        f.finish();
        EXPECT_EQ(f.items(), want);
    }
}

// Settled once the whole input is there, a follower holds back no record but
// after damage at the end (a cut record among it), and finish() then reports
// what a plain read reports.
TEST_P(FollowedInChunks, SettledAtTheEndHoldsOnlyDamage)
{
    const Bytes &bytes = GetParam().bytes;
    std::vector<Item> want = plain_read();
    for (size_t chunk : {size_t{1}, size_t{13}, SIZE_MAX}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        GrowingFile f(dir.file("grow.vbl"));
        for (size_t done = 0; done < bytes.size();) {
            size_t n = std::min(chunk, bytes.size() - done);
            f.append(bytes.data() + done, n);
            done += n;
            f.look();
        }
        f.settle();
        ASSERT_TRUE(is_prefix(f.items(), want));
        if (f.items().size() < want.size()) {
            EXPECT_NE(want[f.items().size()].kind, 'R') << want[f.items().size()];
        }
        f.finish();
        EXPECT_EQ(f.items(), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FollowedInChunks, ::testing::ValuesIn(follow_inputs()), input_name);

// A complete record at the end that a follower holds back for bytes not yet
// written: what it holds, what settle() then reports, and what it reports
// once the rest is written and it finishes.
struct SettleCase {
    const char *name;
    Bytes head;               // written before settling
    std::vector<Item> before; // reported before settle()
    std::vector<Item> after;  // reported once settled
    Bytes rest;               // written after settling
    std::vector<Item> last;   // reported once finished
};

void PrintTo(const SettleCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<SettleCase> settle_cases()
{
    LogBuilder edge = magic0_at_the_end();
    LogBuilder tricky;
    tricky.add(1, "", magic_payload());
    LogBuilder next = sample();
    const uint64_t e = edge.bytes.size();
    const uint64_t t = tricky.bytes.size();
    const uint64_t j = sizeof kJunk;
    const Item edge_rec{'R', 0, e};
    const Bytes next_head(next.bytes.begin(), next.bytes.begin() + 5);
    const Bytes next_rest(next.bytes.begin() + 5, next.bytes.end());
    return {
        {"MagicByteInTheLastBytes", edge.bytes, {}, {edge_rec}, next.bytes, cat({{edge_rec}, records(next, 0, 5, static_cast<int64_t>(e))})},
        {"WholeMagicInside", tricky.bytes, {}, {{'R', 0, t}}, next.bytes, cat({{{'R', 0, t}}, records(next, 0, 5, static_cast<int64_t>(t))})},
        // The record is decided; the cut one after it stays held back.
        {"MagicByteThenACutRecord", joined({edge.bytes, next_head}), {}, {edge_rec}, next_rest,
         cat({{edge_rec}, records(next, 0, 5, static_cast<int64_t>(e))})},
        // The damage before the record ends where the record begins.
        {"DamageThenTheRecord", joined({junk(), edge.bytes}), {}, {{'G', 0, j}, {'R', j, e}}, {},
         {{'G', 0, j}, {'R', j, e}}},
        // Settled, the record is reported although what follows shows it
        // torn: the magic beginning at its last byte is a record's, which
        // a plain read reports instead.
        {"LaterDataShowsItTorn", edge.bytes, {}, {edge_rec}, Bytes(next.bytes.begin() + 1, next.bytes.end()),
         cat({{edge_rec, {'G', e, next.offsets[1] - 1}}, records(next, 1, 5, static_cast<int64_t>(e) - 1)})},
    };
}

std::string settle_name(const ::testing::TestParamInfo<SettleCase> &info)
{
    return info.param.name;
}

class Settling : public ::testing::TestWithParam<SettleCase> {
protected:
    TempDir dir;
};

TEST_P(Settling, ReportsTheHeldRecord)
{
    const SettleCase &c = GetParam();
    GrowingFile f(dir.file("settle.vbl"));
    f.append(c.head);
    f.look();
    f.look();
    EXPECT_EQ(f.items(), c.before);
    f.settle();
    EXPECT_EQ(f.items(), c.after);
    f.append(c.rest);
    f.finish();
    EXPECT_EQ(f.items(), c.last);
    expect_tiles(f.items(), f.size());
}

INSTANTIATE_TEST_SUITE_P(Table, Settling, ::testing::ValuesIn(settle_cases()), settle_name);

// settle() leaves a cut record and damage at the end held back, and lasts
// only until the reader reports the end: a record held back after that
// waits for the next settle().
TEST_F(ReaderDamageTest, SettleHoldsCutRecordsAndDamageAndLastsOneLook)
{
    SampleLog cut;
    cut.cut_end(5);
    GrowingFile f(dir.file("settle.vbl"));
    f.append(cut.bytes());
    f.settle();
    EXPECT_EQ(f.items(), records(cut.log(), 0, 4));
    EXPECT_EQ(f.position(), cut.start(4));

    const Bytes zeros(64, 0);
    f.append(cut.log().bytes.data() + cut.bytes().size(), 5);
    f.append(zeros);
    f.settle();
    EXPECT_EQ(f.items(), records(cut.log(), 0, 5));
    EXPECT_EQ(f.position(), cut.log().bytes.size());

    LogBuilder edge = magic0_at_the_end();
    f.append(edge.bytes);
    f.settle();
    const uint64_t at = cut.log().bytes.size() + zeros.size();
    const std::vector<Item> settled = cat({records(cut.log(), 0, 5), {{'G', cut.log().bytes.size(), zeros.size()}},
                                           records(edge, 0, 1, static_cast<int64_t>(at))});
    EXPECT_EQ(f.items(), settled);

    f.append(edge.bytes);
    f.look();
    f.look();
    EXPECT_EQ(f.items(), settled);
    f.settle();
    EXPECT_EQ(f.items(), cat({settled, records(edge, 0, 1, static_cast<int64_t>(at + edge.bytes.size()))}));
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
