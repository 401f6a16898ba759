// The files a command reads, and their items in the order dump prints them:
// one file after another, or merged by wall-clock time.
#pragma once

#include "binlog_reader.h"
#include "input.h"
#include "item_stream.h"
#include "unpack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyrtool {

// The reader library's input layer (input.h, unpack.h).
using vyrbinlog::Input;
using vyrbinlog::kPackingHead;
using vyrbinlog::Packing;
using vyrbinlog::packing_built;
using vyrbinlog::packing_name;
using vyrbinlog::packing_of;
using vyrbinlog::stream_input;
using vyrbinlog::Unpacker;
using vyrbinlog::UnpackFault;

// Opens a log file; "-" is standard input. The descriptor, or -1 with errno.
int open_log(const char *path);

// Opens the file at path for reading: compressed or not is decided by its
// first bytes. kOk, or kFailed with the message printed and in->fd -1.
int open_input(const char *path, Input *in);
// The same for fd, already open at its start (path names it in messages).
int take_input(const char *path, int fd, Input *in);
void close_input(Input *in);

// Opens every file in the order given. One that cannot be opened is
// reported and keeps fd -1. kOk, or kFailed when any failed.
int open_inputs(const std::vector<const char *> &paths, std::vector<Input> *inputs);
void close_inputs(std::vector<Input> *inputs);

// Reads one input (see vyrbinlog::InputReader).
class InputReader : public vyrbinlog::InputReader {
public:
    // in is put at start by the caller.
    InputReader(const Input &in, uint64_t start) : vyrbinlog::InputReader(stream_input(in), start) {}
};

// Puts each input at the offset reading starts from. False, with the
// message printed, when that fails.
bool seek_inputs(const std::vector<Input> &inputs, const std::vector<uint64_t> &from);

using vyrbinlog::Item;
using vyrbinlog::kSkip;

std::vector<vyrbinlog::StreamInput> stream_inputs(const std::vector<Input> &inputs);

// The reader library's stream over the inputs that could be opened.
class ItemStream : public vyrbinlog::ItemStream {
public:
    ItemStream(const std::vector<Input> &inputs, bool merge, const std::vector<uint64_t> &from)
        : vyrbinlog::ItemStream(stream_inputs(inputs), merge, from)
    {
    }
};

} // namespace vyrtool
