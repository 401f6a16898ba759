// The log on a FIFO: opening one with no reader, and a reader that goes away.
#include "test_util.h"

#include <climits>
#include <vector>

namespace vyrtest {
namespace {

std::string current_path()
{
    char buf[PATH_MAX] = {0};
    if (vyrbinlog_getfile(buf, sizeof buf - 1, nullptr) != 0)
        return "";
    return buf;
}

// The library's write descriptor on path.
int log_fd_on(const std::string &path)
{
    for (int fd : fds_on(path))
        if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
            return fd;
    return -1;
}

// A record of whole-record length `total` (20-byte header, the 2-byte
// description "AB", the payload, the pad) from thread `who`: its payload
// starts with who and seq and is filled with a byte made of both.
int push_tagged(uint32_t who, uint32_t seq, size_t total)
{
    static thread_local uint8_t b[PIPE_BUF];
    size_t len = total - BLOG_HEAD_SIZE - 2;
    memset(b, static_cast<int>(who * 31 + seq) & 0xff, len);
    memcpy(b, &who, 4);
    memcpy(b + 4, &seq, 4);
    return vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(b), static_cast<unsigned>(len));
}

bool payload_intact(const Record &r)
{
    uint32_t who = 0;
    uint32_t seq = 0;
    if (r.data.size() < 8)
        return false;
    memcpy(&who, r.data.data(), 4);
    memcpy(&seq, r.data.data() + 4, 4);
    for (size_t i = 8; i < r.data.size(); i++)
        if (r.data[i] != (static_cast<uint8_t>(who * 31 + seq) & 0xff))
            return false;
    return true;
}

// Several processes may share a FIFO with records of at most PIPE_BUF
// bytes. Two processes of eight threads each push records from 32 bytes to
// exactly PIPE_BUF into one FIFO whose buffer is a single page and whose
// reader takes small pieces, so that writes often wait for room: one write
// carrying more than PIPE_BUF bytes (a batch of queued records, say) would
// be split by the kernel and mixed with the other process's bytes. Every
// record arrives whole, exactly once.
TEST(PipeTest, ProcessesSharingAFifoGetRecordsUpToPipeBufWhole)
{
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    (void)fcntl(fifo.read_fd(), F_SETPIPE_SZ, 4096);
    constexpr int kProcs = 2;
    constexpr int kThreads = 8;
    const int per_thread = emulated() ? 100 : 400;
    const size_t kSizes[] = {32, 124, 300, 700, 1024, 2000, 3000, PIPE_BUF};
    std::vector<pid_t> kids = fork_pushers(fifo.path(), kProcs, kThreads, per_thread, [&](uint32_t who, uint32_t i) {
        return push_tagged(who, i, kSizes[(i * 3 + who % 100) % 8]);
    });
    Bytes stream = fifo.read_until_exited(kids, 512, 0);
    std::vector<Record> recs = parse_log(stream);
    EXPECT_EQ(recs.size(), static_cast<size_t>(kProcs * kThreads * per_thread));
    int broken = 0;
    for (const Record &r : recs)
        broken += !payload_intact(r);
    EXPECT_EQ(broken, 0);
}

TEST(PipeTest, FifoWithoutReaderIsRefusedAtOnce)
{
    alarm(30); // a blocking open would otherwise hang the test
    TempDir dir;
    std::string good = dir.file("good.log");
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(vyrbinlog_setfile(good.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    StderrCapture cap;
    errno = 0;
    int rc = vyrbinlog_setfile(fifo.c_str());
    int err = errno;
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(err, ENXIO);
    EXPECT_EQ(cap.text(), "Error, failed to open file '" + fifo + "': No such device or address\n");
    char real[PATH_MAX];
    ASSERT_NE(realpath(good.c_str(), real), nullptr);
    EXPECT_EQ(current_path(), real);
    alarm(0);
}

TEST(PipeTest, FifoWithReaderGetsBlockingAppendWrites)
{
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    ASSERT_EQ(vyrbinlog_setfile(fifo.path().c_str()), 0);
    int flags = fcntl(log_fd_on(fifo.path()), F_GETFL);
    ASSERT_NE(flags, -1);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_NE(flags & O_APPEND, 0);
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    EXPECT_EQ(parse_log(fifo.drain()).size(), 1u);
}

bool sigpipe_pending()
{
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
}

// Runs in a child: pushes into a FIFO whose reader has gone. Exit code 0
// when the push failed with EPIPE and the signal state is as it was.
int push_to_readerless_fifo(const std::string &path, bool already_pending)
{
    int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (rd < 0 || vyrbinlog_setfile(path.c_str()) != 0)
        return 10;
    close(rd);
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    if (already_pending) {
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        raise(SIGPIPE);
    }
    sigset_t mask_before;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

    errno = 0;
    int n = vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3);
    if (n != -1 || errno != EPIPE)
        return 11;
    sigset_t mask_after;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    if (sigismember(&mask_after, SIGPIPE) != sigismember(&mask_before, SIGPIPE))
        return 12;
    if (sigpipe_pending() != already_pending)
        return 13;
    struct sigaction sa;
    if (sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL)
        return 14;
    return 0;
}

// A push into a pipe whose reader has gone fails with EPIPE instead of
// killing the process, and leaves a SIGPIPE raised elsewhere pending.
TEST(PipeTest, ReaderGoneFailsWithEpipeAndProcessLives)
{
    TempDir dir;
    for (bool already_pending : {false, true}) {
        std::string path = dir.file(already_pending ? "fifo-pending" : "fifo");
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(push_to_readerless_fifo(path, already_pending));
        int status = wait_exit(pid, 20000);
        ASSERT_NE(status, -1);
        EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status)
                                          << (already_pending ? " (SIGPIPE pending before)" : "");
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "failing step, SIGPIPE pending before: " << already_pending;
        }
    }
}

} // namespace
} // namespace vyrtest
