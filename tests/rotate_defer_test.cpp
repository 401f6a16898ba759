// A rotation that would drop a file another process still has selected
// waits until that process has moved on: otherwise the records it pushes
// before its next vyrbinlog_rotate_over go into a file nobody will read.
// Step by step, two processes, keep 1. The idle limit is set far above
// anything the steps take, so the outcome does not depend on timing.
#define VYRBINLOG_ROTATE_LOCK_WAIT_MS 60000
#include "test_util.h"

#include <vyrbinlog/rotate.h>

namespace {

using vyrtest::TempDir;

constexpr uint64_t kRecordLen = 24; // header and a 4-byte payload

int push(uint32_t v)
{
    static const binlog_type type = {3, nullptr, 0};
    char payload[4];
    memcpy(payload, &v, sizeof v);
    return vyrbinlog_push(&type, payload, sizeof payload);
}

char wait_for(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '?';
}

void say(int fd, char c)
{
    ASSERT_EQ(write(fd, &c, 1), 1);
}

struct stat stat_of(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    (void)stat(path.c_str(), &st);
    return st;
}

TEST(RotateDefer, AFileAnotherProcessStillWritesIsNotDropped)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    std::string path = dir.file("app.vbl");
    const uint64_t max = 4 * kRecordLen;
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The other process: selects the file, checks it once, then waits.
        char ok = vyrbinlog_setfile(path.c_str()) == 0 && push(100) > 0 &&
                          vyrbinlog_rotate_over(path.c_str(), max, 1) == 0
                      ? 'r'
                      : 'x';
        (void)!write(to_parent[1], &ok, 1);
        if (wait_for(to_child[0]) != 'p')
            _exit(1);
        // Its next push goes to the file it still has, then its check
        // finds that file moved away and selects path again.
        ok = push(101) > 0 && vyrbinlog_rotate_over(path.c_str(), max, 1) == 2 && push(102) > 0 ? 'd' : 'x';
        (void)!write(to_parent[1], &ok, 1);
        _exit(wait_for(to_child[0]) == 'q' ? 0 : 1);
    }
    close(to_child[0]);
    close(to_parent[1]);
    ASSERT_EQ(wait_for(to_parent[0]), 'r');

    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    int theirs = open(path.c_str(), O_RDONLY | O_CLOEXEC); // the file both have selected
    ASSERT_GE(theirs, 0);
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_GT(push(i), 0);
    EXPECT_EQ(vyrbinlog_rotate_over(path.c_str(), max, 1), 1) << strerror(errno);
    // Their file is now path.1; the next rotation would drop it.
    for (uint32_t i = 3; i < 7; i++)
        ASSERT_GT(push(i), 0);
    errno = 0;
    EXPECT_EQ(vyrbinlog_rotate_over(path.c_str(), max, 1), 0) << "rotated (1) or failed: " << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(theirs, &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the file the other process writes to was dropped";
    EXPECT_EQ(stat_of(path + ".1").st_ino, st.st_ino);

    // The other process pushes and moves on; its record lands in a file
    // that is still on disk.
    say(to_child[1], 'p');
    ASSERT_EQ(wait_for(to_parent[0]), 'd');
    ASSERT_EQ(fstat(theirs, &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 5 * kRecordLen) << "its record is in the file at path.1";

    // Now nothing holds it: the rotation goes through and drops it.
    EXPECT_EQ(vyrbinlog_rotate_over(path.c_str(), max, 1), 1) << strerror(errno);
    ASSERT_EQ(fstat(theirs, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    close(theirs);
    say(to_child[1], 'q');
    int status = vyrtest::wait_exit(pid, 30000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // path.1 now holds this process's 4 records and the other's last one.
    EXPECT_EQ(vyrtest::parse_log(vyrtest::read_file(path + ".1")).size(), 5u);
}

} // namespace
