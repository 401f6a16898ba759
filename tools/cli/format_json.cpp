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
// last when several files are read. Keys that were added later come after
// the older ones, so readers that take fields by position still work.
#include "printer.h"

#include "utf8_text.h"

#include <cstring>

namespace vyrtool {
namespace {

bool is_control(uint8_t c)
{
    return c < 0x20 || c == 0x7f;
}

// Printable UTF-8 between the control characters, which JSON escapes.
bool utf8_apart_from_controls(const uint8_t *p, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_control(p[i]))
            continue;
        if (!vyrbinlog::is_text(p + run, i - run))
            return false;
        run = i + 1;
    }
    return vyrbinlog::is_text(p + run, n - run);
}

void put_u00(Out &out, uint8_t c)
{
    static const char digits[] = "0123456789abcdef";
    char e[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
    out.put(e, sizeof e);
}

// Text that is_text() accepted: only '"' and '\' need escapes.
void put_json_text(Out &out, const uint8_t *p, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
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

void put_json_string(Out &out, const uint8_t *p, size_t n)
{
    bool utf8 = utf8_apart_from_controls(p, n);
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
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

void Printer::json_file(const char *file)
{
    if (!with_file_)
        return;
    out_.put(",\"file\":\"", 9);
    put_json_string(out_, file);
    out_.put('"');
}

void Printer::json_record(const vyrbinlog::Record &r, const char *file)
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
