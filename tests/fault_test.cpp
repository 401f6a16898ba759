// Faults around the library: threads that die or are cancelled inside it,
// full disks, file size limits, and signals cutting writes short.
#include "test_util.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace vyrtest {
namespace {

pid_t this_tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

struct Pusher {
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-100};
    const char *path = nullptr; // select this file instead of pushing
    std::atomic<bool> returned{false};
};

void *push_then_testcancel(void *arg)
{
    auto *p = static_cast<Pusher *>(arg);
    p->tid = this_tid();
    if (p->path != nullptr)
        p->result = vyrbinlog_setfile(p->path);
    else
        p->result = vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3);
    p->returned = true;
    pthread_testcancel();
    return nullptr;
}

// Starts p's thread and waits until it sleeps in the kernel.
void start_and_wait_blocked(Pusher *p, pthread_t *th)
{
    ASSERT_EQ(pthread_create(th, nullptr, push_then_testcancel, p), 0);
    while (p->tid == 0)
        usleep(1000);
    ASSERT_TRUE(wait_blocked(p->tid));
}

void exit_thread(int)
{
    pthread_exit(nullptr);
}

void *exit_at_once(void *)
{
    pthread_exit(nullptr);
}

// Selects a full FIFO and installs SIGUSR1 as a handler that ends the
// thread it lands on; returns the bytes that fill the FIFO.
size_t prepare_holder_death(Fifo &fifo)
{
    EXPECT_EQ(vyrbinlog_setfile(fifo.path().c_str()), 0);
    size_t junk = fifo.fill();
    install_handler(SIGUSR1, exit_thread); // no SA_RESTART: blocked writes see the signal
    // The first pthread_exit loads the unwinder; let that happen outside the
    // signal handler.
    pthread_t warm;
    EXPECT_EQ(pthread_create(&warm, nullptr, exit_at_once, nullptr), 0);
    EXPECT_EQ(pthread_join(warm, nullptr), 0);
    return junk;
}

// A thread that ends while it holds the log mutex (here: a signal handler
// that exits the thread while its push is blocked on a full FIFO).
TEST(LockTest, MutexOfADeadHolderIsRecoveredAndReleased)
{
    if (emulated())
        GTEST_SKIP() << "the emulator does not implement the kernel's robust-futex list";
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    size_t junk = prepare_holder_death(fifo);

    Pusher p;
    pthread_t th;
    ASSERT_NO_FATAL_FAILURE(start_and_wait_blocked(&p, &th));
    ASSERT_EQ(pthread_kill(th, SIGUSR1), 0);
    ASSERT_EQ(pthread_join(th, nullptr), 0);
    EXPECT_FALSE(p.returned);
    fifo.discard(junk);

    StderrCapture cap;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    // Left held, the second lock from this thread would fail (error-checking)
    // and one from another thread would block for good.
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    std::thread other([] { EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28); });
    other.join();
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(parse_log(fifo.drain()).size(), 3u);
}

// A push that queued behind a holder that then died is still written: the
// waiter finds the mutex of the dead holder and takes over.
TEST(LockTest, WaiterBehindADeadHolderIsWritten)
{
    if (emulated())
        GTEST_SKIP() << "the emulator does not implement the kernel's robust-futex list";
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    size_t junk = prepare_holder_death(fifo);

    Pusher holder;
    pthread_t th;
    ASSERT_NO_FATAL_FAILURE(start_and_wait_blocked(&holder, &th));
    std::atomic<int> waiter_result{-100};
    std::thread waiter([&] { waiter_result = vyrbinlog_push(&kExampleType, "\x04\x05\x06", 3); });
    usleep(50000); // the waiter queues and goes to sleep
    ASSERT_EQ(pthread_kill(th, SIGUSR1), 0);
    ASSERT_EQ(pthread_join(th, nullptr), 0);
    fifo.discard(junk);
    waiter.join();
    EXPECT_EQ(waiter_result, 28);
    std::vector<Record> recs = parse_log(fifo.drain());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, (Bytes{4, 5, 6}));
}

