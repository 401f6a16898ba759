// dump of one file that is followed (-f, -F) or read with a cursor file:
// the waits for the file to change, truncation, a file replaced at the name,
// a record cut by a crash, a pipe or FIFO followed until its writer closes,
// and the cursor recorded after each batch of output.
#include "dump_follow.h"

#include "cursor.h"
#include "dumper.h"
#include "filter.h"
#include "follow.h"
#include "follow_reader.h"
#include "inputs.h"
#include "last_records.h"
#include "output.h"
#include "rotated_set.h"
#include "status.h"
#include "unpack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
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

// While what is held back waits the settling time, the file is looked at
// again this often at most; so are the rotated files while a rotation is
// renaming them.
constexpr int kSettleLookMs = 10;

// How many looks at rotated files being renamed before going on without
// them (a rotation renames a few files in well under a second).
constexpr int kMovingLooks = 500;

// While following, the cursor is written at most this often: each write
// makes and renames a file, which costs more than reading and printing the
// few records a look at a file written 10,000 times a second finds. A run
// killed in between prints again at most this long's records.
constexpr uint64_t kCursorEveryMs = 50;

enum class Drained { end, batch, error, output_failed };

bool is_plain(int fd)
{
    uint8_t head[kPackingHead];
    ssize_t got = pread(fd, head, sizeof head, 0);
    return got >= 0 && packing_of(head, static_cast<size_t>(got)) == Packing::plain;
}

// Hands the reader's items to the dumper up to the reader's end of data, a
// read error, a failed write, or (unless -n holds records back) a batch of
// kBatchItems. Records held back are printed at the first end.
template <class ItemReader> Drained drain(ItemReader &reader, Dumper &dumper, const Out &out)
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
    CursorKeeper(const CursorKeeper &) = delete;
    CursorKeeper &operator=(const CursorKeeper &) = delete;
    bool active() const { return path_ != nullptr; }

    // Takes the cursor file for this run, before the log is opened. kOk,
    // or kFailed with the message printed.
    int claim()
    {
        if (path_ == nullptr)
            return kOk;
        switch (claim_cursor(path_, &place_)) {
        case CursorClaim::ok:
            return kOk;
        case CursorClaim::refused:
            (void)fprintf(stderr, "vyrbinlog: %s\n", place_.why.c_str());
            return kFailed;
        case CursorClaim::in_use:
            (void)fprintf(stderr, "vyrbinlog: %s: cursor file in use by another vyrbinlog (it holds %s.lock)\n",
                          path_, path_);
            return kFailed;
        case CursorClaim::failed:
            break;
        }
        return fail_file(path_, errno);
    }

    // Where reading fd (the log file) starts, positioned there. When the
    // cursor was taken in a file a rotator has renamed, *old is that file,
    // to be read from *old_offset (where it is put) before fd is read from
    // its start; else -1. When the cursor's file is not found, *whole_set
    // is set: every file of the log still there is to be read, oldest
    // first. The cursor is written once here, so that a cursor that cannot
    // be written stops the run before it prints. kOk, or kFailed with the
    // message printed.
    int start(int fd, const char *file, uint64_t *offset, int *old, uint64_t *old_offset, bool *whole_set)
    {
        *offset = 0;
        *old = -1;
        *whole_set = false;
        if (path_ == nullptr)
            return kOk;
        Cursor cur;
        switch (load_cursor(&place_, &cur)) {
        case CursorLoad::absent:
            return first_save(fd, 0);
        case CursorLoad::empty:
            (void)fprintf(stderr, "vyrbinlog: %s: cursor file is empty; reading %s from the start\n", path_, file);
            return first_save(fd, 0);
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
            return first_save(fd, cur.offset);
        }
        if (how == Resume::other_file) {
            int rotated = find_cursor_file(file, cur);
            if (rotated >= 0) {
                if (lseek(rotated, static_cast<off_t>(cur.offset), SEEK_SET) < 0) {
                    close(rotated);
                    return fail_file(file, errno);
                }
                *old = rotated;
                *old_offset = cur.offset;
                return first_save(rotated, cur.offset);
            }
            // Compressed or removed since: see dump_followed().
            loaded_ = cur;
            *whole_set = true;
            return kOk;
        }
        (void)fprintf(stderr, "vyrbinlog: %s: shorter than the offset in cursor %s; reading it from the start\n",
                      file, path_);
        return first_save(fd, 0);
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
        if (saved_ && cur.version == last_.version && cur.dev == last_.dev && cur.ino == last_.ino &&
            cur.offset == last_.offset && cur.head == last_.head && cur.size == last_.size)
            return true;
        if (!save_cursor(place_, cur)) {
            fail_file(path_, errno);
            return false;
        }
        last_ = cur;
        saved_ = true;
        return true;
    }

    int first_save(int fd, uint64_t offset) { return save(fd, offset) ? kOk : kFailed; }

    // The cursor whose file start() did not find.
    const Cursor &loaded() const { return loaded_; }
    const char *path() const { return path_; }

