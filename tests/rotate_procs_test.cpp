// Several processes log to one path, each calling vyrbinlog_rotate_over
// after every push from several threads, with a small cap and a small keep
// so that files are dropped all the time. What must hold, whatever the
// timing:
//  - no call fails: no ETIMEDOUT (a lock held only for renames is never
//    held for 2 s) and no other error;
//  - no byte is pushed into a file after it was dropped beyond keep: this
//    test holds every file of the log open from when it appears and notes
//    its size when its last name goes; a file that grows after that took
//    records that nobody will ever read;
//  - the files kept hold, for every writer that has records in them, a
//    gap-free run of its records ending with its last one, each whole;
//  - no file is rotated under the cap: one crossing rotates once.
// How far over the cap a file goes depends on timing (a rotation waits
// while the file it would drop is still selected somewhere): bench/
// rotate_bench --procs measures it. So does how many files a given number
// of records fills before they are dropped: each writer pushes at least
// its share, and goes on until this test has seen files dropped (or up to
// a bound), so that the case drops files on a busy machine too.
#include "binlog_reader.h"
#include "test_util.h"

#include <vyrbinlog/rotate.h>

#include <sys/mman.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using vyrtest::TempDir;

constexpr uint16_t kType = 44;
constexpr size_t kPayload = 1180;
constexpr uint64_t kRecordLen = BLOG_HEAD_SIZE + kPayload;
constexpr unsigned kMaxThreads = 8;
constexpr unsigned kDropsWanted = 3; // files this test must see dropped
constexpr uint32_t kMoreAtMost = 40; // times per_thread a writer goes on for them

std::string name(const std::string &path, unsigned n)
{
    return n == 0 ? path : path + "." + std::to_string(n);
}

struct ChildReport {
    uint32_t pushed;
    uint32_t push_failed;
    uint32_t rotated;
    uint32_t reselected;
    uint32_t timed_out;
    uint32_t failed; // other errors of vyrbinlog_rotate_over
    uint32_t last[kMaxThreads]; // each thread's records pushed
};

struct Case {
    const char *what;
    unsigned procs;
    unsigned threads;
    uint64_t max_bytes;
    unsigned keep;
    uint32_t per_thread;
};

// One writer process: selects path, then each thread pushes its records
// and checks the cap after every one.
[[noreturn]] void writer(const Case &c, const std::string &path, unsigned proc, int out,
                         const std::atomic<int> *enough)
{
    ChildReport rep = {};
    std::atomic<uint32_t> pushed{0}, push_failed{0}, rotated{0}, reselected{0}, timed_out{0}, failed{0};
    if (vyrbinlog_setfile(path.c_str()) != 0)
        _exit(3);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < c.threads; t++)
        threads.emplace_back([&, t] {
            static const binlog_type type = {kType, nullptr, 0};
            uint32_t who = proc * 100 + t;
            char payload[kPayload];
            memset(payload, 'a' + static_cast<int>(who % 26), sizeof payload);
            memcpy(payload, &who, sizeof who);
            uint32_t seq = 0;
            for (; seq < c.per_thread * kMoreAtMost; seq++) {
                if (seq >= c.per_thread && enough->load() != 0)
                    break;
                memcpy(payload + sizeof who, &seq, sizeof seq);
                if (vyrbinlog_push(&type, payload, sizeof payload) < 0)
                    push_failed++;
                pushed++;
                int r = vyrbinlog_rotate_over(path.c_str(), c.max_bytes, c.keep);
                if (r < 0 && errno == ETIMEDOUT)
                    timed_out++;
                else if (r < 0)
                    failed++;
                rotated += r == 1;
                reselected += r == 2;
            }
            rep.last[t] = seq;
        });
    for (std::thread &th : threads)
        th.join();
    rep.pushed = pushed.load();
    rep.push_failed = push_failed.load();
    rep.rotated = rotated.load();
    rep.reselected = reselected.load();
    rep.timed_out = timed_out.load();
    rep.failed = failed.load();
    ssize_t n = write(out, &rep, sizeof rep);
    _exit(n == static_cast<ssize_t>(sizeof rep) ? 0 : 4);
}

