// The process-wide mutex that guards the log descriptor, and the helpers
// every entry point takes it through.
#ifndef VYRBINLOG_LOG_LOCK_H
#define VYRBINLOG_LOG_LOCK_H

#include <cerrno>

#include <linux/futex.h>
#include <pthread.h>

namespace binlog {

// Error-checking (a nested lock from the holder's thread fails with EDEADLK
// instead of hanging) and robust (a holder that ends leaves it owner-dead,
// and the next locker recovers it).
extern pthread_mutex_t logfd_lock; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised, set up by the constructor

void init_lock();

// Takes the mutex, spinning briefly before it sleeps. Returns 0 when the
// caller now holds it (also after recovering it from a dead holder), else
// the error number, reported on stderr when verbose is not 0.
int tessik_binlog_lockfd(int verbose);

// The holder ended while holding the mutex: the mutex is made consistent and
// the write queue repaired. Returns 0: the caller now holds the mutex.
int recover_dead_holder();

// Takes the mutex if it is free: 0 when held now, EBUSY when another thread
// holds it, EDEADLK when this thread does.
inline int try_lock()
{
    int rc = pthread_mutex_trylock(&logfd_lock);
    return rc == EOWNERDEAD ? recover_dead_holder() : rc;
}

// Takes the mutex, waiting at most `ns` nanoseconds: 0, ETIMEDOUT, or the
// lock's other errors.
int lock_within(long ns);

// Releases the mutex taken by tessik_binlog_lockfd when locked is 0, and
// writes what was queued meanwhile (see write_queue.h).
void tessik_binlog_unlockfd(int locked);

__attribute__((cold)) void report_lock_failure(int rc);

// Whether another thread appears to hold the mutex, from one read of its
// lock word: a hint for choosing a path, never a decision.
inline bool mutex_looks_held()
{
#ifdef __GLIBC__
    // The owner's thread id: a holder that died leaves only flag bits, and
    // the mutex then looks free so that the next locker recovers it.
    return (__atomic_load_n(&logfd_lock.__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK) != 0;
#else
    return false;
#endif
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Set by the mutex holder while it writes records or replaces the file. A
// signal handler that pushes on the same thread finds the mutex held by its
// own thread; this tells it whether writing now would break what is in
// flight. Only the holder's thread writes it and only that thread's handlers
// act on it, so relaxed accesses fenced against the signal handler suffice.
extern int log_busy; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised, set up by the constructor

enum busy_kind { kBusyWriting = 1, kBusyReplacing = 2 };

inline void busy_enter(busy_kind kind = kBusyWriting)
{
    __atomic_store_n(&log_busy, kind, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

inline void busy_leave()
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&log_busy, 0, __ATOMIC_RELAXED);
}

// EDEADLK means that this thread already holds the mutex: a signal handler
// interrupted one of the thread's own calls.
inline bool nested_in_busy_call(int locked)
{
    return locked == EDEADLK && __atomic_load_n(&log_busy, __ATOMIC_RELAXED) != 0;
}

// A thread cancelled inside the library would leave the mutex held or a
// record half written; cancellation requests wait until the call is over.
int cancel_off();
void cancel_restore(int old);

} // namespace binlog

#endif
