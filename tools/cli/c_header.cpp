// The C header made from a type schema.
//
// Each type becomes a static inline function that takes one typed parameter
// per field, packs them byte by byte in the schema's byte order (shifts, no
// assumption about the host's order; floats through memcpy to their bits)
// and calls vyrbinlog_push() with the type's number and description. The
// same text compiles as C99 and as C++; the helpers shared by all types are
// guarded apart from the header, so that headers made from several schemas
// can go in one translation unit.
//
// The field names become parameter names. A name that C or C++ cannot take
// as it is (a keyword, a reserved name, a macro of the headers included) is
// refused with its type's line rather than renamed: a renamed parameter
// would no longer read as the schema's field.
#include "c_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include <strings.h>

namespace vyrtool {
namespace {

using vyrbinlog::Field;
using vyrbinlog::FieldKind;
using vyrbinlog::Schema;
using vyrbinlog::TypeDef;

// The payload's limit: a record's header holds its length in 16 bits.
constexpr size_t kMaxPayload = 65535;

// The keywords of C (up to C23) and C++ (up to C++20, with the alternative
// spellings of operators), and the GNU "asm" and "typeof".
constexpr std::string_view kKeywords[] = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "co_await", "co_return", "co_yield",
    "compl", "concept", "const", "const_cast", "consteval", "constexpr", "constinit", "continue",
    "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
    "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq",
    "private", "protected", "public", "register", "reinterpret_cast", "requires", "restrict", "return",
    "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "typeof", "typeof_unqual", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t",
    "while", "xor", "xor_eq",
};

// Names the header itself uses inside its functions; the object-like macros
// of the headers it includes and of the compilers (GNU modes define unix and
// linux); and the types and variables those headers declare at file scope
// in C and C++ (with glibc's _GNU_SOURCE, which g++ defines), which a
// parameter of the same name would shadow (-Wshadow).
constexpr std::string_view kTaken[] = {
    "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
    "size_t", "binlog_type", "NULL", "errno", "unix", "linux", "i386",
    // <stdint.h>
    "int_least8_t", "int_least16_t", "int_least32_t", "int_least64_t", "uint_least8_t", "uint_least16_t",
    "uint_least32_t", "uint_least64_t", "int_fast8_t", "int_fast16_t", "int_fast32_t", "int_fast64_t",
    "uint_fast8_t", "uint_fast16_t", "uint_fast32_t", "uint_fast64_t", "intptr_t", "uintptr_t", "intmax_t",
    "uintmax_t",
    // <stddef.h>, <string.h>, <errno.h>
    "ptrdiff_t", "max_align_t", "nullptr_t", "locale_t", "error_t", "program_invocation_name",
    "program_invocation_short_name",
};

// The boot marker's reader includes <fcntl.h> and <unistd.h>, which define
// many more names (glibc with _GNU_SOURCE, as g++ defines it, the most):
// their variables, which a parameter would shadow; macros of their own
// name; and the prefixes of the rest of their capital macros. POSIX
// reserves "O_", "F_" and "S_" for these, "st_" for the members of struct
// stat (glibc makes st_atime, st_mtime and st_ctime macros), and "_t" at the
// end of any name for types (ssize_t, pid_t, off_t ... would be shadowed in
// C++).
constexpr std::string_view kBootIdNames[] = {
    "optarg", "optind", "opterr", "optopt", "environ", "R_OK", "W_OK", "X_OK", "STDIN_FILENO", "STDOUT_FILENO",
    "STDERR_FILENO", "FAPPEND", "FASYNC", "FFSYNC", "FNDELAY", "FNONBLOCK", "MAX_HANDLE_SZ",
};
constexpr std::string_view kBootIdPrefixes[] = {
    "O_",   "F_",         "S_",          "AT_",       "L_",         "FD_",  "SEEK_", "LOCK_",
    "DN_",  "FALLOC_FL_", "POSIX_FADV_", "SPLICE_F_", "SYNC_FILE_RANGE_", "RWF_", "RWH_", "UTIME_",
    "CLOSE_RANGE_",
};

// Views compare their sizes first: a header for tens of thousands of fields
// checks each against the lists at little cost.
template <size_t N> bool in(const std::string_view (&list)[N], const std::string &name)
{
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_upper_name(const std::string &s)
{
    for (char c : s) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// The macros <errno.h> and <stdint.h> may define: E and a digit or capital
// letter; the limits, ending in _MIN, _MAX or _WIDTH.
bool is_library_macro(const std::string &s)
{
    if (s.size() >= 2 && s[0] == 'E' && ((s[1] >= 'A' && s[1] <= 'Z') || (s[1] >= '0' && s[1] <= '9')))
        return true;
    return is_upper_name(s) && (ends_with(s, "_MIN") || ends_with(s, "_MAX") || ends_with(s, "_WIDTH"));
}

// A name the boot marker's reader brings in with <fcntl.h> and <unistd.h>.
bool is_boot_id_name(const std::string &s)
{
    if (in(kBootIdNames, s) || ends_with(s, "_t") || s.compare(0, 3, "st_") == 0)
        return true;
    if (!is_upper_name(s))
        return false;
    return std::any_of(std::begin(kBootIdPrefixes), std::end(kBootIdPrefixes),
                       [&](std::string_view p) { return s.compare(0, p.size(), p) == 0; });
}

// C reserves names that start with '_' and a capital or a second '_'; C++
// reserves every name with "__" in it. Refusing any leading '_' keeps the
// rule short.
bool is_reserved(const std::string &s)
{
    return s[0] == '_' || s.find("__") != std::string::npos;
}

bool starts_with_vyrbinlog(const std::string &s)
{
    return s.size() >= 9 && strncasecmp(s.c_str(), "vyrbinlog", 9) == 0;
}

// Why a field name cannot be a parameter's name, or null.
const char *field_name_problem(const std::string &name)
{
    if (in(kKeywords, name))
        return "is a keyword of C or C++";
    if (is_reserved(name))
        return "is reserved in C or C++ (a leading '_' or a \"__\")";
    if (starts_with_vyrbinlog(name))
        return "begins with 'vyrbinlog', as the header's own names do";
    if (in(kTaken, name) || is_library_macro(name))
        return "is a name of the C library or of the header";
    return nullptr;
}

bool is_ordered(FieldKind k)
{
    return k == FieldKind::i16 || k == FieldKind::i32 || k == FieldKind::i64 || k == FieldKind::u16 ||
           k == FieldKind::u32 || k == FieldKind::u64 || k == FieldKind::f32 || k == FieldKind::f64;
}

bool is_signed(FieldKind k)
{
    return k == FieldKind::i8 || k == FieldKind::i16 || k == FieldKind::i32 || k == FieldKind::i64;
}

bool is_variable(FieldKind k)
{
    return k == FieldKind::cstring || k == FieldKind::bytes_rest || k == FieldKind::string_rest;
}

bool has_variable(const TypeDef &def)
{
    for (const Field &f : def.fields) {
        if (is_variable(f.kind))
            return true;
    }
    return false;
}

// The bytes of the fields of fixed size.
size_t fixed_size(const TypeDef &def)
{
    size_t n = 0;
    for (const Field &f : def.fields)
        n += f.size;
    return n;
}

// The smallest payload: the fixed fields and the NUL of each cstring.
size_t least_size(const TypeDef &def)
{
    size_t n = fixed_size(def);
    for (const Field &f : def.fields)
        n += f.kind == FieldKind::cstring ? 1 : 0;
    return n;
}

void put_hex_escape(std::string *out, unsigned char c)
{
    char esc[5];
    (void)snprintf(esc, sizeof esc, "\\x%02x", c);
    out->append(esc);
}

// The schema's spelling of a field's type: "u32", "f64be", "char[16]".
std::string field_type(const Schema &schema, const Field &f)
{
    std::string s = vyrbinlog::field_kind_name(f.kind);
    if (f.kind == FieldKind::bytes_fixed || f.kind == FieldKind::char_fixed)
        return s.substr(0, s.size() - 2) + "[" + std::to_string(f.size) + "]";
    if (is_ordered(f.kind) && f.big_endian != schema.big_endian)
        s += f.big_endian ? "be" : "le";
    return s;
}

// A description as a C string literal. Octal escapes take at most three
// digits, so a digit after one cannot extend it; '?' is escaped against
// trigraphs.
std::string c_string(const std::string &bytes)
{
    std::string s = "\"";
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            s += ch;
        } else {
            char esc[5];
            (void)snprintf(esc, sizeof esc, "\\%03o", c);
            s += esc;
        }
    }
    return s + "\"";
}

// Text that can stand inside a /* */ comment: no "*/" to end it early, no
// "/*" that -Wcomment warns of, and no '?' to start a trigraph. The
// replacements are schema escapes, so a type's line stays a line of the
// schema.
std::string comment_text(const std::string &text)
{
    std::string s;
    for (size_t i = 0; i < text.size(); i++) {
        bool after_star = i > 0 && text[i - 1] == '*';
        bool before_star = i + 1 < text.size() && text[i + 1] == '*';
        if (text[i] == '?' || (text[i] == '/' && (after_star || before_star)))
            put_hex_escape(&s, static_cast<unsigned char>(text[i]));
        else
            s += text[i];
    }
    return s;
}

// The schema file's name as the comment and the include guard show it.
std::string base_name(const char *source)
{
    const char *slash = strrchr(source, '/');
    return slash != nullptr ? slash + 1 : source;
}

// The schema as `vyrbinlog schema` lists it, without the sizes: what the
// header is made from, whatever the file's comments and spacing.
std::string normalised(const Schema &schema)
{
    std::string s = schema.big_endian ? "byteorder big\n" : "byteorder little\n";
    for (const TypeDef &def : schema.types)
        s += schema_line(schema, def) + "\n";
    return s;
}

// FNV-1a, 64 bits.
uint64_t text_hash(const std::string &text)
{
    uint64_t h = 0xcbf29ce484222325u;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

// The file's name made a macro name, then the hash of the schema: headers
// from two schemas of one name (net/app.schema and ui/app.schema, or two
// read from standard input) can go in one translation unit, while a header
// included twice is still read once.
std::string include_guard(const Schema &schema, const char *source)
{
    std::string guard = "VYRBINLOG_SCHEMA_";
    if (strcmp(source, "-") != 0) {
        for (char c : base_name(source)) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                guard += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            else if (guard.back() != '_')
                guard += '_';
        }
        if (guard.back() != '_')
            guard += '_';
    }
    char hash[17];
    (void)snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(text_hash(normalised(schema))));
    return guard + hash + "_H";
}

