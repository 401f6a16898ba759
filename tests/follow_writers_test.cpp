// dump -F against writers that push through the real library and rotate
// with vyrbinlog_rotate_over: a follower stopped (as one blocked on a slow
// pipe) while the log rotates past keep, and several writer processes of
// which a slow one appends to a renamed file long after the others left
// it. Decided on what was printed, compared with what is on disk:
//
//   every record in a file of the log that was on disk when the follower
//   could look again is printed, oldest file first;
//   records are missing from the output only when a file was removed
//   before the follower read it, and then stderr says records may be
//   missing.
#include "test_util.h"
#include "tool_process.h"
#include "tool_run.h"

#include <vyrbinlog/rotate.h>

#include <memory>
#include <set>

namespace vyrtest {
namespace {

class FollowWriters : public ToolFixture {};

const binlog_type kType = {1, nullptr, 0};

// Pushes payload and rotates when the file has reached max_bytes; whether
// this call rotated.
bool push_and_rotate(const std::string &path, const std::string &payload, uint64_t max_bytes, unsigned keep)
{
    EXPECT_GE(vyrbinlog_push(&kType, payload.data(), static_cast<unsigned>(payload.size())), 0);
    return vyrbinlog_rotate_over(path.c_str(), max_bytes, keep) == 1;
}

std::string numbered(unsigned who, unsigned seq)
{
    char p[24];
    (void)snprintf(p, sizeof p, "%04u%08u", who, seq);
    return p;
}

// The payloads of the records in the log's files now on disk (path and
// path.1 ... path.keep), each file's in order, oldest file first.
std::vector<std::string> on_disk(const std::string &path, unsigned keep)
{
    std::vector<std::string> out;
    for (unsigned n = keep + 1; n-- > 0;) {
        std::string p = n == 0 ? path : path + "." + std::to_string(n);
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            continue;
        ToolRun r = run_tool({"dump", "-o", "json", p});
        EXPECT_EQ(r.err, "") << p;
        for (const std::string &b : briefs(lines(r.out)))
            out.push_back(b.substr(b.find(' ') + 1));
    }
    return out;
}

std::vector<std::string> payloads(const Lines &printed)
{
    std::vector<std::string> out;
    for (const std::string &b : briefs(printed))
        out.push_back(b.substr(b.find(' ') + 1));
    return out;
}

// Takes the follower's output until it has printed want, or a deadline
// passed.
std::vector<std::string> printed_until(ToolProcess &tool, std::vector<std::string> got, const std::string &want)
{
    for (int i = 0; i < kWaitMs / 50; i++) {
        if (std::find(got.begin(), got.end(), want) != got.end())
            break;
        for (const std::string &p : payloads(tool.lines(SIZE_MAX, 50)))
            got.push_back(p);
    }
    return got;
}

const char kMayBeMissing[] = "may be missing";

// Stopped while the writer rotates 64 KiB files with keep 3, the follower's
// own file is removed (beyond keep) before it looks again. It reads its
// file to the end, then every file written after it that is still there,
// oldest first, then the file at the name. After four rotations the file
// written after its own is still there (at path.3) and nothing is missing;
// after six, two files were removed unread, and stderr says so. So too
// when the follower had already opened the file after its own (at the
// name, while its own was not yet quiet for the settling time) and that
// one is removed as well.
TEST_F(FollowWriters, StoppedFollowerReadsEveryFileStillOnDiskAfterItsOwn)
{
    constexpr uint64_t kMax = 64 * 1024;
    constexpr unsigned kKeep = 3;
    const struct {
        int rotations; // while the follower is stopped
        bool next_open; // one rotation before, the follower holds the new file
    } cases[] = {{4, false}, {6, false}, {6, true}};
    for (const auto &k : cases) {
        std::string what = std::to_string(k.rotations) + (k.next_open ? " rotations, next file open" : " rotations");
        SCOPED_TRACE(what);
        std::string path = dir.file(std::to_string(&k - cases) + ".vbl");
        ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
        unsigned seq = 0;
        for (; seq < 100; seq++)
            ASSERT_FALSE(push_and_rotate(path, numbered(0, seq), kMax, kKeep));
        ToolProcess tool({"dump", "-F", "-o", "json", path});
        std::vector<std::string> got = payloads(tool.lines(1));
        ASSERT_EQ(got, std::vector<std::string>({numbered(0, 0)}));
        if (k.next_open) {
            // The new file stays empty until the follower is stopped, so it
            // does not leave its own.
            while (!push_and_rotate(path, numbered(0, seq++), kMax, kKeep)) {
            }
            ASSERT_TRUE(tool.holds(path)) << "the follower has opened the new file";
        }
        ASSERT_TRUE(tool.send(SIGSTOP));
        for (int r = 0; r < k.rotations; seq++)
            if (push_and_rotate(path, numbered(0, seq), kMax, kKeep))
                r++;
        for (unsigned i = 0; i < 10; i++, seq++)
            ASSERT_FALSE(push_and_rotate(path, numbered(0, seq), kMax, kKeep));
        std::vector<std::string> disk = on_disk(path, kKeep);
        ASSERT_TRUE(tool.send(SIGCONT));
        got = printed_until(tool, got, numbered(0, seq - 1));
        tool.stop();
        // Every record on disk is printed, in the order written.
        std::set<std::string> have(got.begin(), got.end());
        size_t missing = 0;
        for (const std::string &p : disk)
            missing += have.count(p) == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0u) << "of " << disk.size() << " records on disk; " << got.size() << " printed";
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        bool gap = got.size() != seq;
        EXPECT_EQ(gap, k.rotations > 4) << got.size() << " printed of " << seq;
        EXPECT_EQ(tool.err().find(kMayBeMissing) != std::string::npos, gap) << tool.err();
    }
}

// A second writer process that pushes when told to: one record, then
// vyrbinlog_rotate_over, as a process that logs rarely does. It learns of a
// rotation by another process only at that call, after its push has gone
// to its file under the file's new name.
class SlowWriter {
public:
    SlowWriter(const std::string &path, uint64_t max_bytes, unsigned keep)
    {
        int to[2];
        int from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(to[1]);
            close(from[0]);
            char c = 0;
            if (vyrbinlog_setfile(path.c_str()) != 0)
                _exit(3);
            for (unsigned seq = 0; read(to[0], &c, 1) == 1; seq++) {
                std::string p = numbered(1, seq);
                int r = vyrbinlog_push(&kType, p.data(), static_cast<unsigned>(p.size()));
                r = r < 0 ? -1 : vyrbinlog_rotate_over(path.c_str(), max_bytes, keep);
                c = static_cast<char>('0' + r + 1); // what rotate_over returned, from -1
                if (write(from[1], &c, 1) != 1)
                    _exit(4);
            }
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    SlowWriter(const SlowWriter &) = delete;
    SlowWriter &operator=(const SlowWriter &) = delete;
    ~SlowWriter()
    {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0) {
            EXPECT_EQ(wait_exit(pid_, kWaitMs), 0);
        }
    }

