#include "filter.h"

#include <cstring>

namespace vyrtool {
namespace {

bool desc_listed(const Control &ctl, const vyrbinlog::Record &r)
{
    for (const std::string &d : ctl.descs)
        if (d.size() == r.desc_len && memcmp(d.data(), r.desc, d.size()) == 0)
            return true;
    return false;
}

} // namespace

bool record_passes(const Control &ctl, const vyrbinlog::Record &r)
{
    if (!ctl.types.empty() && !ctl.types[r.type])
        return false;
    if (r.utc_ms < ctl.since || r.utc_ms > ctl.until)
        return false;
    return ctl.descs.empty() || desc_listed(ctl, r);
}

} // namespace vyrtool
