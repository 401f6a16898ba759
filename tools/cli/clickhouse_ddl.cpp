// The ClickHouse tables made from a type schema.
//
// Every table is a ReplacingMergeTree whose sorting key is the identity of
// a record (or of a damaged region): loading the same record again, from
// the same file under another name or compressed, gives a row with the same
// key, and the server keeps one of them when it merges the parts
// (OPTIMIZE TABLE ... FINAL merges them all). The identity is the device,
// the file the record was written in, known by a hash of that file's first
// record (file_key, which renaming, compressing and growing the file leave
// as it is), and the record's offset in it; the record's own type and
// clocks are in the key too, so two records can only be taken for one when
// their files start with the same record and they stand at the same offset
// with the same type and times. The partition (the month of the wall
// clock) is a function of the key, as duplicates only collapse within one
// partition.
//
// Only what the server of Debian 12 (18.16) has is used, written as newer
// servers still take it: backquoted names, DateTime('UTC'), the
// PARTITION BY / ORDER BY form of the MergeTree engines. A name that the
// server cannot take as a table or column is refused with its type's line,
// as the C header refuses names, rather than renamed: a renamed column
// would no longer read as the schema's field.
#include "clickhouse_ddl.h"

#include "c_header.h"

#include <cstring>
#include <string_view>

namespace vyrtool {
namespace {

using vyrbinlog::Field;
using vyrbinlog::FieldKind;
using vyrbinlog::Schema;
using vyrbinlog::TypeDef;

// The server keeps each table and column in files named after it, with
// suffixes (.sql.tmp, .null.mrk ...) that differ between versions; names
// well below the file system's 255 bytes are safe on all of them.
constexpr size_t kMaxName = 200;

// The columns every type's table starts with; a field cannot be one.
constexpr std::string_view kTypeColumns[] = {"device", "file_key", "offset", "mono_ms", "utc_ms", "utc", "boot"};

// The tables made whatever the schema; a type cannot be one.
constexpr std::string_view kFixedTables[] = {"records", "damage", "loads"};

// Names that newer servers make themselves and would show instead of, or
// beside, a table of that name.
constexpr std::string_view kReservedDatabases[] = {"system", "information_schema", "INFORMATION_SCHEMA"};

std::string quoted(const std::string &name)
{
    return "`" + name + "`";
}

// A name of letters, digits and '_', not starting with a digit, as the
// schema's names are; "" when it can be a table or column, else why not.
// A leading '_' is refused: the server names its virtual columns so
// (_part, _part_index, _sample_factor, and more in each release), and a
// query for the column would get the virtual one.
std::string name_problem(std::string_view name)
{
    if (name.empty())
        return "is empty";
    if (name.size() > kMaxName)
        return "is longer than " + std::to_string(kMaxName) + " bytes";
    if (name[0] >= '0' && name[0] <= '9')
        return "starts with a digit";
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return "holds a character other than a letter, a digit or '_'";
    }
    if (name[0] == '_')
        return "starts with '_', as the server's virtual columns do";
    return "";
}

// The column type of a field: the integer of its width and sign, the float
// of its width, UInt8 for a bool (0 or 1), String for text and bytes.
const char *column_type(FieldKind kind)
{
    switch (kind) {
    case FieldKind::i8: return "Int8";
    case FieldKind::i16: return "Int16";
    case FieldKind::i32: return "Int32";
    case FieldKind::i64: return "Int64";
    case FieldKind::u8: return "UInt8";
    case FieldKind::u16: return "UInt16";
    case FieldKind::u32: return "UInt32";
    case FieldKind::u64: return "UInt64";
    case FieldKind::f32: return "Float32";
    case FieldKind::f64: return "Float64";
    case FieldKind::boolean: return "UInt8";
    case FieldKind::bytes_fixed:
    case FieldKind::char_fixed:
    case FieldKind::cstring:
    case FieldKind::bytes_rest:
    case FieldKind::string_rest: return "String";
    }
    return "String";
}

bool fail(ClickHouseError *err, const TypeDef &def, const std::string &message)
{
    err->line = def.line;
    err->message = message;
    return false;
}

bool check_type(const TypeDef &def, ClickHouseError *err)
{
    std::string why = name_problem(def.name);
    if (!why.empty())
        return fail(err, def, "the type name '" + def.name + "' cannot name a ClickHouse table: it " + why);
    for (std::string_view t : kFixedTables) {
        if (def.name == t)
            return fail(err, def,
                        "the type name '" + def.name + "' is the table of " +
                            (t == "records"  ? "every record"
                             : t == "damage" ? "every damaged region"
                                             : "what the loads of each device have loaded"));
    }
    for (const Field &f : def.fields) {
        why = name_problem(f.name);
        if (!why.empty())
            return fail(err, def, "the field name '" + f.name + "' cannot name a ClickHouse column: it " + why);
        for (std::string_view c : kTypeColumns) {
            if (f.name == c)
                return fail(err, def, "the field name '" + f.name + "' is a column of every type's table");
        }
    }
    return true;
}

std::string base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

struct Column {
    std::string name;
    std::string type;
    std::string note; // a comment after the column, or ""
};

void put_table(std::string *out, const std::string &database, const std::string &table,
               const std::vector<Column> &columns, const char *partition, const char *key,
               const char *engine = "ReplacingMergeTree()")
{
    *out += "CREATE TABLE IF NOT EXISTS " + quoted(database) + "." + quoted(table) + "\n(\n";
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column &c = columns[i];
        *out += "    " + quoted(c.name) + " " + c.type + (i + 1 < columns.size() ? "," : "");
        if (!c.note.empty())
            *out += " -- " + c.note;
        *out += "\n";
    }
    *out += std::string(")\nENGINE = ") + engine + "\n";
    if (partition != nullptr)
        *out += std::string("PARTITION BY ") + partition + "\n";
    *out += std::string("ORDER BY ") + key + ";\n";
}

