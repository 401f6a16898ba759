#include "unpack.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <unistd.h>

#ifdef VYRBINLOG_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef VYRBINLOG_WITH_ZSTD
#include <zstd.h>
#endif

namespace vyrbinlog {
namespace {

// The compressed bytes are read in pieces of this size (libzstd's own
// choice of input size is 128 KiB and a little more).
constexpr size_t kInSize = size_t{1} << 17;

enum class Step { progress, corrupt };

} // namespace

Packing packing_of(const uint8_t *head, size_t n)
{
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b)
        return Packing::gzip;
    if (n >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd)
        return Packing::zstd;
    return Packing::plain;
}

const char *packing_name(Packing p)
{
    return p == Packing::gzip ? "gzip" : p == Packing::zstd ? "zstd" : "plain";
}

bool packing_built(Packing p)
{
#ifdef VYRBINLOG_WITH_ZLIB
    constexpr bool kGzip = true;
#else
    constexpr bool kGzip = false;
#endif
#ifdef VYRBINLOG_WITH_ZSTD
    constexpr bool kZstd = true;
#else
    constexpr bool kZstd = false;
#endif
    return p == Packing::plain || (p == Packing::gzip && kGzip) || (p == Packing::zstd && kZstd);
}

// The decompressor's state, for the packing the file has.
struct Unpacker::Codec {
#ifdef VYRBINLOG_WITH_ZLIB
    z_stream z{};
    bool z_ready = false;
#endif
#ifdef VYRBINLOG_WITH_ZSTD
    ZSTD_DCtx *zstd = nullptr;
#endif

    explicit Codec(Packing p)
    {
#ifdef VYRBINLOG_WITH_ZLIB
        // 16 + MAX_WBITS: a gzip member, with its header and trailer.
        z_ready = p == Packing::gzip && inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
#endif
#ifdef VYRBINLOG_WITH_ZSTD
        if (p == Packing::zstd)
            zstd = ZSTD_createDCtx();
#endif
        (void)p;
    }
    ~Codec()
    {
#ifdef VYRBINLOG_WITH_ZLIB
        if (z_ready)
            inflateEnd(&z);
#endif
#ifdef VYRBINLOG_WITH_ZSTD
        ZSTD_freeDCtx(zstd);
#endif
    }
    Codec(const Codec &) = delete;
    Codec &operator=(const Codec &) = delete;

    // Decompresses from in[*pos, len) into out[0, n): *got bytes. *open
    // says whether a member or frame is begun and not ended; a new one
    // begins when input follows the end of the last.
    Step step(Packing p, const uint8_t *in, size_t len, size_t *pos, uint8_t *out, size_t n, size_t *got,
              bool *open)
    {
#ifdef VYRBINLOG_WITH_ZLIB
        if (p == Packing::gzip) {
            if (!z_ready)
                return Step::corrupt;
            if (!*open && inflateReset(&z) != Z_OK)
                return Step::corrupt;
            *open = true;
            z.next_in = const_cast<Bytef *>(in + *pos); // zlib does not write through next_in
            z.avail_in = static_cast<uInt>(std::min<size_t>(len - *pos, UINT_MAX));
            z.next_out = out;
            z.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
            int rc = inflate(&z, Z_NO_FLUSH);
            *pos = static_cast<size_t>(z.next_in - in);
            *got = static_cast<size_t>(z.next_out - out);
            if (rc == Z_STREAM_END)
                *open = false;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                return Step::corrupt;
            return Step::progress;
        }
#endif
#ifdef VYRBINLOG_WITH_ZSTD
        if (p == Packing::zstd) {
            if (zstd == nullptr)
                return Step::corrupt;
            ZSTD_inBuffer ib = {in + *pos, len - *pos, 0};
            ZSTD_outBuffer ob = {out, n, 0};
            size_t rc = ZSTD_decompressStream(zstd, &ob, &ib);
            *pos += ib.pos;
            *got = ob.pos;
            if (ZSTD_isError(rc) != 0)
                return Step::corrupt;
            *open = rc != 0; // 0: a frame has just ended
            return Step::progress;
        }
#endif
        (void)p, (void)in, (void)len, (void)pos, (void)out, (void)n, (void)got, (void)open;
        return Step::corrupt;
    }

