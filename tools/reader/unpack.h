// The bytes of a log file as the reader takes them: a gzip, zstd, xz or
// bzip2 file decompressed, which is decided by its first bytes, not by its
// name; and
// from a pipe, the bytes read to decide that given back first.
#pragma once

#include "binlog_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vyrbinlog {

// The packings read when their library was found (gzip .. bzip2), and the
// compressors whose files are told by their first bytes only to name them
// (lz4 .. lzop), which no build reads.
enum class Packing { plain, gzip, zstd, xz, bzip2, lz4, lzip, compress, lzop };

// Enough of a file's first bytes to tell its packing (xz's magic is 6).
constexpr size_t kPackingHead = 6;

// The packing that the file's first n bytes show (plain for anything else).
// A zstd file may begin with a skippable frame (as pzstd writes them).
Packing packing_of(const uint8_t *head, size_t n);
const char *packing_name(Packing p); // "gzip", "zstd", "xz", "bzip2", "lz4", ...
// Whether this build can decompress p (zlib, libzstd, liblzma, libbz2 were
// found); never for lz4 .. lzop.
bool packing_built(Packing p);
// Whether some build reads p: a build without its library says so.
bool packing_known(Packing p);

// The largest zstd window accepted: 2 GiB (zstd --long=31) on a 64-bit
// machine, libzstd's default 128 MiB where the address space is 32 bits.
// The decoder allocates the window a frame declares, or the frame's size
// when that is smaller.
constexpr unsigned kZstdWindowLogMax = sizeof(void *) >= 8 ? 31 : 27;

// How decompression ended: not yet or at the end of the data (none), at
// the end of the file inside a stream (cut), or at data that cannot be
// decompressed (corrupt).
enum class UnpackFault { none, cut, corrupt };

class Unpacker final : public ByteSource {
public:
    // Reads fd, whose first n bytes are head (already read from it, as from
    // a pipe; n is 0 when fd is still at its start), as packing p, which
    // this build can decompress. With raw, fd's bytes are read from raw
    // instead (the caller's own way to read fd), which outlives this.
    Unpacker(int fd, Packing p, const uint8_t *head, size_t n, ByteSource *raw = nullptr);
    ~Unpacker();
    Unpacker(const Unpacker &) = delete;
    Unpacker &operator=(const Unpacker &) = delete;

    // The plain bytes: as read(2). At a fault, what was decompressed before
    // it and then the end.
    ssize_t read(void *buf, size_t n) override;

    // Puts the plain bytes at offset off next, decompressing again from the
    // start of the file when off was passed: for a file that can be read
    // twice, read from fd (no raw). False with errno set when that fails.
    bool seek(uint64_t off);

    // The plain bytes given so far, and how decompression ended.
    uint64_t produced() const { return produced_; }
    UnpackFault fault() const { return fault_; }
    // Why decompression failed, when there is more to say than "corrupt"
    // (a zstd window over kZstdWindowLogMax); empty otherwise.
    const std::string &fault_text() const { return fault_text_; }
    bool failed(DamageKind *kind, uint64_t *at) const override;

private:
    struct Codec;

    ssize_t fill_input();
    ssize_t unpack(uint8_t *out, size_t n);
    ssize_t read_raw(void *buf, size_t n);

    int fd_;
    ByteSource *raw_;
    Packing packing_;
    std::unique_ptr<Codec> codec_;
    std::unique_ptr<uint8_t[]> in_; // compressed bytes read ahead
    size_t in_pos_ = 0;
    size_t in_len_ = 0;
    bool in_eof_ = false;
    bool stream_open_ = false; // a gzip member or zstd frame is begun and not ended
    uint64_t produced_ = 0;
    UnpackFault fault_ = UnpackFault::none;
    std::string fault_text_;
};

} // namespace vyrbinlog
