// dump -F --cursor-file as a shipper runs it, tortured: a writer thread of
// this process pushes numbered records while the main thread, on a random
// schedule, rotates the log (vyrbinlog_rotate; logrotate's create, with the
// application selecting the new file some time later as it does on SIGHUP;
// or logrotate's copytruncate) and kills the follower with SIGKILL and
// starts it again from its cursor, also between a rename and the
// application's reopening. Decided on what was printed, not on timing:
//
//   rotation, create   every record is printed, at least once; each run of
//                      the follower prints records in the order written,
//                      and no damage;
//   copytruncate       of the records in the file between two truncations,
//                      those printed are the first ones, without a gap (the
//                      rest, which the follower had not read when the file
//                      was truncated, is only in the copy), but for those
//                      a run printed before it went back to lower ones;
//                      every record written after the last truncation is
//                      printed.
//
// VYRBINLOG_TORTURE_SEED=N repeats a schedule (each failure says its seed).
#include "test_util.h"
#include "tool_process.h"
#include "tool_run.h"

#include <vyrbinlog/rotate.h>

#include <atomic>
#include <climits>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace vyrtest {
namespace {

constexpr unsigned kKeep = 100;     // more than the rotations: no file is removed
constexpr int kSteps = 40;          // actions of the schedule
constexpr long kIntervalNs = 200000; // 5000 records a second

enum class Rotation { library, create, copytruncate };

// One thread pushing records whose payloads are their numbers, eight digits.
class Writer {
public:
    Writer() : thread_([this] { run(); }) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer() { stop(); }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    uint32_t started() const { return started_; } // pushes begun
    uint32_t done() const { return done_; }       // pushes returned
    bool failed() const { return failed_; }

private:
    void run()
    {
        static const binlog_type type = {1, nullptr, 0};
        struct timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        for (uint32_t seq = 0; !stop_; seq++) {
            char payload[16];
            (void)snprintf(payload, sizeof payload, "%08u", seq);
            started_ = seq + 1;
            if (vyrbinlog_push(&type, payload, 8) < 0)
                failed_ = true;
            done_ = seq + 1;
            at.tv_nsec += kIntervalNs;
            if (at.tv_nsec >= 1000000000L) {
                at.tv_nsec -= 1000000000L;
                at.tv_sec++;
            }
            (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> started_{0};
    std::atomic<uint32_t> done_{0};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// A printed line in brief, "@OFFSET 00000123", as the record's number; -1
// for damage.
long seq_of(const std::string &brief_line)
{
    if (brief_line.find(" damaged ") != std::string::npos)
        return -1;
    return std::stol(brief_line.substr(brief_line.find(' ') + 1));
}

class FollowTorture : public ToolFixture {
protected:
    void SetUp() override
    {
        const char *s = getenv("VYRBINLOG_TORTURE_SEED");
        seed_ = s != nullptr ? static_cast<unsigned>(std::stoul(s)) : std::random_device()();
        rng_.seed(seed_);
        path_ = dir.file("app.vbl");
        cursor_ = dir.file("app.cursor");
    }

    unsigned seed_ = 0;
    std::mt19937 rng_;
    std::string path_;
    std::string cursor_;
    unsigned rotated_ = 0; // files rotated so far: path.1 ... path.rotated_

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string rotated(unsigned n) const { return path_ + "." + std::to_string(n); }

    // As logrotate does first: path.N to path.(N+1), ..., path.1 to path.2.
    void shift_rotated()
    {
        for (unsigned n = rotated_; n >= 1; n--)
            ASSERT_EQ(rename(rotated(n).c_str(), rotated(n + 1).c_str()), 0);
        rotated_++;
    }

    // logrotate's copytruncate. *before: pushes returned before the
    // truncation; *after: pushes begun by its end.
    void copy_truncate(const Writer &w, uint32_t *before, uint32_t *after)
    {
        shift_rotated();
        write_file(rotated(1), read_file(path_));
        *before = w.done();
        ASSERT_EQ(truncate(path_.c_str(), 0), 0);
        *after = w.started();
    }

    void torture(Rotation how);

    // The first and last record of each file, for a failure's message.
    std::string files() const
    {
        std::string f;
        for (unsigned n = 0; n <= rotated_; n++) {
            std::string p = n == 0 ? path_ : rotated(n);
            Lines l = briefs(lines(run_tool({"dump", "-o", "json", p}).out));
            struct stat st = {};
            (void)stat(p.c_str(), &st);
            f += "\n" + p + " ino " + std::to_string(st.st_ino) + ": " +
                 (l.empty() ? std::string("empty") : l.front() + " ... " + l.back());
        }
        return f;
    }
};

struct FollowerRun {
    std::unique_ptr<ToolProcess> tool;
    std::vector<std::string> out; // briefs
};

// What each run printed, for a failure's message: its first and last
// record, and what it said on standard error.
std::string history(const std::vector<FollowerRun> &runs)
{
    std::string h;
    for (const FollowerRun &r : runs)
        h += "\nrun: " + (r.out.empty() ? std::string("nothing") : r.out.front() + " ... " + r.out.back()) + " " +
             r.tool->err();
    return h;
}

void FollowTorture::torture(Rotation how)
{
    SCOPED_TRACE("VYRBINLOG_TORTURE_SEED=" + std::to_string(seed_));
    ASSERT_EQ(vyrbinlog_setfile(path_.c_str()), 0);
    Writer writer;
    std::vector<std::string> args = {"dump", "-F", "-o", "json", "--cursor-file", cursor_, path_};
    std::vector<FollowerRun> runs;
    auto take = [&runs](int ms) {
        Lines got = runs.back().tool->lines(SIZE_MAX, ms);
        for (const std::string &l : briefs(got))
            runs.back().out.push_back(l);
    };
    auto start = [&] {
        runs.emplace_back();
        runs.back().tool = std::make_unique<ToolProcess>(args);
    };
    // copytruncate: where the records written between two truncations begin
    // and end (those of [after, before) of the next), as Writer counts them.
    std::vector<std::pair<uint32_t, uint32_t>> truncations;
    int reopen_in = -1; // create: steps until the application selects the new file
    start();
    // The first follower has the first file open once it has printed from
    // it: one started after a rotation reads from the file at the name.
    for (int i = 0; i < kWaitMs / 50 && runs.back().out.empty(); i++)
        take(50);
    ASSERT_FALSE(runs.back().out.empty()) << "the first follower printed nothing";
    for (int step = 0; step < kSteps; step++) {
        take(pick(10, 120));
        if (reopen_in >= 0 && reopen_in-- == 0) {
            ASSERT_EQ(vyrbinlog_setfile(path_.c_str()), 0);
        }
        int action = pick(0, 9);
        if (action < 3) {
            if (how == Rotation::library) {
                ASSERT_EQ(vyrbinlog_rotate(path_.c_str(), kKeep), 0);
                rotated_++;
            } else if (how == Rotation::create) {
                shift_rotated();
                ASSERT_EQ(rename(path_.c_str(), rotated(1).c_str()), 0);
                write_file(path_, {});
                if (reopen_in < 0)
                    reopen_in = pick(0, 4);
            } else {
                uint32_t before = 0;
                uint32_t after = 0;
                copy_truncate(writer, &before, &after);
                truncations.emplace_back(before, after);
            }
        } else if (action < 6) {
            runs.back().tool->stop(SIGKILL);
            take(0);
            if (pick(0, 1) == 1)
                (void)poll(nullptr, 0, pick(0, 150));
            start();
        }
    }
    if (reopen_in >= 0) {
        ASSERT_EQ(vyrbinlog_setfile(path_.c_str()), 0);
    }
    writer.stop();
    ASSERT_FALSE(writer.failed());
    const uint32_t total = writer.done();
    ASSERT_EQ(writer.started(), total);
    // Wait for the last record (a deadline, not a measure).
    for (int i = 0; i < 6 * kWaitMs / 50; i++) {
        if (!runs.back().out.empty() && seq_of(runs.back().out.back()) == static_cast<long>(total - 1))
            break;
        take(50);
    }
    runs.back().tool->stop();
    take(0);

    // in_order: printed, and not before a lower record in the same run. A
    // follower that reads a file copied, truncated and refilled at its old
    // offset before it sees the truncation prints records of the middle of
    // the new contents, then reads them again from the start.
    std::vector<bool> printed(total);
    std::vector<bool> in_order(total);
    for (size_t r = 0; r < runs.size(); r++) {
        SCOPED_TRACE("run " + std::to_string(r));
        long prev = -1;
        long lowest_after = LONG_MAX;
        for (auto l = runs[r].out.rbegin(); l != runs[r].out.rend(); ++l) {
            long seq = seq_of(*l);
            if (seq >= 0 && seq < static_cast<long>(total) && seq < lowest_after)
                in_order[static_cast<size_t>(seq)] = true;
            if (seq >= 0 && seq < lowest_after)
                lowest_after = seq;
        }
        for (const std::string &l : runs[r].out) {
            long seq = seq_of(l);
            if (how != Rotation::copytruncate) {
                ASSERT_GE(seq, 0) << l << ": damage";
                ASSERT_GT(seq, prev) << l << ": out of order";
            }
            ASSERT_LT(seq, static_cast<long>(total)) << l;
            if (seq >= 0)
                printed[static_cast<size_t>(seq)] = true;
            prev = seq;
        }
        if (how != Rotation::copytruncate) {
            EXPECT_EQ(runs[r].tool->err(), "");
        }
    }
    // The records that must all be printed, and for copytruncate the
    // stretches of which a first part must be.
    uint32_t must_from = 0;
    for (const auto &t : truncations) {
        uint32_t gap = must_from;
        while (gap < t.first && in_order[gap])
            gap++;
        for (uint32_t s = gap; s < t.first; s++)
            ASSERT_FALSE(in_order[s]) << "record " << s << " printed after record " << gap
                                      << " was not, in the same stretch between truncations" << history(runs);
        must_from = t.second;
    }
    for (uint32_t s = must_from; s < total; s++)
        ASSERT_TRUE(printed[s]) << "record " << s << " of " << total << " was not printed ("
                                << truncations.size() << " truncations, " << runs.size() << " runs)"
                                << history(runs) << files();
}

TEST_F(FollowTorture, RotationByTheLibrary) { torture(Rotation::library); }
TEST_F(FollowTorture, LogrotateCreateAndReopen) { torture(Rotation::create); }
TEST_F(FollowTorture, LogrotateCopytruncate) { torture(Rotation::copytruncate); }

} // namespace
} // namespace vyrtest
