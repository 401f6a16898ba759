// vyrbinlog stats: per record type the records, their bytes and the
// earliest and latest wall-clock times, then the totals over all files.
//
//   type         records          bytes  first                     last
//   7                  2             48  2023-11-14T22:13:20.123Z  2023-11-14T22:13:22.000Z
//   total              3             72  2023-11-14T22:13:20.123Z  2023-11-14T22:13:22.000Z
//   damaged: 1 region, 3 bytes
//
// The columns keep the names first and last (and JSON first_utc and
// last_utc), which scripts read, for the earliest and latest times.
#include "commands.h"

#include "filter.h"
#include "output.h"
#include "scan.h"
#include "status.h"

#include "time_format.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vyrtool {
namespace {

class CountByType {
public:
    CountByType(const Control &ctl, Summary *total) : ctl_(ctl), total_(total), per_type_(65536) {}

    void record(const vyrbinlog::Record &r)
    {
        if (!record_passes(ctl_, r))
            return;
        total_->add(r.utc_ms, r.length);
        per_type_[r.type].add(r.utc_ms, r.length);
    }
    const std::vector<Summary> &per_type() const { return per_type_; }

private:
    const Control &ctl_;
    Summary *total_;
    std::vector<Summary> per_type_;
};

int time_width(bool local)
{
    return local ? 29 : 24; // 2023-11-14T22:13:20.123Z, ...+01:00
}

void put_stat_line(Out &out, const Control &ctl, const char *label, const Summary &s)
{
    bool json = ctl.format == Format::json;
    char first[vyrbinlog::time_text_size] = "-";
    char last[vyrbinlog::time_text_size] = "-";
    if (s.records != 0) {
        vyrbinlog::format_time(s.earliest, ctl.local && !json, first, sizeof first);
        vyrbinlog::format_time(s.latest, ctl.local && !json, last, sizeof last);
    }
    char line[256];
    int n = 0;
    if (json) {
        bool total = strcmp(label, "total") == 0;
        n = snprintf(line, sizeof line, "{\"%s\":%s,\"records\":%llu,\"bytes\":%llu,\"first_utc\":\"%s\",\"last_utc\":\"%s\"",
                     total ? "total" : "type", total ? "true" : label, static_cast<unsigned long long>(s.records),
                     static_cast<unsigned long long>(s.bytes), first, last);
        out.put(line, static_cast<size_t>(n));
        if (total) {
            n = snprintf(line, sizeof line, ",\"damaged_regions\":%llu,\"damaged_bytes\":%llu",
                         static_cast<unsigned long long>(s.damaged_regions),
                         static_cast<unsigned long long>(s.damaged_bytes));
            out.put(line, static_cast<size_t>(n));
        }
        out.put("}\n", 2);
        return;
    }
    n = snprintf(line, sizeof line, "%-7s %12llu %14llu  %-*s  %s\n", label, static_cast<unsigned long long>(s.records),
                 static_cast<unsigned long long>(s.bytes), time_width(ctl.local), first, last);
    out.put(line, static_cast<size_t>(n));
}

void put_head(Out &out, const Control &ctl)
{
    char head[160];
    int n = snprintf(head, sizeof head, "%-7s %12s %14s  %-*s  %s\n", "type", "records", "bytes", time_width(ctl.local),
                     "first", "last");
    out.put(head, static_cast<size_t>(n));
}

} // namespace

int cmd_stats(const Control &ctl)
{
    Summary total;
    CountByType count(ctl, &total);
    int status = kOk;
    for (const char *f : ctl.files)
        status = worse(status, scan_file(f, &total, count));
    Out out;
    if (ctl.format == Format::short_text)
        put_head(out, ctl);
    const std::vector<Summary> &per_type = count.per_type();
    for (size_t t = 0; t < per_type.size(); t++) {
        if (per_type[t].records != 0)
            put_stat_line(out, ctl, std::to_string(t).c_str(), per_type[t]);
    }
    put_stat_line(out, ctl, "total", total);
    if (ctl.format == Format::short_text && total.damaged_regions != 0) {
        out.put("damaged: ", 9);
        put_count(out, total.damaged_regions, "region", "regions");
        out.put(", ", 2);
        put_count(out, total.damaged_bytes, "byte", "bytes");
        out.put('\n');
    }
    return finish_output(out, status);
}

} // namespace vyrtool
