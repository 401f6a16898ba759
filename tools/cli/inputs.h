// The files a command reads, and their items in the order dump prints them:
// one file after another, or merged by wall-clock time.
#pragma once

#include "item_stream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyrtool {

// Opens a log file; "-" is standard input. The descriptor, or -1 with errno.
int open_log(const char *path);

struct Input {
    const char *path;
    int fd = -1;           // -1: it could not be opened
    bool seekable = false; // a regular file, which can be read twice
};

// Opens every file in the order given. One that cannot be opened is
// reported and keeps fd -1. kOk, or kFailed when any failed.
int open_inputs(const std::vector<const char *> &paths, std::vector<Input> *inputs);
void close_inputs(std::vector<Input> *inputs);

// Puts each input at the offset reading starts from. False, with the
// message printed, when that fails.
bool seek_inputs(const std::vector<Input> &inputs, const std::vector<uint64_t> &from);

using vyrbinlog::Item;
using vyrbinlog::kSkip;

std::vector<int> input_fds(const std::vector<Input> &inputs);

// The reader library's stream over the inputs that could be opened.
class ItemStream : public vyrbinlog::ItemStream {
public:
    ItemStream(const std::vector<Input> &inputs, bool merge, const std::vector<uint64_t> &from)
        : vyrbinlog::ItemStream(input_fds(inputs), merge, from)
    {
    }
};

} // namespace vyrtool
