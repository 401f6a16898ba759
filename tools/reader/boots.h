// Boots and clock jumps in a history of records: the files given, in the
// order given, read as one sequence (a rotated set is one history).
//
// Each thread of a process takes its record's two times before it gets the
// log's mutex, so records of different threads reach the file up to the
// lock wait apart (a millisecond, or the 200 ms of a file replacement, or a
// preemption): the monotonic time steps back although the boot is the same.
// What tells a reboot from such a late record is the boot's start as the
// clocks tell it, utc - mono: a late record was stamped by the same two
// clocks, so its utc - mono is that of the boot (never below it, since the
// monotonic clock is read first; above it by the time between the two
// readings) and its wall-clock time no later than the newest one seen so
// far. At a reboot the monotonic clock starts again while a battery-backed
// or network clock runs on through the downtime, so utc - mono moves ahead
// by at least the downtime; a clock that starts again from 1970 or from
// a saved time makes utc - mono drop. So a record whose monotonic time is
// below the latest of its boot is late, not a reboot, when
//   - it is at most kLateMonoMs behind the latest monotonic time,
//   - its utc - mono is at least the lowest of the boot's (since its last
//     clock jump) less kGrainMs, the noise of two clocks cut to whole
//     milliseconds, and
//   - its wall-clock time is at most kSlackMs after the latest one, or
//     its utc - mono lies before the latest wall-clock time of the boot
//     (less kGrainMs): a reboot on a clock that ran on started after the
//     boot's last record, so its utc - mono is at or after that record's
//     wall-clock time; a record whose clocks were read with a stop between
//     them (its wall clock read late, by files of versions that read the
//     clocks once each) shows a wall-clock time after the latest one;
// or when it fits the clock as it was before the boot's last jump (it
// took its times before the clock was set; the latest wall-clock time is
// then that clock's at the jump) and its monotonic time is within kSlackMs
// of the jump's. Any other step back starts a boot; damage does not.
// A late record changes nothing of the boot's clocks.
//
// Between two records of a boot, in monotonic order, the wall clock jumped
// when its step differs from the monotonic step by more than a threshold:
// forward when the wall clock moved more than the monotonic one, backward
// otherwise. One record alone whose wall clock was read late by more than
// the threshold (a stop between its two readings) would make two jumps, one
// forward to it and one back after it: a forward jump whose next record in
// monotonic order is back on the clock before it (within the threshold) is
// no jump, and neither is that step back.
//
// A boot marker (a schema's `bootmarker` type, its payload the kernel's 16
// byte boot id) makes boots exact: at a marker whose boot id differs from
// the boot's, a boot starts whatever the times say, and a marker of the
// boot's own id never starts one. A boot found by the times takes the id of
// its first marker.
//
// The corrected clock. A device without a battery-backed clock starts near
// 1970 and is set forward part-way through the boot; the monotonic clock
// runs on unchanged. So the records before a forward jump get the estimate
// mono + (utc - mono), where utc - mono is the offset of the first record
// after the jump. Several forward jumps in a row chain: the records before
// each of them take the offset seen after the last one, the settled clock.
// A backward jump ends the chain and is not corrected across: records before
// it keep their stored times (the clock that was set back may well have been
// the right one, as after a reset to a stale time). So does a forward jump
// from a wall-clock time at or after kPlausibleUtcMs: such a clock was right
// already, and the jump is a suspend (the monotonic clock stops while the
// device sleeps, the wall clock goes on) or a small setting. A boot without
// a forward jump from an implausible clock is never changed, and no
// estimate crosses a boot.
#pragma once

#include "binlog_reader.h"
#include "schema.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyrbinlog {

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

// The kernel's boot id, as a boot marker carries it: 16 raw bytes.
using BootId = std::array<uint8_t, 16>;

// The boot id as the kernel writes it: 8-4-4-4-12 hex digits.
std::string boot_id_text(const BootId &id);

// How a clock jump went, by its step: "forward" or "backward".
inline const char *jump_direction(int64_t step_ms)
{
    return step_ms > 0 ? "forward" : "backward";
}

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
    bool has_id = false; // a boot marker named it
    BootId id{};
};

