// Handing records to the kernel: whole records, no cancellation point, and
// no SIGPIPE reaching the process when a pipe's reader has gone.
#ifndef VYRBINLOG_LOG_WRITE_H
#define VYRBINLOG_LOG_WRITE_H

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <sys/types.h>
#include <sys/uio.h>

namespace binlog {

// write or writev as a plain system call, which is not a cancellation point.
ssize_t writev_nocancel(int fd, const struct iovec *iov, int iovnum);

// Writes one record of `total` bytes whole. Before any byte is out, an
// interrupted write is reported as EINTR and nothing has been written; a
// write cut short is finished (retrying interrupted writes). Returns the
// record's length, or -1 with errno.
ssize_t write_record(int fd, struct iovec *iov, int iovnum, size_t total);

// Writes the rest of a write of which the kernel took `done` bytes of
// `total`: iov is advanced in place. Interrupted writes are retried.
// Returns `total`, or -1 with errno (EIO for a write that took nothing).
ssize_t finish_write(int fd, struct iovec *iov, int iovnum, size_t done, size_t total);

// Pipes, FIFOs and sockets whose reader has gone raise SIGPIPE, whose default
// action would end the host process. The signal is blocked for the write and
// the one the write raised is taken back, unless one was pending already;
// the caller's mask and the process's dispositions stay as they were.
class sigpipe_guard {
public:
    sigpipe_guard();
    ~sigpipe_guard();
    sigpipe_guard(const sigpipe_guard &) = delete;
    sigpipe_guard &operator=(const sigpipe_guard &) = delete;
    void note(int err) { raised_ = raised_ || err == EPIPE; }

private:
    sigset_t pipe_set_;
    sigset_t old_mask_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// One record of the caller's, written by the mutex holder to the selected
// descriptor, with the stream steps when the log is a stream. Marks the
// holder busy for the write.
ssize_t write_own_record(int fd, bool stream, struct iovec *iov, int iovnum, size_t total);

} // namespace binlog

#endif
