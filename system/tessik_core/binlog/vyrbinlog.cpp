// The process-wide log: one descriptor, one mutex, four entry points.
//
// Built without the C++ runtime (no exceptions, no RTTI, no heap, no static
// objects with constructors) so the shared object needs libc only.

#include "vyrbinlog.h"

#include "binlog_format.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

int vyrbinlog_fd;
pthread_mutex_t logfd_lock;

// Whether the log is a pipe, FIFO, socket or device rather than a regular
// file: such writes may stop part-way and may raise SIGPIPE. Decided when the
// file is selected and read with vyrbinlog_fd, so that regular files take the
// plain path.
bool log_is_stream;

// Set by the mutex holder while a record or a replacement is in progress. A
// signal handler that pushes on the same thread finds the mutex held by its
// own thread; this tells it whether writing now would break the record in
// flight. Only the holder's thread writes it, and only that thread's handlers
// act on it, so relaxed accesses fenced against the signal handler suffice.
int log_busy;

// Descriptor numbers tried for the log, highest first: high numbers keep the
// log out of the way of code that assumes small descriptors are its own.
constexpr int kFdHigh = 512;
constexpr int kFdLow = 4;

// Readers and writers in flight on the old file get this long to finish
// before it is closed.
constexpr long kSwapPauseNs = 200000000L;

constexpr size_t kLinkNameSize = 128;
constexpr size_t kLinkTextSize = PATH_MAX;

// A record of up to kContiguousMax bytes is built whole in one stack buffer
// and handed to the kernel with one write(), which the kernel takes faster
// than a gather write of three segments. 1 KiB covers the usual small
// records and keeps push's frame small enough for the 16-64 KiB thread
// stacks of embedded devices. A larger record is a gather write of the
// header and description from the buffer, the caller's payload, and the pad.
constexpr size_t kContiguousMax = 1024;

struct record_buf {
    blog_head head;
    // Room for the body of a contiguous record and a 4-byte word after it,
    // so that the pad can be stored as one word.
    uint8_t body[kContiguousMax - BLOG_HEAD_SIZE + BLOG_ALIGN];
};
static_assert(sizeof(record_buf) >= BLOG_HEAD_SIZE + BLOG_DESC_MAX, "room for the description");

// Diagnostics are formatted here and handed to the kernel with write(2), not
// stdio: a lock failure is reported from whatever context the caller is in,
// a signal handler included. A line longer than the buffer goes out in
// several writes but stays one line.
class diag_line {
public:
    diag_line &add(char c)
    {
        if (len_ == sizeof buf_)
            flush();
        buf_[len_++] = c;
        return *this;
    }
    diag_line &add(const char *s)
    {
        while (*s != '\0')
            add(*s++);
        return *this;
    }
    diag_line &add_int(int v)
    {
        char digits[12];
        size_t n = 0;
        unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0)
            add('-');
        while (n > 0)
            add(digits[--n]);
        return *this;
    }
    // Control characters are escaped so that a path cannot break the line.
    diag_line &add_escaped(const char *s)
    {
        static const char hex[] = "0123456789abcdef";
        for (; *s != '\0'; s++) {
            auto c = static_cast<unsigned char>(*s);
            if (c == '\n')
                add('\\').add('n');
            else if (c == '\t')
                add('\\').add('t');
            else if (c < 0x20 || c == 0x7f)
                add('\\').add('x').add(hex[c >> 4]).add(hex[c & 15]);
            else
                add(*s);
        }
        return *this;
    }
    void flush()
    {
        const char *p = buf_;
        while (len_ > 0) {
            ssize_t n = write(STDERR_FILENO, p, len_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            len_ -= static_cast<size_t>(n);
        }
        len_ = 0;
    }

private:
    char buf_[256];
    size_t len_ = 0;
};

// Reports through the diagnostic with errno unchanged.
void report(diag_line &line)
{
    int err = errno;
    line.add('\n').flush();
    errno = err;
}

