// is_text(): which byte strings the tool may print as they are; is_utf8():
// which are UTF-8 at all, control characters allowed. A table of UTF-8 edge
// cases, each string alone and inside printable text, and every code point
// checked against its own encoding.
#include "utf8_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vyrtest {
namespace {

using vyrbinlog::is_text;
using vyrbinlog::is_utf8;
using Bytes = std::vector<uint8_t>;

// One row of the table. The string in what labels failures and is also the key that
// is_control_case() looks up, so renaming a row can change its expected result. Only the is_text()
// answer is stored; the is_utf8() answer is worked out from it.
struct Case {
    const char *what;
    Bytes bytes;
    bool text;
};

bool text_of(const Bytes &b)
{
    // For the empty case the length is 0 and data() may be null, so is_text() has to accept that
    // pair.
    return is_text(b.data(), b.size());
}

bool utf8_of(const Bytes &b)
{
    return is_utf8(b.data(), b.size());
}

// The cases of the table that are control characters: UTF-8, not text.
bool is_control_case(const std::string &what)
{
    // These names must match the table's what strings exactly. A control character row added there
    // but not here would be expected to fail is_utf8().
    static const char *const controls[] = {"NUL", "tab", "newline", "carriage return", "ESC", "escape sequence",
                                           "U+001F", "DEL", "C1 U+0080", "C1 CSI U+009B", "C1 U+009F"};
    for (const char *c : controls) {
        if (what == c)
            return true;
    }
    return false;
}

// Puts two printable ASCII bytes before b and one after it, which must not change the verdict. A
// sequence cut short now meets 'z' instead of the end of the range: {c3} becomes 61 62 c3 7a.
Bytes framed(const Bytes &b)
{
    Bytes r(b.size() + 3);
    r[0] = 'a';
    r[1] = 'b';
    std::copy(b.begin(), b.end(), r.begin() + 2);
    r.back() = 'z';
    return r;
}

const std::vector<Case> &cases()
{
    // Many rows sit in pairs on the two sides of a limit: e0 9f bf is overlong while e0 a0 80 is
    // U+0800, and f4 8f bf bf is the last code point while f4 90 80 80 is one past it.
    static const std::vector<Case> table = {
        {"empty", {}, true},
        {"ASCII", {'w', 'o', 'r', 'k', 'e', 'r', '-', '2'}, true},
        {"space and tilde", {' ', '~'}, true},
        {"e acute", {0xc3, 0xa9}, true},
        {"no-break space U+00A0", {0xc2, 0xa0}, true},
        {"U+07FF", {0xdf, 0xbf}, true},
        {"U+0800", {0xe0, 0xa0, 0x80}, true},
        {"euro sign", {0xe2, 0x82, 0xac}, true},
        {"U+D7FF below the surrogates", {0xed, 0x9f, 0xbf}, true},
        {"U+E000 above the surrogates", {0xee, 0x80, 0x80}, true},
        {"U+FFFD", {0xef, 0xbf, 0xbd}, true},
        {"U+10000", {0xf0, 0x90, 0x80, 0x80}, true},
        {"emoji U+1F600", {0xf0, 0x9f, 0x98, 0x80}, true},
        {"U+10FFFF", {0xf4, 0x8f, 0xbf, 0xbf}, true},
        // Control characters.
        {"NUL", {0x00}, false},
        {"tab", {'\t'}, false},
        {"newline", {'\n'}, false},
        {"carriage return", {'\r'}, false},
        {"ESC", {0x1b}, false},
        {"escape sequence", {0x1b, '[', '3', '1', 'm'}, false},
        {"U+001F", {0x1f}, false},
        {"DEL", {0x7f}, false},
        {"C1 U+0080", {0xc2, 0x80}, false},
        {"C1 CSI U+009B", {0xc2, 0x9b}, false},
        {"C1 U+009F", {0xc2, 0x9f}, false},
        // Overlong forms.
        {"overlong NUL C0 80", {0xc0, 0x80}, false},
        {"overlong C1 BF", {0xc1, 0xbf}, false},
        {"overlong E0 80 80", {0xe0, 0x80, 0x80}, false},
        {"overlong E0 9F BF", {0xe0, 0x9f, 0xbf}, false},
        {"overlong F0 80 80 80", {0xf0, 0x80, 0x80, 0x80}, false},
        {"overlong F0 8F BF BF", {0xf0, 0x8f, 0xbf, 0xbf}, false},
        // Surrogates.
        {"surrogate U+D800", {0xed, 0xa0, 0x80}, false},
        {"surrogate U+DFFF", {0xed, 0xbf, 0xbf}, false},
        {"surrogate pair", {0xed, 0xa0, 0xbd, 0xed, 0xb8, 0x80}, false},
        // Past U+10FFFF and bytes that never occur.
        {"U+110000", {0xf4, 0x90, 0x80, 0x80}, false},
        {"F5 lead", {0xf5, 0x80, 0x80, 0x80}, false},
        {"F8 lead", {0xf8, 0x88, 0x80, 0x80, 0x80}, false},
        {"FE", {0xfe}, false},
        {"FF", {0xff}, false},
        // Sequences cut short.
        {"2-byte lead alone", {0xc3}, false},
        {"3-byte cut after 2", {0xe2, 0x82}, false},
        {"4-byte cut after 3", {0xf0, 0x9f, 0x98}, false},
        {"lead followed by ASCII", {0xc3, 'a'}, false},
        {"3-byte with ASCII third", {0xe2, 0x82, 'a'}, false},
        {"4-byte with ASCII fourth", {0xf0, 0x9f, 0x98, 'a'}, false},
        // Continuation bytes without a lead.
        {"lone 80", {0x80}, false},
        {"lone BF", {0xbf}, false},
        {"extra continuation", {0xc3, 0xa9, 0xa9}, false},
    };
    return table;
}

TEST(TextTest, EdgeCasesAlone)
{
    for (const Case &c : cases())
        EXPECT_EQ(text_of(c.bytes), c.text) << c.what;
}

TEST(TextTest, EdgeCasesInsideText)
{
    for (const Case &c : cases())
        EXPECT_EQ(text_of(framed(c.bytes)), c.text) << c.what;
}

TEST(TextTest, Utf8IsTextWithControlCharactersAllowed)
{
    for (const Case &c : cases()) {
        // A tab is not text but is wanted as UTF-8; c0 80 is neither, since it is not in the
        // control list.
        bool want = c.text || is_control_case(c.what);
        EXPECT_EQ(utf8_of(c.bytes), want) << c.what;
        EXPECT_EQ(utf8_of(framed(c.bytes)), want) << c.what;
    }
    const uint8_t emoji[] = {'o', 'k', 0xf0, 0x9f, 0x98, 0x80};
    EXPECT_TRUE(is_utf8(emoji, sizeof emoji));
    // Starts at 3, where the range ends just after the lead byte f0; at 2 it would hold only "ok",
    // which is valid.
    for (size_t n = 3; n < sizeof emoji; n++)
        EXPECT_FALSE(is_utf8(emoji, n)) << n;
}

// A sequence cut by the end of the range, though the bytes after it in
// memory would complete it.
TEST(TextTest, RangeEndCutsSequence)
{
    const uint8_t emoji[] = {'o', 'k', 0xf0, 0x9f, 0x98, 0x80};
    EXPECT_TRUE(is_text(emoji, sizeof emoji));
    for (size_t n = 3; n < sizeof emoji; n++)
        EXPECT_FALSE(is_text(emoji, n)) << n;
    // The cut falls before the lead byte, so what remains is whole.
    EXPECT_TRUE(is_text(emoji, 2));
}

// Packs six bits into each continuation byte: 0x20ac gives e2 82 ac. Surrogates and values past
// U+10FFFF are encoded like any others, because the tests need those bad forms; the four-byte
// branch has room up to 0x1fffff.
Bytes encode(uint32_t cp)
{
    if (cp < 0x80)
        return {static_cast<uint8_t>(cp)};
    if (cp < 0x800)
        return {static_cast<uint8_t>(0xc0 | cp >> 6), static_cast<uint8_t>(0x80 | (cp & 0x3f))};
    if (cp < 0x10000)
        return {static_cast<uint8_t>(0xe0 | cp >> 12), static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3f)),
                static_cast<uint8_t>(0x80 | (cp & 0x3f))};
    return {static_cast<uint8_t>(0xf0 | cp >> 18), static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3f)),
            static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3f)), static_cast<uint8_t>(0x80 | (cp & 0x3f))};
}

