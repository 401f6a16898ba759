// Reliability: many writers, several processes, crashes, faults and
// cancellation. Every file is verified with the reader library: each record
// whose push succeeded is found exactly once, whole, in its writer's order,
// and nothing else is found.
#include "binlog_reader.h"
#include "test_util.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace vyrtest {
namespace {

// Each record names its writer and sequence number in its first six bytes
// (description, then payload) and fills the rest with a byte derived from
// both, so a record that was torn or mixed with another cannot pass.
constexpr size_t kIdBytes = 6;

uint8_t pattern(unsigned writer, uint32_t seq)
{
    return static_cast<uint8_t>(seq * 31u + writer * 13u + 1u);
}

struct Sizes {
    unsigned desc;
    unsigned data;
};

Sizes random_sizes(std::mt19937 &rng, unsigned max_data)
{
    Sizes s{static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % (max_data + 1))};
    if (s.desc + s.data < kIdBytes)
        s.data = kIdBytes - s.desc;
    return s;
}

// Builds the record of (writer, seq) into desc and data; returns the push result.
int push_record(unsigned writer, uint32_t seq, Sizes sz, std::vector<uint8_t> *buf)
{
    buf->resize(sz.desc + sz.data);
    uint8_t *b = buf->data();
    b[0] = static_cast<uint8_t>(writer >> 8);
    b[1] = static_cast<uint8_t>(writer);
    for (int i = 0; i < 4; i++)
        b[2 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    memset(b + kIdBytes, pattern(writer, seq), buf->size() - kIdBytes);
    binlog_type t = {static_cast<uint16_t>(writer), reinterpret_cast<const char *>(b), static_cast<uint8_t>(sz.desc)};
    return vyrbinlog_push(&t, reinterpret_cast<const char *>(b + sz.desc), sz.data);
}

struct Found {
    std::map<unsigned, std::vector<uint32_t>> seqs; // per writer, in file order
    size_t records = 0;
    std::vector<vyrbinlog::Damage> damage;
    size_t bad_records = 0; // records whose content does not match their id
};

void verify_into(const std::string &path, Found *f)
{
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    vyrbinlog::Reader reader(fd);
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> expect;
    for (;;) {
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        vyrbinlog::Reader::Item item = reader.next(&rec, &dmg);
        if (item == vyrbinlog::Reader::Item::damage) {
            f->damage.push_back(dmg);
            continue;
        }
        if (item != vyrbinlog::Reader::Item::record)
            break;
        f->records++;
        bytes.assign(rec.desc, rec.desc + rec.desc_len);
        bytes.insert(bytes.end(), rec.data, rec.data + rec.data_len);
        if (bytes.size() < kIdBytes) {
            f->bad_records++;
            continue;
        }
        unsigned writer = static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
        uint32_t seq = blog_get32(bytes.data() + 2);
        expect.assign(bytes.size() - kIdBytes, pattern(writer, seq));
        bool ok = writer == rec.type && memcmp(bytes.data() + kIdBytes, expect.data(), expect.size()) == 0;
        if (!ok) {
            f->bad_records++;
            continue;
        }
        f->seqs[writer].push_back(seq);
    }
    close(fd);
}

bool increasing(const std::vector<uint32_t> &v)
{
    return std::adjacent_find(v.begin(), v.end(), [](uint32_t a, uint32_t b) { return a >= b; }) == v.end();
}

// Verifies three files written by writers whose successful sequence
// numbers are in ok: no damage, nothing foreign, each writer's records in
// order within each file, each successful push found exactly once.
// Returns the number of records found.
size_t expect_each_push_once(const std::string (&files)[3], const std::vector<std::vector<uint32_t>> &ok)
{
    Found per_file[3];
    size_t found_records = 0;
    for (int i = 0; i < 3; i++) {
        verify_into(files[i], &per_file[i]);
        EXPECT_TRUE(per_file[i].damage.empty()) << per_file[i].damage.size() << " damaged regions in " << files[i];
        EXPECT_EQ(per_file[i].bad_records, 0u) << files[i];
        found_records += per_file[i].records;
    }
    size_t pushed = 0;
    for (unsigned w = 0; w < ok.size(); w++) {
        pushed += ok[w].size();
        std::vector<uint32_t> all;
        for (int i = 0; i < 3; i++) {
            const std::vector<uint32_t> &mine = per_file[i].seqs[w];
            EXPECT_TRUE(increasing(mine)) << "writer " << w << " out of order in " << files[i];
            all.insert(all.end(), mine.begin(), mine.end());
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, ok[w]) << "writer " << w << ": records lost or repeated";
    }
    EXPECT_EQ(found_records, pushed);
    return found_records;
}

// 16 writers with random sizes, a thread switching among three files every
// 50 ms, and one calling flush and getfile all the while.
TEST(ReliabilityTest, StressThreadsSwitchingFiles)
{
    TempDir dir;
    const std::string files[3] = {dir.file("a.vbl"), dir.file("b.vbl"), dir.file("c.vbl")};
    ASSERT_EQ(vyrbinlog_setfile(files[0].c_str()), 0);
    constexpr unsigned kWriters = 16;
    constexpr uint32_t kPerWriter = 100; // at least; writers go on until kSwitches
    constexpr int kSwitches = 8;

    std::atomic<bool> done{false};
    std::atomic<int> switches{0}, flushes{0}, flush_failures{0};
    std::thread switcher([&] {
        for (int i = 1; !done; i++) {
            usleep(50000);
            if (vyrbinlog_setfile(files[i % 3].c_str()) == 0)
                switches++;
        }
    });
    std::thread querier([&] {
        char path[4096];
        uint64_t size;
        while (!done) {
            if (vyrbinlog_flush(&size) != 0)
                flush_failures++;
            (void)vyrbinlog_getfile(path, sizeof path, &size);
            flushes++;
        }
    });

    std::vector<std::vector<uint32_t>> ok(kWriters);
    std::atomic<int> failed_pushes{0};
    std::vector<std::thread> writers;
    for (unsigned w = 0; w < kWriters; w++) {
        writers.emplace_back([w, &ok, &failed_pushes, &switches] {
            std::mt19937 rng(1000 + w);
            std::vector<uint8_t> buf;
            for (uint32_t seq = 0; seq < kPerWriter || switches < kSwitches; seq++) {
                Sizes sz = random_sizes(rng, 65535);
                int want = static_cast<int>(blog_record_len(sz.desc, sz.data));
                if (push_record(w, seq, sz, &buf) == want)
                    ok[w].push_back(seq);
                else
                    failed_pushes++;
            }
        });
    }
    for (auto &t : writers)
        t.join();
    done = true;
    switcher.join();
    querier.join();

    EXPECT_EQ(failed_pushes, 0);
    EXPECT_EQ(flush_failures, 0);
    size_t pushed = expect_each_push_once(files, ok);
    EXPECT_GE(switches, kSwitches);
    RecordProperty("records", static_cast<int>(pushed));
    RecordProperty("switches", switches.load());
    RecordProperty("flushes", flushes.load());
}

// Several processes append to one file at once.
TEST(ReliabilityTest, ProcessesShareOneFile)
{
    ASSERT_FRESH_PROCESS(); // the children must not inherit a selected file
    TempDir dir;
    const std::string path = dir.file("shared.vbl");
    constexpr unsigned kProcs = 8;
    constexpr uint32_t kPerProc = 300;
    std::vector<pid_t> kids;
    for (unsigned p = 0; p < kProcs; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (vyrbinlog_setfile(path.c_str()) != 0)
                _exit(10);
            std::mt19937 rng(p);
            std::vector<uint8_t> buf;
            for (uint32_t seq = 0; seq < kPerProc; seq++) {
                Sizes sz = random_sizes(rng, 65535);
                if (push_record(p, seq, sz, &buf) != static_cast<int>(blog_record_len(sz.desc, sz.data)))
                    _exit(11);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    Found found;
    verify_into(path, &found);
    EXPECT_TRUE(found.damage.empty());
    EXPECT_EQ(found.bad_records, 0u);
    EXPECT_EQ(found.records, size_t{kProcs} * kPerProc);
    for (unsigned p = 0; p < kProcs; p++) {
        EXPECT_EQ(found.seqs[p].size(), kPerProc) << "process " << p;
        EXPECT_TRUE(increasing(found.seqs[p])) << "process " << p;
    }
}

// A writer killed with SIGKILL at a random moment: every record whose push
// had returned is in the file, in order; at most the last one is cut, and
// the reader reports it as truncated.
TEST(ReliabilityTest, KilledWriterLosesAtMostTheRecordInFlight)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    std::mt19937 rng(7);
    int cut_trials = 0;
    constexpr int kTrials = 100;
    for (int trial = 0; trial < kTrials; trial++) {
        std::string path = dir.file("crash-" + std::to_string(trial) + ".vbl");
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            if (vyrbinlog_setfile(path.c_str()) != 0)
                _exit(10);
            const uint32_t ready = UINT32_MAX;
            if (write(report[1], &ready, sizeof ready) != sizeof ready)
                _exit(12);
            std::mt19937 crng(static_cast<unsigned>(trial));
            std::vector<uint8_t> buf;
            for (uint32_t seq = 0;; seq++) {
                Sizes sz = random_sizes(crng, 65535);
                if (push_record(0, seq, sz, &buf) != static_cast<int>(blog_record_len(sz.desc, sz.data)))
                    _exit(11);
                // Tell the parent this push returned.
                if (write(report[1], &seq, sizeof seq) != sizeof seq)
                    _exit(12);
            }
        }
        close(report[1]);
        uint32_t seq = 0;
        ASSERT_EQ(read(report[0], &seq, sizeof seq), static_cast<ssize_t>(sizeof seq)); // the file is selected
        ASSERT_EQ(seq, UINT32_MAX);
        usleep(static_cast<useconds_t>(2000 + rng() % 20000));
        kill(pid, SIGKILL);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended on its own: " << st;
        long returned = -1;
        while (read(report[0], &seq, sizeof seq) == sizeof seq)
            returned = seq;
        close(report[0]);

        Found found;
        verify_into(path, &found);
        SCOPED_TRACE("trial " + std::to_string(trial));
        EXPECT_EQ(found.bad_records, 0u);
        const std::vector<uint32_t> &got = found.seqs[0];
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], i) << "records missing or out of order";
        EXPECT_GE(static_cast<long>(got.size()), returned + 1) << "a record whose push returned is missing";
        EXPECT_LE(found.damage.size(), 1u);
        if (!found.damage.empty()) {
            cut_trials++;
            EXPECT_EQ(found.damage[0].kind, vyrbinlog::DamageKind::truncated);
            struct stat st_file;
            ASSERT_EQ(stat(path.c_str(), &st_file), 0);
            EXPECT_EQ(found.damage[0].offset + found.damage[0].length, static_cast<uint64_t>(st_file.st_size));
        }
    }
    RecordProperty("trials", kTrials);
    RecordProperty("trials_with_a_cut_record", cut_trials);
}

