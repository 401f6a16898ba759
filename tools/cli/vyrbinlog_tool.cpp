// vyrbinlog: reads binary log files.
//
//   vyrbinlog dump [-o short|json] [--type N[,N...]] [--since T] [--until T] [-n N]
//                  [-f | -F] [--cursor-file PATH] FILE
//   vyrbinlog check FILE...
//   vyrbinlog stats [-o short|json] FILE...
//
// FILE "-" is standard input. Exit status: 0 when every file was read and had
// no damage; 1 when damage was found (everything readable is still printed);
// 2 for a usage error, a file that cannot be read or output that cannot be
// written. Output to a pipe whose reader has gone ends the run quietly, with
// the status of what was read until then.
#include "binlog_reader.h"
#include "cursor.h"
#include "follow.h"
#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#ifndef VYRBINLOG_VERSION
#define VYRBINLOG_VERSION "unknown"
#endif

namespace {

using vyrbinlog::Damage;
using vyrbinlog::Reader;
using vyrbinlog::Record;
using vyrtool::Cursor;
using vyrtool::CursorLoad;
using vyrtool::Follow;
using vyrtool::LogSource;
using vyrtool::Out;
using vyrtool::Resume;

// The values are ordered by severity, since worse() merges the statuses of several files by taking
// the larger.
constexpr int kOk = 0;
constexpr int kDamaged = 1;
constexpr int kFailed = 2;

const char kUsage[] =
    "usage: vyrbinlog dump [-o short|json] [--type N[,N...]] [--since T] [--until T] [-n N]\n"
    "                      [-f | -F] [--cursor-file PATH] FILE\n"
    "       vyrbinlog check FILE...\n"
    "       vyrbinlog stats [-o short|json] FILE...\n"
    "       vyrbinlog --help | --version\n";

const char kHelp[] =
    "\n"
    "Reads binary log files written by libvyrbinlog. FILE - is standard input.\n"
    "\n"
    "  dump    print every record and every damaged region, one line each\n"
    "  check   one summary line per file: records, damage, wall-clock span\n"
    "  stats   records, bytes and first and last time per record type\n"
    "\n"
    "  -o short|json   output format (default short); json is one object per line\n"
    "  --type N,...    only records of these type numbers\n"
    "  --since T       only records at or after T (wall clock)\n"
    "  --until T       only records at or before T (wall clock)\n"
    "                  T: epoch milliseconds, or 2023-11-14T22:13:20Z or with .123\n"
    "  -n N            only the last N records\n"
    "  -f, --follow    keep following the open file as it grows, also when it\n"
    "                  is renamed (like tail -f)\n"
    "  -F, --follow=name\n"
    "                  follow the name (like tail -F): when another file is put\n"
    "                  in its place, finish the old one and read the new one\n"
    "                  from its start; wait for the file if it does not exist\n"
    "                  Both: a file truncated below what was read is read again\n"
    "                  from its start (a line on stderr says so).\n"
    "  --cursor-file PATH\n"
    "                  record in PATH how far the output has got; a later run\n"
    "                  with the same PATH goes on from there when FILE is the\n"
    "                  same file, else reads FILE from its start\n"
    "\n"
    "Damaged regions are always reported. Exit status: 0 no damage, 1 damage\n"
    "found, 2 usage error, unreadable file or failed output. A closed pipe on\n"
    "the output ends the tool quietly.\n";

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
    // days. For day 19675, z becomes 739143, era 5, doe 8658, yoe 23, doy 258 and mp 8, which
    // gives 2023-11-14.
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, and (153 * mp + 2) / 5 is the number of days before month
    // mp: 0, 31, 61, 92 and so on.
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// The inverse of civil_from_days(), with the same March-based years. 1970-01-01 falls in year 1969
// here: era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2 ? 1 : 0;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "2023-11-14T22:13:20.123Z" into out, which has room for 32 bytes.
size_t format_utc(uint64_t ms, char *out)
{
    // 1700000000123 splits into 19675 days, 80000 seconds of the day and 123 ms, so
    // 2023-11-14T22:13:20.123Z. Even UINT64_MAX gives a nine-digit year and 29 characters, which
    // fit in the 32 bytes with the terminator.
    uint64_t secs = ms / 1000;
    int64_t y;
    unsigned mo, d;
    civil_from_days(static_cast<int64_t>(secs / 86400), &y, &mo, &d);
    unsigned sod = static_cast<unsigned>(secs % 86400);
    int n = snprintf(out, 32, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(y), mo, d, sod / 3600,
                     sod / 60 % 60, sod % 60, static_cast<unsigned>(ms % 1000));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The wall-clock text changes once a second at most, so keep the last one.
class UtcCache {
public:
    void put(Out &out, uint64_t ms)
    {
        // valid_ is needed because sec_ starts at 0, which would otherwise match times in the
        // first second of 1970 with no text formatted yet.
        if (ms / 1000 != sec_ || !valid_) {
            len_ = format_utc(ms, text_);
            sec_ = ms / 1000;
            valid_ = true;
        }
        // The cached text ends in three digits and a Z, so len_ - 4 to len_ - 2 are the
        // milliseconds. They are rewritten on each call, since the cached ones may be those of
        // another time in the same second: 7 ms becomes 007.
        int frac = static_cast<int>(ms % 1000);
        text_[len_ - 4] = static_cast<char>('0' + frac / 100);
        text_[len_ - 3] = static_cast<char>('0' + frac / 10 % 10);
        text_[len_ - 2] = static_cast<char>('0' + frac % 10);
        out.put(text_, len_);
    }

private:
    char text_[32] = {0};
    size_t len_ = 0;
    uint64_t sec_ = 0;
    bool valid_ = false;
};

// Accepts decimal digits only: no sign, no space, not an empty string. *v is set only on success.
// max must be at least 9, because max - dgt is unsigned and could wrap below that.
bool parse_u64(const char *s, uint64_t max, uint64_t *v)
{
    if (*s == '\0')
        return false;
    uint64_t r = 0;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9')
            return false;
        unsigned dgt = static_cast<unsigned>(*s - '0');
        // Tests before multiplying, so r never overflows. With max 65535 and r 6553, digit 5
        // passes (65530 / 10 is 6553) and digit 6 fails (65529 / 10 is 6552).
        if (r > (max - dgt) / 10)
            return false;
        r = r * 10 + dgt;
    }
    *v = r;
    return true;
}

// n decimal digits at p, or -1.
int fixed_digits(const char *p, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        // A terminator is not a digit, so a string shorter than n ends the loop here without being
        // read past its end.
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// Epoch milliseconds, or ISO-8601 UTC: 2023-11-14T22:13:20Z, 2023-11-14T22:13:20.123Z.
bool parse_time(const char *s, uint64_t *ms)
{
    // A string of digits alone is epoch milliseconds, so 2023 means 2.023 seconds after the epoch,
    // not a year.
    if (parse_u64(s, UINT64_MAX, ms))
        return true;
    // YYYY-MM-DDTHH:MM:SS, then optional .mmm, then Z
    if (strlen(s) < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return false;
    // A field with a non-digit comes back as -1, which the range tests below turn away.
    int y = fixed_digits(s, 4), mo = fixed_digits(s + 5, 2), d = fixed_digits(s + 8, 2);
    int h = fixed_digits(s + 11, 2), mi = fixed_digits(s + 14, 2), sec = fixed_digits(s + 17, 2);
    int frac = 0;
    const char *p = s + 19;
    if (*p == '.') {
        frac = fixed_digits(p + 1, 3);
        p += 4;
    }
    if (strcmp(p, "Z") != 0 || frac < 0 || y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 ||
        mi < 0 || mi > 59 || sec < 0 || sec > 60)
        return false;
    // Second 60 is accepted as a leap second and carries over: 23:59:60 gives the next day's
    // 00:00:00. The sum is signed until the cast, and a year of at least 1970 keeps it from being
    // negative.
    int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    *ms = static_cast<uint64_t>(((days * 24 + h) * 60 + mi) * 60 + sec) * 1000 + static_cast<uint64_t>(frac);
    return true;
}

// Tab, newline and carriage return pass because put_bytes() has escapes for them. No bytes at all
// count as text, so an empty field prints as a pair of quotes.
bool is_text(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if ((p[i] < 0x20 || p[i] > 0x7e) && p[i] != '\t' && p[i] != '\n' && p[i] != '\r')
            return false;
    return true;
}

// Printable text in quotes with C escapes; anything else as hex.
void put_bytes(Out &out, const uint8_t *p, size_t n)
{
    if (!is_text(p, n)) {
        out.hex(p, n);
        return;
    }
    out.put('"');
    for (size_t i = 0; i < n; i++) {
        switch (p[i]) {
        case '"': out.put("\\\"", 2); break;
        case '\\': out.put("\\\\", 2); break;
        case '\t': out.put("\\t", 2); break;
        case '\n': out.put("\\n", 2); break;
        case '\r': out.put("\\r", 2); break;
        default: out.put(static_cast<char>(p[i]));
        }
    }
    out.put('"');
}

enum class Format { short_text, json };

// The defaults let every record through. cmd_dump() fills this in, and Dumper keeps a reference to
// it, so it must outlive the run.
struct DumpOptions {
    Format format = Format::short_text;
    std::vector<bool> types; // empty: every type
    uint64_t since = 0;
    uint64_t until = UINT64_MAX;
    // Kept apart from n because -n 0 is a valid request: no records, damage only.
    bool last_n = false;
    uint64_t n = 0;
    Follow follow = Follow::none;
    const char *cursor = nullptr; // --cursor-file
};

// Writes one line for each record or damaged region, in the chosen format. The numbers passed with
// the string literals are their lengths, so a changed literal needs a changed number.
class Printer {
public:
    Printer(Out &out, Format format) : out_(out), format_(format) {}

    void record(const Record &r)
    {
        // JSON gives desc and data as hex even when they are text, so no escaping is needed and
        // the fields have one form.
        if (format_ == Format::json) {
            out_.put("{\"offset\":", 10);
            out_.num(r.offset);
            out_.put(",\"type\":", 8);
            out_.num(r.type);
            out_.put(",\"mono_ms\":", 11);
            out_.num(r.mono_ms);
            out_.put(",\"utc_ms\":", 10);
            out_.num(r.utc_ms);
            out_.put(",\"utc\":\"", 8);
            utc_.put(out_, r.utc_ms);
            out_.put("\",\"desc\":\"", 10);
            out_.hex(r.desc, r.desc_len);
            out_.put("\",\"data\":\"", 10);
            out_.hex(r.data, r.data_len);
            out_.put("\"}\n", 3);
            return;
        }
        out_.put('@');
        out_.num(r.offset);
        out_.put(' ');
        utc_.put(out_, r.utc_ms);
        out_.put(" mono ", 6);
        out_.num(r.mono_ms);
        out_.put(" type ", 6);
        out_.num(r.type);
        out_.put(" desc ", 6);
        put_bytes(out_, r.desc, r.desc_len);
        out_.put(" data ", 6);
        put_bytes(out_, r.data, r.data_len);
        out_.put('\n');
    }

    void damage(const Damage &d)
    {
        if (format_ == Format::json) {
            out_.put("{\"offset\":", 10);
            out_.num(d.offset);
            out_.put(",\"damage\":\"", 11);
            out_.put(vyrbinlog::damage_name(d.kind));
            out_.put("\",\"length\":", 11);
            out_.num(d.length);
            out_.put("}\n", 2);
            return;
        }
        out_.put('@');
        out_.num(d.offset);
        out_.put(" damaged: ", 10);
        out_.put(vyrbinlog::damage_name(d.kind));
        out_.put(", ", 2);
        out_.num(d.length);
        out_.put(" bytes\n", 7);
    }

private:
    Out &out_;
    Format format_;
    UtcCache utc_;
};

int fail_usage(const std::string &msg)
{
    (void)fprintf(stderr, "vyrbinlog: %s\n%s", msg.c_str(), kUsage);
    return kFailed;
}

int fail_file(const char *path, int err)
{
    // The tool has one thread.
    (void)fprintf(stderr, "vyrbinlog: %s: %s\n", path, strerror(err)); // NOLINT(concurrency-mt-unsafe)
    return kFailed;
}

// "-" is standard input.
int open_log(const char *path)
{
    return strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY | O_CLOEXEC);
}

bool parse_format(const char *s, Format *f)
{
    if (strcmp(s, "short") == 0)
        *f = Format::short_text;
    else if (strcmp(s, "json") == 0)
        *f = Format::json;
    else
        return false;
    return true;
}

// Builds a table indexed by type number, so that the filter is one lookup per record: "1,7" sets
// entries 1 and 7. A repeated --type starts from a cleared table, so the last one counts.
bool parse_types(const char *s, std::vector<bool> *types)
{
    types->assign(65536, false);
    std::string list = s;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        // An empty item, as in "1,,2" or after a trailing comma, fails in parse_u64(), and the
        // whole list fails with it.
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t v;
        if (!parse_u64(item.c_str(), 65535, &v))
            return false;
        (*types)[v] = true;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// The exit status once the output is done. A closed pipe ends the run
// quietly with the status it had; any other failed write is reported.
int finish_output(Out &out, int status)
{
    if (out.flush() || out.error() == EPIPE)
        return status;
    (void)fprintf(stderr, "vyrbinlog: write error: %s\n", strerror(out.error())); // NOLINT(concurrency-mt-unsafe)
    return kFailed;
}

// Copy of a record that outlives the reader's buffer (for -n).
struct KeptRecord {
    // Its desc and data pointers refer to the reader's buffer and are stale once the reader moves
    // on; release_kept() points them at the strings below before printing.
    Record rec;
    std::string desc;
    std::string data;
};

// Output is written, and the cursor recorded, at least this often while a
// long stretch of the file is read.
constexpr size_t kBatchItems = 16384;

// end: no more data for now; batch: kBatchItems handled and more may follow; error: the read
// failed, with the reason in errno; output_failed: a write failed.
enum class Drained { end, batch, error, output_failed };

// What dump prints of the items a reader reports: filters, -n, and whether
// damage was seen.
class Dumper {
public:
    Dumper(const DumpOptions &opt, Out &out) : opt_(opt), out_(out), printer_(out, opt.format), holding_(opt.last_n) {}

    // Handles items up to the reader's end of data, a read error, a failed
    // write, or (once -n has printed its records) a batch of kBatchItems.
    Drained drain(Reader &reader)
    {
        for (size_t n = 0;; n++) {
            if (out_.failed())
                return Drained::output_failed;
            // While records are held back, no batch ends: read_on() would save a cursor past
            // records that have not been printed yet.
            if (n == kBatchItems && !holding_)
                return Drained::batch;
            Record rec;
            Damage dmg;
            Reader::Item item = reader.next(&rec, &dmg);
            if (item == Reader::Item::record) {
                record(rec);
            } else if (item == Reader::Item::damage) {
                // Damage is not filtered: --type, --since, --until and -n do not apply to it, and
                // it sets the exit status in any case.
                damaged_ = true;
                if (holding_)
                    kept_damage_.push_back(dmg);
                else
                    printer_.damage(dmg);
            } else if (item == Reader::Item::error) {
                return Drained::error;
            } else {
                release_kept();
                return Drained::end;
            }
        }
    }

    bool damaged() const { return damaged_; }

private:
    void record(const Record &rec)
    {
        // Both time bounds are inclusive. The table is indexed only when --type was given, as an
        // empty one means every type.
        if ((!opt_.types.empty() && !opt_.types[rec.type]) || rec.utc_ms < opt_.since || rec.utc_ms > opt_.until)
            return;
        if (!holding_) {
            printer_.record(rec);
            return;
        }
        // Without this, -n 0 would call pop_front() on an empty deque, as its size already equals
        // n.
        if (opt_.n == 0)
            return;
        if (kept_.size() == opt_.n)
            kept_.pop_front();
        kept_.push_back(KeptRecord{rec, std::string(reinterpret_cast<const char *>(rec.desc), rec.desc_len),
                                   std::string(reinterpret_cast<const char *>(rec.data), rec.data_len)});
    }

    // With -n, at the first end: the kept records and the damage, merged
    // into file order by offset.
    void release_kept()
    {
        // The body runs once: later ends, when a file is followed, find holding_ false and the
        // newer records already printed directly.
        if (!holding_)
            return;
        size_t di = 0;
        for (KeptRecord &k : kept_) {
            // Both lists are in the order of reading, so one pass merges them: records at 100 and
            // 300 with damage at 200 print as 100, 200, 300. Damage from before the first kept
            // record comes out ahead of it.
            for (; di < kept_damage_.size() && kept_damage_[di].offset < k.rec.offset; di++)
                printer_.damage(kept_damage_[di]);
            // Set only now, because a short string may keep its characters inside itself, and an
            // address taken before the move into the deque would then be wrong.
            k.rec.desc = reinterpret_cast<const uint8_t *>(k.desc.data());
            k.rec.data = reinterpret_cast<const uint8_t *>(k.data.data());
            printer_.record(k.rec);
        }
        for (; di < kept_damage_.size(); di++)
            printer_.damage(kept_damage_[di]);
        kept_.clear();
        kept_damage_.clear();
        holding_ = false;
    }

    const DumpOptions &opt_;
    Out &out_;
    Printer printer_;
    bool holding_;
    bool damaged_ = false;
    std::deque<KeptRecord> kept_;
    std::vector<Damage> kept_damage_;
};

// The --cursor-file of a dump: where to start, and recording progress.
class CursorKeeper {
public:
    // A null path makes start() report offset 0 and save() succeed without doing anything, so
    // callers need not test for a cursor.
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
        switch (vyrtool::load_cursor(path_, &cur)) {
        case CursorLoad::absent:
            return kOk;
        case CursorLoad::empty:
            (void)fprintf(stderr, "vyrbinlog: %s: cursor file is empty; reading %s from the start\n", path_, file);
            return kOk;
        // Fails rather than starting over, since save() would later write a cursor over a file
        // that may be something else.
        case CursorLoad::malformed:
            (void)fprintf(stderr, "vyrbinlog: %s: not a cursor file\n", path_);
            return kFailed;
        case CursorLoad::failed:
            return fail_file(path_, errno);
        case CursorLoad::ok:
            break;
        }
        Resume how;
        if (!vyrtool::check_resume(fd, cur, &how))
            return fail_file(file, errno);
        if (how == Resume::at_offset) {
            if (lseek(fd, static_cast<off_t>(cur.offset), SEEK_SET) < 0)
                return fail_file(file, errno);
            *offset = cur.offset;
            // The loaded cursor counts as saved, so a run that finds nothing new does not rewrite
            // the file.
            last_ = cur;
            saved_ = true;
            return kOk;
        }
        // A cursor that no longer fits is not an error: *offset stays 0, and as saved_ is still
        // false the next save() replaces it.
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
        if (!vyrtool::make_cursor(fd, offset, &cur)) {
            fail_file(path_, errno);
            return false;
        }
        // The file's identity is compared along with the offset, because another file followed by
        // name can have reached the same offset.
        if (saved_ && cur.dev == last_.dev && cur.ino == last_.ino && cur.offset == last_.offset &&
            cur.head == last_.head)
            return true;
        if (!vyrtool::save_cursor(path_, cur)) {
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

// One run of dump over a file, followed or not.
class DumpRun {
public:
    DumpRun(const DumpOptions &opt, LogSource &src, CursorKeeper &cursor)
        : src_(src), cursor_(cursor), dumper_(opt, out_)
    {
    }

    // Reads to the end, then, when following, loops: wait, see whether the file shrank or was
    // replaced, and read on. start is the offset from CursorKeeper::start(), where the descriptor
    // already stands.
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
            // Truncation is looked at before replacement. It goes back to offset 0 of the same
            // descriptor with a new reader; the read_on() below prints the file again, and the
            // cursor follows the new position.
            if (src_.shrunk(reader_->position())) {
                (void)fprintf(stderr, "vyrbinlog: %s: file truncated; reading it again from the start\n",
                              src_.path().c_str());
                if (lseek(src_.fd(), 0, SEEK_SET) < 0)
                    return fail_file(src_.path().c_str(), errno);
                reader_.emplace(src_.fd(), true, 0);
            } else if (src_.replaced()) {
                s = next_file();
            }
            if (s == Step::done)
                s = read_on(true);
        }
        // The tail is printed without recording, which is what keeps the cursor in front of it.
        if (s == Step::done && !follow && cursor_.active()) {
            reader_->finish();
            s = read_on(false);
        }
        if (s == Step::failed)
            return kFailed;
        // Step::stop also ends up here: finish_output() tells a closed pipe from any other write
        // error.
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
            Drained d = dumper_.drain(*reader_);
            if (d == Drained::error) {
                // errno is copied first, because the flush may overwrite it. The flush brings out
                // what was printed before the error ahead of the message.
                int err = errno;
                out_.flush();
                fail_file(src_.path().c_str(), err);
                return Step::failed;
            }
            // The order is fixed: print, flush, then save. A cursor saved before the flush could
            // pass records that never reached the output, and the next run would skip them.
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
        // Only after the old file is read to its end: advance() switches src_ to the new file,
        // whose descriptor the new reader then takes.
        src_.advance();
        reader_.emplace(src_.fd(), true, 0);
        return Step::done;
    }

    LogSource &src_;
    CursorKeeper &cursor_;
    // Declared before dumper_, which is constructed with a reference to it; members are
    // initialised in the order of declaration.
    Out out_;
    Dumper dumper_;
    std::optional<Reader> reader_;
};

int run_dump(const DumpOptions &opt, const char *path)
{
    LogSource src(path, opt.follow);
    int err = src.open();
    // Only following by name waits for a missing file; in the other modes it is an error like any
    // other. The loop polls until replaced() reports a file under the name, and advance() then
    // makes it the current one.
    if (err == ENOENT && src.mode() == Follow::name) {
        (void)fprintf(stderr, "vyrbinlog: %s: %s; waiting for it\n", path, strerror(err)); // NOLINT(concurrency-mt-unsafe)
        while (!src.replaced())
            if (!src.wait(1, false))
                return kOk;
        src.advance();
    } else if (err != 0) {
        return fail_file(path, err);
    }
    CursorKeeper cursor(opt.cursor);
    uint64_t start = 0;
    int rc = cursor.start(src.fd(), path, &start);
    if (rc != kOk)
        return rc;
    DumpRun run(opt, src, cursor);
    return run.run(start);
}

// argv holds only the arguments after the command. Options may stand before or after FILE, and a
// repeated option keeps the last value.
int cmd_dump(int argc, char **argv)
{
    DumpOptions opt;
    const char *path = nullptr;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "-f") == 0 || strcmp(a, "--follow") == 0 || strcmp(a, "--follow=descriptor") == 0) {
            opt.follow = Follow::descriptor;
        } else if (strcmp(a, "-F") == 0 || strcmp(a, "--follow=name") == 0) {
            opt.follow = Follow::name;
        } else if (strcmp(a, "--cursor-file") == 0) {
            if (!has_value)
                return fail_usage("--cursor-file takes a PATH");
            opt.cursor = argv[++i];
        } else if (strcmp(a, "-o") == 0 || strcmp(a, "--output") == 0) {
            // ++i runs only when has_value is true, so argv is not read past its end. The options
            // with a value below use the same form.
            if (!has_value || !parse_format(argv[++i], &opt.format))
                return fail_usage("-o takes short or json");
        } else if (strcmp(a, "--type") == 0) {
            if (!has_value || !parse_types(argv[++i], &opt.types))
                return fail_usage("--type takes type numbers 0 to 65535, separated by commas");
        } else if (strcmp(a, "--since") == 0 || strcmp(a, "--until") == 0) {
            // The third character tells --since from --until.
            uint64_t *t = a[2] == 's' ? &opt.since : &opt.until;
            if (!has_value || !parse_time(argv[++i], t))
                return fail_usage(std::string(a) + " takes epoch milliseconds or a time like 2023-11-14T22:13:20.123Z");
        } else if (strcmp(a, "-n") == 0) {
            if (!has_value || !parse_u64(argv[++i], UINT64_MAX, &opt.n))
                return fail_usage("-n takes a number of records");
            opt.last_n = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            return fail_usage(std::string("unknown option ") + a);
        } else if (path != nullptr) {
            return fail_usage(std::string("dump reads one file; ") + a + " is one too many");
        } else {
            path = a;
        }
    }
    if (path == nullptr)
        return fail_usage("dump needs a FILE");
    if (opt.cursor != nullptr && strcmp(path, "-") == 0)
        return fail_usage("--cursor-file needs a named FILE, not standard input");
    return run_dump(opt, path);
}

