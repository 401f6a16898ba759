#include "log_file.h"

#include "diag.h"
#include "log_lock.h"
#include "nocancel.h"
#include "write_queue.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binlog {

int vyrbinlog_fd;
bool log_is_stream;

namespace {

// Descriptor numbers tried for the log, highest first: high numbers keep the
// log out of the way of code that assumes small descriptors are its own.
constexpr int kFdHigh = 512;
constexpr int kFdLow = 4;

constexpr size_t kLinkNameSize = 128;
constexpr size_t kLinkTextSize = PATH_MAX;

// The replacement in progress, recorded as soon as its thread holds the
// mutex: the new descriptor and its kind, and the old one. A thread that
// ends in it, or a child forked in its pause (fork then does not wait for
// the mutex without limit), leaves the rest to finish_replacement.
int swap_new_fd = -1;
bool swap_new_stream;
int swap_old_fd = -1;

// A FIFO is opened without blocking, so that one with no reader fails at
// once (ENXIO) instead of hanging the caller; the descriptor then goes back
// to blocking writes.
int open_log(const char *logfile)
{
    int fd = open(logfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        // glibc's strerror is thread-safe: unknown numbers use a per-thread buffer.
        const char *text = strerror(errno); // NOLINT(concurrency-mt-unsafe)
        diag_line line;
        line.add("Error, failed to open file '").add_escaped(logfile).add("': ").add(text).report();
        return -1;
    }
    (void)fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

bool is_stream(int fd)
{
    struct stat st;
    return fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
}

} // namespace

// The duplicate asks for the lowest free number at or above the candidate,
// so a number another thread took after the probe is never overwritten: the
// duplicate then lands higher, is dropped, and the search goes on below.
int move_fd_high(int fd)
{
    struct stat st;
    for (int i = kFdHigh; i >= kFdLow; i--) {
        if (fstat(i, &st) == 0 || errno != EBADF)
            continue;
        int nfd = fcntl(fd, F_DUPFD_CLOEXEC, i);
        if (nfd < 0 && errno == EMFILE)
            continue; // i was taken meanwhile and nothing above it is free
        if (nfd < 0)
            return fd; // i is beyond the descriptor limit
        if (nfd == i) {
            (void)close_nocancel(fd);
            return nfd;
        }
        (void)close_nocancel(nfd);
    }
    return fd;
}

int setfile(const char *logfile)
{
    int fd = open_log(logfile);
    if (fd < 0)
        return -2;
    fd = move_fd_high(fd);
    bool stream = is_stream(fd);

    int locked = tessik_binlog_lockfd(1);
    if (locked == EDEADLK || hold_voided_by_fork()) {
        // Called from a signal handler while this thread is inside the
        // library: the interrupted call may still use the old descriptor.
        (void)close_nocancel(fd);
        if (locked == 0)
            tessik_binlog_unlockfd(locked);
        errno = EDEADLK;
        return -1;
    }
    busy_enter(kBusyReplacing);
    int oldfd = vyrbinlog_fd;
    swap_new_fd = fd;
    swap_new_stream = stream;
    swap_old_fd = oldfd;
    WQ_HOOK(replace_locked);
    if (oldfd != -1) {
        vyrbinlog_fd = -1;
        WQ_HOOK(replace_paused);
        struct timespec pause = {0, kSwapPauseNs};
        (void)nanosleep(&pause, nullptr);
    }
    vyrbinlog_fd = fd;
    log_is_stream = stream;
    WQ_HOOK(replace_installed);
    // Done but for the close: a thread that ends from here on leaves at
    // most the old descriptor open, never one closed twice.
    swap_new_fd = -1;
    swap_old_fd = -1;
    if (oldfd != -1 && oldfd != fd)
        (void)close_nocancel(oldfd);
    busy_leave();
    tessik_binlog_unlockfd(locked);
    return 0;
}

void finish_replacement()
{
    if (swap_new_fd < 0)
        return;
    int oldfd = swap_old_fd;
    int fd = swap_new_fd;
    vyrbinlog_fd = fd;
    log_is_stream = swap_new_stream;
    swap_new_fd = -1;
    swap_old_fd = -1;
    if (oldfd != -1 && oldfd != fd)
        (void)close_nocancel(oldfd);
}

void file_after_fork(bool own_replacement)
{
    if (!own_replacement)
        finish_replacement();
}

int flush(uint64_t *cursize)
{
    int locked = tessik_binlog_lockfd(1);
    int fd = vyrbinlog_fd;
    if (fd < 0) {
        tessik_binlog_unlockfd(locked);
        errno = EBADF;
        return -1;
    }
    int rc = fsync(fd);
    int err = errno;
    if (cursize != nullptr) {
        struct stat st;
        memset(&st, 0, sizeof st);
        if (fstat(fd, &st) == 0) {
            *cursize = static_cast<uint64_t>(st.st_size);
        } else if (rc == 0) {
            rc = -1;
            err = errno;
        }
    }
    tessik_binlog_unlockfd(locked);
    if (rc != 0)
        errno = err;
    return rc;
}

int getfile(char *fpath, unsigned int flen, uint64_t *cursize)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    int locked = tessik_binlog_lockfd(1);
    int fd = vyrbinlog_fd;
    if (fd != -1 && cursize != nullptr)
        (void)fstat(fd, &st);
    tessik_binlog_unlockfd(locked);
    if (cursize != nullptr)
        *cursize = static_cast<uint64_t>(st.st_size);

    char lname[kLinkNameSize];
    char tbuf[kLinkTextSize];
    (void)snprintf(lname, sizeof lname, "/proc/%ld/fd/%d", static_cast<long>(getpid()), fd);
    ssize_t n = readlink(lname, tbuf, sizeof tbuf);
    if (n <= 0)
        return -1;
    if (static_cast<size_t>(n) == sizeof tbuf) {
        errno = ENAMETOOLONG; // the name may have been cut
        return -1;
    }
    tbuf[n] = '\0';
    if (flen > 0)
        (void)strncpy(fpath, tbuf, flen);
    return 0;
}

} // namespace binlog
