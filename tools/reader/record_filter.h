// Which records a reader of logs keeps: the tool's --type, --since, --until
// and --desc, which the Python module's filters take too.
#pragma once

#include "binlog_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vyrbinlog {

// A record passes when it is of one of the types, its stored wall-clock
// time lies within [since, until], and its description is exactly one of
// the descs. Each part not set lets every record pass.
struct RecordFilter {
    std::vector<bool> types;        // empty: every type; else a flag per type number
    std::vector<std::string> descs; // empty: every description
    uint64_t since = 0;             // wall-clock ms, inclusive
    uint64_t until = UINT64_MAX;

    // Inline: it is asked for every record. Only the type, utc_ms and
    // (when descs are given) the description of r are read.
    bool passes(const Record &r) const
    {
        if (!types.empty() && !types[r.type])
            return false;
        if (r.utc_ms < since || r.utc_ms > until)
            return false;
        return descs.empty() || desc_listed(r);
    }
    bool desc_listed(const Record &r) const;
};

// Adds a comma-separated list of type numbers (0 to 65535, decimal digits
// only, "1,7,300") to *types, which it first sizes to every type number
// when empty. False for any other text; *types may then hold part of it.
bool parse_type_list(const char *text, std::vector<bool> *types);

} // namespace vyrbinlog
