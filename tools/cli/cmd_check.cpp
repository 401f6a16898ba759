// vyrbinlog check: one summary line per file.
//
//   app.vbl: 3 records, 1 damaged region (3 bytes), 2023-11-14T22:13:20.123Z .. 2023-11-14T22:13:22.000Z, 1 boot, 0 clock jumps
//   {"file":"app.vbl","records":3,"bytes":72,"damaged_regions":1,"damaged_bytes":3,
//    "first_utc":"2023-11-14T22:13:20.123Z","last_utc":"2023-11-14T22:13:22.000Z","boots":1,"clock_jumps":0}
//
// The times are the earliest and latest wall-clock times of the records,
// which need not be the first and last records' (the clock may be set
// back); as in stats, JSON names them first_utc and last_utc and gives "-"
// for a file without records. Each FILE is a history of its own for the
// boots and clock jumps (see boot_plan.h and the reader's boots.h). With a schema, the records whose
// type it defines and whose payload does not fit are counted at the end:
// ", 2 schema mismatches" and "schema_mismatches":2.
#include "commands.h"

#include "boot_plan.h"
#include "output.h"
#include "printer.h"
#include "scan.h"
#include "status.h"

#include "time_format.h"

#include <vector>

namespace vyrtool {
namespace {

// Counts every record into *sum; with a schema (Typed), also the records
// whose payload does not fit it. Two types, so that a check without a
// schema tests nothing per record for it.
class CountAll {
public:
    CountAll(Summary *sum, const Control &ctl) : sum_(sum), boots_(ctl.jump_ms, BootMarker(ctl.schema.get())) {}
    void record(const vyrbinlog::Record &r)
    {
        sum_->add(r.utc_ms, r.length);
        boots_.record(r);
    }
    void finish()
    {
        sum_->boots = boots_.boots();
        sum_->clock_jumps = boots_.clock_jumps();
    }

protected:
    Summary *sum_;

private:
    BootCounter boots_;
};

class CountTyped : public CountAll {
public:
    CountTyped(Summary *sum, const Control &ctl) : CountAll(sum, ctl), schema_(*ctl.schema) {}
    void record(const vyrbinlog::Record &r)
    {
        CountAll::record(r);
        const vyrbinlog::TypeDef *def = schema_.find(r.type, r.desc, r.desc_len);
        if (def != nullptr && vyrbinlog::decode(*def, r.data, r.data_len, &values_) != vyrbinlog::Fit::ok)
            sum_->schema_mismatches++;
    }

private:
    const vyrbinlog::Schema &schema_;
    std::vector<vyrbinlog::FieldValue> values_; // one for every record: no allocation per record
};

// Out of line: each kind of count gets a scan loop of its own.
template <class Count> [[gnu::noinline]] int count_file(const char *path, const Control &ctl, Summary *sum)
{
    Count count(sum, ctl);
    int rc = scan_file(path, sum, count);
    count.finish();
    return rc;
}

void put_time(Out &out, uint64_t ms, bool local)
{
    char t[vyrbinlog::time_text_size];
    out.put(t, vyrbinlog::format_time(ms, local, t, sizeof t));
}

void put_short(Out &out, const char *path, const Summary &sum, const Control &ctl)
{
    put_short_name(out, path);
    out.put(": ", 2);
    put_count(out, sum.records, "record", "records");
    out.put(", ", 2);
    put_count(out, sum.damaged_regions, "damaged region", "damaged regions");
    out.put(" (", 2);
    put_count(out, sum.damaged_bytes, "byte", "bytes");
    out.put(')');
    if (sum.records != 0) {
        out.put(", ", 2);
        put_time(out, sum.earliest, ctl.local);
        out.put(" .. ", 4);
        put_time(out, sum.latest, ctl.local);
    }
    out.put(", ", 2);
    put_count(out, sum.boots, "boot", "boots");
    out.put(", ", 2);
    put_count(out, sum.clock_jumps, "clock jump", "clock jumps");
    if (ctl.schema) {
        out.put(", ", 2);
        put_count(out, sum.schema_mismatches, "schema mismatch", "schema mismatches");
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

void put_json(Out &out, const char *path, const Summary &sum, const Control &ctl)
{
    out.put('{');
    put_json_name(out, "file", path);
    out.put(",\"records\":");
    out.num(sum.records);
    out.put(",\"bytes\":");
    out.num(sum.bytes);
    out.put(",\"damaged_regions\":");
    out.num(sum.damaged_regions);
    out.put(",\"damaged_bytes\":");
    out.num(sum.damaged_bytes);
    put_json_time(out, ",\"first_utc\":\"", sum.earliest, sum.records != 0);
    put_json_time(out, ",\"last_utc\":\"", sum.latest, sum.records != 0);
    out.put(",\"boots\":");
    out.num(sum.boots);
    out.put(",\"clock_jumps\":");
    out.num(sum.clock_jumps);
    if (ctl.schema) {
        out.put(",\"schema_mismatches\":");
        out.num(sum.schema_mismatches);
    }
    out.put("}\n", 2);
}

} // namespace

int cmd_check(const Control &ctl)
{
    int status = kOk;
    Out out;
    for (const char *path : ctl.files) {
        Summary sum;
        int rc = ctl.schema ? count_file<CountTyped>(path, ctl, &sum) : count_file<CountAll>(path, ctl, &sum);
        status = worse(status, rc);
        if (rc == kFailed)
            continue;
        if (ctl.format == Format::json)
            put_json(out, path, sum, ctl);
        else
            put_short(out, path, sum, ctl);
        if (!out.flush())
            break;
    }
    return finish_output(out, status);
}

} // namespace vyrtool