bool fail(CHeaderError *err, const TypeDef &def, const std::string &message)
{
    err->line = def.line;
    err->message = message;
    return false;
}

// A type without a description is written with none, which must find this
// type again: not one of its number that matches the empty description.
bool check_type(const Schema &schema, const TypeDef &def, CHeaderError *err)
{
    if (is_reserved(def.name))
        return fail(err, def, "the type name '" + def.name + "' makes log_" + def.name +
                                  ", a name reserved in C or C++ (a \"__\")");
    const TypeDef *t = def.has_desc ? &def : schema.find(def.type, nullptr, 0);
    if (t != &def)
        return fail(err, def, "type '" + def.name + "' is written without a description, which type '" + t->name +
                                  "' (line " + std::to_string(t->line) + ") matches: its records would read back as '" +
                                  t->name + "'");
    for (const Field &f : def.fields) {
        if (const char *why = field_name_problem(f.name))
            return fail(err, def, "the field name '" + f.name + "' of type '" + def.name + "' " + why);
        if (schema.boot_marker_type() != nullptr && is_boot_id_name(f.name))
            return fail(err, def, "the field name '" + f.name + "' of type '" + def.name +
                                      "' is a name of <unistd.h> or <fcntl.h>, which the header of a schema with a "
                                      "boot marker includes");
        if (f.kind != FieldKind::bytes_rest)
            continue;
        std::string len = f.name + "_len";
        for (const Field &g : def.fields) {
            if (g.name == len)
                return fail(err, def, "the field '" + f.name + "' of type '" + def.name + "' takes its size as '" +
                                          len + "', which is also a field's name");
        }
    }
    return true;
}

