// A type schema: names record types and lays out their payloads, so that a
// payload can be decoded into named, typed fields.
//
// The schema is a text file, one line per type (docs/schema.md):
//
//   byteorder little
//   type 7 temp: sensor u8, celsius f32
//   type 9 desc "worker" job: id u32be, name cstring, note string
//   type 2 started: boot_id bytes[16]
//   bootmarker started
//
// A payload is decoded only when it fits its type exactly; otherwise decode()
// says in one word why it does not, and the caller shows it raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyrbinlog {

enum class FieldKind : uint8_t {
    i8, i16, i32, i64,
    u8, u16, u32, u64,
    f32, f64,
    boolean,     // one byte, 0 or 1
    bytes_fixed, // bytes[N]
    char_fixed,  // char[N]: text padded with NUL bytes to N
    cstring,     // text up to a NUL byte
    bytes_rest,  // bytes: all that is left
    string_rest, // string: all that is left, as text
};

// The schema's spelling of a kind, without a size or byte order: "u32",
// "bytes[]" for bytes[N], "char[]", "bytes", "string".
const char *field_kind_name(FieldKind kind);

struct Field {
    std::string name;
    FieldKind kind;
    bool big_endian; // the schema's default or the field's own le/be
    uint32_t size;   // bytes taken; N for bytes[N]/char[N]; 0 when variable
};

struct TypeDef {
    uint16_t type;
    bool has_desc;    // matches only records with exactly this description
    std::string desc;
    std::string name;
    std::vector<Field> fields;
    int line;         // where the schema defines it
};

struct Schema {
    bool big_endian = false;    // the file-wide default
    std::vector<TypeDef> types; // in schema order

    // The definition for a record: the one with the record's type number and
    // exactly its description, else the one with its type number and no
    // description, else null.
    const TypeDef *find(uint16_t type, const uint8_t *desc, size_t desc_len) const;

    // The indexes in types of the definitions with this type number, in
    // schema order.
    std::vector<uint32_t> of_type(uint16_t type) const;

    // The type named by `bootmarker`, whose payload is the kernel's boot id
    // (16 raw bytes): an index into types, or -1.
    int boot_marker = -1;
    const TypeDef *boot_marker_type() const { return boot_marker < 0 ? nullptr : &types[static_cast<size_t>(boot_marker)]; }

    // Types sorted by number, those without a description after those with
    // one; find() searches it. parse_schema() builds it.
    std::vector<uint32_t> by_type;
};

struct SchemaError {
    int line = 0;   // from 1
    int column = 0; // from 1, in bytes
    std::string message;
    int error = 0;  // load_schema(): the errno when the file cannot be read
};

// Parses the schema text [text, text + n). On an error returns false with
// *err naming where and why; *out is then unspecified.
bool parse_schema(const char *text, size_t n, Schema *out, SchemaError *err);

// Reads and parses the schema at path ("-" is standard input). On failure
// returns false with *why saying where and why, as the tool prints it:
// "PATH: REASON" when the file cannot be read, "PATH:LINE:COLUMN: MESSAGE"
// when the schema has an error; *err, if given, says the same in parts.
// *out is then unspecified.
bool load_schema(const char *path, Schema *out, std::string *why, SchemaError *err = nullptr);

struct FieldValue {
    const Field *field; // name, kind and byte order
    union {
        int64_t i;  // i8 .. i64
        uint64_t u; // u8 .. u64
        double f;   // f32 (exactly the float's value) and f64
        bool b;
    };
    // Where the field's bytes start in the payload, for every kind; len is
    // the length of bytes[N], bytes, char[N] and cstring without their
    // NULs, and string (0 for the numbers, whose size is field->size).
    const uint8_t *data;
    size_t len;
};

// Whether a payload fits its type.
enum class Fit {
    ok,
    too_short, // the payload ends before the fields do
    too_long,  // bytes are left after the last field
    no_nul,    // a cstring has no NUL before the payload ends
    bad_bool,  // a bool byte is neither 0 nor 1
    bad_pad,   // a char[N] has a byte other than NUL after its first NUL
    bad_utf8,  // a char[N], cstring or string is not well-formed UTF-8
};

// One word for a misfit, as the tool prints it: "short", "long", "no-nul",
// "bad-bool", "bad-pad", "bad-utf8"; "ok" for Fit::ok.
const char *fit_name(Fit fit);

// Decodes a payload of n bytes into one value per field of def, in order.
// Returns Fit::ok and fills *out, or the first misfit found reading the
// fields in order, with *out empty.
Fit decode(const TypeDef &def, const uint8_t *payload, size_t n, std::vector<FieldValue> *out);

} // namespace vyrbinlog
