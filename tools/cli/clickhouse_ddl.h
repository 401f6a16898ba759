// ClickHouse tables for a fleet's records: the statements that make a
// database with a table of every record, a table of damaged regions and,
// from a type schema, one table per type with a column per field.
#pragma once

#include "schema.h"

#include <string>

namespace vyrtool {

// The database the tables go in when none is named.
inline constexpr const char *kClickHouseDatabase = "vyrbinlog";

// Why a schema has no tables: a name that ClickHouse cannot take as it is.
struct ClickHouseError {
    int line = 0; // the line of the type the name belongs to
    std::string message;
};

// Whether name can be the database, else why not in *why.
bool clickhouse_database_name_ok(const std::string &name, std::string *why);

// The statements for database (a name clickhouse_database_name_ok() took),
// with a table per type of schema when it is not null, read from the file
// named source ("-" for standard input; ignored without a schema), into
// *out. False with *err when a type or field name cannot be a table or
// column name.
bool make_clickhouse_ddl(const vyrbinlog::Schema *schema, const char *source, const std::string &database,
                         std::string *out, ClickHouseError *err);

} // namespace vyrtool
