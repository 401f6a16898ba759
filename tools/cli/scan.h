// A whole file read for check and stats: counts, bytes and the earliest
// and latest wall-clock times.
#pragma once

#include "binlog_reader.h"
#include "output.h"

#include <cstdint>

namespace vyrtool {

struct Summary {
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t damaged_regions = 0;
    uint64_t damaged_bytes = 0;
    uint64_t earliest = UINT64_MAX; // wall-clock ms
    uint64_t latest = 0;

    void add(uint64_t utc, uint64_t len)
    {
        records++;
        bytes += len;
        earliest = utc < earliest ? utc : earliest;
        latest = utc > latest ? utc : latest;
    }
};

// Something that sees each record of a scan.
class RecordSink {
public:
    virtual void record(const vyrbinlog::Record &r) = 0;

protected:
    ~RecordSink() = default;
};

// Reads the file at path ("-" is standard input) to its end: damage into
// *sum, each record to sink. kOk, kDamaged, or kFailed with the message
// printed.
int scan_file(const char *path, Summary *sum, RecordSink &sink);

// "1 record", "2 records".
void put_count(Out &out, uint64_t n, const char *one, const char *many);

} // namespace vyrtool
