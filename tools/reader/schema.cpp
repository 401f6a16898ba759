// The type schema's parser and the payload decoder.
//
// The parser reads the text as tokens (words, numbers, quoted strings, the
// marks : , [ ] and line ends) and each line as one statement. A type's field
// list may go on over several lines after a comma. Every error names the
// token where it was found.
#include "schema.h"

#include "utf8_text.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>

namespace vyrbinlog {

namespace {

constexpr size_t max_payload = 65535;
constexpr size_t max_desc = 255;

enum class Tok { word, string, mark, newline, end };

struct Token {
    Tok kind;
    // A word or a mark in the schema's text, or a string's bytes after
    // escapes (held by the lexer until the next string).
    std::string_view text;
    int line;
    int column;
};

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Lexer {
public:
    Lexer(const char *text, size_t n, SchemaError *err) : p_(skip_bom(text, n)), end_(text + n), err_(err) {}

    // The next token into *t; false on a lexical error, with *err_ set.
    bool next(Token *t)
    {
        skip_blank();
        t->line = line_;
        t->column = column();
        t->text = std::string_view();
        if (p_ == end_) {
            t->kind = Tok::end;
            return true;
        }
        char c = *p_;
        if (c == '\n') {
            t->kind = Tok::newline;
            ++p_;
            ++line_;
            line_start_ = p_;
            return true;
        }
        if (c == ':' || c == ',' || c == '[' || c == ']') {
            t->kind = Tok::mark;
            t->text = std::string_view(p_, 1);
            ++p_;
            return true;
        }
        if (c == '"')
            return string(t);
        if (is_word_char(c)) {
            t->kind = Tok::word;
            const char *from = p_;
            while (p_ != end_ && is_word_char(*p_))
                ++p_;
            t->text = std::string_view(from, static_cast<size_t>(p_ - from));
            return true;
        }
        return fail(c == '\0' ? "a NUL byte in the schema" : "unexpected character");
    }

    // The lines still to come that start with "type": about as many as the
    // types they define.
    size_t type_lines() const
    {
        std::string_view rest(p_, static_cast<size_t>(end_ - p_));
        size_t n = rest.compare(0, 4, "type") == 0 ? 1 : 0;
        for (size_t at = rest.find("\ntype"); at != std::string_view::npos; at = rest.find("\ntype", at + 5))
            ++n;
        return n;
    }

private:
    // Editors may start a UTF-8 file with the byte order mark EF BB BF; it
    // is no part of the schema, and columns count from after it.
    static const char *skip_bom(const char *text, size_t n)
    {
        return n >= 3 && std::memcmp(text, "\xef\xbb\xbf", 3) == 0 ? text + 3 : text;
    }

    int column() const { return static_cast<int>(p_ - line_start_) + 1; }

    bool fail(const char *message)
    {
        err_->line = line_;
        err_->column = column();
        err_->message = message;
        return false;
    }

    // Spaces, tabs, a carriage return before a line end, and comments.
    void skip_blank()
    {
        while (p_ != end_) {
            if (*p_ == ' ' || *p_ == '\t' || *p_ == '\r') {
                ++p_;
            } else if (*p_ == '#') {
                while (p_ != end_ && *p_ != '\n')
                    ++p_;
            } else {
                return;
            }
        }
    }

    // A quoted string; \" \\ and \xHH are its only escapes.
    bool string(Token *t)
    {
        t->kind = Tok::string;
        string_.clear();
        ++p_;
        for (;;) {
            if (p_ == end_ || *p_ == '\n')
                return fail("the string has no closing quote");
            char c = *p_;
            if (c == '"') {
                ++p_;
                t->text = string_;
                return true;
            }
            if (c == '\0')
                return fail("a NUL byte in the schema");
            if (c != '\\') {
                string_.push_back(c);
                ++p_;
                continue;
            }
            if (end_ - p_ >= 2 && (p_[1] == '"' || p_[1] == '\\')) {
                string_.push_back(p_[1]);
                p_ += 2;
            } else if (end_ - p_ >= 4 && p_[1] == 'x' && hex_digit(p_[2]) >= 0 && hex_digit(p_[3]) >= 0) {
                string_.push_back(static_cast<char>(hex_digit(p_[2]) * 16 + hex_digit(p_[3])));
                p_ += 4;
            } else {
                return fail("unknown escape: use \\\", \\\\ or \\xHH");
            }
        }
    }

    const char *p_;
    const char *end_;
    SchemaError *err_;
    std::string string_; // the last string's bytes
    int line_ = 1;
    const char *line_start_ = p_;
};

struct KindName {
    std::string_view name;
    uint32_t size; // 0: variable, or N from [N]
    FieldKind kind;
    bool ordered; // takes a byte order
};

constexpr KindName kinds[] = {
    {"i8", 1, FieldKind::i8, false},      {"i16", 2, FieldKind::i16, true},
    {"i32", 4, FieldKind::i32, true},     {"i64", 8, FieldKind::i64, true},
    {"u8", 1, FieldKind::u8, false},      {"u16", 2, FieldKind::u16, true},
    {"u32", 4, FieldKind::u32, true},     {"u64", 8, FieldKind::u64, true},
    {"f32", 4, FieldKind::f32, true},     {"f64", 8, FieldKind::f64, true},
    {"bool", 1, FieldKind::boolean, false}, {"char", 0, FieldKind::char_fixed, false},
    {"cstring", 0, FieldKind::cstring, false}, {"bytes", 0, FieldKind::bytes_rest, false},
    {"string", 0, FieldKind::string_rest, false},
};

const KindName *kind_by_name(std::string_view name)
{
    for (const KindName &k : kinds) {
        if (name == k.name)
            return &k;
    }
    return nullptr;
}

bool is_rest(FieldKind kind)
{
    return kind == FieldKind::bytes_rest || kind == FieldKind::string_rest;
}

bool is_identifier(std::string_view word)
{
    return !word.empty() && !(word[0] >= '0' && word[0] <= '9');
}

// A decimal or 0x-hexadecimal number of at most max; false if the word is
// not one or is larger.
bool parse_number(std::string_view word, uint32_t max, uint32_t *out)
{
    uint64_t v = 0;
    size_t i = 0;
    unsigned base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == word.size())
        return false;
    for (; i < word.size(); ++i) {
        int d = base == 16 ? hex_digit(word[i]) : (word[i] >= '0' && word[i] <= '9' ? word[i] - '0' : -1);
        if (d < 0)
            return false;
        v = v * base + static_cast<unsigned>(d);
        if (v > max)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// A set of indices into a list (of types, of fields) that finds an entry
// equal to a new one in constant time: open addressing, each slot holding
// an entry's hash and its index plus one (0: empty). Equality is the
// caller's, so that the entries stay where they are and nothing is copied;
// a table of thousands of entries costs two allocations, not one per entry.
class IndexTable {
public:
    // The index of an entry for which same(index) holds, found among those
    // with this hash; else adds index with the hash and returns it.
    template <class Same> uint32_t find_or_add(uint64_t hash, uint32_t index, Same same)
    {
        if (2 * (count_ + 1) > slots_.size())
            grow();
        size_t mask = slots_.size() - 1;
        // The high bits of a multiple by 2^64 / phi mix all of the hash's
        // bits, so that keys that differ only in their high bits spread.
        auto h = static_cast<uint32_t>((hash * 0x9e3779b97f4a7c15u) >> 32);
        for (size_t at = h & mask;; at = (at + 1) & mask) {
            Slot &s = slots_[at];
            if (s.index_plus_one == 0) {
                s = Slot{h, index + 1};
                ++count_;
                return index;
            }
            if (s.hash == h && same(s.index_plus_one - 1))
                return s.index_plus_one - 1;
        }
    }

    bool empty() const { return count_ == 0; }

private:
    struct Slot {
        uint32_t hash;
        uint32_t index_plus_one;
    };

    void grow()
    {
        std::vector<Slot> old(std::max<size_t>(16, 2 * slots_.size()));
        old.swap(slots_);
        size_t mask = slots_.size() - 1;
        for (const Slot &s : old) {
            if (s.index_plus_one == 0)
                continue;
            size_t at = s.hash & mask;
            while (slots_[at].index_plus_one != 0)
                at = (at + 1) & mask;
            slots_[at] = s;
        }
    }

    std::vector<Slot> slots_; // a power of two of them, at most half full
    size_t count_ = 0;
};

size_t hash_text(const std::string &s)
{
    return std::hash<std::string_view>()(s);
}

// The order of Schema::by_type: by number; those with a description
// before the one without, and among them by description.
struct IndexKey {
    uint16_t type;
    bool has_desc;
    std::string_view desc;
};

IndexKey index_key(const TypeDef &def)
{
    return {def.type, def.has_desc, def.desc};
}

bool index_less(const IndexKey &a, const IndexKey &b)
{
    if (a.type != b.type)
        return a.type < b.type;
    if (a.has_desc != b.has_desc)
        return a.has_desc;
    return a.desc < b.desc;
}

class Parser {
public:
    Parser(const char *text, size_t n, Schema *out, SchemaError *err) : lex_(text, n, err), out_(out), err_(err) {}

    bool run()
    {
        *out_ = Schema();
        // Room for the types at once: growing a list of tens of thousands
        // of them costs more in fresh pages than in copies.
        constexpr size_t kRoomMax = size_t{1} << 17;
        out_->types.reserve(std::min(lex_.type_lines(), kRoomMax));
        if (!advance())
            return false;
        while (tok_.kind != Tok::end) {
            if (!statement())
                return false;
        }
        if (!find_boot_marker())
            return false;
        index();
        return true;
    }

private:
    bool advance() { return lex_.next(&tok_); }

    bool fail_at(const Token &t, const std::string &message)
    {
        err_->line = t.line;
        err_->column = t.column;
        err_->message = message;
        return false;
    }
    bool fail(const std::string &message) { return fail_at(tok_, message); }

    bool is_word(const char *w) const { return tok_.kind == Tok::word && tok_.text == w; }
    bool is_mark(char m) const { return tok_.kind == Tok::mark && tok_.text[0] == m; }
    bool at_line_end() const { return tok_.kind == Tok::newline || tok_.kind == Tok::end; }

    bool end_of_statement()
    {
        if (!at_line_end())
            return fail("expected the end of the line");
        return tok_.kind == Tok::end || advance();
    }

    bool statement()
    {
        if (tok_.kind == Tok::newline)
            return advance();
        if (is_word("byteorder"))
            return byteorder();
        if (is_word("type"))
            return type();
        if (is_word("bootmarker"))
            return bootmarker();
        return fail("expected 'type' or 'byteorder'");
    }

    bool byteorder()
    {
        if (!out_->types.empty())
            return fail("'byteorder' must come before the first type");
        if (seen_byteorder_)
            return fail("'byteorder' is given twice");
        seen_byteorder_ = true;
        if (!advance())
            return false;
        if (is_word("little"))
            out_->big_endian = false;
        else if (is_word("big"))
            out_->big_endian = true;
        else
            return fail("expected 'little' or 'big'");
        return advance() && end_of_statement();
    }

    // bootmarker NAME: the type whose records carry the kernel's boot id.
    bool bootmarker()
    {
        if (marker_.line != 0)
            return fail("'bootmarker' is given twice");
        if (!advance())
            return false;
        if (tok_.kind != Tok::word || !is_identifier(tok_.text))
            return fail("expected the name of the boot marker's type");
        marker_ = tok_;
        return advance() && end_of_statement();
    }

    // The boot marker's type, defined anywhere in the schema, holds the 16
    // raw bytes of a boot id and nothing else.
    bool find_boot_marker()
    {
        if (marker_.line == 0)
            return true;
        const std::vector<TypeDef> &types = out_->types;
        for (size_t i = 0; i < types.size(); ++i) {
            if (types[i].name != marker_.text)
                continue;
            const std::vector<Field> &f = types[i].fields;
            if (f.size() != 1 || f[0].kind != FieldKind::bytes_fixed || f[0].size != 16)
                return fail_at(marker_, "the boot marker '" + std::string(marker_.text) + "' must have one field, of type bytes[16]");
            out_->boot_marker = static_cast<int>(i);
            return true;
        }
        return fail_at(marker_, "no type is named '" + std::string(marker_.text) + "'");
    }

    bool type()
    {
        TypeDef def{};
        def.line = tok_.line;
        if (!advance())
            return false;
        uint32_t number = 0;
        if (tok_.kind != Tok::word || !parse_number(tok_.text, 65535, &number))
            return fail("expected a type number from 0 to 65535");
        def.type = static_cast<uint16_t>(number);
        if (!advance())
            return false;
        Token name_tok = tok_;
        if (!description(&def, &name_tok))
            return false;
        if (name_tok.kind != Tok::word || !is_identifier(name_tok.text))
            return fail_at(name_tok, "expected the type's name");
        def.name = name_tok.text;
        if (!is_mark(':'))
            return fail("expected ':' after the type's name");
        if (!advance() || !unique(def, name_tok) || !fields(&def))
            return false;
        out_->types.push_back(std::move(def));
        return end_of_statement();
    }

    // An optional description, then the type's name into *name_tok, the
    // token after it current. "desc" names the type when ':' follows it,
    // so that "type 5 desc: ..." is the type named desc.
    bool description(TypeDef *def, Token *name_tok)
    {
        *name_tok = tok_;
        if (tok_.kind != Tok::word)
            return true; // not a name: type() says so
        if (!advance())
            return false;
        if (name_tok->text != "desc" || is_mark(':'))
            return true;
        if (tok_.kind != Tok::string)
            return fail("expected the description in double quotes");
        if (tok_.text.size() > max_desc)
            return fail("a description has at most 255 bytes");
        def->has_desc = true;
        def->desc = tok_.text;
        if (!advance())
            return false;
        *name_tok = tok_;
        return tok_.kind != Tok::word || advance();
    }

    // The type's name, and its number with its description, are not taken.
    bool unique(const TypeDef &def, const Token &name_tok)
    {
        const std::vector<TypeDef> &types = out_->types;
        auto index = static_cast<uint32_t>(types.size());
        uint32_t named = names_.find_or_add(hash_text(def.name), index,
                                            [&](uint32_t i) { return types[i].name == def.name; });
        if (named != index)
            return fail_at(name_tok, "the name '" + def.name + "' is taken on line " + std::to_string(types[named].line));
        uint64_t key_hash = hash_text(def.desc) * 2 + (def.has_desc ? 1 : 0) + (uint64_t{def.type} << 17);
        uint32_t keyed = keys_.find_or_add(key_hash, index, [&](uint32_t i) {
            return types[i].type == def.type && types[i].has_desc == def.has_desc && types[i].desc == def.desc;
        });
        if (keyed != index)
            return fail_at(name_tok, "type " + std::to_string(def.type) +
                                         (def.has_desc ? " with this description" : " without a description") +
                                         " is defined on line " + std::to_string(types[keyed].line));
        return true;
    }

    // The fields are gathered in a list kept from type to type, then moved
    // to the type in one allocation.
    bool fields(TypeDef *def)
    {
        fields_.clear();
        if (!field_list(&fields_))
            return false;
        def->fields.assign(std::make_move_iterator(fields_.begin()), std::make_move_iterator(fields_.end()));
        return true;
    }

    bool field_list(std::vector<Field> *list)
    {
        size_t fixed = 0;
        if (at_line_end())
            return true;
        IndexTable seen; // the names, once there are many
        for (;;) {
            if (!list->empty() && is_rest(list->back().kind))
                return fail("'" + list->back().name + "' takes the rest of the payload: it must be the last field");
            Token field_tok = tok_;
            Field f{};
            if (!field(&f))
                return false;
            if (is_taken(*list, f.name, &seen))
                return fail_at(field_tok, "the field '" + f.name + "' is given twice");
            fixed += f.kind == FieldKind::cstring ? 1 : f.size;
            if (fixed > max_payload)
                return fail_at(field_tok, "the fields take more than 65535 bytes");
            list->push_back(std::move(f));
            if (!is_mark(','))
                return true;
            // A field list goes on over line ends after a comma.
            do {
                if (!advance())
                    return false;
            } while (tok_.kind == Tok::newline);
        }
    }

    // Whether a field of fields has the name. Most types have a few fields,
    // which are searched; from kFew on, a table of them is kept, so that a
    // type of thousands of fields parses in linear time.
    static bool is_taken(const std::vector<Field> &fields, const std::string &name, IndexTable *seen)
    {
        constexpr size_t kFew = 16;
        if (fields.size() < kFew)
            return std::any_of(fields.begin(), fields.end(), [&name](const Field &g) { return g.name == name; });
        auto same = [&fields](const std::string &n) { return [&fields, &n](uint32_t i) { return fields[i].name == n; }; };
        if (seen->empty()) {
            for (uint32_t i = 0; i < fields.size(); ++i)
                seen->find_or_add(hash_text(fields[i].name), i, same(fields[i].name));
        }
        auto index = static_cast<uint32_t>(fields.size());
        return seen->find_or_add(hash_text(name), index, same(name)) != index;
    }

    bool field(Field *f)
    {
        if (tok_.kind != Tok::word || !is_identifier(tok_.text))
            return fail(tok_.kind == Tok::end || tok_.kind == Tok::newline ? "expected a field after ','"
                                                                          : "expected a field name");
        f->name = tok_.text;
        if (!advance())
            return false;
        if (tok_.kind != Tok::word)
            return fail("expected the type of '" + f->name + "'");
        return field_type(f);
    }

    // A kind name, then [N] for bytes and char, or an le/be suffix for a
    // kind of more than one byte.
    bool field_type(Field *f)
    {
        Token kind_tok = tok_;
        std::string_view word = tok_.text;
        f->big_endian = out_->big_endian;
        const KindName *k = kind_by_name(word);
        if (k == nullptr && word.size() > 2) {
            std::string_view suffix = word.substr(word.size() - 2);
            const KindName *base = kind_by_name(word.substr(0, word.size() - 2));
            if (base != nullptr && (suffix == "le" || suffix == "be")) {
                if (!base->ordered)
                    return fail(std::string(base->name) + " has no byte order");
                k = base;
                f->big_endian = suffix == "be";
            }
        }
        if (k == nullptr)
            return fail("unknown field type '" + std::string(word) + "'");
        if (!advance())
            return false;
        f->kind = k->kind;
        f->size = k->size;
        if (k->kind == FieldKind::bytes_rest && is_mark('['))
            f->kind = FieldKind::bytes_fixed;
        if (f->kind == FieldKind::bytes_fixed || f->kind == FieldKind::char_fixed)
            return array_size(f, kind_tok);
        return true;
    }

    bool array_size(Field *f, const Token &kind_tok)
    {
        if (!is_mark('['))
            return fail_at(kind_tok, "char needs a size: char[N]");
        if (!advance())
            return false;
        uint32_t n = 0;
        if (tok_.kind != Tok::word || !parse_number(tok_.text, max_payload, &n) || n == 0)
            return fail("expected a size from 1 to 65535");
        f->size = n;
        if (!advance())
            return false;
        if (!is_mark(']'))
            return fail("expected ']'");
        return advance();
    }

    void index()
    {
        const std::vector<TypeDef> &types = out_->types;
        out_->by_type.resize(types.size());
        for (uint32_t i = 0; i < types.size(); ++i)
            out_->by_type[i] = i;
        auto less = [&types](uint32_t a, uint32_t b) { return index_less(index_key(types[a]), index_key(types[b])); };
        // Schemas list their types in order, mostly: then nothing moves.
        if (!std::is_sorted(out_->by_type.begin(), out_->by_type.end(), less))
            std::sort(out_->by_type.begin(), out_->by_type.end(), less);
    }

    Lexer lex_;
    Token tok_{};
    Schema *out_;
    SchemaError *err_;
    bool seen_byteorder_ = false;
    std::vector<Field> fields_; // the current type's
    IndexTable names_; // the types by name
    IndexTable keys_;  // the types by number and description
    Token marker_{}; // the name after 'bootmarker'; line 0 when none
};

uint64_t load(const uint8_t *p, size_t n, bool big_endian)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned shift = 8 * static_cast<unsigned>(big_endian ? n - 1 - i : i);
        v |= static_cast<uint64_t>(p[i]) << shift;
    }
    return v;
}

// The value of an n-byte two's complement number.
int64_t sign_extend(uint64_t v, size_t n)
{
    if (n > 0 && n < 8 && ((v >> (8 * n - 1)) & 1) != 0)
        v |= ~uint64_t{0} << (8 * n);
    int64_t s = 0;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

// Reads one fixed-size scalar into *v.
Fit scalar(const Field &f, const uint8_t *p, FieldValue *v)
{
    uint64_t raw = load(p, f.size, f.big_endian);
    switch (f.kind) {
    case FieldKind::i8:
    case FieldKind::i16:
    case FieldKind::i32:
    case FieldKind::i64:
        v->i = sign_extend(raw, f.size);
        return Fit::ok;
    case FieldKind::f32: {
        auto bits = static_cast<uint32_t>(raw);
        float x = 0;
        std::memcpy(&x, &bits, sizeof x);
        v->f = x;
        return Fit::ok;
    }
    case FieldKind::f64:
        std::memcpy(&v->f, &raw, sizeof v->f);
        return Fit::ok;
    case FieldKind::boolean:
        if (raw > 1)
            return Fit::bad_bool;
        v->b = raw == 1;
        return Fit::ok;
    default:
        v->u = raw;
        return Fit::ok;
    }
}

// A text field must be UTF-8, so that it is shown as the characters it
// holds: bytes that are not would print as other characters, or none.
Fit text_fit(const FieldValue &v)
{
    if (v.field->kind == FieldKind::bytes_rest)
        return Fit::ok;
    return is_utf8(v.data, v.len) ? Fit::ok : Fit::bad_utf8;
}

// Reads field f at p, with left bytes left in the payload; *used is what it
// took.
Fit field_value(const Field &f, const uint8_t *p, size_t left, FieldValue *v, size_t *used)
{
    v->field = &f;
    v->u = 0;
    v->data = p;
    v->len = 0;
    if (f.kind == FieldKind::bytes_rest || f.kind == FieldKind::string_rest) {
        v->len = left;
        *used = left;
        return text_fit(*v);
    }
    if (f.kind == FieldKind::cstring) {
        const void *nul = left > 0 ? std::memchr(p, 0, left) : nullptr;
        if (nul == nullptr)
            return Fit::no_nul;
        v->len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - p);
        *used = v->len + 1;
        return text_fit(*v);
    }
    if (left < f.size)
        return Fit::too_short;
    *used = f.size;
    if (f.kind == FieldKind::bytes_fixed) {
        v->len = f.size;
        return Fit::ok;
    }
    if (f.kind == FieldKind::char_fixed) {
        const void *nul = std::memchr(p, 0, f.size);
        v->len = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : f.size;
        for (size_t i = v->len; i < f.size; ++i) {
            if (p[i] != 0)
                return Fit::bad_pad;
        }
        return text_fit(*v);
    }
    return scalar(f, p, v);
}

} // namespace

