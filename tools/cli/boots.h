// Boots and clock jumps in a history of records: the files given, in the
// order given, read as one sequence (a rotated set is one history).
//
// A boot starts at the first record and at each record whose monotonic time
// is less than the one of the record before it; damage does not start one.
// Between two records of a boot the wall clock jumped when its step differs
// from the monotonic step by more than a threshold: forward when the wall
// clock moved more than the monotonic one, backward otherwise.
//
// The corrected clock. A device without a battery-backed clock starts near
// 1970 and is set forward part-way through the boot; the monotonic clock
// runs on unchanged. So the records before a forward jump get the estimate
// mono + (utc - mono), where utc - mono is the offset of the first record
// after the jump. Several forward jumps in a row chain: the records before
// each of them take the offset seen after the last one, the settled clock.
// A backward jump ends the chain and is not corrected across: records before
// it keep their stored times (the clock that was set back may well have been
// the right one, as after a reset to a stale time). A boot without a forward
// jump is never changed.
#pragma once

#include "binlog_reader.h"
#include "options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vyrtool {

// Where an item is in the history: its input, then its offset there.
struct Position {
    size_t input;
    uint64_t offset;
};

inline bool operator<(Position a, Position b)
{
    return a.input < b.input || (a.input == b.input && a.offset < b.offset);
}

// After every item of the history.
constexpr Position kHistoryEnd = {SIZE_MAX, UINT64_MAX};

struct ClockJump {
    Position at;     // the first record after the jump
    int64_t step_ms; // wall-clock step minus monotonic step: > 0 forward
};

struct Boot {
    uint64_t number = 0; // 1 the first of the history
    Position first{};    // its first and last record
    Position last{};
    Position end = kHistoryEnd; // the next boot's first record
    uint64_t records = 0;
    uint64_t mono_first = 0;
    uint64_t mono_last = 0;
    uint64_t utc_first = 0; // stored times of the first and last record
    uint64_t utc_last = 0;
    uint64_t clock_jumps = 0;
    ClockJump first_jump{};
};

// The records in [from, to) of boot `boot`, before a forward jump: their
// estimated wall-clock time is mono + offset_ms. `to` is the first record
// after the last jump of the chain, whose utc - mono offset_ms is.
struct ClockFix {
    uint64_t boot;
    Position from;
    Position to;
    int64_t offset_ms;
};

// The estimate of a record's wall-clock time; a time before 1970 is 0.
inline uint64_t estimated_utc(uint64_t mono, int64_t offset_ms)
{
    int64_t t = static_cast<int64_t>(mono) + offset_ms;
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// Whether the step from one record of a boot to the next is a clock jump.
// The steps are taken modulo 2^64, so the wall-clock step may be negative;
// shifted by jump_ms, a step within [-jump_ms, jump_ms] (no jump) falls in
// [0, 2 jump_ms] and any other above it. jump_ms < 2^32.
inline bool clock_jumped(uint64_t mono_step, uint64_t utc_step, uint64_t jump_ms)
{
    return utc_step - mono_step + jump_ms > 2 * jump_ms;
}

// The numbers of boots and clock jumps alone, for check: by the rules of
// BootTracker, with no position per record. Both counts change rarely, so
// they are updated behind branches that are almost never taken: the record
// loop then keeps just the two times.
class BootCounter {
public:
    explicit BootCounter(uint64_t jump_ms) : jump_ms_(jump_ms) {}

    void record(uint64_t mono, uint64_t utc)
    {
        if (mono < mono_) // always at the first record, as mono_ starts at the top
            boots_++;
        else if (clock_jumped(mono - mono_, utc - utc_, jump_ms_))
            jumps_++;
        mono_ = mono;
        utc_ = utc;
    }

    uint64_t boots() const { return boots_; }
    uint64_t clock_jumps() const { return jumps_; }

private:
    uint64_t jump_ms_;
    uint64_t mono_ = UINT64_MAX;
    uint64_t utc_ = 0;
    uint64_t boots_ = 0;
    uint64_t jumps_ = 0;
};

// Told of each boot once it has ended, and of each run of records whose
// time the corrected clock estimates, once the run is known (always before
// its boot ends).
class BootSink {
public:
    virtual void boot(const Boot &b) = 0;
    virtual void fix(const ClockFix &f) = 0;

protected:
    BootSink() = default;
    BootSink(const BootSink &) = default;
    BootSink &operator=(const BootSink &) = default;
    ~BootSink() = default;
};

// Fed the records of the history in order; keeps the boot under way and
// counts, and tells the sink (if any) the rest. Memory: constant.
class BootTracker {
public:
    explicit BootTracker(uint64_t jump_ms, BootSink *sink = nullptr) : jump_ms_(jump_ms), sink_(sink) {}

    // Inline: it is called for every record.
    void record(size_t input, uint64_t offset, uint64_t mono, uint64_t utc)
    {
        if (cur_.records == 0 || mono < cur_.mono_last) {
            start(Position{input, offset}, mono, utc);
            return;
        }
        if (clock_jumped(mono - cur_.mono_last, utc - cur_.utc_last, jump_ms_))
            jumped(Position{input, offset}, mono, utc);
        cur_.last = Position{input, offset};
        cur_.records++;
        cur_.mono_last = mono;
        cur_.utc_last = utc;
    }
    void record(size_t input, const vyrbinlog::Record &r) { record(input, r.offset, r.mono_ms, r.utc_ms); }

    // The history is over: the last boot ends.
    void finish();

    uint64_t boots() const { return boots_; } // started so far
    uint64_t clock_jumps() const { return jumps_; }

private:
    void start(Position at, uint64_t mono, uint64_t utc);
    void jumped(Position at, uint64_t mono, uint64_t utc);
    void end_chain();

    uint64_t jump_ms_;
    BootSink *sink_;
    Boot cur_;
    uint64_t boots_ = 0;
    uint64_t jumps_ = 0;
    // The run of records since the boot's start or its last jump, and the
    // offset utc - mono of its first record.
    Position run_from_{};
    int64_t run_offset_ = 0;
    // A chain of forward jumps under way: where its records began.
    bool chain_ = false;
    Position chain_from_{};
};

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
    BootSelection(Position from, Position to, std::vector<ClockFix> fixes, size_t inputs, bool in_order);
    // Found as the items come, in history order: boot n (from 1).
    BootSelection(uint64_t n, uint64_t jump_ms);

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
    std::vector<ClockFix> fixes_;
    std::vector<size_t> cursor_; // per input: the first fix that may hold its next record
    bool in_order_ = true;
    bool past_ = false;
    uint64_t want_ = 0; // found as they come: the boot wanted
    std::optional<BootTracker> live_;
};

struct Input; // inputs.h

// Feeds the records of the inputs, in history order from their start, to
// *t, and then finish(); stops early once *stop is true. kOk, kDamaged when
// damage was seen, or kFailed when an input could not be read (with the
// message printed; the others are read on).
int track_history(const std::vector<Input> &inputs, BootTracker *t, const bool *stop);

// What dump's first pass found for --boot and --clock=corrected.
struct BootPlan {
    bool found = false;
    uint64_t boots = 0; // when not found: the boots of the history
    Position from{};    // the part of the history to print
    Position to = kHistoryEnd;
    std::vector<ClockFix> fixes; // the runs in it to estimate, in order
};

// Reads the inputs (at their start) as far as needed to find boot ctl.boot
// when ctl.boot_given, and with the corrected clock the runs to estimate.
// kOk, kDamaged or kFailed as track_history().
int plan_boots(const Control &ctl, const std::vector<Input> &inputs, BootPlan *plan);

} // namespace vyrtool
