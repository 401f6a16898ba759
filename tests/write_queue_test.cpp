// The write queue's bookkeeping of its waiters, seen from inside (the
// library's sources are compiled into this test with hook points): a waiter
// that ends while it spins or sleeps is no longer counted once its record is
// written, and how many waiters may spin follows the CPUs the process may
// run on, also after the process pinned itself.
#include "../system/tessik_core/binlog/log_lock.h"
#include "../system/tessik_core/binlog/write_queue.h"

#include "test_util.h"

#include <atomic>
#include <map>

#include <pthread.h>
#include <sched.h>

namespace vyrtest {
namespace {

using binlog::hook_point;

// Set before the waiter starts: where it is seen, and whether it ends there.
struct Watch {
    hook_point point;
    bool end;
    std::atomic<bool> reached{false};
};

Watch *g_watch;
thread_local bool t_waiter;

void hook(hook_point p)
{
    if (!t_waiter || p != g_watch->point)
        return;
    g_watch->reached = true;
    if (g_watch->end)
        pthread_exit(nullptr);
}

struct Push {
    int result = -100;
    int err = 0;
};

void *run_waiter(void *arg)
{
    t_waiter = true;
    auto *p = static_cast<Push *>(arg);
    p->result = vyrbinlog_push(&kExampleType, "\x64\x5a\xa5", 3);
    p->err = errno;
    return nullptr;
}

int allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Holds the mutex, so that a push queues and waits, until released.
class HeldMutex {
public:
    HeldMutex() { EXPECT_EQ(binlog::tessik_binlog_lockfd(1), 0); }
    // Releases it as a holder does: what was queued meanwhile is written.
    ~HeldMutex() { binlog::wq_release(); }
    HeldMutex(const HeldMutex &) = delete;
    HeldMutex &operator=(const HeldMutex &) = delete;
};

// A push from a new thread that queues behind the mutex this thread holds;
// once it reached w's point (and ended there, if w says so) the mutex is
// released and the thread joined.
Push push_behind_held_mutex(Watch *w)
{
    g_watch = w;
    binlog::test_hook = hook;
    Push p;
    pthread_t th;
    {
        HeldMutex held;
        EXPECT_EQ(pthread_create(&th, nullptr, run_waiter, &p), 0);
        for (int i = 0; i < 10000 && !w->reached; i++)
            usleep(1000);
        EXPECT_TRUE(w->reached) << "the waiter never got there";
    }
    EXPECT_TRUE(join_within(th, 10000)) << "the waiter neither returned nor ended";
    binlog::test_hook = nullptr;
    return p;
}

struct Case {
    hook_point point;
    const char *name;
};

const Case kCases[] = {
    {hook_point::spinning, "spinning"},
    {hook_point::sleeping, "sleeping"},
};

class EndedWaiterTest : public ::testing::TestWithParam<Case> {};

// A waiter ended by its thread's end while it spins or sleeps (as a signal
// handler's pthread_exit or longjmp ends it) keeps its slot, and its record
// is still written; once it is, nothing counts the waiter any more, so
// other waiters still spin and releasing holders do not leave the queue to
// a spinner that is not there.
TEST_P(EndedWaiterTest, IsNotCountedOnceItsRecordIsWritten)
{
    if (GetParam().point == hook_point::spinning && allowed_cpus() < 2)
        GTEST_SKIP() << "on one CPU no waiter spins";
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    Watch w{GetParam().point, true};
    (void)push_behind_held_mutex(&w);
    binlog::waiter_counts c = binlog::wq_waiter_counts();
    EXPECT_EQ(c.spinning, 0u);
    EXPECT_EQ(c.sleeping, 0u);

    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    std::map<int, int> n;
    for (const Record &r : parse_log(read_file(path)))
        n[r.data.at(0)]++;
    EXPECT_EQ(n[100], 1) << "the ended waiter's record";
    EXPECT_EQ(n[1], 1);
}

INSTANTIATE_TEST_SUITE_P(EveryWait, EndedWaiterTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Puts the calling thread (and the threads it starts) on one CPU until the
// end of the scope.
class PinnedToOneCpu {
public:
    PinnedToOneCpu()
    {
        EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; c++) {
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &one);
                break;
            }
        }
        EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    ~PinnedToOneCpu() { EXPECT_EQ(sched_setaffinity(0, sizeof saved_, &saved_), 0); }
    PinnedToOneCpu(const PinnedToOneCpu &) = delete;
    PinnedToOneCpu &operator=(const PinnedToOneCpu &) = delete;

private:
    cpu_set_t saved_;
};

// One push that waits behind the held mutex until it sleeps, then returns.
void wait_behind_held_mutex()
{
    Watch w{hook_point::sleeping, false};
    EXPECT_EQ(push_behind_held_mutex(&w).result, 28);
}

// The library was loaded with every CPU allowed; the process then pins
// itself to one, where a spinning waiter only keeps the holder from the
// CPU. The next waiter that waits in vain learns it, and spins no more.
// When the CPUs come back, waiters learn that too.
TEST(SpinLimitTest, FollowsTheCpusTheProcessMayRunOn)
{
    const int cpus = allowed_cpus();
    if (cpus < 2)
        GTEST_SKIP() << "the process may run on one CPU only";
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    {
        PinnedToOneCpu pin;
        wait_behind_held_mutex();
        EXPECT_EQ(binlog::wq_waiter_counts().spin_limit, 0u);
    }
    for (int i = 0; i < 100 && binlog::wq_waiter_counts().spin_limit == 0; i++) {
        usleep(20000);
        wait_behind_held_mutex();
    }
    EXPECT_EQ(binlog::wq_waiter_counts().spin_limit, static_cast<uint32_t>(cpus - 1));
}

} // namespace
} // namespace vyrtest
