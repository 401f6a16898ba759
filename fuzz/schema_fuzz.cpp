// libFuzzer target for the type schema. The input is read twice: as schema
// text, which must parse or fail at a place inside the text without a crash;
// and as a payload, decoded against a fixed schema with every field kind and
// against each type of the input's own schema when it parses. A payload that
// decodes has one value per field, each within the payload, and the fields'
// sizes add up to the payload's; one that does not fit returns a misfit and
// no values.
#include "schema.h"
#include "utf8_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using vyrbinlog::FieldKind;
using vyrbinlog::FieldValue;
using vyrbinlog::Fit;
using vyrbinlog::Schema;
using vyrbinlog::SchemaError;
using vyrbinlog::TypeDef;

void check(bool ok)
{
    if (!ok)
        abort();
}

const char fixed_text[] = "byteorder big\n"
                          "type 1 ints: a i8, b i16, c i32le, d i64, e u8, f u16le, g u32, h u64le\n"
                          "type 2 floats: a f32, b f64le, c bool\n"
                          "type 3 texts: a char[4], b cstring, c bytes[2], d string\n"
                          "type 4 desc \"raw\" raw: a cstring, b bytes\n"
                          "type 5 empty:\n";

const Schema &fixed_schema()
{
    static const Schema schema = [] {
        Schema s;
        SchemaError err;
        check(vyrbinlog::parse_schema(fixed_text, sizeof fixed_text - 1, &s, &err));
        return s;
    }();
    return schema;
}

// The bytes a value took from the payload, NULs included.
size_t taken(const FieldValue &v)
{
    switch (v.field->kind) {
    case FieldKind::bytes_fixed:
    case FieldKind::char_fixed:
        return v.field->size;
    case FieldKind::cstring:
        return v.len + 1;
    case FieldKind::bytes_rest:
    case FieldKind::string_rest:
        return v.len;
    default:
        return v.field->size;
    }
}

void decode_checked(const TypeDef &def, const uint8_t *data, size_t size)
{
    std::vector<FieldValue> values;
    Fit fit = vyrbinlog::decode(def, data, size, &values);
    check(vyrbinlog::fit_name(fit)[0] != '?');
    if (fit != Fit::ok) {
        check(values.empty());
        return;
    }
    check(values.size() == def.fields.size());
    size_t at = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const FieldValue &v = values[i];
        check(v.field == &def.fields[i]);
        if (v.len)
            check(v.data >= data && v.data + v.len <= data + size);
        if (v.field->kind == FieldKind::cstring)
            check(data[at + v.len] == 0 && !std::memchr(v.data, 0, v.len));
        if (v.field->kind == FieldKind::boolean)
            check(data[at] <= 1);
        if (v.field->kind == FieldKind::char_fixed || v.field->kind == FieldKind::cstring ||
            v.field->kind == FieldKind::string_rest)
            check(vyrbinlog::is_utf8(v.data, v.len));
        at += taken(v);
    }
    check(at == size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (const TypeDef &def : fixed_schema().types)
        decode_checked(def, data, size);

    Schema schema;
    SchemaError err;
    const char *text = reinterpret_cast<const char *>(data);
    if (!vyrbinlog::parse_schema(text, size, &schema, &err)) {
        size_t lines = 1 + static_cast<size_t>(std::count(text, text + size, '\n'));
        check(err.line >= 1 && static_cast<size_t>(err.line) <= lines && err.column >= 1 && !err.message.empty());
        return 0;
    }
    check(schema.by_type.size() == schema.types.size());
    for (const TypeDef &def : schema.types) {
        const TypeDef *found = schema.find(def.type, reinterpret_cast<const uint8_t *>(def.desc.data()),
                                           def.desc.size());
        check(found == &def || (!def.has_desc && found && found->has_desc));
        decode_checked(def, data, size);
    }
    return 0;
}
