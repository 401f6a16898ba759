#include "log_lock.h"

#include "diag.h"
#include "write_queue.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace binlog {

pthread_mutex_t logfd_lock;
int log_busy;

namespace {

// Records are written in a microsecond or two, so a thread that finds the
// mutex held usually gets it soon: a bounded spin spares it the futex sleep
// and the holder the wake-up call. The spin reads the lock word and retries
// the exchange only when the mutex looks free, so waiters do not slow the
// holder's release. The blocking lock decides every case the spin does not,
// so the results stay those of pthread_mutex_lock (EDEADLK for a nested call).
constexpr int kLockSpins = 1000;

} // namespace

__attribute__((noinline, cold)) int recover_dead_holder()
{
    (void)pthread_mutex_consistent(&logfd_lock);
    wq_recover();
    return 0;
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
        line.add("Error, failed to initialize binlog mutex: ").add_int(rc).report();
    }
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
#if defined(__SANITIZE_THREAD__)
    int rc = pthread_mutex_timedlock(&logfd_lock, &until);
#else
    int rc = pthread_mutex_clocklock(&logfd_lock, kLockClock, &until);
#endif
    return rc == EOWNERDEAD ? recover_dead_holder() : rc;
}

// A blocked locker looks at the mutex again this often. A holder ended by
// a signal handler inside the mutex's own code (between its release of the
// lock word and its wake-up call) can leave a sleeper unwoken with the
// mutex free; a wait without limit would then never end.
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
