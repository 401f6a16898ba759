// The type schema a command is given, read from its file.
#pragma once

#include "schema.h"

#include <memory>
#include <string>

namespace vyrtool {

// Reads and parses the schema at path ("-" is standard input). On failure
// returns false with *why saying where and why: "PATH: REASON" when the file
// cannot be read, "PATH:LINE:COLUMN: MESSAGE" when the schema has an error.
bool load_schema_file(const char *path, std::shared_ptr<const vyrbinlog::Schema> *out, std::string *why);

// "vyrbinlog: WHY" on stderr for a schema that cannot be used; returns the
// status of a usage error. The command line was right, so no usage lines
// follow.
int fail_schema(const std::string &why);

} // namespace vyrtool
