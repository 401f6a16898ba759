// The short format: one line per item.
//
//   @0 2023-11-14T22:13:20.123Z mono 12345678 type 7 desc "AB" data 010203
//   @28 damaged: truncated, 17 bytes
//
// With a schema, a record of a type it defines shows the type's name and
// its fields instead of the payload (format_fields.cpp); one whose payload
// does not fit is shown as above with the name and why:
// "type 7 temp desc "" data 0102 misfit=short".
//
// A wall-clock time that is an estimate (dump --clock=corrected) has a '~'
// before it: "@0 ~2023-11-14T22:13:20.123Z".
//
// A description or payload that is printable UTF-8 (tabs and line ends
// allowed, as they are written as C escapes) appears as quoted text, with
// '"' and '\' escaped; anything else as hex. So no control character or
// escape sequence ever reaches the terminal. With several files each line
// starts with "FILE: ", the name escaped likewise (put_short_name).
#include "printer.h"

#include "utf8_text.h"

#include <cstring>

namespace vyrtool {
namespace {

bool is_c_escaped(uint8_t c)
{
    return c == '\t' || c == '\n' || c == '\r';
}

// Whether the bytes are shown as text: printable UTF-8 between the bytes
// that are written as C escapes. A UTF-8 sequence never holds an ASCII byte,
// so splitting at them cuts no character.
bool shown_as_text(const uint8_t *p, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_c_escaped(p[i]))
            continue;
        if (!vyrbinlog::is_text(p + run, i - run))
            return false;
        run = i + 1;
    }
    return vyrbinlog::is_text(p + run, n - run);
}

// The two-byte escape of c inside quotes, or null when c stands for itself.
const char *quoted_escape(uint8_t c)
{
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: return nullptr;
    }
}

void put_quoted(Out &out, const uint8_t *p, size_t n)
{
    out.put('"');
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        const char *esc = quoted_escape(p[i]);
        if (esc == nullptr)
            continue;
        out.put(reinterpret_cast<const char *>(p + run), i - run);
        out.put(esc, 2);
        run = i + 1;
    }
    out.put(reinterpret_cast<const char *>(p + run), n - run);
    out.put('"');
}

// The length of the printable character at p (n > 0 bytes left), or 0 for
// a byte that does not start one: a control character, a byte that is not
// well-formed UTF-8 or a sequence cut at the end.
size_t text_char_length(const uint8_t *p, size_t n)
{
    for (size_t len = 1; len <= 4 && len <= n; len++)
        if (vyrbinlog::is_text(p, len))
            return len;
    return 0;
}

// "... (+N bytes)" after a field cut by --max-bytes.
void put_left_out(Out &out, size_t left)
{
    out.put("... (+", 6);
    out.num(left);
    out.put(left == 1 ? " byte)" : " bytes)");
}

} // namespace

namespace {

bool plain_name(const char *name, size_t n)
{
    return vyrbinlog::is_text(reinterpret_cast<const uint8_t *>(name), n) && strpbrk(name, "\\\"") == nullptr;
}

} // namespace

std::string short_name(const char *name)
{
    size_t n = strlen(name);
    if (plain_name(name, n))
        return name;
    const auto *p = reinterpret_cast<const uint8_t *>(name);
    static const char kHex[] = "0123456789abcdef";
    std::string s = "\"";
    for (size_t i = 0; i < n;) {
        size_t len = text_char_length(p + i, n - i);
        const char *esc = quoted_escape(p[i]);
        if (esc != nullptr) {
            s.append(esc, 2);
            i++;
        } else if (len == 0) {
            s += {'\\', 'x', kHex[p[i] >> 4], kHex[p[i] & 15]};
            i++;
        } else {
            s.append(name + i, len);
            i += len;
        }
    }
    return s + '"';
}

void put_short_name(Out &out, const char *name)
{
    size_t n = strlen(name);
    if (plain_name(name, n))
        out.put(name, n);
    else
        out.put(short_name(name));
}

// With --max-bytes, text is cut at a character boundary at or below the
// limit, so a cut never leaves part of a character.
void Printer::short_field(const uint8_t *p, size_t n)
{
    bool text = shown_as_text(p, n);
    size_t shown = n;
    if (max_bytes_ < n) {
        shown = static_cast<size_t>(max_bytes_);
        while (text && shown > 0 && (p[shown] & 0xc0) == 0x80)
            shown--;
    }
    if (text)
        put_quoted(out_, p, shown);
    else
        out_.hex(p, shown);
    if (shown != n)
        put_left_out(out_, n - shown);
}

void Printer::short_hex(const uint8_t *p, size_t n)
{
    size_t shown = max_bytes_ < n ? static_cast<size_t>(max_bytes_) : n;
    out_.hex(p, shown);
    if (shown != n)
        put_left_out(out_, n - shown);
}

// " desc ... data ...".
void Printer::short_raw(const vyrbinlog::Record &r)
{
    out_.put(" desc ", 6);
    short_field(r.desc, r.desc_len);
    out_.put(" data ", 6);
    short_field(r.data, r.data_len);
}

void Printer::short_record(const vyrbinlog::Record &r, const char *file)
{
    short_head(r, file);
    short_raw(r);
    out_.put('\n');
}

void Printer::short_damage(const vyrbinlog::Damage &d, const char *file)
{
    if (with_file_) {
        put_short_name(out_, file);
        out_.put(": ", 2);
    }
    out_.put('@');
    out_.num(d.offset);
    out_.put(" damaged: ", 10);
    out_.put(vyrbinlog::damage_name(d.kind));
    out_.put(", ", 2);
    out_.num(d.length);
    out_.put(d.length == 1 ? " byte\n" : " bytes\n");
}

} // namespace vyrtool