const char *field_kind_name(FieldKind kind)
{
    if (kind == FieldKind::bytes_fixed)
        return "bytes[]";
    if (kind == FieldKind::char_fixed)
        return "char[]";
    for (const KindName &k : kinds) {
        if (k.kind == kind)
            return k.name.data(); // a string literal's: NUL-terminated
    }
    return "?";
}

const char *fit_name(Fit fit)
{
    switch (fit) {
    case Fit::ok:
        return "ok";
    case Fit::too_short:
        return "short";
    case Fit::too_long:
        return "long";
    case Fit::no_nul:
        return "no-nul";
    case Fit::bad_bool:
        return "bad-bool";
    case Fit::bad_pad:
        return "bad-pad";
    case Fit::bad_utf8:
        return "bad-utf8";
    }
    return "?";
}

const TypeDef *Schema::find(uint16_t type, const uint8_t *desc, size_t desc_len) const
{
    auto less = [this](uint32_t i, const IndexKey &k) { return index_less(index_key(types[i]), k); };
    IndexKey key{type, true, std::string_view(reinterpret_cast<const char *>(desc), desc_len)};
    auto it = std::lower_bound(by_type.begin(), by_type.end(), key, less);
    if (it != by_type.end() && !index_less(key, index_key(types[*it])))
        return &types[*it];
    key = IndexKey{type, false, std::string_view()};
    it = std::lower_bound(it, by_type.end(), key, less);
    if (it != by_type.end() && !index_less(key, index_key(types[*it])))
        return &types[*it];
    return nullptr;
}

std::vector<uint32_t> Schema::of_type(uint16_t type) const
{
    auto first = std::lower_bound(by_type.begin(), by_type.end(), type,
                                  [this](uint32_t i, uint16_t t) { return types[i].type < t; });
    auto last = std::upper_bound(first, by_type.end(), type,
                                 [this](uint16_t t, uint32_t i) { return t < types[i].type; });
    std::vector<uint32_t> found(first, last);
    std::sort(found.begin(), found.end());
    return found;
}

bool parse_schema(const char *text, size_t n, Schema *out, SchemaError *err)
{
    Parser parser(text, n, out, err);
    return parser.run();
}

Fit decode(const TypeDef &def, const uint8_t *payload, size_t n, std::vector<FieldValue> *out)
{
    out->clear();
    size_t at = 0;
    for (const Field &f : def.fields) {
        FieldValue v{};
        size_t used = 0;
        Fit fit = field_value(f, payload + at, n - at, &v, &used);
        if (fit != Fit::ok) {
            out->clear();
            return fit;
        }
        out->push_back(v);
        at += used;
    }
    if (at != n) {
        out->clear();
        return Fit::too_long;
    }
    return Fit::ok;
}

} // namespace vyrbinlog
