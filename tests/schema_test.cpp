// The type schema: tables of schema texts the parser takes (and what it makes
// of them) or rejects (and where), which definition a record finds, and
// payloads that fit their type or do not, every field kind at its limits.
#include "schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vyrtest {
namespace {

using vyrbinlog::Field;
using vyrbinlog::FieldKind;
using vyrbinlog::FieldValue;
using vyrbinlog::Fit;
using vyrbinlog::Schema;
using vyrbinlog::SchemaError;
using vyrbinlog::TypeDef;

// Uses EXPECT_TRUE because GoogleTest's ASSERT macros can't be used in a function that returns a
// value. After a failed parse the test is marked failed but goes on with whatever s holds, so
// callers that index into types check the count first. The failure text gives line, column,
// message and the whole schema.
Schema parse_ok(const std::string &text)
{
    Schema s;
    SchemaError err;
    bool ok = vyrbinlog::parse_schema(text.data(), text.size(), &s, &err);
    EXPECT_TRUE(ok) << err.line << ":" << err.column << ": " << err.message << "\n" << text;
    return s;
}

// True for the numbers wider than one byte, the kinds that can carry an le or be suffix. i8, u8,
// bool and the text and byte kinds fall to the default. A new multi-byte kind must be added here,
// or spell() leaves its byte order out and the tables can't check it.
bool has_order(FieldKind k)
{
    switch (k) {
    case FieldKind::i16:
    case FieldKind::i32:
    case FieldKind::i64:
    case FieldKind::u16:
    case FieldKind::u32:
    case FieldKind::u64:
    case FieldKind::f32:
    case FieldKind::f64:
        return true;
    default:
        return false;
    }
}

// A field as the schema would spell it with every default made explicit.
std::string spell(const Field &f)
{
    std::string s = f.name + " ";
    // The two sized kinds return early because their size belongs inside brackets after the word:
    // a fixed byte field of size 16 gives "b bytes[16]", even when the schema wrote bytes[0x10].
    if (f.kind == FieldKind::bytes_fixed)
        return s + "bytes[" + std::to_string(f.size) + "]";
    if (f.kind == FieldKind::char_fixed)
        return s + "char[" + std::to_string(f.size) + "]";
    s += vyrbinlog::field_kind_name(f.kind);
    // The suffix is written even when the schema left it out, so a wrong default shows up in the
    // comparison: "x u16" comes back as "x u16le", or as "x u16be" after a "byteorder big" line.
    if (has_order(f.kind))
        s += f.big_endian ? "be" : "le";
    return s;
}

// One line per type, in schema order.
std::string spell(const Schema &schema)
{
    std::string out;
    for (const TypeDef &t : schema.types) {
        out += std::to_string(t.type);
        // has_desc, not an empty desc, decides this, because a type with the description ""
        // differs from a type with none. The bytes go out as stored, without escaping them again,
        // so the description written as a\"b\\c\x41# is expected back as a"b\cA#.
        if (t.has_desc)
            out += " desc \"" + t.desc + "\"";
        out += " " + t.name + ":";
        // The first field brings its own leading space, so a type without fields ends right at the
        // colon, as in "3 heartbeat:".
        for (size_t i = 0; i < t.fields.size(); ++i)
            out += (i > 0 ? ", " : " ") + spell(t.fields[i]);
        out += "\n";
    }
    return out;
}

// One accepted schema text and the result expected from it. The text is a C string and so ends at
// its first NUL; a case that needs a NUL inside must use a std::string with a length, as BadCase
// does.
struct GoodCase {
    // Becomes part of the GoogleTest test name, so it must be unique in its table and hold only
    // ASCII letters, digits and underscores.
    const char *name;
    const char *text;
    // What spell() makes of the parsed schema: decimal numbers, single spaces, explicit byte
    // orders, one line per type. A schema without types gives the empty string.
    const char *spelled;
};

// Rows pair free spelling with the one normal form: 0x1F becomes 31, tabs and spaces inside "char
// [ 2 ]" vanish, and fields spread over lines are joined by ", ". The largest fixed payload is
// 65534 + 1 = 65535 bytes, exactly at the limit; the bad cases hold the row that goes one byte
// over.
const GoodCase good_cases[] = {
    {"empty", "", ""},
    {"only_comments_and_blank_lines", "# a schema\n\n   \n\t# more\n", ""},
    {"one_type", "type 7 temp: sensor u8, celsius f32\n", "7 temp: sensor u8, celsius f32le\n"},
    {"no_final_newline", "type 7 temp: sensor u8", "7 temp: sensor u8\n"},
    {"no_fields", "type 3 heartbeat:\n", "3 heartbeat:\n"},
    {"crlf_line_ends", "type 1 a: x u16\r\ntype 2 b: y u8\r\n", "1 a: x u16le\n2 b: y u8\n"},
    {"comment_after_a_type", "type 1 a: x u16 # the count\n", "1 a: x u16le\n"},
    {"every_kind",
     "type 1 all: a i8, b i16, c i32, d i64, e u8, f u16, g u32, h u64, i f32, j f64, k bool,"
     " l bytes[3], m char[8], n cstring, o string\n",
     "1 all: a i8, b i16le, c i32le, d i64le, e u8, f u16le, g u32le, h u64le, i f32le, j f64le,"
     " k bool, l bytes[3], m char[8], n cstring, o string\n"},
    {"rest_as_bytes", "type 1 raw: head u8, body bytes\n", "1 raw: head u8, body bytes\n"},
    {"big_endian_default", "byteorder big\ntype 1 a: x u32, y u32le, z f64\n", "1 a: x u32be, y u32le, z f64be\n"},
    {"little_endian_default_said", "byteorder little\ntype 1 a: x i64, y i64be\n", "1 a: x i64le, y i64be\n"},
    {"fields_over_several_lines",
     "type 12 motor: id u8,\n"
     "               rpm u16,   # per minute\n"
     "\n"
     "               fault bool\n",
     "12 motor: id u8, rpm u16le, fault bool\n"},
    {"descriptions", "type 9 desc \"worker\" job: id u32\ntype 9 desc \"\" anon: id u8\ntype 9 any: x bytes\n",
     "9 desc \"worker\" job: id u32le\n9 desc \"\" anon: id u8\n9 any: x bytes\n"},
    {"description_escapes", "type 9 desc \"a\\\"b\\\\c\\x41#\" e:\n", "9 desc \"a\"b\\cA#\" e:\n"},
    {"hex_numbers", "type 0x1F a: b bytes[0x10]\n", "31 a: b bytes[16]\n"},
    {"type_number_limits", "type 0 lo:\ntype 65535 hi:\n", "0 lo:\n65535 hi:\n"},
    {"spacing", "  type\t5  sp :x u8 ,y char [ 2 ]  \n", "5 sp: x u8, y char[2]\n"},
    {"keywords_as_names", "type 1 type: desc u8, byteorder u16, u8 u8\n", "1 type: desc u8, byteorder u16le, u8 u8\n"},
    {"largest_fixed_payload", "type 1 big: a bytes[65534], b u8\n", "1 big: a bytes[65534], b u8\n"},
    {"desc_as_type_name", "type 5 desc\t: a u8\ntype 6 desc \"d\" desc2:\n", "5 desc: a u8\n6 desc \"d\" desc2:\n"},
    {"desc_as_type_name_with_a_desc", "type 5 desc \"x\" desc: a u8\n", "5 desc \"x\" desc: a u8\n"},
    {"utf8_byte_order_mark", "\xef\xbb\xbftype 1 a: x u8\n", "1 a: x u8\n"},
};

class SchemaGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(SchemaGood, ParsesAs)
{
    // The left side is a std::string, so this compares characters and not pointers. On a mismatch
    // both spellings are printed, which shows which field or default came out differently.
    EXPECT_EQ(spell(parse_ok(GetParam().text)), GetParam().spelled);
}

// The lambda replaces GoogleTest's numeric suffixes with the row's name, so one row can be picked
// with a filter and inserting a row doesn't rename the others.
INSTANTIATE_TEST_SUITE_P(Table, SchemaGood, ::testing::ValuesIn(good_cases),
                         [](const ::testing::TestParamInfo<GoodCase> &i) { return std::string(i.param.name); });

// One rejected schema text with the exact place and wording of the error.
struct BadCase {
    const char *name;
    // A std::string, so that a row can hold a NUL byte or be put together from pieces. The NUL row
    // passes the length 16 (14 characters, a newline, the NUL); without it the constructor would
    // stop before the NUL.
    std::string text;
    int line;
    // Counted from 1, as lines are. A byte order mark at the start takes up no column: in the row
    // that has one, the x after "type 7 temp " is still at column 13.
    int column;
    const char *message;
};

const BadCase bad_cases[] = {
    {"unknown_statement", "tpye 7 temp: x u8\n", 1, 1, "expected 'type' or 'byteorder'"},
    {"unexpected_character", "type 7 temp: x u8;\n", 1, 18, "unexpected character"},
    {"nul_byte", std::string("type 7 t: x u8\n\0", 16), 2, 1, "a NUL byte in the schema"},
    {"no_type_number", "type temp: x u8\n", 1, 6, "expected a type number from 0 to 65535"},
    {"type_number_too_big", "type 65536 t:\n", 1, 6, "expected a type number from 0 to 65535"},
    {"negative_type_number", "type -1 t:\n", 1, 6, "unexpected character"},
    {"bad_hex_number", "type 0xG t:\n", 1, 6, "expected a type number from 0 to 65535"},
    {"no_name", "type 7 : x u8\n", 1, 8, "expected the type's name"},
    {"name_is_a_number", "type 7 7up: x u8\n", 1, 8, "expected the type's name"},
    {"no_colon", "type 7 temp x u8\n", 1, 13, "expected ':' after the type's name"},
    {"no_field_type", "type 7 temp: x\n", 1, 15, "expected the type of 'x'"},
    {"field_type_is_a_mark", "type 7 temp: x ,\n", 1, 16, "expected the type of 'x'"},
    {"unknown_field_type", "\n\ntype 7 temp: x u33\n", 3, 16, "unknown field type 'u33'"},
    {"unknown_suffix", "type 7 temp: x u32xe\n", 1, 16, "unknown field type 'u32xe'"},
    {"order_on_one_byte", "type 7 temp: x u8be\n", 1, 16, "u8 has no byte order"},
    {"order_on_bool", "type 7 temp: x boolle\n", 1, 16, "bool has no byte order"},
    {"order_on_string", "type 7 temp: x stringbe\n", 1, 16, "string has no byte order"},
    {"trailing_comma", "type 7 temp: x u8,\n", 2, 1, "expected a field after ','"},
    {"trailing_comma_at_end", "type 7 temp: x u8,", 1, 19, "expected a field after ','"},
    {"field_name_is_a_number", "type 7 temp: 1 u8\n", 1, 14, "expected a field name"},
    {"missing_comma", "type 7 temp: x u8 y u8\n", 1, 19, "expected the end of the line"},
    {"duplicate_field", "type 7 temp: x u8, y u8,\n  x u16\n", 2, 3, "the field 'x' is given twice"},
    {"rest_not_last", "type 7 t: a string, b u8\n", 1, 21, "'a' takes the rest of the payload: it must be the last field"},
    {"rest_bytes_not_last", "type 7 t: a bytes, b bytes\n", 1, 20, "'a' takes the rest of the payload: it must be the last field"},
    {"char_without_size", "type 7 t: a char, b u8\n", 1, 13, "char needs a size: char[N]"},
    {"zero_size", "type 7 t: a bytes[0]\n", 1, 19, "expected a size from 1 to 65535"},
    {"size_too_big", "type 7 t: a char[65536]\n", 1, 18, "expected a size from 1 to 65535"},
    {"size_not_closed", "type 7 t: a char[4 b u8\n", 1, 20, "expected ']'"},
    {"fields_too_big", "type 7 t: a bytes[65535], b u8\n", 1, 27, "the fields take more than 65535 bytes"},
    {"fields_too_big_by_nul", "type 7 t: a bytes[65535], b cstring\n", 1, 27, "the fields take more than 65535 bytes"},
    {"duplicate_name", "type 7 t: a u8\n# x\ntype 8 t: b u8\n", 3, 8, "the name 't' is taken on line 1"},
    {"duplicate_number", "type 7 a: x u8\ntype 7 b: x u8\n", 2, 8, "type 7 without a description is defined on line 1"},
    {"duplicate_number_and_desc", "type 7 desc \"w\" a:\ntype 0x7 desc \"w\" b:\n", 2, 19,
     "type 7 with this description is defined on line 1"},
    {"desc_not_quoted", "type 7 desc w a:\n", 1, 13, "expected the description in double quotes"},
    {"desc_not_closed", "type 7 desc \"w a:\n", 1, 18, "the string has no closing quote"},
    {"desc_bad_escape", "type 7 desc \"a\\n\" a:\n", 1, 15, "unknown escape: use \\\", \\\\ or \\xHH"},
    {"desc_short_hex_escape", "type 7 desc \"\\x4\" a:\n", 1, 14, "unknown escape: use \\\", \\\\ or \\xHH"},
    {"desc_too_long", "type 7 desc \"" + std::string(256, 'd') + "\" a:\n", 1, 13, "a description has at most 255 bytes"},
    {"byteorder_after_type", "type 7 a:\nbyteorder big\n", 2, 1, "'byteorder' must come before the first type"},
    {"byteorder_twice", "byteorder big\nbyteorder big\n", 2, 1, "'byteorder' is given twice"},
    {"byteorder_unknown", "byteorder middle\n", 1, 11, "expected 'little' or 'big'"},
    {"byteorder_trailing", "byteorder big little\n", 1, 15, "expected the end of the line"},
    {"desc_name_taken", "type 5 desc: a u8\ntype 6 desc:\n", 2, 8, "the name 'desc' is taken on line 1"},
    {"desc_without_name", "type 5 desc \"x\": a u8\n", 1, 16, "expected the type's name"},
    {"columns_after_byte_order_mark", "\xef\xbb\xbftype 7 temp x u8\n", 1, 13, "expected ':' after the type's name"},
    {"byte_order_mark_only_at_start", "type 1 a: x u8\n\xef\xbb\xbftype 2 b:\n", 2, 1, "unexpected character"},
    {"bootmarker_unknown", "type 2 b: id bytes[16]\nbootmarker c\n", 2, 12, "no type is named 'c'"},
    {"bootmarker_no_name", "bootmarker\n", 1, 11, "expected the name of the boot marker's type"},
    {"bootmarker_twice", "type 2 b: id bytes[16]\nbootmarker b\nbootmarker b\n", 3, 1, "'bootmarker' is given twice"},
    {"bootmarker_trailing", "type 2 b: id bytes[16]\nbootmarker b c\n", 2, 14, "expected the end of the line"},
    {"bootmarker_text", "type 2 b: id char[36]\nbootmarker b\n", 2, 12,
     "the boot marker 'b' must have one field, of type bytes[16]"},
    {"bootmarker_more", "type 2 b: id bytes[16], n u8\nbootmarker b\n", 2, 12,
     "the boot marker 'b' must have one field, of type bytes[16]"},
    {"bootmarker_short", "type 2 b: id bytes[15]\nbootmarker b\n", 2, 12,
     "the boot marker 'b' must have one field, of type bytes[16]"},
};

class SchemaBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(SchemaBad, ReportsWhereAndWhy)
{
    const BadCase &c = GetParam();
    Schema s;
    SchemaError err;
    // If the parser wrongly accepts the text, the test stops here and prints what it understood,
    // as there is no error to compare.
    ASSERT_FALSE(vyrbinlog::parse_schema(c.text.data(), c.text.size(), &s, &err)) << spell(s);
    EXPECT_EQ(err.line, c.line);
    EXPECT_EQ(err.column, c.column);
    // The wording is compared in full, so changing a message in the parser means changing each row
    // here that quotes it.
    EXPECT_EQ(err.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, SchemaBad, ::testing::ValuesIn(bad_cases),
                         [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

// A record finds the type with its number and exactly its description, else
// the one with its number and no description.
TEST(SchemaFind, ByNumberThenDescription)
{
    // Type 9 has a plain definition, one with a description and one with the empty description.
    // Type 4 has only a described one, so it has nothing to fall back on, and type 2 has only a
    // plain one, which takes any description.
    Schema s = parse_ok("type 9 any: x bytes\n"
                        "type 9 desc \"worker\" job: id u32\n"
                        "type 9 desc \"\" anon: id u8\n"
                        "type 4 desc \"only\" only:\n"
                        "type 2 two:\n");
    struct {
        uint16_t type;
        std::string desc;
        const char *found; // null: none
    } cases[] = {
        {9, "worker", "job"}, {9, "", "anon"},     {9, "work", "any"},  {9, "workers", "any"},
        {9, "other", "any"},  {4, "only", "only"}, {4, "", nullptr},    {4, "onl", nullptr},
        {2, "", "two"},       {2, "x", "two"},     {3, "", nullptr},    {0, "", nullptr},
        {65535, "", nullptr},
    };
    for (const auto &c : cases) {
        // The description goes in as bytes and a length. "work" and "workers" are a prefix and an
        // extension of "worker", so a lookup that compared only the shorter length would wrongly
        // return job instead of any.
        const TypeDef *def = s.find(c.type, reinterpret_cast<const uint8_t *>(c.desc.data()), c.desc.size());
        SCOPED_TRACE(std::to_string(c.type) + " \"" + c.desc + "\"");
        // A null result is turned into a word on both sides, so an unexpected null fails the
        // comparison instead of being dereferenced.
        EXPECT_EQ(def ? def->name : "(none)", c.found ? c.found : "(none)");
    }
}

// A schema of one type for each of the 65,536 type numbers, each also with
// descriptions, and a type with 65,535 fields: every type is found, every
// field decodes, and a duplicate is still refused at the largest sizes.
TEST(SchemaAtScale, EveryTypeNumber)
{
    std::string text;
    for (uint32_t t = 0; t < 65536; ++t)
        text += "type " + std::to_string(t) + " t" + std::to_string(t) + ": v u16\n" +
                "type " + std::to_string(t) + " desc \"d" + std::to_string(t % 7) + "\" e" + std::to_string(t) + ":\n";
    Schema s = parse_ok(text);
    ASSERT_EQ(s.types.size(), 2u * 65536);
    std::vector<FieldValue> values;
    for (uint32_t t = 0; t < 65536; ++t) {
        std::string d = "d" + std::to_string(t % 7);
        auto number = static_cast<uint16_t>(t);
        // No type here has the description "x", so this lookup must fall back to the plain
        // definition.
        const TypeDef *plain = s.find(number, reinterpret_cast<const uint8_t *>("x"), 1);
        const TypeDef *described = s.find(number, reinterpret_cast<const uint8_t *>(d.data()), d.size());
        ASSERT_NE(plain, nullptr) << t;
        ASSERT_NE(described, nullptr) << t;
        ASSERT_EQ(plain->name, "t" + std::to_string(t));
        ASSERT_EQ(described->name, "e" + std::to_string(t));
        // The field is a u16 without a suffix, so the low byte comes first: t = 0x1234 is stored
        // as 34 12.
        const uint8_t payload[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8)};
        // The same vector goes into each call, so decode must replace its contents. If it
        // appended, values[0] would still hold the 0 from the first round and the next check would
        // fail at t = 1.
        ASSERT_EQ(vyrbinlog::decode(*plain, payload, 2, &values), Fit::ok);
        ASSERT_EQ(values[0].u, t);
    }

    struct {
        const char *what;
        std::string text;
        int line;
        const char *message;
    } duplicates[] = {
        {"name", "type 0 t65535:\n", 131073, "the name 't65535' is taken on line 131071"},
        {"number", "type 65535 last:\n", 131073, "type 65535 without a description is defined on line 131071"},
        {"number_and_desc", "type 65534 desc \"d" + std::to_string(65534 % 7) + "\" last:\n", 131073,
         "type 65534 with this description is defined on line 131070"},
    };
    for (const auto &c : duplicates) {
        SCOPED_TRACE(c.what);
        std::string bad = text + c.text;
        Schema out;
        SchemaError err;
        ASSERT_FALSE(vyrbinlog::parse_schema(bad.data(), bad.size(), &out, &err));
        EXPECT_EQ(err.line, c.line);
        EXPECT_EQ(err.message, c.message);
    }
}

TEST(SchemaAtScale, TypeOfEveryPayloadByte)
{
    // f0 is written outside the loop because it has no comma before it. With f1 to f65534 that
    // makes 65535 one-byte fields, which fill the largest payload exactly.
    std::string text = "type 1 wide: f0 u8";
    for (int i = 1; i < 65535; ++i)
        text += ", f" + std::to_string(i) + " u8";
    Schema s = parse_ok(text + "\n");
    ASSERT_EQ(s.types.size(), 1u);
    std::vector<uint8_t> payload(65535);
    // 31 is odd, so any 256 neighbouring bytes all differ (byte 1 is 31, byte 9 is 279 - 256 =
    // 23). A field read from an offset slightly off would show a wrong value.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31);
    std::vector<FieldValue> values;
    ASSERT_EQ(vyrbinlog::decode(s.types[0], payload.data(), payload.size(), &values), Fit::ok);
    ASSERT_EQ(values.size(), 65535u);
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(values[i].u, payload[i]) << i;

    std::string bad = text + ",\n f40000 u8\n";
    Schema out;
    SchemaError err;
    ASSERT_FALSE(vyrbinlog::parse_schema(bad.data(), bad.size(), &out, &err));
    EXPECT_EQ(err.line, 2);
    EXPECT_EQ(err.column, 2);
    EXPECT_EQ(err.message, "the field 'f40000' is given twice");
}

// The definitions of one type number, in schema order, whatever order
// their descriptions sort in.
TEST(SchemaFind, OfTypeInSchemaOrder)
{
    Schema s = parse_ok("type 9 any: x bytes\n"
                        "type 2 two:\n"
                        "type 9 desc \"worker\" job: id u32\n"
                        "type 65535 last:\n"
                        "type 9 desc \"\" anon: id u8\n"
                        "type 0 first:\n");
    // The results are positions in the schema's type list, counted from 0. Sorted by description,
    // the empty one (4) would come before "worker" (2) and give 0, 4, 2.
    EXPECT_EQ(s.of_type(9), (std::vector<uint32_t>{0, 2, 4}));
    EXPECT_EQ(s.of_type(2), (std::vector<uint32_t>{1}));
    EXPECT_EQ(s.of_type(0), (std::vector<uint32_t>{5}));
    EXPECT_EQ(s.of_type(65535), (std::vector<uint32_t>{3}));
    // A number without definitions gives an empty list, not an error.
    EXPECT_EQ(s.of_type(3), (std::vector<uint32_t>{}));
}

// bootmarker names a type defined before or after it; without it, none.
TEST(SchemaBootMarker, NamesOneType)
{
    // The marker's type is named here before it is defined, so the parser can't settle the name
    // when it reads the statement. The type also has a description, which doesn't stop it from
    // being the marker.
    Schema before = parse_ok("bootmarker started\ntype 1 note: n u8\ntype 2 desc \"b\" started: id bytes[16]\n");
    ASSERT_NE(before.boot_marker_type(), nullptr);
    EXPECT_EQ(before.boot_marker_type()->name, "started");
    Schema after = parse_ok("type 2 started: id bytes[16]\ntype 1 note: n u8\nbootmarker started # the boot id\n");
    ASSERT_NE(after.boot_marker_type(), nullptr);
    EXPECT_EQ(after.boot_marker_type()->type, 2);
    // A type of the right shape is not enough: without the bootmarker statement the result is
    // null.
    EXPECT_EQ(parse_ok("type 2 started: id bytes[16]\n").boot_marker_type(), nullptr);
}

// Looking up a description that is a null pointer with length 0 in a schema without types must
// return null. Type number 0 is an ordinary number, so it gets no special treatment.
TEST(SchemaFind, EmptySchemaFindsNothing)
{
    Schema s = parse_ok("");
    EXPECT_EQ(s.find(0, nullptr, 0), nullptr);
}

// Turns a table's hex text into bytes: "03 ac" gives 0x03 and 0xac, and an empty string gives an
// empty payload. Each byte needs two digits, and std::stoul throws if it finds no digit to read.
std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    // The loop header has no increment because the step varies: one character for a space, two for
    // a byte.
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The tables pass 9 digits for f32 and 17 for f64, enough for any two different values of that
// width to print differently.
std::string show_double(double d, int digits)
{
    // NaN is spelled by hand because the C library may print it in more than one way, and the
    // tables need one fixed word. The sign comes from signbit, since comparing a NaN with zero is
    // always false.
    if (std::isnan(d))
        return std::signbit(d) ? "-nan" : "nan";
    char buf[40];
    (void)std::snprintf(buf, sizeof buf, "%.*g", digits, d);
    return buf;
}

// Goes by the length and not by a terminator, so a NUL inside a string value shows as \00: the
// bytes 68 00 69 become "h\00i" in quotes. With text false, the value is bare hex without
// separators, such as deadbeef.
std::string show_bytes(const FieldValue &v, bool text)
{
    std::string s;
    for (size_t i = 0; i < v.len; ++i) {
        // Room for the longest piece: a backslash, two hex digits and the terminating NUL.
        char buf[4];
        // Printable ASCII runs from 0x20 to 0x7e. 0x7f is a control character and is escaped, as
        // is each byte of a multi-byte UTF-8 character: c3 a9 shows as \c3\a9.
        if (text && v.data[i] >= 0x20 && v.data[i] < 0x7f)
            s += static_cast<char>(v.data[i]);
        else
            s += (std::snprintf(buf, sizeof buf, text ? "\\%02x" : "%02x", v.data[i]), buf);
    }
    return text ? "\"" + s + "\"" : s;
}

std::string show(const FieldValue &v)
{
    // The field's kind says which member of the value to read. The value only points at its Field,
    // so the schema must still exist when this runs.
    switch (v.field->kind) {
    case FieldKind::i8:
    case FieldKind::i16:
    case FieldKind::i32:
    case FieldKind::i64:
        return std::to_string(v.i);
    case FieldKind::u8:
    case FieldKind::u16:
    case FieldKind::u32:
    case FieldKind::u64:
        return std::to_string(v.u);
    // Both float widths are read from the same member f; only the digit count differs. Printing an
    // f32 with 17 digits would add digits beyond its own precision.
    case FieldKind::f32:
        return show_double(v.f, 9);
    case FieldKind::f64:
        return show_double(v.f, 17);
    case FieldKind::boolean:
        return v.b ? "true" : "false";
    case FieldKind::bytes_fixed:
    case FieldKind::bytes_rest:
        return show_bytes(v, false);
    case FieldKind::char_fixed:
    case FieldKind::cstring:
    case FieldKind::string_rest:
        return show_bytes(v, true);
    }
    // The switch has no default, so a compiler that warns about unhandled enum values can point
    // out a new kind. Such a kind would show as "?" until it gets a case.
    return "?";
}

// "name=value ..." for a payload that fits, else the misfit's word.
std::string decode(const TypeDef &def, const std::vector<uint8_t> &payload)
{
    std::vector<FieldValue> values;
    Fit fit = vyrbinlog::decode(def, payload.data(), payload.size(), &values);
    if (fit != Fit::ok) {
        // A payload that doesn't fit must yield no values at all, not even those of the fields
        // before the misfit.
        EXPECT_TRUE(values.empty());
        return vyrbinlog::fit_name(fit);
    }
    EXPECT_EQ(values.size(), def.fields.size());
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        // Compares addresses: value i must point at the definition's own field i, not at a copy or
        // a neighbour with an equal name. This also checks that values come in schema order.
        EXPECT_EQ(values[i].field, &def.fields[i]);
        out += (i > 0 ? " " : "") + values[i].field->name + "=" + show(values[i]);
    }
    return out;
}

// One type with its payload and the outcome. The same column holds either the decoded values or a
// single misfit word, because decode() above returns both as text.
struct DecodeCase {
    const char *name;
    const char *fields; // after "type 1 t: "
    const char *payload; // hex
    const char *decoded; // or the misfit's word
};

// In the first row 03 is the sensor, and 00 00 ac 41 read low byte first is 0x41ac0000, the float
// 21.5. Where a payload has two things wrong, the row fixes which one wins: e9 00 01 in a char[3]
// is bad-pad, because the nonzero byte after the NUL counts before the invalid e9.
const DecodeCase decode_cases[] = {
    // The example in the documentation.
    {"temp", "sensor u8, celsius f32", "03 00 00 ac 41", "sensor=3 celsius=21.5"},
    {"no_fields_empty", "", "", ""},
    {"no_fields_one_byte", "", "00", "long"},
    {"empty_payload", "x u8", "", "short"},
    {"one_byte_short", "x u16", "01", "short"},
    {"short_in_second_field", "x u8, y u32", "01 02 03 04", "short"},
    {"one_byte_long", "x u16", "01 02 03", "long"},
    {"long_after_cstring", "s cstring", "61 00 62", "long"},

    // Integers at their limits, little- and big-endian.
    {"i8_limits", "a i8, b i8, c i8, d i8", "80 7f ff 00", "a=-128 b=127 c=-1 d=0"},
    {"u8_limits", "a u8, b u8", "00 ff", "a=0 b=255"},
    {"i16_limits", "a i16, b i16, c i16be, d i16be", "00 80 ff 7f 80 00 ff ff", "a=-32768 b=32767 c=-32768 d=-1"},
    {"u16_limits", "a u16, b u16be, c u16be", "ff ff 12 34 00 01", "a=65535 b=4660 c=1"},
    {"i32_limits", "a i32, b i32be, c i32", "00 00 00 80 7f ff ff ff ff ff ff ff",
     "a=-2147483648 b=2147483647 c=-1"},
    {"u32_limits", "a u32, b u32be", "ff ff ff ff 01 02 03 04", "a=4294967295 b=16909060"},
    {"i64_limits", "a i64, b i64be, c i64", "00 00 00 00 00 00 00 80 7f ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff",
     "a=-9223372036854775808 b=9223372036854775807 c=-1"},
    {"u64_limits", "a u64, b u64be", "ff ff ff ff ff ff ff ff 01 02 03 04 05 06 07 08",
     "a=18446744073709551615 b=72623859790382856"},
    {"byte_order_of_each_field", "a u32le, b u32be, c u16, d u16be", "01 00 00 00 00 00 00 01 02 00 00 02",
     "a=1 b=1 c=2 d=2"},

    // Floats: ordinary values, signed zero, infinities, NaN, extremes.
    {"f32_values", "a f32, b f32be, c f32, d f32", "00 00 c0 3f 3f c0 00 00 00 00 00 80 01 00 00 00",
     "a=1.5 b=1.5 c=-0 d=1.40129846e-45"},
    {"f32_inf_nan", "a f32, b f32, c f32, d f32be", "00 00 80 7f 00 00 80 ff 00 00 c0 7f 7f c0 00 01",
     "a=inf b=-inf c=nan d=nan"},
    {"f32_max", "a f32", "ff ff 7f 7f", "a=3.40282347e+38"},
    {"f64_values", "a f64, b f64be", "00 00 00 00 00 00 f8 3f 40 35 80 00 00 00 00 00", "a=1.5 b=21.5"},
    {"f64_inf_nan", "a f64, b f64be, c f64",
     "00 00 00 00 00 00 f0 7f ff f0 00 00 00 00 00 00 01 00 00 00 00 00 f8 7f", "a=inf b=-inf c=nan"},
    {"f64_extremes", "a f64, b f64", "ff ff ff ff ff ff ef 7f 01 00 00 00 00 00 00 00",
     "a=1.7976931348623157e+308 b=4.9406564584124654e-324"},

    // bool is 0 or 1; any other byte means the schema does not describe it.
    {"bool_values", "a bool, b bool", "00 01", "a=false b=true"},
    {"bool_two", "a bool", "02", "bad-bool"},
    {"bool_ff", "a bool, b u8", "ff 00", "bad-bool"},

    // Fixed arrays.
    {"bytes_fixed", "a bytes[3], b u8", "00 ff 10 07", "a=00ff10 b=7"},
    {"bytes_fixed_short", "a bytes[3]", "00 ff", "short"},
    {"char_full", "a char[3]", "61 62 63", "a=\"abc\""},
    {"char_padded", "a char[4], b u8", "61 00 00 00 05", "a=\"a\" b=5"},
    {"char_empty", "a char[2]", "00 00", "a=\"\""},
    {"char_bad_pad", "a char[4]", "61 00 62 00", "bad-pad"},
    {"char_short", "a char[4]", "61 62 63", "short"},

    // NUL-terminated strings.
    {"cstring", "a cstring, b u8", "68 69 00 09", "a=\"hi\" b=9"},
    {"cstring_empty", "a cstring, b cstring", "00 00", "a=\"\" b=\"\""},
    {"cstring_no_nul", "a cstring", "68 69", "no-nul"},
    {"cstring_empty_payload", "a cstring", "", "no-nul"},
    {"cstring_then_short", "a cstring, b u16", "68 00 01", "short"},

    // The rest of the payload.
    {"string_rest", "a u8, b string", "01 68 00 69", "a=1 b=\"h\\00i\""},
    {"string_rest_empty", "a u8, b string", "01", "a=1 b=\"\""},
    {"bytes_rest", "a bytes", "de ad be ef", "a=deadbeef"},
    {"bytes_rest_empty", "a bytes", "", "a="},
    {"rest_after_short", "a u32, b bytes", "01 02", "short"},

    // Text is well-formed UTF-8, control characters allowed; bytes are
    // anything. The first misfit in field order is the one told.
    {"utf8_in_each_text", "a char[3], b cstring, c string", "c3 a9 00 e2 82 ac 00 f0 9f 98 80",
     "a=\"\\c3\\a9\" b=\"\\e2\\82\\ac\" c=\"\\f0\\9f\\98\\80\""},
    {"controls_are_text", "a char[2], b string", "1b 00 7f 0a", "a=\"\\1b\" b=\"\\7f\\0a\""},
    {"char_latin1", "a char[3]", "e9 74 e9", "bad-utf8"},
    {"char_cut_character", "a char[3]", "61 c3 00", "bad-utf8"},
    {"cstring_surrogate", "a cstring", "ed a0 80 00", "bad-utf8"},
    {"cstring_overlong", "a cstring", "c0 af 00", "bad-utf8"},
    {"string_above_last_code_point", "a string", "f4 90 80 80", "bad-utf8"},
    {"string_continuation_alone", "a u8, b string", "01 80", "bad-utf8"},
    {"bytes_are_not_text", "a bytes[1], b bytes", "e9 ff", "a=e9 b=ff"},
    {"pad_before_utf8", "a char[3]", "e9 00 01", "bad-pad"},
    {"utf8_before_short", "a cstring, b u32", "e9 00 01", "bad-utf8"},
};

class SchemaDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SchemaDecode, Fits)
{
    const DecodeCase &c = GetParam();
    // An empty fields string leaves a type with no fields. There is no byteorder line, so fields
    // without a suffix are little-endian.
    Schema s = parse_ok(std::string("type 1 t: ") + c.fields + "\n");
    // parse_ok() doesn't stop the test when parsing fails, so the count is checked before types[0]
    // is used.
    ASSERT_EQ(s.types.size(), 1u);
    EXPECT_EQ(decode(s.types[0], unhex(c.payload)), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(Table, SchemaDecode, ::testing::ValuesIn(decode_cases),
                         [](const ::testing::TestParamInfo<DecodeCase> &i) { return std::string(i.param.name); });

// The file-wide byte order applies to fields without their own.
TEST(SchemaDecodeOrder, FileDefault)
{
    std::vector<uint8_t> payload = unhex("00 00 01 00 00 00 00 02 3f c0 00 00");
    // The payload splits into 00 00, 01 00, 00 00 00 02 and 3f c0 00 00. b keeps its own
    // little-endian order and reads 1, while c and d follow the file: 2, and 0x3fc00000, which is
    // 1.5.
    Schema big = parse_ok("byteorder big\ntype 1 t: a u16, b u16le, c u32, d f32\n");
    EXPECT_EQ(decode(big.types[0], payload), "a=0 b=1 c=2 d=1.5");
    // The same bytes with the orders swapped: b is now big-endian, 0x0100 = 256, c is 0x02000000 =
    // 33554432, and d is 0x0000c03f, a tiny subnormal float.
    Schema little = parse_ok("type 1 t: a u16, b u16be, c u32, d f32\n");
    EXPECT_EQ(decode(little.types[0], payload), "a=0 b=256 c=33554432 d=6.89649039e-41");
}

// The largest payload a record holds decodes at the far end of a field.
TEST(SchemaDecodeOrder, LargestPayload)
{
    Schema s = parse_ok("type 1 t: a bytes[65533], b u16be\n");
    std::vector<uint8_t> payload(65535, 0);
    // The array takes offsets 0 to 65532, so b is the last two bytes, 65533 and 65534, high byte
    // first. The rest of the payload is zero, so reading b one byte too early would give 0x0012.
    payload[65533] = 0x12;
    payload[65534] = 0x34;
    std::vector<FieldValue> values;
    ASSERT_EQ(vyrbinlog::decode(s.types[0], payload.data(), payload.size(), &values), Fit::ok);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].len, 65533u);
    EXPECT_EQ(values[1].u, 0x1234u);
}

// A failed decode leaves no values from an earlier one behind.
TEST(SchemaDecodeOrder, MisfitClearsValues)
{
    Schema s = parse_ok("type 1 t: a u8, b u8\n");
    std::vector<FieldValue> values;
    std::vector<uint8_t> two = unhex("01 02");
    ASSERT_EQ(vyrbinlog::decode(s.types[0], two.data(), two.size(), &values), Fit::ok);
    EXPECT_EQ(values.size(), 2u);
    // Passes only the first of the two bytes. Field a still fits and only b is short, so this
    // catches both values left from the call above and a half-filled result from this one.
    EXPECT_EQ(vyrbinlog::decode(s.types[0], two.data(), 1, &values), Fit::too_short);
    EXPECT_TRUE(values.empty());
}

// The full example in docs/schema.md parses and decodes as the text says.
TEST(SchemaDoc, FullExample)
{
    std::ifstream in(VYRBINLOG_SCHEMA_DOC);
    ASSERT_TRUE(in) << VYRBINLOG_SCHEMA_DOC;
    std::stringstream doc;
    doc << in.rdbuf();
    const std::string text = doc.str();
    // Looks for the first three backticks followed directly by a newline, so the first such fence
    // in the document must be the one that opens the schema example. A block placed before it,
    // even one whose opening fence has a language word, would be picked up wrongly through its
    // closing fence.
    size_t from = text.find("```\n");
    ASSERT_NE(from, std::string::npos);
    from += 4;
    size_t to = text.find("```", from);
    ASSERT_NE(to, std::string::npos);
    Schema s = parse_ok(text.substr(from, to - from));
    // The exact number of types in the document's example; adding or removing one there means
    // changing it here.
    ASSERT_EQ(s.types.size(), 10u);

    const TypeDef *temp = s.find(7, nullptr, 0);
    ASSERT_NE(temp, nullptr);
    EXPECT_EQ(decode(*temp, unhex("03 00 00 ac 41")), "sensor=3 celsius=21.5");
    // Pairs of description and expected type name. "pump" and "fan" have their own definitions of
    // type 9; the empty description and the unknown "x" both end at motor_other.
    const std::string descs[][2] = {{"pump", "motor"}, {"fan", "motor_fan"}, {"", "motor_other"}, {"x", "motor_other"}};
    for (const auto &d : descs) {
        const TypeDef *def = s.find(9, reinterpret_cast<const uint8_t *>(d[0].data()), d[0].size());
        EXPECT_EQ(def ? def->name : "(none)", d[1]) << d[0];
    }
}

TEST(SchemaNames, EveryMisfitHasOneWord)
{
    // The list is written by hand, so a new Fit value is not tested until it is added here.
    for (Fit f : {Fit::ok, Fit::too_short, Fit::too_long, Fit::no_nul, Fit::bad_bool, Fit::bad_pad, Fit::bad_utf8}) {
        std::string word = vyrbinlog::fit_name(f);
        EXPECT_FALSE(word.empty());
        // The tables compare the misfit's word with the whole result of decode(), where spaces
        // separate fields, so a word must be a single piece without a space.
        EXPECT_EQ(word.find(' '), std::string::npos) << word;
        EXPECT_NE(word, "?");
    }
}

} // namespace
} // namespace vyrtest