TEST(CancelTest, CancelDuringBlockedPushCompletesTheRecord)
{
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    ASSERT_EQ(vyrbinlog_setfile(fifo.path().c_str()), 0);
    size_t junk = fifo.fill();
    int fds_before = count_open_fds();

    Pusher p;
    pthread_t th;
    ASSERT_NO_FATAL_FAILURE(start_and_wait_blocked(&p, &th));
    ASSERT_EQ(pthread_cancel(th), 0);
    usleep(50000);
    EXPECT_FALSE(p.returned) << "the push must still be waiting for room";
    fifo.discard(junk);
    void *ret = nullptr;
    ASSERT_EQ(pthread_join(th, &ret), 0);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_EQ(p.result, 28);

    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    EXPECT_EQ(parse_log(fifo.drain()).size(), 2u);
    EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(CancelTest, CancelDuringReplacementPauseInstallsTheNewFile)
{
    TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(vyrbinlog_setfile(a.c_str()), 0);
    int fds_before = count_open_fds();

    Pusher p;
    p.path = b.c_str();
    pthread_t th;
    ASSERT_NO_FATAL_FAILURE(start_and_wait_blocked(&p, &th));
    usleep(20000); // well inside the 200 ms pause
    ASSERT_EQ(pthread_cancel(th), 0);
    void *ret = nullptr;
    ASSERT_EQ(pthread_join(th, &ret), 0);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_EQ(p.result, 0);

    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    EXPECT_EQ(read_file(b).size(), 28u);
    EXPECT_TRUE(fds_on(a).empty());
    EXPECT_EQ(fds_on(b).size(), 1u);
    EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(WriteFaultTest, FullDeviceReportsEnospc)
{
    ASSERT_EQ(vyrbinlog_setfile("/dev/full"), 0);
    errno = 0;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), -1);
    EXPECT_EQ(errno, ENOSPC);
}

// RLIMIT_FSIZE with SIGXFSZ ignored: a record that fits is written whole; one
// that hits the limit fails with EFBIG, also when part of it got out.
TEST(WriteFaultTest, FileSizeLimitReportsEfbig)
{
    signal(SIGXFSZ, SIG_IGN);
    TempDir dir;
    const struct {
        rlim_t limit;
        int pushed_whole;
        size_t final_size;
    } cases[] = {{56, 2, 56}, {40, 1, 40}, {10, 0, 10}};
    for (const auto &c : cases) {
        std::string path = dir.file("fsize-" + std::to_string(c.limit));
        SoftLimit limit(RLIMIT_FSIZE, c.limit);
        ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
        for (int i = 0; i < c.pushed_whole; i++)
            EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28) << "limit " << c.limit;
        errno = 0;
        EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), -1) << "limit " << c.limit;
        EXPECT_EQ(errno, EFBIG) << "limit " << c.limit;
        limit.restore();
        EXPECT_EQ(read_file(path).size(), c.final_size);
    }
}

void ignore_signal(int) {}

// Signals without SA_RESTART keep interrupting records larger than the pipe
// while a slow reader drains it. Every push either writes its whole record
// or, interrupted before any byte went out, fails with EINTR.
TEST(WriteFaultTest, InterruptedLargeWritesNeverTearRecords)
{
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    ASSERT_EQ(vyrbinlog_setfile(fifo.path().c_str()), 0);
    install_handler(SIGUSR2, ignore_signal);

    std::atomic<bool> stop{false};
    Bytes stream;
    std::thread reader([&] {
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = read(fifo.read_fd(), buf, sizeof buf);
            if (n > 0)
                stream.insert(stream.end(), buf, buf + n);
            else if (stop)
                break;
            usleep(200);
        }
    });
    pthread_t writer = pthread_self();
    std::atomic<bool> writing{true};
    std::thread signaller([&] {
        while (writing) {
            pthread_kill(writer, SIGUSR2);
            usleep(300);
        }
    });

    constexpr uint32_t kRecords = 150;
    const int want = static_cast<int>(blog_record_len(kExampleType.desc_len, 65535));
    Bytes payload(65535);
    int interrupted = 0;
    int bad = 0;
    for (uint32_t seq = 0; seq < kRecords && bad == 0;) {
        memcpy(payload.data(), &seq, 4);
        memset(payload.data() + 4, static_cast<int>(seq & 0xFF), payload.size() - 4);
        errno = 0;
        int n = vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(payload.data()), 65535);
        if (n == -1 && errno == EINTR) {
            interrupted++;
            continue;
        }
        if (n != want) {
            bad = n;
            ADD_FAILURE() << "record " << seq << ": " << n << ", " << strerror(errno);
        }
        seq++;
    }
    writing = false;
    signaller.join();
    stop = true;
    reader.join();
    ASSERT_EQ(bad, 0);

    std::vector<Record> recs = parse_log(stream);
    ASSERT_EQ(recs.size(), kRecords);
    for (uint32_t seq = 0; seq < kRecords; seq++) {
        uint32_t got;
        memcpy(&got, recs[seq].data.data(), 4);
        ASSERT_EQ(got, seq);
        ASSERT_EQ(recs[seq].data.back(), seq & 0xFF);
    }
    RecordProperty("interrupted_before_writing", interrupted);
}

} // namespace
} // namespace vyrtest
