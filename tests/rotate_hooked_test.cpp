// <vyrbinlog/rotate.h> stopped or failed at a chosen rename: this program's
// own rename(), which the header's inline code calls, waits there (inside
// the directory's lock) for a signal, or fails one rename with a chosen
// errno, as a file system may (EPERM for an immutable file, EIO, EXDEV).
//
// A thread that ends while it rotates (pthread_exit from a signal handler,
// which POSIX leaves undefined but which happens): whatever the rotation
// held goes with the thread. Later rotations, in this process and in
// another one, find the directory's lock free.
//
// The shared lock that says "this file is still written to" is taken just
// after what another thread may do at that very moment: the library
// selects another file, closing its descriptor of the log, and an
// unrelated file is opened on the number that freed (this program's own
// flock() does both first).
#include "test_util.h"

#include <vyrbinlog/rotate.h>

#include <atomic>
#include <csignal>
#include <string>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

std::atomic<bool> g_hold_rename{false};
std::atomic<bool> g_in_rename{false};
// A rename onto this name fails with g_fail_errno (set before the threads).
std::string g_fail_to;
int g_fail_errno;

// While set, the first shared flock on a descriptor of the file g_log
// (device and inode) comes after the library selected g_other and an
// unrelated file, g_unrelated, was put on the number the library's
// descriptor of the log had; that number is then g_reused.
std::atomic<bool> g_reuse_at_flock{false};
struct stat g_log;
std::string g_other;
std::string g_unrelated;
int g_reused = -1;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The library's descriptor of the file st: open for appending, write only.
int library_descriptor_of(const struct stat &want)
{
    for (int fd = 1023; fd >= 0; fd--) {
        struct stat st;
        int fl = fstat(fd, &st) == 0 && same_file(st, want) ? fcntl(fd, F_GETFL) : -1;
        if (fl >= 0 && (fl & O_APPEND) != 0 && (fl & O_ACCMODE) == O_WRONLY)
            return fd;
    }
    return -1;
}

} // namespace

// Stands in for libc's flock in this program (see g_reuse_at_flock).
extern "C" int flock(int fd, int op)
{
    struct stat st;
    if ((op & LOCK_SH) != 0 && g_reuse_at_flock.load() && fstat(fd, &st) == 0 && same_file(st, g_log)) {
        g_reuse_at_flock = false;
        int lib = library_descriptor_of(g_log);
        if (lib >= 0 && vyrbinlog_setfile(g_other.c_str()) == 0 && fcntl(lib, F_GETFD) == -1) {
            int u = open(g_unrelated.c_str(), O_RDONLY | O_CLOEXEC);
            if (u >= 0 && dup2(u, lib) == lib)
                g_reused = lib;
            if (u >= 0)
                close(u);
        }
    }
    return static_cast<int>(syscall(SYS_flock, fd, op));
}

