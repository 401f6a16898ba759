// fork() in a process whose threads are logging: the child can log at once.
#include "test_util.h"

#include <climits>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>

namespace vyrtest {
namespace {

int push_example()
{
    return vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3);
}

std::string real_path(const std::string &path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : "";
}

// What a child checks right after fork; the exit code names the step that
// failed. Only plain calls here: the child of a threaded process.
int child_checks(const char *want_path, const char *select_path)
{
    if (push_example() != 28)
        return 10;
    uint64_t size = 0;
    if (vyrbinlog_flush(&size) != 0 || size == 0)
        return 11;
    char path[PATH_MAX] = {0};
    if (vyrbinlog_getfile(path, sizeof path - 1, nullptr) != 0)
        return 12;
    if (strcmp(path, want_path) != 0)
        return 13;
    if (select_path != nullptr && (vyrbinlog_setfile(select_path) != 0 || push_example() != 28))
        return 14;
    return 0;
}

// Children forked while four threads push (and so often hold the mutex)
// push, flush, query and select at once; the parent's file stays whole.
TEST(ForkTest, ChildrenOfALoggingProcessLogAtOnce)
{
    TempDir dir;
    std::string path = dir.file("parent.log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    const std::string want = real_path(path);

    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; t++)
        pushers.emplace_back([&] {
            while (!stop) {
                if (push_example() == 28)
                    pushed++;
                else
                    bad++;
            }
        });

    const int children = emulated() ? 40 : 200;
    int hung = 0;
    std::vector<int> failed;
    for (int i = 0; i < children; i++) {
        // Every twentieth child also selects a file of its own.
        std::string own = dir.file("child-" + std::to_string(i) + ".log");
        const char *select = i % 20 == 0 ? own.c_str() : nullptr;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(child_checks(want.c_str(), select));
        int status = wait_exit(pid, 10000);
        if (status == -1)
            hung++;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (select != nullptr) {
            EXPECT_EQ(parse_log(read_file(own)).size(), status == 0 ? 1u : 0u) << own;
        }
    }
    stop = true;
    for (auto &t : pushers)
        t.join();

    EXPECT_EQ(hung, 0) << "children that hung, of " << children;
    EXPECT_TRUE(failed.empty()) << "first failing step: " << (failed.empty() ? 0 : failed[0]);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(parse_log(read_file(path)).size(), static_cast<size_t>(pushed + children - hung));
}

// A fork that lands in a replacement's pause waits for it: the child logs to
// the new file, never to no file at all.
TEST(ForkTest, ForkDuringReplacementLogsToTheNewFile)
{
    TempDir dir;
    std::string first = dir.file("first.log");
    std::string second = dir.file("second.log");
    ASSERT_EQ(vyrbinlog_setfile(first.c_str()), 0);
    int fd = open(second.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string want = real_path(second);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> child_ended{false};
    std::thread replacer([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        EXPECT_EQ(vyrbinlog_setfile(second.c_str()), 0);
        // Ending before the child would make the child's copy of the thread
        // look leaked to the thread sanitizer.
        while (!child_ended)
            usleep(1000);
    });
    while (tid == 0)
        usleep(1000);
    ASSERT_TRUE(wait_blocked(tid)); // asleep in the pause

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(child_checks(want.c_str(), nullptr));
    int status = wait_exit(pid, 10000);
    child_ended = true;
    replacer.join();
    ASSERT_NE(status, -1) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failing step";
    EXPECT_EQ(read_file(first).size(), 0u);
    EXPECT_EQ(parse_log(read_file(second)).size(), 1u);
    EXPECT_EQ(push_example(), 28);
}

} // namespace
} // namespace vyrtest
