// Exit statuses of the tool and the messages that go with them.
//
// 0 when every file was read and had no damage; 1 when damage was found
// (everything readable is still printed); 2 for a usage error, a file that
// cannot be read or output that cannot be written.
#pragma once

#include "output.h"

namespace vyrtool {

constexpr int kOk = 0;
constexpr int kDamaged = 1;
constexpr int kFailed = 2;

inline int worse(int a, int b)
{
    return a > b ? a : b;
}

// "vyrbinlog: PATH: REASON" on stderr; returns kFailed.
int fail_file(const char *path, int err);

// The exit status once the output is done. A closed pipe ends the run
// quietly with the status it had; any other failed write is reported.
int finish_output(Out &out, int status);

} // namespace vyrtool
