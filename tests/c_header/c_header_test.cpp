// The C header made by "vyrbinlog schema --c-header": the records that
// round_trip (built as C and as C++) writes through it have exactly the
// payloads their schema lays out, and dump --schema shows every field as it
// was written. Also the schema command's listing and the names it refuses.
#include "binlog_reader.h"
#include "test_util.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

using vyrtest::lines;
using vyrtest::run_program;
using vyrtest::run_tool;
using vyrtest::TempDir;
using vyrtest::ToolRun;

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string repeat(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

// A record as round_trip writes it: where it comes from, what the file holds
// and what dump --schema -o json shows from its "name" on.
struct Expected {
    uint16_t type;
    std::string desc;
    std::string payload; // hex
    std::string json;    // "name":...,"fields":{...}
};

// Types from 100 on are big_endian.schema's, the others every_type.schema's.
constexpr uint16_t kBigEndianTypes = 100;

std::vector<Expected> expected_records()
{
    std::vector<uint8_t> big(65533);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i * 7);
    std::string big_hex = hex(big.data(), big.size());
    std::string long_text(65533, 'a');
    const std::string odd_desc("q\"b\\ \x01\x00 ?" "?/ */", 14); // split: no trigraph
    const char *const raw = "00ff1080";
    auto fixed = [&](const std::string &name_hex, const std::string &name) {
        return Expected{5, "", raw + name_hex, R"("name":"fixed","fields":{"raw":"00ff1080","name":")" + name + "\"}"};
    };
    return {
        {1, "", "80" "0080" "00000080" "0000000000000080" "00" "0000" "00000000" "0000000000000000",
         R"("name":"ints","fields":{"a":-128,"b":-32768,"c":-2147483648,"d":-9223372036854775808,)"
         R"("e":0,"f":0,"g":0,"h":0})"},
        {1, "", "7f" "ff7f" "ffffff7f" "ffffffffffffff7f" "ff" "ffff" "ffffffff" "ffffffffffffffff",
         R"("name":"ints","fields":{"a":127,"b":32767,"c":2147483647,"d":9223372036854775807,)"
         R"("e":255,"f":65535,"g":4294967295,"h":18446744073709551615})"},
        {1, "", "fe" "0201" "04030201" "0807060504030201" "81" "8281" "84838281" "8887868584838281",
         R"("name":"ints","fields":{"a":-2,"b":258,"c":16909060,"d":72623859790382856,)"
         R"("e":129,"f":33154,"g":2172814212,"h":9332165983064197000})"},
        {2, "", "0102" "01020304" "0102030405060708" "8182" "81828384" "8182838485868788",
         R"("name":"ints_be","fields":{"b":258,"c":16909060,"d":72623859790382856,)"
         R"("f":33154,"g":2172814212,"h":9332165983064197000})"},
        {2, "", "8000" "ffffffff" "8000000000000000" "0000" "ffffffff" "ffffffffffffffff",
         R"("name":"ints_be","fields":{"b":-32768,"c":-1,"d":-9223372036854775808,)"
         R"("f":0,"g":4294967295,"h":18446744073709551615})"},
        {3, "", "0000c07f" "000000000000f07f" "ff800000" "8000000000000000",
         R"("name":"floats","fields":{"x":"nan","y":"inf","xb":"-inf","yb":-0})"},
        {3, "", "0000ac41" "9a9999999999b93f" "7f7fffff" "0000000000000001",
         R"("name":"floats","fields":{"x":21.5,"y":0.1,"xb":3.4028235e+38,"yb":5e-324})"},
        {3, "", "cdcccc3d" "000000000000f8bf" "80000001" "7fefffffffffffff",
         R"("name":"floats","fields":{"x":0.1,"y":-1.5,"xb":-1e-45,"yb":1.7976931348623157e+308})"},
        {4, "", "0100", R"("name":"flags","fields":{"on":true,"off":false})"},
        {4, "", "0101", R"("name":"flags","fields":{"on":true,"off":true})"},
        fixed("6162636465666768", "abcdefgh"),
        fixed("6162000000000000", "ab"),
        fixed("0000000000000000", ""),
        fixed("6162636465666768", "abcdefgh"),
        fixed("6162636465660000", "abcdef"),
        fixed("6162636465e282ac", "abcde\xe2\x82\xac"),
        fixed("0000000000000000", ""),
        fixed("6162636465666768", "abcdefgh"),
        fixed("6162636465660000", "abcdef"),
        fixed("6162636465e282ac", "abcde\xe2\x82\xac"),
        {6, "", "0000", R"("name":"texts","fields":{"first":"","second":"","rest":""})"},
        {6, "", "6100" "626300" "726573742074657874",
         R"("name":"texts","fields":{"first":"a","second":"bc","rest":"rest text"})"},
        {6, "", "00" "7800", R"("name":"texts","fields":{"first":"","second":"x","rest":""})"},
        {7, "", "0201", R"("name":"blob","fields":{"tag":258,"data":""})"},
        {7, "", "0700" "0001ff", R"("name":"blob","fields":{"tag":7,"data":"0001ff"})"},
        {7, "", "0100" + big_hex, R"("name":"blob","fields":{"tag":1,"data":")" + big_hex + "\"}"},
        {6, "", repeat("61", long_text.size()) + "0000",
         R"("name":"texts","fields":{"first":")" + long_text + R"(","second":"","rest":""})"},
        {9, "pump", "01" "0201", R"("name":"motor","fields":{"id":1,"rpm":258})"},
        {9, "fan", "02" "0102", R"("name":"motor_fan","fields":{"id":2,"rpm":258})"},
        {9, "", "0a0b", R"("name":"motor_other","fields":{"raw":"0a0b"})"},
        {10, odd_desc, "ff", R"("name":"odd","fields":{"v":255})"},
        {11, "/* a /*/ b */", "01", R"("name":"nested","fields":{"v":1})"},
        {20, "", "", R"("name":"heartbeat","fields":{})"},
        {100, "", "0102" "81828384" "3ff0000000000000" "0201" "feffffffffffffff" "0000803f",
         R"("name":"big","fields":{"a":258,"b":2172814212,"c":1,"d":258,"e":-2,"f":1})"},
        {101, "", "0102" "6c626c00" "0102", R"("name":"big_text","fields":{"n":258,"label":"lbl","tail":"0102"})"},
    };
}

