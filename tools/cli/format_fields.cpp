// Records printed with a type schema: the type's name and the payload's
// decoded fields, in both formats.
//
//   @0 2023-11-14T22:13:20.123Z mono 5 type 7 temp sensor=3 celsius=21.5
//   {..."data_text":"...","name":"temp","fields":{"sensor":3,"celsius":21.5}}
//
// The short format shows the record's description only when the type's
// definition does not name one (so it is not known from the name) and the
// description is not empty. A payload that does not fit is shown raw, as
// without a schema, with the name and the misfit's word:
//
//   @0 2023-11-14T22:13:20.123Z mono 5 type 7 temp desc "" data 0102 misfit=short
//   {..."data":"0102","name":"temp","misfit":"short"}
//
// Values: integers in decimal; floats as the shortest text that reads back
// as the same value (21.5, not 21.500000), whole numbers below 10^9 (f32)
// or 10^17 (f64) in plain digits; NaN and infinities as nan, inf and -inf
// (strings in JSON); bool as true or false; bytes in hex; text as the short
// format shows a description, or a JSON string. --max-bytes cuts each field
// of bytes or text as it cuts a description.
#include "printer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vyrtool {
namespace {

using vyrbinlog::FieldKind;
using vyrbinlog::FieldValue;

constexpr size_t kNumberMax = 32; // "-1.2345678901234567e-308" and its NUL

bool reads_back(const char *text, double v, bool single)
{
    if (single)
        return std::strtof(text, nullptr) == static_cast<float>(v);
    return std::strtod(text, nullptr) == v;
}

// The significant digits of the shortest text that reads back as v, from
// the shortest round-trip form (one conversion instead of a %g and a read
// back for each digit count). No fewer digits can read back; a %g text of
// that many may still not, when the one to_chars found is not the nearest.
int fewest_digits(double v, bool single)
{
    char buf[kNumberMax];
    std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    int digits = 0;
    for (const char *p = buf; p < r.ptr && *p != 'e'; p++) {
        if (*p >= '0' && *p <= '9')
            digits++;
    }
    return digits > 0 ? digits : 1;
}

// The shortest %g text of a finite v that reads back as v: the fewest
// significant digits, and plain digits rather than an exponent for a whole
// number that has no more digits than the type keeps (20, not 2e+01).
// Returns the text's length.
size_t float_text(char *buf, double v, bool single)
{
    const int max_digits = single ? 9 : 17;
    int digits = std::min(fewest_digits(v, single), max_digits);
    int n = 0;
    for (;; digits++) {
        n = snprintf(buf, kNumberMax, "%.*g", digits, v);
        if (digits == max_digits || reads_back(buf, v, single))
            break;
    }
    const char *e = strchr(buf, 'e');
    if (e != nullptr) {
        long exp10 = strtol(e + 1, nullptr, 10);
        if (exp10 >= digits && exp10 < max_digits)
            n = snprintf(buf, kNumberMax, "%.*g", static_cast<int>(exp10) + 1, v);
    }
    return static_cast<size_t>(n);
}

// A float, or nan, inf or -inf, quoted in JSON.
void put_float(Out &out, double v, bool single, bool json)
{
    const char *word = nullptr;
    if (std::isnan(v))
        word = "nan";
    else if (std::isinf(v))
        word = v < 0 ? "-inf" : "inf";
    if (word != nullptr) {
        if (json)
            out.put('"');
        out.put(word);
        if (json)
            out.put('"');
        return;
    }
    char buf[kNumberMax];
    out.put(buf, float_text(buf, v, single));
}

void put_signed(Out &out, int64_t v)
{
    uint64_t magnitude = static_cast<uint64_t>(v);
    if (v < 0) {
        out.put('-');
        magnitude = 0 - magnitude; // right for INT64_MIN too
    }
    out.num(magnitude);
}

// Writes a number, bool or float value; false for the kinds of bytes and
// text.
bool put_scalar(Out &out, const FieldValue &v, bool json)
{
    switch (v.field->kind) {
    case FieldKind::i8:
    case FieldKind::i16:
    case FieldKind::i32:
    case FieldKind::i64:
        put_signed(out, v.i);
        return true;
    case FieldKind::u8:
    case FieldKind::u16:
    case FieldKind::u32:
    case FieldKind::u64:
        out.num(v.u);
        return true;
    case FieldKind::f32:
    case FieldKind::f64:
        put_float(out, v.f, v.field->kind == FieldKind::f32, json);
        return true;
    case FieldKind::boolean:
        out.put(v.b ? "true" : "false");
        return true;
    default:
        return false;
    }
}

bool is_bytes(FieldKind kind)
{
    return kind == FieldKind::bytes_fixed || kind == FieldKind::bytes_rest;
}

} // namespace

