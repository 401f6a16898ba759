// Where the last N records that pass the filters begin (dump -n), found by
// a first pass over inputs that can be read twice; the second pass then
// reads from there, instead of the first keeping copies of the records.
//
// The first pass gives the items in output order. For each record that
// passes it gives the resume points of the inputs (where each would be read
// from to print that record and all that follow); it keeps those of the
// last N such records (8 bytes, and 8 per input, each) and the damaged
// regions in the window: those after the oldest of them, or every one while
// fewer than N records passed (the window is then the whole output). With
// N = 0 the window is empty.
#pragma once

#include "binlog_reader.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace vyrtool {

class LastRecords {
public:
    LastRecords(uint64_t n, size_t inputs);

    void record(const uint64_t *resume);
    void damage(size_t input, const vyrbinlog::Damage &d);
    // Where the second pass starts if no record is kept: the resume points
    // at this moment of the first pass. Call once, at its end or earlier.
    void end(const uint64_t *resume);

    struct Region {
        uint64_t item; // its number among the items of the first pass
        size_t input;
        vyrbinlog::Damage dmg;
    };

    // After the first pass: where each input is read from (kSkip: not at
    // all), and the damaged regions of the window before that point, in
    // output order.
    std::vector<uint64_t> from() const;
    std::vector<Region> damage_before() const;

private:
    // The item of the first pass at which the second one starts.
    uint64_t start_item() const;
    size_t oldest() const;
    void drop_damage_before(uint64_t item);

    uint64_t n_;
    size_t inputs_;
    uint64_t items_ = 0;           // items so far
    std::vector<uint64_t> seq_;    // ring: the item number of a kept record
    std::vector<uint64_t> resume_; // ring: its resume points
    size_t next_ = 0;              // once full, the slot to overwrite
    uint64_t end_item_ = 0;
    std::vector<uint64_t> end_;
    std::deque<Region> damage_;
};

} // namespace vyrtool
