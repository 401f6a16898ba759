/*
 * Decides which records and damaged regions belong to the wanted part of the history, and runs the
 * first pass that finds that part. A selection works either from known bounds or from a live
 * tracker that counts boots as records arrive, so records must be fed in order. The first pass
 * drives a tracker whose sink collects the plan and raises the flag that ends reading early.
 */
#include "boot_plan.h"

#include "inputs.h"
#include "status.h"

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
    // Out of order, an item past the end may still be followed by one inside the range, so only
    // ordered input ends here.
    past_ = in_order_;
    return false;
}

bool BootSelection::take_record(size_t input, const vyrbinlog::Record &r)
{
    if (!live_)
        return take(Position{input, r.offset});
    // The tracker comes first so that a record opening a boot counts in it: with boot 2 wanted,
    // the first record of boot 3 makes boots() 3 and sets past_.
    live_->record(input, r);
    past_ = live_->boots() > want_;
    return live_->boots() == want_;
}

bool BootSelection::take_damage(size_t input, uint64_t offset)
{
    if (!live_)
        return take(Position{input, offset});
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
        // The callback may have raised the flag, so test it before reading further.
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

int plan_boots(const Control &ctl, const std::vector<Input> &inputs, BootPlan *plan)
{
    vyrbinlog::BootChoice sink(!ctl.boot_given, ctl.boot, ctl.clock == Clock::corrected);
    BootTracker tracker(ctl.jump_ms, BootMarker(ctl.schema.get()), &sink);
    int status = track_history(inputs, &tracker, sink.done());
    sink.result(tracker.boots(), plan);
    // Damage alone yields kOk here; only a failed read is passed on.
    return status == kFailed ? kFailed : kOk;
}

} // namespace vyrtool
