// System calls made as plain system calls. The libc wrappers of close,
// open and write are cancellation points; code that runs in a push, in a
// signal handler or in a fork handler must never act on a cancellation,
// or the thread would end holding the mutex or in the middle of a record.
#ifndef VYRBINLOG_NOCANCEL_H
#define VYRBINLOG_NOCANCEL_H

#include <cstddef>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace binlog {

inline int close_nocancel(int fd)
{
    return static_cast<int>(syscall(SYS_close, fd));
}

inline int open_nocancel(const char *path, int flags, mode_t mode = 0)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

inline ssize_t write_nocancel(int fd, const void *buf, size_t len)
{
    return syscall(SYS_write, fd, buf, len);
}

} // namespace binlog

#endif
