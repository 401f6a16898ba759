// The write path under interruptions, through the real library: several
// processes on one FIFO, a pending cancellation, threads ended by signal
// handlers while others batch, fork() from a handler and fork() while a push
// is stuck on a stalled FIFO.
#include "test_util.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace vyrtest {
namespace {

uint64_t tag_of(const Record &r)
{
    uint32_t who = 0;
    uint32_t seq = 0;
    if (r.data.size() >= 8) {
        memcpy(&who, r.data.data(), 4);
        memcpy(&seq, r.data.data() + 4, 4);
    }
    return (static_cast<uint64_t>(who) << 32) | seq;
}

// Builds the payload on the stack: a thread may be ended inside the push,
// and nothing of the test's own may need freeing then.
int push_tagged(uint32_t who, uint32_t seq, size_t len)
{
    uint8_t b[2048];
    len = len < 8 ? 8 : (len > sizeof b ? sizeof b : len);
    memset(b, static_cast<int>(who * 31 + seq) & 0xff, len);
    memcpy(b, &who, 4);
    memcpy(b + 4, &seq, 4);
    return vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(b), static_cast<unsigned>(len));
}

// Records of up to about 1 KiB from 8 threads in each of two processes go
// into one FIFO whose reader is slow, so that writes find the pipe full.
// Each write on a pipe that carries several records stays within PIPE_BUF,
// which the kernel never splits: every record arrives whole.
TEST(StreamTest, ProcessesSharingASlowFifoNeverBreakRecords)
{
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    constexpr int kProcs = 2;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    std::vector<pid_t> kids = fork_pushers(fifo.path(), kProcs, kThreads, kPerThread, [](uint32_t who, uint32_t i) {
        return push_tagged(who, i, 8 + (i * 97 + (who % 100) * 13) % 1000);
    });
    // Read slowly: small reads with pauses keep the pipe full most of the time.
    Bytes stream = fifo.read_until_exited(kids, 700, 50);
    std::vector<Record> recs = parse_log(stream);
    EXPECT_EQ(recs.size(), static_cast<size_t>(kProcs * kThreads * kPerThread));
    std::map<uint64_t, int> seen;
    for (const Record &r : recs)
        seen[tag_of(r)]++;
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kThreads * kPerThread));
}

// A thread with a cancellation pending pushes into a FIFO whose reader has
// gone: the push takes back its SIGPIPE without acting on the cancel, returns
// EPIPE, and the mutex stays free for the next thread.
TEST(CancelTest, PendingCancelIsNotActedOnInsideAPush)
{
    TempDir dir;
    std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    close(rd);

    struct Result {
        int n = -100;
        int err = 0;
        bool returned = false;
    } res;
    void *ret = run_with_cancel_pending(
        [](void *arg) {
            auto *r = static_cast<Result *>(arg);
            r->n = vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3);
            r->err = errno;
            r->returned = true;
        },
        &res);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_TRUE(res.returned) << "the thread was cancelled inside the push";
    EXPECT_EQ(res.n, -1);
    EXPECT_EQ(res.err, EPIPE);
    StderrCapture cap;
    errno = 0;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(cap.text(), "") << "the mutex was left to a dead holder";
}

// --- threads ended from signal handlers while others batch ---

void end_thread(int)
{
    pthread_exit(nullptr);
}

void *exit_at_once(void *)
{
    pthread_exit(nullptr);
}

constexpr int kPushers = 8;
constexpr int kPerPusher = 20000;