// The records in [from, to) of boot `boot`, before a forward jump: their
// estimated wall-clock time is mono + offset_ms. `to` is the first record
// after the last jump of the chain, whose utc - mono offset_ms is. In
// [to, tail) come the records after it that took their times before the
// jump (late records): those whose utc - mono is more than the jump
// threshold away from offset_ms are estimated too.
struct ClockFix {
    uint64_t boot;
    Position from;
    Position to;
    Position tail;
    int64_t offset_ms;
};

// The estimate of a record's wall-clock time; a time before 1970 is 0.
inline uint64_t estimated_utc(uint64_t mono, int64_t offset_ms)
{
    int64_t t = static_cast<int64_t>(mono) + offset_ms;
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// utc - mono: both are below 2^48, as the times are 48-bit fields, so the
// difference is exact.
inline int64_t clock_offset(uint64_t mono, uint64_t utc)
{
    return static_cast<int64_t>(utc) - static_cast<int64_t>(mono);
}

// Whether the step from one record of a boot to the next is a clock jump.
// The steps are taken modulo 2^64, so the wall-clock step may be negative;
// shifted by jump_ms, a step within [-jump_ms, jump_ms] (no jump) falls in
// [0, 2 jump_ms] and any other above it. jump_ms < 2^32.
inline bool clock_jumped(uint64_t mono_step, uint64_t utc_step, uint64_t jump_ms)
{
    return utc_step - mono_step + jump_ms > 2 * jump_ms;
}

// How far a late record may be behind the latest monotonic time of its
// boot; how far its wall-clock time may be ahead of the latest, and its
// monotonic time from a jump it came late across; and the noise of
// utc - mono (see the top).
constexpr uint64_t kLateMonoMs = 10000;
constexpr uint64_t kSlackMs = 1000;
constexpr int64_t kGrainMs = 2;

// A wall clock that reads this or later is taken to have been right:
// 2026-12-01T00:00:00Z, before the first version of the library that writes
// these files, so that no right clock of a device logging with it reads
// earlier (a clock that starts from 1970, 2000 or a firmware's date does).
constexpr uint64_t kPlausibleUtcMs = 1796083200000;

inline bool plausible_utc(uint64_t utc)
{
    return utc >= kPlausibleUtcMs;
}

// What a record is to the boot under way.
enum class Step : uint8_t {
    in_order,         // at or after the latest monotonic time, no jump
    late,             // took its times before records already in the file
    late_before_jump, // late, and took them before the boot's last jump
    jump,             // the wall clock jumped
    stalled,          // back on the clock before the last jump, which was
                      // the one record before it: that record's clocks were
                      // read with a stop between them, and there was no jump
    boot,             // a boot starts
};

// The clocks of the boot under way, by the rules at the top: the latest
// record in monotonic order, and what the records since the boot's start or
// its last jump (and before that jump) showed of utc - mono and of the wall
// clock. Decides each record in constant time and memory.
class BootClock {
public:
    explicit BootClock(uint64_t jump_ms) : jump_ms_(jump_ms) {}

    // The common case, inline as it is met at almost every record: at or
    // after the latest monotonic time, without a jump. Takes the record and
    // returns true, or leaves it to classify() and apply(). Before the first
    // record mono_ is above any time, so that one is not taken here.
    bool take_in_order(uint64_t mono, uint64_t utc)
    {
        if (mono < mono_ || clock_jumped(mono - mono_, utc - utc_, jump_ms_))
            return false;
        cur_.offset_lo = std::min(cur_.offset_lo, clock_offset(mono, utc));
        cur_.utc_hi = std::max(cur_.utc_hi, utc);
        mono_ = mono;
        utc_ = utc;
        held_.valid = false; // a second record on the jump's clock: it was one
        return true;
    }

    Step classify(uint64_t mono, uint64_t utc) const
    {
        if (!cur_.valid)
            return Step::boot;
        if (mono >= mono_) {
            if (!clock_jumped(mono - mono_, utc - utc_, jump_ms_))
                return Step::in_order;
            if (mono == mono_ && fits_before_jump(mono, utc))
                return Step::late_before_jump;
            bool back = held_.valid && !clock_jumped(mono - held_.mono, utc - held_.utc, jump_ms_);
            return back ? Step::stalled : Step::jump;
        }
        if (mono_ - mono > kLateMonoMs)
            return Step::boot;
        if (fits(cur_, mono, utc))
            return Step::late;
        return fits_before_jump(mono, utc) ? Step::late_before_jump : Step::boot;
    }

    // The wall-clock step minus the monotonic one from the latest record.
    int64_t jump_step(uint64_t mono, uint64_t utc) const { return clock_offset(mono, utc) - clock_offset(mono_, utc_); }
    // The wall-clock time of the latest record in monotonic order.
    uint64_t latest_utc() const { return utc_; }
    // Whether the last step was a forward jump that the next record in
    // monotonic order may still find a stall.
    bool jump_held() const { return held_.valid; }

    void apply(Step s, uint64_t mono, uint64_t utc)
    {
        if (s == Step::in_order) {
            (void)take_in_order(mono, utc);
            return;
        }
        if (s == Step::stalled) {
            undo_jump();
            (void)take_in_order(mono, utc);
            return;
        }
        if (s != Step::jump && s != Step::boot)
            return; // a late record changes nothing
        held_ = Held{};
        if (s == Step::jump && jump_step(mono, utc) > 0)
            held_ = Held{true, cur_, prev_, mono_, utc_};
        prev_ = Epoch{};
        if (s == Step::jump) {
            prev_ = cur_;
            prev_.utc_hi += mono - mono_; // the clock before the jump ran on to it
        }
        cur_ = Epoch{true, clock_offset(mono, utc), utc, mono};
        mono_ = mono;
        utc_ = utc;
    }

    // The history is over: the next record starts a boot.
    void reset()
    {
        cur_ = prev_ = Epoch{};
        held_ = Held{};
        mono_ = UINT64_MAX;
    }

    uint64_t jump_ms() const { return jump_ms_; }

    // Calls f with each value of the state (bool, int64_t or uint64_t, by
    // reference), always in the same order: what saves the state after the
    // records seen so far and puts it back, so that a history read in parts
    // is decided as when read whole.
    template <class F> void each_value(F &&f)
    {
        f(mono_);
        f(utc_);
        for (Epoch *e : {&cur_, &prev_, &held_.cur, &held_.prev}) {
            f(e->valid);
            f(e->offset_lo);
            f(e->utc_hi);
            f(e->mono_first);
        }
        f(held_.valid);
        f(held_.mono);
        f(held_.utc);
    }

private:
    // The records of a boot between two jumps.
    struct Epoch {
        bool valid = false;
        int64_t offset_lo = 0; // the lowest utc - mono
        uint64_t utc_hi = 0;   // the latest wall-clock time
        uint64_t mono_first = 0;
    };

    // The clocks before a forward jump, kept until the next record in
    // monotonic order shows whether it was one.
    struct Held {
        bool valid = false;
        Epoch cur;
        Epoch prev;
        uint64_t mono = 0;
        uint64_t utc = 0;
    };

    static bool fits(const Epoch &e, uint64_t mono, uint64_t utc)
    {
        if (!e.valid)
            return false;
        int64_t offset = clock_offset(mono, utc);
        return offset >= e.offset_lo - kGrainMs &&
               (utc <= e.utc_hi + kSlackMs || offset + kGrainMs < static_cast<int64_t>(e.utc_hi));
    }
    bool fits_before_jump(uint64_t mono, uint64_t utc) const
    {
        return mono + kSlackMs >= cur_.mono_first && mono <= cur_.mono_first + kSlackMs && fits(prev_, mono, utc);
    }

    // The record after the held jump is back on the clock before it: the
    // clocks are those before the jump, and they saw one more wall-clock
    // time (the stalled record's, read late but read).
    void undo_jump()
    {
        uint64_t seen = utc_;
        cur_ = held_.cur;
        prev_ = held_.prev;
        mono_ = held_.mono;
        utc_ = held_.utc;
        cur_.utc_hi = std::max(cur_.utc_hi, seen);
        held_ = Held{};
    }

    uint64_t jump_ms_;
    uint64_t mono_ = UINT64_MAX; // the latest record in monotonic order
    uint64_t utc_ = 0;
    Epoch cur_;
    Epoch prev_; // before the last jump
    Held held_;  // before the last jump, while it may be a stall
};

// Recognises the records of a schema's boot marker type.
class BootMarker {
public:
    BootMarker() = default;
    explicit BootMarker(const vyrbinlog::Schema *schema)
        : schema_(schema), def_(schema != nullptr ? schema->boot_marker_type() : nullptr)
    {
    }

    bool any() const { return def_ != nullptr; }

    // Whether the record is a marker; its boot id then in *id.
    bool id_of(const vyrbinlog::Record &r, BootId *id) const
    {
        if (def_ == nullptr || r.type != def_->type || r.data_len != id->size())
            return false;
        if (schema_->find(r.type, r.desc, r.desc_len) != def_)
            return false;
        std::memcpy(id->data(), r.data, id->size());
        return true;
    }

private:
    const vyrbinlog::Schema *schema_ = nullptr;
    const vyrbinlog::TypeDef *def_ = nullptr;
};

// The boot id of the boot under way, and what the markers make of the step
// the times found.
class BootIds {
public:
    explicit BootIds(const BootMarker &marker) : marker_(marker) {}

    Step step(Step guessed, const vyrbinlog::Record &r)
    {
        BootId id;
        if (!marker_.id_of(r, &id)) {
            if (guessed == Step::boot)
                known_ = false;
            return guessed;
        }
        if (known_ && id == id_)
            return guessed == Step::boot ? Step::late : guessed;
        Step s = known_ ? Step::boot : guessed;
        known_ = true;
        id_ = id;
        return s;
    }

    bool known() const { return known_; }
    const BootId &id() const { return id_; }
    void reset() { known_ = false; }
    // Puts back what known() and id() said after an earlier part of the
    // history.
    void restore(bool known, const BootId &id)
    {
        known_ = known;
        id_ = id;
    }

private:
    BootMarker marker_;
    bool known_ = false;
    BootId id_{};
};

// The numbers of boots and clock jumps alone, for check: by the rules of
// BootTracker, with no position per record.
class BootCounter {
public:
    BootCounter(uint64_t jump_ms, const BootMarker &marker) : clock_(jump_ms), ids_(marker), marked_(marker.any()) {}

    // Inline: it is called for every record, and almost always returns at
    // once.
    void record(const vyrbinlog::Record &r)
    {
        if (!marked_ && clock_.take_in_order(r.mono_ms, r.utc_ms))
            return;
        decide(r);
    }

    uint64_t boots() const { return boots_; }
    uint64_t clock_jumps() const { return jumps_; }

private:
    [[gnu::noinline]] void decide(const vyrbinlog::Record &r)
    {
        Step s = clock_.classify(r.mono_ms, r.utc_ms);
        if (marked_)
            s = ids_.step(s, r);
        boots_ += s == Step::boot;
        jumps_ += s == Step::jump;
        jumps_ -= s == Step::stalled; // the step to the stalled record was none
        clock_.apply(s, r.mono_ms, r.utc_ms);
    }

    BootClock clock_;
    BootIds ids_;
    bool marked_;
    uint64_t boots_ = 0;
    uint64_t jumps_ = 0;
};

// Told of each boot once it has ended, of each run of records whose time
// the corrected clock estimates, once the run is known (always before its
// boot ends), and of each clock jump once it is known to be one (a forward
// jump at the record after it in monotonic order, or later; always before
// its boot ends and before the fix it belongs to).
class BootSink {
public:
    virtual void boot(const Boot &b) = 0;
    virtual void fix(const ClockFix &f) = 0;
    virtual void jump(uint64_t /*boot*/, const ClockJump & /*j*/) {}

protected:
    BootSink() = default;
    BootSink(const BootSink &) = default;
    BootSink &operator=(const BootSink &) = default;
    ~BootSink() = default;
};

// The corrected clock over the records of a history: the ClockFix runs of
// the tracker, in order, applied to the records as they come, each input's
// in offset order (so also a merged history).
class CorrectedClock {
public:
    CorrectedClock() = default;
    CorrectedClock(std::vector<ClockFix> fixes, size_t inputs, uint64_t jump_ms)
        : fixes_(std::move(fixes)), cursor_(inputs, 0), jump_ms_(jump_ms)
    {
    }

    // Whether the record's time is estimated, and the estimate in *utc.
    bool estimate(size_t input, const vyrbinlog::Record &r, uint64_t *utc);
    // For another pass from the start of the inputs.
    void rewind() { std::fill(cursor_.begin(), cursor_.end(), 0); }

private:
    std::vector<ClockFix> fixes_;
    std::vector<size_t> cursor_; // per input: the first fix that may hold its next record
    uint64_t jump_ms_ = 0;
};

// Fed the records of the history in order; keeps the boot under way and
// counts, and tells the sink (if any) the rest. Memory: constant.
class BootTracker {
public:
    BootTracker(uint64_t jump_ms, const BootMarker &marker, BootSink *sink = nullptr)
        : clock_(jump_ms), ids_(marker), marked_(marker.any()), sink_(sink)
    {
    }

    // Inline: it is called for every record, and almost always takes it at
    // once.
    void record(size_t input, const vyrbinlog::Record &r)
    {
        if (!marked_ && clock_.take_in_order(r.mono_ms, r.utc_ms)) {
            cur_.last = Position{input, r.offset};
            cur_.records++;
            cur_.mono_last = r.mono_ms;
            cur_.utc_last = r.utc_ms;
            return;
        }
        decide(input, r);
    }

    // The history is over: the last boot ends.
    void finish();

    uint64_t boots() const { return boots_; } // started so far
    uint64_t clock_jumps() const { return jumps_; }

private:
    [[gnu::noinline]] void decide(size_t input, const vyrbinlog::Record &r)
    {
        Step s = clock_.classify(r.mono_ms, r.utc_ms);
        if (marked_)
            s = ids_.step(s, r);
        Position at{input, r.offset};
        bool late = s == Step::late || s == Step::late_before_jump;
        if (held_.valid && !(s == Step::stalled || (late && clock_.jump_held())))
            take_held(); // the forward jump was one
        if (s == Step::boot) {
            start(at, r.mono_ms, r.utc_ms);
        } else {
            if (s == Step::jump)
                hold_or_take(at, r.mono_ms, r.utc_ms);
            else if (s == Step::stalled)
                drop_held();
            else if (s == Step::late_before_jump)
                tail_ = Position{input, r.offset + 1};
            cur_.last = at;
            cur_.records++;
            cur_.mono_last = r.mono_ms;
            cur_.utc_last = r.utc_ms;
        }
        clock_.apply(s, r.mono_ms, r.utc_ms);
        if (marked_ && ids_.known() && !cur_.has_id) {
            cur_.has_id = true;
            cur_.id = ids_.id();
        }
    }
    void start(Position at, uint64_t mono, uint64_t utc);
    void hold_or_take(Position at, uint64_t mono, uint64_t utc);
    void take_held();
    void drop_held();
    void jumped(const ClockJump &j, int64_t offset, uint64_t utc_before);
    void end_chain();

    BootClock clock_;
    BootIds ids_;
    bool marked_;
    BootSink *sink_;
    Boot cur_;
    uint64_t boots_ = 0;
    uint64_t jumps_ = 0;
    // The run of records since the boot's start or its last jump, and the
    // offset utc - mono of its first record.
    Position run_from_{};
    int64_t run_offset_ = 0;
    // A chain of forward jumps under way: where its records began, and the
    // end of the late records after its last jump that belong before it.
    bool chain_ = false;
    Position chain_from_{};
    Position tail_{};
    // A forward jump not yet known to be one: where, its step, the offset
    // after it, the wall-clock time before it, and tail_ before it.
    struct HeldJump {
        bool valid = false;
        ClockJump jump{};
        int64_t offset = 0;
        uint64_t utc_before = 0;
        Position tail{};
    };
    HeldJump held_;
};

} // namespace vyrbinlog
