#include "boots.h"

namespace vyrbinlog {

std::string boot_id_text(const BootId &id)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < id.size(); i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += kDigits[id[i] >> 4];
        s += kDigits[id[i] & 15];
    }
    return s;
}

bool CorrectedClock::estimate(size_t input, const vyrbinlog::Record &r, uint64_t *utc)
{
    if (fixes_.empty())
        return false;
    Position at{input, r.offset};
    // The cursor only moves forward, so an input's records must come in offset order; rewind()
    // allows another pass.
    size_t &k = cursor_[input];
    while (k < fixes_.size() && !(at < fixes_[k].tail))
        k++;
    if (k == fixes_.size() || at < fixes_[k].from)
        return false;
    const ClockFix &f = fixes_[k];
    // After the jump, only the late records still on the clock before it.
    if (!(at < f.to) &&
        !clock_jumped(0, static_cast<uint64_t>(clock_offset(r.mono_ms, r.utc_ms) - f.offset_ms), jump_ms_))
        return false;
    *utc = estimated_utc(r.mono_ms, f.offset_ms);
    return true;
}

void BootTracker::start(Position at, uint64_t mono, uint64_t utc)
{
    // Zero records means no boot is under way, so there is none to report.
    if (cur_.records != 0) {
        end_chain();
        cur_.end = at;
        if (sink_ != nullptr)
            sink_->boot(cur_);
    }
    cur_ = Boot{};
    cur_.number = ++boots_;
    cur_.first = cur_.last = at;
    cur_.records = 1;
    cur_.mono_first = cur_.mono_last = mono;
    cur_.utc_first = cur_.utc_last = utc;
    run_from_ = tail_ = at;
    run_offset_ = clock_offset(mono, utc);
}

// A forward jump waits for the next record in monotonic order, which may
// show it a stall; a backward one is taken at once.
void BootTracker::hold_or_take(Position at, uint64_t mono, uint64_t utc)
{
    ClockJump j{at, clock_.jump_step(mono, utc)};
    if (j.step_ms < 0) {
        jumped(j, clock_offset(mono, utc), clock_.latest_utc());
        return;
    }
    held_ = HeldJump{true, j, clock_offset(mono, utc), clock_.latest_utc(), tail_};
}

void BootTracker::take_held()
{
    HeldJump h = held_;
    held_ = HeldJump{};
    // The late records since it took their times before this jump, not
    // before the last one of the chain: a chain it ends keeps the tail it
    // had, and a chain it goes on gets them after it.
    Position tail = tail_;
    tail_ = h.tail;
    jumped(h.jump, h.offset, h.utc_before);
    if (h.jump.at < tail)
        tail_ = tail;
}

// The record after the held jump is back on the clock before it: the jump
// was none, and the records since it (late ones) belong to the run before.
void BootTracker::drop_held()
{
    tail_ = held_.tail;
    held_ = HeldJump{};
}

// A backward jump, or a forward one from a clock that was plausible, ends
// the chain: nothing is corrected across it.
void BootTracker::jumped(const ClockJump &j, int64_t offset, uint64_t utc_before)
{
    jumps_++;
    if (cur_.clock_jumps++ == 0)
        cur_.first_jump = j;
    if (sink_ != nullptr)
        sink_->jump(cur_.number, j);
    if (j.step_ms < 0 || plausible_utc(utc_before)) {
        end_chain();
    } else if (!chain_) {
        chain_ = true;
        chain_from_ = run_from_;
    }
    run_from_ = tail_ = j.at;
    run_offset_ = offset;
}

// The chain's records, up to the run after its last forward jump, take
// that run's offset.
void BootTracker::end_chain()
{
    if (chain_ && sink_ != nullptr)
        sink_->fix(ClockFix{cur_.number, chain_from_, run_from_, tail_, run_offset_});
    chain_ = false;
}

void BootTracker::finish()
{
    if (cur_.records == 0)
        return;
    if (held_.valid)
        take_held();
    end_chain();
    cur_.end = kHistoryEnd;
    if (sink_ != nullptr)
        sink_->boot(cur_);
    cur_.records = 0;
    clock_.reset(); // a record after this starts a boot
    ids_.reset();
}

} // namespace vyrbinlog
