// The JSON format: one object per line, keys in a fixed order.
//
//   {"offset":0,"type":7,"mono_ms":12345678,"utc_ms":1700000000123,
//    "utc":"2023-11-14T22:13:20.123Z","desc":"4142","data":"010203",
//    "desc_text":"AB"}
//   {"offset":28,"damage":"truncated","length":17}
//
// desc and data are always hex. desc_text and data_text follow when the
// bytes are printable UTF-8 (no control character at all), so that a filter
// such as jq 'select(.desc_text=="worker-2")' compares text; "file" comes
// last when several files are read ("file_hex" instead, the name in hex,
// for a name that is not UTF-8); "utc_estimated":true before it marks
// a wall-clock time that is an estimate (dump --clock=corrected). With a
// schema, "name" and "fields" (or "misfit") come after data_text and before
// both (format_fields.cpp). Keys that were added later come after the older
// ones, so readers that take fields by position still work. U+2028 and
// U+2029 are written \u2028 and \u2029 in every string: JavaScript and
// line splitters such as Python's splitlines() take them as line ends.
#include "printer.h"

#include "utf8_text.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vyrtool {
namespace {

bool is_control(uint8_t c)
{
    return c < 0x20 || c == 0x7f;
}

void put_u00(Out &out, uint8_t c)
{
    static const char digits[] = "0123456789abcdef";
    char e[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
    out.put(e, sizeof e);
}

// The escape of U+2028 (E2 80 A8) or U+2029 (E2 80 A9) at p, which has n
// bytes, else null.
const char *line_separator_escape(const uint8_t *p, size_t n)
{
    if (n < 3 || p[0] != 0xe2 || p[1] != 0x80 || (p[2] != 0xa8 && p[2] != 0xa9))
        return nullptr;
    return p[2] == 0xa8 ? "\\u2028" : "\\u2029";
}

// Text that is_text() accepted: '"' and '\' need escapes, and U+2028 and
// U+2029.
void put_json_text(Out &out, const uint8_t *p, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == 0xe2) {
            if (const char *esc = line_separator_escape(p + i, n - i)) {
                out.put(reinterpret_cast<const char *>(p + run), i - run);
                out.put(esc, 6);
                i += 2;
                run = i + 1;
            }
            continue;
        }
        if (p[i] != '"' && p[i] != '\\')
            continue;
        out.put(reinterpret_cast<const char *>(p + run), i - run);
        out.put('\\');
        run = i;
    }
    out.put(reinterpret_cast<const char *>(p + run), n - run);
}

void put_text_key(Out &out, const char *key, const uint8_t *p, size_t n)
{
    if (!vyrbinlog::is_text(p, n))
        return;
    out.put(key);
    put_json_text(out, p, n);
    out.put('"');
}

} // namespace

// UTF-8 is written as it is but for the escapes; a C1 control (U+0080 to
// U+009F, the bytes C2 80 to C2 9F) is one character and is escaped as one.
// Bytes that are not UTF-8 are each written \u00XX.
void put_json_string(Out &out, const uint8_t *p, size_t n)
{
    bool utf8 = vyrbinlog::is_utf8(p, n);
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        const char *esc = c == 0xe2 && utf8 ? line_separator_escape(p + i, n - i) : nullptr;
        if (esc != nullptr) {
            out.put(esc, 6);
            i += 2;
        } else if (c == 0xc2 && utf8 && p[i + 1] < 0xa0) { // well-formed: a second byte follows
            put_u00(out, p[i + 1]);
            i++;
        } else if (c == '"' || c == '\\') {
            out.put('\\');
            out.put(static_cast<char>(c));
        } else if (is_control(c) || (c >= 0x80 && !utf8)) {
            put_u00(out, c);
        } else {
            out.put(static_cast<char>(c));
        }
    }
}

void put_json_string(Out &out, const char *s)
{
    put_json_string(out, reinterpret_cast<const uint8_t *>(s), strlen(s));
}

void put_json_name(Out &out, const char *key, const char *name)
{
    auto p = reinterpret_cast<const uint8_t *>(name);
    size_t n = strlen(name);
    bool utf8 = vyrbinlog::is_utf8(p, n);
    out.put('"');
    out.put(key);
    out.put(utf8 ? "\":\"" : "_hex\":\"");
    if (utf8)
        put_json_string(out, p, n);
    else
        out.hex(p, n);
    out.put('"');
}

void Printer::json_file(const char *file)
{
    if (!with_file_)
        return;
    out_.put(',');
    put_json_name(out_, "file", file);
}