private:
    const char *path_;
    CursorPlace place_;
    Cursor last_;
    Cursor loaded_;
    bool saved_ = false;
};

// -n on a regular file: reads it once from start as the run will (a
// follower up to the end of the data there is, else on to the end of the
// file) to find where the last N records begin, prints the damage before
// that point and puts fd there. kOk, or kFailed with the message printed.
//
// A follower decides at once what it holds back before the end (a record
// cut by a crash with records after it): this pass only finds where the
// last N records begin, and the run itself still gives what it reads the
// settling time.
int skip_to_last(const Control &ctl, LogSource &src, uint64_t start, Dumper &dumper, uint64_t *from)
{
    LastRecords last(ctl.lines, 1);
    FollowReader reader(src.fd(), true, start, 0);
    bool at_end = false;
    bool decided = false;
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
        } else if (src.mode() != Follow::none && !decided) {
            decided = true;
            (void)reader.decide_if_held(0);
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
        : src_(src), cursor_(cursor), dumper_(dumper), out_(out), settle_ms_(settle_ms_from_env())
    {
    }
    DumpRun(const DumpRun &) = delete;
    DumpRun &operator=(const DumpRun &) = delete;
    ~DumpRun()
    {
        for (const Left &l : left_)
            close(l.fd);
    }

    // Reads the rotated file the cursor was taken in from start to its end,
    // then the rotated files written after it, oldest first (after two
    // rotations or more while no run was going), then records the cursor at
    // the start of the file at the name. kOk, or kFailed with the message
    // printed.
    // first: fd is a file of the log named so, compressed or not, read
    // from start in its plain bytes: the cursor's file compressed since,
    // or the oldest file of the log when the cursor's file is gone.
    int finish_rotated(int fd, uint64_t start, const std::string *first = nullptr)
    {
        struct stat last = {};
        struct stat at_name = {};
        if (fstat(fd, &last) != 0 || fstat(src_.fd(), &at_name) != 0)
            return fail_file(src_.path().c_str(), errno);
        Step s = first == nullptr ? read_plain(fd, start)
                                  : read_between(fcntl(fd, F_DUPFD_CLOEXEC, 0), beside(*first), start);
        for (int looks = 0; s == Step::done;) {
            int next = -1;
            std::string name;
            FileId id{};
            Younger y =
                open_younger_rotated(src_.dir(), src_.base(), last.st_dev, last.st_ino, true, &next, &name, &id);
            if (y == Younger::none)
                break;
            if (y == Younger::unreadable) {
                say_not_read(beside(name), errno);
                last.st_dev = id.dev;
                last.st_ino = id.ino;
                looks = 0;
                continue;
            }
            if (y == Younger::moving) {
                if (++looks < kMovingLooks) {
                    (void)poll(nullptr, 0, kSettleLookMs);
                    continue;
                }
                (void)fprintf(stderr,
                              "vyrbinlog: %s: its rotated files are still being renamed; going on with it (records "
                              "in rotated files may be missing)\n",
                              src_.path().c_str());
                break;
            }
            looks = 0;
            if (fstat(next, &last) != 0 || (last.st_dev == at_name.st_dev && last.st_ino == at_name.st_ino)) {
                close(next); // rotated during this run: it is read as the file at the name
                break;
            }
            s = read_between(next, beside(name));
        }
        file_ = src_.fd();
        if (s == Step::done && !cursor_.save(file_, 0))
            s = Step::failed;
        return s == Step::failed ? kFailed : kOk;
    }

    int run(uint64_t start)
    {
        bool follow = src_.mode() != Follow::none;
        file_ = src_.fd();
        // With a cursor, a plain run reads like a follower too: a record
        // still being written at the end is then printed as damage but not
        // passed by the cursor, so the next run reads it again.
        reader_.emplace(file_, follow || cursor_.active(), start, settle_ms_);
        Step s = read_on(true);
        if (s == Step::done)
            s = decide_if_held();
        uint64_t seen = start;
        while (s == Step::done && follow && !out_.failed()) {
            bool busy = reader_->position() != seen;
            seen = reader_->position();
            uint64_t now = now_ms();
            uint64_t settle = reader_->settle_left(now);
            uint64_t left = settle < cursor_left(now) ? settle : cursor_left(now);
            if (!src_.wait(1, busy, left > kSettleLookMs ? left : kSettleLookMs))
                break; // no one reads the output any more
            if (src_.shrunk(reader_->position())) {
                (void)fprintf(stderr, "vyrbinlog: %s: file truncated; reading it again from the start\n",
                              src_.path().c_str());
                if (lseek(file_, 0, SEEK_SET) < 0)
                    return fail_file(src_.path().c_str(), errno);
                reader_.emplace(file_, true, 0, settle_ms_);
            } else if (src_.replaced()) {
                s = next_file();
            } else if (src_.became_idle()) {
                reader_->settle(); // what the writer has left at the end is all there is for now
            }
            if (s == Step::done)
                s = read_left();
            if (s == Step::done)
                s = read_on(true);
            if (s == Step::done)
                s = decide_if_held();
        }
        if (s == Step::done && cursor_due_ && !out_.failed() && !cursor_.save(file_, reader_->position()))
            s = Step::failed;
        if (s == Step::done && !follow && cursor_.active())
            s = finish_plain();
        if (s == Step::failed)
            return kFailed;
        return finish_output(out_, dumper_.damaged() ? kDamaged : kOk);
    }

    // -f on a pipe or FIFO: what arrives is printed as it comes, until the
    // writer closes. A stream neither shrinks nor is replaced.
    int run_stream()
    {
        file_ = src_.fd();
        int flags = fcntl(file_, F_GETFL);
        if (flags < 0 || fcntl(file_, F_SETFL, flags | O_NONBLOCK) < 0)
            return fail_file(src_.path().c_str(), errno);
        reader_.emplace(file_, true, 0, settle_ms_);
        Step s = read_on(false);
        while (s == Step::done && !out_.failed()) {
            struct pollfd p[2] = {{file_, POLLIN, 0}, {1, 0, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                break;
            if ((p[1].revents & (POLLERR | POLLHUP)) != 0)
                break; // no one reads the output any more
            if ((p[0].revents & POLLIN) == 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                (void)fcntl(file_, F_SETFL, flags);
                reader_->finish();
                s = read_on(false);
                break;
            }
            s = read_on(false);
        }
        (void)fcntl(file_, F_SETFL, flags);
        if (s == Step::failed)
            return kFailed;
        return finish_output(out_, dumper_.damaged() ? kDamaged : kOk);
    }

    // With -F, at the start: the rotated files older than the file read
    // first (the newest kMaxLeft) are watched as if left at their present
    // end, as a run that had kept going would watch them: a process that
    // has not noticed a rotation yet may still append to them. What was
    // appended to them while no run was going is not known.
    void watch_older()
    {
        struct stat cur;
        struct stat st;
        if (src_.mode() != Follow::name || fstat(src_.fd(), &cur) != 0)
            return;
        std::vector<std::string> names = rotated_names(src_.dir(), src_.base(), false); // oldest first
        size_t end = names.size();
        bool placed = stat(src_.path().c_str(), &st) == 0 && st.st_dev == cur.st_dev && st.st_ino == cur.st_ino;
        for (size_t i = 0; i < names.size() && !placed; i++) {
            placed = stat(beside(names[i]).c_str(), &st) == 0 && st.st_dev == cur.st_dev && st.st_ino == cur.st_ino;
            end = i;
        }
        if (!placed)
            return; // removed: the rotated files there were written after it
        for (size_t i = end > kMaxLeft ? end - kMaxLeft : 0; i < end; i++) {
            int fd = open(beside(names[i]).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && is_plain(fd))
                keep_left(fd, static_cast<uint64_t>(st.st_size));
            else
                close(fd);
        }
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
            if (record_cursor && !note_cursor())
                return Step::failed;
            if (d == Drained::end)
                return Step::done;
        }
    }

    // Records the cursor at the reader's position, everything before it
    // having been written; while following, at most every kCursorEveryMs
    // (cursor_due_ then says one is owed). False with the message printed.
    bool note_cursor()
    {
        uint64_t now = now_ms();
        if (src_.mode() != Follow::none && now - cursor_at_ < kCursorEveryMs) {
            cursor_due_ = true;
            return true;
        }
        cursor_due_ = false;
        cursor_at_ = now;
        // A file truncated and written again (copytruncate) between the last
        // look and the read has given records of its new contents at the old
        // offset; a cursor there would take the new first bytes and skip the
        // new records before it on a restart. It stays where it was: the
        // next look reads the file again from its start.
        if (src_.mode() != Follow::none && file_ == src_.fd() && src_.rewritten(reader_->position()))
            return true;
        return cursor_.save(file_, reader_->position());
    }

    // The ms until the cursor owed is to be written; UINT64_MAX when none is.
    uint64_t cursor_left(uint64_t now) const
    {
        if (!cursor_due_)
            return UINT64_MAX;
        return now - cursor_at_ >= kCursorEveryMs ? 0 : kCursorEveryMs - (now - cursor_at_);
    }

    // The end of a run with a cursor that does not follow. What is held
    // back gets the settling time (a record being written is whole by
    // then) and is then decided as a plain read decides it; what is left at
    // the end, which a writer may still be completing, is printed too, but
    // the cursor stays before it, so the next run reads it again.
    Step finish_plain()
    {
        for (;;) {
            uint64_t now = now_ms();
            if (!reader_->held(now))
                break;
            bool decided = reader_->decide_if_held(now);
            if (!decided)
                (void)poll(nullptr, 0, kSettleLookMs);
            Step s = read_on(true);
            if (s != Step::done)
                return s;
            if (decided)
                break; // what is left is the end, which stays held back
        }
        reader_->finish();
        return read_on(false);
    }

    // Once what the reader holds back has waited the settling time, prints
    // it as a plain read decides it.
    Step decide_if_held() { return reader_->decide_if_held(now_ms()) ? read_on(true) : Step::done; }

    // Reads fd, a rotated file, from start to its end, and records the
    // cursor in it.
    Step read_plain(int fd, uint64_t start)
    {
        file_ = fd;
        reader_.emplace(fd, false, start, settle_ms_);
        Step s = read_on(true);
        reader_.reset();
        file_ = src_.fd();
        return s;
    }

    // Reads fd, a rotated file written after the cursor's file, from its
    // start, compressed or not as its first bytes tell. The cursor is not
    // recorded in a compressed file (its offsets are not those of the
    // file), so a run killed while reading one reads it again. A file that
    // cannot be read is passed over with a line saying so. Closes fd.
    // start: where to begin, in its plain bytes.
    Step read_between(int fd, const std::string &path, uint64_t start = 0)
    {
        Input in;
        if (take_input(path.c_str(), fd, &in) != kOk) {
            (void)fprintf(stderr, "vyrbinlog: %s: rotated file not read (records in it may be missing)\n",
                          path.c_str());
            return Step::done;
        }
        bool at = in.unpacker ? in.unpacker->seek(start) : lseek(in.fd, static_cast<off_t>(start), SEEK_SET) >= 0;
        if (!at) {
            (void)fprintf(stderr, "vyrbinlog: %s: rotated file not read (records in it may be missing)\n",
                          path.c_str());
            close_input(&in);
            return Step::done;
        }
        Step s = in.unpacker ? read_packed(in, start) : read_plain(in.fd, start);
        close_input(&in);
        return s;
    }

    Step read_packed(const Input &in, uint64_t start)
    {
        InputReader reader(in, start);
        for (;;) {
            Drained d = drain(reader, dumper_, out_);
            if (d == Drained::error) {
                out_.flush();
                fail_file(in.path, reader.error());
                return Step::failed;
            }
            if (d == Drained::output_failed || !out_.flush())
                return Step::stop;
            if (d == Drained::end)
                return Step::done;
        }
    }

    // The path of name, a file in the directory of the file followed.
    std::string beside(const std::string &name) const
    {
        const std::string &p = src_.path();
        return p.substr(0, p.size() - src_.base().size()) + name;
    }

    // A file read before the one read now, still watched: with several
    // processes writing to the log, one that has not noticed a rotation
    // yet (it does at its next call of vyrbinlog_rotate_over, after its
    // push) appends to a renamed file also after the follower left it.
    struct Left {
        int fd;
        int wd;          // its watch, so that a late record ends a wait
        uint64_t offset; // where the items read from it end
    };

    // How many such files are watched: the newest ones left. A process
    // that missed more rotations than this while it did not log may write
    // records that are not printed.
    static constexpr size_t kMaxLeft = 32;

    // A descriptor of fd, the file about to be left, to keep it in view
    // while it has a name; -1 when it is not kept.
    int hold_left(int fd) const
    {
        struct stat st;
        if (src_.mode() != Follow::name || fstat(fd, &st) != 0 || st.st_nlink == 0)
            return -1;
        return fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }

    // Watches own, held by hold_left(), the file left at offset. After
    // the next file is taken: a watch on the file just left would be
    // removed with the follower's own.
    void keep_left(int own, uint64_t offset)
    {
        if (own < 0)
            return;
        if (left_.size() == kMaxLeft)
            drop_left(0);
        left_.push_back(Left{own, src_.watch_left(own), offset});
    }

    void drop_left(size_t i)
    {
        src_.unwatch(left_[i].wd);
        close(left_[i].fd);
        left_.erase(left_.begin() + static_cast<long>(i));
    }

    // Prints what was appended to the files left since they were left
    // (whole records: one still being written is read at a later look),
    // and stops watching those that no longer have a name: their writers
    // select another file at their next call. Damage is printed as found.
    Step read_left()
    {
        for (size_t i = 0; i < left_.size();) {
            struct stat st;
            Left &l = left_[i];
            if (fstat(l.fd, &st) != 0) {
                drop_left(i);
                continue;
            }
            bool gone = st.st_nlink == 0;
            if (static_cast<uint64_t>(st.st_size) > l.offset) {
                if (lseek(l.fd, static_cast<off_t>(l.offset), SEEK_SET) < 0) {
                    drop_left(i);
                    continue;
                }
                FollowReader reader(l.fd, true, l.offset, settle_ms_);
                if (gone)
                    reader.finish();
                for (;;) {
                    Drained d = drain(reader, dumper_, out_);
                    if (d == Drained::output_failed || !out_.flush())
                        return Step::stop;
                    if (d != Drained::batch)
                        break; // a read error: what was read is printed
                }
                l.offset = reader.position();
            }
            if (gone)
                drop_left(i);
            else
                i++;
        }
        return Step::done;
    }

    // Finishes the old file (its held-back tail is printed as damage) and
    // goes on with the new one from its start.
    Step next_file()
    {
        reader_->finish();
        Step s = read_on(false);
        if (s != Step::done)
            return s;
        int left = hold_left(file_);
        uint64_t left_at = reader_->position();
        src_.advance();
        keep_left(left, left_at);
        file_ = src_.fd();
        reader_.emplace(file_, true, 0, settle_ms_);
        return Step::done;
    }

    LogSource &src_;
    CursorKeeper &cursor_;
    Dumper &dumper_;
    Out &out_;
    uint64_t settle_ms_;
    int file_ = -1; // the file being read
    std::optional<FollowReader> reader_;
    uint64_t cursor_at_ = 0;  // when the cursor was last written (monotonic ms)
    bool cursor_due_ = false; // output since then is not in the cursor yet
    std::vector<Left> left_;  // with -F: files read before, still watched
};

bool is_regular(int fd)
{
    struct stat st = {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_stream(int fd)
{
    struct stat st = {};
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The size of a record's header: the least of the first bytes that tell a
// file (its first record's time stamps).
constexpr size_t kHeaderBytes = 20;

// The compressed rotated file of src's log whose plain bytes begin as the
// cursor's file did: that file compressed since the cursor was taken
// (logrotate's compress without delaycompress). Opened, its name in *name;
// -1 when there is none, or the cursor holds too few of its file's bytes
// to tell.
int find_packed_cursor_file(const LogSource &src, const Cursor &cur, std::string *name)
{
    if (cur.head.size() < kHeaderBytes)
        return -1;
    std::string dir = src.path().substr(0, src.path().size() - src.base().size());
    for (const std::string &n : rotated_names(src.dir(), src.base(), true)) {
        std::string path = dir + n;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        uint8_t head[kPackingHead];
        ssize_t got = pread(fd, head, sizeof head, 0);
        Packing p = got >= 0 ? packing_of(head, static_cast<size_t>(got)) : Packing::plain;
        Input in;
        bool same = false;
        bool packed = p != Packing::plain && packing_built(p);
        if (packed && take_input(path.c_str(), fcntl(fd, F_DUPFD_CLOEXEC, 0), &in) == kOk && in.unpacker) {
            std::string plain(cur.head.size(), '\0');
            size_t len = 0;
            for (ssize_t r = 1; len < plain.size() && r > 0; len += r > 0 ? static_cast<size_t>(r) : 0)
                r = in.unpacker->read(&plain[len], plain.size() - len);
            same = len == plain.size() && plain == cur.head;
        }
        close_input(&in);
        if (same && lseek(fd, 0, SEEK_SET) == 0) { // the copy read it through a shared offset
            (void)fcntl(fd, F_SETFL, 0);
            *name = n;
            return fd;
        }
        close(fd);
    }
    return -1;
}

// The first plain rotated file written after packed (a compressed one
// named name), it and the compressed ones in between passed over with a
// line each, as a follower passes them; -1 when there is none.
int open_plain_after(const LogSource &src, int packed, std::string name)
{
    std::string dir = src.path().substr(0, src.path().size() - src.base().size());
    int fd = fcntl(packed, F_DUPFD_CLOEXEC, 0);
    while (fd >= 0) {
        (void)fprintf(stderr,
                      "vyrbinlog: %s%s: compressed, which a follower does not read; passed over (records in it may "
                      "be missing)\n",
                      dir.c_str(), name.c_str());
        struct stat st;
        bool known = fstat(fd, &st) == 0;
        close(fd);
        fd = -1;
        FileId id{st.st_dev, st.st_ino};
        Younger y = Younger::unreadable;
        while (known && y == Younger::unreadable) {
            y = open_younger_rotated(src.dir(), src.base(), id.dev, id.ino, true, &fd, &name, &id);
            if (y == Younger::unreadable)
                say_not_read(dir + name, errno);
        }
        if (y != Younger::opened)
            return -1;
        if (is_plain(fd)) {
            (void)fcntl(fd, F_SETFL, 0);
            return fd;
        }
    }
    return -1;
}

// The oldest rotated file of src's log, opened, its name in *name; -1
// when there is none. A follower reads plain files only: the compressed
// ones before the oldest plain one are passed over, each with a line.
int open_oldest(const LogSource &src, std::string *name)
{
    bool plain_only = src.mode() == Follow::name;
    std::string dir = src.path().substr(0, src.path().size() - src.base().size());
    for (const std::string &n : rotated_names(src.dir(), src.base(), true)) {
        int fd = open((dir + n).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT && errno != ELOOP)
            say_not_read(dir + n, errno); // its permissions, say
        if (fd < 0)
            continue; // moved on meanwhile, or not to be read
        if (!plain_only || is_plain(fd)) {
            (void)fcntl(fd, F_SETFL, 0);
            *name = n;
            return fd;
        }
        close(fd);
        (void)fprintf(stderr,
                      "vyrbinlog: %s%s: compressed, which a follower does not read; passed over (records in it may "
                      "be missing)\n",
                      dir.c_str(), n.c_str());
    }
    return -1;
}

} // namespace

int dump_followed(const Control &ctl)
{
    const char *path = ctl.files[0];
    CursorKeeper cursor(ctl.cursor);
    int rc = cursor.claim();
    if (rc != kOk)
        return rc;
    LogSource src(path, ctl.follow, settle_ms_from_env());
    int err = src.open();
    if ((err == ENOENT || err == LogSource::kNotRegular) && src.mode() == Follow::name) {
        if (err == ENOENT)
            (void)fprintf(stderr, "vyrbinlog: %s: %s; waiting for it\n", path, strerror(err)); // NOLINT(concurrency-mt-unsafe)
        while (!src.replaced())
            if (!src.wait(1, false))
                return kOk;
        src.advance();
    } else if (err != 0) {
        return fail_file(path, err);
    }
    Out out;
    Dumper dumper(ctl, out, ctl.files);
    DumpRun run(src, cursor, dumper, out);
    if (ctl.follow != Follow::none && is_stream(src.fd())) {
        if (ctl.last_n)
            dumper.hold(ctl.lines);
        return run.run_stream();
    }
    uint64_t start = 0;
    int old = -1;
    uint64_t old_start = 0;
    bool whole_set = false;
    rc = cursor.start(src.fd(), path, &start, &old, &old_start, &whole_set);
    std::string oldest;
    if (rc == kOk && whole_set) {
        int packed = find_packed_cursor_file(src, cursor.loaded(), &oldest);
        if (packed >= 0 && src.mode() != Follow::name) {
            // Finished from the cursor, decompressed, then the files after it.
            rc = run.finish_rotated(packed, cursor.loaded().offset, &oldest);
            close(packed);
            whole_set = false;
        } else if (packed >= 0) {
            // A follower reads plain files only: it goes on with the next one.
            old = open_plain_after(src, packed, oldest);
            close(packed);
            old_start = 0;
            if (old < 0)
                rc = cursor.first_save(src.fd(), 0);
            else
                rc = cursor.first_save(old, 0);
            whole_set = false;
        }
    }
    if (rc == kOk && whole_set) {
        // Removed beyond keep, say: the files still there were all
        // written after it (the oldest go first).
        (void)fprintf(stderr,
                      "vyrbinlog: %s: not the file of cursor %s, which is not found beside it (records after the "
                      "cursor may be missing); reading every file of the log still there, oldest first\n",
                      path, cursor.path());
        old = open_oldest(src, &oldest);
        old_start = 0;
        // A compressed one is not a place for the cursor (its offsets are
        // not the file's): until a plain file is read, the cursor stays
        // as it is, and a run killed meanwhile reads the whole log again.
        if (old < 0)
            rc = cursor.first_save(src.fd(), 0); // no rotated file: the file at the name from its start
        else if (is_plain(old))
            rc = cursor.first_save(old, 0);
    }
    if (rc == kOk && old >= 0 && src.mode() == Follow::name) {
        // -F follows the cursor's file on from the cursor, as it would have
        // had it not been stopped: the application may still be writing to
        // it, or to a file rotated after it, and each is left only when it
        // is done with (see LogSource::replaced()).
        src.resume_in(old);
        start = old_start;
    } else if (rc == kOk && old >= 0) {
        rc = run.finish_rotated(old, old_start, whole_set ? &oldest : nullptr);
        close(old);
    }
    if (rc != kOk)
        return rc;
    run.watch_older();
    if (ctl.last_n && is_regular(src.fd())) {
        rc = skip_to_last(ctl, src, start, dumper, &start);
        if (rc != kOk)
            return rc;
    } else if (ctl.last_n) {
        dumper.hold(ctl.lines);
    }
    return run.run(start);
}

} // namespace vyrtool
