// A whole file read for check and stats: counts, bytes and the earliest
// and latest wall-clock times.
#pragma once

#include "binlog_reader.h"
#include "inputs.h"
#include "output.h"
#include "status.h"

#include <cstdint>

namespace vyrtool {

struct Summary {
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t damaged_regions = 0;
    uint64_t damaged_bytes = 0;
    uint64_t earliest = UINT64_MAX; // wall-clock ms
    uint64_t latest = 0;
    uint64_t schema_mismatches = 0; // records whose payload does not fit the schema
    uint64_t boots = 0;
    uint64_t clock_jumps = 0;

    void add(uint64_t utc, uint64_t len)
    {
        records++;
        bytes += len;
        earliest = utc < earliest ? utc : earliest;
        latest = utc > latest ? utc : latest;
    }
};

// An item of the scan other than a record: damage goes into *sum and makes
// *status kDamaged; an error makes it kFailed, with the message printed.
// False once the scan is over.
bool scan_other(const char *path, const InputReader &reader, vyrbinlog::Reader::Item item,
                const vyrbinlog::Damage &dmg, Summary *sum, int *status);

// Reads the file at path ("-" is standard input) to its end: damage into
// *sum, each record to sink.record(). kOk, kDamaged, or kFailed with the
// message printed. A template, so that the records the reader finds in its
// buffer reach the sink without a call per record. A large plain file is
// read on a thread of its own while this one walks it.
template <class Sink> int scan_file(const char *path, Summary *sum, Sink &sink)
{
    Input in;
    if (open_input(path, &in) != kOk)
        return kFailed;
    InputReader reader(in, 0);
    reader.read_ahead();
    int status = kOk;
    for (;;) {
        reader.each_loaded([&sink](const vyrbinlog::Record &r) {
            sink.record(r);
            return true;
        });
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        vyrbinlog::Reader::Item item = reader.next(&rec, &dmg);
        if (item == vyrbinlog::Reader::Item::record)
            sink.record(rec);
        else if (!scan_other(path, reader, item, dmg, sum, &status))
            break;
    }
    close_input(&in);
    return status;
}

// "1 record", "2 records".
void put_count(Out &out, uint64_t n, const char *one, const char *many);

} // namespace vyrtool
