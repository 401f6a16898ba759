// vyrbinlog schema: checks a type schema and lists its types, or prints a C
// header or the ClickHouse tables from it.
//
//   byteorder little
//   type 7 temp: sensor u8, celsius f32  # 5 bytes
//   type 12 fault: code u32, where cstring, details string  # 5 bytes or more
//
// The listing is itself a schema, the same as the one read: one line per
// type in the schema's order, with a comment giving the payload's size,
// then the boot marker's line, when there is one.
#include "commands.h"

#include "c_header.h"
#include "clickhouse_ddl.h"
#include "output.h"
#include "schema_file.h"
#include "status.h"

namespace vyrtool {
namespace {

using vyrbinlog::FieldKind;
using vyrbinlog::Schema;
using vyrbinlog::TypeDef;

// "5 bytes", or the least a payload with variable fields takes.
std::string payload_size(const TypeDef &def)
{
    size_t n = 0;
    bool variable = false;
    for (const vyrbinlog::Field &f : def.fields) {
        n += f.kind == FieldKind::cstring ? 1 : f.size;
        variable = variable || f.size == 0;
    }
    return std::to_string(n) + (n == 1 ? " byte" : " bytes") + (variable ? " or more" : "");
}

std::string listing(const Schema &schema)
{
    std::string s = schema.big_endian ? "byteorder big\n" : "byteorder little\n";
    for (const TypeDef &def : schema.types)
        s += schema_line(schema, def) + "  # " + payload_size(def) + "\n";
    if (const TypeDef *marker = schema.boot_marker_type())
        s += "bootmarker " + marker->name + "\n";
    return s;
}

} // namespace

int cmd_schema(const Control &ctl)
{
    const char *path = ctl.files.empty() ? nullptr : ctl.files[0];
    std::shared_ptr<const Schema> schema;
    std::string why;
    if (path != nullptr && !load_schema_file(path, &schema, &why))
        return fail_schema(why);
    std::string text;
    if (ctl.clickhouse) {
        ClickHouseError err;
        const char *database = ctl.database != nullptr ? ctl.database : kClickHouseDatabase;
        // Only a schema's names can be refused.
        if (!make_clickhouse_ddl(schema.get(), path, database, &text, &err))
            return fail_schema((path != nullptr ? std::string(path) : std::string("-")) + ":" +
                               std::to_string(err.line) + ": " + err.message);
    } else if (ctl.c_header) {
        CHeaderError err;
        if (!make_c_header(*schema, path, &text, &err))
            return fail_schema(std::string(path) + ":" + std::to_string(err.line) + ": " + err.message);
    } else {
        text = listing(*schema);
    }
    Out out;
    out.put(text);
    return finish_output(out, kOk);
}

} // namespace vyrtool
