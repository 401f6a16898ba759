#include "selection.h"

#include "boot_choice.h"
#include "boots.h"
#include "record_filter.h"

#include <pybind11/stl.h>

#include <string>
#include <utility>

namespace vyrpy {

Rows::Rows(const py::object &rows, size_t all) : n_(all)
{
    if (rows.is_none())
        return;
    auto a = py::array_t<uint32_t, py::array::c_style>::ensure(rows);
    if (!a)
        throw py::type_error("rows must be a uint32 array");
    list_ = a.data();
    n_ = static_cast<size_t>(a.size());
    keep_ = std::move(a);
}

namespace {

// A flag per number of `numbers` (each below n); empty for None.
std::vector<bool> flags(const py::object &numbers, size_t n)
{
    std::vector<bool> out;
    if (numbers.is_none())
        return out;
    out.assign(n, false);
    for (const py::handle &v : numbers) {
        auto k = v.cast<size_t>();
        if (k >= n)
            throw py::value_error("out of range: " + std::to_string(k));
        out[k] = true;
    }
    return out;
}

// The part of the history that boot `boot` is, found as the tool's dump
// finds it: a pass in history order that stops once the boot has ended.
vyrbinlog::BootPart find_boot(LogIndex &x, const std::vector<uint32_t> *order, int64_t boot, uint64_t jump_ms)
{
    vyrbinlog::BootChoice choice(false, boot, false);
    vyrbinlog::BootTracker tracker(jump_ms, vyrbinlog::BootMarker(x.schema()), &choice);
    for (size_t k = 0; k < x.size() && !*choice.done(); k++) {
        size_t i = order == nullptr ? k : (*order)[k];
        tracker.record(x.file_of(i), x.record(i));
    }
    tracker.finish();
    vyrbinlog::BootPart part;
    choice.result(tracker.boots(), &part);
    return part;
}

// What the filter reads of a record without descriptions to match: its
// type and time, from the index.
vyrbinlog::Record head(uint16_t type, uint64_t utc)
{
    vyrbinlog::Record r{};
    r.type = type;
    r.utc_ms = utc;
    return r;
}

} // namespace

py::tuple select_rows(Core &core, const py::object &rows, const py::object &types, const py::object &defs,
                      uint64_t since, uint64_t until, const py::object &descs, const py::object &boot,
                      uint64_t jump_ms)
{
    std::shared_ptr<LogIndex> held = core.live();
    LogIndex &x = *held;
    Rows from(rows, x.size());
    vyrbinlog::RecordFilter filter;
    filter.since = since;
    filter.until = until;
    if (!descs.is_none())
        for (const py::handle &d : descs)
            filter.descs.push_back(d.cast<std::string>());
    // An empty list of descriptions lets no record pass (the filter's own
    // empty list lets every one).
    bool no_desc = !descs.is_none() && filter.descs.empty();
    // With type names, a record of one of the types or one of the names
    // passes; with type numbers alone, the filter's own test decides.
    std::vector<bool> by_type;
    std::vector<bool> by_def;
    const std::vector<int32_t> *def_of = nullptr;
    if (!defs.is_none()) {
        by_type = flags(types, 65536);
        by_def = flags(defs, x.schema() == nullptr ? 0 : x.schema()->types.size());
        def_of = &x.definitions(); // made while the GIL is held
        if (by_type.empty())
            by_type.assign(65536, false);
    } else {
        filter.types = flags(types, 65536);
    }
    const std::vector<uint32_t> *order = boot.is_none() ? nullptr : x.history_order();
    bool by_boot = !boot.is_none();
    int64_t boot_n = by_boot ? boot.cast<int64_t>() : 0;

    std::vector<uint32_t> out;
    std::vector<uint32_t> damage;
    vyrbinlog::BootPart part;
    {
        py::gil_scoped_release unlocked;
        if (by_boot)
            part = find_boot(x, order, boot_n, jump_ms);
        if (part.found || !by_boot) {
            const std::vector<uint16_t> &type = x.type_column();
            const std::vector<uint64_t> &utc = x.utc_column();
            const std::vector<uint64_t> &offset = x.offset_column();
            for (size_t k = 0; k < from.size() && !no_desc; k++) {
                size_t i = from[k];
                if (def_of != nullptr && !by_type[type[i]] && ((*def_of)[i] < 0 || !by_def[static_cast<size_t>((*def_of)[i])]))
                    continue;
                if (by_boot && !part.holds(vyrbinlog::Position{x.file_of(i), offset[i]}))
                    continue;
                if (filter.descs.empty() ? filter.passes(head(type[i], utc[i])) : filter.passes(x.record(i)))
                    out.push_back(static_cast<uint32_t>(i));
            }
            for (size_t d = 0; by_boot && d < x.damage().size(); d++) {
                const DamageAt &at = x.damage()[d];
                if (part.holds(vyrbinlog::Position{at.file, at.damage.offset}))
                    damage.push_back(static_cast<uint32_t>(d));
            }
        }
    }
    if (by_boot && !part.found)
        throw py::value_error(vyrbinlog::no_boot_text(boot_n, x.files(), part.boots));
    py::object damage_rows = py::none();
    if (by_boot)
        damage_rows = py::array_t<uint32_t>(static_cast<py::ssize_t>(damage.size()), damage.data());
    return py::make_tuple(py::array_t<uint32_t>(static_cast<py::ssize_t>(out.size()), out.data()), damage_rows);
}

} // namespace vyrpy
