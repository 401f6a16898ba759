// dump of one file that is followed (-f, -F) or read with a cursor file:
// the waits for the file to change, truncation, a file replaced at the name,
// and the cursor recorded after each batch of output.
#include "dump_follow.h"

#include "cursor.h"
#include "dumper.h"
#include "filter.h"
#include "follow.h"
#include "last_records.h"
#include "output.h"
#include "status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace vyrtool {
namespace {

using vyrbinlog::Damage;
using vyrbinlog::Reader;
using vyrbinlog::Record;

// Output is written, and the cursor recorded, at least this often while a
// long stretch of the file is read.
constexpr size_t kBatchItems = 16384;

enum class Drained { end, batch, error, output_failed };

// Hands the reader's items to the dumper up to the reader's end of data, a
// read error, a failed write, or (unless -n holds records back) a batch of
// kBatchItems. Records held back are printed at the first end.
Drained drain(Reader &reader, Dumper &dumper, const Out &out)
{
    for (size_t n = 0;; n++) {
        if (out.failed())
            return Drained::output_failed;
        if (n == kBatchItems && !dumper.holding())
            return Drained::batch;
        Record rec;
        Damage dmg;
        Reader::Item item = reader.next(&rec, &dmg);
        if (item == Reader::Item::record) {
            dumper.record(rec, 0);
        } else if (item == Reader::Item::damage) {
            dumper.damage(dmg, 0);
        } else if (item == Reader::Item::error) {
            return Drained::error;
        } else {
            dumper.release();
            return Drained::end;
        }
    }
}

// The --cursor-file of a dump: where to start, and recording progress.
class CursorKeeper {
public:
    explicit CursorKeeper(const char *path) : path_(path) {}
    bool active() const { return path_ != nullptr; }

    // Where reading fd (the log file) starts, positioned there. kOk, or
    // kFailed with the message printed.
    int start(int fd, const char *file, uint64_t *offset)
    {
        *offset = 0;
        if (path_ == nullptr)
            return kOk;
        Cursor cur;
        switch (load_cursor(path_, &cur)) {
        case CursorLoad::absent:
            return kOk;
        case CursorLoad::empty:
            (void)fprintf(stderr, "vyrbinlog: %s: cursor file is empty; reading %s from the start\n", path_, file);
            return kOk;
        case CursorLoad::malformed:
            (void)fprintf(stderr, "vyrbinlog: %s: not a cursor file\n", path_);
            return kFailed;
        case CursorLoad::failed:
            return fail_file(path_, errno);
        case CursorLoad::ok:
            break;
        }
        Resume how;
        if (!check_resume(fd, cur, &how))
            return fail_file(file, errno);
        if (how == Resume::at_offset) {
            if (lseek(fd, static_cast<off_t>(cur.offset), SEEK_SET) < 0)
                return fail_file(file, errno);
            *offset = cur.offset;
            last_ = cur;
            saved_ = true;
            return kOk;
        }
        const char *why = how == Resume::shorter ? "shorter than the offset in" : "not the file of";
        (void)fprintf(stderr, "vyrbinlog: %s: %s cursor %s; reading it from the start\n", file, why, path_);
        return kOk;
    }

    // Records offset in fd, when it moved. Call only once everything before
    // offset has been written. False with the message printed.
    bool save(int fd, uint64_t offset)
    {
        if (path_ == nullptr)
            return true;
        Cursor cur;
        if (!make_cursor(fd, offset, &cur)) {
            fail_file(path_, errno);
            return false;
        }
        if (saved_ && cur.dev == last_.dev && cur.ino == last_.ino && cur.offset == last_.offset &&
            cur.head == last_.head)
            return true;
        if (!save_cursor(path_, cur)) {
            fail_file(path_, errno);
            return false;
        }
        last_ = cur;
        saved_ = true;
        return true;
    }

private:
    const char *path_;
    Cursor last_;
    bool saved_ = false;
};

// -n on a regular file: reads it once from start as the run will (a
// follower up to the end of the data there is, else on to the end of the
// file) to find where the last N records begin, prints the damage before
// that point and puts fd there. kOk, or kFailed with the message printed.
int skip_to_last(const Control &ctl, LogSource &src, uint64_t start, Dumper &dumper, uint64_t *from)
{
    LastRecords last(ctl.lines, 1);
    Reader reader(src.fd(), true, start);
    bool at_end = false;
    for (;;) {
        Record rec;
        Damage dmg;
        Reader::Item item = reader.next(&rec, &dmg);
        if (item == Reader::Item::record) {
            if (record_passes(ctl, rec))
                last.record(&rec.offset);
        } else if (item == Reader::Item::damage) {
            last.damage(0, dmg);
        } else if (item == Reader::Item::error) {
            return fail_file(src.path().c_str(), reader.error());
        } else if (at_end || src.mode() != Follow::none) {
            if (!at_end) {
                uint64_t p = reader.position();
                last.end(&p);
            }
            break;
        } else {
            // The run reads what is held back at the end too, from here.
            uint64_t p = reader.position();
            last.end(&p);
            at_end = true;
            reader.finish();
        }
    }
    for (const LastRecords::Region &r : last.damage_before())
        dumper.damage(r.dmg, r.input);
    *from = last.from()[0];
    if (lseek(src.fd(), static_cast<off_t>(*from), SEEK_SET) < 0)
        return fail_file(src.path().c_str(), errno);
    return kOk;
}

// One run of dump over a file, followed or not.
class DumpRun {
public:
    DumpRun(LogSource &src, CursorKeeper &cursor, Dumper &dumper, Out &out)
        : src_(src), cursor_(cursor), dumper_(dumper), out_(out)
    {
    }

