#include "log_lock.h"

#include "diag.h"
#include "log_file.h"
#include "write_queue.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace binlog {

lock_object lock_ring[kLockRing];
uint32_t lock_gen;
pthread_mutex_t *logfd_lock;
bool forked_call_pending;
BINLOG_TLS pthread_mutex_t *t_held;
BINLOG_TLS uint32_t t_call_gen;
BINLOG_TLS uint32_t t_tid;
int log_busy;

namespace {

// Records are written in a microsecond or two, so a thread that finds the
// mutex held usually gets it soon: a bounded spin spares it the futex sleep
// and the holder the wake-up call. The spin reads the lock word and retries
// the exchange only when the mutex looks free, so waiters do not slow the
// holder's release. The blocking lock decides every case the spin does not,
// so the results stay those of pthread_mutex_lock (EDEADLK for a nested call).
constexpr int kLockSpins = 1000;

// Set in a child forked from a signal handler while the forking thread held
// the mutex, until that thread's call releases its (void) hold. Only that
// thread exists in the child, so a plain flag suffices.
bool hold_voided;

} // namespace

__attribute__((noinline, cold)) int recover_dead_holder(pthread_mutex_t *m)
{
    (void)pthread_mutex_consistent(m);
    wq_recover();
    finish_replacement();
    return 0;
}

namespace {

void init_object(pthread_mutex_t *m)
{
    memset(m, 0, sizeof(pthread_mutex_t));
    pthread_mutexattr_t mattr;
    memset(&mattr, 0, sizeof mattr);
    (void)pthread_mutexattr_init(&mattr);
    (void)pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_ERRORCHECK);
    (void)pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(m, &mattr);
    (void)pthread_mutexattr_destroy(&mattr);
    if (rc != 0) {
        diag_line line;
        line.add("Error, failed to initialize binlog mutex: ").add_int(rc).report();
    }
}

} // namespace

void init_lock()
{
    lock_gen = 1;
    logfd_lock = &lock_ring[lock_gen % kLockRing].m;
    init_object(logfd_lock);
}

// The old object is not touched: a thread of the parent may have been inside
// its code, and that code goes on here. The robust list glibc keeps for this
// thread starts empty in the child, so no hold of the parent's is on it.
void lock_after_fork(bool held)
{
    uint32_t gen = lock_gen + 1;
    pthread_mutex_t *m = &lock_ring[gen % kLockRing].m;
    init_object(m);
    __atomic_store_n(&logfd_lock, m, __ATOMIC_RELAXED);
    __atomic_store_n(&lock_gen, gen, __ATOMIC_RELAXED);
    t_held = nullptr;
    t_tid = 0;
    hold_voided = held;
}

bool hold_voided_by_fork()
{
    return hold_voided;
}

void report_lock_failure(int rc)
{
    diag_line line;
    line.add("Error, failed to lock binlog: ").add_int(rc).report();
}

namespace {

// ThreadSanitizer does not know pthread_mutex_clocklock, and would take the
// lock for not taken: its builds wait on the wall clock instead.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kLockClock = CLOCK_REALTIME;
#else
constexpr clockid_t kLockClock = CLOCK_MONOTONIC;
#endif

// Waits for the mutex for at most ns nanoseconds: 0, ETIMEDOUT or the
// lock's other errors.
int timed_lock(long ns)
{
    struct timespec until;
    (void)clock_gettime(kLockClock, &until);
    until.tv_sec += ns / 1000000000L;
    until.tv_nsec += ns % 1000000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_t *m = current_lock();
#if defined(__SANITIZE_THREAD__)
    int rc = pthread_mutex_timedlock(m, &until);
#else
    int rc = pthread_mutex_clocklock(m, kLockClock, &until);
#endif
    // A child forked from a handler while this thread slept: the object it
    // slept on is the parent's, whatever the lock reported (the prepare step
    // of the fork, on this same thread, took it under this thread's old id).
    if (m != current_lock())
        return ETIMEDOUT;
    if (rc == EOWNERDEAD)
        rc = recover_dead_holder(m);
    if (rc == 0)
        t_held = m;
    return rc;
}

// A blocked locker looks at the mutex again this often. A holder ended by
// a signal handler inside the mutex's own code (between its release of the
// lock word and its wake-up call) can leave a sleeper unwoken with the
// mutex free; a wait without limit would then never end. A sleeper woken in
// a child forked from a handler finds the object it slept on no longer
// current, and the next attempt takes the current one.
constexpr long kLockNapNs = 10000000L;

} // namespace

int tessik_binlog_lockfd(int verbose)
{
    int rc = try_lock();
    for (int i = 0; rc == EBUSY && i < kLockSpins; i++) {
        cpu_relax();
        if (!mutex_looks_held())
            rc = try_lock();
    }
    while (rc == EBUSY) {
        rc = timed_lock(kLockNapNs);
        if (rc == ETIMEDOUT)
            rc = try_lock();
    }
    if (rc != 0 && verbose != 0)
        report_lock_failure(rc);
    return rc;
}

int lock_within(long ns)
{
    int rc = try_lock();
    return rc == EBUSY ? timed_lock(ns) : rc;
}

// The call that held the mutex in the parent is done with it.
void end_voided_hold()
{
    hold_voided = false;
}

void tessik_binlog_unlockfd(int locked)
{
    if (locked == 0)
        wq_release();
}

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

} // namespace binlog
