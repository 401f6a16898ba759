#include "output.h"

#include <cerrno>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <unistd.h>

namespace vyrtool {

void Out::write_all(const char *p, size_t n)
{
    while (n > 0 && err_ == 0) {
        ssize_t w = write(fd_, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            err_ = errno;
        else if (w == 0)
            err_ = EIO;
        else {
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
}

namespace {

// The 256 bytes in hex: two characters written at once.
struct Tables {
    char hex[512];
    constexpr Tables() : hex()
    {
        const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < 256; i++) {
            hex[2 * i] = digits[i >> 4];
            hex[2 * i + 1] = digits[i & 15];
        }
    }
};
constexpr Tables kTables;

const char *two_digits(size_t x) // x < 100
{
    return kDigitPairs.pairs + 2 * x;
}

// Decimal digits in groups of four and eight, so that the divisions of one
// number do not wait for each other.
char *put4_fixed(char *p, uint32_t x)
{
    memcpy(p, two_digits(x / 100), 2);
    memcpy(p + 2, two_digits(x % 100), 2);
    return p + 4;
}

char *put4(char *p, uint32_t x) // x < 10000, no leading zeros
{
    if (x < 10) {
        *p = static_cast<char>('0' + x);
        return p + 1;
    }
    if (x < 100) {
        memcpy(p, two_digits(x), 2);
        return p + 2;
    }
    if (x < 1000) {
        *p = static_cast<char>('0' + x / 100);
        memcpy(p + 1, two_digits(x % 100), 2);
        return p + 3;
    }
    return put4_fixed(p, x);
}

char *put8_fixed(char *p, uint32_t x)
{
    return put4_fixed(put4_fixed(p, x / 10000), x % 10000);
}

char *put8(char *p, uint32_t x) // x < 100000000, no leading zeros
{
    return x < 10000 ? put4(p, x) : put4_fixed(put4(p, x / 10000), x % 10000);
}

} // namespace

char *Out::put_decimal(char *p, uint64_t v)
{
    constexpr uint64_t k8 = 100000000u;
    if (v < k8)
        return put8(p, static_cast<uint32_t>(v));
    if (v < k8 * k8)
        return put8_fixed(put8(p, static_cast<uint32_t>(v / k8)), static_cast<uint32_t>(v % k8));
    p = put4(p, static_cast<uint32_t>(v / (k8 * k8)));
    p = put8_fixed(p, static_cast<uint32_t>(v / k8 % k8));
    return put8_fixed(p, static_cast<uint32_t>(v % k8));
}

#ifdef __SSE2__
namespace {
// NOLINTBEGIN(portability-simd-intrinsics): x86-64 only, with the table loop in put_hex for the rest
// Sixteen nibbles (0 to 15) as hex digits: '0' added, and 'a' - 10 - '0'
// more for those above 9 (byte-wise sums with the compiler's vector types).
__m128i hex_digits(__m128i nibbles)
{
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
    __m128i more = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), gap);
    return reinterpret_cast<__m128i>(reinterpret_cast<__v16qu>(nibbles) + reinterpret_cast<__v16qu>(zero) +
                                     reinterpret_cast<__v16qu>(more));
}

// The bytes of v split into nibbles, high then low, interleaved: the first
// eight bytes' nibbles in *first, the last eight's in *second.
void nibbles(__m128i v, __m128i *first, __m128i *second)
{
    const __m128i low4 = _mm_set1_epi8(0x0f);
    __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    __m128i lo = _mm_and_si128(v, low4);
    *first = _mm_unpacklo_epi8(hi, lo);
    *second = _mm_unpackhi_epi8(hi, lo);
}

// The hex of sixteen bytes, 32 characters at p.
void hex16(char *p, const uint8_t *b)
{
    __m128i first;
    __m128i second;
    nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b)), &first, &second);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), hex_digits(first));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), hex_digits(second));
}

// The hex of eight bytes, 16 characters at p.
void hex8(char *p, const uint8_t *b)
{
    __m128i first;
    __m128i second;
    nibbles(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b)), &first, &second);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), hex_digits(first));
}
// The hex of four bytes, 8 characters at p.
void hex4(char *p, const uint8_t *b)
{
    int32_t word;
    memcpy(&word, b, sizeof word);
    const __m128i low4 = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
    __m128i v = _mm_cvtsi32_si128(word);
    __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    __m128i lo = _mm_and_si128(v, low4);
    __m128i first = _mm_unpacklo_epi8(hi, lo);
    __m128i first_gap = _mm_and_si128(_mm_cmpgt_epi8(first, nine), gap);
    first = reinterpret_cast<__m128i>(reinterpret_cast<__v16qu>(first) + reinterpret_cast<__v16qu>(zero) +
                                      reinterpret_cast<__v16qu>(first_gap));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), first);
}
// NOLINTEND(portability-simd-intrinsics)
} // namespace
#endif

char *Out::put_hex(char *p, const uint8_t *b, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time, then the last sixteen (or eight, or four) again,
    // overlapping what is written already, rather than a byte at a time.
    if (n >= 16) {
        for (; i + 16 <= n; i += 16)
            hex16(p + 2 * i, b + i);
        if (i < n)
            hex16(p + 2 * (n - 16), b + n - 16);
        return p + 2 * n;
    }
    if (n >= 8) {
        hex8(p, b);
        hex8(p + 2 * (n - 8), b + n - 8);
        return p + 2 * n;
    }
    if (n >= 4) {
        hex4(p, b);
        hex4(p + 2 * (n - 4), b + n - 4);
        return p + 2 * n;
    }
#endif
    for (; i < n; i++)
        memcpy(p + 2 * i, kTables.hex + 2 * size_t{b[i]}, 2);
    return p + 2 * n;
}

bool output_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace vyrtool
