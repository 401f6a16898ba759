// vyrbinlog dump: every record and every damaged region of the files.
//
// Files that are neither followed nor read with a cursor are read here: one
// after another or merged. -n on files that can all be read twice finds in
// a first pass where its records begin (see last_records.h); on a pipe the
// records are kept until the end instead.
#include "commands.h"

#include "dump_follow.h"
#include "dumper.h"
#include "filter.h"
#include "inputs.h"
#include "last_records.h"
#include "output.h"
#include "status.h"

#include <algorithm>

namespace vyrtool {
namespace {

using vyrbinlog::Reader;

bool all_seekable(const std::vector<Input> &inputs)
{
    return std::all_of(inputs.begin(), inputs.end(), [](const Input &in) { return in.fd < 0 || in.seekable; });
}

// The first pass of -n: where the last N records begin; prints the damage
// before that point. kOk, or kFailed with the message printed.
int skip_to_last(const Control &ctl, const std::vector<Input> &inputs, Dumper &dumper, std::vector<uint64_t> *from)
{
    LastRecords last(ctl.lines, inputs.size());
    ItemStream items(inputs, ctl.merge, *from);
    std::vector<uint64_t> resume(inputs.size());
    for (;;) {
        Item it;
        Reader::Item kind = items.next(&it);
        if (kind == Reader::Item::record && record_passes(ctl, it.rec)) {
            items.resume_points(resume.data());
            last.record(resume.data());
        } else if (kind == Reader::Item::damage) {
            last.damage(it.input, it.dmg);
        } else if (kind == Reader::Item::error) {
            return fail_file(inputs[it.input].path, items.error());
        } else if (kind == Reader::Item::end) {
            break;
        }
    }
    std::fill(resume.begin(), resume.end(), kSkip);
    last.end(resume.data());
    for (const LastRecords::Region &r : last.damage_before())
        dumper.damage(r.dmg, r.input);
    *from = last.from();
    return seek_inputs(inputs, *from) ? kOk : kFailed;
}

int dump_inputs(const Control &ctl, const std::vector<Input> &inputs, int status)
{
    Out out;
    Dumper dumper(ctl, out, ctl.files);
    std::vector<uint64_t> from(inputs.size(), 0);
    if (ctl.last_n && all_seekable(inputs)) {
        if (skip_to_last(ctl, inputs, dumper, &from) != kOk)
            return kFailed;
    } else if (ctl.last_n) {
        dumper.hold(ctl.lines);
    }
    ItemStream items(inputs, ctl.merge, from);
    for (;;) {
        items.each_loaded([&out, &dumper](const vyrbinlog::Record &r, size_t input) {
            if (out.failed())
                return false;
            dumper.record(r, input);
            return true;
        });
        if (out.failed())
            break;
        Item it;
        Reader::Item kind = items.next(&it);
        if (kind == Reader::Item::record) {
            dumper.record(it.rec, it.input);
        } else if (kind == Reader::Item::damage) {
            dumper.damage(it.dmg, it.input);
        } else if (kind == Reader::Item::error) {
            out.flush();
            status = fail_file(inputs[it.input].path, items.error());
        } else {
            break;
        }
    }
    dumper.release();
    return finish_output(out, worse(status, dumper.damaged() ? kDamaged : kOk));
}

} // namespace

int cmd_dump(const Control &ctl)
{
    if (ctl.files.size() == 1 && (ctl.follow != Follow::none || ctl.cursor != nullptr))
        return dump_followed(ctl);
    std::vector<Input> inputs;
    int status = dump_inputs(ctl, inputs, open_inputs(ctl.files, &inputs));
    close_inputs(&inputs);
    return status;
}

} // namespace vyrtool