namespace {

template <size_t N> char *put_literal(char *p, const char (&s)[N])
{
    memcpy(p, s, N - 1);
    return p + N - 1;
}

// Text that is_text() accepted, with '"' and '\' escaped, and U+2028 and
// U+2029; eight bytes at a time while none of them needs an escape or is
// the first byte of those two. At most 2n bytes.
char *put_json_text(char *p, const uint8_t *b, size_t n)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kTops = 0x8080808080808080u;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, b + i, sizeof v);
        uint64_t quote = v ^ (kOnes * '"');
        uint64_t slash = v ^ (kOnes * '\\');
        uint64_t e2 = v ^ (kOnes * 0xe2);
        uint64_t zero = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((e2 - kOnes) & ~e2);
        if ((zero & kTops) != 0)
            break;
        memcpy(p, b + i, 8);
        p += 8;
    }
    for (; i < n; i++) {
        if (const char *esc = b[i] == 0xe2 ? line_separator_escape(b + i, n - i) : nullptr) {
            memcpy(p, esc, 6);
            p += 6;
            i += 2;
            continue;
        }
        if (b[i] == '"' || b[i] == '\\')
            *p++ = '\\';
        *p++ = static_cast<char>(b[i]);
    }
    return p;
}

// Bytes that JSON text takes as they are: printable ASCII but '"' and '\\'.
struct PlainTable {
    bool plain[256];
    constexpr PlainTable() : plain()
    {
        for (int c = 0x20; c < 0x7f; c++)
            plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

#ifndef __SSE2__
// Whether none of the bytes of v needs more than a copy in JSON text: none
// is below 0x20, 0x7f, above it, '"' or '\\'. Each test tells whether any
// byte matches (not which), which is all that is asked.
template <class T> bool plain_block(T v)
{
    constexpr T kOnes = static_cast<T>(0x0101010101010101u);
    constexpr T kTops = static_cast<T>(0x8080808080808080u);
    auto has_zero = [](T x) { return ((x - kOnes) & ~x & kTops) != 0; };
    bool below = ((v - kOnes * 0x20) & ~v & kTops) != 0;
    return (v & kTops) == 0 && !below && !has_zero(v ^ (kOnes * 0x7f)) && !has_zero(v ^ (kOnes * '"')) &&
           !has_zero(v ^ (kOnes * '\\'));
}

// Copies the sizeof(T) bytes at b + at to p + at if JSON takes them as they
// are.
template <class T> bool copy_plain_block(char *p, const uint8_t *b, size_t at)
{
    T v;
    memcpy(&v, b + at, sizeof v);
    if (!plain_block(v))
        return false;
    memcpy(p + at, &v, sizeof v);
    return true;
}
#endif

#ifdef __SSE2__
// NOLINTBEGIN(portability-simd-intrinsics): x86-64 only, with the loops in copy_plain for the rest
// Whether any of the bytes of v that mask selects needs more than a copy
// in JSON text.
inline bool any_special(__m128i v, int mask = 0xffff)
{
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    // Signed compares: bytes from 0x80 up are negative, so "less than 0x20"
    // takes them too.
    __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, del));
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    return (_mm_movemask_epi8(bad) & mask) != 0;
}

__m128i load16(const uint8_t *b)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
}

__m128i load8(const uint8_t *b)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b));
}

__m128i load4(const uint8_t *b)
{
    int32_t word;
    memcpy(&word, b, sizeof word);
    return _mm_cvtsi32_si128(word);
}

// copy_plain for at least four bytes: sixteen at a time, and the last
// block, or the first and last eight or four of a short field, overlapping.
size_t copy_plain_sse2(char *p, const uint8_t *b, size_t n)
{
    size_t i = 0;
    if (n >= 16) {
        for (; i + 16 <= n; i += 16) {
            __m128i v = load16(b + i);
            if (any_special(v))
                return i;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), v);
        }
        if (i < n) {
            __m128i v = load16(b + n - 16);
            if (any_special(v))
                return i;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + n - 16), v);
        }
        return n;
    }
    if (n >= 8) {
        __m128i head = load8(b);
        __m128i tail = load8(b + n - 8);
        if (any_special(_mm_unpacklo_epi64(head, tail)))
            return 0;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), head);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + n - 8), tail);
        return n;
    }
    __m128i head = load4(b);
    __m128i tail = load4(b + n - 4);
    if (any_special(_mm_unpacklo_epi32(head, tail), 0xff))
        return 0;
    memcpy(p, b, 4);
    memcpy(p + n - 4, b + n - 4, 4);
    return n;
}
// NOLINTEND(portability-simd-intrinsics)
#endif

// Copies to p the prefix of b that JSON takes as it is, checking and
// copying in one pass, several bytes at a time; returns its length. The
// room for n bytes at p is there.
size_t copy_plain(char *p, const uint8_t *b, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    if (n >= 4)
        i = copy_plain_sse2(p, b, n);
#else
    for (; i + 8 <= n; i += 8)
        if (!copy_plain_block<uint64_t>(p, b, i))
            break;
    if (i < n && i + 8 > n && n >= 8 && copy_plain_block<uint64_t>(p, b, n - 8))
        return n;
#endif
    // From the first block that may need an escape, byte by byte.
    for (; i < n && kPlain.plain[b[i]]; i++)
        p[i] = static_cast<char>(b[i]);
    return i;
}