// The records of a log file, as type, description and payload in hex.
std::vector<Expected> read_records(const std::string &path)
{
    std::vector<Expected> got;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << path << ": " << strerror(errno);
        return got;
    }
    vyrbinlog::Reader reader(fd);
    vyrbinlog::Record rec;
    vyrbinlog::Damage dmg;
    for (;;) {
        vyrbinlog::Reader::Item item = reader.next(&rec, &dmg);
        if (item != vyrbinlog::Reader::Item::record) {
            EXPECT_EQ(item, vyrbinlog::Reader::Item::end) << "damage or a read error at " << reader.position();
            break;
        }
        got.push_back({rec.type, std::string(reinterpret_cast<const char *>(rec.desc), rec.desc_len),
                       hex(rec.data, rec.data_len), ""});
    }
    close(fd);
    return got;
}

// The writer built as C or as C++.
class RoundTrip : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        ToolRun w = run_program(GetParam(), {log});
        ASSERT_EQ(w.status, 0) << w.err;
    }
    TempDir dir;
    const std::string log = dir.file("round_trip.vbl");
};

INSTANTIATE_TEST_SUITE_P(CAndCxx, RoundTrip, ::testing::Values(ROUND_TRIP_C, ROUND_TRIP_CXX),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.index == 0 ? "C" : "Cxx");
                         });

// Each record holds exactly the bytes the schema lays out for the values
// written, with its type's number and description; the pushes refused as
// too large left nothing.
TEST_P(RoundTrip, PayloadsAreLaidOutAsTheSchemaSays)
{
    std::vector<Expected> want = expected_records();
    std::vector<Expected> got = read_records(log);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("record " + std::to_string(i) + ": " + want[i].json.substr(0, 80));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].desc, want[i].desc);
        EXPECT_EQ(got[i].payload, want[i].payload);
    }
}

// dump --schema names each record of the schema's types and shows every
// field with the value written; the other schema's types stay raw.
TEST_P(RoundTrip, DumpWithTheSchemaShowsEveryFieldAsWritten)
{
    std::vector<Expected> want = expected_records();
    for (const char *schema : {"every_type.schema", "big_endian.schema"}) {
        SCOPED_TRACE(schema);
        bool big = std::string(schema) == "big_endian.schema";
        ToolRun d = run_tool({"dump", "--schema", std::string(VYRBINLOG_SCHEMA_DIR) + "/" + schema, "-o", "json", log});
        ASSERT_EQ(d.status, 0) << d.err;
        std::vector<std::string> got = lines(d.out);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE("record " + std::to_string(i) + ": " + got[i].substr(0, 200));
            size_t at = got[i].find(",\"name\":");
            if ((want[i].type >= kBigEndianTypes) != big) {
                EXPECT_EQ(at, std::string::npos);
                continue;
            }
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(got[i].substr(at + 1), want[i].json + "}");
        }
    }
}