void Printer::schema_record(const vyrbinlog::Record &r, const char *file)
{
    const vyrbinlog::TypeDef *def = schema_->find(r.type, r.desc, r.desc_len);
    if (def == nullptr) {
        plain_record(r, file);
        return;
    }
    vyrbinlog::Fit fit = vyrbinlog::decode(*def, r.data, r.data_len, &values_);
    bool json = format_ == Format::json;
    if (fit != vyrbinlog::Fit::ok && json)
        json_misfit(r, file, *def, fit);
    else if (fit != vyrbinlog::Fit::ok)
        short_misfit(r, file, *def, fit);
    else if (json)
        json_decoded(r, file, *def);
    else
        short_decoded(r, file, *def);
}

void Printer::short_value(const FieldValue &v)
{
    if (put_scalar(out_, v, false))
        return;
    if (is_bytes(v.field->kind))
        short_hex(v.data, v.len);
    else
        short_field(v.data, v.len);
}

void Printer::json_value(const FieldValue &v)
{
    if (put_scalar(out_, v, true))
        return;
    out_.put('"');
    if (is_bytes(v.field->kind))
        out_.hex(v.data, v.len);
    else
        json_text(v.data, v.len);
    out_.put('"');
}

void Printer::short_decoded(const vyrbinlog::Record &r, const char *file, const vyrbinlog::TypeDef &def)
{
    short_head(r, file);
    out_.put(' ');
    out_.put(def.name);
    if (!def.has_desc && r.desc_len != 0) {
        out_.put(" desc ", 6);
        short_field(r.desc, r.desc_len);
    }
    for (const FieldValue &v : values_) {
        out_.put(' ');
        out_.put(v.field->name);
        out_.put('=');
        short_value(v);
    }
    out_.put('\n');
}

void Printer::json_decoded(const vyrbinlog::Record &r, const char *file, const vyrbinlog::TypeDef &def)
{
    json_head(r);
    out_.put(",\"name\":\"", 9);
    out_.put(def.name); // names are letters, digits and '_': nothing to escape
    out_.put("\",\"fields\":{", 12);
    const char *sep = "\"";
    for (const FieldValue &v : values_) {
        out_.put(sep);
        sep = ",\"";
        out_.put(v.field->name);
        out_.put("\":", 2);
        json_value(v);
    }
    out_.put('}');
    json_tail(file);
}

void Printer::short_misfit(const vyrbinlog::Record &r, const char *file, const vyrbinlog::TypeDef &def,
                           vyrbinlog::Fit fit)
{
    short_head(r, file);
    out_.put(' ');
    out_.put(def.name);
    short_raw(r);
    out_.put(" misfit=", 8);
    out_.put(vyrbinlog::fit_name(fit));
    out_.put('\n');
}

void Printer::json_misfit(const vyrbinlog::Record &r, const char *file, const vyrbinlog::TypeDef &def,
                          vyrbinlog::Fit fit)
{
    json_head(r);
    out_.put(",\"name\":\"", 9);
    out_.put(def.name);
    out_.put("\",\"misfit\":\"", 12);
    out_.put(vyrbinlog::fit_name(fit));
    out_.put('"');
    json_tail(file);
}

} // namespace vyrtool