void init_lock()
{
    memset(&logfd_lock, 0, sizeof logfd_lock);
    pthread_mutexattr_t mattr;
    memset(&mattr, 0, sizeof mattr);
    (void)pthread_mutexattr_init(&mattr);
    (void)pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_ERRORCHECK);
    (void)pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&logfd_lock, &mattr);
    (void)pthread_mutexattr_destroy(&mattr);
    if (rc != 0) {
        diag_line line;
        report(line.add("Error, failed to initialize binlog mutex: ").add_int(rc));
    }
}

// A thread cancelled inside the library would leave the mutex held or a
// record half written; cancellation requests wait until the call is over.
int cancel_off()
{
    int old = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return old;
}

void cancel_restore(int old)
{
    (void)pthread_setcancelstate(old, nullptr);
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Records are written in a microsecond or two, so a thread that finds the
// mutex held usually gets it soon: a bounded spin spares it the futex sleep
// and the holder the wake-up call. The spin reads the lock word and retries
// the exchange only when the mutex looks free, so waiters do not slow the
// holder's release. The blocking lock decides every case the spin does not,
// so the results stay those of pthread_mutex_lock (EDEADLK for a nested call).
constexpr int kLockSpins = 1000;

inline bool mutex_looks_held()
{
#ifdef __GLIBC__
    return __atomic_load_n(&logfd_lock.__data.__lock, __ATOMIC_RELAXED) != 0;
#else
    return false;
#endif
}

__attribute__((noinline, cold)) void report_lock_failure(int rc)
{
    diag_line line;
    report(line.add("Error, failed to lock binlog: ").add_int(rc));
}

void fail_orphans();

// The holder ended while holding the mutex: the mutex is made consistent and
// the records it was writing for other threads are failed (their outcome is
// unknown). Returns 0: the caller now holds the mutex.
__attribute__((noinline, cold)) int recover_dead_holder()
{
    (void)pthread_mutex_consistent(&logfd_lock);
    fail_orphans();
    return 0;
}

// Returns 0 when the caller now holds the mutex, else the error number.
// A previous holder that ended while holding it left nothing half-done that
// needs repair (the descriptor is written in single stores), so the mutex is
// made consistent again and the caller carries on as its holder.
inline int tessik_binlog_lockfd(int verbose)
{
    int rc = pthread_mutex_trylock(&logfd_lock);
    for (int i = 0; rc == EBUSY && i < kLockSpins; i++) {
        cpu_relax();
        if (!mutex_looks_held())
            rc = pthread_mutex_trylock(&logfd_lock);
    }
    if (rc == EBUSY)
        rc = pthread_mutex_lock(&logfd_lock);
    if (rc == EOWNERDEAD)
        rc = recover_dead_holder();
    if (rc != 0 && verbose != 0)
        report_lock_failure(rc);
    return rc;
}

void release_lock();

// For a push whose trylock did not get the mutex for another reason than
// its being held: the lock helper's handling of that result.
__attribute__((noinline, cold)) int lock_result(int rc)
{
    if (rc == EOWNERDEAD)
        return recover_dead_holder();
    report_lock_failure(rc);
    return rc;
}

void tessik_binlog_unlockfd(int locked)
{
    if (locked == 0)
        release_lock();
}

// fork() waits for the operation in flight, so the child gets the mutex free
// and the descriptor that was selected when fork returned; the child's copy
// of the mutex is still marked as held by the parent's thread and is made
// anew. A fork from a signal handler that interrupted one of this thread's
// own calls finds the mutex held by itself; the parent leaves it to that call.
int fork_locked = -1;

void fork_prepare()
{
    fork_locked = tessik_binlog_lockfd(0);
}

void fork_parent()
{
    tessik_binlog_unlockfd(fork_locked);
}

void reset_queue();

void fork_child()
{
    init_lock();
    reset_queue(); // the parent's waiting threads do not exist here
}

__attribute__((constructor)) void tessik_binlog_init()
{
    vyrbinlog_fd = -1;
    init_lock();
    (void)pthread_atfork(fork_prepare, fork_parent, fork_child);
}

// EDEADLK from the error-checking mutex means that this thread already holds
// it: a signal handler interrupted one of the thread's own calls. Acting now
// is unsafe while that call is in the middle of a record or a replacement.
inline bool nested_in_busy_call(int locked)
{
    return locked == EDEADLK && __atomic_load_n(&log_busy, __ATOMIC_RELAXED) != 0;
}

// The flag is clear whenever a call gets past the checks above: a nested call
// that finds it set does nothing, so there is no earlier value to restore.
inline void busy_enter()
{
    __atomic_store_n(&log_busy, 1, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

inline void busy_leave()
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&log_busy, 0, __ATOMIC_RELAXED);
}

inline uint64_t vyrbinlog_time(const struct timespec *timp)
{
    int64_t ms = static_cast<int64_t>(timp->tv_sec) * 1000 + static_cast<int64_t>(timp->tv_nsec / 1000000);
    return static_cast<uint64_t>(ms);
}

// Moves fd to the highest free number from kFdHigh down to kFdLow. The
// duplicate asks for the lowest free number at or above the candidate, so a
// number another thread took after the probe is never overwritten: the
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
            (void)close(fd);
            return nfd;
        }
        (void)close(nfd);
    }
    return fd;
}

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
        report(line.add("Error, failed to open file '").add_escaped(logfile).add("': ").add(text));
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

