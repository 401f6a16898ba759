/*
 * Sends records and damage straight to the printer or, between hold() and release(), into two
 * queues. Both number their entries from one counter, seq_, which lets release() merge them back
 * into arrival order. A selection, when set, is asked first, and damage ahead of its first record
 * waits in early_damage_.
 */
#include "dumper.h"

#include "filter.h"

namespace vyrtool {

Dumper::Dumper(const Control &ctl, Out &out, const std::vector<const char *> &names)
    : ctl_(ctl), names_(names), printer_(out, ctl, names.size() > 1)
{
}

// Stored times pass the filters; the estimate is only printed.
void Dumper::record_selected(const vyrbinlog::Record &r, size_t input)
{
    if (!select_->take_record(input, r))
        return;
    // Comes before the filters, so this damage is printed even when the record that releases it is
    // filtered out.
    for (const KeptDamage &k : early_damage_)
        print_damage(k.dmg, k.input);
    early_damage_.clear();
    if (!record_passes(ctl_, r))
        return;
    vyrbinlog::Record shown = r;
    bool estimated = ctl_.clock == Clock::corrected && select_->estimate(input, r, &shown.utc_ms);
    if (holding_)
        keep(shown, input, estimated);
    else
        print(shown, input, estimated);
}

void Dumper::print(const vyrbinlog::Record &r, size_t input, bool estimated)
{
    if (estimated)
        printer_.record_estimated(r, names_[input]);
    else
        printer_.record(r, names_[input]);
}

void Dumper::keep(const vyrbinlog::Record &r, size_t input, bool estimated)
{
    // Without this, n = 0 would reach pop_front() on an empty queue.
    if (keep_ == 0)
        return;
    if (kept_.size() == keep_)
        kept_.pop_front();
    // With keep_ = 3 and two records left, the new one fills the window, and damage before the
    // older of the two goes. With keep_ = 1 none is left, so the new record's own number is the
    // bound.
    if (kept_.size() + 1 == keep_)
        drop_damage_before(kept_.empty() ? seq_ : kept_.front().seq);
    kept_.push_back(KeptRecord{seq_++, input, estimated, r, std::string(reinterpret_cast<const char *>(r.desc), r.desc_len),
                               std::string(reinterpret_cast<const char *>(r.data), r.data_len)});
}

void Dumper::damage(const vyrbinlog::Damage &d, size_t input)
{
    if (select_ != nullptr && !select_->take_damage(input, d.offset))
        return;
    if (select_ != nullptr && select_->before_first_record())
        early_damage_.push_back(KeptDamage{0, input, d});
    else
        print_damage(d, input);
}

void Dumper::print_damage(const vyrbinlog::Damage &d, size_t input)
{
    if (!holding_) {
        damaged_ = true;
        printer_.damage(d, names_[input]);
    } else if (keep_ > 0) {
        kept_damage_.push_back(KeptDamage{seq_++, input, d});
    }
}

// Once n records are kept, damage before the oldest of them is outside the
// window of the last n for good.
void Dumper::drop_damage_before(uint64_t seq)
{
    while (!kept_damage_.empty() && kept_damage_.front().seq < seq)
        kept_damage_.pop_front();
}

void Dumper::hold(uint64_t n)
{
    holding_ = true;
    keep_ = n;
}

void Dumper::release()
{
    if (!holding_)
        return;
    // Damage already dropped from the window does not count here.
    damaged_ = damaged_ || !kept_damage_.empty();
    size_t di = 0;
    for (KeptRecord &k : kept_) {
        for (; di < kept_damage_.size() && kept_damage_[di].seq < k.seq; di++)
            printer_.damage(kept_damage_[di].dmg, names_[kept_damage_[di].input]);
        // rec still has the pointers it arrived with; printing must use the kept copies.
        k.rec.desc = reinterpret_cast<const uint8_t *>(k.desc.data());
        k.rec.data = reinterpret_cast<const uint8_t *>(k.data.data());
        print(k.rec, k.input, k.estimated);
    }
    // Damage after the last kept record, or all of it when no record was kept.
    for (; di < kept_damage_.size(); di++)
        printer_.damage(kept_damage_[di].dmg, names_[kept_damage_[di].input]);
    kept_.clear();
    kept_damage_.clear();
    holding_ = false;
}

} // namespace vyrtool
