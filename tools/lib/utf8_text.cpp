// Well-formed sequences after the Unicode standard's table of them: the
// second byte's range depends on the first byte, which rules out overlong
// forms, surrogates and code points above U+10FFFF without decoding.
#include "utf8_text.h"

#include <cstring>

namespace vyrbinlog {
namespace {

// Length of the well-formed sequence at p, which has n > 0 bytes, or 0.
size_t sequence_length(const uint8_t *p, size_t n)
{
    uint8_t b = p[0];
    if (b < 0x80)
        return 1;
    size_t len = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        lo = b == 0xe0 ? 0xa0 : lo; // below: overlong
        hi = b == 0xed ? 0x9f : hi; // above: surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        lo = b == 0xf0 ? 0x90 : lo; // below: overlong
        hi = b == 0xf4 ? 0x8f : hi; // above: past U+10FFFF
    } else {
        return 0; // a continuation byte, an overlong lead (C0, C1) or F5-FF
    }
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return len;
}

// C0, DEL and C1 (U+0080-009F is C2 80 to C2 9F).
bool is_control(const uint8_t *p, size_t len)
{
    if (len == 1)
        return p[0] < 0x20 || p[0] == 0x7f;
    return len == 2 && p[0] == 0xc2 && p[1] < 0xa0;
}

// Printable ASCII (0x20 to 0x7e) is the common case: it is skipped eight
// bytes at a time. A byte below 0x20 borrows into its top bit when 0x20 is
// taken from it; a byte of 0x7f or more carries into (or has) its top bit
// when 1 is added.
size_t ascii_prefix(const uint8_t *p, size_t n)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kTops = 0x8080808080808080u;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, sizeof v);
        uint64_t below = (v - kOnes * 0x20) & ~v;
        uint64_t above = (v + kOnes) | v;
        if (((below | above) & kTops) != 0)
            break;
    }
    while (i < n && p[i] >= 0x20 && p[i] < 0x7f)
        i++;
    return i;
}

} // namespace

bool is_text(const uint8_t *p, size_t n)
{
    for (size_t i = ascii_prefix(p, n); i < n;) {
        size_t len = sequence_length(p + i, n - i);
        if (len == 0 || is_control(p + i, len))
            return false;
        i += len;
    }
    return true;
}

bool is_utf8(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        size_t len = sequence_length(p + i, n - i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

} // namespace vyrbinlog