class SchemaCommand : public ::testing::Test {
protected:
    std::string write_schema(const std::string &name, const std::string &text)
    {
        std::string path = dir.file(name);
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr || fputs(text.c_str(), f) < 0 || fclose(f) != 0)
            ADD_FAILURE() << path << ": " << strerror(errno);
        return path;
    }
    TempDir dir;
};

// The listing is the schema normalised: decimal numbers, the schema's
// escapes, one line per type, a byte-order suffix only against the default;
// read back, it lists the same.
TEST_F(SchemaCommand, ListsTheTypesAsANormalisedSchema)
{
    std::string path = write_schema("listed.schema",
                                    "# comment\n"
                                    "byteorder big\r\n"
                                    "\n"
                                    "type 0x10 desc \"a\\x41\\\"\\x7f\" spaced :  x u32be ,y u32le, # more\n"
                                    "        z char[3], w bytes[0x2]\n"
                                    "type 3 rest: t cstring, r string\n"
                                    "type 65535 none:\n");
    const std::string want = "byteorder big\n"
                             "type 16 desc \"aA\\\"\\x7f\" spaced: x u32, y u32le, z char[3], w bytes[2]  # 13 bytes\n"
                             "type 3 rest: t cstring, r string  # 1 byte or more\n"
                             "type 65535 none:  # 0 bytes\n";
    ToolRun r = run_tool({"schema", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    ToolRun again = run_tool({"schema", write_schema("listed-again.schema", r.out)});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, want);
}

// A schema with an error is an error naming its line and column, as with
// --schema, with or without --c-header; so is a file that cannot be read.
// The command line was right: no usage lines follow the message.
TEST_F(SchemaCommand, ErrorsNameTheLineAlone)
{
    std::string bad = write_schema("bad.schema", "type 7 temp: sensor u8\ntype 8 x: v u33\n");
    for (bool header : {false, true}) {
        std::vector<std::string> args = {"schema"};
        if (header)
            args.emplace_back("--c-header");
        args.push_back(bad);
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vyrbinlog: " + bad + ":2:13: unknown field type 'u33'\n");
        args.back() = dir.file("missing.schema");
        r = run_tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "vyrbinlog: " + args.back() + ": No such file or directory\n");
    }
}