// Holds every file of the log open from when it appears at one of the
// names, and notes each one's size when its last name goes.
class Watcher {
public:
    Watcher(std::string path, unsigned keep) : path_(std::move(path)), keep_(keep) {}
    ~Watcher()
    {
        for (auto &f : files_)
            close(f.second.fd);
    }
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    void poll()
    {
        uint64_t named = 0;
        for (unsigned n = 0; n <= keep_; n++) {
            struct stat st;
            std::string f = name(path_, n);
            if (stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            named += static_cast<uint64_t>(st.st_size);
            if (files_.count(st.st_ino) != 0)
                continue;
            int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat fst;
            if (fd < 0 || fstat(fd, &fst) != 0 || fst.st_ino != st.st_ino) {
                if (fd >= 0)
                    close(fd);
                continue; // moved on meanwhile; seen at the next name
            }
            files_[st.st_ino] = File{fd, false, 0};
        }
        most_named_ = std::max(most_named_, named);
        for (auto &f : files_) {
            struct stat st;
            if (!f.second.dropped && fstat(f.second.fd, &st) == 0 && st.st_nlink == 0) {
                f.second.dropped = true;
                f.second.size_at_drop = static_cast<uint64_t>(st.st_size);
            }
        }
    }

    // Bytes that reached dropped files after they were dropped, and how
    // many files were dropped.
    uint64_t written_after_drop(unsigned *dropped) const
    {
        uint64_t after = 0;
        *dropped = 0;
        for (const auto &f : files_) {
            struct stat st;
            if (!f.second.dropped || fstat(f.second.fd, &st) != 0)
                continue;
            (*dropped)++;
            after += static_cast<uint64_t>(st.st_size) - f.second.size_at_drop;
        }
        return after;
    }
    uint64_t most_named() const { return most_named_; }
    size_t files_seen() const { return files_.size(); }
    unsigned dropped() const
    {
        unsigned n = 0;
        for (const auto &f : files_)
            n += f.second.dropped;
        return n;
    }

private:
    struct File {
        int fd;
        bool dropped;
        uint64_t size_at_drop;
    };
    std::string path_;
    unsigned keep_;
    std::map<ino_t, File> files_;
    uint64_t most_named_ = 0;
};

void run_case(const Case &c)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    ASSERT_LE(c.threads, kMaxThreads);
    // Set once this test has seen enough files dropped; shared with the
    // writers forked below.
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto *enough = new (shared) std::atomic<int>(0);
    std::vector<pid_t> pids;
    std::vector<int> pipes;
    for (unsigned p = 0; p < c.procs; p++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            writer(c, path, p, fds[1], enough);
        }
        close(fds[1]);
        pids.push_back(pid);
        pipes.push_back(fds[0]);
    }
    Watcher watch(path, c.keep);
    unsigned running = c.procs;
    std::vector<int> status(c.procs, -1);
    while (running > 0) {
        watch.poll();
        if (watch.dropped() >= kDropsWanted)
            enough->store(1);
        usleep(200);
        for (unsigned p = 0; p < c.procs; p++) {
            if (status[p] != -1)
                continue;
            int st = 0;
            if (waitpid(pids[p], &st, WNOHANG) == pids[p]) {
                status[p] = st;
                running--;
            }
        }
    }
    watch.poll();

    ChildReport total = {};
    uint64_t shares = 0;
    std::map<uint32_t, uint32_t> pushed_by; // writer thread: its records
    for (unsigned p = 0; p < c.procs; p++) {
        EXPECT_TRUE(WIFEXITED(status[p]) && WEXITSTATUS(status[p]) == 0) << "writer " << p << " status " << status[p];
        ChildReport rep = {};
        EXPECT_EQ(read(pipes[p], &rep, sizeof rep), static_cast<ssize_t>(sizeof rep));
        close(pipes[p]);
        for (unsigned t = 0; t < c.threads; t++) {
            pushed_by[p * 100 + t] = rep.last[t];
            shares += rep.last[t];
        }
        total.pushed += rep.pushed;
        total.push_failed += rep.push_failed;
        total.rotated += rep.rotated;
        total.reselected += rep.reselected;
        total.timed_out += rep.timed_out;
        total.failed += rep.failed;
    }
    unsigned dropped = 0;
    uint64_t after_drop = watch.written_after_drop(&dropped);
    std::printf("%s: %u rotations, %u re-selections, %u files dropped, %llu bytes after a drop, "
                "%u ETIMEDOUT, most on disk under the names %.2f x (keep+1) x max\n",
                c.what, total.rotated, total.reselected, dropped, static_cast<unsigned long long>(after_drop),
                total.timed_out, static_cast<double>(watch.most_named()) / static_cast<double>((c.keep + 1) * c.max_bytes));
    munmap(shared, sizeof(std::atomic<int>));
    EXPECT_EQ(total.pushed, shares);
    for (const auto &w : pushed_by)
        EXPECT_GE(w.second, c.per_thread) << "writer " << w.first;
    EXPECT_EQ(total.push_failed, 0u);
    EXPECT_EQ(total.timed_out, 0u) << "calls that waited 2 s for the lock and gave up";
    EXPECT_EQ(total.failed, 0u);
    EXPECT_GE(dropped, kDropsWanted) << "the case must drop files to mean anything";
    EXPECT_EQ(after_drop, 0u) << "bytes pushed into files after they were dropped: records lost";

    // The kept files: whole records, and per writer a gap-free run that
    // ends with its last record. No file rotated under the cap (twice for
    // one crossing).
    std::map<uint32_t, std::vector<uint32_t>> seqs;
    for (unsigned n = c.keep + 1; n-- > 0;) {
        std::string f = name(path, n);
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        if (n > 0) {
            EXPECT_GE(static_cast<uint64_t>(st.st_size), c.max_bytes) << f << " was rotated under the cap";
        }
        vyrbinlog::Reader reader(fd);
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        vyrbinlog::Reader::Item item;
        while ((item = reader.next(&rec, &dmg)) != vyrbinlog::Reader::Item::end) {
            ASSERT_EQ(item, vyrbinlog::Reader::Item::record) << f << ": damage at " << dmg.offset;
            ASSERT_EQ(rec.data_len, kPayload);
            uint32_t who;
            uint32_t seq;
            memcpy(&who, rec.data, sizeof who);
            memcpy(&seq, rec.data + sizeof who, sizeof seq);
            seqs[who].push_back(seq);
        }
        close(fd);
    }
    for (unsigned p = 0; p < c.procs; p++)
        for (unsigned t = 0; t < c.threads; t++) {
            uint32_t who = p * 100 + t;
            // A writer done early may have had all its files dropped since;
            // the newest file it wrote to goes last.
            const std::vector<uint32_t> &v = seqs[who];
            if (v.empty())
                continue;
            EXPECT_EQ(v.back(), pushed_by[who] - 1) << "writer " << who;
            for (size_t i = 1; i < v.size(); i++)
                ASSERT_EQ(v[i], v[i - 1] + 1) << "writer " << who << ": a gap or a repeat in the kept files";
        }
}

TEST(RotateProcs, SeveralProcessesLoseNothingAndNeverWaitForGood)
{
    ASSERT_FRESH_PROCESS();
    const Case cases[] = {
        {"4 processes x 4 threads, 64 KiB, keep 1", 4, 4, 64u << 10, 1, 150},
        {"8 processes x 2 threads, 128 KiB, keep 2", 8, 2, 128u << 10, 2, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_case(c);
    }
}

} // namespace
