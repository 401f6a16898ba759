/*
 * Handles the scan items that are not records, keeping the worse of the old and new status, and
 * prints counts with their nouns.
 */
#include "scan.h"

#include "inputs.h"
#include "status.h"

namespace vyrtool {

using vyrbinlog::Damage;
using vyrbinlog::Reader;

bool scan_other(const char *path, const InputReader &reader, Reader::Item item, const Damage &dmg, Summary *sum,
                int *status)
{
    if (item == Reader::Item::damage) {
        sum->damaged_regions++;
        sum->damaged_bytes += dmg.length;
        *status = worse(*status, kDamaged);
        return true;
    }
    if (item == Reader::Item::error)
        *status = fail_file(path, reader.error());
    return false;
}

void put_count(Out &out, uint64_t n, const char *one, const char *many)
{
    out.num(n);
    out.put(' ');
    // Only exactly 1 takes the singular, so zero reads as "0 records".
    out.put(n == 1 ? one : many);
}

} // namespace vyrtool
