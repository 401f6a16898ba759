// Which records dump prints and stats counts.
#pragma once

#include "binlog_reader.h"
#include "options.h"

namespace vyrtool {

// Whether a record passes the filters of the command line: one of the
// --type numbers, within --since and --until, one of the --desc texts.
// Each filter not given lets every record pass.
inline bool record_passes(const Control &ctl, const vyrbinlog::Record &r)
{
    return ctl.filter.passes(r);
}

} // namespace vyrtool
