// A C header made from a type schema: one typed inline function per type,
// log_NAME(), that packs its fields as the schema lays them out and pushes
// the record, so that the writer and the reader share one definition.
#pragma once

#include "schema.h"

#include <string>

namespace vyrtool {

// Why a schema has no header: a name that C or C++ cannot take as it is.
struct CHeaderError {
    int line = 0; // the line of the type the name belongs to
    std::string message;
};

// The header for schema, read from the file named source ("-" for standard
// input), into *out. False with *err when a type or field name cannot be
// used in the header (a keyword, a reserved name, a name of the headers it
// includes), or when a type could not be written so that it reads back as
// itself.
bool make_c_header(const vyrbinlog::Schema &schema, const char *source, std::string *out, CHeaderError *err);

// A type's line as a schema writes it, normalised: the number in decimal,
// the description with the schema's escapes, every field with its size, and
// a byte-order suffix only where it differs from the schema's default.
std::string schema_line(const vyrbinlog::Schema &schema, const vyrbinlog::TypeDef &def);

} // namespace vyrtool