// Totals for one file in check, and in stats for one record type or for all files together.
struct Summary {
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t damaged_regions = 0;
    uint64_t damaged_bytes = 0;
    // Starts at the largest value so that the first record sets it. While records is 0 neither
    // time has a meaning, and the callers do not print them.
    uint64_t first_utc = UINT64_MAX;
    uint64_t last_utc = 0;

    void add(uint64_t utc, uint64_t len)
    {
        records++;
        bytes += len;
        first_utc = utc < first_utc ? utc : first_utc;
        last_utc = utc > last_utc ? utc : last_utc;
    }
};

// Reads a whole file; per_record sees each record. Returns kOk, kDamaged or
// kFailed (with the message printed).
template <typename Fn>
int scan_file(const char *path, Summary *sum, Fn per_record)
{
    int fd = open_log(path);
    if (fd < 0)
        return fail_file(path, errno);
    Reader reader(fd);
    for (;;) {
        Record rec;
        Damage dmg;
        Reader::Item item = reader.next(&rec, &dmg);
        if (item == Reader::Item::record) {
            sum->add(rec.utc_ms, rec.length);
            per_record(rec);
        } else if (item == Reader::Item::damage) {
            sum->damaged_regions++;
            sum->damaged_bytes += dmg.length;
        } else {
            // Saved before close(), which may change errno. Standard input is left open, as it was
            // not opened here.
            int err = errno;
            if (fd != 0)
                close(fd);
            if (item == Reader::Item::error)
                return fail_file(path, err);
            // In stats, sum is shared by all the files, so an undamaged file after a damaged one
            // also returns kDamaged; the combined status is the same either way.
            return sum->damaged_regions != 0 ? kDamaged : kOk;
        }
    }
}