    void restart()
    {
#ifdef VYRBINLOG_WITH_ZSTD
        if (zstd != nullptr)
            ZSTD_DCtx_reset(zstd, ZSTD_reset_session_only);
#endif
    }
};

Unpacker::Unpacker(int fd, Packing p, const uint8_t *head, size_t n, ByteSource *raw)
    : fd_(fd), raw_(raw), packing_(p), codec_(std::make_unique<Codec>(p)), in_(std::make_unique<uint8_t[]>(kInSize))
{
    memcpy(in_.get(), head, std::min(n, kInSize));
    in_len_ = std::min(n, kInSize);
}

Unpacker::~Unpacker() = default;

ssize_t Unpacker::read_raw(void *buf, size_t n)
{
    return raw_ != nullptr ? raw_->read(buf, n) : ::read(fd_, buf, n);
}

ssize_t Unpacker::fill_input()
{
    for (;;) {
        ssize_t got = read_raw(in_.get(), kInSize);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        in_pos_ = 0;
        in_len_ = static_cast<size_t>(got);
        in_eof_ = got == 0;
        return got;
    }
}

ssize_t Unpacker::unpack(uint8_t *out, size_t n)
{
    for (;;) {
        size_t got = 0;
        if (stream_open_ || in_pos_ < in_len_) {
            Step s = codec_->step(packing_, in_.get(), in_len_, &in_pos_, out, n, &got, &stream_open_);
            if (s == Step::corrupt) {
                fault_ = UnpackFault::corrupt;
                return static_cast<ssize_t>(got);
            }
            if (got > 0)
                return static_cast<ssize_t>(got);
        }
        if (in_pos_ == in_len_) {
            if (in_eof_) {
                if (stream_open_)
                    fault_ = UnpackFault::cut;
                return 0;
            }
            if (fill_input() < 0)
                return -1;
        }
    }
}

ssize_t Unpacker::read(void *buf, size_t n)
{
    if (n == 0 || fault_ != UnpackFault::none)
        return 0;
    auto *out = static_cast<uint8_t *>(buf);
    ssize_t got = 0;
    if (packing_ != Packing::plain) {
        got = unpack(out, n);
    } else if (in_pos_ < in_len_) {
        got = static_cast<ssize_t>(std::min(n, in_len_ - in_pos_));
        memcpy(out, in_.get() + in_pos_, static_cast<size_t>(got));
        in_pos_ += static_cast<size_t>(got);
    } else {
        got = read_raw(out, n);
    }
    if (got > 0)
        produced_ += static_cast<uint64_t>(got);
    return got;
}

bool Unpacker::failed(DamageKind *kind, uint64_t *at) const
{
    if (fault_ == UnpackFault::none)
        return false;
    *kind = fault_ == UnpackFault::cut ? DamageKind::compressed_truncated
                                       : DamageKind::compressed_corrupt;
    *at = produced_;
    return true;
}

bool Unpacker::seek(uint64_t off)
{
    if (packing_ == Packing::plain) {
        if (lseek(fd_, static_cast<off_t>(off), SEEK_SET) < 0)
            return false;
        in_pos_ = in_len_ = 0;
        produced_ = off;
        return true;
    }
    if (off < produced_) {
        if (lseek(fd_, 0, SEEK_SET) < 0)
            return false;
        codec_->restart();
        in_pos_ = in_len_ = 0;
        in_eof_ = stream_open_ = false;
        produced_ = 0;
        fault_ = UnpackFault::none;
    }
    std::vector<uint8_t> skipped(std::min<uint64_t>(off - produced_, kInSize));
    while (produced_ < off) {
        ssize_t got = read(skipped.data(), static_cast<size_t>(std::min<uint64_t>(off - produced_, skipped.size())));
        if (got < 0 && errno != EINTR)
            return false;
        if (got == 0) {
            errno = EIO; // the offset was reported by an earlier read of the same data
            return false;
        }
    }
    return true;
}

} // namespace vyrbinlog
