// The vyrbinlog tool with a type schema, run as a real process: records
// decoded into named fields in both formats, payloads that do not fit shown
// raw with the reason, every way dump prints records, stats by type name
// with mismatch counts, the schema from the environment, and schema errors.
#include "log_fixture.h"
#include "test_util.h"
#include "tool_run.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <poll.h>
#include <sys/wait.h>

namespace vyrtest {
namespace {

// ---- A JSON checker ----

// Whether s is one JSON value (RFC 8259) and nothing else. Recursive, as
// the grammar is; the lines checked nest two deep.
// NOLINTBEGIN(misc-no-recursion)
class JsonCheck {
public:
    // Holds when one value is read from the start and the position then stands at the end of s, so
    // `{}x` fails on its tail. No method skips blanks: `{"a": 1}` fails at the space, which suits
    // lines written without any.
    static bool valid(const std::string &s)
    {
        JsonCheck c(s);
        return c.value() && c.i_ == s.size();
    }

private:
    // Keeps a reference, not a copy, so s must outlive the object; valid() uses it within a single
    // call.
    explicit JsonCheck(const std::string &s) : s_(s) {}
    // The bound is tested first, so at the end of the text no character matches and callers need
    // no check of their own.
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    // Moves on a match and stays put otherwise. The callers rely on this to try one alternative
    // after another from the same place.
    bool eat(char c)
    {
        if (!at(c))
            return false;
        i_++;
        return true;
    }
    // compare() cuts its range at the end of the text, so a short rest just differs. What follows
    // the word is not looked at: `truex` passes here and fails in the caller, which finds neither
    // a comma, a closing bracket nor the end.
    bool word(const char *w)
    {
        size_t n = strlen(w);
        if (s_.compare(i_, n, w) != 0)
            return false;
        i_ += n;
        return true;
    }
    // Wants at least one digit; false means that nothing was consumed.
    bool digits()
    {
        size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
            i_++;
        return i_ > from;
    }
    bool number()
    {
        // The sign is optional, so the result of eat() does not matter.
        eat('-');
        // A leading zero stands alone, as JSON demands: of `012` this takes the 0, and the caller
        // then fails on the 1. Trying eat('0') before digits() is what makes the difference.
        if (!eat('0') && !digits())
            return false;
        // A point must be followed by digits: `1.` is refused, while `1` goes on to the exponent
        // check.
        if (eat('.') && !digits())
            return false;
        if (at('e') || at('E')) {
            i_++;
            // Takes one sign at most: `1e+300` and `5e-324` pass, and `1e+-3` fails in digits() at
            // the minus.
            if (!eat('+'))
                eat('-');
            return digits();
        }
        return true;
    }
    bool string()
    {
        if (!eat('"'))
            return false;
        while (i_ < s_.size() && s_[i_] != '"') {
            // As plain char, bytes from 0x80 up may be negative and would be taken for control
            // characters below 0x20. As unsigned they pass, so UTF-8 text is accepted; whether it
            // is well formed is not checked here.
            auto c = static_cast<unsigned char>(s_[i_++]);
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (i_ >= s_.size())
                return false;
            // The character after a backslash is consumed here, so an escaped quote does not end
            // the string in the loop condition.
            char e = s_[i_++];
            if (e == 'u') {
                // i_ advances together with k, so exactly four hex digits are consumed, and the
                // bound is tested before each is read.
                for (int k = 0; k < 4; k++, i_++)
                    if (i_ >= s_.size() || isxdigit(static_cast<unsigned char>(s_[i_])) == 0)
                        return false;
            } else if (strchr("\"\\/bfnrt", e) == nullptr) {
                return false;
            }
        }
        // The loop stops at a quote or at the end of the text; this tells the two apart, so an
        // unclosed string fails.
        return eat('"');
    }
    // value() has already consumed the opening brace.
    bool object()
    {
        // The empty object needs its own exit because the loop below demands a member each time
        // round. That is also why `{"a":1,}` fails: after the comma string() finds no quote.
        if (eat('}'))
            return true;
        do {
            if (!string() || !eat(':') || !value())
                return false;
        } while (eat(','));
        return eat('}');
    }
    // Works as object() does, with the opening bracket consumed by value(): `[]` leaves at once,
    // and after a comma another value must come.
    bool array()
    {
        if (eat(']'))
            return true;
        do {
            if (!value())
                return false;
        } while (eat(','));
        return eat(']');
    }
    // The next character picks the rule. The number comes last because it needs no lookahead:
    // whatever fits nothing else, the end of the text included, fails there.
    bool value()
    {
        if (eat('{'))
            return object();
        if (eat('['))
            return array();
        if (at('"'))
            return string();
        if (word("true") || word("false") || word("null"))
            return true;
        return number();
    }

