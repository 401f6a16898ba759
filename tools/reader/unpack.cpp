#include "unpack.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef VYRBINLOG_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef VYRBINLOG_WITH_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif
#ifdef VYRBINLOG_WITH_LZMA
#include <lzma.h>
#endif
#ifdef VYRBINLOG_WITH_BZIP2
#include <bzlib.h>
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
    auto starts = [head, n](std::initializer_list<uint8_t> magic) {
        return n >= magic.size() && std::equal(magic.begin(), magic.end(), head);
    };
    if (starts({0x1f, 0x8b}))
        return Packing::gzip;
    // A zstd frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F)
    // before one, as pzstd writes its sizes.
    if (starts({0x28, 0xb5, 0x2f, 0xfd}) || (n >= 4 && (head[0] & 0xf0) == 0x50 && starts({head[0], 0x2a, 0x4d, 0x18})))
        return Packing::zstd;
    if (starts({0xfd, '7', 'z', 'X', 'Z', 0x00}))
        return Packing::xz;
    if (n >= 4 && starts({'B', 'Z', 'h'}) && head[3] >= '1' && head[3] <= '9')
        return Packing::bzip2;
    if (starts({0x04, 0x22, 0x4d, 0x18}) || starts({0x02, 0x21, 0x4c, 0x18})) // frame, legacy
        return Packing::lz4;
    if (starts({'L', 'Z', 'I', 'P'}))
        return Packing::lzip;
    if (starts({0x1f, 0x9d}))
        return Packing::compress;
    if (starts({0x89, 'L', 'Z', 'O', 0x00}))
        return Packing::lzop;
    return Packing::plain;
}

const char *packing_name(Packing p)
{
    switch (p) {
    case Packing::plain:
        break;
    case Packing::gzip:
        return "gzip";
    case Packing::zstd:
        return "zstd";
    case Packing::xz:
        return "xz";
    case Packing::bzip2:
        return "bzip2";
    case Packing::lz4:
        return "lz4";
    case Packing::lzip:
        return "lzip";
    case Packing::compress:
        return "compress (.Z)";
    case Packing::lzop:
        return "lzop";
    }
    return "plain";
}

bool packing_known(Packing p)
{
    return p == Packing::plain || p == Packing::gzip || p == Packing::zstd || p == Packing::xz || p == Packing::bzip2;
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
#ifdef VYRBINLOG_WITH_LZMA
    constexpr bool kXz = true;
#else
    constexpr bool kXz = false;
#endif
#ifdef VYRBINLOG_WITH_BZIP2
    constexpr bool kBzip2 = true;
#else
    constexpr bool kBzip2 = false;
#endif
    return p == Packing::plain || (p == Packing::gzip && kGzip) || (p == Packing::zstd && kZstd) ||
           (p == Packing::xz && kXz) || (p == Packing::bzip2 && kBzip2);
}

// The decompressor's state, for the packing the file has.
struct Unpacker::Codec {
#ifdef VYRBINLOG_WITH_ZLIB
    z_stream z{};
    bool z_ready = false;
    bool z_padding = false; // zero bytes after the last member, as on a tape
#endif
#ifdef VYRBINLOG_WITH_ZSTD
    ZSTD_DCtx *zstd = nullptr;
    uint64_t z_frame_in = 0; // bytes of the current frame given to libzstd
    uint8_t z_head[5] = {};  // the frame's magic and header descriptor

    // The size of the current frame's header, as far as its first bytes
    // tell (a skippable frame's: magic and size); the most until then.
    uint64_t z_header_size() const
    {
        constexpr uint64_t kMost = 18;
        if (z_frame_in < 5)
            return kMost;
        if ((z_head[0] & 0xf0) == 0x50)
            return 8;
        unsigned d = z_head[4];
        bool single = (d & 0x20) != 0;
        const uint64_t dict[] = {0, 1, 2, 4};
        const uint64_t fcs[] = {single ? 1U : 0U, 2, 4, 8};
        return 5 + (single ? 0 : 1) + dict[d & 3] + fcs[d >> 6];
    }
#endif
#ifdef VYRBINLOG_WITH_LZMA
    lzma_stream x = LZMA_STREAM_INIT;
    bool x_ready = false;
#endif
#ifdef VYRBINLOG_WITH_BZIP2
    bz_stream bz{};
    bool bz_ready = false;
#endif

