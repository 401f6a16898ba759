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
//
// With a schema, a name column follows the type and a mismatches column
// (records whose payload does not fit) ends each row; JSON rows get "name"
// and "schema_mismatches" after their other keys. A row stays one type
// number, as scripts key rows by it: when records of the number matched
// several definitions (by description), their names are joined by ','.
//
//   type    name              records          bytes  first                     last                     mismatches
//   9       motor,motor_fan         2             52  2023-11-14T22:13:20.288Z  2023-11-14T22:13:20.388Z          0
#include "commands.h"

#include "filter.h"
#include "output.h"
#include "scan.h"
#include "status.h"

#include "time_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vyrtool {
namespace {

class CountByType {
public:
    CountByType(const Control &ctl, Summary *total) : ctl_(ctl), total_(total), per_type_(65536) {}

    void record(const vyrbinlog::Record &r) { count(r); }
    const std::vector<Summary> &per_type() const { return per_type_; }

protected:
    // Whether the record passes the filters; counted if so.
    bool count(const vyrbinlog::Record &r)
    {
        if (!record_passes(ctl_, r))
            return false;
        total_->add(r.utc_ms, r.length);
        per_type_[r.type].add(r.utc_ms, r.length);
        return true;
    }

    const Control &ctl_;
    Summary *total_;
    std::vector<Summary> per_type_;
};

// With a schema, also which definitions the records matched and how many
// do not fit theirs. A type of its own, so that the scan without a schema
// has no test for one per record.
class CountByName : public CountByType {
public:
    CountByName(const Control &ctl, Summary *total)
        : CountByType(ctl, total), schema_(*ctl.schema), per_def_(schema_.types.size())
    {
    }

    void record(const vyrbinlog::Record &r)
    {
        if (count(r))
            fit(r);
    }

    // The names of the definitions that records of type t matched, in the
    // schema's order, joined by ','; empty when none did.
    std::string names(size_t t) const
    {
        std::string joined;
        for (uint32_t i : schema_.of_type(static_cast<uint16_t>(t))) {
            if (per_def_[i] == 0)
                continue;
            if (!joined.empty())
                joined += ',';
            joined += schema_.types[i].name;
        }
        return joined;
    }

private:
    void fit(const vyrbinlog::Record &r)
    {
        const vyrbinlog::TypeDef *def = schema_.find(r.type, r.desc, r.desc_len);
        if (def == nullptr)
            return;
        per_def_[static_cast<size_t>(def - schema_.types.data())]++;
        if (vyrbinlog::decode(*def, r.data, r.data_len, &values_) == vyrbinlog::Fit::ok)
            return;
        per_type_[r.type].schema_mismatches++;
        total_->schema_mismatches++;
    }