// Stands in for libc's rename in this program: while g_hold_rename is set,
// the caller waits here (holding whatever it holds) for a signal.
extern "C" int rename(const char *from, const char *to)
{
    if (g_hold_rename.load()) {
        g_in_rename = true;
        for (;;)
            pause();
    }
    if (!g_fail_to.empty() && g_fail_to == to) {
        errno = g_fail_errno;
        return -1;
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

using vyrtest::TempDir;

void end_thread(int)
{
    pthread_exit(nullptr);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct Rotation {
    const char *path;
    int rc = -100;
};

void *rotate_thread(void *arg)
{
    auto *r = static_cast<Rotation *>(arg);
    r->rc = vyrbinlog_rotate(r->path, 3);
    return nullptr;
}

// Rotates in a child process of its own (fresh library state); its exit
// status is 0 on success, else 10 + errno.
int rotate_in_child(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (vyrbinlog_setfile(path.c_str()) != 0)
            _exit(1);
        int rc = vyrbinlog_rotate(path.c_str(), 3);
        _exit(rc == 0 ? 0 : 10 + errno);
    }
    int status = vyrtest::wait_exit(pid, 30000);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void *exit_at_once(void *)
{
    pthread_exit(nullptr);
}

TEST(RotateThreadEnd, ThreadEndedInsideARotationLeavesNothingHeld)
{
    if (vyrtest::emulated())
        GTEST_SKIP() << "the emulator does not implement the kernel's robust-futex list, which the library's "
                        "mutex needs when its holder ends in the replacement pause";
    struct sigaction sa = {};
    sa.sa_handler = end_thread;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    // The first pthread_exit loads the unwinder; let that happen outside the
    // signal handler.
    pthread_t warm;
    ASSERT_EQ(pthread_create(&warm, nullptr, exit_at_once, nullptr), 0);
    ASSERT_EQ(pthread_join(warm, nullptr), 0);
    const binlog_type type = {1, nullptr, 0};

    enum class Where { in_rename, in_pause };
    const struct {
        const char *what;
        Where where;
    } cases[] = {
        {"ended in a rename, inside the lock", Where::in_rename},
        {"ended in the library's replacement pause", Where::in_pause},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("app.vbl");
        ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
        ASSERT_GT(vyrbinlog_push(&type, "a", 1), 0);

        g_in_rename = false;
        g_hold_rename = c.where == Where::in_rename;
        Rotation rot;
        rot.path = path.c_str();
        pthread_t th;
        ASSERT_EQ(pthread_create(&th, nullptr, rotate_thread, &rot), 0);
        bool reached = false;
        for (int i = 0; i < 5000 && !reached; i++) {
            if (c.where == Where::in_rename)
                reached = g_in_rename.load();
            else // the renames are made and the new file is being selected
                reached = exists(path + ".1");
            if (!reached)
                usleep(1000);
        }
        ASSERT_TRUE(reached) << "the rotating thread never got there";
        if (c.where == Where::in_pause)
            usleep(50000); // well inside the 200 ms pause, if it came to it
        ASSERT_EQ(pthread_kill(th, SIGUSR1), 0);
        ASSERT_EQ(pthread_join(th, nullptr), 0);
        g_hold_rename = false;
        EXPECT_EQ(rot.rc, -100) << "the thread returned from the rotation instead of ending in it";

        // Another process rotating in the directory, then this one.
        EXPECT_EQ(rotate_in_child(path), 0) << "10 + errno; 10 + ETIMEDOUT = " << 10 + ETIMEDOUT;
        errno = 0;
        EXPECT_EQ(vyrbinlog_rotate(path.c_str(), 3), 0) << strerror(errno);
        ASSERT_GT(vyrbinlog_push(&type, "b", 1), 0);
        EXPECT_TRUE(exists(path));
    }
}

// A rename that fails part-way (here the first one, path.2 onto path.3,
// with EPERM as for an immutable file): nothing moves, the old file stays
// selected and takes the pushes; once renames work again the next
// rotation goes through.
TEST(RotateHooked, RenameErrorLeavesNamesAndSelection)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    vyrtest::write_file(path + ".1", vyrtest::Bytes{'f', '1'});
    vyrtest::write_file(path + ".2", vyrtest::Bytes{'f', '2'});
    const binlog_type type = {1, nullptr, 0};
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    ASSERT_GT(vyrbinlog_push(&type, "a", 1), 0);
    g_fail_to = path + ".3";
    g_fail_errno = EPERM;

    errno = 0;
    EXPECT_EQ(vyrbinlog_rotate(path.c_str(), 3), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(vyrbinlog_rotate_over(path.c_str(), 1, 3), -1);
    EXPECT_EQ(errno, EPERM);

    EXPECT_EQ(vyrtest::read_file(path + ".1"), (vyrtest::Bytes{'f', '1'}));
    EXPECT_EQ(vyrtest::read_file(path + ".2"), (vyrtest::Bytes{'f', '2'}));
    EXPECT_FALSE(exists(path + ".3"));
    ASSERT_GT(vyrbinlog_push(&type, "b", 1), 0);
    EXPECT_EQ(vyrtest::parse_log(vyrtest::read_file(path)).size(), 2u) << "the old file took the push";

    g_fail_to.clear();
    EXPECT_EQ(vyrbinlog_rotate_over(path.c_str(), 1, 3), 1);
    EXPECT_EQ(vyrtest::parse_log(vyrtest::read_file(path + ".1")).size(), 2u);
    EXPECT_EQ(vyrtest::read_file(path + ".2"), (vyrtest::Bytes{'f', '1'}));
    EXPECT_EQ(vyrtest::read_file(path + ".3"), (vyrtest::Bytes{'f', '2'}));
}

// The helper's shared lock on the selected file is taken through a
// descriptor of its own: a number that the library closes and another
// open reuses meanwhile cannot move the lock onto an unrelated file (it
// did when the lock went on the number found by looking at each
// descriptor).
TEST(RotateMark, SharedLockNeverLandsOnAFileReusingTheLibrarysNumber)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    g_other = dir.file("other.vbl");
    g_unrelated = dir.file("unrelated.txt");
    vyrtest::write_file(g_unrelated, vyrtest::Bytes{'u'});
    const binlog_type type = {1, nullptr, 0};
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    ASSERT_GT(vyrbinlog_push(&type, "a", 1), 0);
    ASSERT_EQ(stat(path.c_str(), &g_log), 0);
    g_reused = -1;
    g_reuse_at_flock = true;
    (void)vyrbinlog_rotate_over(path.c_str(), 1u << 20, 3);
    ASSERT_FALSE(g_reuse_at_flock.load()) << "no shared lock was taken on the log";
    ASSERT_GE(g_reused, 0) << "the library's number was not found closed and reused";

    int probe = open(g_unrelated.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "a shared lock landed on the unrelated file";
    close(probe);
    close(g_reused);
}

} // namespace
