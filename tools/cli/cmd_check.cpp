// vyrbinlog check: one summary line per file.
//
//   app.vbl: 3 records, 1 damaged region (3 bytes), 2023-11-14T22:13:20.123Z .. 2023-11-14T22:13:22.000Z
//   {"file":"app.vbl","records":3,"bytes":72,"damaged_regions":1,"damaged_bytes":3,
//    "first_utc":"2023-11-14T22:13:20.123Z","last_utc":"2023-11-14T22:13:22.000Z"}
//
// The times are the earliest and latest wall-clock times of the records,
// which need not be the first and last records' (the clock may be set
// back); as in stats, JSON names them first_utc and last_utc and gives "-"
// for a file without records.
#include "commands.h"

#include "output.h"
#include "printer.h"
#include "scan.h"
#include "status.h"

#include "time_format.h"

namespace vyrtool {
namespace {

class CountAll {
public:
    explicit CountAll(Summary *sum) : sum_(sum) {}
    void record(const vyrbinlog::Record &r) { sum_->add(r.utc_ms, r.length); }

private:
    Summary *sum_;
};

void put_time(Out &out, uint64_t ms, bool local)
{
    char t[vyrbinlog::time_text_size];
    out.put(t, vyrbinlog::format_time(ms, local, t, sizeof t));
}

void put_short(Out &out, const char *path, const Summary &sum, bool local)
{
    out.put(path);
    out.put(": ", 2);
    put_count(out, sum.records, "record", "records");
    out.put(", ", 2);
    put_count(out, sum.damaged_regions, "damaged region", "damaged regions");
    out.put(" (", 2);
    put_count(out, sum.damaged_bytes, "byte", "bytes");
    out.put(')');
    if (sum.records != 0) {
        out.put(", ", 2);
        put_time(out, sum.earliest, local);
        out.put(" .. ", 4);
        put_time(out, sum.latest, local);
    }
    out.put('\n');
}

void put_json_time(Out &out, const char *key, uint64_t ms, bool any)
{
    out.put(key);
    if (any)
        put_time(out, ms, false);
    else
        out.put('-');
    out.put('"');
}

void put_json(Out &out, const char *path, const Summary &sum)
{
    out.put("{\"file\":\"");
    put_json_string(out, path);
    out.put("\",\"records\":");
    out.num(sum.records);
    out.put(",\"bytes\":");
    out.num(sum.bytes);
    out.put(",\"damaged_regions\":");
    out.num(sum.damaged_regions);
    out.put(",\"damaged_bytes\":");
    out.num(sum.damaged_bytes);
    put_json_time(out, ",\"first_utc\":\"", sum.earliest, sum.records != 0);
    put_json_time(out, ",\"last_utc\":\"", sum.latest, sum.records != 0);
    out.put("}\n", 2);
}

} // namespace

int cmd_check(const Control &ctl)
{
    int status = kOk;
    Out out;
    for (const char *path : ctl.files) {
        Summary sum;
        CountAll count(&sum);
        int rc = scan_file(path, &sum, count);
        status = worse(status, rc);
        if (rc == kFailed)
            continue;
        if (ctl.format == Format::json)
            put_json(out, path, sum);
        else
            put_short(out, path, sum, ctl.local);
        if (!out.flush())
            break;
    }
    return finish_output(out, status);
}

} // namespace vyrtool
