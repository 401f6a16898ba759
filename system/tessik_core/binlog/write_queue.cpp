#include "write_queue.h"

#include "log_file.h"
#include "log_lock.h"
#include "log_write.h"
#include "nocancel.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace binlog {

#ifdef VYRBINLOG_TEST_HOOKS
void (*test_hook)(hook_point);
#endif

namespace {

// 32 slots of 1 KiB: about 34 KiB of zeroed static memory, of which only the
// pages of slots in use are ever touched. A thread uses one slot at a time
// (two when a signal handler pushes while it waits).
constexpr int kSlots = 32;
static_assert(kSlots <= 32, "the ready set is one 32-bit word");

// A waiter spins while a CPU is spare, then yields once, then sleeps;
// a sleeper looks again after 10 ms even when nobody wakes it, so a record
// is never left without a writer.
constexpr int kSpins = 2000;
constexpr int kYields = 1;
constexpr long kSleepNs = 10000000L;

// How many CPUs are spare is read again (one sched_getaffinity) when a spin
// ran out without the mutex coming free, and by a waiter at most every
// 2^27 ns (about 134 ms) of record time: a program that pins itself, or a
// cpuset that shrinks or grows, changes it while the process runs.
constexpr int kRefreshShift = 27;

// Rounds a releasing holder writes for others before it leaves the writing
// to a spinning waiter, and at most.
constexpr int kCombineRounds = 1;
constexpr int kCollectSpins = 40;
constexpr int kMaxRounds = 4;

// fork() waits this long for the call in flight: the replacement pause and a
// margin. A push blocked on a stalled pipe does not hold fork up for longer.
constexpr long kForkWaitNs = kSwapPauseNs + 50000000L;

enum slot_state : uint32_t {
    kFree,    // nobody's
    kClaimed, // a waiter is filling it
    kReady,   // waiting to be written
    kTaken,   // a holder is writing it: its outcome is known only to that holder
    kDone,    // result and err are set; the waiter frees it
};
static_assert((kReady | 1u) == kTaken, "taking a slot keeps its sleeping flag");

// Added to kReady or kTaken while the waiter sleeps: the holder that hands
// the slot its result sees from the state alone that a wake-up is due, so a
// waiter that ends asleep leaves nothing behind once its record is written.
constexpr uint32_t kSleeping = 8;

uint32_t base_state(uint32_t st)
{
    return st & ~kSleeping;
}

// Each slot on cache lines of its own: the waiter polls its state while the
// holder writes others. state is the only field two threads use at once; the
// others are handed over with it: the waiter fills data, len and key before
// its release of kReady, which the holder's acquire of the ready set (or of
// state, in recovery) pairs with; the holder stores result and err before
// its release of kDone, which the waiter's acquire load pairs with; the
// waiter's release of kFree pairs with the next claimer's acquire.
struct alignas(64) slot {
    uint32_t state; // slot_state
    int result;
    int err;
    uint32_t len;
    uint64_t key;
    pthread_t owner; // the waiting thread
    uint8_t data[kSlotBytes];
};

// A word that shares its cache line with nothing.
struct alignas(64) lone_word {
    uint32_t v;
};

slot slots[kSlots];
lone_word ready;    // bit i: slot i is ready
// Bit i: slot i's waiter spins. A waiter that ends while it spins leaves
// its bit, and keeps its slot; once the slot is done the bit no longer
// counts (see live_spinners).
lone_word spinning;
// Set when a push had to queue, cleared when a holder waited for company in
// vain: while set, a holder with one record waits a moment for the next,
// which is usually being built right now, so that one write carries both.
lone_word contended;
// Raised while the batches holders take carry more waiting records than
// the one spare CPU could spin for, and lowered slowly (note_crowding):
// while it is up no waiter spins (may_spin). Written only by the holder.
lone_word crowded;
// The word sleeping waiters sleep on: a holder that hands out results to
// sleepers wakes them all with one call, whatever their number.
lone_word wake_gen;
// How many waiters may spin: the CPUs this process may run on, less one for
// the holder; and when that was last read, in units of 2^kRefreshShift ns.
uint32_t spin_limit;
uint32_t spin_limit_at;

// A child forked from a signal handler that interrupted this thread's write
// sends that write to /dev/null through this number: the parent writes it.
// The number stays open until the thread has left the library.
int discard_fd = -1;

// What fork's prepare step found: its own lock attempt's result (EDEADLK: the
// forking thread holds the mutex, a signal handler forked inside its call),
// and what that call was doing.
int fork_locked = -1;
bool fork_held; // a call of the forking thread's holds the mutex
bool fork_in_write;
bool fork_in_replace;

// One record of a batch: a slot, or the holder's own record.
struct item {
    uint64_t key;
    int slot; // -1: the holder's own
    uint32_t len;
    int result;
    int err;
};

constexpr int kBatchMax = kSlots + 1;
constexpr int kIovMax = kSlots + 3;

void futex_wake_all(uint32_t *word)
{
    (void)syscall(SYS_futex, word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while *word is val, for at most ns nanoseconds (under a second).
// A 32-bit target built with a 64-bit time_t passes its timespec to the
// system call that takes one, and an older kernel without that call gets
// the 32-bit form.
void futex_wait(uint32_t *word, uint32_t val, long ns)
{
    const int op = FUTEX_WAIT | FUTEX_PRIVATE_FLAG;
    struct timespec nap = {0, ns};
#if defined(SYS_futex_time64)
    if (sizeof(long) == 4 && sizeof(nap.tv_sec) == 8) {
        if (syscall(SYS_futex_time64, word, op, val, &nap, nullptr, 0) == 0 || errno != ENOSYS)
            return;
        struct {
            int32_t tv_sec;
            int32_t tv_nsec;
        } nap32 = {0, static_cast<int32_t>(ns)};
        (void)syscall(SYS_futex, word, op, val, &nap32, nullptr, 0);
        return;
    }
#endif
    (void)syscall(SYS_futex, word, op, val, &nap, nullptr, 0);
}

// Threads hash to different first slots, so that claims rarely meet.
int first_slot(pthread_t self)
{
    auto h = static_cast<uint64_t>(self) * 0x9E3779B97F4A7C15ULL;
    return static_cast<int>(h >> 59); // the top 5 bits: 0..31
}

int claim_slot(pthread_t self)
{
    int first = first_slot(self);
    for (int k = 0; k < kSlots; k++) {
        int i = (first + k) % kSlots;
        uint32_t expect = kFree;
        // Acquire: the previous waiter's reads of this slot are over.
        if (__atomic_load_n(&slots[i].state, __ATOMIC_RELAXED) == kFree &&
            __atomic_compare_exchange_n(&slots[i].state, &expect, kClaimed, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return i;
    }
    return -1;
}

// Wakes every sleeping waiter. Release: a sleeper that sees the new
// generation sees the kDone stores before it.
void wake_sleepers()
{
    __atomic_fetch_add(&wake_gen.v, 1, __ATOMIC_RELEASE);
    futex_wake_all(&wake_gen.v);
}

// Hands slot i its result; true when its waiter sleeps and needs waking.
// Release: the waiter that sees kDone sees the result and err stored before
// it. Acquire: pairs with the waiter's release of kSleeping, so that its
// look at wake_gen came before this holder's wake-up.
bool complete(int i, int result, int err)
{
    slots[i].result = result;
    slots[i].err = err;
    return (__atomic_exchange_n(&slots[i].state, kDone, __ATOMIC_ACQ_REL) & kSleeping) != 0;
}

void sort_items(item *it, int n)
{
    for (int i = 1; i < n; i++) {
        item x = it[i];
        int j = i;
        for (; j > 0 && it[j - 1].key > x.key; j--)
            it[j] = it[j - 1];
        it[j] = x;
    }
}

// Writes one gather write's records, completing records cut short and
// carrying on after signals (the write carries other threads' records, so an
// interruption must not fail them). A write error fails the record it hit
// and those after it.
void write_chunk(int fd, struct iovec *iov, int iovnum, item *it, int n)
{
    int rec = 0;
    size_t rec_written = 0;
    struct iovec *v = iov;
    while (rec < n) {
        ssize_t got = writev_nocancel(fd, v, iovnum - static_cast<int>(v - iov));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            int err = got < 0 ? errno : EIO;
            for (; rec < n; rec++) {
                it[rec].result = -1;
                it[rec].err = err;
            }
            return;
        }
        for (auto left = static_cast<size_t>(got); left > 0;) {
            size_t need = it[rec].len - rec_written;
            if (left < need) {
                rec_written += left;
                break;
            }
            left -= need;
            it[rec].result = static_cast<int>(it[rec].len);
            it[rec].err = 0;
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

// The items from `first` that one write may carry: on a pipe, FIFO or
// socket at most PIPE_BUF bytes, which the kernel never splits or mixes with
// other writers' bytes, unless a single record is larger by itself.
int chunk_end(const item *it, int first, int n, bool stream)
{
    size_t bytes = it[first].len;
    int j = first + 1;
    for (; j < n; j++) {
        if (stream && bytes + it[j].len > PIPE_BUF)
            break;
        bytes += it[j].len;
    }
    return j;
}

// Writes the batch in order and hands out results write by write. Returns
// false when the writes went to the discarded descriptor of a forked child.
bool write_items(int fd, bool stream, item *it, int n, const out_record *own, sigpipe_guard *guard)
{
    for (int first = 0; first < n;) {
        int end = chunk_end(it, first, n, stream);
        struct iovec iov[kIovMax];
        int iovnum = 0;
        for (int k = first; k < end; k++) {
            if (it[k].slot >= 0) {
                slot &sl = slots[it[k].slot];
                iov[iovnum].iov_base = sl.data;
                iov[iovnum++].iov_len = sl.len;
                // From here on the record may be in the file: a holder that
                // ends now leaves its waiter the answer "unknown". An
                // atomic or, as the waiter may be flagging its sleep.
                (void)__atomic_fetch_or(&sl.state, kTaken, __ATOMIC_RELAXED);
            } else if (own != nullptr) {
                for (int s = 0; s < own->iovnum; s++)
                    iov[iovnum++] = own->iov[s];
            }
        }
        WQ_HOOK(marked);
        write_chunk(fd, iov, iovnum, it + first, end - first);
        WQ_HOOK(written);
        if (fd == __atomic_load_n(&discard_fd, __ATOMIC_RELAXED))
            return false;
        bool wake = false;
        for (int k = first; k < end; k++) {
            if (guard != nullptr && it[k].result < 0)
                guard->note(it[k].err);
            if (it[k].slot >= 0)
                wake = complete(it[k].slot, it[k].result, it[k].err) || wake;
        }
        if (wake)
            wake_sleepers();
        WQ_HOOK(completed);
        first = end;
    }
    return true;
}

void cancel_slots();

// Takes every ready slot into it; returns how many.
int take_ready(item *it)
{
    uint32_t bits = __atomic_exchange_n(&ready.v, 0, __ATOMIC_RELAXED);
    WQ_HOOK(taken);
    int n = 0;
    for (; bits != 0; bits &= bits - 1) {
        int i = __builtin_ctz(bits);
        // A bit may be stale: its slot freed since, or claimed again and not
        // yet filled. Only the state tells, and its acquire pairs with the
        // waiter's release of kReady, after which the record, length and key
        // are the ones read here.
        if (base_state(__atomic_load_n(&slots[i].state, __ATOMIC_ACQUIRE)) == kReady)
            it[n++] = item{slots[i].key, i, slots[i].len, -1, 0};
    }
    return n;
}

// Called by the holder. Only with a single spare CPU does a crowd of
// waiters stop the spinning: the spinner then holds the one CPU a woken
// waiter could run on. With more spare CPUs some stay free, and waiters that
// sleep instead of spinning cost more in wake-ups than they give (16
// threads on 7 CPUs: 0.34x the bare writev of 1 KiB records instead of
// 1.57x). A batch with more waiting records than the spare CPU raises the
// mark by kCrowdStep (up to kCrowdMax), one with fewer lowers it by one, so
// that a crowd is still seen as one in the moments when most of it sleeps
// and batches come out small.
constexpr uint32_t kCrowdStep = 8;
constexpr uint32_t kCrowdMax = 64;

void note_crowding(int waiting)
{
    uint32_t c = __atomic_load_n(&crowded.v, __ATOMIC_RELAXED);
    uint32_t limit = __atomic_load_n(&spin_limit, __ATOMIC_RELAXED);
    uint32_t next = c;
    if (limit == 1 && waiting > 1)
        next = c + kCrowdStep > kCrowdMax ? kCrowdMax : c + kCrowdStep;
    else if (c > 0)
        next = c - 1;
    if (next != c)
        __atomic_store_n(&crowded.v, next, __ATOMIC_RELAXED);
}

// While other threads are pushing too, a holder with nothing queued waits a
// moment for the next record: the wait is short next to the write that it
// spares.
int collect_more(item *it)
{
    for (int i = 0; i < kCollectSpins; i++) {
        if (__atomic_load_n(&ready.v, __ATOMIC_RELAXED) != 0)
            return take_ready(it);
        cpu_relax();
    }
    __atomic_store_n(&contended.v, 0, __ATOMIC_RELAXED);
    return 0;
}

// Called holding the mutex: writes own (may be null) and every ready slot.
void lead(out_record *own)
{
    // The descriptor is read before the holder is marked busy: a child
    // forked from a handler after the mark sends this number to /dev/null,
    // so records taken below are never written again by the child.
    int fd = vyrbinlog_fd;
    busy_enter();
    item it[kBatchMax];
    int n = take_ready(it);
    note_crowding(n);
    if (n == 0 && own != nullptr && __atomic_load_n(&contended.v, __ATOMIC_RELAXED) != 0)
        n = collect_more(it);
    if (own != nullptr)
        it[n++] = item{own->key, -1, static_cast<uint32_t>(own->total), -1, 0};
    sort_items(it, n);

    bool written = true;
    if (fd < 0) {
        bool wake = false;
        for (int k = 0; k < n; k++) {
            it[k].err = EBADF;
            if (it[k].slot >= 0)
                wake = complete(it[k].slot, -1, EBADF) || wake;
        }
        if (wake)
            wake_sleepers();
    } else if (log_is_stream) {
        sigpipe_guard guard;
        written = write_items(fd, true, it, n, own, &guard);
    } else {
        written = write_items(fd, false, it, n, own, nullptr);
    }
    if (own != nullptr) {
        for (int k = 0; k < n; k++) {
            if (it[k].slot < 0) {
                own->result = written ? it[k].result : -1;
                own->err = written ? it[k].err : ECANCELED;
            }
        }
    }
    if (fd >= 0 && fd == __atomic_load_n(&discard_fd, __ATOMIC_RELAXED))
        cancel_slots(); // forked meanwhile: the parent writes these records
    busy_leave();
}

uint32_t count_spin_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return n > 1 ? static_cast<uint32_t>(n - 1) : 0;
}

// Reads the spare CPUs again when forced or when the last reading is from
// an earlier refresh unit than `now` (monotonic ns; a record built a moment
// earlier may carry an earlier one); one thread of those that find it old
// does it.
void refresh_spin_limit(uint64_t now, bool force)
{
    auto unit = static_cast<uint32_t>(now >> kRefreshShift);
    uint32_t at = __atomic_load_n(&spin_limit_at, __ATOMIC_RELAXED);
    if (!force && (static_cast<int32_t>(unit - at) <= 0 ||
                   !__atomic_compare_exchange_n(&spin_limit_at, &at, unit, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)))
        return;
    __atomic_store_n(&spin_limit, count_spin_cpus(), __ATOMIC_RELAXED);
}

// The spinning waiters among `bits` that still wait: a set bit whose slot is
// done belongs to a waiter about to stop, or to one that ended spinning.
uint32_t live_spinners(uint32_t bits)
{
    uint32_t n = 0;
    for (; bits != 0; bits &= bits - 1)
        if (__atomic_load_n(&slots[__builtin_ctz(bits)].state, __ATOMIC_RELAXED) != kDone)
            n++;
    return n;
}

// Whether a waiter of the slots in `bits` sleeps.
bool any_sleeping(uint32_t bits)
{
    for (; bits != 0; bits &= bits - 1)
        if ((__atomic_load_n(&slots[__builtin_ctz(bits)].state, __ATOMIC_RELAXED) & kSleeping) != 0)
            return true;
    return false;
}

// A waiter spins while a CPU is spare for it: fewer waiters spin than the
// CPUs beside the holder's, and, with a single spare CPU, the recent batches
// held no more than one waiting record. With more waiters than that one
// CPU, a spinner only takes CPU time from the threads whose turn it is (on 2
// CPUs from about 4 threads up), and every waiter does better asleep until
// the holder wakes it.
bool may_spin()
{
    uint32_t limit = __atomic_load_n(&spin_limit, __ATOMIC_RELAXED);
    if (__atomic_load_n(&crowded.v, __ATOMIC_RELAXED) != 0)
        return false;
    uint32_t bits = __atomic_load_n(&spinning.v, __ATOMIC_RELAXED);
    return static_cast<uint32_t>(__builtin_popcount(bits)) < limit || (limit > 0 && live_spinners(bits) < limit);
}

// Spins until slot i is done or the mutex looks free, while a CPU is spare
// for it; returns false when the spin ran out with the mutex still held.
bool spin(int i)
{
    const slot &s = slots[i];
    if (!may_spin())
        return true;
    uint32_t mine = 1u << i;
    (void)__atomic_fetch_or(&spinning.v, mine, __ATOMIC_RELAXED);
    WQ_HOOK(spinning);
    bool over = false;
    for (int k = 0; k < kSpins && !over; k++) {
        cpu_relax();
        over = __atomic_load_n(&s.state, __ATOMIC_RELAXED) == kDone || !mutex_looks_held();
    }
    (void)__atomic_fetch_and(&spinning.v, ~mine, __ATOMIC_RELAXED);
    return over;
}

// Sleeps until slot i is done, someone wakes the sleepers, or kSleepNs.
void sleep_on(int i)
{
    slot &s = slots[i];
    // Acquire: pairs with the holder's increment; if this sees it, the
    // flagging below sees the holder's kDone and fails.
    uint32_t gen = __atomic_load_n(&wake_gen.v, __ATOMIC_ACQUIRE);
    uint32_t st = __atomic_load_n(&s.state, __ATOMIC_RELAXED);
    if (st != kReady && st != kTaken)
        return;
    // Release: pairs with the holder's exchange of kDone; a holder that sees
    // the flag increments wake_gen after the look at it above.
    if (!__atomic_compare_exchange_n(&s.state, &st, st | kSleeping, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        return;
    WQ_HOOK(sleeping);
    futex_wait(&wake_gen.v, gen, kSleepNs);
    (void)__atomic_fetch_and(&s.state, ~kSleeping, __ATOMIC_RELAXED);
}

int push_without_lock(int locked, out_record *rec);

// Waiters that were woken while this thread led had no CPU to spin on: the
// CPUs are fewer than the threads that push. This thread, which would go on
// pushing on its CPU, yields it once, so that they run in turn instead of
// waiting for the end of its time slice (on 2 CPUs the difference between
// a few threads doing nearly all the pushes and every thread its share).
void yield_to_woken(uint32_t gen)
{
    if (__atomic_load_n(&wake_gen.v, __ATOMIC_RELAXED) != gen)
        (void)sched_yield();
}

// Waits until slot i is done, writing the queue itself whenever the mutex
// is free; returns the slot's result with errno set.
int wait_done(int i, out_record *rec)
{
    slot &s = slots[i];
    int rounds = 0;
    for (;;) {
        if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) == kDone)
            break;
        // After a sleep or a yield the lock is tried whatever its word says.
        int rc = rounds > 0 || !mutex_looks_held() ? try_lock() : EBUSY;
        if (rc == 0) {
            WQ_HOOK(waiter_locked);
            uint32_t gen = __atomic_load_n(&wake_gen.v, __ATOMIC_RELAXED);
            lead(nullptr);
            wq_release();
            yield_to_woken(gen);
            continue;
        }
        if (rc != EBUSY) {
            // A signal handler interrupted this thread's own call, which holds
            // the mutex and so cannot write the slot: take it back, its
            // ready bit first.
            (void)__atomic_fetch_and(&ready.v, ~(1u << i), __ATOMIC_RELAXED);
            __atomic_store_n(&s.state, kFree, __ATOMIC_RELEASE);
            report_lock_failure(rc);
            return push_without_lock(rc, rec);
        }
        refresh_spin_limit(rec->key, !spin(i));
        if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) == kDone)
            break;
        if (!mutex_looks_held())
            continue;
        if (rounds++ < kYields)
            (void)sched_yield();
        else
            sleep_on(i);
    }
    int result = s.result;
    int err = s.err;
    // Release: this thread's reads of the slot are over before it is reused.
    __atomic_store_n(&s.state, kFree, __ATOMIC_RELEASE);
    errno = err;
    return result;
}

// The contended push of a small record: it waits in slot i.
__attribute__((noinline)) int push_queued(out_record *rec, int i, pthread_t self)
{
    slot &s = slots[i];
    WQ_HOOK(claimed);
    uint8_t *p = s.data;
    for (int k = 0; k < rec->iovnum; k++) {
        memcpy(p, rec->iov[k].iov_base, rec->iov[k].iov_len);
        p += rec->iov[k].iov_len;
    }
    s.len = static_cast<uint32_t>(rec->total);
    s.key = rec->key;
    s.result = -1;
    s.err = ECANCELED;
    if (__atomic_load_n(&contended.v, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&contended.v, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&s.owner, self, __ATOMIC_RELAXED);
    // Release: the record above is visible to whoever sees kReady. Fails
    // only in a child forked from a signal handler meanwhile, where the
    // record is the parent's.
    uint32_t expect = kClaimed;
    if (!__atomic_compare_exchange_n(&s.state, &expect, kReady, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        if (expect == kDone)
            return wait_done(i, rec);
        errno = ECANCELED;
        return -1;
    }
    // A full barrier between making the slot ready and the look at the
    // mutex in wait_done; pairs with wq_release's read-modify-write of the
    // ready set after its unlock: either this thread sees the mutex free,
    // or the releasing holder sees this slot.
    __atomic_fetch_or(&ready.v, 1u << i, __ATOMIC_SEQ_CST);
    WQ_HOOK(published);
    return wait_done(i, rec);
}

// A push whose lock attempt failed. When this thread already holds the mutex
// (a signal handler interrupted its own call) and that call is writing
// records or replacing the file, writing now would break it: the push is
// refused. Otherwise the record is written without the mutex.
__attribute__((noinline, cold)) int push_without_lock(int locked, out_record *rec)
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
    ssize_t n = write_own_record(fd, log_is_stream, rec->iov, rec->iovnum, rec->total);
    if (fd == __atomic_load_n(&discard_fd, __ATOMIC_RELAXED)) {
        errno = ECANCELED; // forked from a handler meanwhile: the parent writes it
        return -1;
    }
    if (n >= 0)
        errno = 0;
    return static_cast<int>(n);
}

// A push on the thread whose own call holds the mutex, or is taking or
// releasing it: a signal handler interrupted that call. Nothing can wait for
// it, as it goes on only when the handler returns, so the outcome is decided
// at once. Holding the mutex, the call may be between records (the record is
// written without the mutex) or writing (refused); taking or releasing it,
// the lock word is in the middle of a change and the push is refused.
__attribute__((noinline, cold)) int push_nested(out_record *rec)
{
    report_lock_failure(EDEADLK);
    if (this_thread_holds_lock())
        return push_without_lock(EDEADLK, rec);
    errno = EDEADLK;
    return -1;
}

// Holding the mutex: the record alone, or with what is queued.
int push_locked(out_record *rec)
{
    WQ_HOOK(holder_locked);
    if (__atomic_load_n(&ready.v, __ATOMIC_RELAXED) != 0 || __atomic_load_n(&contended.v, __ATOMIC_RELAXED) != 0) {
        uint32_t gen = __atomic_load_n(&wake_gen.v, __ATOMIC_RELAXED);
        lead(rec);
        wq_release();
        yield_to_woken(gen);
    } else {
        int fd = vyrbinlog_fd;
        rec->result = -1;
        rec->err = EBADF;
        if (fd >= 0) {
            ssize_t n = write_own_record(fd, log_is_stream, rec->iov, rec->iovnum, rec->total);
            rec->result = static_cast<int>(n);
            rec->err = n < 0 ? errno : 0;
            if (fd == __atomic_load_n(&discard_fd, __ATOMIC_RELAXED)) {
                rec->result = -1;
                rec->err = ECANCELED;
            }
        }
        wq_release();
    }
    errno = rec->err;
    return rec->result;
}

// In a forked child: the slots of other threads are freed (those threads do
// not exist here, and the parent writes their records), and a push of this
// thread that was in flight is cancelled: its record is the parent's too.
void cancel_slots()
{
    pthread_t self = pthread_self();
    for (auto &s : slots) {
        uint32_t st = __atomic_load_n(&s.state, __ATOMIC_RELAXED);
        if (st == kFree)
            continue;
        if (pthread_equal(__atomic_load_n(&s.owner, __ATOMIC_RELAXED), self) == 0)
            __atomic_store_n(&s.state, kFree, __ATOMIC_RELAXED);
        else if (st != kDone)
            complete(static_cast<int>(&s - slots), -1, ECANCELED);
    }
}

// The child's log goes on on a new number, found as setfile finds one; the
// old number now leads to /dev/null, where the interrupted write of the
// parent's records goes. Signals are blocked meanwhile, so that a handler's
// push never finds the number half moved. The interrupted call is then done
// with the child's log: it writes no more there.
void discard_interrupted_write()
{
    int fd = vyrbinlog_fd;
    if (fd < 0)
        return;
    sigset_t all;
    sigset_t old;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &old);
    int null = open_nocancel("/dev/null", O_WRONLY | O_CLOEXEC);
    int keep = null >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (keep >= 0)
        keep = move_fd_high(keep);
    if (keep >= 0 && dup3(null, fd, O_CLOEXEC) == fd) {
        // A number an earlier generation discarded stays open: a call of
        // that generation may still write to it.
        vyrbinlog_fd = keep;
        __atomic_store_n(&discard_fd, fd, __ATOMIC_RELAXED);
    } else if (keep >= 0) {
        (void)close_nocancel(keep);
    }
    if (null >= 0)
        (void)close_nocancel(null);
    t_call_gen = fork_generation();
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Queues rec in a free slot; false when every slot is in use.
__attribute__((noinline)) bool try_queue(out_record *rec, int *result)
{
    pthread_t self = pthread_self();
    int i = claim_slot(self);
    if (i < 0)
        return false;
    *result = push_queued(rec, i, self);
    return true;
}

} // namespace

#ifdef VYRBINLOG_TEST_HOOKS
waiter_counts wq_waiter_counts()
{
    uint32_t sleeping = 0;
    for (const slot &s : slots)
        if ((__atomic_load_n(&s.state, __ATOMIC_RELAXED) & kSleeping) != 0)
            sleeping++;
    return waiter_counts{live_spinners(__atomic_load_n(&spinning.v, __ATOMIC_RELAXED)), sleeping,
                         __atomic_load_n(&spin_limit, __ATOMIC_RELAXED)};
}
#endif

int wq_push(out_record *rec)
{
    uint32_t owner = lock_owner();
    if (owner != 0 && owner == this_thread_id())
        return push_nested(rec);
    bool small = rec->total <= kSlotBytes;
    int result = -1;
    // A mutex held by another thread: queue at once, without a failing
    // trylock's write to the mutex's cache line.
    if (small && owner != 0 && try_queue(rec, &result))
        return result;
    int locked = try_lock();
    if (locked == EBUSY && small && try_queue(rec, &result))
        return result;
    if (locked == EBUSY)
        locked = tessik_binlog_lockfd(1);
    else if (locked != 0)
        report_lock_failure(locked);
    if (locked != 0)
        return push_without_lock(locked, rec);
    return push_locked(rec);
}

void wq_release()
{
    for (int round = 0;; round++) {
        unlock_log();
        WQ_HOOK(released);
        // The look at the ready set is a read-modify-write, ordered after
        // the unlock's store to the lock word, and it pairs with the
        // fetch_or in push_queued: whichever of the two comes second in the
        // ready word's order sees the other's effect, so either this thread
        // sees the new slot, or its waiter sees the mutex free. (Cheaper
        // than a fence and a load, and visible to a thread checker.)
        uint32_t bits = __atomic_fetch_add(&ready.v, 0u, __ATOMIC_SEQ_CST);
        if (bits == 0)
            return;
        if (round >= kCombineRounds && live_spinners(__atomic_load_n(&spinning.v, __ATOMIC_RELAXED)) != 0)
            return; // a spinning waiter takes over
        if (round >= kMaxRounds) {
            if (any_sleeping(bits))
                wake_sleepers(); // one of them takes over
            return;
        }
        if (try_lock() != 0)
            return; // the holder looks again when it releases
        lead(nullptr);
    }
}

// Every slot is treated alike, the dead holder's own too: a thread's id
// may already belong to a new thread, so it cannot tell whose slot is whose.
// The dead holder's slot is then never collected and stays in use.
void wq_recover()
{
    __atomic_store_n(&log_busy, 0, __ATOMIC_RELAXED);
    for (int i = 0; i < kSlots; i++) {
        slot &s = slots[i];
        uint32_t st = base_state(__atomic_load_n(&s.state, __ATOMIC_ACQUIRE));
        if (st == kTaken) {
            // Its write may or may not have happened.
            complete(i, -1, EOWNERDEAD);
            wake_sleepers();
        } else if (st == kReady) {
            __atomic_fetch_or(&ready.v, 1u << i, __ATOMIC_SEQ_CST);
        }
    }
}

void wq_init()
{
    spin_limit = count_spin_cpus();
}

void wq_fork_prepare()
{
    bool held = this_thread_holds_lock();
    // EDEADLK also when this thread is in the middle of taking or releasing
    // the mutex: the lock word holds its id. libc runs one fork's handlers
    // at a time, but a thread checker does not see its lock, so the results
    // are stored as atomics (when the wait for the mutex ran out, two forks
    // store them without it).
    int locked = held ? EDEADLK : lock_within(kForkWaitNs);
    int busy = __atomic_load_n(&log_busy, __ATOMIC_RELAXED);
    __atomic_store_n(&fork_held, held, __ATOMIC_RELAXED);
    __atomic_store_n(&fork_locked, locked, __ATOMIC_RELAXED);
    __atomic_store_n(&fork_in_write, locked == EDEADLK && busy == kBusyWriting, __ATOMIC_RELAXED);
    __atomic_store_n(&fork_in_replace, locked == EDEADLK && busy == kBusyReplacing, __ATOMIC_RELAXED);
}

void wq_fork_parent()
{
    if (__atomic_load_n(&fork_locked, __ATOMIC_RELAXED) == 0)
        wq_release();
}

void wq_fork_child()
{
#if defined(__SANITIZE_THREAD__)
    // The release fails here (the thread's id changed with the fork) and
    // changes nothing, but tells the thread checker that the lock the
    // prepare step took is no longer held.
    if (__atomic_load_n(&fork_locked, __ATOMIC_RELAXED) == 0)
        (void)pthread_mutex_unlock(current_lock());
#endif
    forked_call_pending = t_call_gen != 0;
    lock_after_fork(__atomic_load_n(&fork_held, __ATOMIC_RELAXED));
    __atomic_store_n(&ready.v, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&spinning.v, 0, __ATOMIC_RELAXED);
    cancel_slots();
    if (__atomic_load_n(&fork_in_write, __ATOMIC_RELAXED))
        discard_interrupted_write();
    file_after_fork(__atomic_load_n(&fork_in_replace, __ATOMIC_RELAXED));
    spin_limit = count_spin_cpus();
}

void check_forked_call_write()
{
    if (call_began_before_fork())
        discard_interrupted_write();
}

void forked_call_done()
{
    forked_call_pending = false;
    int fd = __atomic_load_n(&discard_fd, __ATOMIC_RELAXED);
    if (fd >= 0) {
        __atomic_store_n(&discard_fd, -1, __ATOMIC_RELAXED);
        (void)close_nocancel(fd);
    }
}

} // namespace binlog
