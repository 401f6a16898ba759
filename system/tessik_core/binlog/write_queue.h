// The write path: how a built record reaches the kernel when several
// threads push at once (group commit), and how that survives threads that
// end, signal handlers and fork.
//
// A push that finds the mutex free writes its record itself. One that finds
// it held copies its record into a slot of a fixed table, marks the slot
// ready and waits; whoever holds the mutex next writes every ready record
// with its own in as few gather writes as it can, oldest first, and hands
// each waiter its result. The slots are static, so a waiter that ends never
// leaves the writer a pointer into a stack that no longer exists.
#ifndef VYRBINLOG_WRITE_QUEUE_H
#define VYRBINLOG_WRITE_QUEUE_H

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

namespace binlog {

// A record built by push: its segments, its length and its monotonic time
// in nanoseconds (records that go out together are written in time order).
struct out_record {
    struct iovec iov[3];
    int iovnum;
    size_t total;
    uint64_t key;
    int result; // filled by the write
    int err;
};

// Records up to this size can wait in a slot; larger ones are written by
// their own thread holding the mutex.
constexpr size_t kSlotBytes = 1024;

// Writes rec; returns its length or -1, with errno set as push reports it.
int wq_push(out_record *rec);

// Releases the mutex; records queued meanwhile are written first, by this
// thread or by a waiter that takes over.
void wq_release();

// Repairs the queue after the mutex was found owner-dead; the caller holds
// the mutex.
void wq_recover();

void wq_init();
void wq_fork_prepare();
void wq_fork_parent();
void wq_fork_child();

// In a child forked from a signal handler inside a call: that call has left
// the library, and the number its writes were sent to is closed.
void forked_call_done();

#ifdef VYRBINLOG_TEST_HOOKS
// Points in the write path where tests end a thread or look at the state.
enum class hook_point {
    claimed,       // a waiter owns a slot, not yet ready
    published,     // its slot is ready
    waiter_locked, // a waiter took the mutex, before it writes
    holder_locked, // a push took the mutex, before it writes
    taken,         // the holder took the ready slots, none marked yet
    marked,        // slots marked as being written, before the write
    written,       // the write returned, results not yet handed out
    completed,     // one write's records handed their results
    released,      // the mutex released, before the look at the queue
    spinning,      // a waiter counted as spinning, before its spin
    sleeping,      // a waiter counted as sleeping, before its sleep
    own_write,     // a record of the caller's alone, marked busy, before its write
    replace_locked,    // setfile holds the mutex, nothing replaced yet
    replace_paused,    // setfile in its pause: no descriptor selected
    replace_installed, // the new file selected, the old one still open
};
extern void (*test_hook)(hook_point);

// What the waiters' bookkeeping says now: the waiters that count as
// spinning and as sleeping, and how many may spin.
struct waiter_counts {
    uint32_t spinning;
    uint32_t sleeping;
    uint32_t spin_limit;
};
waiter_counts wq_waiter_counts();
#define WQ_HOOK(point) \
    do { \
        if (::binlog::test_hook != nullptr) \
            ::binlog::test_hook(::binlog::hook_point::point); \
    } while (0)
#else
#define WQ_HOOK(point) \
    do { \
    } while (0)
#endif

} // namespace binlog

#endif