// Descriptors exhausted when a new file is opened: -2 with the diagnostic,
// and the previous file stays in use.
TEST(ReliabilityTest, DescriptorExhaustionAtOpenKeepsThePreviousFile)
{
    TempDir dir;
    std::string a = dir.file("a.vbl"), b = dir.file("b.vbl");
    ASSERT_EQ(vyrbinlog_setfile(a.c_str()), 0);
    SoftLimit limit(RLIMIT_NOFILE, 64);
    StderrCapture cap; // needs descriptors of its own
    std::vector<int> hogs;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        hogs.push_back(fd);

    errno = 0;
    int rc = vyrbinlog_setfile(b.c_str());
    int err = errno;
    std::string msg = cap.text();
    for (int fd : hogs)
        close(fd);
    limit.restore();

    EXPECT_EQ(rc, -2);
    EXPECT_EQ(err, EMFILE);
    EXPECT_EQ(msg, "Error, failed to open file '" + b + "': Too many open files\n");
    std::vector<uint8_t> buf;
    EXPECT_EQ(push_record(1, 0, Sizes{0, 10}, &buf), 32);
    Found found;
    verify_into(a, &found);
    EXPECT_EQ(found.records, 1u);
}

// A record that runs into RLIMIT_FSIZE fails with EFBIG; what did fit is
// reported by the reader as one truncated region at the end.
TEST(ReliabilityTest, FileSizeLimitLeavesOnlyATruncatedTail)
{
    signal(SIGXFSZ, SIG_IGN);
    TempDir dir;
    std::string path = dir.file("limit.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    SoftLimit limit(RLIMIT_FSIZE, 100000);
    std::vector<uint8_t> buf;
    int whole = 0, rc;
    errno = 0;
    while ((rc = push_record(0, static_cast<uint32_t>(whole), Sizes{10, 30000}, &buf)) > 0)
        whole++;
    int err = errno;
    limit.restore();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EFBIG);

    Found found;
    verify_into(path, &found);
    EXPECT_EQ(found.records, static_cast<size_t>(whole));
    ASSERT_EQ(found.damage.size(), 1u);
    EXPECT_EQ(found.damage[0].kind, vyrbinlog::DamageKind::truncated);
    EXPECT_EQ(found.damage[0].offset + found.damage[0].length, 100000u);
}