// Names that C or C++ cannot take as parameters, or that would not read back
// as their own type, give no header, with the type's line; the schema itself
// is good, and lists.
TEST_F(SchemaCommand, RefusesAHeaderForNamesCOrCxxCannotTake)
{
    struct Case {
        const char *fields; // of "type 7 t: ..." on line 2
        const char *message;
    } cases[] = {
        {"int u8", "the field name 'int' of type 't' is a keyword of C or C++"},
        {"class u8", "the field name 'class' of type 't' is a keyword of C or C++"},
        {"and u8", "the field name 'and' of type 't' is a keyword of C or C++"},
        {"a u8, _x u8", "the field name '_x' of type 't' is reserved in C or C++ (a leading '_' or a \"__\")"},
        {"a__b u8", "the field name 'a__b' of type 't' is reserved in C or C++ (a leading '_' or a \"__\")"},
        {"VyrBinLog_p u8", "the field name 'VyrBinLog_p' of type 't' begins with 'vyrbinlog', as the header's own names do"},
        {"uint8_t u8", "the field name 'uint8_t' of type 't' is a name of the C library or of the header"},
        {"errno i32", "the field name 'errno' of type 't' is a name of the C library or of the header"},
        {"EINVAL i32", "the field name 'EINVAL' of type 't' is a name of the C library or of the header"},
        {"SIZE_MAX u64", "the field name 'SIZE_MAX' of type 't' is a name of the C library or of the header"},
        {"linux u8", "the field name 'linux' of type 't' is a name of the C library or of the header"},
        {"intptr_t u64", "the field name 'intptr_t' of type 't' is a name of the C library or of the header"},
        {"ptrdiff_t i64", "the field name 'ptrdiff_t' of type 't' is a name of the C library or of the header"},
        {"max_align_t u8", "the field name 'max_align_t' of type 't' is a name of the C library or of the header"},
        {"nullptr_t u8", "the field name 'nullptr_t' of type 't' is a name of the C library or of the header"},
        {"locale_t u8", "the field name 'locale_t' of type 't' is a name of the C library or of the header"},
        {"error_t i32", "the field name 'error_t' of type 't' is a name of the C library or of the header"},
        {"program_invocation_name cstring",
         "the field name 'program_invocation_name' of type 't' is a name of the C library or of the header"},
        {"uint_fast8_t u8", "the field name 'uint_fast8_t' of type 't' is a name of the C library or of the header"},
        {"body bytes[2], body_len u8, x u8, body_len2 u8, rest bytes",
         nullptr}, // fine: 'rest_len' is not a field
        {"body_len u16, body bytes", "the field 'body' of type 't' takes its size as 'body_len', which is also a field's name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        std::string path = write_schema("names.schema", std::string("type 1 ok: v u8\ntype 7 t: ") + c.fields + "\n");
        ToolRun listed = run_tool({"schema", path});
        EXPECT_EQ(listed.status, 0) << listed.err;
        ToolRun r = run_tool({"schema", "--c-header", path});
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vyrbinlog: " + path + ":2: " + c.message + "\n");
    }
}

// Type names become log_NAME: a keyword is fine there, a "__" is not. A type
// written without a description must not be taken by another of its number
// that matches the empty one.
TEST_F(SchemaCommand, RefusesAHeaderForTypesThatCannotBeWrittenAsThemselves)
{
    struct Case {
        const char *schema;
        const char *message; // null: a header is made
    } cases[] = {
        {"type 1 int: v u8\ntype 2 class:\n", nullptr},
        {"type 1 ok:\ntype 2 _t: v u8\n", "2: the type name '_t' makes log__t, a name reserved in C or C++ (a \"__\")"},
        {"type 1 a__b:\n", "1: the type name 'a__b' makes log_a__b, a name reserved in C or C++ (a \"__\")"},
        {"type 9 desc \"\" empty: v u8\ntype 9 other: v u8\n",
         "2: type 'other' is written without a description, which type 'empty' (line 1) matches: its records would "
         "read back as 'empty'"},
        {"type 9 desc \"x\" named: v u8\ntype 9 other: v u8\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.schema);
        std::string path = write_schema("types.schema", c.schema);
        ToolRun r = run_tool({"schema", "--c-header", path});
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("#endif"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(lines(r.err).at(0), "vyrbinlog: " + path + ":" + c.message);
    }
}

// The include guard comes from the file's name, made a macro name, and the
// hash of the schema as listed: two schemas of one name have two guards, and
// one schema has one whatever its comments and spacing. The helpers have a
// guard of their own, shared by every schema's header.
TEST_F(SchemaCommand, HeaderGuardsFollowTheFileNameAndTheSchema)
{
    auto guard = [](const std::string &header) {
        size_t at = header.find("#ifndef VYRBINLOG_SCHEMA_");
        return at == std::string::npos ? std::string() : header.substr(at + 8, header.find('\n', at) - at - 8);
    };
    std::string path = write_schema("my-app.v2.schema", "type 1 t: v u8\n");
    ToolRun r = run_tool({"schema", "--c-header", path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string g = guard(r.out);
    EXPECT_EQ(g.substr(0, 34), "VYRBINLOG_SCHEMA_MY_APP_V2_SCHEMA_") << g;
    EXPECT_EQ(g.size(), 34u + 16 + 2) << g;
    EXPECT_NE(r.out.find("#ifndef " + g + "\n#define " + g + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("#ifndef VYRBINLOG_SCHEMA_HELPERS_1\n"), std::string::npos);
    EXPECT_NE(r.out.find("static inline int log_t(uint8_t v)\n"), std::string::npos);

    std::string same = write_schema("my-app.v2.schema", "# the same types\nbyteorder little\ntype 0x1 t :v u8\n");
    EXPECT_EQ(guard(run_tool({"schema", "--c-header", same}).out), g);
    std::string other = write_schema("my-app.v2.schema", "type 1 t: v u16\n");
    std::string g2 = guard(run_tool({"schema", "--c-header", other}).out);
    EXPECT_EQ(g2.substr(0, 34), g.substr(0, 34));
    EXPECT_NE(g2, g);
}

} // namespace
