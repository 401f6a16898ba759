/*
 * Picks one boot out of a pass over the history: ended boots and their clock fixes queue up,
 * trimmed together, and result() turns the front boot into a range.
 */
#include "boot_choice.h"

#include <algorithm>

namespace vyrbinlog {

// For boot -2 keep_ is 3; negating as unsigned cannot overflow, even for the lowest int64_t.
BootChoice::BootChoice(bool any, int64_t boot, bool fixes_wanted)
    : any_(any), want_(boot), keep_(boot > 0 ? 1 : 1 + (0 - static_cast<uint64_t>(boot))), fixes_wanted_(fixes_wanted)
{
}

void BootChoice::boot(const Boot &b)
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
    // A boot's fixes arrive before the boot itself, so newer ones must stay.
    while (!fixes_.empty() && fixes_.front().boot < kept_.front().number)
        fixes_.pop_front();
}

void BootChoice::fix(const ClockFix &f)
{
    if (fixes_wanted_ && (want_ <= 0 || any_ || f.boot == static_cast<uint64_t>(want_)))
        fixes_.push_back(f);
}

void BootChoice::result(uint64_t boots, BootPart *part) const
{
    part->boots = boots;
    part->fixes.assign(fixes_.begin(), fixes_.end());
    if (any_) {
        part->found = true;
        return;
    }
    // For -2 with five boots, 3 to 5 are kept and 3 is chosen; with two boots, none is.
    part->found = kept_.size() == keep_;
    if (!part->found)
        return;
    const Boot &b = kept_.front();
    // Boot 1 also takes in damage before the first record.
    part->from = b.number == 1 ? Position{0, 0} : b.first;
    part->to = b.end;
    // For -1, the last boot's fixes are still queued here.
    auto stale = [&b](const ClockFix &f) { return f.boot != b.number; };
    part->fixes.erase(std::remove_if(part->fixes.begin(), part->fixes.end(), stale), part->fixes.end());
}

std::string no_boot_text(int64_t boot, size_t files, uint64_t boots)
{
    return "no boot " + std::to_string(boot) + " (the " + (files == 1 ? "file has " : "files have ") +
           std::to_string(boots) + " boot" + (boots == 1 ? "" : "s") + ")";
}

} // namespace vyrbinlog