const char *const kPreamble = R"( *
 * log_NAME() packs its fields as the schema lays them out and returns what
 * vyrbinlog_push() returns: the record's length, or -1 with errno set.
 * Parameters by field type:
 *   iN, uN    intN_t, uintN_t
 *   f32, f64  float, double
 *   bool      int: 0 is false, anything else true
 *   bytes[N]  const uint8_t NAME[N]: N bytes are read
 *   char[N]   const char *: the text, cut to N bytes (never inside a UTF-8
 *             character) and padded with NUL bytes
 *   cstring   const char *: the text and its NUL
 *   string    const char *: the text, without its NUL
 *   bytes     const void *NAME, size_t NAME_len (NAME may be NULL when
 *             NAME_len is 0)
 * A NULL text is empty text. A type with a cstring, string or bytes field
 * packs its payload in a stack buffer of VYRBINLOG_SCHEMA_BUFFER bytes (4096
 * unless defined before the header is included, at most 65535), or of its
 * smallest payload where that is larger, so that a thread with a small stack
 * can log: a payload that does not fit is not written, -1 with errno
 * EMSGSIZE; one over 65535 bytes, -1 with errno EINVAL, as vyrbinlog_push()
 * answers it.
 */
)";

const char *const kIncludes = R"(
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vyrbinlog.h>
)";

