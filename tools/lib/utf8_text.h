// Whether bytes are UTF-8 text, and whether they can be shown on a terminal
// as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyrbinlog {

// True when bytes [p, p+n) are well-formed UTF-8 (shortest forms only, no
// surrogates U+D800-DFFF, nothing above U+10FFFF, no sequence cut at the
// end) and hold no control character: C0 (U+0000-001F, tab and newline
// included), DEL (U+007F) or C1 (U+0080-009F). Escape sequences all start
// with one of those (ESC, CSI), so text that passes cannot drive a
// terminal. n == 0 is true.
bool is_text(const uint8_t *p, size_t n);

// True when bytes [p, p+n) are well-formed UTF-8 as is_text() takes it,
// control characters allowed: bytes that mean one string of characters and
// no other.
bool is_utf8(const uint8_t *p, size_t n);

} // namespace vyrbinlog