// put_text_key where the first plain bytes of the field, from p on, are in
// place after the key and the rest needs escapes or is not text at all.
// Apart, so that the common case needs no registers saved.
[[gnu::noinline]] char *put_escaped_text(char *line, char *p, const uint8_t *b, size_t plain, size_t n)
{
    if (!vyrbinlog::is_text(b, n))
        return line; // what was written past the line's end is dropped
    p = put_json_text(p, b + plain, n - plain);
    *p++ = '"';
    return p;
}

template <size_t N> char *put_text_key(char *p, const char (&key)[N], const uint8_t *b, size_t n)
{
    constexpr size_t key_len = N - 1;
    memcpy(p, key, key_len);
    size_t plain = copy_plain(p + key_len, b, n);
    if (plain != n)
        return put_escaped_text(p, p + key_len + plain, b, plain, n);
    p += key_len + n; // the common case: one pass
    *p++ = '"';
    return p;
}

} // namespace

// A decoded text field's JSON string contents: copied with only '"' and '\'
// escaped when the bytes are printable UTF-8, as most are, else as
// put_json_string() writes them (the same text either way).
void Printer::json_text(const uint8_t *p, size_t n)
{
    if (n <= Out::kRoomMax / 2 && vyrbinlog::is_text(p, n)) {
        out_.advance(put_json_text(out_.room(2 * n), p, n));
        return;
    }
    put_json_string(out_, p, n);
}

// The line is written straight into the output buffer after one check for
// room: the fixed keys and numbers take at most 256 bytes, and each field
// at most 4 bytes per byte (hex, then text with escapes).
void Printer::json_record(const vyrbinlog::Record &r, const char *file)
{
    size_t bound = 256 + 4 * (size_t{r.desc_len} + r.data_len);
    if (with_file_ || bound > Out::kRoomMax) {
        json_record_any(r, file);
        return;
    }
    char *p = out_.room(bound);
    p = put_literal(p, "{\"offset\":");
    p = offset_text_.write(p, r.offset);
    p = put_literal(p, ",\"type\":");
    p = Out::put_decimal(p, r.type);
    p = put_literal(p, ",\"mono_ms\":");
    p = mono_text_.write(p, r.mono_ms);
    p = put_literal(p, ",\"utc_ms\":");
    p = utc_ms_text_.write(p, r.utc_ms);
    p = put_literal(p, ",\"utc\":\"");
    p = utc_.write(p, r.utc_ms);
    p = put_literal(p, "\",\"desc\":\"");
    p = Out::put_hex(p, r.desc, r.desc_len);
    p = put_literal(p, "\",\"data\":\"");
    p = Out::put_hex(p, r.data, r.data_len);
    *p++ = '"';
    p = put_text_key(p, ",\"desc_text\":\"", r.desc, r.desc_len);
    p = put_text_key(p, ",\"data_text\":\"", r.data, r.data_len);
    p = put_literal(p, "}\n");
    out_.advance(p);
}

// Any record, with the file's name when several files are read.
void Printer::json_record_any(const vyrbinlog::Record &r, const char *file)
{
    json_head(r);
    json_tail(file);
}

// The keys every record has, up to data_text.
void Printer::json_head(const vyrbinlog::Record &r)
{
    out_.put("{\"offset\":", 10);
    out_.num(r.offset);
    out_.put(",\"type\":", 8);
    out_.num(r.type);
    out_.put(",\"mono_ms\":", 11);
    out_.num(r.mono_ms);
    out_.put(",\"utc_ms\":", 10);
    out_.num(r.utc_ms);
    out_.put(",\"utc\":\"", 8);
    utc_.put(out_, r.utc_ms);
    out_.put("\",\"desc\":\"", 10);
    out_.hex(r.desc, r.desc_len);
    out_.put("\",\"data\":\"", 10);
    out_.hex(r.data, r.data_len);
    out_.put('"');
    put_text_key(out_, ",\"desc_text\":\"", r.desc, r.desc_len);
    put_text_key(out_, ",\"data_text\":\"", r.data, r.data_len);
}

// The keys after those a schema adds, and the end of the line.
void Printer::json_tail(const char *file)
{
    if (estimated_)
        out_.put(",\"utc_estimated\":true");
    json_file(file);
    out_.put("}\n", 2);
}

void Printer::json_damage(const vyrbinlog::Damage &d, const char *file)
{
    out_.put("{\"offset\":", 10);
    out_.num(d.offset);
    out_.put(",\"damage\":\"", 11);
    out_.put(vyrbinlog::damage_name(d.kind));
    out_.put("\",\"length\":", 11);
    out_.num(d.length);
    json_file(file);
    out_.put("}\n", 2);
}

} // namespace vyrtool