    const std::string &s_;
    // Position of the next unread byte. Each step forward follows a bounds check, so it never
    // passes s_.size(), which word() depends on, as compare() throws for a start beyond the end.
    size_t i_ = 0;
};
// NOLINTEND(misc-no-recursion)

// jq's exit status on the file, or 127 when jq is not installed.
int run_jq(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens its files before it replaces its descriptors. Failing here exits with
        // 126, not 127, so it is not mistaken for a missing jq.
        int in = open(path.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        if (in < 0 || null < 0)
            _exit(126);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        // The program `.` copies its input, and jq reads a whole stream of values, so one run
        // covers all lines of the file. With -e the exit status also depends on the last value:
        // null or false count as failure.
        execlp("jq", "jq", "-e", ".", static_cast<char *>(nullptr));
        // Reached when exec fails, as it does when there is no jq in PATH.
        _exit(127);
    }
    int st = 0;
    // A failed fork, a failed wait or a jq ended by a signal gives -1. That differs from 127, so
    // expect_json_lines() reports it instead of passing over it.
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// Every line parses as JSON: with the checker above, and with jq when it
// is installed.
void expect_json_lines(const std::string &out, const std::string &dir)
{
    for (const std::string &l : lines(out))
        EXPECT_TRUE(JsonCheck::valid(l)) << l;
    // The name is the same for each call, so a later call in the same test overwrites the earlier
    // input.
    std::string path = dir + "/jq-input.json";
    write_file(path, Bytes(out.begin(), out.end()));
    int status = run_jq(path);
    // Without jq the test still stands on JsonCheck alone, so jq is no requirement for running it.
    if (status != 127) {
        EXPECT_EQ(status, 0) << "jq rejects:\n" << out;
    }
}

// ---- Payloads ----

std::string le(uint64_t v, size_t n)
{
    // The low n bytes of v, lowest first: le(0x8000, 2) gives 00 80. Bytes of v above n are
    // dropped. n may be 8 at most, as a shift of a 64-bit value by 64 or more is undefined.
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// The low n bytes of v, highest first: be(0x01020304, 4) gives 01 02 03 04. The loop tests i
// before it decrements, since an unsigned i can never be below zero. The limit of 8 for n holds
// here too.
std::string be(uint64_t v, size_t n)
{
    std::string s;
    for (size_t i = n; i-- > 0;)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// Copies the bit pattern instead of converting the value: 21.5f is 0x41ac0000 and gives 00 00 ac
// 41. memcpy is the defined way to do this, where reading through a cast pointer would break the
// aliasing rules.
std::string f32le(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return le(bits, 4);
}

// As f32le() with the eight bytes of a double, which keeps infinities and the smallest denormal
// bit for bit.
std::string f64le(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return le(bits, 8);
}

// The length is given because the payloads hold NUL bytes, at which a string made from the pointer
// alone would end. n must count the literal's bytes exactly: more would read past it, fewer would
// test another payload.
std::string bin(const char *s, size_t n)
{
    return std::string(s, n);
}

// Every field type, a file-wide little-endian default with big-endian
// overrides, types matched by description and a type without fields.
const char kSchema[] =
    "# test schema\n"
    "type 1 ints: a i8, b i16, c i32, d i64, e u8, f u16, g u32, h u64\n"
    "type 2 floats: x f32, y f64\n"
    "type 3 flags: on bool, off bool\n"
    "type 4 texts: tag char[6], name cstring, rest string\n"
    "type 5 blob: head bytes[2], rest bytes\n"
    "type 6 order: big u32be, little u32le, f f32be, d f64be\n"
    "type 9 desc \"pump\" motor: id u8, rpm u16\n"
    "type 9 motor_other: raw bytes\n"
    "type 20 heartbeat:\n";

// Each test gets a fresh directory and its own copy of kSchema there. Tests that need a run
// without the schema, with another one or with several files call run_tool() directly instead of
// dump().
class ToolSchemaTest : public ToolFixture {
protected:
    // Runs before each test body, so `schema` is a valid path whenever dump() is called.
    void SetUp() override { schema = write_text("types.schema", kSchema); }

    std::string write_text(const std::string &name, const std::string &text)
    {
        return write_log(name, Bytes(text.begin(), text.end()));
    }
    // Runs dump on path with the schema and the given options; each line
    // is expected to parse in JSON output.
    ToolRun dump(const std::vector<std::string> &opts, const std::string &path)
    {
        // The options stand between the schema and the path, which comes last. Naming the schema
        // on the command line makes the run independent of VYRBINLOG_SCHEMA, since the option wins
        // over the variable.
        std::vector<std::string> args = {"dump", "--schema", schema};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(path);
        ToolRun r = run_tool(args);
        // Looks for "json" as an argument of its own. A test has to pass {"-o", "json"} as two
        // strings, or the lines are not checked here.
        if (std::find(opts.begin(), opts.end(), "json") != opts.end())
            expect_json_lines(r.out, dir.path());
        return r;
    }

    // The path of the schema file, not its text.
    std::string schema;
};

// The short line after "mono N ", and the JSON line after the keys that
// every record has (from the one after data/data_text to the end).
std::string short_tail(const std::string &line)
{
    // Cuts at the first " type " and keeps the word: "@0 ... mono 5 type 20 heartbeat" becomes
    // "type 20 heartbeat". A line without it, such as one for damage, comes back whole, so a
    // failed comparison shows all of it.
    size_t at = line.find(" type ");
    return at == std::string::npos ? line : line.substr(at + 1);
}

std::string json_tail(const std::string &line)
{
    // The first match is the type's name, which stands before the fields, so the field of type 4
    // that is itself called "name" does not disturb it. A line without the key gets a prefix that
    // no expected text has, and the failure then shows the line.
    size_t at = line.find(",\"name\":");
    return at == std::string::npos ? "(no name) " + line : line.substr(at + 1);
}

// ---- Decoded records ----

TEST_F(ToolSchemaTest, EachFieldTypeDecodesInBothFormats)
{
    // Kept in a signed variable and cast to uint64_t for le(), which leaves the two's complement
    // bits as they are.
    const int64_t i64_min = std::numeric_limits<int64_t>::min();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // An ints payload is 30 bytes, 15 for a to d and 15 for e to h, hence the 15 zero bytes that
    // end its third row. A texts payload is six bytes of tag, then name up to its NUL, then rest.
    // In the order row just the fields marked be are written with the high byte first; c0 35 and
    // six zero bytes are -21 as a double.
    const struct {
        unsigned type;
        std::string desc;
        std::string data;
        std::string short_want; // from "type N"
        std::string json_want;  // from "name"
    } cases[] = {
        // Integers at their limits, two's complement and unsigned.
        {1, "", le(0x80, 1) + le(0x8000, 2) + le(0x80000000, 4) + le(static_cast<uint64_t>(i64_min), 8) +
                    le(0xff, 1) + le(0xffff, 2) + le(0xffffffff, 4) + le(UINT64_MAX, 8),
         "type 1 ints a=-128 b=-32768 c=-2147483648 d=-9223372036854775808 e=255 f=65535 g=4294967295 "
         "h=18446744073709551615",
         "\"name\":\"ints\",\"fields\":{\"a\":-128,\"b\":-32768,\"c\":-2147483648,\"d\":-9223372036854775808,"
         "\"e\":255,\"f\":65535,\"g\":4294967295,\"h\":18446744073709551615}}"},
        {1, "", le(0x7f, 1) + le(0x7fff, 2) + le(0x7fffffff, 4) + le(INT64_MAX, 8) + le(0, 1) + le(1, 2) +
                    le(0, 4) + le(1, 8),
         "type 1 ints a=127 b=32767 c=2147483647 d=9223372036854775807 e=0 f=1 g=0 h=1",
         "\"name\":\"ints\",\"fields\":{\"a\":127,\"b\":32767,\"c\":2147483647,\"d\":9223372036854775807,"
         "\"e\":0,\"f\":1,\"g\":0,\"h\":1}}"},
        {1, "", le(0xff, 1) + le(0xffff, 2) + le(0xffffffff, 4) + le(UINT64_MAX, 8) + std::string(15, '\0'),
         "type 1 ints a=-1 b=-1 c=-1 d=-1 e=0 f=0 g=0 h=0",
         "\"name\":\"ints\",\"fields\":{\"a\":-1,\"b\":-1,\"c\":-1,\"d\":-1,\"e\":0,\"f\":0,\"g\":0,\"h\":0}}"},
        // Floats: the shortest text that reads back, whole numbers in
        // plain digits, NaN and infinities as words.
        {2, "", f32le(21.5f) + f64le(0.1), "type 2 floats x=21.5 y=0.1",
         "\"name\":\"floats\",\"fields\":{\"x\":21.5,\"y\":0.1}}"},
        {2, "", f32le(nan) + f64le(-inf), "type 2 floats x=nan y=-inf",
         "\"name\":\"floats\",\"fields\":{\"x\":\"nan\",\"y\":\"-inf\"}}"},
        {2, "", f32le(std::numeric_limits<float>::infinity()) + f64le(0.1 + 0.2),
         "type 2 floats x=inf y=0.30000000000000004",
         "\"name\":\"floats\",\"fields\":{\"x\":\"inf\",\"y\":0.30000000000000004}}"},
        {2, "", f32le(20.0f) + f64le(1e300), "type 2 floats x=20 y=1e+300",
         "\"name\":\"floats\",\"fields\":{\"x\":20,\"y\":1e+300}}"},
        {2, "", f32le(0.1f) + f64le(-2.5e-10), "type 2 floats x=0.1 y=-2.5e-10",
         "\"name\":\"floats\",\"fields\":{\"x\":0.1,\"y\":-2.5e-10}}"},
        {2, "", f32le(std::numeric_limits<float>::max()) + f64le(std::numeric_limits<double>::denorm_min()),
         "type 2 floats x=3.4028235e+38 y=5e-324",
         "\"name\":\"floats\",\"fields\":{\"x\":3.4028235e+38,\"y\":5e-324}}"},
        {2, "", f32le(16777216.0f) + f64le(123456789012.0), "type 2 floats x=16777216 y=123456789012",
         "\"name\":\"floats\",\"fields\":{\"x\":16777216,\"y\":123456789012}}"},
        {3, "", bin("\x01\x00", 2), "type 3 flags on=true off=false",
         "\"name\":\"flags\",\"fields\":{\"on\":true,\"off\":false}}"},
        // Text: char[N] without its padding, cstring without its NUL,
        // string the rest; in the short format escaped as a description
        // is, hex when not text; in JSON escaped as a file name is.
        {4, "", bin("ab\0\0\0\0x y\0", 10) + "say \"hi\"\n",
         "type 4 texts tag=\"ab\" name=\"x y\" rest=\"say \\\"hi\\\"\\n\"",
         "\"name\":\"texts\",\"fields\":{\"tag\":\"ab\",\"name\":\"x y\",\"rest\":\"say \\\"hi\\\"\\u000a\"}}"},
        {4, "", bin("q\0\0\0\0\0\0", 7) + "a long \"quoted\" text \\ and more",
         "type 4 texts tag=\"q\" name=\"\" rest=\"a long \\\"quoted\\\" text \\\\ and more\"",
         "\"name\":\"texts\",\"fields\":{\"tag\":\"q\",\"name\":\"\",\"rest\":\"a long \\\"quoted\\\" text \\\\ and "
         "more\"}}"},
        {4, "", bin("abcdef\0", 7), "type 4 texts tag=\"abcdef\" name=\"\" rest=\"\"",
         "\"name\":\"texts\",\"fields\":{\"tag\":\"abcdef\",\"name\":\"\",\"rest\":\"\"}}"},
        {4, "", bin("\0\0\0\0\0\0\x1b[\0\x01\x7f", 11), "type 4 texts tag=\"\" name=1b5b rest=017f",
         "\"name\":\"texts\",\"fields\":{\"tag\":\"\",\"name\":\"\\u001b[\",\"rest\":\"\\u0001\\u007f\"}}"},
        {4, "", bin("\xc3\xa9t\xc3\xa9\0\0", 6) + bin("\0", 1) + "\xe2\x82\xac",
         "type 4 texts tag=\"\xc3\xa9t\xc3\xa9\" name=\"\" rest=\"\xe2\x82\xac\"",
         "\"name\":\"texts\",\"fields\":{\"tag\":\"\xc3\xa9t\xc3\xa9\",\"name\":\"\",\"rest\":\"\xe2\x82\xac\"}}"},
        // Bytes in hex, text or not.
        {5, "", bin("\x0a\x0b\xff\x00" "AB", 6), "type 5 blob head=0a0b rest=ff004142",
         "\"name\":\"blob\",\"fields\":{\"head\":\"0a0b\",\"rest\":\"ff004142\"}}"},
        {5, "", "hi", "type 5 blob head=6869 rest=", "\"name\":\"blob\",\"fields\":{\"head\":\"6869\",\"rest\":\"\"}}"},
        // Byte order: a field's own over the default.
        {6, "", be(0x01020304, 4) + le(0x01020304, 4) + bin("\x41\xac\x00\x00", 4) + be(0xc035000000000000, 8),
         "type 6 order big=16909060 little=16909060 f=21.5 d=-21",
         "\"name\":\"order\",\"fields\":{\"big\":16909060,\"little\":16909060,\"f\":21.5,\"d\":-21}}"},
        // By description: the definition that names it shows no desc; the
        // one for any other description shows the record's when not empty.
        {9, "pump", bin("\x07\xe8\x03", 3), "type 9 motor id=7 rpm=1000",
         "\"name\":\"motor\",\"fields\":{\"id\":7,\"rpm\":1000}}"},
        {9, "fan", bin("\xaa", 1), "type 9 motor_other desc \"fan\" raw=aa",
         "\"name\":\"motor_other\",\"fields\":{\"raw\":\"aa\"}}"},
        {9, "", bin("\x07\xe8\x03", 3), "type 9 motor_other raw=07e803",
         "\"name\":\"motor_other\",\"fields\":{\"raw\":\"07e803\"}}"},
        {9, "pum", "", "type 9 motor_other desc \"pum\" raw=", "\"name\":\"motor_other\",\"fields\":{\"raw\":\"\"}}"},
        {20, "", "", "type 20 heartbeat", "\"name\":\"heartbeat\",\"fields\":{}}"},
        {20, "tick", "", "type 20 heartbeat desc \"tick\"", "\"name\":\"heartbeat\",\"fields\":{}}"},
    };
    // All cases go into one log, so that record i is line i of each output. They share one time,
    // 1700000000123 ms, which is the 22:13:20.123 expected below.
    LogBuilder b;
    for (const auto &c : cases)
        b.add(c.type, c.desc, c.data, 5, 1700000000123ULL);
    std::string path = write_log("fields.vbl", b.bytes);

    ToolRun text = dump({}, path);
    ToolRun json = dump({"-o", "json"}, path);
    // The same log without the schema, as the base that the decoded lines must extend.
    ToolRun raw = run_tool({"dump", "-o", "json", path});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(json.status, 0) << json.err;
    Lines tl = lines(text.out), jl = lines(json.out), rl = lines(raw.out);
    // The counts must agree before the loop indexes the three lists side by side, so these are
    // ASSERTs and end the test.
    ASSERT_EQ(tl.size(), std::size(cases));
    ASSERT_EQ(jl.size(), std::size(cases));
    ASSERT_EQ(rl.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].short_want);
        // b.offsets[i] is the position in the log at which record i starts, so the whole line is
        // compared, not just its tail.
        EXPECT_EQ(tl[i], "@" + std::to_string(b.offsets[i]) + " 2023-11-14T22:13:20.123Z mono 5 " + cases[i].short_want);
        EXPECT_EQ(json_tail(jl[i]), cases[i].json_want);
        // The keys of the line without a schema come first, unchanged.
        EXPECT_EQ(jl[i].substr(0, rl[i].size() - 1) + "}", rl[i]);
    }
}

TEST_F(ToolSchemaTest, TypesTheSchemaDoesNotDefineAreShownAsWithout)
{
    LogBuilder b;
    // kSchema defines neither type. 10 begins with the digit of type 1, so matching a number by
    // its prefix would show up here.
    b.add(77, "x", "raw", 1, 1700000000000ULL).add(10, "", bin("\x01\x02", 2), 2, 1700000000001ULL);
    std::string path = write_log("other.vbl", b.bytes);
    for (const char *format : {"short", "json"}) {
        ToolRun with = dump({"-o", format}, path);
        ToolRun without = run_tool({"dump", "-o", format, path});
        EXPECT_EQ(with.status, 0);
        EXPECT_EQ(with.out, without.out) << format;
        // Equal outputs could still both carry a name, so its absence is checked separately.
        EXPECT_EQ(with.out.find("name"), std::string::npos) << with.out;
    }
}

TEST_F(ToolSchemaTest, MaxBytesCutsEachTextOrBytesField)
{
    LogBuilder b;
    // The payloads put fields just over, at and under a limit of 3: tag has 4 bytes, name 3, rest
    // 4 bytes in two characters; then head 2 and rest 3; then 30 bytes of integers.
    b.add(4, "", bin("abcd\0\0xyz\0", 10) + "\xc3\xa9\xc3\xa9", 1, 1700000000000ULL)
        .add(5, "", bin("\x01\x02\x03\x04\x05", 5), 2, 1700000000000ULL)
        .add(1, "", std::string(15, '\xff') + std::string(15, '\x7f'), 3, 1700000000000ULL);
    std::string path = write_log("cut.vbl", b.bytes);
    ToolRun r = dump({"--max-bytes", "3"}, path);
    EXPECT_EQ(r.status, 0);
    Lines l = lines(r.out);
    ASSERT_EQ(l.size(), 3u);
    // name is exactly 3 bytes and gets no mark. In rest a cut after 3 bytes would split the second
    // character, so it falls back to 2, one whole character, and 2 bytes are counted as left out.
    EXPECT_EQ(short_tail(l[0]),
              "type 4 texts tag=\"abc\"... (+1 byte) name=\"xyz\" rest=\"\xc3\xa9\"... (+2 bytes)");
    // The limit holds for each field by itself: 2 and 3 bytes are both shown in full, although the
    // record has 5.
    EXPECT_EQ(short_tail(l[1]), "type 5 blob head=0102 rest=030405");
    // Numbers are never cut.
    EXPECT_EQ(short_tail(l[2]), "type 1 ints a=-1 b=-1 c=-1 d=-1 e=127 f=32639 g=2139062143 h=9187201950435737471");

    // With a limit of 1 both fields of the blob are cut, and each counts its own remainder: 2 - 1
    // and 3 - 1.
    ToolRun one = dump({"--max-bytes", "1"}, path);
    EXPECT_EQ(short_tail(lines(one.out)[1]), "type 5 blob head=01... (+1 byte) rest=03... (+2 bytes)");
    // JSON shows every byte, as it does without a schema.
    ToolRun json = dump({"--max-bytes", "1", "-o", "json"}, path);
    EXPECT_EQ(json_tail(lines(json.out)[1]), "\"name\":\"blob\",\"fields\":{\"head\":\"0102\",\"rest\":\"030405\"}}");
}

// ---- Payloads that do not fit ----

TEST_F(ToolSchemaTest, MisfitsAreShownRawWithTheReason)
{
    // Sizes decide most of the first rows: floats needs 12 bytes and gets 3, motor needs 3 and
    // gets 4, heartbeat has no fields and gets 1. "abcdefxyz" fills tag with six bytes and leaves
    // "xyz" without a NUL for name, while "abc" does not even fill tag. In the bad-pad row a
    // letter follows the first NUL of tag.
    const struct {
        unsigned type;
        std::string desc;
        std::string data;
        // The word expected after misfit= and as the value of the JSON key.
        const char *why;
    } cases[] = {
        {2, "", bin("\x01\x02\x03", 3), "short"},
        {1, "", "", "short"},
        {3, "", bin("\x01\x00\x00", 3), "long"},
        {20, "", "x", "long"},
        {9, "pump", bin("\x01\x02\x03\x04", 4), "long"},
        {4, "", "abcdefxyz", "no-nul"},
        {4, "", "abc", "short"},
        {3, "", bin("\x02\x00", 2), "bad-bool"},
        {3, "", bin("\x01\xff", 2), "bad-bool"},
        {4, "", bin("a\0b\0\0\0\0", 7), "bad-pad"},
        // Text that is not UTF-8 would print as other characters: E9 is
        // not U+00E9 (that is C3 A9), and surrogates, code points above
        // U+10FFFF, overlong forms and cut sequences are no characters.
        {4, "", bin("\xe9t\xe9\0\0\0\0", 7), "bad-utf8"},
        {4, "", bin("\0\0\0\0\0\0\xed\xa0\x80\0", 10), "bad-utf8"},
        {4, "", bin("\0\0\0\0\0\0\0\xf4\x90\x80\x80", 11), "bad-utf8"},
        {4, "", bin("\0\0\0\0\0\0\0\xc0\xaf", 9), "bad-utf8"},
        {4, "", bin("\0\0\0\0\0\0\0a\xc3", 9), "bad-utf8"},
    };
    LogBuilder b;
    for (const auto &c : cases)
        b.add(c.type, c.desc, c.data, 1, 1700000000000ULL);
    std::string path = write_log("misfit.vbl", b.bytes);
    // Runs parallel to cases, one name for each row in the same order, so a row added or moved
    // there needs the same change here.
    const char *names[] = {"floats", "ints",  "flags", "heartbeat", "motor", "texts", "texts", "flags",
                           "flags",  "texts", "texts", "texts",     "texts", "texts", "texts"};

    ToolRun text = dump({}, path);
    ToolRun json = dump({"-o", "json"}, path);
    // The exit status stays 0 although not one record of the log fits its type.
    EXPECT_EQ(text.status, 0) << "a misfit is not damage";
    EXPECT_EQ(json.status, 0);
    Lines tl = lines(text.out), jl = lines(json.out);
    // The expected lines are built from the tool's own output without a schema, so this test does
    // not depend on how raw data is printed.
    Lines raw_text = lines(run_tool({"dump", path}).out);
    Lines raw_json = lines(run_tool({"dump", "-o", "json", path}).out);
    ASSERT_EQ(tl.size(), std::size(cases));
    ASSERT_EQ(jl.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        // The raw line with the name after the type number and the reason
        // at the end.
        std::string want = raw_text[i];
        std::string type = " type " + std::to_string(cases[i].type);
        // Puts the name right behind the number: "type 2 desc" becomes "type 2 floats desc". The
        // search takes the first " type N" in the line, which stands before the description and
        // the data.
        want.insert(want.find(type) + type.size(), std::string(" ") + names[i]);
        EXPECT_EQ(tl[i], want + " misfit=" + cases[i].why);
        // Drops the closing brace so that the two further keys can follow the raw ones.
        std::string raw = raw_json[i].substr(0, raw_json[i].size() - 1);
        EXPECT_EQ(jl[i], raw + ",\"name\":\"" + names[i] + "\",\"misfit\":\"" + cases[i].why + "\"}");
    }
}

// U+2028 and U+2029 end lines for JavaScript and for splitters such as
// Python's splitlines(): every JSON string writes them as escapes, in the
// record's text keys, in decoded text and in file names.
TEST_F(ToolSchemaTest, JsonEscapesLineAndParagraphSeparators)
{
    // The UTF-8 bytes of U+2028 and U+2029.
    const std::string ls = "\xe2\x80\xa8", ps = "\xe2\x80\xa9";
    LogBuilder b;
    // kSchema has no type 30, so this record keeps its text keys and shows the separators in
    // desc_text and data_text; the next record shows them in decoded fields.
    b.add(30, "a" + ls + "b", "long text " + ps + " after eight bytes " + ls, 1, 1700000000000ULL);
    b.add(4, ls, bin("ab\0\0\0\0", 6) + ps + bin("\0", 1) + "\t" + ls, 2, 1700000000000ULL);
    std::string one = write_log("one" + ls + ".vbl", b.bytes);
    LogBuilder c;
    c.add(3, "", bin("\x01\x00", 2), 3, 1700000000000ULL);
    // The quotes in this name check that the ordinary escapes still work next to the new ones.
    // Giving two files is what makes the tool add a "file" key to each line.
    std::string two = write_log("two" + ps + "\"q\".vbl", c.bytes);
    ToolRun r = run_tool({"dump", "--schema", schema, "-o", "json", one, two});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_json_lines(r.out, dir.path());
    // Searches the entire output for the unescaped bytes, so a separator written raw in some other
    // key is found as well.
    EXPECT_EQ(r.out.find(ls), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(ps), std::string::npos) << r.out;
    Lines l = lines(r.out);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2].substr(l[2].find(",\"file\"")), ",\"file\":\"" + dir.path() + "/two\\u2029\\\"q\\\".vbl\"}");
    // Ends with the brace, so the matches below also require the file to be the last key.
    const std::string file = ",\"file\":\"" + dir.path() + "/one\\u2028.vbl\"}";
    EXPECT_NE(l[0].find(",\"desc_text\":\"a\\u2028b\",\"data_text\":\"long text \\u2029 after eight bytes "
                        "\\u2028\"" + file), std::string::npos) << l[0];
    EXPECT_NE(l[1].find(",\"desc_text\":\"\\u2028\",\"name\":\"texts\",\"fields\":{\"tag\":\"ab\","
                        "\"name\":\"\\u2029\",\"rest\":\"\\u0009\\u2028\"}" + file), std::string::npos) << l[1];
}

// A file name that is not UTF-8 is not written as a string, which would
// read as other bytes (E9 as U+00E9, the name "\xc3\xa9"): the key is
// "file_hex" and the name's bytes are in hex. A UTF-8 name, control
// characters and all, stays "file".
TEST_F(ToolSchemaTest, JsonFileNamesThatAreNotUtf8AreInHex)
{
    LogBuilder b;
    b.add(3, "", bin("\x01\x00", 2), 1, 1700000000000ULL);
    // Linux file names are plain bytes, so the lone E9 is a legal name. Both files hold the same
    // record, and just the names differ.
    std::string latin = write_log("caf\xe9.vbl", b.bytes);
    std::string utf8 = write_log("caf\xc3\xa9\x01.vbl", b.bytes);
    // Takes the whole path, directory included, as the tool does. The bytes are read as unsigned
    // so that c >> 4 stays within 0 to 15; a negative char would index before the table.
    auto hex = [](const std::string &s) {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (unsigned char c : s)
            h += std::string{digits[c >> 4], digits[c & 15]};
        return h;
    };
    for (bool with_schema : {false, true}) {
        SCOPED_TRACE(with_schema ? "with the schema" : "without a schema");
        std::vector<std::string> args = {"dump", "-o", "json", latin, utf8};
        // Goes in behind the command word: dump --schema PATH -o json and then the two files.
        if (with_schema)
            args.insert(args.begin() + 1, {"--schema", schema});
        ToolRun r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_json_lines(r.out, dir.path());
        Lines l = lines(r.out);
        ASSERT_EQ(l.size(), 2u);
        // The search text leaves out the end of the key, so it finds "file" as well as "file_hex",
        // and a wrong key shows up as a readable difference.
        EXPECT_EQ(l[0].substr(l[0].find(",\"file")), ",\"file_hex\":\"" + hex(latin) + "\"}");
        EXPECT_EQ(l[1].substr(l[1].find(",\"file")), ",\"file\":\"" + dir.path() + "/caf\xc3\xa9\\u0001.vbl\"}");
    }
    // check and boots name their files the same way.
    ToolRun check = run_tool({"check", "-o", "json", latin, utf8});
    expect_json_lines(check.out, dir.path());
    Lines cl = lines(check.out);
    // At least two, because check may print further lines after those of the two files.
    ASSERT_GE(cl.size(), 2u);
    // rfind() with position 0 can match at the start only, so this tests a prefix and leaves the
    // counts after it open.
    EXPECT_EQ(cl[0].rfind("{\"file_hex\":\"" + hex(latin) + "\",\"records\":", 0), 0u) << cl[0];
    EXPECT_EQ(cl[1].rfind("{\"file\":\"" + dir.path() + "/caf\xc3\xa9\\u0001.vbl\",\"records\":", 0), 0u) << cl[1];
    ToolRun boots = run_tool({"boots", "-o", "json", latin});
    expect_json_lines(boots.out, dir.path());
    // With a single log the first and the last file of the boot are the same, so both keys must
    // hold the same hex.
    EXPECT_NE(boots.out.find(",\"first_file_hex\":\"" + hex(latin) + "\",\"first_offset\":"), std::string::npos)
        << boots.out;
    EXPECT_NE(boots.out.find(",\"last_file_hex\":\"" + hex(latin) + "\",\"last_offset\":"), std::string::npos)
        << boots.out;
}

// Text that is UTF-8 is written as such in JSON, whatever control
// characters it holds; each control (C0, DEL, and C1: the two bytes C2 80 to
// C2 9F) is written \u00XX of its code point. Decoded text and the file
// names of dump, check and boots alike.
TEST_F(ToolSchemaTest, JsonWritesUtf8AsItIsWithControlsEscaped)
{
    // Each text is used twice, as the end of a payload and as part of a file name. It must
    // therefore hold neither a slash nor a NUL.
    const struct Case {
        std::string text;
        std::string json;
    } cases[] = {
        {"\xc3\xa9\xc2\x85", "\xc3\xa9\\u0085"},
        {"\xc2\x80", "\\u0080"},
        {"\xc2\x9f" "x", "\\u009fx"},
        {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"}, // U+00A0, U+00BF: past the controls
        {"a\x01\xc2\x9b[31m", "a\\u0001\\u009b[31m"},
        {"\x7f\xc2\x85\t", "\\u007f\\u0085\\u0009"},
        {"\xf0\x9f\x98\x80\xc2\x8d\xe2\x82\xac", "\xf0\x9f\x98\x80\\u008d\xe2\x82\xac"},
        {"\xe2\x80\xa8\xc2\x85", "\\u2028\\u0085"},
        {"\"q\\\xc2\x85", "\\\"q\\\\\\u0085"},
        {"long text, past sixteen bytes \xc2\x85", "long text, past sixteen bytes \\u0085"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        LogBuilder b;
        // The seven bytes are tag with its padding and the NUL of an empty name, so c.text becomes
        // the whole of rest.
        b.add(4, "", bin("ab\0\0\0\0\0", 7) + c.text, 1, 1700000000000ULL);
        std::string path = write_log(c.text + ".vbl", b.bytes);
        // A second file, there so that the lines carry the "file" key; the line of this one is not
        // looked at.
        std::string other = write_log("other.vbl", b.bytes);
        const std::string file = dir.path() + "/" + c.json + ".vbl";
        ToolRun r = run_tool({"dump", "--schema", schema, "-o", "json", path, other});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_json_lines(r.out, dir.path());
        Lines l = lines(r.out);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(json_tail(l[0]), "\"name\":\"texts\",\"fields\":{\"tag\":\"ab\",\"name\":\"\",\"rest\":\"" + c.json +
                                       "\"},\"file\":\"" + file + "\"}");
        ToolRun check = run_tool({"check", "-o", "json", path});
        expect_json_lines(check.out, dir.path());
        EXPECT_EQ(check.out.rfind("{\"file\":\"" + file + "\",\"records\":", 0), 0u) << check.out;
        ToolRun boots = run_tool({"boots", "-o", "json", path});
        expect_json_lines(boots.out, dir.path());
        // The same escaped path is expected as in dump and check, here under the key of the boot's
        // first file.
        EXPECT_NE(boots.out.find(",\"first_file\":\"" + file + "\",\"first_offset\":"), std::string::npos)
            << boots.out;
        unlink(path.c_str());
    }
}

// The first record is whole but does not fit its type, and the second is cut off. A misfit alone
// leaves the status at 0, so the 1 comes from the damage.
TEST_F(ToolSchemaTest, DamageKeepsItsStatusWithASchema)
{
    LogBuilder b;
    b.add(2, "", bin("\x01", 1), 1, 1700000000000ULL).add(3, "", bin("\x01\x00", 2), 2, 1700000000000ULL);
    // Takes the last 3 bytes off the second record; the first one is untouched.
    Bytes cut(b.bytes.begin(), b.bytes.end() - 3);
    std::string path = write_log("damaged.vbl", cut);
    ToolRun r = dump({}, path);
    EXPECT_EQ(r.status, 1);
    Lines l = lines(r.out);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(short_tail(l[0]), "type 2 floats desc \"\" data 01 misfit=short");
    // What is left of the record is reported: one of this kind takes 24 bytes, so 21 remain.
    EXPECT_EQ(l[1], "@" + std::to_string(b.offsets[1]) + " damaged: truncated, " +
                        std::to_string(b.lengths[1] - 3) + " bytes");
}

// ---- Every way dump prints records ----

TEST_F(ToolSchemaTest, EveryDumpPathDecodes)
{
    LogBuilder b1, b2;
    // The first log has the even milliseconds and the second the odd ones. Merging by time must
    // therefore alternate strictly between them, with no ties to settle.
    for (unsigned i = 0; i < 4; i++) {
        b1.add(3, "", bin(i % 2 == 0 ? "\x01\x00" : "\x00\x01", 2), 10 + i, 1700000000000ULL + 2ULL * i);
        b2.add(5, "", "ab" + std::to_string(i), 20 + i, 1700000000001ULL + 2ULL * i);
    }
    std::string f1 = write_log("one.vbl", b1.bytes);
    std::string f2 = write_log("two.vbl", b2.bytes);
    const std::string flags0 = "type 3 flags on=true off=false";
    const std::string flags1 = "type 3 flags on=false off=true";
    // The last data byte is the digit i, which is 0x30 + i in ASCII, so blob(2) ends in rest=32.
    // This holds for one digit, and i goes no higher than 3.
    auto blob = [](int i) { return "type 5 blob head=6162 rest=" + std::to_string(30 + i); };

    // -n takes the last records, as the odd count of 3 shows: of flags0, flags1, flags0, flags1
    // the last three start with flags1. For the merged logs it counts after merging, so the three
    // come from both files.
    const struct {
        std::vector<std::string> args;
        Lines want; // short tails
    } cases[] = {
        {{f1}, {flags0, flags1, flags0, flags1}},
        {{"-n", "2", f1}, {flags0, flags1}},
        {{"-n", "3", "-"}, {flags1, flags0, flags1}}, // a pipe: records kept, then printed
        {{f1, f2}, {flags0, flags1, flags0, flags1, blob(0), blob(1), blob(2), blob(3)}},
        {{"--merge", f1, f2}, {flags0, blob(0), flags1, blob(1), flags0, blob(2), flags1, blob(3)}},
        {{"--merge", "-n", "3", f1, f2}, {blob(2), flags1, blob(3)}},
        {{"--cursor-file", dir.file("cursor"), f1}, {flags0, flags1, flags0, flags1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Start start;
        // Standard input is supplied in each case, though just the one with "-" names it. The pipe
        // is made anew for every run, so the JSON run below gets the full bytes again.
        start.input = &b1.bytes;
        std::vector<std::string> args = {"dump", "--schema", schema};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = run_tool(args, start);
        EXPECT_EQ(r.status, 0) << r.err;
        Lines got;
        for (const std::string &l : lines(r.out))
            got.push_back(short_tail(l));
        EXPECT_EQ(got, c.want);
        // The same records in JSON.
        args.insert(args.begin() + 1, {"-o", "json"});
        (void)remove(dir.file("cursor").c_str());
        // The cursor file of the text run has been removed by now, so this run also starts without
        // one and can be held to the same records.
        ToolRun j = run_tool(args, start);
        Lines jl = lines(j.out);
        ASSERT_EQ(jl.size(), c.want.size());
        // The values were compared in the text run; here it is enough that each line has the type
        // name its position calls for, followed by fields.
        for (size_t i = 0; i < jl.size(); i++)
            EXPECT_NE(jl[i].find(c.want[i].find("flags") != std::string::npos ? "\"name\":\"flags\",\"fields\":{"
                                                                               : "\"name\":\"blob\",\"fields\":{"),
                      std::string::npos)
                << jl[i];
        expect_json_lines(j.out, dir.path());
        (void)remove(dir.file("cursor").c_str());
    }
}

// The log grows while the tool runs, so this test spawns the process and reads lines as they
// arrive instead of waiting for its end with finish_run().
TEST_F(ToolSchemaTest, FollowDecodesRecordsAsTheyCome)
{
    LogBuilder b;
    b.add(3, "", bin("\x01\x00", 2)).add(3, "", bin("\x00\x01", 2)).add(2, "", "x");
    // offsets[1] is where the second record starts, so the file begins with the first record
    // alone.
    std::string path = write_log("follow.vbl", Bytes(b.bytes.begin(), b.bytes.begin() + static_cast<long>(b.offsets[1])));
    for (const char *how : {"-f", "-F"}) {
        SCOPED_TRACE(how);
        // The round before has appended the other records, so the file is put back to one record.
        write_file(path, Bytes(b.bytes.begin(), b.bytes.begin() + static_cast<long>(b.offsets[1])));
        int out, err;
        pid_t pid = spawn({"dump", how, "--schema", schema, path}, Start{}, &out, &err);
        // A failed start gives -1, and kill() with -1 would signal every process the user may
        // signal, so the test must stop here.
        ASSERT_GT(pid, 0);
        std::string pending;
        // Waiting for the first line shows that the tool has read what was there, so the rest
        // really arrives while it follows.
        Lines first = read_lines(out, 1, &pending);
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        size_t rest = b.bytes.size() - b.offsets[1];
        // Two records in one write. Both must come out, not just the first of them.
        EXPECT_EQ(write(fd, b.bytes.data() + b.offsets[1], rest), static_cast<ssize_t>(rest));
        close(fd);
        Lines more = read_lines(out, 2, &pending);
        // Following does not end by itself, so the tool is stopped and then reaped.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(out);
        close(err);
        // The counts are asserted after the process is gone and its pipes are closed, so a failure
        // here leaves nothing running.
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(more.size(), 2u);
        EXPECT_EQ(short_tail(first[0]), "type 3 flags on=true off=false");
        EXPECT_EQ(short_tail(more[0]), "type 3 flags on=false off=true");
        // The single byte is too short for floats, and the raw form with its reason appears while
        // following too.
        EXPECT_EQ(short_tail(more[1]), "type 2 floats desc \"\" data \"x\" misfit=short");
    }
}

TEST_F(ToolSchemaTest, EstimatedTimesAreMarkedOnDecodedLines)
{
    // The wall clock is set between the first and second record of the
    // boot: --clock=corrected estimates the first one's time.
    LogBuilder b;
    // The second record has a set clock at 2000 ms of uptime and the first stands at 1000, one
    // second earlier. The estimate is 1700000000000 - 1000, which prints as 22:13:19.000, not the
    // 5000 that was recorded.
    b.add(3, "", bin("\x01\x00", 2), 1000, 5000).add(3, "", bin("\x00\x01", 2), 2000, 1700000000000ULL);
    std::string path = write_log("clock.vbl", b.bytes);
    ToolRun text = dump({"--clock=corrected"}, path);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(lines(text.out), (Lines{"@0 ~2023-11-14T22:13:19.000Z mono 1000 type 3 flags on=true off=false",
                                      "@24 2023-11-14T22:13:20.000Z mono 2000 type 3 flags on=false off=true"}));
    ToolRun json = dump({"--clock=corrected", "-o", "json"}, path);
    Lines jl = lines(json.out);
    ASSERT_EQ(jl.size(), 2u);
    // The mark follows the fields, and the record with a set clock has no such key at all.
    EXPECT_EQ(json_tail(jl[0]), "\"name\":\"flags\",\"fields\":{\"on\":true,\"off\":false},\"utc_estimated\":true}");
    EXPECT_EQ(json_tail(jl[1]), "\"name\":\"flags\",\"fields\":{\"on\":false,\"off\":true}}");
    // With several files, "file" comes last.
    std::string empty = write_log("empty.vbl", Bytes());
    // The empty log adds no lines but makes it two files, which brings in the "file" key.
    ToolRun two = run_tool({"dump", "--schema", schema, "--clock=corrected", "-o", "json", path, empty});
    Lines tl = lines(two.out);
    ASSERT_EQ(tl.size(), 2u);
    EXPECT_EQ(json_tail(tl[0]), "\"name\":\"flags\",\"fields\":{\"on\":true,\"off\":false},\"utc_estimated\":true,"
                                "\"file\":\"" + path + "\"}");
    expect_json_lines(two.out, dir.path());
}

// ---- stats ----

TEST_F(ToolSchemaTest, StatsListsTypesByNameWithMismatches)
{
    // The times are whole seconds from 22:13:20 to 22:13:26, one for each record, so the first and
    // last times tell which records were counted in a row.
    LogBuilder b;
    b.add(3, "", bin("\x01\x00", 2), 1, 1700000000000ULL)   // fits
        .add(3, "", bin("\x05\x00", 2), 2, 1700000001000ULL) // bad-bool
        .add(3, "", bin("\x01", 1), 3, 1700000002000ULL)     // short
        .add(9, "pump", bin("\x01\x02\x00", 3), 4, 1700000003000ULL)
        .add(9, "fan", "", 5, 1700000004000ULL)
        .add(20, "", "", 6, 1700000005000ULL)
        .add(77, "", "", 7, 1700000006000ULL);
    std::string path = write_log("stats.vbl", b.bytes);

    ToolRun json = run_tool({"stats", "-o", "json", "--schema", schema, path});
    EXPECT_EQ(json.status, 0) << json.err;
    expect_json_lines(json.out, dir.path());
    // Builds a row without its closing brace, so that the callers can append the keys that differ.
    // first and last are the final digit of the seconds and must be from 0 to 9.
    auto row = [](const char *key, int records, int bytes, int first, int last) {
        char s[300];
        (void)snprintf(s, sizeof s,
                 "{%s,\"records\":%d,\"bytes\":%d,\"first_utc\":\"2023-11-14T22:13:2%d.000Z\","
                 "\"last_utc\":\"2023-11-14T22:13:2%d.000Z\"",
                 key, records, bytes, first, last);
        return std::string(s);
    };
    // Bytes cover whole records, not just payloads: the empty heartbeat counts 20 and the flags
    // records 24 each, so 72. The fan record has no data, which fits a bytes field, so type 9 has
    // no mismatch. Type 77 gets the count but no name. The rows add up to 164 bytes and 2
    // mismatches.
    EXPECT_EQ(lines(json.out),
              (Lines{row("\"type\":3", 3, 72, 0, 2) + ",\"name\":\"flags\",\"schema_mismatches\":2}",
                     row("\"type\":9", 2, 52, 3, 4) + ",\"name\":\"motor,motor_other\",\"schema_mismatches\":0}",
                     row("\"type\":20", 1, 20, 5, 5) + ",\"name\":\"heartbeat\",\"schema_mismatches\":0}",
                     row("\"type\":77", 1, 20, 6, 6) + ",\"schema_mismatches\":0}",
                     row("\"total\":true", 7, 164, 0, 6) +
                         ",\"damaged_regions\":0,\"damaged_bytes\":0,\"schema_mismatches\":2}"}));

    ToolRun text = run_tool({"stats", "--schema", schema, path});
    EXPECT_EQ(text.status, 0);
    const char *t = "2023-11-14T22:13:2";
    // Uses the column widths of the header below; the two have to change together.
    auto line = [t](const char *type, const char *name, int records, int bytes, int first, int last, int bad) {
        char s[300];
        (void)snprintf(s, sizeof s, "%-7s %-17s %12d %14d  %s%d.000Z  %s%d.000Z %10d", type, name, records, bytes, t, first,
                 t, last, bad);
        return std::string(s);
    };
    char head[300];
    (void)snprintf(head, sizeof head, "%-7s %-17s %12s %14s  %-24s  %-24s %10s", "type", "name", "records", "bytes", "first",
             "last", "mismatches");
    // Text has no way to leave a column out, so a type without a definition and the total show "-"
    // as their name.
    EXPECT_EQ(lines(text.out), (Lines{head, line("3", "flags", 3, 72, 0, 2, 2),
                                      line("9", "motor,motor_other", 2, 52, 3, 4, 0),
                                      line("20", "heartbeat", 1, 20, 5, 5, 0), line("77", "-", 1, 20, 6, 6, 0),
                                      line("total", "-", 7, 164, 0, 6, 2)}));

    // Only the definitions that records matched are named; filters apply
    // to the counts as to the rest.
    ToolRun pump = run_tool({"stats", "-o", "json", "--schema", schema, "--desc", "pump", path});
    // With just the pump record left, motor_other disappears from the name, and the 52 bytes of
    // type 9 shrink to 28.
    EXPECT_EQ(lines(pump.out),
              (Lines{row("\"type\":9", 1, 28, 3, 3) + ",\"name\":\"motor\",\"schema_mismatches\":0}",
                     row("\"total\":true", 1, 28, 3, 3) +
                         ",\"damaged_regions\":0,\"damaged_bytes\":0,\"schema_mismatches\":0}"}));
}

// The payload would be a bad-bool under kSchema, so a schema taken from anywhere would show in
// these exact texts.
TEST_F(ToolSchemaTest, StatsWithoutASchemaIsUnchanged)
{
    LogBuilder b;
    b.add(3, "", bin("\x05\x00", 2), 1, 1700000000000ULL);
    std::string path = write_log("plain.vbl", b.bytes);
    // A name without "=" is removed from the child's environment, so a variable set where the
    // tests run cannot change the result.
    ToolRun json = run_tool({"stats", "-o", "json", path}, Start{{"VYRBINLOG_SCHEMA"}});
    EXPECT_EQ(json.out,
              "{\"type\":3,\"records\":1,\"bytes\":24,\"first_utc\":\"2023-11-14T22:13:20.000Z\",\"last_utc\":\"2023-11-"
              "14T22:13:20.000Z\"}\n"
              "{\"total\":true,\"records\":1,\"bytes\":24,\"first_utc\":\"2023-11-14T22:13:20.000Z\",\"last_utc\":"
              "\"2023-11-14T22:13:20.000Z\",\"damaged_regions\":0,\"damaged_bytes\":0}\n");
    ToolRun text = run_tool({"stats", path}, Start{{"VYRBINLOG_SCHEMA"}});
    EXPECT_EQ(lines(text.out)[0], "type         records          bytes  first                     last");
}

// ---- Where the schema comes from ----

TEST_F(ToolSchemaTest, EnvironmentNamesTheDefaultSchema)
{
    LogBuilder b;
    b.add(3, "", bin("\x01\x00", 2), 1, 1700000000000ULL);
    std::string path = write_log("env.vbl", b.bytes);
    // Defines the same type differently, so the output tells which schema was used: 01 00 is 1 as
    // a little-endian u16 and true, false as flags.
    std::string other = write_text("other.schema", "type 3 pair: both u16\n");
    const std::string decoded = "type 3 flags on=true off=false";
    const std::string raw = "type 3 desc \"\" data 0100";
    // Together the rows fix the order: the option wins over the variable, an empty option turns
    // the variable's schema off, and with neither the record stays raw.
    const struct {
        std::vector<std::string> env;
        std::vector<std::string> opts;
        std::string want;
    } cases[] = {
        {{"VYRBINLOG_SCHEMA"}, {}, raw},
        {{"VYRBINLOG_SCHEMA=" + schema}, {}, decoded},
        {{"VYRBINLOG_SCHEMA=" + schema}, {"--schema="}, raw},
        {{"VYRBINLOG_SCHEMA=" + schema}, {"--schema", other}, "type 3 pair both=1"},
        {{"VYRBINLOG_SCHEMA"}, {"--schema=" + other}, "type 3 pair both=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env) + " " + testing::PrintToString(c.opts));
        std::vector<std::string> args = {"dump"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(path);
        ToolRun r = run_tool(args, Start{c.env});
        EXPECT_EQ(r.status, 0) << r.err;
        // The log has one record, so the output is one line, and short_tail() keeps its line end.
        EXPECT_EQ(short_tail(r.out), c.want + "\n");
        // stats takes it from the same places.
        args[0] = "stats";
        ToolRun s = run_tool(args, Start{c.env});
        bool named = c.want != raw;
        // The type column is 7 wide and a space follows, so with a schema " name " is found at
        // index 7. Without one the header has no such column.
        EXPECT_EQ(lines(s.out)[0].find(" name "), named ? 7 : std::string::npos) << s.out;
    }
}

// A schema that cannot be used is an error naming where and why, alone:
// the command line was right, so no usage lines follow.
TEST_F(ToolSchemaTest, SchemaErrorNamesLineAndColumnAlone)
{
    LogBuilder b;
    b.add(3, "", bin("\x01\x00", 2));
    std::string path = write_log("err.vbl", b.bytes);
    // The fault is on the second line, behind a comment, so the line count has to include
    // comments. In "type 7 temp: a u33" the type u33 starts at character 16, counted from 1.
    std::string bad = write_text("bad.schema", "# two lines\ntype 7 temp: a u33\n");
    const std::string where = bad + ":2:16: unknown field type 'u33'";
    const std::string missing = bad + ".missing";
    const struct {
        // The stats and check rows show that dump is not the only command to report it. When the
        // schema comes from the environment, the variable's name stands before the path, since the
        // command line does not show where it came from.
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string want; // on stderr
    } cases[] = {
        {{"dump", "--schema", bad, path}, {"VYRBINLOG_SCHEMA"}, "vyrbinlog: " + where},
        {{"dump", "-o", "json", "--schema=" + bad, path}, {"VYRBINLOG_SCHEMA"}, "vyrbinlog: " + where},
        {{"stats", "--schema", bad, path}, {"VYRBINLOG_SCHEMA"}, "vyrbinlog: " + where},
        {{"dump", path}, {"VYRBINLOG_SCHEMA=" + bad}, "vyrbinlog: VYRBINLOG_SCHEMA: " + where},
        {{"stats", path}, {"VYRBINLOG_SCHEMA=" + bad}, "vyrbinlog: VYRBINLOG_SCHEMA: " + where},
        {{"check", "--schema", bad, path}, {"VYRBINLOG_SCHEMA"}, "vyrbinlog: " + where},
        {{"dump", "--schema", missing, path}, {"VYRBINLOG_SCHEMA"},
         "vyrbinlog: " + missing + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env));
        ToolRun r = run_tool(c.args, Start{c.env});
        // 2 marks an error that kept the tool from working, apart from the 1 for a damaged log.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Compares all of standard error, so an extra line after the message fails.
        EXPECT_EQ(r.err, c.want + "\n");
    }
}

// The schema and a log cannot both be read from standard input: that is a
// usage error, before anything is read.
TEST_F(ToolSchemaTest, SchemaAndLogBothFromStandardInputAreRefused)
{
    // The last row names no schema on the command line: a "-" in the variable means standard input
    // as well and collides with the log in the same way.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {{"dump", "--schema", "-", "-"}, {"VYRBINLOG_SCHEMA"}},
        {{"dump", "--schema=-", "-o", "json", "-"}, {"VYRBINLOG_SCHEMA"}},
        {{"stats", "--schema", "-", "-"}, {"VYRBINLOG_SCHEMA"}},
        {{"check", "--schema", "-", "-"}, {"VYRBINLOG_SCHEMA"}},
        {{"dump", "-"}, {"VYRBINLOG_SCHEMA=-"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env));
        const std::string text = "type 1 t: a u8\n";
        // A valid schema, so the refusal cannot come from its content. The name hides the
        // fixture's path, which this test does not use.
        const Bytes schema(text.begin(), text.end());
        ToolRun r = run_tool(c.args, Start{c.env, &schema});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Here the command line itself is wrong, so unlike a bad schema the message is followed by
        // the usage lines. Both are searched for, which leaves the rest of the usage text open.
        EXPECT_NE(r.err.find("the schema and a FILE cannot both be standard input\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: vyrbinlog "), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace vyrtest
