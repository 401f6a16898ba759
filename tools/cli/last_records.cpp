/*
 * Numbers records and damage with one shared counter and holds the latest n_ records in a ring, so
 * that a second pass can start at the oldest of them. record() changes seq_ and resume_ in step
 * and, whenever the ring is full, drops damage numbered below its oldest record. If no record was
 * kept, from() and damage_before() rely on what end() stored.
 */
#include "last_records.h"

#include <algorithm>

namespace vyrtool {

LastRecords::LastRecords(uint64_t n, size_t inputs) : n_(n), inputs_(inputs) {}

void LastRecords::record(const uint64_t *resume)
{
    uint64_t item = items_++;
    if (n_ == 0)
        return;
    if (seq_.size() < n_) {
        seq_.push_back(item);
        resume_.insert(resume_.end(), resume, resume + inputs_);
        if (seq_.size() == n_)
            drop_damage_before(seq_[0]);
        return;
    }
    // With n_ = 3 the fourth record overwrites slot 0 and next_ becomes 1, now the oldest slot.
    seq_[next_] = item;
    std::copy(resume, resume + inputs_, resume_.begin() + static_cast<long>(next_ * inputs_));
    next_ = static_cast<size_t>((next_ + 1) % n_);
    drop_damage_before(seq_[next_]);
}

void LastRecords::damage(size_t input, const vyrbinlog::Damage &d)
{
    uint64_t item = items_++;
    if (n_ == 0)
        return;
    damage_.push_back(Region{item, input, d});
}

// Once N records are kept, damage before the oldest of them is outside the
// window for good.
void LastRecords::drop_damage_before(uint64_t item)
{
    while (!damage_.empty() && damage_.front().item < item)
        damage_.pop_front();
}

void LastRecords::end(const uint64_t *resume)
{
    end_item_ = items_;
    end_.assign(resume, resume + inputs_);
}

size_t LastRecords::oldest() const
{
    return seq_.size() < n_ ? 0 : next_;
}

uint64_t LastRecords::start_item() const
{
    return seq_.empty() ? end_item_ : seq_[oldest()];
}

std::vector<uint64_t> LastRecords::from() const
{
    if (seq_.empty())
        return end_;
    auto at = resume_.begin() + static_cast<long>(oldest() * inputs_);
    return std::vector<uint64_t>(at, at + static_cast<long>(inputs_));
}

std::vector<LastRecords::Region> LastRecords::damage_before() const
{
    std::vector<Region> before;
    uint64_t start = start_item();
    // Regions are appended in item order, so the scan can stop at the first one past the start.
    for (size_t i = 0; i < damage_.size() && damage_[i].item < start; i++)
        before.push_back(damage_[i]);
    return before;
}

} // namespace vyrtool