void no_op_handler(int) {}

// Many more writers than a single write keeps busy, so most pushes queue
// behind the writer and go out in shared gather writes: small records (one
// contiguous write each), larger ones (header, payload and pad), file
// switches, and signals without SA_RESTART hitting writers, leaders of a
// shared write included. A push interrupted before anything was written
// fails with EINTR and is made again; everything else must succeed.
TEST(ReliabilityTest, ContendedWritersWithSignalsAndSwitches)
{
    TempDir dir;
    const std::string files[3] = {dir.file("a.vbl"), dir.file("b.vbl"), dir.file("c.vbl")};
    ASSERT_EQ(vyrbinlog_setfile(files[0].c_str()), 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = no_op_handler;
    ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);

    constexpr unsigned kWriters = 24;
    const uint32_t per_writer = emulated() ? 300 : 3000;
    std::atomic<bool> done{false};
    std::atomic<int> switches{0};
    std::thread switcher([&] {
        for (int i = 1; !done; i++) {
            usleep(30000);
            if (vyrbinlog_setfile(files[i % 3].c_str()) == 0)
                switches++;
        }
    });

    std::vector<pthread_t> ids(kWriters);
    std::atomic<unsigned> started{0};
    std::vector<std::vector<uint32_t>> ok(kWriters);
    std::atomic<int> failed{0}, interrupted{0};
    // Writers stay alive until the signaller has stopped, so that it never
    // signals a thread that has ended.
    std::atomic<unsigned> finished{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> writers;
    for (unsigned w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            ids[w] = pthread_self();
            started++;
            std::mt19937 rng(2000 + w);
            std::vector<uint8_t> buf;
            // A third of the writers send records too large to be copied.
            unsigned max_data = w % 3 == 0 ? 4000 : 300;
            for (uint32_t seq = 0; seq < per_writer; seq++) {
                Sizes sz = random_sizes(rng, max_data);
                int want = static_cast<int>(blog_record_len(sz.desc, sz.data));
                int n;
                while ((n = push_record(w, seq, sz, &buf)) == -1 && errno == EINTR)
                    interrupted++;
                if (n == want)
                    ok[w].push_back(seq);
                else
                    failed++;
            }
            finished++;
            while (!release)
                usleep(1000);
        });
    }
    while (started < kWriters)
        usleep(1000);
    std::atomic<bool> writing{true};
    std::thread signaller([&] {
        std::mt19937 rng(7);
        while (writing) {
            pthread_kill(ids[rng() % kWriters], SIGUSR2);
            usleep(100);
        }
    });
    while (finished < kWriters)
        usleep(1000);
    writing = false;
    signaller.join();
    release = true;
    for (auto &t : writers)
        t.join();
    done = true;
    switcher.join();

    EXPECT_EQ(failed, 0);
    size_t pushed = expect_each_push_once(files, ok);
    RecordProperty("records", static_cast<int>(pushed));
    RecordProperty("interrupted", interrupted.load());
    RecordProperty("switches", switches.load());
}

