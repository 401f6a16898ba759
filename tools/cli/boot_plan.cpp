/*
 * Chooses which records and damaged regions belong to one boot, either from a range found in
 * advance or by counting boots as items arrive. For the range, plan_boots() runs the inputs
 * through track_history() into a tracker, whose sink keeps the candidate boots and clock fixes and
 * can stop the pass early through a shared flag. The resulting plan holds the kind of bounds and
 * fixes that the first BootSelection constructor takes. The second constructor needs no earlier
 * pass, but relies on seeing every record in history order.
 */
#include "boot_plan.h"

#include "inputs.h"
#include "status.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace vyrtool {

using vyrbinlog::Reader;

BootSelection::BootSelection(Position from, Position to, std::vector<ClockFix> fixes, size_t inputs, bool in_order,
                             uint64_t jump_ms)
    : from_(from), to_(to), clock_(std::move(fixes), inputs, jump_ms), in_order_(in_order)
{
}

BootSelection::BootSelection(uint64_t n, uint64_t jump_ms, const BootMarker &marker)
    : want_(n), live_(BootTracker(jump_ms, marker))
{
}

bool BootSelection::take(Position at)
{
    if (at < from_)
        return false;
    if (at < to_)
        return true;
    // Out of history order, a later item may still fall below to_, so only ordered input may end
    // the selection here.
    past_ = in_order_;
    return false;
}

bool BootSelection::take_record(size_t input, const vyrbinlog::Record &r)
{
    if (!live_)
        return take(Position{input, r.offset});
    // The tracker must see the record before the comparison, because this record may itself start
    // the wanted boot or the one after it.
    live_->record(input, r);
    past_ = live_->boots() > want_;
    return live_->boots() == want_;
}

bool BootSelection::take_damage(size_t input, uint64_t offset)
{
    if (!live_)
        return take(Position{input, offset});
    // Damage never advances the count, so a region goes with the current boot; with no record yet,
    // it counts towards boot 1.
    return live_->boots() == want_ || (live_->boots() == 0 && want_ == 1);
}

bool BootSelection::estimate(size_t input, const vyrbinlog::Record &r, uint64_t *utc)
{
    return clock_.estimate(input, r, utc);
}

void BootSelection::rewind()
{
    clock_.rewind();
    past_ = false;
}

uint64_t BootSelection::boots_seen()
{
    if (!live_)
        return 0;
    live_->finish();
    return live_->boots();
}

int track_history(const std::vector<Input> &inputs, BootTracker *t, const bool *stop)
{
    ItemStream items(inputs, false, std::vector<uint64_t>(inputs.size(), 0));
    int status = kOk;
    while (!*stop) {
        items.each_loaded([t, stop](const vyrbinlog::Record &r, size_t input) {
            t->record(input, r);
            return !*stop;
        });
        // The callback may have raised the flag; leaving here avoids reading another item.
        if (*stop)
            break;
        Item it;
        Reader::Item kind = items.next(&it);
        if (kind == Reader::Item::record)
            t->record(it.input, it.rec);
        else if (kind == Reader::Item::damage)
            status = worse(status, kDamaged);
        else if (kind == Reader::Item::error)
            status = fail_file(inputs[it.input].path, items.error());
        else
            break;
    }
    t->finish();
    return status;
}

namespace {

// Keeps what dump needs of the first pass: boot n > 0 as soon as it ends,
// or the last 1 - n boots for n <= 0; and with the corrected clock the runs
// to estimate of the boots it may still choose.
class PlanSink : public BootSink {
public:
    // Negating as unsigned is defined even for the lowest int64_t. Boot 0 keeps 1 boot, and boot
    // -2 keeps 1 + 2 = 3, the oldest of which is the one wanted.
    explicit PlanSink(const Control &ctl)
        : any_(!ctl.boot_given), want_(ctl.boot), keep_(ctl.boot > 0 ? 1 : 1 + (0 - static_cast<uint64_t>(ctl.boot))),
          fixes_wanted_(ctl.clock == Clock::corrected)
    {
    }

    void boot(const Boot &b) override
    {
        if (any_)
            return;
        if (want_ > 0) {
            if (b.number == static_cast<uint64_t>(want_)) {
                kept_.push_back(b);
                done_ = true;
            }
            return;
        }
        kept_.push_back(b);
        if (kept_.size() > keep_)
            kept_.pop_front();
        // Fixes arrive in boot order, so those of boots that left the window are all at the front.
        while (!fixes_.empty() && fixes_.front().boot < kept_.front().number)
            fixes_.pop_front();
    }

    void fix(const ClockFix &f) override
    {
        // For want_ <= 0 the chosen boot is known only at the end of the history, so every boot's
        // fixes are collected for now.
        if (fixes_wanted_ && (want_ <= 0 || any_ || f.boot == static_cast<uint64_t>(want_)))
            fixes_.push_back(f);
    }

    const bool *done() const { return &done_; }

    void result(uint64_t boots, BootPlan *plan) const
    {
        plan->boots = boots;
        plan->fixes.assign(fixes_.begin(), fixes_.end());
        if (any_) {
            plan->found = true;
            return;
        }
        // A window that never filled means too few boots: boot -2 needs 3, so a history of 2 is
        // not found.
        plan->found = kept_.size() == keep_;
        if (!plan->found)
            return;
        const Boot &b = kept_.front();
        // Boot 1 begins at the very start, so that damage ahead of its first record is included.
        plan->from = b.number == 1 ? Position{0, 0} : b.first;
        plan->to = b.end;
        // The window may still hold fixes of boots later than the chosen one.
        auto stale = [&b](const ClockFix &f) { return f.boot != b.number; };
        plan->fixes.erase(std::remove_if(plan->fixes.begin(), plan->fixes.end(), stale), plan->fixes.end());
    }

private:
    bool any_;   // no --boot: all of the history
    int64_t want_;
    uint64_t keep_;
    bool fixes_wanted_;
    bool done_ = false;
    std::deque<Boot> kept_;
    std::deque<ClockFix> fixes_;
};

} // namespace

int plan_boots(const Control &ctl, const std::vector<Input> &inputs, BootPlan *plan)
{
    PlanSink sink(ctl);
    BootTracker tracker(ctl.jump_ms, BootMarker(ctl.schema.get()), &sink);
    // The sink's result is read only after this returns, since the last boot is delivered by the
    // closing finish().
    int status = track_history(inputs, &tracker, sink.done());
    sink.result(tracker.boots(), plan);
    return status == kFailed ? kFailed : kOk;
}

} // namespace vyrtool
