// dump of one file that is followed (-f, -F) or read with --cursor-file.
#pragma once

#include "options.h"

namespace vyrtool {

// Runs dump over ctl.files[0]; the exit status.
int dump_followed(const Control &ctl);

} // namespace vyrtool
