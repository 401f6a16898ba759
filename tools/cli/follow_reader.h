// The items of a log file that is followed, so that a record cut by a crash
// cannot hold the output back for good.
//
// A follow-mode reader holds back what more data could still change: a
// record cut at the end, damage whose end is not known yet. On a regular
// file the library hands each record to the kernel in one write, so a cut
// record is whole a moment later, unless a crash cut it; after a crash the
// writer goes on behind it, and the reader would wait for the file to grow
// past the cut record's claimed end (up to 64 KiB of logging). So once the
// reader has been held at one offset for a settling time while the file has
// bytes after it, what is there is decided as a plain read of the file as it
// is then decides it, up to the last item that more data at the end could
// still change; following goes on from there.
#pragma once

#include "binlog_reader.h"

#include <cstdint>
#include <optional>

namespace vyrtool {

// The settling time the tool uses: VYRBINLOG_SETTLE_MS, else 1000 ms.
uint64_t settle_ms_from_env();

class FollowReader {
public:
    // Reads fd, put at start by the caller; follow as for Reader.
    FollowReader(int fd, bool follow, uint64_t start, uint64_t settle_ms);

    // As Reader::next.
    vyrbinlog::Reader::Item next(vyrbinlog::Record *rec, vyrbinlog::Damage *dmg);

    // At the end of the data, with the monotonic time in ms: whether the
    // reader is held back while the file has bytes past it, and, once it has
    // been held at the same offset for the settling time, makes the next
    // calls of next() report what a plain read reports there.
    bool held(uint64_t now);
    bool decide_if_held(uint64_t now);
    // After decide_if_held(now) said no: the ms until it will say yes, if
    // nothing changes; UINT64_MAX when nothing is held back.
    uint64_t settle_left(uint64_t now) const;

    // As Reader::finish and Reader::settle.
    void finish();
    void settle() { reader_->settle(); }

    uint64_t position() const { return plain_ ? decided_ : reader_->position(); }
    int error() const { return error_ != 0 ? error_ : plain_ ? plain_->error() : reader_->error(); }

private:
    bool follow_from(uint64_t offset);

    int fd_;
    bool follow_;
    uint64_t settle_ms_;
    std::optional<vyrbinlog::Reader> reader_;
    std::optional<vyrbinlog::Reader> plain_; // while deciding
    uint64_t plain_size_ = 0;                // the file's size when deciding began
    uint64_t decided_ = 0;                   // the end of the last item decided
    int error_ = 0;                          // of a seek
    bool held_ = false;
    uint64_t held_at_ = 0;
    uint64_t held_since_ = 0;
};

} // namespace vyrtool
