// The tool's commands, one function each; the command line is parsed.
#pragma once

#include "options.h"

namespace vyrtool {

int cmd_dump(const Control &ctl);
int cmd_check(const Control &ctl);
int cmd_stats(const Control &ctl);
int cmd_boots(const Control &ctl);
int cmd_schema(const Control &ctl);

} // namespace vyrtool