int worse(int a, int b)
{
    return a > b ? a : b;
}

int cmd_check(int argc, char **argv)
{
    if (argc == 0)
        return fail_usage("check needs at least one FILE");
    // Options are turned away before the first file is read, so a usage error comes with no
    // partial output.
    for (int i = 0; i < argc; i++)
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return fail_usage(std::string("unknown option ") + argv[i]);
    int status = kOk;
    Out out;
    for (int i = 0; i < argc; i++) {
        Summary sum;
        int rc = scan_file(argv[i], &sum, [](const Record &) {});
        // A file that cannot be read raises the status to kFailed but does not keep the later ones
        // from being checked.
        status = worse(status, rc);
        if (rc == kFailed)
            continue;
        out.put(argv[i]);
        out.put(": ", 2);
        out.num(sum.records);
        out.put(" records, ", 10);
        out.num(sum.damaged_regions);
        out.put(" damaged regions (", 18);
        out.num(sum.damaged_bytes);
        out.put(" bytes)", 7);
        // Without records the times still hold their starting values, so no span is printed.
        if (sum.records != 0) {
            char t[32];
            out.put(", ", 2);
            out.put(t, format_utc(sum.first_utc, t));
            out.put(" .. ", 4);
            out.put(t, format_utc(sum.last_utc, t));
        }
        out.put('\n');
        // Each line goes out as soon as its file is done. On a failed write the rest is not
        // scanned, and finish_output() decides the status.
        if (!out.flush())
            break;
    }
    return finish_output(out, status);
}

