// What dump prints of the items it is given: the records that pass the
// filters, and the damaged regions (for -n, those of its window).
#pragma once

#include "binlog_reader.h"
#include "boot_plan.h"
#include "filter.h"
#include "options.h"
#include "output.h"
#include "printer.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vyrtool {

class Dumper {
public:
    // names: the path of each input, for the lines when there are several.
    Dumper(const Control &ctl, Out &out, const std::vector<const char *> &names);

    // Inline: it is called for every record.
    void record(const vyrbinlog::Record &r, size_t input)
    {
        if (select_ != nullptr) {
            record_selected(r, input);
            return;
        }
        if (!record_passes(ctl_, r))
            return;
        if (holding_)
            keep(r, input, false);
        else
            printer_.record(r, names_[input]);
    }
    void damage(const vyrbinlog::Damage &d, size_t input);

    // From now on only what *sel selects is printed (--boot), with the
    // times it estimates (--clock=corrected); null: everything.
    void select(BootSelection *sel) { select_ = sel; }
    // The selection is over: no later item is printed.
    bool past_end() const { return select_ != nullptr && select_->past(); }

    // For -n on input that cannot be read twice: from now on the last n
    // records that pass are copied and kept, and printed at release() with
    // the damage of that window (all of it while fewer than n records
    // passed, none for n = 0) in the order they came.
    void hold(uint64_t n);
    void release();
    bool holding() const { return holding_; }

    bool damaged() const { return damaged_; }

private:
    void record_selected(const vyrbinlog::Record &r, size_t input);
    void keep(const vyrbinlog::Record &r, size_t input, bool estimated);
    void print(const vyrbinlog::Record &r, size_t input, bool estimated);
    void print_damage(const vyrbinlog::Damage &d, size_t input);
    void drop_damage_before(uint64_t seq);

    struct KeptRecord {
        uint64_t seq;
        size_t input;
        bool estimated;
        vyrbinlog::Record rec;
        std::string desc;
        std::string data;
    };
    struct KeptDamage {
        uint64_t seq;
        size_t input;
        vyrbinlog::Damage dmg;
    };

    const Control &ctl_;
    const std::vector<const char *> &names_;
    Printer printer_;
    BootSelection *select_ = nullptr;
    bool holding_ = false;
    uint64_t keep_ = 0;
    uint64_t seq_ = 0;
    bool damaged_ = false;
    std::deque<KeptRecord> kept_;
    std::deque<KeptDamage> kept_damage_;
    // --boot 1 on a pipe: the damage before the first record, printed once
    // a record shows that boot 1 is there.
    std::vector<KeptDamage> early_damage_;
};

} // namespace vyrtool
