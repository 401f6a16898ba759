// The process-wide mutex that guards the log descriptor, and the helpers
// every entry point takes it through.
#ifndef VYRBINLOG_LOG_LOCK_H
#define VYRBINLOG_LOG_LOCK_H

#include <cerrno>
#include <cstdint>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

// Per-thread state in static TLS: a fixed offset from the thread pointer,
// reached without a call, and no C++ runtime (the variables are plain words
// with constant initialisers).
#define BINLOG_TLS __thread __attribute__((tls_model("initial-exec")))

namespace binlog {

// The mutex is error-checking (a nested lock from the holder's thread fails
// with EDEADLK instead of hanging) and robust (a holder that ends leaves it
// owner-dead, and the next locker recovers it).
//
// A child forked from a signal handler may have a thread whose interrupted
// code is inside the mutex's own code: asleep in the lock, or in the middle
// of the unlock. That code goes on in the child with the object as the
// parent left it, so a child never re-creates that object: every forked
// child takes the next object of a small ring instead (a new generation),
// and leaves the old one to whatever code was inside it. Every lock attempt locks the object of
// the current generation; every release releases the object that its thread
// locked, and a hold that a fork made void releases nothing.
constexpr uint32_t kLockRing = 8; // generations before an object is used again

struct alignas(64) lock_object {
    pthread_mutex_t m;
};
extern lock_object lock_ring[kLockRing]; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised, set up by the constructor
// The generation (from 1, counting the forks down this line of processes)
// and its object, the process-wide mutex. Both change
// only in a child's fork handler, where the child has one thread.
extern uint32_t lock_gen; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised, set up by the constructor
extern pthread_mutex_t *logfd_lock; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised, set up by the constructor

inline uint32_t fork_generation()
{
    return __atomic_load_n(&lock_gen, __ATOMIC_RELAXED);
}

inline pthread_mutex_t *current_lock()
{
    return __atomic_load_n(&logfd_lock, __ATOMIC_RELAXED);
}

// The object this thread holds (null: none). Set once a lock attempt has
// succeeded and cleared before the release, so a signal handler that sees
// it set on its own thread knows that the thread holds the mutex.
extern BINLOG_TLS pthread_mutex_t *t_held; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised

inline bool this_thread_holds_lock()
{
    pthread_mutex_t *m = t_held;
    return m != nullptr && m == current_lock();
}

// Sets up the first generation's object (the library's constructor).
void init_lock();

// In a forked child: the next generation's object is set up and made
// current; this thread's hold from the parent is void. `held` says whether
// the forking thread held the mutex when it forked (a signal handler forked
// inside its call).
void lock_after_fork(bool held);

// In the child of such a fork, while the call that held the mutex in the
// parent has not released it: that call still acts as the holder, so a
// replacement of the file from a handler must wait (it is refused).
bool hold_voided_by_fork();

// Takes the mutex, spinning briefly before it sleeps. Returns 0 when the
// caller now holds it (also after recovering it from a dead holder), else
// the error number, reported on stderr when verbose is not 0.
int tessik_binlog_lockfd(int verbose);

// The holder of m ended while holding it: the mutex is made consistent, the
// write queue repaired and a replacement it was making completed. Returns 0:
// the caller now holds the mutex.
int recover_dead_holder(pthread_mutex_t *m);

// Takes the mutex if it is free: 0 when held now, EBUSY when another thread
// holds it, EDEADLK when this thread does.
inline int try_lock()
{
    pthread_mutex_t *m = current_lock();
    int rc = pthread_mutex_trylock(m);
    if (m != current_lock())
        return EBUSY; // a child forked meanwhile: the attempt was on the parent's object
    if (rc == EOWNERDEAD)
        rc = recover_dead_holder(m);
    if (rc == 0)
        t_held = m;
    return rc;
}

// Takes the mutex, waiting at most `ns` nanoseconds: 0, ETIMEDOUT, or the
// lock's other errors.
int lock_within(long ns);

__attribute__((cold)) void end_voided_hold();

// Releases the mutex that this thread took (see t_held). A hold from before
// a fork releases nothing here: that object is the parent's.
inline void unlock_log()
{
    pthread_mutex_t *m = t_held;
    t_held = nullptr;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (m != nullptr && m == current_lock())
        (void)pthread_mutex_unlock(m);
    else
        end_voided_hold();
}

// Releases the mutex taken by tessik_binlog_lockfd when locked is 0, and
// writes what was queued meanwhile (see write_queue.h).
void tessik_binlog_unlockfd(int locked);

__attribute__((cold)) void report_lock_failure(int rc);

// The thread id in the mutex's lock word (0: free), from one read: a hint
// for choosing a path. A holder that died leaves only flag bits, and the
// mutex then looks free so that the next locker recovers it.
inline uint32_t lock_owner()
{
#ifdef __GLIBC__
    return __atomic_load_n(&current_lock()->__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK;
#else
    return 0;
#endif
}

inline bool mutex_looks_held()
{
    return lock_owner() != 0;
}

// This thread's id, asked of the kernel once per thread (and again in a
// forked child, whose thread has a new one).
extern BINLOG_TLS uint32_t t_tid; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised

inline uint32_t this_thread_id()
{
    if (t_tid == 0)
        t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_tid;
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

// The fork generation in which this thread's innermost call into the
// library began (0: the thread is in no call). A call whose value is not the
// current generation began in the parent of this process: a signal handler
// forked while it was in flight, and the parent finishes it.
extern BINLOG_TLS uint32_t t_call_gen; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised

inline bool call_began_before_fork()
{
    uint32_t g = t_call_gen;
    return g != 0 && g != fork_generation();
}

// Set in a child forked from a signal handler that interrupted a call of the
// forking thread, until that call has left the library: while it is set,
// writes look whether they belong to that call.
extern bool forked_call_pending; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised

// A write of a call that began in the parent is about to be made in the
// child: it is sent where it cannot land in the file (write_queue.cpp).
__attribute__((cold)) void check_forked_call_write();

inline void busy_enter(busy_kind kind = kBusyWriting)
{
    __atomic_store_n(&log_busy, kind, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    // After the mark, a fork from a handler discards this write in the
    // child itself (wq_fork_child); before it, the write checks here.
    if (kind == kBusyWriting && forked_call_pending)
        check_forked_call_write();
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
