// Reads a file on a thread of its own, ahead of the one that walks its
// bytes, so that the copy out of the page cache (the kernel's time) and the
// walk (the reader's) run side by side on two processors: a whole-file
// check then takes little more than the copy alone (`cat`).
//
// The file is read in blocks, at increasing offsets from where it starts,
// into a ring. Each block is claimed once, by the thread or, when the walk
// has caught up with the thread and the next block is not claimed yet, by
// the walker itself, so that a thread kept off its processor slows the walk
// down to no worse than reading alone. The bytes end at the first block that
// comes back short (the file ended there when it was read) or whose read
// failed: for a file that only grows, or is cut, what a sequential read(2)
// loop may get. Each block has room before its bytes for the end of the
// block before it, so that a record across two blocks can be made whole in
// place. The descriptor's offset is left as it is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <pthread.h>

namespace vyrbinlog {

class ReadAhead {
public:
    // Room before each block's bytes (a page multiple, so that the blocks
    // stay page-aligned), and the bytes a block holds.
    static constexpr size_t kHead = size_t{68} << 10;
    static constexpr size_t kBlock = size_t{256} << 10;

    struct Block {
        uint8_t *data; // the kHead bytes before it are the caller's to write
        size_t len;
        bool end;  // the file ended with these bytes
        int error; // or reading on failed, with this errno
    };

    // Starts reading fd, which stays the caller's and outlives this, from
    // offset on; null when it would not pay (a single processor to run on)
    // or no thread could be started.
    static std::unique_ptr<ReadAhead> start(int fd, uint64_t offset);
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next block, once it is read. The block that the call before
    // returned stays as it is until the next call; older ones are reused.
    // Not to be called again after a block with end or error.
    Block next();

private:
    static constexpr size_t kSlots = 8;
    struct Slot {
        std::atomic<uint64_t> filled{0}; // 1 + the number of the block in it, once it is read
        size_t len = 0;
        int error = 0;
    };

    ReadAhead(int fd, uint64_t offset, uint8_t *mem);
    static void *run(void *self);
    void read_all();
    bool wait_for_room(uint64_t k);
    void read_block(uint64_t k);
    void wait_for_block(uint64_t k);
    bool spin_for_block(uint64_t k);
    uint8_t *bytes(uint64_t k) const { return mem_ + (k % kSlots) * (kHead + kBlock) + kHead; }

    int fd_;
    uint64_t offset_; // of block 0
    uint8_t *mem_;    // kSlots of kHead + kBlock bytes
    Slot slots_[kSlots];
    pthread_t thread_{};
    bool started_ = false;
    std::atomic<uint64_t> claimed_{0}; // blocks claimed for reading, by either thread
    std::atomic<uint64_t> freed_{0};   // blocks given back (the first freed_)
    std::atomic<bool> ended_{false};   // a block came back short or failed
    uint64_t handed_ = 0;              // blocks handed out (the caller's alone)
    uint64_t spin_ns_;                 // how long next() spins before it sleeps
    std::mutex mu_;                    // for the flags below and the sleeps
    std::condition_variable ready_;    // a block was read
    std::condition_variable room_;     // blocks were given back
    uint64_t thread_waits_for_ = 0;    // the block the thread waits to read, while it waits
    bool thread_waits_ = false;
    bool caller_waits_ = false;
    bool stop_ = false;
};

} // namespace vyrbinlog