// One thread's pushes: it pushes records 0.. of its own tag until it ends.
struct Pusher {
    uint32_t who = 0;
    int limit = 2000;
    std::atomic<int> done{0}; // pushes whose result is recorded
    int result[kPerPusher] = {};
    int err[kPerPusher] = {};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

std::atomic<bool> g_stop{false};

void *push_loop(void *arg)
{
    auto *p = static_cast<Pusher *>(arg);
    p->started = true;
    for (int i = 0; i < p->limit && !g_stop; i++) {
        int n = push_tagged(p->who, static_cast<uint32_t>(i), 8);
        int e = errno;
        p->result[i] = n;
        p->err[i] = e;
        p->done.store(i + 1);
    }
    p->finished = true;
    return nullptr;
}

// Eight threads push small records as fast as they can, so that writes carry
// batches; now and then one of them is ended by a handler wherever it is,
// and a new thread takes up its work. Nothing may hang or crash, and the
// file must agree with every result: a success is there exactly once, a
// failure is -1/EOWNERDEAD (its writer ended) and there at most once, and a
// push whose thread ended is there at most once.
TEST(EndedThreadTest, ThreadsEndedAnywhereNeverHangCrashOrLie)
{
    if (emulated())
        GTEST_SKIP() << "the emulator does not implement the kernel's robust-futex list";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot see that a thread's reads end with the thread, so it takes "
                    "a slot reused after its reader ended for a race";
#endif
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    install_handler(SIGUSR1, end_thread);
    pthread_t warm; // the first pthread_exit loads the unwinder: not in a handler
    ASSERT_EQ(pthread_create(&warm, nullptr, exit_at_once, nullptr), 0);
    ASSERT_EQ(pthread_join(warm, nullptr), 0);

    std::vector<Pusher> ps(kPushers * 16);
    std::vector<pthread_t> ths(ps.size());
    std::vector<size_t> current(kPushers);
    size_t used = 0;
    auto start = [&](size_t lane) {
        ps[used].who = static_cast<uint32_t>(used);
        ps[used].limit = kPerPusher;
        ASSERT_EQ(pthread_create(&ths[used], nullptr, push_loop, &ps[used]), 0);
        current[lane] = used++;
    };
    for (size_t l = 0; l < kPushers; l++)
        start(l);

    // Threads push until 40 of them were ended, however long that takes.
    std::vector<bool> ended(ps.size(), false); // by a handler: the push in flight is unknown
    unsigned seed = 12345;
    int kills = 0;
    while (kills < 40 && used < ps.size()) {
        usleep(200 + rand_r(&seed) % 800);
        size_t lane = rand_r(&seed) % kPushers;
        size_t idx = current[lane];
        if (!ps[idx].started || ps[idx].finished)
            continue;
        ASSERT_EQ(pthread_kill(ths[idx], SIGUSR1), 0);
        ASSERT_TRUE(join_within(ths[idx], 10000)) << "an ended thread did not end";
        if (ps[idx].finished)
            continue; // it ended normally before the signal came
        ended[idx] = true;
        kills++;
        start(lane); // the others' pushes must still go on
    }
    g_stop = true;
    for (size_t l = 0; l < kPushers; l++)
        ASSERT_TRUE(join_within(ths[current[l]], 30000)) << "a push never returned";
    EXPECT_EQ(kills, 40);

    std::map<uint64_t, int> seen;
    for (const Record &r : parse_log(read_file(path)))
        seen[tag_of(r)]++;
    const int len = static_cast<int>(blog_record_len(2, 8));
    for (size_t t = 0; t < used; t++) {
        const Pusher &p = ps[t];
        int done = p.done.load();
        for (int i = 0; i < p.limit; i++) {
            int n = seen[(static_cast<uint64_t>(t) << 32) | static_cast<uint32_t>(i)];
            EXPECT_LE(n, 1) << "thread " << t << " record " << i << " written twice";
            if (i >= done) {
                if (!(ended[t] && i == done)) {
                    EXPECT_EQ(n, 0) << "thread " << t << " record " << i << " was never pushed";
                }
            } else if (p.result[i] == len) {
                EXPECT_EQ(n, 1) << "thread " << t << " record " << i << " succeeded but is missing";
            } else {
                EXPECT_EQ(p.result[i], -1) << "thread " << t << " record " << i;
                EXPECT_EQ(p.err[i], EOWNERDEAD) << "thread " << t << " record " << i;
            }
        }
    }
    // And the library goes on as before.
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
}

// --- fork() ---

volatile sig_atomic_t g_in_child;
pid_t g_children[256];
std::atomic<int> g_nchildren{0};

// How the handler-fork test runs: the payload of the threads' pushes, and
// whether the child's handler pushes a record of its own before it returns.
struct HandlerForkCase {
    size_t payload;
    bool child_handler_pushes;
};
HandlerForkCase g_fork_case;

// Tags of the records a child writes of its own: its handler's and the one
// it pushes after the interrupted push returned.
constexpr uint32_t kChildHandlerTag = 0x10000;
constexpr uint32_t kChildAfterTag = 0x20000;
int g_child_handler_result;
int g_child_handler_err;

void fork_in_handler(int)
{
    int saved = errno;
    pid_t c = fork();
    if (c == 0) {
        g_in_child = 1;
        if (g_fork_case.child_handler_pushes) {
            g_child_handler_result = push_tagged(kChildHandlerTag, static_cast<uint32_t>(getpid()), 8);
            g_child_handler_err = errno;
        }
    } else if (c > 0 && g_nchildren < 256) {
        g_children[g_nchildren++] = c;
    }
    errno = saved;
}

struct ChildReport {
    uint32_t who;
    uint32_t seq;
    int result; // of the push the fork interrupted
    int err;
    int handler_result; // of the push of the child's handler, when it pushes
    int handler_err;
    int after_result; // of a push after the interrupted one returned
    int after_err;
    pid_t pid;
};

int g_report_fd = -1;
std::atomic<bool> g_forks_done{false};

void *push_until_forked(void *arg)
{
    auto *p = static_cast<Pusher *>(arg);
    p->started = true;
    // A fork may come after the last signal was sent: its child goes on.
    for (int i = 0; i < p->limit && (!g_forks_done || g_in_child != 0); i++) {
        int n = push_tagged(p->who, static_cast<uint32_t>(i), g_fork_case.payload);
        int e = errno;
        if (g_in_child != 0) {
            // Only this thread exists here: the log must go on. Report the
            // push that was in flight at the fork, push once more and end.
            ChildReport r{p->who, static_cast<uint32_t>(i), n, e, g_child_handler_result, g_child_handler_err,
                          0, 0, getpid()};
            r.after_result = push_tagged(kChildAfterTag, static_cast<uint32_t>(getpid()), 8);
            r.after_err = errno;
            (void)!write(g_report_fd, &r, sizeof r);
            _exit(0);
        }
        p->result[i] = n;
        p->err[i] = e;
        p->done.store(i + 1);
    }
    p->finished = true;
    return nullptr;
}

// Threads push while a handler forks in one of them, wherever it is, also
// while its push waits in the queue, waits for the mutex inside the mutex's
// own code, or writes a batch. Each child must get on (its push returns, and
// it can push again) and never writes a record of the parent's threads:
// every record is in the file once, but for the forking thread's push in
// flight, which its child may have written again (when the fork came before
// the push began) or reports as the parent's write with ECANCELED. Small
// records wait in the queue; records of 2 KiB wait for the mutex itself.
class HandlerForkTest : public ::testing::TestWithParam<HandlerForkCase> {};

TEST_P(HandlerForkTest, ForkFromAHandlerNeverHangsTheChildOrWritesTwice)
{
    g_fork_case = GetParam();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker's run-time is not safe in a child forked by a signal handler: about one "
                    "child in 5,000 crashes inside its allocator (SizeClassAllocator32LocalCache::InitCache); "
                    "the plain, address-sanitizer and armhf builds run this test";
#endif
    g_nchildren = 0;
    g_forks_done = false;
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    int pfd[2];
    ASSERT_EQ(pipe2(pfd, O_CLOEXEC), 0);
    g_report_fd = pfd[1];
    install_handler(SIGUSR2, fork_in_handler);

    std::vector<Pusher> ps(kPushers);
    std::vector<pthread_t> ths(kPushers);
    for (size_t t = 0; t < ps.size(); t++) {
        ps[t].who = static_cast<uint32_t>(t);
        ps[t].limit = kPerPusher;
        ASSERT_EQ(pthread_create(&ths[t], nullptr, push_until_forked, &ps[t]), 0);
    }
    unsigned seed = 777;
    for (int round = 0; round < 100; round++) {
        usleep(300 + rand_r(&seed) % 700);
        size_t t = rand_r(&seed) % kPushers;
        if (!ps[t].started || ps[t].finished)
            continue;
        ASSERT_EQ(pthread_kill(ths[t], SIGUSR2), 0);
    }
    g_forks_done = true;
    for (size_t t = 0; t < ps.size(); t++)
        ASSERT_TRUE(join_within(ths[t], 30000)) << "a push never returned";
    close(pfd[1]);

    // Every child ends at once; those still running after 10 s in all hang,
    // and are killed and counted.
    int hung = 0;
    int failed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int k = 0; k < g_nchildren; k++) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int status = wait_exit(g_children[k], left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (status == -1)
            hung++;
        else if (status != 0)
            failed++;
    }
    EXPECT_EQ(hung, 0) << "children that hung, of " << g_nchildren;
    EXPECT_EQ(failed, 0) << "children that crashed, of " << g_nchildren;

