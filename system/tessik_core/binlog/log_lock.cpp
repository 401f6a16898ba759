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

// The holder ended while holding the mutex: the mutex is made consistent and
// the write queue repaired. Returns 0: the caller now holds the mutex.
__attribute__((noinline, cold)) int recover_dead_holder()
{
    (void)pthread_mutex_consistent(&logfd_lock);
    wq_recover();
    return 0;
}

} // namespace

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

int try_lock()
{
    int rc = pthread_mutex_trylock(&logfd_lock);
    return rc == EOWNERDEAD ? recover_dead_holder() : rc;
}

int tessik_binlog_lockfd(int verbose)
{
    int rc = try_lock();
    for (int i = 0; rc == EBUSY && i < kLockSpins; i++) {
        cpu_relax();
        if (!mutex_looks_held())
            rc = try_lock();
    }
    if (rc == EBUSY) {
        rc = pthread_mutex_lock(&logfd_lock);
        if (rc == EOWNERDEAD)
            rc = recover_dead_holder();
    }
    if (rc != 0 && verbose != 0)
        report_lock_failure(rc);
    return rc;
}

int lock_within(long ns)
{
    int rc = try_lock();
    if (rc != EBUSY)
        return rc;
    // ThreadSanitizer does not know pthread_mutex_clocklock, and would take
    // the lock for not taken: its builds wait on the wall clock instead.
#if defined(__SANITIZE_THREAD__)
    const clockid_t clock = CLOCK_REALTIME;
#else
    const clockid_t clock = CLOCK_MONOTONIC;
#endif
    struct timespec until;
    (void)clock_gettime(clock, &until);
    until.tv_sec += ns / 1000000000L;
    until.tv_nsec += ns % 1000000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
#if defined(__SANITIZE_THREAD__)
    rc = pthread_mutex_timedlock(&logfd_lock, &until);
#else
    rc = pthread_mutex_clocklock(&logfd_lock, clock, &until);
#endif
    return rc == EOWNERDEAD ? recover_dead_holder() : rc;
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
