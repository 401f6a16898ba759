// vyrbinlog boots: the boots of the files, one line each, after a header.
//
//   BOOT  FROM LAST  FIRST  LAST  RECORDS  MONOTONIC          WALL CLOCK
//      1         -1  @0     @48         3  0.001 .. 0.003 s   2023-11-14T22:13:20.123Z .. 2023-11-14T22:13:22.000Z
//      2          0  @72    @120        3  0.002 .. 9.000 s   1970-01-01T00:00:01.000Z .. 2023-11-14T22:13:22.000Z  clock jumped forward at @96
//
// A boot is numbered both ways --boot takes: 1 the first, and 0 the last, -1
// the one before. FIRST and LAST are its first and last record, "FILE@OFFSET"
// with several files. The times are the stored ones of those two records,
// so that a clock set part-way shows as 1970 .. 2023. With -o json, one
// object per boot and no header:
//
//   {"boot":2,"boot_from_last":0,"first_file":"app.vbl","first_offset":72,
//    "last_file":"app.vbl","last_offset":120,"records":3,"mono_first_ms":2,
//    "mono_last_ms":9000,"utc_first_ms":1000,"utc_first":"1970-01-01T00:00:01.000Z",
//    "utc_last_ms":1700000002000,"utc_last":"2023-11-14T22:13:22.000Z","clock_jumps":1,
//    "first_jump_file":"app.vbl","first_jump_offset":96,"first_jump":"forward",
//    "first_jump_ms":1699999992991}
//
// The first jump's keys come only with clock_jumps above 0; first_jump_ms
// is the wall-clock step minus the monotonic step. With a schema's boot
// marker, a boot named by one ends its line with "boot id ID" and its
// object with "boot_id":"ID", ID as the kernel writes it.
#include "commands.h"

#include "boot_plan.h"
#include "inputs.h"
#include "output.h"
#include "printer.h"
#include "status.h"