const char *const kHelpers = R"(
/* Shared by the headers of every schema, so that several can be included. */
#ifndef VYRBINLOG_SCHEMA_HELPERS_1
#define VYRBINLOG_SCHEMA_HELPERS_1

#if defined(__cplusplus) && __cplusplus >= 201103L
#define VYRBINLOG_SCHEMA_NULL nullptr
#else
#define VYRBINLOG_SCHEMA_NULL NULL
#endif

static inline unsigned char *vyrbinlog_schema_put_le(unsigned char *p, uint64_t v, size_t n)
{
    size_t i;
    for (i = 0; i < n; i++)
        p[i] = (unsigned char)(v >> (8 * i));
    return p + n;
}

static inline unsigned char *vyrbinlog_schema_put_be(unsigned char *p, uint64_t v, size_t n)
{
    size_t i;
    for (i = 0; i < n; i++)
        p[i] = (unsigned char)(v >> (8 * (n - 1 - i)));
    return p + n;
}

static inline uint64_t vyrbinlog_schema_f32(float v)
{
    uint32_t u;
    memcpy(&u, &v, sizeof u);
    return u;
}

static inline uint64_t vyrbinlog_schema_f64(double v)
{
    uint64_t u;
    memcpy(&u, &v, sizeof u);
    return u;
}

static inline unsigned char *vyrbinlog_schema_put_bytes(unsigned char *p, const void *src, size_t n)
{
    if (n != 0)
        memcpy(p, src, n);
    return p + n;
}

static inline size_t vyrbinlog_schema_text_len(const char *s)
{
    return s != VYRBINLOG_SCHEMA_NULL ? strlen(s) : 0;
}

static inline unsigned char *vyrbinlog_schema_put_cstring(unsigned char *p, const char *s, size_t len)
{
    p = vyrbinlog_schema_put_bytes(p, s, len);
    *p = 0;
    return p + 1;
}

/* Longer text is cut to n bytes, back to the start of a UTF-8 character
 * that the cut would split (its lead byte asks for more bytes than are
 * left), so that what is kept is still text. No byte past the first n is
 * read: a full field need not end in a NUL. */
