// The size cap under load: one thread calls vyrbinlog_rotate_over every
// millisecond while four threads push 20,000 records of 1200 bytes at about
// 24 MB/s in all. Decided on what happened, not on timing: the pushers count
// the bytes of the pushes that have returned, and the rotating thread bounds
// each rotated file by what was counted around the calls that saw it.
#include "binlog_reader.h"
#include "test_util.h"

#include <vyrbinlog/rotate.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using vyrtest::TempDir;

constexpr uint16_t kType = 43;
constexpr size_t kPayload = 1180;
constexpr uint64_t kRecordLen = BLOG_HEAD_SIZE + kPayload;
constexpr unsigned kThreads = 4;
constexpr uint32_t kPerThread = 5000;
constexpr uint64_t kMax = 2u << 20;
constexpr unsigned kKeep = 3;
// 24 MB/s over four threads of 1200-byte records: one record per thread
// every 200 us.
constexpr long kIntervalNs = 200000;

std::string name(const std::string &path, unsigned n)
{
    return n == 0 ? path : path + "." + std::to_string(n);
}

uint64_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The log's files in the directory: path and path.N for any N.
unsigned count_files(const std::string &dir, const std::string &base, bool *beyond_keep)
{
    unsigned n = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d)) {
        std::string f = e->d_name;
        if (f == base) {
            n++;
        } else if (f.compare(0, base.size() + 1, base + ".") == 0) {
            n++;
            if (std::stoul(f.substr(base.size() + 1)) > kKeep)
                *beyond_keep = true;
        }
    }
    closedir(d);
    return n;
}

void add_ns(struct timespec *t, long ns)
{
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec++;
    }
}

struct Pushers {
    std::atomic<uint64_t> completed{0}; // bytes of pushes that have returned
    std::atomic<unsigned> running{kThreads};
    std::atomic<unsigned> failed{0};

    // Pushes on an absolute schedule, so that a thread held up (by a
    // rotation's pause) catches up rather than slowing the whole run.
    void run(uint32_t who)
    {
        static const binlog_type type = {kType, nullptr, 0};
        char payload[kPayload];
        memset(payload, 'r', sizeof payload);
        memcpy(payload, &who, sizeof who);
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (uint32_t seq = 0; seq < kPerThread; seq++) {
            add_ns(&next, kIntervalNs);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            memcpy(payload + sizeof who, &seq, sizeof seq);
            if (vyrbinlog_push(&type, payload, sizeof payload) < 0)
                failed++;
            completed += kRecordLen;
        }
        running--;
    }
};

TEST(RotateLoad, CapHoldsWhileFourThreadsPush24MBps)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    Pushers pushers;
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kThreads; w++)
        threads.emplace_back([&pushers, w] { pushers.run(w); });

    unsigned rotations = 0;
    uint64_t rotated_bytes = 0; // every rotated file's final size
    unsigned most_files = 0;
    bool beyond_keep = false;
    // Bytes completed before the call that found the selected file under
    // the cap (or that created it): whatever the file holds beyond max_bytes
    // arrived after that, and by the end of the call that moved it, except a
    // push per thread whose write went out but which had not yet returned.
    uint64_t before_under = 0;
    for (bool last = false; !last;) {
        last = pushers.running.load() == 0;
        uint64_t before = pushers.completed.load();
        int r = vyrbinlog_rotate_over(path.c_str(), kMax, kKeep);
        uint64_t after = pushers.completed.load();
        ASSERT_GE(r, 0) << strerror(errno);
        ASSERT_NE(r, 2) << "one process: the selected file is always at path";
        if (r == 1) {
            rotations++;
            uint64_t size = size_of(name(path, 1));
            rotated_bytes += size;
            EXPECT_GE(size, kMax);
            EXPECT_LE(size, kMax + (after - before_under) + kThreads * kRecordLen)
                << "rotation " << rotations << ": the file grew past the cap by more than arrived meanwhile";
        }
        before_under = before;
        unsigned files = count_files(dir.path(), "app.vbl", &beyond_keep);
        most_files = std::max(most_files, files);
        ASSERT_LE(files, kKeep + 1) << "after rotation " << rotations;
        ASSERT_FALSE(beyond_keep);
        usleep(1000);
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(pushers.failed.load(), 0u);
    uint64_t total = uint64_t{kThreads} * kPerThread * kRecordLen;
    // Every byte pushed is in exactly one file, rotated (kept or dropped
    // since) or the current one.
    EXPECT_EQ(rotated_bytes + size_of(path), total);
    EXPECT_GT(rotations, kKeep) << "24 MB through a 2 MiB cap: some files were dropped";
    EXPECT_EQ(most_files, kKeep + 1);

    // Whole records only, and for each thread a gap-free run ending with its
    // last record, oldest file first.
    std::map<uint32_t, std::vector<uint32_t>> seqs;
    for (unsigned n = kKeep + 1; n-- > 0;) {
        std::string f = name(path, n);
        EXPECT_LE(size_of(f), kMax + total) << f;
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << f;
        vyrbinlog::Reader reader(fd);
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        vyrbinlog::Reader::Item item;
        while ((item = reader.next(&rec, &dmg)) != vyrbinlog::Reader::Item::end) {
            ASSERT_EQ(item, vyrbinlog::Reader::Item::record) << f << ": damage at " << dmg.offset;
            ASSERT_EQ(rec.type, kType);
            ASSERT_EQ(rec.data_len, kPayload);
            uint32_t who;
            uint32_t seq;
            memcpy(&who, rec.data, sizeof who);
            memcpy(&seq, rec.data + sizeof who, sizeof seq);
            ASSERT_LT(who, kThreads);
            seqs[who].push_back(seq);
        }
        close(fd);
    }
    for (uint32_t w = 0; w < kThreads; w++) {
        const std::vector<uint32_t> &v = seqs[w];
        ASSERT_FALSE(v.empty()) << "thread " << w;
        EXPECT_EQ(v.back(), kPerThread - 1) << "thread " << w;
        for (size_t i = 1; i < v.size(); i++)
            ASSERT_EQ(v[i], v[i - 1] + 1) << "thread " << w << ": a gap or a repeat";
    }
}

} // namespace
