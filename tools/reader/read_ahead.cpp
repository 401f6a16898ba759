#include "read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vyrbinlog {
namespace {

// next() spins for at most this long before it sleeps; a spin that did not
// see the block halves the time, down to the least, and one that did
// doubles it back.
constexpr uint64_t kSpinMaxNs = 50000;
constexpr uint64_t kSpinMinNs = 1000;

uint64_t now_ns()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield");
#endif
}

// Whether this thread may run on more than one processor.
bool several_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

constexpr size_t ring_bytes(size_t slots)
{
    return slots * (ReadAhead::kHead + ReadAhead::kBlock);
}

} // namespace

std::unique_ptr<ReadAhead> ReadAhead::start(int fd, uint64_t offset)
{
    if (!several_processors())
        return nullptr;
    // Not populated here: the pages are faulted in by the reads of the
    // first round of the ring, on both threads, instead of all at once
    // before either starts (about 1 ms for the 2.6 MB on a busy machine).
    void *mem = mmap(nullptr, ring_bytes(kSlots), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    std::unique_ptr<ReadAhead> ahead(new ReadAhead(fd, offset, static_cast<uint8_t *>(mem)));
    // The thread takes no signal: they stay the main thread's, as without it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &old) != 0)
        return nullptr;
    ahead->started_ = pthread_create(&ahead->thread_, nullptr, run, ahead.get()) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!ahead->started_)
        return nullptr;
    return ahead;
}

ReadAhead::ReadAhead(int fd, uint64_t offset, uint8_t *mem)
    : fd_(fd), offset_(offset), mem_(mem), spin_ns_(kSpinMaxNs)
{
}

ReadAhead::~ReadAhead()
{
    if (started_) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        room_.notify_one();
        (void)pthread_join(thread_, nullptr);
    }
    (void)munmap(mem_, ring_bytes(kSlots));
}

void *ReadAhead::run(void *self)
{
    static_cast<ReadAhead *>(self)->read_all();
    return nullptr;
}

// Claims and reads the next block while there is room for it, until the
// bytes end or the reader is done.
void ReadAhead::read_all()
{
    while (!ended_.load(std::memory_order_acquire)) {
        uint64_t k = claimed_.load(std::memory_order_acquire);
        if (k >= freed_.load(std::memory_order_acquire) + kSlots) {
            if (!wait_for_room(k))
                return;
            continue;
        }
        if (claimed_.compare_exchange_weak(k, k + 1, std::memory_order_acq_rel))
            read_block(k);
    }
}

// Block k goes where block k - kSlots was, once the caller has given that
// back. A full ring waits until half of it is free, so that the two threads
// do not wake each other for every block. False once the reader is done.
bool ReadAhead::wait_for_room(uint64_t k)
{
    std::unique_lock<std::mutex> lock(mu_);
    thread_waits_ = true;
    thread_waits_for_ = k;
    room_.wait(lock, [&] { return stop_ || freed_.load(std::memory_order_acquire) + kSlots / 2 > k; });
    thread_waits_ = false;
    return !stop_;
}

void ReadAhead::read_block(uint64_t k)
{
    uint8_t *p = bytes(k);
    Slot &s = slots_[k % kSlots];
    s.len = 0;
    s.error = 0;
    const uint64_t at = offset_ + k * kBlock;
    while (s.len < kBlock) {
        ssize_t n = pread(fd_, p + s.len, kBlock - s.len, static_cast<off_t>(at + s.len));
        if (n > 0)
            s.len += static_cast<size_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR) {
            s.error = errno;
            break;
        }
    }
    if (s.len < kBlock)
        ended_.store(true, std::memory_order_release);
    s.filled.store(k + 1, std::memory_order_release);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        wake = caller_waits_;
    }
    if (wake)
        ready_.notify_one();
}

// Cheaper than a sleep and a wake-up while the thread runs on a processor
// of its own and is about done with the block.
bool ReadAhead::spin_for_block(uint64_t k)
{
    const Slot &s = slots_[k % kSlots];
    uint64_t from = now_ns();
    for (unsigned i = 1;; i++) {
        if (s.filled.load(std::memory_order_acquire) == k + 1) {
            spin_ns_ = std::min(2 * spin_ns_, kSpinMaxNs);
            return true;
        }
        if (i % 64 == 0 && now_ns() - from > spin_ns_) {
            spin_ns_ = std::max(spin_ns_ / 2, kSpinMinNs);
            return false;
        }
        relax();
    }
}

void ReadAhead::wait_for_block(uint64_t k)
{
    const Slot &s = slots_[k % kSlots];
    if (spin_for_block(k))
        return;
    std::unique_lock<std::mutex> lock(mu_);
    caller_waits_ = true;
    ready_.wait(lock, [&] { return s.filled.load(std::memory_order_acquire) == k + 1; });
    caller_waits_ = false;
}

ReadAhead::Block ReadAhead::next()
{
    // The block before the last one handed out is free from now on.
    uint64_t freed = handed_ > 0 ? handed_ - 1 : 0;
    freed_.store(freed, std::memory_order_release);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        wake = thread_waits_ && freed + kSlots / 2 > thread_waits_for_;
    }
    if (wake)
        room_.notify_one();
    const uint64_t k = handed_;
    const Slot &s = slots_[k % kSlots];
    if (s.filled.load(std::memory_order_acquire) != k + 1) {
        // Not read yet: read here what the thread has not claimed, else wait.
        uint64_t unclaimed = k;
        if (claimed_.compare_exchange_strong(unclaimed, k + 1, std::memory_order_acq_rel))
            read_block(k);
        else
            wait_for_block(k);
    }
    handed_++;
    return Block{bytes(k), s.len, s.len < kBlock && s.error == 0, s.error};
}

} // namespace vyrbinlog