static inline unsigned char *vyrbinlog_schema_put_chars(unsigned char *p, const char *s, size_t n)
{
    size_t len = 0;
    size_t start = 0; /* where the last character begins */
    unsigned char lead = 0;
    if (s != VYRBINLOG_SCHEMA_NULL) {
        while (len < n && s[len] != '\0') {
            unsigned char c = (unsigned char)s[len];
            if ((c & 0xc0) != 0x80) {
                lead = c;
                start = len;
            }
            len++;
        }
        if (len == n && start + (lead >= 0xf0 ? 4u : lead >= 0xe0 ? 3u : lead >= 0xc0 ? 2u : 1u) > n)
            len = start;
    }
    p = vyrbinlog_schema_put_bytes(p, s, len);
    memset(p, 0, n - len);
    return p + (n - len);
}

#ifndef VYRBINLOG_SCHEMA_BUFFER
#define VYRBINLOG_SCHEMA_BUFFER 4096
#endif
typedef char vyrbinlog_schema_buffer_fits[(VYRBINLOG_SCHEMA_BUFFER) > 0 && (VYRBINLOG_SCHEMA_BUFFER) <= 65535 ? 1 : -1];

/* The payload's size with n more bytes, held at 65536 once it is over the
 * limit, so that no sum of lengths wraps around. */
static inline size_t vyrbinlog_schema_grow(size_t size, size_t n)
{
    return n > 65536 - size ? 65536 : size + n;
}

#endif
)";

// The boot id reader of a schema with a boot marker: the kernel's boot id is
// 36 characters of text (8-4-4-4-12 hex digits), logged as its 16 bytes.
const char *const kBootIdReader = R"(
/* Shared by the headers of every schema with a boot marker. */
#ifndef VYRBINLOG_SCHEMA_BOOT_ID_1
#define VYRBINLOG_SCHEMA_BOOT_ID_1

#include <fcntl.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

static inline int vyrbinlog_schema_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The 16 bytes of /proc/sys/kernel/random/boot_id into id: 0, or -1 with
 * errno set (EIO when the file does not hold a boot id). */
static inline int vyrbinlog_schema_boot_id(unsigned char id[16])
{
    char text[40];
    size_t n = 0;
    size_t i;
    size_t digits = 0;
    ssize_t got;
    int err;
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    do {
        got = read(fd, text + n, sizeof text - n);
        if (got > 0)
            n += (size_t)got;
    } while ((got > 0 && n < sizeof text) || (got < 0 && errno == EINTR));
    err = errno;
    (void)close(fd);
    if (got < 0) {
        errno = err;
        return -1;
    }
    memset(id, 0, 16);
    for (i = 0; i < n && text[i] != '\n'; i++) {
        int v = vyrbinlog_schema_hex_digit(text[i]);
        if (text[i] == '-' && (digits == 8 || digits == 12 || digits == 16 || digits == 20))
            continue;
        if (v < 0 || digits == 32) {
            errno = EIO;
            return -1;
        }
        id[digits / 2] = (unsigned char)((unsigned)id[digits / 2] << 4 | (unsigned)v);
        digits++;
    }
    if (digits != 32) {
        errno = EIO;
        return -1;
    }
    return 0;
}

#endif
)";

class Writer {
public:
    Writer(const Schema &schema, std::string *out) : schema_(schema), out_(*out) {}

