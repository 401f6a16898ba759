// Records as they land in the file: bytes, lengths, times and errors of push.
#include "test_util.h"

#include <pthread.h>

#include <thread>

namespace vyrtest {
namespace {

// Checks the exact bytes that encoding and pushing produce, from one header in memory to records
// appended by eight threads. The format tests fill a header and compare it with fixed bytes, while
// the push tests select a file in a temporary directory, push, then read the file back and
// compare. The selected file belongs to the process and outlasts a test, so a test that pushes
// successfully first selects its own. Multi-byte fields are big-endian, and a record is a 20-byte
// header, description, payload and zero pad up to a multiple of four.
const Bytes kExampleBytes = {0x56, 0x02, 0x00, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0xBC,
                             0x61, 0x4E, 0x59, 0x52, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x7B,
                             0x41, 0x42, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00};

TEST(FormatTest, HeaderEncodingMatchesWorkedExample)
{
    blog_head h;
    blog_head_fill(&h, 7, 2, 3, 12345678, 1700000000123ULL);
    Bytes rec(reinterpret_cast<uint8_t *>(&h), reinterpret_cast<uint8_t *>(&h) + sizeof h);
    for (uint8_t b : {0x41, 0x42, 0x01, 0x02, 0x03})
        rec.push_back(b);
    // Header, description and payload come to 20 + 2 + 3 = 25 bytes, so the resize adds three zero
    // bytes to reach 28.
    rec.resize(blog_record_len(2, 3), 0);
    EXPECT_EQ(rec, kExampleBytes);

    EXPECT_EQ(blog_head_upmsec(&h), 12345678u);
    EXPECT_EQ(blog_head_utcmsec(&h), 1700000000123ULL);
    EXPECT_EQ(blog_head_log_type(&h), 7u);
    EXPECT_EQ(blog_head_data_len(&h), 3u);
}

TEST(FormatTest, TimesKeepTheirLow48Bits)
{
    blog_head h;
    // Bits 47, 32 and 0 to 2 put something at both ends of the 48-bit field. The top 16 bits are
    // 0x8001, hence the 0x80 and 0x01 expected below.
    const uint64_t t = (1ULL << 47) + (1ULL << 32) + 5;
    // The uptime argument also has bits 48 to 63 set, and these must be dropped without disturbing
    // the rest.
    blog_head_fill(&h, 0, 0, 0, t | (0xFFFFULL << 48), t);
    EXPECT_EQ(blog_head_upmsec(&h), t);
    EXPECT_EQ(blog_head_utcmsec(&h), t);
    EXPECT_EQ(h.upmsec_h[0], 0x80);
    EXPECT_EQ(h.upmsec_h[1], 0x01);
}

TEST(PushTest, WorkedExampleRecordWithRealTimes)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("log").c_str()), 0);

    const char payload[] = {1, 2, 3};
    // Clock readings before and after the push bracket the times stamped in the record, which
    // can't be known in advance.
    uint64_t mono0 = now_ms(CLOCK_MONOTONIC);
    uint64_t utc0 = now_ms(CLOCK_REALTIME);
    // A stale errno shows that a successful push sets it to 0 rather than leaving it alone.
    errno = EAGAIN;
    ASSERT_EQ(vyrbinlog_push(&kExampleType, payload, 3), 28);
    EXPECT_EQ(errno, 0);
    uint64_t mono1 = now_ms(CLOCK_MONOTONIC);
    uint64_t utc1 = now_ms(CLOCK_REALTIME);

    Bytes got = read_file(dir.file("log"));
    // Must stop the test on a short file, because the slices below reach past byte 20.
    ASSERT_EQ(got.size(), 28u);
    // Everything but the two times is fixed.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), Bytes(kExampleBytes.begin(), kExampleBytes.begin() + 6));
    // Bytes 12 and 13 lie between the two six-byte times, at 6 to 11 and 14 to 19.
    EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 14), Bytes(kExampleBytes.begin() + 12, kExampleBytes.begin() + 14));
    EXPECT_EQ(Bytes(got.begin() + 20, got.end()), Bytes(kExampleBytes.begin() + 20, kExampleBytes.end()));

    blog_head h;
    memcpy(&h, got.data(), sizeof h);
    // The record keeps 48 bits of the uptime, so the bounds are masked to match.
    EXPECT_GE(blog_head_upmsec(&h), mono0 & 0xFFFFFFFFFFFFULL);
    EXPECT_LE(blog_head_upmsec(&h), mono1 & 0xFFFFFFFFFFFFULL);
    EXPECT_GE(blog_head_utcmsec(&h), utc0);
    EXPECT_LE(blog_head_utcmsec(&h), utc1);
    EXPECT_NE(blog_head_utcmsec(&h) >> 32, 0u) << "present wall-clock times need the high part";
}

struct SizeCase {
    const char *name;
    bool null_desc;
    unsigned desc_len;
    bool null_data;
    unsigned loglen;
    unsigned want_desc; // description bytes in the record
    unsigned want_data; // payload bytes in the record
    int want_len;       // push result and bytes written
};

// want_len is 20 + want_desc + want_data rounded up to four: the largest record is 20 + 255 +
// 65535 = 65810, padded to 65812. A null pointer makes its length count as 0, so even 100000 is
// accepted with a null payload.
const SizeCase kSizeCases[] = {
    {"empty", false, 0, false, 0, 0, 0, 20},
    {"one payload byte", false, 0, false, 1, 0, 1, 24},
    {"3 desc, 5 payload, no pad", false, 3, false, 5, 3, 5, 28},
    {"2 desc, 2 payload, no pad", false, 2, false, 2, 2, 2, 24},
    {"largest record", false, 255, false, 65535, 255, 65535, 65812},
    {"null description with count 9", true, 9, false, 4, 0, 4, 24},
    {"null payload with length 100", false, 2, true, 100, 2, 0, 24},
    {"null payload with an oversize length", false, 0, true, 100000, 0, 0, 20},
};

