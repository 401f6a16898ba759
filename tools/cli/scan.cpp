#include "scan.h"

#include "inputs.h"
#include "status.h"

#include <cerrno>

#include <unistd.h>

namespace vyrtool {

using vyrbinlog::Damage;
using vyrbinlog::Reader;
using vyrbinlog::Record;

int scan_file(const char *path, Summary *sum, RecordSink &sink)
{
    int fd = open_log(path);
    if (fd < 0)
        return fail_file(path, errno);
    Reader reader(fd);
    int status = kOk;
    for (;;) {
        Record rec;
        Damage dmg;
        Reader::Item item = reader.next(&rec, &dmg);
        if (item == Reader::Item::record) {
            sink.record(rec);
        } else if (item == Reader::Item::damage) {
            sum->damaged_regions++;
            sum->damaged_bytes += dmg.length;
            status = kDamaged;
        } else {
            if (item == Reader::Item::error)
                status = fail_file(path, reader.error());
            break;
        }
    }
    if (fd != 0)
        close(fd);
    return status;
}

void put_count(Out &out, uint64_t n, const char *one, const char *many)
{
    out.num(n);
    out.put(' ');
    out.put(n == 1 ? one : many);
}

} // namespace vyrtool