    std::map<uint64_t, int> child_ok;
    std::map<uint64_t, int> child_failed;
    std::map<uint64_t, int> child_own; // records the children wrote of their own
    const int len = static_cast<int>(blog_record_len(2, static_cast<uint32_t>(g_fork_case.payload)));
    const int own_len = static_cast<int>(blog_record_len(2, 8));
    auto tag = [](uint32_t who, uint32_t seq) { return (static_cast<uint64_t>(who) << 32) | seq; };
    ChildReport r;
    int reports = 0;
    while (read(pfd[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        reports++;
        if (r.result == len) {
            child_ok[tag(r.who, r.seq)]++;
        } else {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.err, ECANCELED) << "a child's interrupted push failed";
            child_failed[tag(r.who, r.seq)]++;
        }
        if (g_fork_case.child_handler_pushes) {
            EXPECT_EQ(r.handler_result, own_len) << "errno " << r.handler_err << " in a child's handler";
            child_own[tag(kChildHandlerTag, static_cast<uint32_t>(r.pid))] = 0;
        }
        EXPECT_EQ(r.after_result, own_len) << "errno " << r.after_err << " after the interrupted push";
        child_own[tag(kChildAfterTag, static_cast<uint32_t>(r.pid))] = 0;
    }
    close(pfd[0]);
    EXPECT_EQ(reports, g_nchildren.load()) << "every child reports the push it was in, once";
    EXPECT_GT(g_nchildren.load(), 0);
    size_t pushed = 0;
    for (size_t t = 0; t < ps.size(); t++) {
        pushed += static_cast<size_t>(ps[t].done);
        for (int i = 0; i < ps[t].done; i++)
            ASSERT_EQ(ps[t].result[i], len) << "thread " << t << " record " << i;
    }
    std::map<uint64_t, int> seen;
    for (const Record &rec : parse_log(read_file(path))) {
        auto it = child_own.find(tag_of(rec));
        if (it != child_own.end())
            it->second++;
        else
            seen[tag_of(rec)]++;
    }
    int wrong = 0;
    for (size_t t = 0; t < ps.size(); t++)
        for (int i = 0; i < ps[t].done; i++) {
            uint64_t tg = tag(static_cast<uint32_t>(t), static_cast<uint32_t>(i));
            int n = seen[tg];
            if ((n < 1 || n > 1 + child_ok[tg]) && wrong++ < 10)
                ADD_FAILURE() << "thread " << t << " record " << i << ": " << n << " in the file, "
                              << 1 + child_ok[tg] << " pushes succeeded, " << child_failed[tg] << " in children failed";
        }
    for (const auto &own : child_own)
        if (own.second != 1 && wrong++ < 10)
            ADD_FAILURE() << "a child's own record " << std::hex << own.first << " is in the file " << own.second
                          << " times";
    // A child forked between two pushes after the last signal pushes a
    // record its parent's thread never came to.
    for (const auto &ok : child_ok)
        if (static_cast<int>(ok.first & 0xffffffffu) >= ps[ok.first >> 32].done)
            pushed++;
    EXPECT_EQ(seen.size(), pushed) << "records that nobody pushed";
    EXPECT_EQ(wrong, 0);
}

const HandlerForkCase kHandlerForkCases[] = {{8, false}, {8, true}, {2048, false}, {2048, true}};

INSTANTIATE_TEST_SUITE_P(ForkTest, HandlerForkTest, ::testing::ValuesIn(kHandlerForkCases),
                         [](const ::testing::TestParamInfo<HandlerForkCase> &info) {
                             return std::to_string(info.param.payload) + "B" +
                                    (info.param.child_handler_pushes ? "_HandlerPushesInChild" : "");
                         });

// A push blocked on a FIFO that nobody reads holds the mutex: fork() waits
// for it only a bounded time (the replacement pause and a margin), not until
// the FIFO is read.
TEST(ForkTest, ForkDoesNotWaitForAPushBlockedOnAStalledFifo)
{
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    ASSERT_EQ(vyrbinlog_setfile(fifo.path().c_str()), 0);
    size_t junk = fifo.fill();

    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread pusher([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
        returned = true;
    });
    while (tid == 0)
        usleep(1000);
    // The push is in the write once the pipe holds more than the junk.
    for (int i = 0; i < 5000 && !wait_blocked(tid); i++) {
    }
    std::atomic<bool> forked{false};
    std::atomic<bool> drained{false};
    std::thread unstall([&] {
        // Only if fork waits without limit: end the stall after 5 s.
        for (int i = 0; i < 500 && !forked; i++)
            usleep(10000);
        if (!forked) {
            drained = true;
            fifo.discard(junk);
        }
    });
    pid_t c = fork();
    if (c == 0)
        _exit(0);
    ASSERT_GT(c, 0);
    forked = true;
    EXPECT_FALSE(drained) << "fork waited for the stalled FIFO";
    EXPECT_FALSE(returned);
    unstall.join();
    if (!drained)
        fifo.discard(junk);
    pusher.join();
    EXPECT_EQ(wait_exit(c, 10000), 0);
    EXPECT_EQ(parse_log(fifo.drain()).size(), 1u);
}

} // namespace
} // namespace vyrtest