// Writers in contention run into a file size limit: every push that
// succeeded is in the file whole, every other one failed with EFBIG, and the
// file ends in at most one cut record.
TEST(ReliabilityTest, SharedWriteHittingTheSizeLimitFailsOnlyWhatItDidNotWrite)
{
    signal(SIGXFSZ, SIG_IGN);
    TempDir dir;
    std::string path = dir.file("limit.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    constexpr rlim_t kLimit = 300000;
    SoftLimit limit(RLIMIT_FSIZE, kLimit);
    constexpr unsigned kWriters = 16;
    std::vector<std::vector<uint32_t>> ok(kWriters);
    std::atomic<int> wrong_error{0};
    std::vector<std::thread> writers;
    for (unsigned w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            std::mt19937 rng(3000 + w);
            std::vector<uint8_t> buf;
            for (uint32_t seq = 0;; seq++) {
                Sizes sz = random_sizes(rng, 1500);
                int n = push_record(w, seq, sz, &buf);
                if (n == static_cast<int>(blog_record_len(sz.desc, sz.data))) {
                    ok[w].push_back(seq);
                    continue;
                }
                if (n != -1 || errno != EFBIG)
                    wrong_error++;
                break;
            }
        });
    }
    for (auto &t : writers)
        t.join();
    limit.restore();
    EXPECT_EQ(wrong_error, 0);

    Found found;
    verify_into(path, &found);
    size_t pushed = 0;
    for (unsigned w = 0; w < kWriters; w++) {
        pushed += ok[w].size();
        EXPECT_EQ(found.seqs[w], ok[w]) << "writer " << w;
    }
    EXPECT_EQ(found.records, pushed);
    EXPECT_EQ(found.bad_records, 0u);
    ASSERT_LE(found.damage.size(), 1u);
    if (!found.damage.empty()) {
        EXPECT_EQ(found.damage[0].kind, vyrbinlog::DamageKind::truncated);
        EXPECT_EQ(found.damage[0].offset + found.damage[0].length, kLimit);
    }
}

