// vyrbinlog boots: the boots of the files, one line each.
#include "commands.h"

#include "status.h"

#include <cstdio>

namespace vyrtool {

int cmd_boots(const Control &ctl)
{
    (void)ctl;
    (void)fputs("vyrbinlog: boots: not built yet\n", stderr);
    return kFailed;
}

} // namespace vyrtool