void put_stat_line(Out &out, Format format, const char *label, const Summary &s)
{
    // Stays "-" when there are no records, which can happen only for the total line, as
    // cmd_stats() skips types without records.
    char first[32] = "-", last[32] = "-";
    if (s.records != 0) {
        format_utc(s.first_utc, first);
        format_utc(s.last_utc, last);
    }
    // The longest text is the JSON one: with 20-digit counts and 29-character times it takes 160
    // characters, so snprintf() does not cut it and n stays within the buffer.
    char line[200];
    int n;
    if (format == Format::json) {
        // A type line starts with {"type":7 and the last line with {"total":true. Only the total
        // carries the damage counts, because damage has no record type.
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
    n = snprintf(line, sizeof line, "%-7s %12llu %14llu  %-24s  %s\n", label,
                 static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.bytes), first, last);
    out.put(line, static_cast<size_t>(n));
}

int cmd_stats(int argc, char **argv)
{
    Format format = Format::short_text;
    std::vector<const char *> files;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0 || strcmp(argv[i], "--output") == 0) {
            if (i + 1 >= argc || !parse_format(argv[++i], &format))
                return fail_usage("-o takes short or json");
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return fail_usage(std::string("unknown option ") + argv[i]);
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty())
        return fail_usage("stats needs at least one FILE");

    // One entry for each type number from 0 to 65535, so r.type indexes it directly; the counts of
    // all the files add up in it.
    std::vector<Summary> per_type(65536);
    Summary total;
    int status = kOk;
    for (const char *f : files)
        status = worse(status, scan_file(f, &total, [&per_type](const Record &r) {
                           per_type[r.type].add(r.utc_ms, r.length);
                       }));
    Out out;
    if (format == Format::short_text) {
        char head[120];
        int n = snprintf(head, sizeof head, "%-7s %12s %14s  %-24s  %s\n", "type", "records", "bytes", "first",
                         "last");
        out.put(head, static_cast<size_t>(n));
    }
    // Going through the table by index prints the types in rising order, whatever order they came
    // in.
    for (size_t t = 0; t < per_type.size(); t++) {
        if (per_type[t].records != 0)
            put_stat_line(out, format, std::to_string(t).c_str(), per_type[t]);
    }
    put_stat_line(out, format, "total", total);
    if (format == Format::short_text && total.damaged_regions != 0) {
        out.put("damaged: ", 9);
        out.num(total.damaged_regions);
        out.put(" regions, ", 10);
        out.num(total.damaged_bytes);
        out.put(" bytes\n", 7);
    }
    return finish_output(out, status);
}

