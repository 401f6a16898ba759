// What dump and boots read of the boots in the files given: dump's
// selection of one boot and its corrected clock, and the passes over the
// inputs that find them. The tracker itself is the reader library's
// (boots.h).
#pragma once

#include "binlog_reader.h"
#include "boot_choice.h"
#include "boots.h"
#include "input.h"
#include "options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vyrtool {

using vyrbinlog::Boot;
using vyrbinlog::BootClock;
using vyrbinlog::BootCounter;
using vyrbinlog::BootId;
using vyrbinlog::BootIds;
using vyrbinlog::boot_id_text;
using vyrbinlog::jump_direction;
using vyrbinlog::BootMarker;
using vyrbinlog::BootSink;
using vyrbinlog::BootTracker;
using vyrbinlog::ClockFix;
using vyrbinlog::ClockJump;
using vyrbinlog::Position;
using vyrbinlog::Step;
using vyrbinlog::clock_jumped;
using vyrbinlog::clock_offset;
using vyrbinlog::estimated_utc;
using vyrbinlog::kHistoryEnd;

// Which part of the history dump prints: the records and damaged regions of
// one boot (a region goes with the boot of the record before it, the first
// boot when there is none: a record torn at a power cut lies between the
// boot that was cut and the next), and with the corrected clock the
// estimated time of each record.
class BootSelection {
public:
    // Known from a first pass: the items in [from, to) and the runs to
    // estimate, sorted. in_order: the items come in history order, so the
    // first one at or after `to` ends the selection.
    BootSelection(Position from, Position to, std::vector<ClockFix> fixes, size_t inputs, bool in_order,
                  uint64_t jump_ms);
    // Found as the items come, in history order: boot n (from 1).
    BootSelection(uint64_t n, uint64_t jump_ms, const BootMarker &marker);

    // Whether the record or region is selected. Called for every record in
    // the order they come, filtered or not.
    bool take_record(size_t input, const vyrbinlog::Record &r);
    bool take_damage(size_t input, uint64_t offset);
    // With the corrected clock: whether the record's time is estimated, and
    // the estimate in *utc. Each input's records come in offset order.
    bool estimate(size_t input, const vyrbinlog::Record &r, uint64_t *utc);

    // In history order: nothing more will be selected.
    bool past() const { return past_; }
    // For another pass from the start of the inputs.
    void rewind();

    // Found as the items come: the boots seen, once the history is over.
    bool live() const { return live_.has_value(); }
    // Found as the items come, and no record has come yet: a damaged region
    // taken now belongs to boot 1 only if a record follows.
    bool before_first_record() const { return live_ && live_->boots() == 0; }
    uint64_t boots_seen();

private:
    bool take(Position at);

    Position from_{};
    Position to_ = kHistoryEnd;
    vyrbinlog::CorrectedClock clock_;
    bool in_order_ = true;
    bool past_ = false;
    uint64_t want_ = 0; // found as they come: the boot wanted
    std::optional<BootTracker> live_;
};

using vyrbinlog::Input;

// Feeds the records of the inputs, in history order from their start, to
// *t, and then finish(); stops early once *stop is true. kOk, kDamaged when
// damage was seen, or kFailed when an input could not be read (with the
// message printed; the others are read on).
int track_history(const std::vector<Input> &inputs, BootTracker *t, const bool *stop);

// What dump's first pass found for --boot and --clock=corrected: the part
// of the history to print, and the runs in it to estimate.
using BootPlan = vyrbinlog::BootPart;

// Reads the inputs (at their start) as far as needed to find boot ctl.boot
// when ctl.boot_given, and with the corrected clock the runs to estimate.
// kOk, kDamaged or kFailed as track_history().
int plan_boots(const Control &ctl, const std::vector<Input> &inputs, BootPlan *plan);

} // namespace vyrtool
