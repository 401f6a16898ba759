// Reads vyrbinlog files back: records and damaged regions, in file order.
//
// The format has no checksum, so a record is recognised by structure alone.
// A record is accepted at offset X when its three magic bytes are in place,
// the whole record (header, description, payload, pad) lies within the file,
// its pad bytes are zero, and it either ends at the end of the file, or ends
// where another record's magic begins, or has no record magic beginning
// anywhere strictly inside it. The last rule catches a torn record followed
// by later writes: the later record's magic lies inside the torn record's
// claimed length.
//
// Bytes from which no record can be accepted, up to the next offset where one
// is accepted (or the end of the file), form one damaged region. A region at
// the end of the file that starts with the first magic byte is "truncated";
// any other is "garbage".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyrbinlog {

struct Record {
    uint64_t offset;
    uint32_t length; // header, description, payload and pad
    uint16_t type;
    uint64_t mono_ms;
    uint64_t utc_ms;
    const uint8_t *desc; // valid until the next call to Reader::next
    uint32_t desc_len;
    const uint8_t *data;
    uint32_t data_len;
};

enum class DamageKind { truncated, garbage };

struct Damage {
    uint64_t offset;
    uint64_t length;
    DamageKind kind;
};

const char *damage_name(DamageKind kind);

class Reader {
public:
    enum class Item {
        record, // *rec is filled in
        damage, // *dmg is filled in
        end,    // the end of the data read so far
        error,  // a read failed; error() tells why
    };

    // Reads from fd, which stays the caller's, from its current position: the
    // caller has put it at file offset start (a pipe is read from start 0).
    // Reported offsets are file offsets.
    //
    // In follow mode, data at the end that more data could still change is
    // held back: a cut record, a record whose acceptance depends on what
    // follows it, and damage that reaches the end. next() then returns
    // Item::end, and a later call looks again for new data. Whatever the
    // chunks in which the file grows, the items reported are those a plain
    // read of the whole file reports (settle() trades that for promptness).
    explicit Reader(int fd, bool follow = false, uint64_t start = 0);

    Item next(Record *rec, Damage *dmg);

    // Stops following: next() reads on to the end of the file and reports
    // the held-back tail as a plain read would, then Item::end.
    void finish();

    // The writer is idle: until next() returns Item::end, a complete record
    // at the end of the data that is held back only because the bytes after
    // it are not written yet is decided as if the data ended there, as a
    // plain read decides it. A cut record and damage at the end stay held
    // back. A record so decided is reported even if later data would have
    // shown it to be torn.
    void settle() { settling_ = true; }

    // The offset up to which the data has been reported.
    uint64_t position() const { return pos_; }

    // After Item::error: the errno of the read that failed, kept from the
    // moment it failed. 0 while no read has failed.
    int error() const { return error_; }

private:
    const uint8_t *at(uint64_t off) const { return buf_.data() + (off - base_); }
    uint64_t loaded_end() const { return base_ + len_; }
    bool fill(uint64_t keep, uint64_t off, size_t n);
    uint64_t find_magic0(uint64_t from, uint64_t to) const;
    bool magic_between(uint64_t lo, uint64_t hi);
    bool magic_may_start(uint64_t off) const;
    bool magic_may_be_between(uint64_t lo, uint64_t hi);
    bool accept(uint64_t off, bool *open, Record *rec);
    bool next_candidate(uint64_t *off);
    Item record_at(uint64_t off, Record *rec);
    Item full_next(Record *rec, Damage *dmg);

    int fd_;
    bool follow_;
    std::vector<uint8_t> buf_;
    uint64_t base_;      // file offset of buf_[0]
    size_t len_ = 0;     // bytes loaded
    bool eof_ = false;   // a read found no more data
    bool read_filled_ = false; // the last read filled the buffer: a large file
    int error_ = 0;      // errno of the read that failed
    bool settling_ = false;    // settle() was called and no end reported since
    uint64_t pos_;       // first offset not yet reported
    // A damaged region begins at pos_ and is not reported yet. Its bytes
    // before scan_ are known not to begin a record and need not be in memory.
    bool in_damage_ = false;
    bool damage_magic_ = false; // the region begins with the first magic byte
    uint64_t scan_ = 0;         // where the search for the next record resumes
};

} // namespace vyrbinlog
