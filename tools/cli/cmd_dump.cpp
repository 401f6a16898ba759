// vyrbinlog dump: every record and every damaged region of the files.
//
// Files that are neither followed nor read with a cursor are read here: one
// after another or merged. -n on files that can all be read twice finds in
// a first pass where its records begin (see last_records.h); on a pipe the
// records are kept until the end instead.
//
// --boot and --clock=corrected need to know the boots before printing: a
// first pass over files reads the history as far as needed (to the end of
// boot N > 0; to the end for N <= 0 and the corrected clock), and printing
// starts where the boot does and stops at its end. When an input is a pipe,
// --boot N > 0 (not merged with other files) finds the boot as the records
// come instead; --boot 0 and below and the corrected clock are refused.
#include "commands.h"

#include "boot_plan.h"
#include "dump_follow.h"
#include "dumper.h"
#include "filter.h"
#include "inputs.h"
#include "last_records.h"
#include "output.h"
#include "status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace vyrtool {
namespace {

using vyrbinlog::Reader;

bool all_seekable(const std::vector<Input> &inputs)
{
    return std::all_of(inputs.begin(), inputs.end(), [](const Input &in) { return in.fd < 0 || in.seekable; });
}

int fail_two_reads(const std::string &what)
{
    (void)fprintf(stderr, "vyrbinlog: %s needs FILEs that can be read twice, not a pipe or standard input\n",
                  what.c_str());
    return kFailed;
}

int fail_no_boot(const Control &ctl, uint64_t boots)
{
    (void)fprintf(stderr, "vyrbinlog: %s\n", vyrbinlog::no_boot_text(ctl.boot, ctl.files.size(), boots).c_str());
    return kFailed;
}

// Where each input is read from to print the part [plan.from, plan.to) of
// the history; kSkip for an input wholly before or after it.
std::vector<uint64_t> plan_start(const BootPlan &plan, size_t inputs)
{
    std::vector<uint64_t> from(inputs, 0);
    for (size_t i = 0; i < inputs; i++) {
        if (i < plan.from.input || i > plan.to.input || (i == plan.to.input && plan.to.offset == 0))
            from[i] = kSkip;
        else if (i == plan.from.input)
            from[i] = plan.from.offset;
    }
    return from;
}

// For --boot and --clock=corrected: makes *sel, and puts the inputs where
// printing starts (*from). kRun, or the status to end with, with the
// message printed.
int select_boot(const Control &ctl, const std::vector<Input> &inputs, std::optional<BootSelection> *sel,
                std::vector<uint64_t> *from)
{
    if (!ctl.boot_given && ctl.clock == Clock::stored)
        return kRun;
    bool in_order = !ctl.merge || inputs.size() == 1;
    if (!all_seekable(inputs)) {
        if (ctl.clock == Clock::corrected)
            return fail_two_reads("--clock=corrected");
        if (ctl.boot <= 0)
            return fail_two_reads("--boot " + std::to_string(ctl.boot));
        if (!in_order)
            return fail_two_reads("--boot with --merge");
        sel->emplace(static_cast<uint64_t>(ctl.boot), ctl.jump_ms, BootMarker(ctl.schema.get()));
        return kRun;
    }
    BootPlan plan;
    if (plan_boots(ctl, inputs, &plan) != kOk)
        return kFailed;
    if (!plan.found)
        return fail_no_boot(ctl, plan.boots);
    *from = plan_start(plan, inputs.size());
    if (!seek_inputs(inputs, *from))
        return kFailed;
    sel->emplace(plan.from, plan.to, std::move(plan.fixes), inputs.size(), in_order, ctl.jump_ms);
    return kRun;
}

// The first pass of -n: where the last N records begin; prints the damage
// before that point. kOk, or kFailed with the message printed.
int skip_to_last(const Control &ctl, const std::vector<Input> &inputs, Dumper &dumper, BootSelection *sel,
                 std::vector<uint64_t> *from)
{
    LastRecords last(ctl.lines, inputs.size());
    ItemStream items(inputs, ctl.merge, *from);
    std::vector<uint64_t> resume(inputs.size());
    while (sel == nullptr || !sel->past()) {
        Item it;
        Reader::Item kind = items.next(&it);
        if (kind == Reader::Item::record && (sel == nullptr || sel->take_record(it.input, it.rec)) &&
            record_passes(ctl, it.rec)) {
            items.resume_points(resume.data());
            last.record(resume.data());
        } else if (kind == Reader::Item::damage && (sel == nullptr || sel->take_damage(it.input, it.dmg.offset))) {
            last.damage(it.input, it.dmg);
        } else if (kind == Reader::Item::error) {
            return fail_file(inputs[it.input].path, items.error());
        } else if (kind == Reader::Item::end) {
            break;
        }
    }
    if (sel != nullptr)
        sel->rewind();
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
    std::optional<BootSelection> sel;
    int rc = select_boot(ctl, inputs, &sel, &from);
    if (rc != kRun)
        return worse(status, rc);
    BootSelection *selp = sel ? &*sel : nullptr;
    dumper.select(selp);
    if (ctl.last_n && all_seekable(inputs)) {
        if (skip_to_last(ctl, inputs, dumper, selp, &from) != kOk)
            return kFailed;
    } else if (ctl.last_n) {
        dumper.hold(ctl.lines);
    }
    ItemStream items(inputs, ctl.merge, from);
    for (;;) {
        items.each_loaded([&out, &dumper](const vyrbinlog::Record &r, size_t input) {
            if (out.failed() || dumper.past_end())
                return false;
            dumper.record(r, input);
            return true;
        });
        if (out.failed() || dumper.past_end())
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
    if (sel && sel->live()) {
        uint64_t boots = sel->boots_seen();
        if (boots < static_cast<uint64_t>(ctl.boot)) {
            out.flush();
            status = worse(status, fail_no_boot(ctl, boots));
        }
    }
    return finish_output(out, worse(status, dumper.damaged() ? kDamaged : kOk));
}

// -f, -F and --cursor-file read the file's own bytes at its offsets, so a
// compressed file is refused. Only a regular file is looked at: a pipe's
// first bytes would be taken, and opening a FIFO would wait for its writer
// (and close it again under that writer); a file that is not there yet is
// left to the follower.
int refuse_compressed(const char *path)
{
    struct stat st = {};
    int rc = strcmp(path, "-") == 0 ? fstat(0, &st) : stat(path, &st);
    if (rc != 0 || !S_ISREG(st.st_mode))
        return kRun;
    Input in;
    if (open_input(path, &in) != kOk)
        return kFailed;
    bool packed = in.unpacker != nullptr;
    close_input(&in);
    if (!packed)
        return kRun;
    (void)fprintf(stderr, "vyrbinlog: %s: compressed: -f, -F and --cursor-file read plain files only\n", path);
    return kFailed;
}

} // namespace

int cmd_dump(const Control &ctl)
{
    if (ctl.files.size() == 1 && (ctl.follow != Follow::none || ctl.cursor != nullptr)) {
        int rc = refuse_compressed(ctl.files[0]);
        return rc == kRun ? dump_followed(ctl) : rc;
    }
    std::vector<Input> inputs;
    int status = dump_inputs(ctl, inputs, open_inputs(ctl.files, &inputs));
    close_inputs(&inputs);
    return status;
}

} // namespace vyrtool