    const vyrbinlog::Schema &schema_;
    std::vector<uint64_t> per_def_; // records per definition of the schema
    std::vector<vyrbinlog::FieldValue> values_;
};

int time_width(bool local)
{
    return local ? 29 : 24; // 2023-11-14T22:13:20.123Z, ...+01:00
}

// A row of the table: its label (a type number or "total") and, with a
// schema, the type's names and the column's width.
struct Row {
    const char *label;
    const Summary &sum;
    const std::string &name;
    int name_width; // 0: no schema, no name column
};

void put_json_row(Out &out, const Control &ctl, const Row &row, const char *first, const char *last)
{
    bool total = strcmp(row.label, "total") == 0;
    const Summary &s = row.sum;
    char line[256];
    int n = snprintf(line, sizeof line, "{\"%s\":%s,\"records\":%llu,\"bytes\":%llu,\"first_utc\":\"%s\",\"last_utc\":\"%s\"",
                     total ? "total" : "type", total ? "true" : row.label, static_cast<unsigned long long>(s.records),
                     static_cast<unsigned long long>(s.bytes), first, last);
    out.put(line, static_cast<size_t>(n));
    if (total) {
        n = snprintf(line, sizeof line, ",\"damaged_regions\":%llu,\"damaged_bytes\":%llu",
                     static_cast<unsigned long long>(s.damaged_regions),
                     static_cast<unsigned long long>(s.damaged_bytes));
        out.put(line, static_cast<size_t>(n));
    }
    if (!row.name.empty()) {
        out.put(",\"name\":\"", 9);
        out.put(row.name); // letters, digits, '_' and ','
        out.put('"');
    }
    if (ctl.schema != nullptr) {
        out.put(",\"schema_mismatches\":", 21);
        out.num(s.schema_mismatches);
    }
    out.put("}\n", 2);
}

void put_stat_line(Out &out, const Control &ctl, const Row &row)
{
    bool json = ctl.format == Format::json;
    const Summary &s = row.sum;
    char first[vyrbinlog::time_text_size] = "-";
    char last[vyrbinlog::time_text_size] = "-";
    if (s.records != 0) {
        vyrbinlog::format_time(s.earliest, ctl.local && !json, first, sizeof first);
        vyrbinlog::format_time(s.latest, ctl.local && !json, last, sizeof last);
    }
    if (json) {
        put_json_row(out, ctl, row, first, last);
        return;
    }
    char line[256];
    int n = snprintf(line, sizeof line, "%-7s ", row.label);
    out.put(line, static_cast<size_t>(n));
    if (row.name_width != 0) {
        const std::string &name = row.name.empty() ? std::string("-") : row.name;
        out.put(name);
        out.put(std::string(static_cast<size_t>(row.name_width) - name.size() + 1, ' '));
    }
    if (row.name_width == 0) {
        n = snprintf(line, sizeof line, "%12llu %14llu  %-*s  %s\n", static_cast<unsigned long long>(s.records),
                     static_cast<unsigned long long>(s.bytes), time_width(ctl.local), first, last);
    } else {
        n = snprintf(line, sizeof line, "%12llu %14llu  %-*s  %-*s %10llu\n",
                     static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.bytes),
                     time_width(ctl.local), first, time_width(ctl.local), last,
                     static_cast<unsigned long long>(s.schema_mismatches));
    }
    out.put(line, static_cast<size_t>(n));
}

void put_head(Out &out, const Control &ctl, int name_width)
{
    char head[256];
    int n = snprintf(head, sizeof head, "%-7s ", "type");
    out.put(head, static_cast<size_t>(n));
    if (name_width == 0) {
        n = snprintf(head, sizeof head, "%12s %14s  %-*s  %s\n", "records", "bytes", time_width(ctl.local), "first",
                     "last");
    } else {
        n = snprintf(head, sizeof head, "%-*s %12s %14s  %-*s  %-*s %10s\n", name_width, "name", "records", "bytes",
                     time_width(ctl.local), "first", time_width(ctl.local), "last", "mismatches");
    }
    out.put(head, static_cast<size_t>(n));
}

template <class Counter> int count_files(const Control &ctl, Summary *total, Counter &count)
{
    int status = kOk;
    for (const char *f : ctl.files)
        status = worse(status, scan_file(f, total, count));
    return status;
}

// named: the counts with a schema, null without one.
int put_table(const Control &ctl, const CountByType &count, const CountByName *named, const Summary &total,
              int status)
{
    const std::vector<Summary> &per_type = count.per_type();
    std::vector<size_t> shown;
    std::vector<std::string> names;
    size_t name_width = 4; // "name"
    for (size_t t = 0; t < per_type.size(); t++) {
        if (per_type[t].records == 0)
            continue;
        shown.push_back(t);
        names.push_back(named != nullptr ? named->names(t) : std::string());
        name_width = std::max(name_width, names.back().size());
    }
    int width = named != nullptr ? static_cast<int>(name_width) : 0;
    Out out;
    if (ctl.format == Format::short_text)
        put_head(out, ctl, width);
    for (size_t i = 0; i < shown.size(); i++)
        put_stat_line(out, ctl, Row{std::to_string(shown[i]).c_str(), per_type[shown[i]], names[i], width});
    put_stat_line(out, ctl, Row{"total", total, std::string(), width});
    if (ctl.format == Format::short_text && total.damaged_regions != 0) {
        out.put("damaged: ", 9);
        put_count(out, total.damaged_regions, "region", "regions");
        out.put(", ", 2);
        put_count(out, total.damaged_bytes, "byte", "bytes");
        out.put('\n');
    }
    return finish_output(out, status);
}

} // namespace

int cmd_stats(const Control &ctl)
{
    Summary total;
    if (ctl.schema == nullptr) {
        CountByType count(ctl, &total);
        int status = count_files(ctl, &total, count);
        return put_table(ctl, count, nullptr, total, status);
    }
    CountByName count(ctl, &total);
    int status = count_files(ctl, &total, count);
    return put_table(ctl, count, &count, total, status);
}

} // namespace vyrtool