int setfile(const char *logfile)
{
    int fd = open_log(logfile);
    if (fd < 0)
        return -2;
    fd = move_fd_high(fd);
    bool stream = is_stream(fd);

    int locked = tessik_binlog_lockfd(1);
    if (locked == EDEADLK) {
        // Called from a signal handler while this thread is inside the
        // library: the interrupted call may still use the old descriptor.
        (void)close(fd);
        errno = EDEADLK;
        return -1;
    }
    busy_enter();
    int oldfd = vyrbinlog_fd;
    vyrbinlog_fd = -1;
    if (oldfd != -1) {
        struct timespec pause = {0, kSwapPauseNs};
        (void)nanosleep(&pause, nullptr);
    }
    vyrbinlog_fd = fd;
    log_is_stream = stream;
    if (oldfd != -1 && oldfd != fd)
        (void)close(oldfd);
    busy_leave();
    tessik_binlog_unlockfd(locked);
    return 0;
}

// write or writev without being a cancellation point: a record is never left
// half written, and the hot path needs no change of the cancellation state.
ssize_t writev_nocancel(int fd, const struct iovec *iov, int iovnum)
{
    if (iovnum == 1)
        return syscall(SYS_write, fd, iov->iov_base, iov->iov_len);
    return syscall(SYS_writev, fd, iov, iovnum);
}

// Finishes a record of which a write took only the first `done` bytes: a
// torn record would break every record after it. Interrupted writes are
// retried. Returns the record's length, or -1 with errno.
__attribute__((noinline)) ssize_t finish_record(int fd, struct iovec *iov, int iovnum, size_t done, size_t total)
{
    size_t skip = done;
    for (;;) {
        while (skip >= iov->iov_len) {
            skip -= iov->iov_len;
            iov++;
            iovnum--;
        }
        iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + skip;
        iov->iov_len -= skip;

        ssize_t n = writev_nocancel(fd, iov, iovnum);
        if (n < 0 && errno == EINTR)
            n = 0;
        else if (n < 0)
            return -1;
        else if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
        if (done == total)
            return static_cast<ssize_t>(total);
        skip = static_cast<size_t>(n);
    }
}

// Writes the whole record. Before any byte is out, an interrupted write is
// reported as EINTR and nothing has been written. Returns the record's
// length, or -1 with errno.
inline ssize_t write_record(int fd, struct iovec *iov, int iovnum, size_t total)
{
    ssize_t n = writev_nocancel(fd, iov, iovnum);
    if (n < 0 || static_cast<size_t>(n) == total)
        return n;
    return finish_record(fd, iov, iovnum, static_cast<size_t>(n), total);
}

