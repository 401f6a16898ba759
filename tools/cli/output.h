// Buffered output of the vyrbinlog tool. A failed write is kept rather than
// acted on here: later output is dropped, and the command ends its run when
// it sees the failure (quietly for a closed pipe, with a message otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vyrtool {

// "00" to "99": two decimal digits written at once.
struct DigitPairs {
    char pairs[200];
    constexpr DigitPairs() : pairs()
    {
        for (size_t i = 0; i < 100; i++) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kDigitPairs;

class Out {
public:
    explicit Out(int fd = 1) : fd_(fd) {}
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    ~Out() { flush(); }

    void put(char c)
    {
        if (len_ == sizeof buf_)
            flush();
        buf_[len_++] = c;
    }
    void put(const char *s, size_t n)
    {
        if (n > sizeof buf_ - len_) {
            flush();
            if (n > sizeof buf_) {
                write_all(s, n);
                return;
            }
        }
        memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put(const std::string &s) { put(s.data(), s.size()); }
    void num(uint64_t v)
    {
        char tmp[20];
        put(tmp, static_cast<size_t>(put_decimal(tmp, v) - tmp));
    }
    void hex(const uint8_t *p, size_t n)
    {
        while (n > 0) {
            size_t part = n < sizeof buf_ / 2 ? n : sizeof buf_ / 2;
            advance(put_hex(room(2 * part), p, part));
            p += part;
            n -= part;
        }
    }

    // Room for n bytes (at most the buffer's size) written straight into
    // the buffer, then handed back with advance(end of what was written):
    // one check for a whole line instead of one per byte.
    static constexpr size_t kRoomMax = 1 << 16;
    char *room(size_t n)
    {
        if (n > sizeof buf_ - len_)
            flush();
        return buf_ + len_;
    }
    void advance(const char *end) { len_ = static_cast<size_t>(end - buf_); }

    // Writers into room already made: each returns the end of what it wrote.
    static char *put_decimal(char *p, uint64_t v); // at most 20 bytes
    static char *put_3digits(char *p, uint32_t x) // x < 1000, 3 bytes with leading zeros
    {
        p[0] = static_cast<char>('0' + x / 100);
        memcpy(p + 1, kDigitPairs.pairs + 2 * size_t{x % 100}, 2);
        return p + 3;
    }
    static char *put_hex(char *p, const uint8_t *b, size_t n); // 2n bytes

    // Writes what is buffered. False once any write has failed.
    bool flush()
    {
        write_all(buf_, len_);
        len_ = 0;
        return err_ == 0;
    }
    bool failed() const { return err_ != 0; }
    // errno of the first failed write, or 0.
    int error() const { return err_; }

private:
    void write_all(const char *p, size_t n);

    int fd_;
    int err_ = 0;
    char buf_[kRoomMax];
    size_t len_ = 0;
};

// Whether standard output is open at all; writing to a closed one would
// otherwise go to whichever file the tool opens next as descriptor 1.
bool output_open(int fd);

} // namespace vyrtool