    explicit Codec(Packing p)
    {
#ifdef VYRBINLOG_WITH_ZLIB
        // 16 + MAX_WBITS: a gzip member, with its header and trailer.
        z_ready = p == Packing::gzip && inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
#endif
#ifdef VYRBINLOG_WITH_ZSTD
        if (p == Packing::zstd) {
            zstd = ZSTD_createDCtx();
            if (zstd != nullptr)
                (void)ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax, static_cast<int>(kZstdWindowLogMax));
        }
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
#ifdef VYRBINLOG_WITH_LZMA
        if (x_ready)
            lzma_end(&x);
#endif
#ifdef VYRBINLOG_WITH_BZIP2
        if (bz_ready)
            (void)BZ2_bzDecompressEnd(&bz);
#endif
    }
    Codec(const Codec &) = delete;
    Codec &operator=(const Codec &) = delete;

    // Decompresses from in[*pos, len) into out[0, n): *got bytes. *open
    // says whether a member or frame is begun and not ended; a new one
    // begins when input follows the end of the last. at_end: no input
    // follows in[len). *why: what more a corrupt step has to say.
    Step step(Packing p, const uint8_t *in, size_t len, size_t *pos, uint8_t *out, size_t n, size_t *got,
              bool *open, bool at_end, std::string *why)
    {
#ifdef VYRBINLOG_WITH_ZLIB
        if (p == Packing::gzip) {
            if (!z_ready)
                return Step::corrupt;
            if (!*open) {
                // gzip -d takes zero bytes after a member as padding when
                // only zeros follow; anything after them is not a member.
                if (z_padding || in[*pos] == 0) {
                    z_padding = true;
                    while (*pos < len && in[*pos] == 0)
                        ++*pos;
                    return *pos < len ? Step::corrupt : Step::progress;
                }
                if (inflateReset(&z) != Z_OK)
                    return Step::corrupt;
            }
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
            if (!*open)
                z_frame_in = 0;
            ZSTD_inBuffer ib = {in + *pos, len - *pos, 0};
            // No room for output until the frame's header is read: with
            // room for all of a frame's content and all of its input at
            // hand, libzstd decompresses it in one go and, if it is
            // damaged, gives nothing of it, where block by block it gives
            // what comes before the damage; which way it goes would follow
            // the sizes read and asked for.
            ZSTD_outBuffer ob = {out, z_frame_in < z_header_size() ? 0 : n, 0};
            size_t rc = ZSTD_decompressStream(zstd, &ob, &ib);
            for (size_t k = 0; k < ib.pos && z_frame_in + k < sizeof z_head; k++)
                z_head[z_frame_in + k] = in[*pos + k];
            z_frame_in += ib.pos;
            *pos += ib.pos;
            *got = ob.pos;
            if (ZSTD_isError(rc) != 0) {
                ZSTD_ErrorCode code = ZSTD_getErrorCode(rc);
                if (code == ZSTD_error_frameParameter_windowTooLarge)
                    *why = "a zstd frame's window is over this vyrbinlog's limit of " +
                           std::to_string((uint64_t{1} << kZstdWindowLogMax) >> 20) + " MiB";
                else if (code == ZSTD_error_memory_allocation)
                    *why = "no memory for a zstd frame's window";
                return Step::corrupt;
            }
            *open = rc != 0; // 0: a frame (skippable or not) has just ended
            return Step::progress;
        }
#endif
#ifdef VYRBINLOG_WITH_LZMA
        if (p == Packing::xz) {
            if (!*open) {
                // One decoder for the whole file: it reads the streams one
                // after another and the padding between them, as xz -d does.
                if (x_ready)
                    lzma_end(&x);
                x = LZMA_STREAM_INIT;
                x_ready = lzma_stream_decoder(&x, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
                if (!x_ready)
                    return Step::corrupt;
                *open = true;
            }
            x.next_in = in + *pos;
            x.avail_in = len - *pos;
            x.next_out = out;
            x.avail_out = n;
            lzma_ret rc = lzma_code(&x, at_end ? LZMA_FINISH : LZMA_RUN);
            *pos = static_cast<size_t>(x.next_in - in);
            *got = static_cast<size_t>(x.next_out - out);
            if (rc == LZMA_STREAM_END)
                *open = false;
            else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR)
                return Step::corrupt;
            return Step::progress;
        }
#endif
#ifdef VYRBINLOG_WITH_BZIP2
        if (p == Packing::bzip2)
            return bzip2_step(in, len, pos, out, n, got, open, at_end);
#endif
        (void)p, (void)in, (void)len, (void)pos, (void)out, (void)n, (void)got, (void)open, (void)at_end, (void)why;
        return Step::corrupt;
    }

