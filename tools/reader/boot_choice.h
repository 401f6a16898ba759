// One boot of a history chosen by its number, as the tool's --boot takes
// it: 1 the first, 2 the next; 0 the last, -1 the one before. The part of
// the history it is holds its records and the damaged regions after them
// (a region goes with the boot of the record before it, the first boot
// when there is none: a record torn at a power cut lies between the boot
// that was cut and the next).
#pragma once

#include "boots.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vyrbinlog {

// What a pass over the history found of the boot chosen.
struct BootPart {
    bool found = false;
    uint64_t boots = 0;          // when not found: the boots of the history
    Position from{};             // the part of the history that is the boot
    Position to = kHistoryEnd;
    std::vector<ClockFix> fixes; // the runs in it to estimate, in order

    // Whether the item (a record or a damaged region) at `at` is in the part.
    bool holds(Position at) const { return !(at < from) && at < to; }
};

// A tracker's sink that keeps what choosing a boot needs: boot n > 0 as
// soon as it ends (done() is then true, and the pass may stop), or the
// last 1 - n boots for n <= 0; and when fixes are wanted, the runs the
// corrected clock estimates in the boots it may still choose (all of
// them without a boot chosen).
class BootChoice : public BootSink {
public:
    // any: no boot is chosen, the part is the whole history.
    BootChoice(bool any, int64_t boot, bool fixes_wanted);

    void boot(const Boot &b) override;
    void fix(const ClockFix &f) override;

    const bool *done() const { return &done_; }

    // Once the tracker has finished (or done() is true): boots is the
    // tracker's count.
    void result(uint64_t boots, BootPart *part) const;

private:
    bool any_;
    int64_t want_;
    uint64_t keep_;
    bool fixes_wanted_;
    bool done_ = false;
    std::deque<Boot> kept_;
    std::deque<ClockFix> fixes_;
};

// "no boot 5 (the file has 3 boots)": boot n is not in a history of
// `boots` boots read from `files` files.
std::string no_boot_text(int64_t boot, size_t files, uint64_t boots);

} // namespace vyrbinlog