// Pipes, FIFOs and sockets whose reader has gone raise SIGPIPE, whose default
// action would end the host process. The signal is blocked for the write and
// the one the write raised is taken back, unless one was pending already;
// the caller's mask and the process's dispositions stay as they were.
class sigpipe_guard {
public:
    sigpipe_guard()
    {
        sigset_t pending;
        (void)sigemptyset(&pipe_set_);
        (void)sigaddset(&pipe_set_, SIGPIPE);
        (void)pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~sigpipe_guard()
    {
        int err = errno;
        if (raised_ && !was_pending_) {
            struct timespec zero = {0, 0};
            while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        (void)pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        errno = err;
    }
    sigpipe_guard(const sigpipe_guard &) = delete;
    sigpipe_guard &operator=(const sigpipe_guard &) = delete;
    void note(int err) { raised_ = raised_ || err == EPIPE; }

private:
    sigset_t pipe_set_;
    sigset_t old_mask_;
    bool was_pending_ = false;
    bool raised_ = false;
};

__attribute__((noinline)) ssize_t write_stream_record(int fd, struct iovec *iov, int iovnum, size_t total)
{
    sigpipe_guard guard;
    ssize_t n = write_record(fd, iov, iovnum, total);
    if (n < 0)
        guard.note(errno);
    return n;
}

inline ssize_t write_to_log(int fd, struct iovec *iov, int iovnum, size_t total)
{
    busy_enter();
    ssize_t n = log_is_stream ? write_stream_record(fd, iov, iovnum, total)
                              : write_record(fd, iov, iovnum, total);
    busy_leave();
    return n;
}

// Group commit. A push that finds the mutex held does not wait for the
// mutex: it queues its record (which stays on its own stack) and waits for
// it to be written. Whoever holds the mutex next writes its own record and
// every queued one with as few gather writes as it can, so under contention
// one system call carries many records. Each waiter learns its own result.
//
// The queue is a lock-free stack: a push may come from a signal handler that
// interrupted a thread anywhere, so queueing must never wait for another
// thread. The writer takes the whole stack at once and reverses it, so
// records go out oldest first.
enum req_state { kQueued = 0, kSleeping = 1, kDone = 2 };

struct push_req {
    struct iovec iov[3];
    int iovnum;
    size_t total;
    int result;
    int err;
    int state;      // req_state; the waiter sleeps on it
    push_req *next;
};

push_req *queue_head;
// Records taken from the queue whose writer has not told their waiters yet.
// When the writer ends while holding the mutex, the next holder fails them.
push_req *orphans;
// Waiters that are spinning rather than asleep: one of them takes over the
// writing when the mutex is released, so the releasing thread can return.
int spinners;
// Set when a push had to queue, cleared when a writer waited for company in
// vain: while set, a writer that finds nothing queued waits a moment for the
// next record before it writes.
int contended;

constexpr int kBatchRecords = 32; // records per gather write: 96 segments
constexpr int kWaitSpins = 4000;
constexpr int kCollectSpins = 40;
constexpr long kWaitSleepNs = 10000000L; // a waiter looks again after 10 ms

void reset_queue()
{
    __atomic_store_n(&queue_head, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&spinners, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&contended, 0, __ATOMIC_RELAXED);
    orphans = nullptr;
}

void enqueue(push_req *req)
{
    push_req *head = __atomic_load_n(&queue_head, __ATOMIC_RELAXED);
    do {
        req->next = head;
    } while (!__atomic_compare_exchange_n(&queue_head, &head, req, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

// Takes every queued record, oldest first.
push_req *take_queue()
{
    push_req *list = __atomic_exchange_n(&queue_head, nullptr, __ATOMIC_ACQUIRE);
    push_req *fifo = nullptr;
    while (list != nullptr) {
        push_req *next = list->next;
        list->next = fifo;
        fifo = list;
        list = next;
    }
    return fifo;
}

long futex(int *word, int op, int val, const struct timespec *timeout)
{
    return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, val, timeout, nullptr, 0);
}

// Hands a queued record its result. The waiter may return at once, so the
// request is not read after the store of kDone; the wake-up then goes to an
// address that may already be reused, which a futex waiter tolerates.
void complete(push_req *req, int result, int err)
{
    req->result = result;
    req->err = err;
    if (__atomic_exchange_n(&req->state, kDone, __ATOMIC_RELEASE) == kSleeping)
        (void)futex(&req->state, FUTEX_WAKE, 1, nullptr);
}

void fail_orphans()
{
    while (push_req *req = orphans) {
        orphans = req->next;
        complete(req, -1, EOWNERDEAD);
    }
}

// Writes records [0, n) of batch with one gather write, completing records
// cut short and carrying on after signals; sets each record's result. A
// write error fails the record it hit and those after it.
void write_batch(int fd, push_req *const *batch, int n)
{
    struct iovec iov[3 * kBatchRecords];
    int iovnum = 0;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < batch[i]->iovnum; k++)
            iov[iovnum++] = batch[i]->iov[k];

    int rec = 0;
    size_t rec_written = 0;
    struct iovec *v = iov;
    while (rec < n) {
        ssize_t got = writev_nocancel(fd, v, iovnum - static_cast<int>(v - iov));
        if (got < 0 && errno == EINTR)
            continue;
        int err = got < 0 ? errno : EIO;
        if (got <= 0) {
            for (; rec < n; rec++) {
                batch[rec]->result = -1;
                batch[rec]->err = err;
            }
            return;
        }
        for (auto left = static_cast<size_t>(got); left > 0;) {
            size_t need = batch[rec]->total - rec_written;
            if (left < need) {
                rec_written += left;
                break;
            }
            left -= need;
            batch[rec]->result = static_cast<int>(batch[rec]->total);
            batch[rec]->err = 0;
            rec++;
            rec_written = 0;
        }
        for (auto skip = static_cast<size_t>(got); skip > 0;) {
            if (skip >= v->iov_len) {
                skip -= v->iov_len;
                v++;
            } else {
                v->iov_base = static_cast<uint8_t *>(v->iov_base) + skip;
                v->iov_len -= skip;
                skip = 0;
            }
        }
    }
}

void write_all(int fd, push_req *list)
{
    push_req *batch[kBatchRecords];
    while (list != nullptr) {
        int n = 0;
        for (; list != nullptr && n < kBatchRecords; list = list->next)
            batch[n++] = list;
        write_batch(fd, batch, n);
    }
}

// While other threads are pushing too, a writer with nothing else queued
// waits a moment for the next record, which is usually being built right
// now, so that one write carries both: the wait is short next to the write
// that it spares.
push_req *collect_more()
{
    for (int i = 0; i < kCollectSpins; i++) {
        if (__atomic_load_n(&queue_head, __ATOMIC_RELAXED) != nullptr)
            return take_queue();
        cpu_relax();
    }
    __atomic_store_n(&contended, 0, __ATOMIC_RELAXED);
    return nullptr;
}

// Called holding the mutex: writes own (which may be null, and is not in the
// queue) and everything queued, then tells the waiters. A waiter that leads
// finds its own request in the queue, or not when an earlier writer already
// took it.
void write_queue(push_req *own, bool own_queued)
{
    push_req *others = take_queue();
    if (own_queued) {
        bool found = false;
        for (push_req **p = &others; *p != nullptr; p = &(*p)->next) {
            if (*p == own) {
                *p = own->next;
                found = true;
                break;
            }
        }
        if (!found)
            own = nullptr; // an earlier writer took it and has written it
    }
    if (own != nullptr && others == nullptr && (own_queued || __atomic_load_n(&contended, __ATOMIC_RELAXED) != 0))
        others = collect_more();
    orphans = others;
    push_req *all = others;
    if (own != nullptr) {
        own->next = others;
        all = own;
    }

    int fd = vyrbinlog_fd;
    if (fd < 0) {
        for (push_req *r = all; r != nullptr; r = r->next) {
            r->result = -1;
            r->err = EBADF;
        }
    } else if (all != nullptr) {
        busy_enter();
        if (log_is_stream) {
            sigpipe_guard guard;
            write_all(fd, all);
            for (push_req *r = all; r != nullptr; r = r->next)
                guard.note(r->result < 0 ? r->err : 0);
        } else {
            write_all(fd, all);
        }
        busy_leave();
    }
    while (push_req *r = orphans) {
        orphans = r->next;
        complete(r, r->result, r->err);
    }
    if (own_queued && own != nullptr)
        __atomic_store_n(&own->state, kDone, __ATOMIC_RELAXED);
}

// Releases the mutex. Records queued meanwhile are written by a spinning
// waiter, or, when every waiter is asleep, by this thread.
void release_lock()
{
    for (;;) {
        (void)pthread_mutex_unlock(&logfd_lock);
        // A full barrier between the release and the look at the queue
        // (paired with the waiter's queueing before its trylock): either the
        // waiter sees the mutex free, or this thread sees the waiter.
        int spinning = __atomic_fetch_add(&spinners, 0, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&queue_head, __ATOMIC_SEQ_CST) == nullptr || spinning != 0)
            return;
        int rc = pthread_mutex_trylock(&logfd_lock);
        if (rc == EOWNERDEAD)
            rc = recover_dead_holder();
        if (rc != 0)
            return; // the holder releases after us and looks again
        write_queue(nullptr, false);
    }
}

// Takes the mutex if it is free; 0 when held now.
int try_lock()
{
    int rc = pthread_mutex_trylock(&logfd_lock);
    return rc == EOWNERDEAD ? recover_dead_holder() : rc;
}

// The contended push: queue the record and wait until a writer has written
// it, taking over the writing when the mutex comes free.
__attribute__((noinline)) int push_queued(struct iovec *iov, int iovnum, size_t total)
{
    push_req req;
    memcpy(req.iov, iov, sizeof req.iov);
    req.iovnum = iovnum;
    req.total = total;
    req.result = -1;
    req.err = 0;
    req.state = kQueued;
    if (__atomic_load_n(&contended, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&contended, 1, __ATOMIC_RELAXED);
    enqueue(&req);

    for (;;) {
        __atomic_fetch_add(&spinners, 1, __ATOMIC_SEQ_CST);
        for (int i = 0; i < kWaitSpins && __atomic_load_n(&req.state, __ATOMIC_ACQUIRE) != kDone; i++) {
            cpu_relax();
            if (!mutex_looks_held() && try_lock() == 0) {
                __atomic_fetch_sub(&spinners, 1, __ATOMIC_SEQ_CST);
                write_queue(&req, true);
                release_lock();
                __atomic_fetch_add(&spinners, 1, __ATOMIC_SEQ_CST);
            }
        }
        __atomic_fetch_sub(&spinners, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&req.state, __ATOMIC_ACQUIRE) == kDone)
            break;
        // Going to sleep: make sure that the record is not left with no
        // writer (the holder may have released the mutex while we spun).
        if (try_lock() == 0) {
            write_queue(&req, true);
            release_lock();
            continue;
        }
        int expect = kQueued;
        (void)__atomic_compare_exchange_n(&req.state, &expect, kSleeping, false, __ATOMIC_ACQUIRE,
                                          __ATOMIC_ACQUIRE);
        if (expect == kDone)
            break;
        struct timespec nap = {0, kWaitSleepNs};
        (void)futex(&req.state, FUTEX_WAIT, kSleeping, &nap);
        if (__atomic_load_n(&req.state, __ATOMIC_ACQUIRE) == kDone)
            break;
        if (try_lock() == 0) { // a holder that died, or a missed hand-over
            write_queue(&req, true);
            release_lock();
        }
    }
    errno = req.err;
    return req.result;
}

// Holding the mutex with records queued: they go out with this one.
__attribute__((noinline)) int push_with_queue(struct iovec *iov, int iovnum, size_t total)
{
    push_req req;
    memcpy(req.iov, iov, sizeof req.iov);
    req.iovnum = iovnum;
    req.total = total;
    req.state = kQueued;
    write_queue(&req, false);
    release_lock();
    errno = req.err;
    return req.result;
}

// A push whose lock attempt failed. When this thread already holds the mutex
// (a signal handler interrupted its own call) and that call is writing a
// record or replacing the file, writing now would break it: the push is
// refused. Otherwise the record is written without the mutex.
__attribute__((noinline, cold)) int push_without_lock(int locked, struct iovec *iov, int iovnum, size_t total)
{
    if (nested_in_busy_call(locked)) {
        errno = EDEADLK;
        return -1;
    }
    int fd = vyrbinlog_fd;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = write_to_log(fd, iov, iovnum, total);
    if (n >= 0)
        errno = 0;
    return static_cast<int>(n);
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

} // namespace

extern "C" {

int vyrbinlog_setfile(const char *logfile)
{
    if (logfile == nullptr)
        return -1;
    int old = cancel_off();
    int rc = setfile(logfile);
    cancel_restore(old);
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

    struct timespec mono;
    struct timespec utc;
    (void)clock_gettime(CLOCK_MONOTONIC, &mono);
    (void)clock_gettime(CLOCK_REALTIME, &utc);

    uint32_t dlen = bltype->desc_data != nullptr ? bltype->desc_len : 0;
    record_buf rbuf;
    blog_head_fill(&rbuf.head, bltype->log_type, dlen, datalen, vyrbinlog_time(&mono), vyrbinlog_time(&utc));
    if (dlen > 0)
        memcpy(rbuf.body, bltype->desc_data, dlen);

    static const uint8_t padbuf[BLOG_ALIGN] = {0, 0, 0, 0};
    uint32_t pad = blog_pad_len(dlen, datalen);
    size_t total = BLOG_HEAD_SIZE + dlen + datalen + pad;
    struct iovec iov[3];
    int iovnum = 1;
    iov[0].iov_base = &rbuf;
    if (total <= kContiguousMax) {
        if (datalen != 0)
            memcpy(rbuf.body + dlen, logdat, datalen);
        memcpy(rbuf.body + dlen + datalen, padbuf, BLOG_ALIGN);
        iov[0].iov_len = total;
    } else {
        iov[0].iov_len = BLOG_HEAD_SIZE + dlen;
        iov[iovnum].iov_base = const_cast<char *>(logdat);
        iov[iovnum++].iov_len = datalen;
        if (pad != 0) {
            iov[iovnum].iov_base = const_cast<uint8_t *>(padbuf);
            iov[iovnum++].iov_len = pad;
        }
    }

    int locked = pthread_mutex_trylock(&logfd_lock);
    if (locked == EBUSY)
        return push_queued(iov, iovnum, total);
    if (locked != 0) {
        locked = lock_result(locked);
        if (locked != 0)
            return push_without_lock(locked, iov, iovnum, total);
    }
    if (__atomic_load_n(&queue_head, __ATOMIC_RELAXED) != nullptr || __atomic_load_n(&contended, __ATOMIC_RELAXED) != 0)
        return push_with_queue(iov, iovnum, total);
    int *err = &errno;
    int fd = vyrbinlog_fd;
    ssize_t wlen = -1;
    int werr = EBADF;
    if (fd >= 0) {
        wlen = write_to_log(fd, iov, iovnum, total);
        werr = wlen < 0 ? *err : 0;
    }
    release_lock();
    *err = werr;
    return static_cast<int>(wlen);
}

int vyrbinlog_flush(uint64_t *cursize)
{
    int old = cancel_off();
    int rc = flush(cursize);
    int err = errno;
    cancel_restore(old);
    errno = err;
    return rc;
}

int vyrbinlog_getfile(char *fpath, unsigned int flen, uint64_t *cursize)
{
    int old = cancel_off();
    int rc = getfile(fpath, flen, cursize);
    int err = errno;
    cancel_restore(old);
    errno = err;
    return rc;
}

} // extern "C"
