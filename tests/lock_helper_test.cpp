// The lock helper and the lock convention, seen from inside the library: the
// source is compiled into this test so the private mutex can be held.
#include "../system/tessik_core/binlog/vyrbinlog.cpp"

#include "test_util.h"

namespace vyrtest {
namespace {

TEST(LockHelperTest, VerboseSelectsTheDiagnostic)
{
    ASSERT_EQ(pthread_mutex_lock(&logfd_lock), 0);
    StderrCapture quiet;
    EXPECT_EQ(tessik_binlog_lockfd(0), EDEADLK);
    EXPECT_EQ(quiet.text(), "");

    StderrCapture loud;
    EXPECT_EQ(tessik_binlog_lockfd(1), EDEADLK);
    EXPECT_EQ(loud.text(), "Error, failed to lock binlog: " + std::to_string(EDEADLK) + "\n");
    ASSERT_EQ(pthread_mutex_unlock(&logfd_lock), 0);
}

// A call made while this thread already holds the mutex still does its work,
// and does not release a mutex it did not take.
TEST(LockHelperTest, FailedLockStillWritesAndLeavesTheMutexAlone)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("log").c_str()), 0);
    ASSERT_EQ(pthread_mutex_lock(&logfd_lock), 0);
    StderrCapture cap;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    EXPECT_EQ(cap.text(), "Error, failed to lock binlog: " + std::to_string(EDEADLK) + "\n");
    EXPECT_EQ(pthread_mutex_unlock(&logfd_lock), 0) << "the push released the mutex it did not take";
    EXPECT_EQ(parse_log(read_file(dir.file("log"))).size(), 1u);
}

} // namespace
} // namespace vyrtest
