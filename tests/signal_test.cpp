// Signal handlers that push while their own thread is inside the library.
#include "test_util.h"

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

namespace vyrtest {
namespace {

const binlog_type kHandlerType = {9, "sig", 3};

// Lock-free atomics: written by the handler, read by other threads.
std::atomic<int> g_fired;
std::atomic<int> g_accepted;
std::atomic<int> g_refused;
std::atomic<int> g_other;

void pushing_handler(int)
{
    int saved = errno;
    int n = vyrbinlog_push(&kHandlerType, "\x05", 1);
    if (n == 24)
        g_accepted++;
    else if (n == -1 && errno == EDEADLK)
        g_refused++;
    else
        g_other++;
    g_fired++;
    errno = saved;
}

void install_pushing_handler(int flags)
{
    g_fired = 0;
    g_accepted = 0;
    g_refused = 0;
    g_other = 0;
    install_handler(SIGUSR1, pushing_handler, flags);
}

// The storm's timer, armed again by each handler run: the next signal
// comes 20 us after the handler returned, so however slow a handler is (a
// sanitizer build, a busy CPU) the thread always gets on between signals.
timer_t g_storm_timer;
std::atomic<bool> g_storm_on{false};

void arm_storm_timer()
{
    struct itimerspec next = {{0, 0}, {0, 20000}};
    (void)timer_settime(g_storm_timer, 0, &next, nullptr);
}

void storm_handler(int sig)
{
    pushing_handler(sig);
    if (g_storm_on)
        arm_storm_timer();
}

// Every line of the text is the lock-failure diagnostic for EDEADLK.
void expect_only_nested_lock_diagnostics(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        EXPECT_EQ(line, "Error, failed to lock binlog: " + std::to_string(EDEADLK));
    EXPECT_TRUE(text.empty() || text.back() == '\n');
}

// What every storm must leave: all the thread's own pushes succeeded, each
// handler push was written or refused with EDEADLK, the file holds exactly
// the records of the pushes that succeeded, and stderr only the nested-lock
// diagnostic.
void expect_storm_outcome(int bad, size_t own_pushes, const std::string &path, const std::string &diag)
{
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(g_other, 0);
    EXPECT_GT(g_fired, 0);
    EXPECT_EQ(g_fired, g_accepted + g_refused);
    std::vector<Record> recs = parse_log(read_file(path));
    EXPECT_EQ(recs.size(), own_pushes + static_cast<size_t>(g_accepted));
    expect_only_nested_lock_diagnostics(diag);
    ::testing::Test::RecordProperty("handler_pushes", g_fired.load());
    ::testing::Test::RecordProperty("refused", g_refused.load());
}

// A record larger than the pipe is part-written when the signal comes: the
// handler's push must be refused, or its bytes would land inside the record.
TEST(SignalTest, HandlerPushDuringPartWrittenRecordIsRefused)
{
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    ASSERT_EQ(vyrbinlog_setfile(fifo.path().c_str()), 0);
    install_pushing_handler(0);

    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    const pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    Bytes stream;
    std::thread helper([&] {
        // The pipe takes as much of the record as it holds, then the push
        // blocks for the rest: once the pipe is full, the record is
        // part-written, whatever state the thread is seen in.
        int cap = fcntl(fifo.read_fd(), F_GETPIPE_SZ);
        int held = 0;
        for (int i = 0; i < 10000 && (ioctl(fifo.read_fd(), FIONREAD, &held) != 0 || held < cap); i++)
            usleep(1000);
        if (held < cap || !wait_blocked(tid)) {
            ADD_FAILURE() << "the push never filled the pipe";
            return;
        }
        pthread_kill(self, SIGUSR1);
        // The handler runs before the pipe drains, so the record is still
        // part-written when it pushes. (A thread checker delivers signals
        // only when the write returns: the record is then whole but the
        // push still busy, and the handler's push is refused all the same.)
        for (int i = 0; i < 2000 && g_fired == 0; i++)
            usleep(1000);
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = read(fifo.read_fd(), buf, sizeof buf);
            if (n > 0)
                stream.insert(stream.end(), buf, buf + n);
            else if (done)
                break;
            else
                usleep(500);
        }
    });

    StderrCapture cap;
    Bytes payload(65535, 0xAA);
    int n = vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(payload.data()), 65535);
    int err = errno;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    done = true;
    helper.join();
    std::string diag = cap.text();

    EXPECT_EQ(n, static_cast<int>(blog_record_len(2, 65535)));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(g_fired, 1);
    EXPECT_EQ(g_refused, 1);
    std::vector<Record> recs = parse_log(stream);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].data, payload);
    EXPECT_EQ(recs[1].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(diag, "Error, failed to lock binlog: " + std::to_string(EDEADLK) + "\n");
}

// Signals keep landing while the thread pushes to a regular file. Each
// handler push is either written whole or refused with EDEADLK, and the file
// holds exactly the records whose pushes succeeded.
TEST(SignalTest, HandlerPushesDuringRegularFilePushStorm)
{
    TempDir dir;
    std::string path = dir.file("storm.log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    install_pushing_handler(SA_RESTART);
    install_handler(SIGUSR1, storm_handler, SA_RESTART);

    // A kernel timer sends the signals to this thread: they land wherever
    // the thread is, and no thread of the test's own competes with it for a
    // CPU (on one busy core a signalling thread that woke every 20 us left
    // the pusher almost no time).
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGUSR1;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &g_storm_timer), 0) << strerror(errno);
    g_storm_on = true;
    arm_storm_timer();

    StderrCapture cap;
    const int pushes = emulated() ? 5000 : 50000;
    int bad = 0;
    for (int i = 0; i < pushes; i++)
        bad += vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3) != 28;
    g_storm_on = false;
    ASSERT_EQ(timer_delete(g_storm_timer), 0);
    std::string diag = cap.text();

    expect_storm_outcome(bad, static_cast<size_t>(pushes), path, diag);
}

// Several threads push at once, so that pushes queue and wait for each
// other, and signals land on all of them: a handler push comes while its
// thread writes for others, waits in the queue or builds a record. Each
// handler push is written whole or refused with EDEADLK, every push of the
// threads succeeds, and the file holds exactly the records whose pushes
// succeeded (under a thread checker: with no data race on the queue).
TEST(SignalTest, HandlerPushesWhileThreadsQueue)
{
    TempDir dir;
    std::string path = dir.file("queue.log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    install_pushing_handler(SA_RESTART);

    constexpr int kThreads = 4;
    const int pushes = emulated() ? 2000 : 20000;
    pthread_t ids[kThreads];
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> signals_over{false};
    std::atomic<int> bad{0};
    StderrCapture cap;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; t++) {
        pushers.emplace_back([&, t] {
            ids[t] = pthread_self();
            started++;
            for (int i = 0; i < pushes; i++)
                bad += vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3) != 28;
            finished++;
            while (!signals_over) // a thread that was signalled must still exist
                usleep(100);
        });
    }
    while (started < kThreads)
        usleep(100);
    for (int k = 0; finished < kThreads; k++) {
        pthread_kill(ids[k % kThreads], SIGUSR1);
        usleep(20);
    }
    signals_over = true;
    for (auto &th : pushers)
        th.join();
    std::string diag = cap.text();

    expect_storm_outcome(bad, static_cast<size_t>(kThreads) * static_cast<size_t>(pushes), path, diag);
}

} // namespace
} // namespace vyrtest
