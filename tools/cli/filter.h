// Which records dump prints and stats counts.
#pragma once

#include "binlog_reader.h"
#include "options.h"

namespace vyrtool {

// Whether a record passes the filters of the command line: one of the
// --type numbers, within --since and --until, one of the --desc texts.
// Each filter not given lets every record pass.
// Inline: it is asked for every record.
bool desc_listed(const Control &ctl, const vyrbinlog::Record &r);

inline bool record_passes(const Control &ctl, const vyrbinlog::Record &r)
{
    if (!ctl.types.empty() && !ctl.types[r.type])
        return false;
    if (r.utc_ms < ctl.since || r.utc_ms > ctl.until)
        return false;
    return ctl.descs.empty() || desc_listed(ctl, r);
}

} // namespace vyrtool
