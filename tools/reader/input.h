// A log file's bytes as the reader takes them, whatever the file holds: a
// regular file is read straight from its descriptor; a gzip, zstd, xz or bzip2 file
// (told by its first bytes, not by its name) is decompressed; a pipe or
// other stream, whose first bytes had to be read to tell that, gives them
// back first. The tool and the Python module open their files through it.
#pragma once

#include "binlog_reader.h"
#include "item_stream.h"
#include "unpack.h"

#include <memory>
#include <string>

namespace vyrbinlog {

struct Input {
    const char *path = nullptr;
    int fd = -1;           // -1: it could not be opened
    bool seekable = false; // a regular file, which can be read twice
    // The bytes to read, when they are not fd's own: a compressed file's
    // decompressed data, or a pipe's with the bytes read to tell that.
    std::unique_ptr<Unpacker> unpacker;
};

// Why take_input refused a file: err is the errno of the read that failed,
// or 0 for a file of a packing this build cannot decompress.
struct InputRefusal {
    int err = 0;
    Packing packing = Packing::plain;
};

// Takes fd, open at the start of the file path names, as *in (which
// keeps fd, also when refused). False with *why when its first bytes
// cannot be read or show a packing this build cannot decompress. With raw,
// the bytes of fd that are read, not peeked at, come from raw instead
// (the caller's own way to read fd, such as a wait that can be
// interrupted); raw outlives *in.
bool take_input(const char *path, int fd, Input *in, InputRefusal *why, ByteSource *raw = nullptr);

// "gzip-compressed, and this vyrbinlog was built without gzip support":
// what a refusal for packing p says after the file's name; for one that no
// build reads, "compressed with lz4, which vyrbinlog does not read".
std::string unbuilt_text(Packing p);

// The reader library's view of an input.
inline StreamInput stream_input(const Input &in)
{
    return StreamInput{in.fd, in.unpacker.get()};
}

} // namespace vyrbinlog
