// The library seen from inside: its sources are compiled into this test so
// the private mutex can be held and the private helpers called.
#include "../system/tessik_core/binlog/log_lock.h"
#include "../system/tessik_core/binlog/record.h"
#include "../system/tessik_core/binlog/write_queue.h"
#include "../system/tessik_core/binlog/vyrbinlog.h"

#include "test_util.h"

namespace vyrtest {
namespace {

using binlog::tessik_binlog_lockfd;
using binlog::vyrbinlog_time;

TEST(LockHelperTest, VerboseSelectsTheDiagnostic)
{
    ASSERT_EQ(pthread_mutex_lock(binlog::current_lock()), 0);
    StderrCapture quiet;
    EXPECT_EQ(tessik_binlog_lockfd(0), EDEADLK);
    EXPECT_EQ(quiet.text(), "");

    StderrCapture loud;
    EXPECT_EQ(tessik_binlog_lockfd(1), EDEADLK);
    EXPECT_EQ(loud.text(), "Error, failed to lock binlog: " + std::to_string(EDEADLK) + "\n");
    ASSERT_EQ(pthread_mutex_unlock(binlog::current_lock()), 0);
}

// A call made while this thread already holds the mutex still does its work,
// and does not release a mutex it did not take.
TEST(LockHelperTest, FailedLockStillWritesAndLeavesTheMutexAlone)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("log").c_str()), 0);
    ASSERT_EQ(tessik_binlog_lockfd(0), 0);
    StderrCapture cap;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    EXPECT_EQ(cap.text(), "Error, failed to lock binlog: " + std::to_string(EDEADLK) + "\n");
    EXPECT_EQ(binlog::lock_owner(), binlog::this_thread_id()) << "the push released the mutex it did not take";
    binlog::unlock_log();
    EXPECT_EQ(parse_log(read_file(dir.file("log"))).size(), 1u);
}

// A push on the thread that holds the mutex (as from a signal handler that
// interrupted the thread's own call) with a cancellation pending: the lock
// diagnostic it prints is no cancellation point, so the push returns and the
// thread can release the mutex; the cancel acts afterwards.
TEST(LockHelperTest, NestedPushDoesNotActOnAPendingCancel)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("log").c_str()), 0);
    struct Result {
        int n = -100;
        bool returned = false;
    } res;
    StderrCapture cap;
    void *ret = run_with_cancel_pending(
        [](void *arg) {
            auto *r = static_cast<Result *>(arg);
            if (binlog::try_lock() != 0)
                return;
            r->n = vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3);
            r->returned = true;
            binlog::wq_release();
        },
        &res);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_TRUE(res.returned) << "the thread was cancelled inside the push";
    EXPECT_EQ(res.n, 28);
    EXPECT_EQ(cap.text(), "Error, failed to lock binlog: " + std::to_string(EDEADLK) + "\n");
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28) << "the mutex was left held";
}

// Times past January 2038 need a 64-bit time_t, also on 32-bit targets.
TEST(TimeTest, MillisecondsPast2038)
{
    static_assert(sizeof(time_t) == 8, "time_t must be 64 bits");
    const struct {
        time_t sec;
        long nsec;
        uint64_t ms;
    } cases[] = {
        {0, 999999999, 999},
        {1700000000, 123456789, 1700000000123ULL},
        {2147483648, 0, 2147483648000ULL},   // 2038-01-19T03:14:08Z
        {4102444800, 500000000, 4102444800500ULL}, // 2100-01-01T00:00:00.5Z
    };
    for (const auto &c : cases) {
        struct timespec ts = {};
        ts.tv_sec = c.sec;
        ts.tv_nsec = c.nsec;
        EXPECT_EQ(vyrbinlog_time(&ts), c.ms) << c.sec;
    }
}

} // namespace
} // namespace vyrtest