    void type(const TypeDef &def)
    {
        out_ += "\n/* " + comment_text(schema_line(schema_, def)) + " */\n";
        if (&def == schema_.boot_marker_type()) {
            boot_marker(def);
            return;
        }
        out_ += "static inline int log_" + def.name + "(";
        parameters(def);
        out_ += ")\n{\n";
        type_constant(def);
        if (def.fields.empty()) {
            out_ += "    return vyrbinlog_push(&vyrbinlog_type, VYRBINLOG_SCHEMA_NULL, 0);\n}\n";
            return;
        }
        bool variable = has_variable(def);
        std::string grow = variable ? sizes(def) : std::string();
        // The smallest payload (empty texts and bytes) always fits,
        // whatever the buffer's size.
        std::string least = std::to_string(least_size(def));
        std::string size = variable ? "(VYRBINLOG_SCHEMA_BUFFER) > " + least + " ? (VYRBINLOG_SCHEMA_BUFFER) : " + least
                                    : least;
        out_ += "    unsigned char vyrbinlog_buf[" + size + "];\n";
        out_ += "    unsigned char *vyrbinlog_p = vyrbinlog_buf;\n";
        if (variable)
            out_ += grow + "    if (vyrbinlog_size > sizeof vyrbinlog_buf) {\n"
                    "        errno = vyrbinlog_size > " + std::to_string(kMaxPayload) + " ? EINVAL : EMSGSIZE;\n"
                    "        return -1;\n"
                    "    }\n";
        for (const Field &f : def.fields)
            pack(f);
        out_ += "    return vyrbinlog_push(&vyrbinlog_type, (const char *)vyrbinlog_buf,\n"
                "                          (unsigned int)(vyrbinlog_p - vyrbinlog_buf));\n}\n";
    }

private:
    void type_constant(const TypeDef &def)
    {
        out_ += "    static const binlog_type vyrbinlog_type = {" + std::to_string(def.type) + ", ";
        out_ += def.has_desc ? c_string(def.desc) + ", " + std::to_string(def.desc.size()) : "VYRBINLOG_SCHEMA_NULL, 0";
        out_ += "};\n";
    }

    // The boot marker's function takes no parameter: it logs the boot id
    // the kernel gives.
    void boot_marker(const TypeDef &def)
    {
        out_ += "/* The boot marker: logs the kernel's boot id. Call it when the program starts,\n"
                " * before any other record. Also -1 with errno when the boot id cannot be read. */\n";
        out_ += "static inline int log_" + def.name + "(void)\n{\n";
        type_constant(def);
        out_ += "    unsigned char vyrbinlog_buf[16];\n"
                "    if (vyrbinlog_schema_boot_id(vyrbinlog_buf) != 0)\n"
                "        return -1;\n"
                "    return vyrbinlog_push(&vyrbinlog_type, (const char *)vyrbinlog_buf, 16);\n}\n";
    }

    void parameters(const TypeDef &def)
    {
        if (def.fields.empty()) {
            out_ += "void";
            return;
        }
        const char *sep = "";
        for (const Field &f : def.fields) {
            out_ += sep;
            sep = ", ";
            out_ += parameter(f);
        }
    }

    static std::string parameter(const Field &f)
    {
        static const char *const kIntTypes[] = {"int8_t",  "int16_t",  "int32_t",  "int64_t",
                                                "uint8_t", "uint16_t", "uint32_t", "uint64_t"};
        switch (f.kind) {
        case FieldKind::i8: case FieldKind::i16: case FieldKind::i32: case FieldKind::i64:
        case FieldKind::u8: case FieldKind::u16: case FieldKind::u32: case FieldKind::u64:
            return std::string(kIntTypes[static_cast<size_t>(f.kind)]) + " " + f.name;
        case FieldKind::f32: return "float " + f.name;
        case FieldKind::f64: return "double " + f.name;
        case FieldKind::boolean: return "int " + f.name;
        case FieldKind::bytes_fixed: return "const uint8_t " + f.name + "[" + std::to_string(f.size) + "]";
        case FieldKind::char_fixed:
        case FieldKind::cstring:
        case FieldKind::string_rest: return "const char *" + f.name;
        case FieldKind::bytes_rest: return "const void *" + f.name + ", size_t " + f.name + "_len";
        }
        return "";
    }

