#include "log_write.h"

#include "log_lock.h"
#include "write_queue.h"

#include <cerrno>
#include <cstdint>

#include <sys/syscall.h>
#include <unistd.h>

namespace binlog {

namespace {

#if defined(__x86_64__)
// The system call instruction itself, without libc's general syscall()
// entry and its shuffling of six arguments: the push of a small record
// makes this one call.
long syscall3(long nr, long a, long b, long c)
{
    long ret;
    __asm__ __volatile__("syscall" : "=a"(ret) : "0"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    if (ret < 0 && ret > -4096) {
        errno = static_cast<int>(-ret);
        return -1;
    }
    return ret;
}
#else
long syscall3(long nr, long a, long b, long c)
{
    return syscall(nr, a, b, c);
}
#endif

} // namespace

ssize_t writev_nocancel(int fd, const struct iovec *iov, int iovnum)
{
    if (iovnum == 1)
        return syscall3(SYS_write, fd, reinterpret_cast<long>(iov->iov_base), static_cast<long>(iov->iov_len));
    return syscall3(SYS_writev, fd, reinterpret_cast<long>(iov), iovnum);
}

ssize_t finish_write(int fd, struct iovec *iov, int iovnum, size_t done, size_t total)
{
    size_t skip = done;
    for (;;) {
        // Needs done < total, or this would run past the last segment. With segments of 20, 100
        // and 2 bytes and 50 done, the first is dropped and the second starts 30 bytes in with 70
        // left.
        while (skip >= iov->iov_len) {
            skip -= iov->iov_len;
            iov++;
            iovnum--;
        }
        iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + skip;
        iov->iov_len -= skip;

        ssize_t n = writev_nocancel(fd, iov, iovnum);
        // With n at 0, skip becomes 0 and the same remainder is tried again.
        if (n < 0 && errno == EINTR)
            n = 0;
        else if (n < 0)
            return -1;
        else if (n == 0) {
            // A return of 0 sets no errno, and retrying it could loop forever.
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
        if (done == total)
            return static_cast<ssize_t>(total);
        skip = static_cast<size_t>(n);
    }
}

ssize_t write_record(int fd, struct iovec *iov, int iovnum, size_t total)
{
    ssize_t n = writev_nocancel(fd, iov, iovnum);
    if (n < 0 || static_cast<size_t>(n) == total)
        return n;
    return finish_write(fd, iov, iovnum, static_cast<size_t>(n), total);
}

sigpipe_guard::sigpipe_guard()
{
    sigset_t pending;
    (void)sigemptyset(&pipe_set_);
    (void)sigaddset(&pipe_set_, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    // Read after blocking, so that a SIGPIPE already pending is left for the caller.
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// The signal is taken back with the plain system call: sigtimedwait() is a
// cancellation point, and a push must not be one. The zero timeout reads
// the same in the 32-bit and the 64-bit layout of a timespec.
sigpipe_guard::~sigpipe_guard()
{
    int err = errno;
    // Must come before the old mask returns, which would deliver the signal.
    if (raised_ && !was_pending_) {
        struct timespec zero = {0, 0};
        while (syscall(SYS_rt_sigtimedwait, &pipe_set_, nullptr, &zero, _NSIG / 8) < 0 && errno == EINTR) {
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    errno = err;
}

namespace {

__attribute__((noinline)) ssize_t write_stream_record(int fd, struct iovec *iov, int iovnum, size_t total)
{
    sigpipe_guard guard;
    ssize_t n = write_record(fd, iov, iovnum, total);
    if (n < 0)
        guard.note(errno);
    // The guard's destructor runs after this and preserves errno.
    return n;
}

} // namespace

ssize_t write_own_record(int fd, bool stream, struct iovec *iov, int iovnum, size_t total)
{
    busy_enter();
    WQ_HOOK(own_write);
    ssize_t n = stream ? write_stream_record(fd, iov, iovnum, total) : write_record(fd, iov, iovnum, total);
    busy_leave();
    return n;
}

} // namespace binlog