const char kPartition[] = "toYYYYMM(`utc`)";

// The columns of every record's identity and times, in every table of
// records.
std::vector<Column> record_columns(bool all)
{
    std::vector<Column> c = {{"device", "String", "the name the load was given"}};
    if (all)
        c.push_back({"file", "String", "the file's name as read"});
    c.push_back({"file_key", "UInt64", "the file's first record, hashed: the same under any name"});
    c.push_back({"offset", "UInt64", "in the file, as the tool's @OFFSET"});
    if (all) {
        c.push_back({"type", "UInt16", ""});
        c.push_back({"name", "String", "the schema's type name, or \"\""});
    }
    c.push_back({"mono_ms", "Int64", ""});
    c.push_back({"utc_ms", "Int64", ""});
    c.push_back({"utc", "DateTime('UTC')", "utc_ms in whole seconds"});
    c.push_back({"boot", "String", "the same for every record of one boot"});
    if (all) {
        c.push_back({"desc", "String", "the description's bytes"});
        c.push_back({"data", "String", "the payload's bytes"});
        c.push_back({"misfit", "String", "why the payload does not fit its type, or \"\""});
    }
    return c;
}

} // namespace

bool clickhouse_database_name_ok(const std::string &name, std::string *why)
{
    std::string problem = name_problem(name);
    if (!problem.empty()) {
        *why = "the database name '" + name + "' cannot name a ClickHouse database: it " + problem;
        return false;
    }
    for (std::string_view r : kReservedDatabases) {
        if (name == r) {
            *why = "the database name '" + name + "' is the server's own";
            return false;
        }
    }
    return true;
}

bool make_clickhouse_ddl(const Schema *schema, const char *source, const std::string &database,
                         std::string *out, ClickHouseError *err)
{
    if (schema != nullptr) {
        for (const TypeDef &def : schema->types) {
            if (!check_type(def, err))
                return false;
        }
    }
    *out = "-- ClickHouse tables for vyrbinlog records";
    if (schema != nullptr)
        *out += strcmp(source, "-") == 0 ? ", with a table per type of a schema read from standard input"
                                         : ", with a table per type of " + base_name(source);
    *out += ",\n-- made by \"vyrbinlog schema --clickhouse\". Rows that share a table's ORDER BY\n"
            "-- key are one record loaded more than once; OPTIMIZE TABLE ... FINAL keeps one.\n\n";
    *out += "CREATE DATABASE IF NOT EXISTS " + quoted(database) + ";\n\n";
    put_table(out, database, "records", record_columns(true), kPartition,
              "(`device`, `utc_ms`, `mono_ms`, `type`, `file_key`, `offset`)");
    *out += "\n";
    put_table(out, database, "damage",
              {{"device", "String", ""},
               {"file", "String", "the file's name as read"},
               {"file_key", "UInt64", "as in records"},
               {"offset", "UInt64", ""},
               {"length", "UInt64", ""},
               {"kind", "String", ""}},
              nullptr, "(`device`, `file_key`, `offset`)");
    *out += "\n-- What the loads of each device have loaded: a row per file, and the\n"
            "-- device's own (file_key 0); the row of the highest version is the one.\n";
    put_table(out, database, "loads",
              {{"device", "String", ""},
               {"file_key", "UInt64", "as in records; 0 for the device's row"},
               {"file", "String", "the file's name as last loaded"},
               {"end_offset", "UInt64", "its whole records are loaded up to here"},
               {"boot_state", "String", "the device's row: the boot classifier after its last record loaded"},
               {"boot", "String", "the device's row: the name of its boot under way"},
               {"version", "UInt64", "one more at each load of the device"}},
              nullptr, "(`device`, `file_key`)", "ReplacingMergeTree(`version`)");
    if (schema == nullptr)
        return true;
    for (const TypeDef &def : schema->types) {
        std::string line = schema_line(*schema, def);
        *out += "\n-- " + line + "\n";
        std::vector<Column> columns = record_columns(false);
        for (const Field &f : def.fields)
            columns.push_back({f.name, column_type(f.kind), ""});
        put_table(out, database, def.name, columns, kPartition,
                  "(`device`, `utc_ms`, `mono_ms`, `file_key`, `offset`)");
    }
    return true;
}

} // namespace vyrtool