    int run(uint64_t start)
    {
        bool follow = src_.mode() != Follow::none;
        // With a cursor, a plain run reads like a follower too: a record
        // still being written at the end is then printed as damage but not
        // passed by the cursor, so the next run reads it again.
        reader_.emplace(src_.fd(), follow || cursor_.active(), start);
        Step s = read_on(true);
        uint64_t seen = start;
        while (s == Step::done && follow) {
            bool busy = reader_->position() != seen;
            seen = reader_->position();
            if (!src_.wait(1, busy))
                break; // no one reads the output any more
            if (src_.shrunk(reader_->position())) {
                (void)fprintf(stderr, "vyrbinlog: %s: file truncated; reading it again from the start\n",
                              src_.path().c_str());
                if (lseek(src_.fd(), 0, SEEK_SET) < 0)
                    return fail_file(src_.path().c_str(), errno);
                reader_.emplace(src_.fd(), true, 0);
            } else if (src_.replaced()) {
                s = next_file();
            } else if (src_.became_idle()) {
                reader_->settle(); // what the writer has left at the end is all there is for now
            }
            if (s == Step::done)
                s = read_on(true);
        }
        if (s == Step::done && !follow && cursor_.active()) {
            reader_->finish();
            s = read_on(false);
        }
        if (s == Step::failed)
            return kFailed;
        return finish_output(out_, dumper_.damaged() ? kDamaged : kOk);
    }

private:
    enum class Step {
        done,   // all the data there is has been printed
        stop,   // the output failed
        failed, // an error, with its message printed
    };

    // Reads, prints and records the cursor until the end of the data.
    Step read_on(bool record_cursor)
    {
        for (;;) {
            Drained d = drain(*reader_, dumper_, out_);
            if (d == Drained::error) {
                out_.flush();
                fail_file(src_.path().c_str(), reader_->error());
                return Step::failed;
            }
            if (d == Drained::output_failed || !out_.flush())
                return Step::stop;
            if (record_cursor && !cursor_.save(src_.fd(), reader_->position()))
                return Step::failed;
            if (d == Drained::end)
                return Step::done;
        }
    }

    // Finishes the old file (its held-back tail is printed as damage) and
    // goes on with the new one from its start.
    Step next_file()
    {
        reader_->finish();
        Step s = read_on(false);
        if (s != Step::done)
            return s;
        src_.advance();
        reader_.emplace(src_.fd(), true, 0);
        return Step::done;
    }

    LogSource &src_;
    CursorKeeper &cursor_;
    Dumper &dumper_;
    Out &out_;
    std::optional<Reader> reader_;
};

bool is_regular(int fd)
{
    struct stat st = {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int dump_followed(const Control &ctl)
{
    const char *path = ctl.files[0];
    LogSource src(path, ctl.follow);
    int err = src.open();
    if (err == ENOENT && src.mode() == Follow::name) {
        (void)fprintf(stderr, "vyrbinlog: %s: %s; waiting for it\n", path, strerror(err)); // NOLINT(concurrency-mt-unsafe)
        while (!src.replaced())
            if (!src.wait(1, false))
                return kOk;
        src.advance();
    } else if (err != 0) {
        return fail_file(path, err);
    }
    CursorKeeper cursor(ctl.cursor);
    uint64_t start = 0;
    int rc = cursor.start(src.fd(), path, &start);
    if (rc != kOk)
        return rc;
    Out out;
    Dumper dumper(ctl, out, ctl.files);
    if (ctl.last_n && is_regular(src.fd())) {
        rc = skip_to_last(ctl, src, start, dumper, &start);
        if (rc != kOk)
            return rc;
    } else if (ctl.last_n) {
        dumper.hold(ctl.lines);
    }
    DumpRun run(src, cursor, dumper, out);
    return run.run(start);
}

} // namespace vyrtool