    // Declares the lengths of the variable fields and the payload's fixed
    // size; returns the statements that add the lengths to the size.
    std::string sizes(const TypeDef &def)
    {
        std::string grow;
        for (const Field &f : def.fields) {
            if (f.kind == FieldKind::cstring || f.kind == FieldKind::string_rest) {
                out_ += "    size_t vyrbinlog_len_" + f.name + " = vyrbinlog_schema_text_len(" + f.name + ");\n";
                grow += "    vyrbinlog_size = vyrbinlog_schema_grow(vyrbinlog_size, vyrbinlog_len_" + f.name +
                        (f.kind == FieldKind::cstring ? " + 1);\n" : ");\n");
            } else if (f.kind == FieldKind::bytes_rest) {
                grow += "    vyrbinlog_size = vyrbinlog_schema_grow(vyrbinlog_size, " + f.name + "_len);\n";
            }
        }
        out_ += "    size_t vyrbinlog_size = " + std::to_string(fixed_size(def)) + ";\n";
        return grow;
    }

    void pack(const Field &f)
    {
        const std::string put = "    vyrbinlog_p = vyrbinlog_schema_put_";
        const std::string at = "(vyrbinlog_p, ";
        switch (f.kind) {
        case FieldKind::bytes_fixed:
            out_ += put + "bytes" + at + f.name + ", " + std::to_string(f.size) + ");\n";
            return;
        case FieldKind::char_fixed:
            out_ += put + "chars" + at + f.name + ", " + std::to_string(f.size) + ");\n";
            return;
        case FieldKind::cstring:
            out_ += put + "cstring" + at + f.name + ", vyrbinlog_len_" + f.name + ");\n";
            return;
        case FieldKind::string_rest:
            out_ += put + "bytes" + at + f.name + ", vyrbinlog_len_" + f.name + ");\n";
            return;
        case FieldKind::bytes_rest:
            out_ += put + "bytes" + at + f.name + ", " + f.name + "_len);\n";
            return;
        default:
            break;
        }
        std::string value = f.name;
        if (f.kind == FieldKind::f32)
            value = "vyrbinlog_schema_f32(" + f.name + ")";
        else if (f.kind == FieldKind::f64)
            value = "vyrbinlog_schema_f64(" + f.name + ")";
        else if (f.kind == FieldKind::boolean)
            value = "(uint64_t)(" + f.name + " != 0)";
        else if (is_signed(f.kind))
            value = "(uint64_t)" + f.name;
        out_ += put + (f.big_endian ? "be" : "le") + at + value + ", " + std::to_string(f.size) + ");\n";
    }

    const Schema &schema_;
    std::string &out_;
};

} // namespace

std::string schema_line(const Schema &schema, const TypeDef &def)
{
    std::string s = "type " + std::to_string(def.type) + " ";
    if (def.has_desc) {
        s += "desc \"";
        for (char ch : def.desc) {
            auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\')
                s += {'\\', ch};
            else if (c < 0x20 || c >= 0x7f)
                put_hex_escape(&s, c);
            else
                s += ch;
        }
        s += "\" ";
    }
    s += def.name + ":";
    const char *sep = " ";
    for (const Field &f : def.fields) {
        s += sep + f.name + " " + field_type(schema, f);
        sep = ", ";
    }
    return s;
}

bool make_c_header(const Schema &schema, const char *source, std::string *out, CHeaderError *err)
{
    for (const TypeDef &def : schema.types) {
        if (!check_type(schema, def, err))
            return false;
    }
    std::string name = strcmp(source, "-") == 0 ? std::string("a type schema read from standard input")
                                                : "the type schema " + base_name(source);
    for (char &c : name) {
        if (c == '*' || c == '?' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '_';
    }
    std::string guard = include_guard(schema, source);
    *out = "/*\n * Record writers for " + name + ", made by\n"
           " * \"vyrbinlog schema --c-header\": make it again when the schema changes.\n";
    *out += kPreamble;
    *out += "#ifndef " + guard + "\n#define " + guard + "\n";
    *out += kIncludes;
    *out += kHelpers;
    if (schema.boot_marker_type() != nullptr)
        *out += kBootIdReader;
    Writer w(schema, out);
    for (const TypeDef &def : schema.types)
        w.type(def);
    *out += "\n#endif\n";
    return true;
}

} // namespace vyrtool
