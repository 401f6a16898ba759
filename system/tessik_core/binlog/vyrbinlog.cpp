// The process-wide log: one descriptor, one mutex, four entry points.
//
// Built without the C++ runtime (no exceptions, no RTTI, no heap, no static
// objects with constructors) so the shared object needs libc only.
//
// The units: log_lock (the mutex and its helper), log_file (selecting,
// replacing, flushing and naming the file), log_write (handing one record
// to the kernel whole), record (building a record), write_queue (group
// commit of contended pushes).

#include "vyrbinlog.h"

#include "binlog_format.h"
#include "log_file.h"
#include "log_lock.h"
#include "record.h"
#include "write_queue.h"

#include <cerrno>

#include <pthread.h>

namespace binlog {
namespace {

// fork() waits for the call in flight (for a bounded time), so the child
// gets the mutex free and the descriptor that was selected when fork
// returned; the child's copy of the mutex is still marked as held by the
// parent's thread, so the child takes a fresh one (see log_lock.h).
__attribute__((constructor)) void tessik_binlog_init()
{
    vyrbinlog_fd = -1;
    init_lock();
    wq_init();
    (void)pthread_atfork(wq_fork_prepare, wq_fork_parent, wq_fork_child);
}

// Marks the thread as inside the library for one call, with the fork
// generation the call began in (see t_call_gen). Calls nest only through
// signal handlers; the outermost one, when a handler forked this process
// while it was in flight, ends what the child kept for it.
class call_scope {
public:
    call_scope() : prev_(t_call_gen) { t_call_gen = fork_generation(); }
    ~call_scope()
    {
        t_call_gen = prev_;
        if (forked_call_pending && prev_ == 0)
            forked_call_done();
    }
    call_scope(const call_scope &) = delete;
    call_scope &operator=(const call_scope &) = delete;

private:
    uint32_t prev_;
};

} // namespace
} // namespace binlog

using namespace binlog;

extern "C" {

int vyrbinlog_setfile(const char *logfile)
{
    if (logfile == nullptr)
        return -1;
    call_scope call;
    int old = cancel_off();
    int rc = setfile(logfile);
    int err = errno;
    cancel_restore(old);
    errno = err;
    return rc;
}

int vyrbinlog_push(const binlog_type *bltype, const char *logdat, unsigned int loglen)
{
    if (bltype == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint32_t datalen = logdat != nullptr ? loglen : 0;
    if (datalen > BLOG_DATA_MAX) {
        errno = EINVAL;
        return -1;
    }

    call_scope call;
    record_buf rbuf;
    out_record rec;
    build_record(bltype, logdat, datalen, &rbuf, &rec);
    return wq_push(&rec);
}

int vyrbinlog_flush(uint64_t *cursize)
{
    call_scope call;
    int old = cancel_off();
    int rc = flush(cursize);
    int err = errno;
    cancel_restore(old);
    errno = err;
    return rc;
}

int vyrbinlog_getfile(char *fpath, unsigned int flen, uint64_t *cursize)
{
    call_scope call;
    int old = cancel_off();
    int rc = getfile(fpath, flen, cursize);
    int err = errno;
    cancel_restore(old);
    errno = err;
    return rc;
}

} // extern "C"