#include "time_format.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace vyrtool {
namespace {

class AllBoots : public BootSink {
public:
    void boot(const Boot &b) override { boots.push_back(b); }
    void fix(const ClockFix &) override {}
    std::vector<Boot> boots;
};

std::string decimal(uint64_t v)
{
    return std::to_string(v);
}

std::string time_text(uint64_t ms, bool local)
{
    char t[vyrbinlog::time_text_size];
    return std::string(t, vyrbinlog::format_time(ms, local, t, sizeof t));
}

// "12.345": milliseconds as seconds.
std::string seconds(uint64_t ms)
{
    std::string frac = std::to_string(ms % 1000);
    return decimal(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

int64_t from_last(const Boot &b, size_t boots)
{
    return static_cast<int64_t>(b.number) - static_cast<int64_t>(boots);
}

class Table {
public:
    Table(const std::vector<const char *> &files, bool local) : files_(files), local_(local) {}

    void add(const Boot &b, size_t boots)
    {
        std::vector<std::string> row = {
            decimal(b.number),
            std::to_string(from_last(b, boots)),
            where(b.first),
            where(b.last),
            decimal(b.records),
            seconds(b.mono_first) + " .. " + seconds(b.mono_last) + " s",
            time_text(b.utc_first, local_) + " .. " + time_text(b.utc_last, local_),
        };
        rows_.push_back(row);
        std::string note = jumps(b);
        if (b.has_id)
            note += (note.empty() ? "boot id " : ", boot id ") + boot_id_text(b.id);
        notes_.push_back(note);
    }

    void put(Out &out) const
    {
        static const char *const kHead[] = {"BOOT", "FROM LAST", "FIRST", "LAST", "RECORDS", "MONOTONIC", "WALL CLOCK"};
        std::vector<size_t> width;
        for (const char *h : kHead)
            width.push_back(std::string(h).size());
        for (const std::vector<std::string> &row : rows_)
            for (size_t c = 0; c < row.size(); c++)
                width[c] = std::max(width[c], row[c].size());
        put_row(out, std::vector<std::string>(std::begin(kHead), std::end(kHead)), width, "");
        for (size_t r = 0; r < rows_.size(); r++)
            put_row(out, rows_[r], width, notes_[r]);
    }

private:
    static bool right_aligned(size_t column) { return column < 2 || column == 4; }

    static void put_row(Out &out, const std::vector<std::string> &row, const std::vector<size_t> &width,
                        const std::string &note)
    {
        std::string line;
        for (size_t c = 0; c < row.size(); c++) {
            std::string pad(width[c] - row[c].size(), ' ');
            if (c != 0)
                line += "  ";
            line += right_aligned(c) ? pad + row[c] : row[c] + pad;
        }
        if (!note.empty())
            line += "  " + note;
        line.erase(line.find_last_not_of(' ') + 1);
        out.put(line);
        out.put('\n');
    }

    std::string where(Position p) const
    {
        std::string at = "@" + decimal(p.offset);
        return files_.size() > 1 ? short_name(files_[p.input]) + at : at;
    }

    std::string jumps(const Boot &b) const
    {
        if (b.clock_jumps == 0)
            return "";
        std::string way = jump_direction(b.first_jump.step_ms);
        if (b.clock_jumps == 1)
            return "clock jumped " + way + " at " + where(b.first_jump.at);
        return "clock jumped " + decimal(b.clock_jumps) + " times, first " + way + " at " + where(b.first_jump.at);
    }

    const std::vector<const char *> &files_;
    bool local_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<std::string> notes_;
};

void put_json_key(Out &out, const char *key, uint64_t v)
{
    out.put(key);
    out.num(v);
}

void put_json_text(Out &out, const char *key, const std::string &s)
{
    out.put(key);
    out.put('"');
    put_json_string(out, s.c_str());
    out.put('"');
}

void put_json(Out &out, const Boot &b, size_t boots, const std::vector<const char *> &files)
{
    out.put("{\"boot\":");
    out.num(b.number);
    out.put(",\"boot_from_last\":");
    out.put(std::to_string(from_last(b, boots)));
    out.put(',');
    put_json_name(out, "first_file", files[b.first.input]);
    put_json_key(out, ",\"first_offset\":", b.first.offset);
    out.put(',');
    put_json_name(out, "last_file", files[b.last.input]);
    put_json_key(out, ",\"last_offset\":", b.last.offset);
    put_json_key(out, ",\"records\":", b.records);
    put_json_key(out, ",\"mono_first_ms\":", b.mono_first);
    put_json_key(out, ",\"mono_last_ms\":", b.mono_last);
    put_json_key(out, ",\"utc_first_ms\":", b.utc_first);
    put_json_text(out, ",\"utc_first\":", time_text(b.utc_first, false));
    put_json_key(out, ",\"utc_last_ms\":", b.utc_last);
    put_json_text(out, ",\"utc_last\":", time_text(b.utc_last, false));
    put_json_key(out, ",\"clock_jumps\":", b.clock_jumps);
    if (b.clock_jumps != 0) {
        out.put(',');
        put_json_name(out, "first_jump_file", files[b.first_jump.at.input]);
        put_json_key(out, ",\"first_jump_offset\":", b.first_jump.at.offset);
        put_json_text(out, ",\"first_jump\":", jump_direction(b.first_jump.step_ms));
        out.put(",\"first_jump_ms\":");
        out.put(std::to_string(b.first_jump.step_ms));
    }
    if (b.has_id)
        put_json_text(out, ",\"boot_id\":", boot_id_text(b.id));
    out.put("}\n", 2);
}

} // namespace

int cmd_boots(const Control &ctl)
{
    std::vector<Input> inputs;
    int status = open_inputs(ctl.files, &inputs);
    AllBoots all;
    BootTracker tracker(ctl.jump_ms, BootMarker(ctl.schema.get()), &all);
    bool stop = false;
    status = worse(status, track_history(inputs, &tracker, &stop));
    close_inputs(&inputs);
    Out out;
    if (ctl.format == Format::json) {
        for (const Boot &b : all.boots)
            put_json(out, b, all.boots.size(), ctl.files);
    } else {
        Table table(ctl.files, ctl.local);
        for (const Boot &b : all.boots)
            table.add(b, all.boots.size());
        table.put(out);
    }
    return finish_output(out, status);
}

} // namespace vyrtool