// On a device that is always full, every push of every thread fails with
// ENOSPC, whether it wrote alone or in a shared write.
TEST(ReliabilityTest, FullDeviceFailsEveryContendedPush)
{
    ASSERT_EQ(vyrbinlog_setfile("/dev/full"), 0);
    std::atomic<int> enospc{0}, other{0};
    std::vector<std::thread> writers;
    for (unsigned w = 0; w < 8; w++) {
        writers.emplace_back([&, w] {
            std::vector<uint8_t> buf;
            for (uint32_t seq = 0; seq < 2000; seq++) {
                int n = push_record(w, seq, Sizes{4, 40}, &buf);
                (n == -1 && errno == ENOSPC ? enospc : other)++;
            }
        });
    }
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(enospc, 8 * 2000);
}

struct CancelTarget {
    std::string path; // select this file in a loop; empty: push in a loop
    std::atomic<bool> started{false};
};

void *loop_until_cancelled(void *arg)
{
    auto *t = static_cast<CancelTarget *>(arg);
    std::mt19937 rng(static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
    std::vector<uint8_t> buf;
    t->started = true;
    for (uint32_t seq = 0;; seq++) {
        if (!t->path.empty())
            (void)vyrbinlog_setfile(t->path.c_str());
        else
            (void)push_record(3, seq, random_sizes(rng, 65535), &buf);
        pthread_testcancel();
    }
    return nullptr;
}

// Threads cancelled at random moments inside push and inside setfile: the
// library stays usable, no descriptor leaks, nothing is torn.
TEST(ReliabilityTest, RandomCancellationLeavesTheLibraryUsable)
{
    TempDir dir;
    const std::string files[2] = {dir.file("x.vbl"), dir.file("y.vbl")};
    ASSERT_EQ(vyrbinlog_setfile(files[0].c_str()), 0);
    const int baseline = count_open_fds();
    std::mt19937 rng(99);
    std::vector<uint8_t> buf;
    uint32_t main_seq = 0;
    const int kPushTrials = 200, kSetfileTrials = 12;
    for (int trial = 0; trial < kPushTrials + kSetfileTrials; trial++) {
        CancelTarget target;
        if (trial >= kPushTrials)
            target.path = files[trial % 2];
        pthread_t th;
        ASSERT_EQ(pthread_create(&th, nullptr, loop_until_cancelled, &target), 0);
        while (!target.started)
            usleep(100);
        usleep(static_cast<useconds_t>(rng() % (target.path.empty() ? 3000 : 300000)));
        ASSERT_EQ(pthread_cancel(th), 0);
        void *ret = nullptr;
        ASSERT_EQ(pthread_join(th, &ret), 0);
        ASSERT_EQ(ret, PTHREAD_CANCELED);
        ASSERT_EQ(push_record(4, main_seq++, Sizes{4, 100}, &buf), 124) << "trial " << trial;
        ASSERT_EQ(count_open_fds(), baseline) << "descriptor leak after trial " << trial;
    }
    std::vector<uint32_t> mine;
    for (const std::string &f : files) {
        Found found;
        verify_into(f, &found);
        EXPECT_TRUE(found.damage.empty()) << f;
        EXPECT_EQ(found.bad_records, 0u) << f;
        mine.insert(mine.end(), found.seqs[4].begin(), found.seqs[4].end());
    }
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine.size(), main_seq);
    EXPECT_TRUE(increasing(mine));
}

} // namespace
} // namespace vyrtest