int print_text(const char *a, const char *b)
{
    Out out;
    out.put(a);
    out.put(b);
    return finish_output(out, kOk);
}

} // namespace

int main(int argc, char **argv)
{
    // A closed pipe shows as EPIPE from write, which ends the run quietly.
    struct sigaction ign = {};
    // By default SIGPIPE would kill the process before finish_output() could return the status.
    ign.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ign, nullptr);
    // Tested before any file is opened: open() returns the lowest free number, so with descriptor
    // 1 closed a log file could take its place.
    if (!vyrtool::output_open(1)) {
        (void)fprintf(stderr, "vyrbinlog: write error: %s\n", strerror(EBADF)); // NOLINT(concurrency-mt-unsafe)
        return kFailed;
    }
    if (argc < 2)
        return fail_usage("a command is needed");
    const char *cmd = argv[1];
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0 || strcmp(cmd, "help") == 0)
        return print_text(kUsage, kHelp);
    if (strcmp(cmd, "--version") == 0)
        return print_text("vyrbinlog " VYRBINLOG_VERSION "\n", "");
    // Comes before the command is looked at, so --help wins wherever it stands, also after an
    // unknown command or in place of an option's value.
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0)
            return print_text(kUsage, kHelp);
    }
    if (strcmp(cmd, "dump") == 0)
        return cmd_dump(argc - 2, argv + 2);
    if (strcmp(cmd, "check") == 0)
        return cmd_check(argc - 2, argv + 2);
    if (strcmp(cmd, "stats") == 0)
        return cmd_stats(argc - 2, argv + 2);
    return fail_usage(std::string("unknown command ") + cmd);
}