// The expected is_text() answer, worked out from the number alone rather than from bytes. There is
// no upper limit here, so callers must stay within U+10FFFF.
bool printable(uint32_t cp)
{
    bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
    bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    return !control && !surrogate;
}

// Every code point in its shortest form, and its overlong forms.
TEST(TextTest, EveryCodePoint)
{
    for (uint32_t cp = 0; cp <= 0x10ffff; cp++) {
        Bytes b = encode(cp);
        ASSERT_EQ(text_of(b), printable(cp)) << std::hex << "U+" << cp;
        // Control characters pass here, unlike in the check above; only surrogates are refused.
        ASSERT_EQ(utf8_of(b), cp < 0xd800 || cp > 0xdfff) << std::hex << "U+" << cp;
    }
}

TEST(TextTest, OverlongFormsOfEveryShortCodePoint)
{
    for (uint32_t cp = 0; cp < 0x10000; cp++) {
        Bytes three = {0xe0, static_cast<uint8_t>(0x80 | cp >> 6), static_cast<uint8_t>(0x80 | (cp & 0x3f))};
        // Below 0x10000, cp >> 12 is at most 0xf, so the second byte stays within 80 to 8f and the
        // form is overlong for every cp in the loop.
        Bytes four = {0xf0, static_cast<uint8_t>(0x80 | cp >> 12), static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3f)),
                      static_cast<uint8_t>(0x80 | (cp & 0x3f))};
        // From U+0800 on, three bytes are no longer overlong: 0x800 would give e0 a0 80, its
        // proper encoding.
        if (cp < 0x800) {
            ASSERT_FALSE(text_of(three)) << std::hex << "U+" << cp;
            ASSERT_FALSE(utf8_of(three)) << std::hex << "U+" << cp;
        }
        ASSERT_FALSE(text_of(four)) << std::hex << "U+" << cp;
        ASSERT_FALSE(utf8_of(four)) << std::hex << "U+" << cp;
        // Two bytes are overlong only for ASCII values, with c0 or c1 as the lead: 0x7f gives c1
        // bf.
        if (cp < 0x80) {
            Bytes two = {static_cast<uint8_t>(0xc0 | cp >> 6), static_cast<uint8_t>(0x80 | (cp & 0x3f))};
            ASSERT_FALSE(text_of(two)) << std::hex << "U+" << cp;
            ASSERT_FALSE(utf8_of(two)) << std::hex << "U+" << cp;
        }
    }
}

// Code points past U+10FFFF up to what a 4-byte form can hold.
TEST(TextTest, PastLastCodePoint)
{
    // A step of 63 lowers the last six bits by one each time, modulo 64, so the final byte runs
    // through all its values while the lead goes from f4 to f7.
    for (uint32_t cp = 0x110000; cp < 0x200000; cp += 0x3f) {
        ASSERT_FALSE(text_of(encode(cp))) << std::hex << "U+" << cp;
        ASSERT_FALSE(utf8_of(encode(cp))) << std::hex << "U+" << cp;
    }
}

} // namespace
} // namespace vyrtest