    // One push and its rotate_over call; what that returned.
    int push()
    {
        char c = 'p';
        if (write(to_, &c, 1) != 1 || read(from_, &c, 1) != 1)
            return -9;
        return c - '0' - 1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// Two processes log to one file with vyrbinlog_rotate_over: this one fast,
// a slow one rarely. The fast one rotates the file once or twice and goes
// on in the new file, and the follower, once the renamed file has been
// quiet for the settling time, leaves it and prints the new file's
// records. Only then does the slow process push its next record, which
// goes to the renamed file (path.1 or path.2 by now), and then selects the
// new file. The follower still watches the files it left while they are
// on disk, and prints that late record; so does one restarted from its
// cursor (in the new file) before the late record came.
TEST_F(FollowWriters, LateRecordOfASlowProcessInARenamedFileIsPrinted)
{
    constexpr uint64_t kMax = 4096;
    constexpr unsigned kKeep = 10;
    const struct {
        int rotations;
        bool restart;
    } cases[] = {{1, false}, {2, false}, {1, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.rotations) + " rotations" + (k.restart ? ", restarted" : ""));
        std::string path = dir.file("late" + std::to_string(&k - cases) + ".vbl");
        std::string cur = path + ".cursor";
        ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
        SlowWriter slow(path, kMax, kKeep);
        ASSERT_EQ(slow.push(), 0);
        Io io;
        io.env = {"VYRBINLOG_SETTLE_MS=100"};
        std::vector<std::string> args = {"dump", "-F", "-o", "json", "--cursor-file", cur, path};
        auto tool = std::make_unique<ToolProcess>(args, io);
        std::vector<std::string> got = printed_until(*tool, {}, numbered(1, 0));
        unsigned seq = 0;
        for (int r = 0; r < k.rotations; seq++)
            if (push_and_rotate(path, numbered(0, seq), kMax, kKeep))
                r++;
        for (unsigned i = 0; i < 5; i++, seq++)
            ASSERT_FALSE(push_and_rotate(path, numbered(0, seq), kMax, kKeep));
        // The follower has left the renamed files: it prints the new file's
        // records.
        got = printed_until(*tool, got, numbered(0, seq - 1));
        ASSERT_EQ(got.back(), numbered(0, seq - 1));
        if (k.restart) {
            std::string want = cursor_text(path, read_file(path).size());
            for (int i = 0; i < kWaitMs / 20 && text_of(cur) != want; i++)
                (void)poll(nullptr, 0, 20);
            ASSERT_EQ(text_of(cur), want) << "the cursor is at the end of the new file";
            tool->stop(SIGKILL);
            tool = std::make_unique<ToolProcess>(args, io);
            // Started: it holds the file at the name, and soon the renamed
            // one it watches (a run that does not watch it is let go on
            // after a while, to be decided on what it prints).
            ASSERT_TRUE(tool->holds(path));
            (void)tool->holds(path + ".1", 2000);
        }
        ASSERT_EQ(slow.push(), 2) << "the slow process found the file rotated and selected the new one";
        std::string late = numbered(1, 1);
        ASSERT_EQ(text_of(path + "." + std::to_string(k.rotations)).find(late) != std::string::npos, true)
            << "the late record is in the renamed file";
        ASSERT_EQ(slow.push(), 0);
        got = printed_until(*tool, got, numbered(1, 2));
        tool->stop();
        std::vector<std::string> want;
        for (unsigned i = 0; i < seq; i++)
            want.push_back(numbered(0, i));
        for (unsigned i = 0; i < 3; i++)
            want.push_back(numbered(1, i));
        std::multiset<std::string> printed(got.begin(), got.end());
        std::vector<std::string> missing;
        for (const std::string &w : want)
            if (printed.count(w) != 1)
                missing.push_back(w);
        EXPECT_EQ(missing, std::vector<std::string>()) << "not printed once";
        EXPECT_EQ(got.size(), want.size());
        EXPECT_EQ(tool->err(), "");
    }
}

// The same with many writers at once, as a device's services log: four
// processes of four threads, each push followed by vyrbinlog_rotate_over
// on a 64 KiB cap, keep 500 so that every record stays on disk. Processes
// learn of one another's rotations only at their next call (and some wait
// for the rotation lock meanwhile), so renamed files get records after
// the follower has left them. Every record on disk is printed.
TEST_F(FollowWriters, EveryRecordOfSeveralRotatingProcessesIsPrinted)
{
    constexpr int kProcs = 4;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    constexpr unsigned kKeep = 500;
    std::string path = dir.file("app.vbl");
    write_file(path, {});
    ToolProcess tool({"dump", "-F", "-o", "json", path});
    ASSERT_TRUE(tool.holds(path));
    std::vector<std::string> got;
    std::vector<pid_t> kids = fork_pushers(path, kProcs, kThreads, kPerThread, [&path](uint32_t who, uint32_t seq) {
        std::string p = numbered(who, seq);
        int r = vyrbinlog_push(&kType, p.data(), static_cast<unsigned>(p.size()));
        (void)vyrbinlog_rotate_over(path.c_str(), 64 * 1024, kKeep); // a stall or a failure only delays
        (void)usleep(100);
        return r;
    });
    for (pid_t k : kids) {
        for (int st = 0; waitpid(k, &st, WNOHANG) != k;)
            for (const std::string &p : payloads(tool.lines(SIZE_MAX, 20)))
                got.push_back(p);
    }
    std::vector<std::string> disk = on_disk(path, kKeep);
    ASSERT_EQ(disk.size(), static_cast<size_t>(kProcs * kThreads * kPerThread)) << "every record is on disk";
    std::set<std::string> have(got.begin(), got.end());
    auto missing = [&] {
        std::vector<std::string> m;
        for (const std::string &p : disk)
            if (have.count(p) == 0)
                m.push_back(p);
        return m;
    };
    for (int i = 0; i < kWaitMs / 50 && !missing().empty(); i++)
        for (const std::string &p : payloads(tool.lines(SIZE_MAX, 50)))
            have.insert(p);
    tool.stop();
    EXPECT_EQ(missing(), std::vector<std::string>());
    EXPECT_EQ(tool.err(), "");
}

} // namespace
} // namespace vyrtest
