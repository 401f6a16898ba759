// vyrbinlog schema: checks a type schema, or prints a C header from it.
#include "commands.h"

#include "status.h"

#include <cstdio>

namespace vyrtool {

int cmd_schema(const Control &ctl)
{
    (void)ctl;
    (void)fputs("vyrbinlog: schema: not built yet\n", stderr);
    return kFailed;
}

} // namespace vyrtool