TEST(PushTest, LengthsFieldsAndPadForSizes)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("log").c_str()), 0);

    Bytes desc(255), data(65535);
    // Bytes that vary with position make a shifted or misplaced copy show up in the comparison.
    for (size_t i = 0; i < desc.size(); i++)
        desc[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 1);

    unsigned type = 100;
    // Types run from 100 upward, so a record found in the wrong place is recognised by its type.
    for (const SizeCase &c : kSizeCases) {
        binlog_type bt = {static_cast<uint16_t>(type++),
                          c.null_desc ? nullptr : reinterpret_cast<const char *>(desc.data()),
                          static_cast<uint8_t>(c.desc_len)};
        const char *dat = c.null_data ? nullptr : reinterpret_cast<const char *>(data.data());
        EXPECT_EQ(vyrbinlog_push(&bt, dat, c.loglen), c.want_len) << c.name;
    }

    Bytes file = read_file(dir.file("log"));
    std::vector<Record> recs = parse_log(file);
    ASSERT_EQ(recs.size(), std::size(kSizeCases));
    size_t off = 0;
    type = 100;
    for (size_t i = 0; i < recs.size(); i++) {
        const SizeCase &c = kSizeCases[i];
        const Record &r = recs[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.offset, off);
        EXPECT_EQ(r.type, type++);
        EXPECT_EQ(r.desc, Bytes(desc.begin(), desc.begin() + c.want_desc));
        EXPECT_EQ(r.data, Bytes(data.begin(), data.begin() + c.want_data));
        EXPECT_EQ(r.offset % 4, 0u);
        // Offsets are the running sum of push results: the first three records start at 0, 20 and
        // 44. The final sum must equal the file size, which rules out stray bytes at the end.
        off += static_cast<size_t>(c.want_len);
    }
    EXPECT_EQ(file.size(), off);
}

TEST(PushTest, RefusedPushesWriteNothing)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("log").c_str()), 0);
    Bytes big(65536, 0x11);
    const char *dat = reinterpret_cast<const char *>(big.data());

    // 65536 is one more than a 16-bit length can hold. With 4 GiB - 1, adding the header in 32
    // bits would wrap to a small number, and the buffer is far shorter than that, so the refusal
    // has to come before the payload is read.
    struct {
        const char *name;
        const binlog_type *type;
        unsigned len;
    } cases[] = {
        {"null type", nullptr, 3},
        {"payload of 65536 bytes", &kExampleType, 65536},
        {"payload of 4 GiB - 1", &kExampleType, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(vyrbinlog_push(c.type, dat, c.len), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
    }
    EXPECT_EQ(read_file(dir.file("log")).size(), 0u);
}

TEST(PushTest, BeforeAnyFile)
{
    // A file selected earlier in the same process would let the second push succeed instead of
    // failing with EBADF.
    ASSERT_FRESH_PROCESS();
    errno = 0;
    EXPECT_EQ(vyrbinlog_push(nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL) << "a null type is refused before the descriptor is looked at";

    errno = 0;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

// Threads append at once; each record must come out whole and each thread's
// records in the order it pushed them.
TEST(PushTest, ManyThreadsKeepRecordsWholeAndInOrder)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("log").c_str()), 0);
    constexpr int kThreads = 8;
    constexpr uint32_t kPerThread = 3000;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            char desc[16];
            int dlen = snprintf(desc, sizeof desc, "thread-%d", t);
            binlog_type bt = {static_cast<uint16_t>(t), desc, static_cast<uint8_t>(dlen)};
            char buf[600];
            for (uint32_t seq = 0; seq < kPerThread; seq++) {
                // Payloads run from 4 to 600 bytes, the size of buf, then start over: seq 596
                // gives 600 and seq 597 gives 4. The first four bytes hold seq.
                unsigned len = 4 + seq % 597;
                memcpy(buf, &seq, 4);
                memset(buf + 4, 'a' + t, len - 4);
                int want = static_cast<int>(blog_record_len(static_cast<uint32_t>(dlen), len));
                if (vyrbinlog_push(&bt, buf, len) != want) {
                    ADD_FAILURE() << "push failed: " << strerror(errno);
                    return;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();

    std::vector<Record> recs = parse_log(read_file(dir.file("log")));
    // With the gap-free check on seq below, this total means that no thread's record is lost or
    // repeated.
    ASSERT_EQ(recs.size(), size_t{kThreads} * kPerThread);
    uint32_t next[kThreads] = {};
    for (const Record &r : recs) {
        // Guards the index into next, which holds the seq expected from each thread.
        ASSERT_LT(r.type, unsigned{kThreads});
        uint32_t seq;
        memcpy(&seq, r.data.data(), 4);
        ASSERT_EQ(seq, next[r.type]) << "thread " << r.type << " out of order";
        next[r.type]++;
        // The length is recomputed from the stored seq, so a header joined to another record's
        // payload is noticed.
        ASSERT_EQ(r.data.size(), 4 + seq % 597);
        ASSERT_EQ(std::string(r.desc.begin(), r.desc.end()), "thread-" + std::to_string(r.type));
        for (size_t i = 4; i < r.data.size(); i++)
            ASSERT_EQ(r.data[i], 'a' + r.type);
    }
}

} // namespace
} // namespace vyrtest
