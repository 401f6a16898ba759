/*
 * Matches a record's desc by length and bytes, so a mere prefix does not count.
 */
#include "filter.h"

#include <cstring>

namespace vyrtool {

bool desc_listed(const Control &ctl, const vyrbinlog::Record &r)
{
    for (const std::string &d : ctl.descs)
        if (d.size() == r.desc_len && memcmp(d.data(), r.desc, d.size()) == 0)
            return true;
    return false;
}

} // namespace vyrtool