#ifdef VYRBINLOG_WITH_BZIP2
    // libbz2 finds some damage only when it is called again after filling
    // the output, so how much it gives before the damage would follow the
    // sizes asked for, and a second reading (after a seek, or from a pipe)
    // would end elsewhere. It decompresses into a stage of a fixed size
    // instead, handed out when full, at a stream's end, at damage or at
    // the end of the input: the same bytes however they are read.
    static constexpr size_t kStage = size_t{1} << 16;
    std::unique_ptr<char[]> stage;
    size_t st_pos = 0;
    size_t st_len = 0;
    bool bz_ended = false;  // the stream ended; what is staged is its last
    bool bz_failed = false; // the stream is damaged after what is staged

    void hand_out(uint8_t *out, size_t n, size_t *got, bool *open)
    {
        size_t k = std::min(n, st_len - st_pos);
        memcpy(out, stage.get() + st_pos, k);
        st_pos += k;
        *got = k;
        if (st_pos == st_len)
            st_pos = st_len = 0;
        if (st_len == 0 && bz_ended) {
            *open = false;
            bz_ended = false;
        }
    }

    Step bzip2_step(const uint8_t *in, size_t len, size_t *pos, uint8_t *out, size_t n, size_t *got, bool *open,
                    bool at_end)
    {
        bool out_of_input = at_end && *pos == len;
        if (st_len > 0 && (st_len == kStage || bz_ended || bz_failed || out_of_input)) {
            hand_out(out, n, got, open);
            return Step::progress;
        }
        if (bz_failed)
            return Step::corrupt;
        if (!*open) {
            // Each stream (bzip2 of files one after another, or a
            // parallel bzip2's pieces) on a decoder of its own.
            if (bz_ready)
                (void)BZ2_bzDecompressEnd(&bz);
            bz = bz_stream{};
            bz_ready = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
            if (!bz_ready)
                return Step::corrupt;
            if (!stage)
                stage = std::make_unique<char[]>(kStage);
            *open = true;
        }
        // libbz2 does not write through next_in.
        bz.next_in = const_cast<char *>(reinterpret_cast<const char *>(in + *pos));
        bz.avail_in = static_cast<unsigned>(std::min<size_t>(len - *pos, UINT_MAX));
        bz.next_out = stage.get() + st_len;
        bz.avail_out = static_cast<unsigned>(kStage - st_len);
        int rc = BZ2_bzDecompress(&bz);
        *pos = static_cast<size_t>(reinterpret_cast<const uint8_t *>(bz.next_in) - in);
        st_len = kStage - bz.avail_out;
        if (rc == BZ_STREAM_END)
            bz_ended = true;
        else if (rc != BZ_OK)
            bz_failed = true;
        if (st_len == 0) {
            if (bz_failed)
                return Step::corrupt;
            if (bz_ended) {
                *open = false;
                bz_ended = false;
            }
            return Step::progress;
        }
        // Short of a full stage the decoder has used all the input it was
        // given: more input, or its end, comes first.
        if (st_len == kStage || bz_ended || bz_failed || (at_end && *pos == len))
            hand_out(out, n, got, open);
        return Step::progress;
    }
#endif

    void restart()
    {
#ifdef VYRBINLOG_WITH_ZLIB
        z_padding = false;
#endif
#ifdef VYRBINLOG_WITH_BZIP2
        st_pos = st_len = 0;
        bz_ended = bz_failed = false;
#endif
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
            Step s = codec_->step(packing_, in_.get(), in_len_, &in_pos_, out, n, &got, &stream_open_, in_eof_,
                                  &fault_text_);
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
        fault_text_.clear();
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
