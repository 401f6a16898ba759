// libFuzzer target for the tool's printing, boots and clocks: dump (both
// formats, with and without a type schema, --max-bytes, --clock=corrected,
// --boot N, -n, --merge, standard input), check, stats and boots run through
// the tool's own command functions on the input as a log file.
//
// The first four bytes choose the options, the rest is the log (split in two
// files when asked, and given gzip- or zstd-compressed when asked: then every
// command must print what it prints for the plain files). The target reads the log with the reader itself and
// works out on its own what every command must print: one line per record
// and damaged region, each field's text, every boot and clock jump, the
// estimated times, the counts. Any difference is a crash.
#include "binlog_reader.h"
#include "commands.h"
#include "options.h"
#include "schema.h"
#include "status.h"
#include "time_format.h"
#include "unpack.h"
#include "utf8_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef VYRBINLOG_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef VYRBINLOG_WITH_ZSTD
#include <zstd.h>
#endif

namespace {

using vyrbinlog::FieldKind;
using vyrbinlog::FieldValue;
using vyrbinlog::Fit;
using vyrbinlog::Reader;
using vyrbinlog::TypeDef;
using vyrtool::Clock;
using vyrtool::Control;
using vyrtool::Format;
using Lines = std::vector<std::string>;

// A violation names its line on standard error before the crash.
void check(bool ok, int line = __builtin_LINE())
{
    if (ok)
        return;
    (void)fprintf(stderr, "tool_fuzz: check on line %d failed\n", line);
    __builtin_trap();
}

// Small type numbers, so that random records hit them: every field kind,
// both byte orders, descriptions matched and a type defined for one
// description only.
const char kSchemaText[] = "byteorder little\n"
                           "type 0 ints: a i8, b i16, c i32, d i64, e u8, f u16be, g u32be, h u64\n"
                           "type 1 floats: a f32, b f64, c f32be, d f64be\n"
                           "type 2 flags: on bool, off bool\n"
                           "type 3 texts: tag char[4], name cstring, rest string\n"
                           "type 4 frame: head bytes[2], body bytes\n"
                           "type 5 desc \"a\" motor_a: id u8, rpm u16be\n"
                           "type 5 desc \"\" motor_none: id u8\n"
                           "type 5 motor_other: raw bytes\n"
                           "type 6 empty:\n"
                           "type 7 desc \"x\" only_x: v u32, t cstring\n"
                           "type 0x5659 big: n i64be, s char[3]\n";

// ---------------------------------------------------------------------------
// The process around the commands: standard output into a memfd, standard
// error to /dev/null while a command runs, the log files in memfds.

struct Env {
    int out = -1;   // a second descriptor of what fd 1 now is
    int null = -1;
    int err = -1;   // the real standard error
    int in = -1;    // the real standard input
    bool quiet = true; // the commands' messages to /dev/null; TOOL_FUZZ_STDERR=1 shows them
    int files[2] = {-1, -1};
    std::string paths[2];
    std::shared_ptr<const vyrbinlog::Schema> schema;
};

Env &env()
{
    static Env e = [] {
        Env v;
        v.out = memfd_create("tool_out", MFD_CLOEXEC);
        check(v.out >= 0 && dup2(v.out, 1) == 1);
        v.quiet = getenv("TOOL_FUZZ_STDERR") == nullptr; // NOLINT(concurrency-mt-unsafe): one thread
        v.null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        v.err = fcntl(2, F_DUPFD_CLOEXEC, 3);
        v.in = fcntl(0, F_DUPFD_CLOEXEC, 3);
        check(v.null >= 0 && v.err >= 0);
        for (int i = 0; i < 2; i++) {
            v.files[i] = memfd_create("tool_log", MFD_CLOEXEC);
            check(v.files[i] >= 0);
            v.paths[i] = "/proc/self/fd/" + std::to_string(v.files[i]);
        }
        auto s = std::make_shared<vyrbinlog::Schema>();
        vyrbinlog::SchemaError err;
        check(vyrbinlog::parse_schema(kSchemaText, sizeof kSchemaText - 1, s.get(), &err));
        v.schema = s;
        return v;
    }();
    return e;
}

void put_file(int fd, const uint8_t *p, size_t n)
{
    check(ftruncate(fd, 0) == 0);
    for (size_t done = 0; done < n;) {
        ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(done));
        check(w > 0);
        done += static_cast<size_t>(w);
    }
}

// p[0, n) as packing gives it: plain, or compressed in one piece, or in two
// (gzip members, zstd frames) when cut is below n.
std::vector<uint8_t> packed(vyrbinlog::Packing packing, const uint8_t *p, size_t n, size_t cut = SIZE_MAX)
{
    if (packing == vyrbinlog::Packing::plain)
        return std::vector<uint8_t>(p, p + n);
    if (cut < n) {
        std::vector<uint8_t> a = packed(packing, p, cut);
        std::vector<uint8_t> b = packed(packing, p + cut, n - cut);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    std::vector<uint8_t> out;
#ifdef VYRBINLOG_WITH_ZLIB
    if (packing == vyrbinlog::Packing::gzip) {
        z_stream zs{};
        check(deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
        out.resize(deflateBound(&zs, static_cast<uLong>(n)) + 32);
        zs.next_in = const_cast<Bytef *>(p);
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        check(deflate(&zs, Z_FINISH) == Z_STREAM_END);
        out.resize(zs.total_out);
        deflateEnd(&zs);
    }
#endif
#ifdef VYRBINLOG_WITH_ZSTD
    if (packing == vyrbinlog::Packing::zstd) {
        out.resize(ZSTD_compressBound(n));
        size_t got = ZSTD_compress(out.data(), out.size(), p, n, 1);
        check(ZSTD_isError(got) == 0);
        out.resize(got);
    }
#endif
    return out;
}

struct Run {
    int status;
    std::string out;
};

Run run(int (*cmd)(const Control &), const Control &ctl)
{
    Env &e = env();
    check(ftruncate(e.out, 0) == 0 && lseek(1, 0, SEEK_SET) == 0);
    if (e.quiet)
        dup2(e.null, 2);
    Run r{cmd(ctl), std::string()};
    if (e.quiet)
        dup2(e.err, 2);
    struct stat st = {};
    check(fstat(e.out, &st) == 0);
    r.out.resize(static_cast<size_t>(st.st_size));
    check(pread(e.out, &r.out[0], r.out.size(), 0) == static_cast<ssize_t>(r.out.size()));
    return r;
}

// The command with standard input a pipe holding the n bytes at p; false
// when no pipe holds them at once.
bool run_on_pipe(int (*cmd)(const Control &), Control ctl, const uint8_t *p, size_t n, Run *r)
{
    Env &e = env();
    int fds[2];
    check(pipe2(fds, O_CLOEXEC) == 0);
    if (fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(n < 4096 ? 4096 : n)) < static_cast<int>(n)) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    for (size_t done = 0; done < n;) {
        ssize_t w = write(fds[1], p + done, n - done);
        check(w > 0);
        done += static_cast<size_t>(w);
    }
    close(fds[1]);
    check(dup2(fds[0], 0) == 0);
    close(fds[0]);
    static const char dash[] = "-";
    ctl.files = {dash};
    *r = run(cmd, ctl);
    check(dup2(e.in >= 0 ? e.in : e.null, 0) == 0);
    return true;
}

Lines split_lines(const std::string &s)
{
    check(s.empty() || s.back() == '\n');
    Lines lines;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        lines.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// Every line of the tool is text a terminal shows as it is: printable UTF-8
// without a control character.
void check_text_lines(const Lines &lines)
{
    for (const std::string &l : lines)
        check(vyrbinlog::is_text(reinterpret_cast<const uint8_t *>(l.data()), l.size()));
}

// ---------------------------------------------------------------------------
// What the tool must find: the records and damaged regions, boots, clock
// jumps, estimated times and schema fits, worked out here on their own.

struct Rec {
    size_t input = 0;
    vyrbinlog::Record r{};
    std::string desc;
    std::string data;
    uint64_t boot = 0;     // in the history, from 1
    bool jump_in = false;  // a clock jump between the latest record (in monotonic order) and this one
    int64_t step = 0;      // its wall-clock step minus the monotonic step
    uint64_t utc_before = 0; // the latest record's wall clock before the jump
    bool late_before_jump = false; // stamped before the boot's last jump, late
    bool est = false;      // --clock=corrected estimates its time
    uint64_t est_utc = 0;
    const TypeDef *def = nullptr;
    Fit fit = Fit::ok;
    std::vector<FieldValue> values;
};

struct Entry {
    bool damage = false;
    size_t input = 0;
    vyrbinlog::Damage dmg{};
    size_t rec = 0;   // the record's index
    uint64_t boot = 0; // the record's boot; a region's: its record before's, else 1
};

struct BootInfo {
    size_t first = 0; // record indexes
    size_t last = 0;
    uint64_t records = 0;
    uint64_t jumps = 0;
    size_t first_jump = 0;
};

struct Model {
    std::vector<Rec> recs;
    std::vector<Entry> items;
    std::vector<BootInfo> boots;
    bool damaged = false;
    uint64_t jump_ms = 0;
};

int64_t signed_step(uint64_t later, uint64_t earlier)
{
    return static_cast<int64_t>(later) - static_cast<int64_t>(earlier);
}

// A wall clock that reads 2026-12-01T00:00:00Z or later was right: 56
// years from 1970, 14 of them leap years, and January to November.
constexpr uint64_t kRightClockMs = (56ULL * 365 + 14 + 334) * 86400000;

bool is_jump(int64_t step, uint64_t jump_ms)
{
    return step > static_cast<int64_t>(jump_ms) || step < -static_cast<int64_t>(jump_ms);
}

void read_items(Model *m, size_t input, int fd)
{
    check(lseek(fd, 0, SEEK_SET) == 0);
    Reader reader(fd);
    for (;;) {
        Entry e;
        e.input = input;
        Rec rec;
        Reader::Item kind = reader.next(&rec.r, &e.dmg);
        if (kind == Reader::Item::end)
            return;
        check(kind != Reader::Item::error);
        if (kind == Reader::Item::damage) {
            e.damage = true;
            m->damaged = true;
        } else {
            rec.input = input;
            rec.desc.assign(reinterpret_cast<const char *>(rec.r.desc), rec.r.desc_len);
            rec.data.assign(reinterpret_cast<const char *>(rec.r.data), rec.r.data_len);
            e.rec = m->recs.size();
            m->recs.push_back(std::move(rec));
        }
        m->items.push_back(e);
    }
}

// What a record is to its boot: a record whose monotonic time steps back
// is late (another thread's, stamped before the record in front of it) when
// it is at most 10 s behind the latest monotonic time, its utc - mono is no
// more than 2 ms below the lowest since the boot's start or last jump, and
// either its wall clock is at most 1 s past the latest or its utc - mono
// (the boot's start as its two clocks tell it) is more than 2 ms before the
// latest wall-clock time: a reboot on a clock that ran on started after the
// last record. It is late too when it fits the clock before the last
// jump (that clock run on to the jump) within 1 s of the jump. Any other
// step back is a reboot. Jumps are taken from the latest record in
// monotonic order; late records change none of this.
enum class Kind { in_order, late, late_before_jump, jump, stalled, boot };

struct Clocks {
    bool started = false;
    uint64_t mono = 0; // the latest record in monotonic order
    uint64_t utc = 0;
    int64_t lo = 0;    // since the boot's start or its last jump
    uint64_t hi = 0;
    uint64_t first = 0;
    bool before = false; // before the last jump
    int64_t before_lo = 0;
    uint64_t before_hi = 0;
};

// A late record's clocks against the lowest utc - mono and the latest wall
// clock of the records it came late among.
bool late_among(int64_t lo, uint64_t hi, uint64_t utc, int64_t off)
{
    return off >= lo - 2 && (utc <= hi + 1000 || off < static_cast<int64_t>(hi) - 2);
}

Kind kind_of(const Clocks &c, uint64_t mono, uint64_t utc, uint64_t jump_ms)
{
    int64_t off = signed_step(utc, mono);
    bool near_jump =
        c.before && mono + 1000 >= c.first && mono <= c.first + 1000 && late_among(c.before_lo, c.before_hi, utc, off);
    if (!c.started)
        return Kind::boot;
    if (mono >= c.mono) {
        if (!is_jump(off - signed_step(c.utc, c.mono), jump_ms))
            return Kind::in_order;
        return mono == c.mono && near_jump ? Kind::late_before_jump : Kind::jump;
    }
    if (c.mono - mono > 10000)
        return Kind::boot;
    if (late_among(c.lo, c.hi, utc, off))
        return Kind::late;
    return near_jump ? Kind::late_before_jump : Kind::boot;
}

void take(Clocks *c, Kind k, uint64_t mono, uint64_t utc)
{
    int64_t off = signed_step(utc, mono);
    if (k == Kind::late || k == Kind::late_before_jump)
        return;
    if (k == Kind::in_order) {
        c->lo = std::min(c->lo, off);
        c->hi = std::max(c->hi, utc);
    } else {
        c->before = k == Kind::jump;
        c->before_lo = c->lo;
        c->before_hi = c->hi + (mono - c->mono);
        c->started = true;
        c->lo = off;
        c->hi = utc;
        c->first = mono;
    }
    c->mono = mono;
    c->utc = utc;
}

// A forward jump is one only when the next record in monotonic order stays
// off the clock before it: back on that clock (within the threshold, but
// not within it of the jump's own clock too) the one record between had
// its wall clock read late, and neither step is a jump. Until that record
// comes the clocks before the jump are kept, with the jump's record.
struct Clocked {
    Clocks now;
    bool unsure = false; // the latest step was a forward jump
    Clocks undo;         // the clocks before it
    size_t at = 0;       // the record after it
};

Kind kind_of(const Clocked &c, uint64_t mono, uint64_t utc, uint64_t jump_ms)
{
    Kind k = kind_of(c.now, mono, utc, jump_ms);
    if (k == Kind::jump && c.unsure && !is_jump(signed_step(utc, mono) - signed_step(c.undo.utc, c.undo.mono), jump_ms))
        return Kind::stalled;
    return k;
}

// The wall-clock step less the monotonic one from the latest record.
int64_t step_of(const Clocked &c, uint64_t mono, uint64_t utc)
{
    return signed_step(utc, mono) - signed_step(c.now.utc, c.now.mono);
}

void take(Clocked *c, Kind k, uint64_t mono, uint64_t utc, size_t at)
{
    if (k == Kind::late || k == Kind::late_before_jump)
        return;
    if (k == Kind::stalled) {
        // The record before it had its wall clock read late, but read: the
        // latest wall-clock time is at least that one.
        uint64_t seen = c->now.utc;
        c->now = c->undo;
        c->now.hi = std::max(c->now.hi, seen);
        c->unsure = false;
        take(&c->now, Kind::in_order, mono, utc);
        return;
    }
    c->unsure = k == Kind::jump && step_of(*c, mono, utc) > 0;
    c->undo = c->now;
    c->at = at;
    take(&c->now, k, mono, utc);
}

// Forward over each boot: the records before a chain of forward jumps take
// the offset utc - mono of the first record after the chain's last one, and
// so do the late records after it that came from before it (their offset
// more than the threshold away) up to the last of them; a backward jump ends
// a chain, and so does a forward one from a wall clock that read 2026-12-01
// or later (a clock that was right: a suspend), and neither starts one.
void estimate_boot(Model *m, const BootInfo &b)
{
    auto fix = [m](const std::vector<size_t> &chain, const std::vector<size_t> &run, int64_t offset) {
        auto set = [m, offset](size_t i) {
            Rec &r = m->recs[i];
            r.est = true;
            int64_t t = static_cast<int64_t>(r.r.mono_ms) + offset;
            r.est_utc = t < 0 ? 0 : static_cast<uint64_t>(t);
        };
        for (size_t i : chain)
            set(i);
        size_t tail = 0;
        for (size_t k = 0; k < run.size(); k++)
            if (m->recs[run[k]].late_before_jump)
                tail = k + 1;
        for (size_t k = 0; k < tail; k++) {
            const vyrbinlog::Record &r = m->recs[run[k]].r;
            if (is_jump(signed_step(r.utc_ms, r.mono_ms) - offset, m->jump_ms))
                set(run[k]);
        }
    };
    bool chaining = false;
    std::vector<size_t> chain;
    std::vector<size_t> run = {b.first};
    for (size_t i = b.first + 1; i <= b.last; i++) {
        const Rec &r = m->recs[i];
        if (!r.jump_in) {
            run.push_back(i);
            continue;
        }
        const Rec &after = m->recs[run[0]];
        if (r.step < 0 || r.utc_before >= kRightClockMs) {
            if (chaining)
                fix(chain, run, signed_step(after.r.utc_ms, after.r.mono_ms));
            chaining = false;
            chain.clear();
        } else {
            chaining = true;
            chain.insert(chain.end(), run.begin(), run.end());
        }
        run = {i};
    }
    if (chaining)
        fix(chain, run, signed_step(m->recs[run[0]].r.utc_ms, m->recs[run[0]].r.mono_ms));
}

Model build_model(size_t inputs, uint64_t jump_ms)
{
    Model m;
    m.jump_ms = jump_ms;
    for (size_t i = 0; i < inputs; i++)
        read_items(&m, i, env().files[i]);
    Clocked clocks;
    for (size_t i = 0; i < m.recs.size(); i++) {
        Rec &r = m.recs[i];
        Kind k = kind_of(clocks, r.r.mono_ms, r.r.utc_ms, jump_ms);
        if (k == Kind::boot) {
            m.boots.push_back(BootInfo{i, i, 0, 0, 0});
        } else if (k == Kind::jump) {
            r.step = step_of(clocks, r.r.mono_ms, r.r.utc_ms);
            r.utc_before = clocks.now.utc;
            r.jump_in = true;
        } else if (k == Kind::stalled) {
            // The jump to the record before was none: the late records
            // since came from before no jump.
            m.recs[clocks.at].jump_in = false;
            m.boots.back().jumps--;
            for (size_t j = clocks.at; j < i; j++)
                m.recs[j].late_before_jump = false;
        }
        r.late_before_jump = k == Kind::late_before_jump;
        take(&clocks, k, r.r.mono_ms, r.r.utc_ms, i);
        BootInfo &b = m.boots.back();
        if (r.jump_in && b.jumps++ == 0)
            b.first_jump = i;
        b.last = i;
        b.records++;
        r.boot = m.boots.size();
        // The reader's buffer is gone: the record's bytes are the copies.
        r.r.desc = reinterpret_cast<const uint8_t *>(r.desc.data());
        r.r.data = reinterpret_cast<const uint8_t *>(r.data.data());
        r.def = env().schema->find(r.r.type, r.r.desc, r.r.desc_len);
        if (r.def != nullptr)
            r.fit = vyrbinlog::decode(*r.def, r.r.data, r.r.data_len, &r.values);
    }
    for (const BootInfo &b : m.boots)
        estimate_boot(&m, b);
    uint64_t boot = 1;
    for (Entry &e : m.items) {
        if (!e.damage)
            boot = m.recs[e.rec].boot;
        e.boot = boot;
    }
    return m;
}

// Boots and clock jumps of one input alone, as check counts them.
std::pair<uint64_t, uint64_t> boots_of_input(const Model &m, size_t input)
{
    uint64_t boots = 0;
    uint64_t jumps = 0;
    Clocked clocks;
    for (size_t i = 0; i < m.recs.size(); i++) {
        const Rec &r = m.recs[i];
        if (r.input != input)
            continue;
        Kind k = kind_of(clocks, r.r.mono_ms, r.r.utc_ms, m.jump_ms);
        boots += k == Kind::boot;
        jumps += k == Kind::jump;
        jumps -= k == Kind::stalled;
        take(&clocks, k, r.r.mono_ms, r.r.utc_ms, i);
    }
    return {boots, jumps};
}

// ---------------------------------------------------------------------------
// Text as the tool must write it.

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

std::string time_text(uint64_t ms)
{
    char t[vyrbinlog::time_text_size];
    return std::string(t, vyrbinlog::format_time(ms, false, t, sizeof t));
}

bool is_text(const std::string &s)
{
    return vyrbinlog::is_text(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// The short format quotes printable UTF-8 that may hold tabs and line ends.
bool shown_as_text(const std::string &s)
{
    size_t run = 0;
    for (size_t i = 0; i <= s.size(); i++) {
        if (i < s.size() && s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
            continue;
        if (!is_text(s.substr(run, i - run)))
            return false;
        run = i + 1;
    }
    return true;
}

std::string count(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char *float_word(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    return nullptr;
}

bool reads_back(const char *t, double v, bool single)
{
    char *end = nullptr;
    bool same = single ? strtof(t, &end) == static_cast<float>(v) : strtod(t, &end) == v;
    return same && end == t + strlen(t) && end != t;
}

// The significant digits of a number's text: those of its mantissa from
// the first that is not 0 to the last that is not 0.
size_t significant_digits(const std::string &t)
{
    std::string digits;
    for (char c : t.substr(0, t.find_first_of("eE")))
        if (c >= '0' && c <= '9')
            digits += c;
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 1;
    return digits.find_last_not_of('0') - first + 1;
}

// A finite float's text: reads back as the value, with as few significant
// digits as any text that does; but a whole number below 10^9 (f32) or
// 10^17 (f64) in plain digits where the shortest text has an exponent.
bool float_text_ok(const std::string &t, double v, bool single)
{
    if (!reads_back(t.c_str(), v, single))
        return false;
    int fewest = 1;
    char shortest[48];
    for (;; fewest++) {
        (void)snprintf(shortest, sizeof shortest, "%.*g", fewest, v);
        if (fewest == (single ? 9 : 17) || reads_back(shortest, v, single))
            break;
    }
    bool whole = v == std::trunc(v) && std::fabs(v) < (single ? 1e9 : 1e17);
    if (whole && strchr(shortest, 'e') != nullptr)
        return t.find_first_not_of("-0123456789") == std::string::npos;
    return significant_digits(t) == static_cast<size_t>(fewest);
}

bool is_kind(FieldKind k, std::initializer_list<FieldKind> kinds)
{
    return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

bool is_signed(FieldKind k)
{
    return is_kind(k, {FieldKind::i8, FieldKind::i16, FieldKind::i32, FieldKind::i64});
}

bool is_unsigned(FieldKind k)
{
    return is_kind(k, {FieldKind::u8, FieldKind::u16, FieldKind::u32, FieldKind::u64});
}

bool is_bytes(FieldKind k)
{
    return is_kind(k, {FieldKind::bytes_fixed, FieldKind::bytes_rest});
}

std::string value_bytes(const FieldValue &v)
{
    return std::string(reinterpret_cast<const char *>(v.data), v.len);
}

// ---------------------------------------------------------------------------
// A strict JSON reader for one line: no white space, strings without raw
// control characters or raw U+2028 and U+2029, \u00XX read back as the byte
// XX (as the tool writes bytes that are not text), \u2028 and \u2029 as
// their UTF-8.

struct JVal {
    char kind = 0; // 'o' object, 'a' array, 's' string, 'n' number, 'l' true/false/null
    std::string text;
    std::vector<std::pair<std::string, JVal>> members;
};

// NOLINTBEGIN(misc-no-recursion): nesting is cut off at depth 4
class JsonReader {
public:
    explicit JsonReader(const std::string &s) : s_(s) {}

    bool whole(JVal *v) { return value(v, 0) && p_ == s_.size(); }

private:
    bool value(JVal *v, int depth)
    {
        if (p_ >= s_.size() || depth > 4)
            return false;
        char c = s_[p_];
        if (c == '{')
            return object(v, depth);
        if (c == '[')
            return array(v, depth);
        if (c == '"') {
            v->kind = 's';
            return string(&v->text);
        }
        for (const char *lit : {"true", "false", "null"}) {
            if (s_.compare(p_, strlen(lit), lit) == 0) {
                v->kind = 'l';
                v->text = lit;
                p_ += strlen(lit);
                return true;
            }
        }
        v->kind = 'n';
        return number(&v->text);
    }

    bool object(JVal *v, int depth)
    {
        v->kind = 'o';
        p_++;
        if (p_ < s_.size() && s_[p_] == '}')
            return ++p_, true;
        for (;;) {
            std::pair<std::string, JVal> m;
            if (!string(&m.first) || !eat(':') || !value(&m.second, depth + 1))
                return false;
            v->members.push_back(std::move(m));
            if (eat('}'))
                return true;
            if (!eat(','))
                return false;
        }
    }

    bool array(JVal *v, int depth)
    {
        v->kind = 'a';
        p_++;
        if (eat(']'))
            return true;
        for (;;) {
            std::pair<std::string, JVal> m;
            if (!value(&m.second, depth + 1))
                return false;
            v->members.push_back(std::move(m));
            if (eat(']'))
                return true;
            if (!eat(','))
                return false;
        }
    }

    bool eat(char c)
    {
        if (p_ >= s_.size() || s_[p_] != c)
            return false;
        p_++;
        return true;
    }

    static int hex_digit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool string(std::string *out)
    {
        if (!eat('"'))
            return false;
        for (;;) {
            if (p_ >= s_.size())
                return false;
            unsigned char c = static_cast<unsigned char>(s_[p_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c == 0xe2 && s_.compare(p_, 2, "\x80\xa8") == 0)
                return false;
            if (c == 0xe2 && s_.compare(p_, 2, "\x80\xa9") == 0)
                return false;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (p_ >= s_.size())
                return false;
            char e = s_[p_++];
            const char *from = "\"\\/bfnrt";
            const char *to = "\"\\/\b\f\n\r\t";
            const char *at = e != 'u' ? strchr(from, e) : nullptr;
            if (at != nullptr && e != 0) {
                *out += to[at - from];
                continue;
            }
            if (e != 'u' || p_ + 4 > s_.size())
                return false;
            int code = 0;
            for (int i = 0; i < 4; i++) {
                int d = hex_digit(s_[p_++]);
                if (d < 0)
                    return false;
                code = code * 16 + d;
            }
            if (code == 0x2028 || code == 0x2029) {
                *out += code == 0x2028 ? "\xe2\x80\xa8" : "\xe2\x80\xa9";
                continue;
            }
            if (code > 0xff) // else the tool escapes single bytes only
                return false;
            *out += static_cast<char>(code);
        }
    }

    bool digits()
    {
        size_t from = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9')
            p_++;
        return p_ > from;
    }

    bool number(std::string *out)
    {
        size_t from = p_;
        eat('-');
        if (eat('0')) {
            // no more digits after a leading zero
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits())
            return false;
        if (eat('e') || eat('E')) {
            if (!eat('+'))
                eat('-');
            if (!digits())
                return false;
        }
        out->assign(s_, from, p_ - from);
        return true;
    }

    const std::string &s_;
    size_t p_ = 0;
};
// NOLINTEND(misc-no-recursion)

JVal parse_json(const std::string &line)
{
    JVal v;
    check(is_text(line));
    check(JsonReader(line).whole(&v) && v.kind == 'o');
    return v;
}

// The members of an object taken in order, each one checked.
class Members {
public:
    explicit Members(const JVal &v) : v_(v) { check(v.kind == 'o'); }
    const JVal &next(const char *key)
    {
        check(k_ < v_.members.size() && v_.members[k_].first == key);
        return v_.members[k_++].second;
    }
    void num(const char *key, uint64_t n) { is(next(key), 'n', std::to_string(n)); }
    void snum(const char *key, int64_t n) { is(next(key), 'n', std::to_string(n)); }
    void str(const char *key, const std::string &s) { is(next(key), 's', s); }
    void lit(const char *key, const char *s) { is(next(key), 'l', s); }
    void end() const { check(k_ == v_.members.size()); }

    static void is(const JVal &v, char kind, const std::string &text) { check(v.kind == kind && v.text == text); }

private:
    const JVal &v_;
    size_t k_ = 0;
};

// ---------------------------------------------------------------------------
// The lines of dump, checked against the model.

struct Shown {
    bool schema = false;
    bool corrected = false;
    bool with_file = false;
    uint64_t max_bytes = vyrtool::kNoLimit;
    std::vector<const char *> files;
};

void check_json_value(const JVal &j, const FieldValue &v)
{
    FieldKind k = v.field->kind;
    if (is_signed(k)) {
        Members::is(j, 'n', std::to_string(v.i));
    } else if (is_unsigned(k)) {
        Members::is(j, 'n', std::to_string(v.u));
    } else if (k == FieldKind::boolean) {
        Members::is(j, 'l', v.b ? "true" : "false");
    } else if (k == FieldKind::f32 || k == FieldKind::f64) {
        const char *word = float_word(v.f);
        if (word != nullptr)
            Members::is(j, 's', word);
        else
            check(j.kind == 'n' && float_text_ok(j.text, v.f, k == FieldKind::f32));
    } else if (is_bytes(k)) {
        Members::is(j, 's', hex(value_bytes(v)));
    } else {
        Members::is(j, 's', value_bytes(v));
    }
}

void check_json_record(const std::string &line, const Rec &rec, const Shown &how)
{
    JVal j = parse_json(line);
    Members m(j);
    const vyrbinlog::Record &r = rec.r;
    bool est = how.corrected && rec.est;
    uint64_t utc = est ? rec.est_utc : r.utc_ms;
    m.num("offset", r.offset);
    m.num("type", r.type);
    m.num("mono_ms", r.mono_ms);
    m.num("utc_ms", utc);
    m.str("utc", time_text(utc));
    m.str("desc", hex(rec.desc));
    m.str("data", hex(rec.data));
    if (is_text(rec.desc))
        m.str("desc_text", rec.desc);
    if (is_text(rec.data))
        m.str("data_text", rec.data);
    if (how.schema && rec.def != nullptr) {
        m.str("name", rec.def->name);
        if (rec.fit != Fit::ok) {
            m.str("misfit", vyrbinlog::fit_name(rec.fit));
        } else {
            Members f(m.next("fields"));
            for (const FieldValue &v : rec.values)
                check_json_value(f.next(v.field->name.c_str()), v);
            f.end();
        }
    }
    if (est)
        m.lit("utc_estimated", "true");
    if (how.with_file)
        m.str("file", how.files[rec.input]);
    m.end();
}

void check_json_damage(const std::string &line, const Entry &e, const Shown &how)
{
    JVal j = parse_json(line);
    Members m(j);
    m.num("offset", e.dmg.offset);
    m.str("damage", vyrbinlog::damage_name(e.dmg.kind));
    m.num("length", e.dmg.length);
    if (how.with_file)
        m.str("file", how.files[e.input]);
    m.end();
}

// A short line read from its start, piece by piece.
class ShortLine {
public:
    explicit ShortLine(const std::string &l) : l_(l) { check(is_text(l)); }

    void lit(const std::string &s)
    {
        check(l_.compare(p_, s.size(), s) == 0);
        p_ += s.size();
    }
    void end() const { check(p_ == l_.size()); }

    // A description, payload or field of bytes or text: quoted text or hex,
    // cut at max bytes with what was left out said.
    void field(const std::string &b, bool hex_only, uint64_t max)
    {
        bool text = !hex_only && shown_as_text(b);
        std::string shown = text ? quoted() : hex_digits();
        check(shown.size() <= b.size() && b.compare(0, shown.size(), shown) == 0);
        if (max >= b.size()) {
            check(shown.size() == b.size());
            return;
        }
        if (text)
            check(shown.size() <= max && shown.size() + 3 >= max && (b[shown.size()] & 0xc0) != 0x80);
        else
            check(shown.size() == max);
        size_t left = b.size() - shown.size();
        lit("... (+" + std::to_string(left) + (left == 1 ? " byte)" : " bytes)"));
    }

    // A float's text, up to the next space or the end.
    void float_value(double v, bool single)
    {
        const char *word = float_word(v);
        if (word != nullptr) {
            lit(word);
            return;
        }
        size_t end = l_.find(' ', p_);
        end = end == std::string::npos ? l_.size() : end;
        check(float_text_ok(l_.substr(p_, end - p_), v, single));
        p_ = end;
    }

private:
    std::string quoted()
    {
        lit("\"");
        std::string s;
        for (;;) {
            check(p_ < l_.size());
            char c = l_[p_++];
            if (c == '"')
                return s;
            if (c == '\\') {
                check(p_ < l_.size());
                const char *from = "\"\\tnr";
                const char *to = "\"\\\t\n\r";
                const char *at = strchr(from, l_[p_]);
                check(at != nullptr && l_[p_] != 0);
                c = to[at - from];
                p_++;
            }
            s += c;
        }
    }

    std::string hex_digits()
    {
        size_t from = p_;
        while (p_ < l_.size() && ((l_[p_] >= '0' && l_[p_] <= '9') || (l_[p_] >= 'a' && l_[p_] <= 'f')))
            p_++;
        check((p_ - from) % 2 == 0);
        std::string b;
        for (size_t i = from; i < p_; i += 2) {
            auto d = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
            b += static_cast<char>(d(l_[i]) * 16 + d(l_[i + 1]));
        }
        return b;
    }

    const std::string &l_;
    size_t p_ = 0;
};

void check_short_value(ShortLine &s, const FieldValue &v, uint64_t max)
{
    FieldKind k = v.field->kind;
    if (is_signed(k))
        s.lit(std::to_string(v.i));
    else if (is_unsigned(k))
        s.lit(std::to_string(v.u));
    else if (k == FieldKind::boolean)
        s.lit(v.b ? "true" : "false");
    else if (k == FieldKind::f32 || k == FieldKind::f64)
        s.float_value(v.f, k == FieldKind::f32);
    else
        s.field(value_bytes(v), is_bytes(k), max);
}

void check_short_record(const std::string &line, const Rec &rec, const Shown &how)
{
    ShortLine s(line);
    const vyrbinlog::Record &r = rec.r;
    bool est = how.corrected && rec.est;
    if (how.with_file)
        s.lit(std::string(how.files[rec.input]) + ": ");
    s.lit("@" + std::to_string(r.offset) + " " + (est ? "~" : "") + time_text(est ? rec.est_utc : r.utc_ms));
    s.lit(" mono " + std::to_string(r.mono_ms) + " type " + std::to_string(r.type));
    const TypeDef *def = how.schema ? rec.def : nullptr;
    if (def != nullptr)
        s.lit(" " + def->name);
    if (def != nullptr && rec.fit == Fit::ok) {
        if (!def->has_desc && !rec.desc.empty()) {
            s.lit(" desc ");
            s.field(rec.desc, false, how.max_bytes);
        }
        for (const FieldValue &v : rec.values) {
            s.lit(" " + v.field->name + "=");
            check_short_value(s, v, how.max_bytes);
        }
    } else {
        s.lit(" desc ");
        s.field(rec.desc, false, how.max_bytes);
        s.lit(" data ");
        s.field(rec.data, false, how.max_bytes);
        if (def != nullptr)
            s.lit(std::string(" misfit=") + vyrbinlog::fit_name(rec.fit));
    }
    s.end();
}

void check_short_damage(const std::string &line, const Entry &e, const Shown &how)
{
    ShortLine s(line);
    if (how.with_file)
        s.lit(std::string(how.files[e.input]) + ": ");
    s.lit("@" + std::to_string(e.dmg.offset) + " damaged: " + vyrbinlog::damage_name(e.dmg.kind) + ", " +
          count(e.dmg.length, "byte", "bytes"));
    s.end();
}

// A whole dump: exactly one line per item, each as the model says.
void check_dump(const Lines &lines, const Model &m, Format f, const Shown &how)
{
    check(lines.size() == m.items.size());
    for (size_t i = 0; i < lines.size(); i++) {
        const Entry &e = m.items[i];
        if (f == Format::json && e.damage)
            check_json_damage(lines[i], e, how);
        else if (f == Format::json)
            check_json_record(lines[i], m.recs[e.rec], how);
        else if (e.damage)
            check_short_damage(lines[i], e, how);
        else
            check_short_record(lines[i], m.recs[e.rec], how);
    }
}

// ---------------------------------------------------------------------------
// The options the first four bytes choose.

struct Mode {
    Format format = Format::short_text;
    Clock clock = Clock::stored;
    bool two_files = false;
    bool pipes = false;
    bool n_given = false;
    uint64_t lines = 0;
    uint64_t max_bytes = vyrtool::kNoLimit;
    uint64_t jump_ms = 2000;
    uint8_t split = 0; // where the second file starts, in 255ths of the log
    uint8_t pick = 0;  // which boot the runs of one boot take
    vyrbinlog::Packing packing = vyrbinlog::Packing::plain; // how the files are given
};

Mode read_mode(const uint8_t *d)
{
    static const uint64_t kMaxBytes[] = {0, 1, 2, 3, 5, 8, 16, 64};
    static const uint64_t kLines[] = {0, 1, 2, 3, 5, 8, 100, UINT64_MAX};
    static const uint64_t kJumps[] = {0, 1, 5, 100, 1000, 2000, 60000, UINT32_MAX};
    Mode m;
    m.format = (d[0] & 1) != 0 ? Format::json : Format::short_text;
    m.clock = (d[0] & 2) != 0 ? Clock::corrected : Clock::stored;
    if ((d[0] & 4) != 0)
        m.max_bytes = kMaxBytes[d[1] & 7];
    m.n_given = (d[0] & 8) != 0;
    m.lines = kLines[(d[1] >> 3) & 7];
    m.two_files = (d[0] & 16) != 0;
    m.pipes = (d[0] & 32) != 0;
    m.jump_ms = kJumps[(d[0] >> 6) | ((d[1] >> 4) & 4)];
    m.split = d[2];
    m.pick = d[3];
    if ((d[1] & 0x80) != 0)
        m.packing = (d[3] & 1) != 0 ? vyrbinlog::Packing::zstd : vyrbinlog::Packing::gzip;
    if (!vyrbinlog::packing_built(m.packing))
        m.packing = vyrbinlog::Packing::plain;
    return m;
}

Control make_control(vyrtool::Command cmd, const Mode &mode, const Shown &how, Format f)
{
    Control c;
    c.command = cmd;
    c.format = f;
    c.max_bytes = how.max_bytes;
    c.jump_ms = mode.jump_ms;
    c.clock = how.corrected ? Clock::corrected : Clock::stored;
    if (how.schema)
        c.schema = env().schema;
    c.files = how.files;
    return c;
}

int damage_status(bool damaged)
{
    return damaged ? vyrtool::kDamaged : vyrtool::kOk;
}

// The lines of a checked dump for the items that keep() takes.
template <class Keep> Lines subset(const Lines &all, const Model &m, Keep keep)
{
    Lines out;
    for (size_t i = 0; i < all.size(); i++)
        if (keep(m.items[i], i))
            out.push_back(all[i]);
    return out;
}

// The indexes of the items that keep() takes, in the order --merge gives
// them: a damaged region as soon as it is next in its input, else the
// earliest stored time of the inputs' next records, the first input on a tie.
template <class Keep> std::vector<size_t> merged_order(const Model &m, size_t inputs, Keep keep)
{
    std::vector<std::vector<size_t>> lanes(inputs);
    size_t kept = 0;
    for (size_t i = 0; i < m.items.size(); i++) {
        if (keep(m.items[i])) {
            lanes[m.items[i].input].push_back(i);
            kept++;
        }
    }
    std::vector<size_t> at(inputs, 0);
    std::vector<size_t> order;
    while (order.size() < kept) {
        size_t pick = SIZE_MAX;
        for (size_t l = 0; l < inputs && pick == SIZE_MAX; l++)
            if (at[l] < lanes[l].size() && m.items[lanes[l][at[l]]].damage)
                pick = l;
        if (pick == SIZE_MAX) {
            uint64_t best = 0;
            for (size_t l = 0; l < inputs; l++) {
                if (at[l] == lanes[l].size())
                    continue;
                uint64_t t = m.recs[m.items[lanes[l][at[l]]].rec].r.utc_ms;
                if (pick == SIZE_MAX || t < best) {
                    pick = l;
                    best = t;
                }
            }
        }
        order.push_back(lanes[pick][at[pick]++]);
    }
    return order;
}

// The last n records of the items that keep() takes and the damage in
// their window: after the first of them, or all of it when fewer than n
// records are taken. *damaged: whether some damage is in it.
template <class Keep> Lines last_records(const Lines &all, const Model &m, uint64_t n, Keep keep, bool *damaged)
{
    uint64_t records = 0;
    for (size_t i = 0; i < all.size(); i++)
        records += keep(m.items[i], i) && !m.items[i].damage ? 1 : 0;
    bool in_window = records < n;
    uint64_t skip = in_window ? 0 : records - n;
    Lines out;
    *damaged = false;
    for (size_t i = 0; i < all.size(); i++) {
        if (!keep(m.items[i], i))
            continue;
        if (!m.items[i].damage && skip > 0) {
            skip--;
            continue;
        }
        if (!m.items[i].damage)
            in_window = true;
        else if (!in_window)
            continue;
        *damaged = *damaged || m.items[i].damage;
        out.push_back(all[i]);
    }
    return out;
}

// The boots that runs of one boot take: all of them when few, else the
// first, the last and one the input picks.
std::vector<uint64_t> boots_to_try(uint64_t boots, uint8_t pick)
{
    std::vector<uint64_t> ks;
    if (boots <= 6) {
        for (uint64_t k = 1; k <= boots; k++)
            ks.push_back(k);
    } else {
        ks = {1, boots, 1 + pick % boots};
    }
    return ks;
}

using More = std::function<void(Control *)>;

struct Fuzz {
    const uint8_t *log = nullptr;
    size_t log_size = 0;
    std::vector<uint8_t> pipe; // what a pipe gives for the first file: its bytes as the file has them
    Mode mode;
    size_t inputs = 1;
    Model model;
    Shown base;  // the mode's dump
    Lines lines; // its lines, checked

    Run dump(const Shown &how, Format f, const More &more = {}) const
    {
        Control c = make_control(vyrtool::Command::dump, mode, how, f);
        if (more)
            more(&c);
        return run(vyrtool::cmd_dump, c);
    }
    Run dump(const More &more) const { return dump(base, mode.format, more); }
};

More with_boot(int64_t k)
{
    return [k](Control *c) {
        c->boot_given = true;
        c->boot = k;
    };
}

More with_lines(uint64_t n, const More &also = {})
{
    return [n, also](Control *c) {
        c->last_n = true;
        c->lines = n;
        if (also)
            also(c);
    };
}

More with_merge(const More &also = {})
{
    return [also](Control *c) {
        c->merge = true;
        if (also)
            also(c);
    };
}

bool damage_in(const Model &m, uint64_t boot)
{
    return std::any_of(m.items.begin(), m.items.end(), [boot](const Entry &e) { return e.damage && e.boot == boot; });
}

// Every plain dump: both formats, with and without the schema, stored and
// corrected times; each line as the model says, status 1 exactly on damage.
void check_plain_dumps(Fuzz &z)
{
    for (int variant = 0; variant < 6; variant++) {
        Shown how = z.base;
        Format f = variant % 2 == 0 ? Format::json : Format::short_text;
        how.schema = variant < 4;
        how.corrected = variant / 2 == 1;
        Run r = z.dump(how, f);
        check(r.status == damage_status(z.model.damaged));
        Lines lines = split_lines(r.out);
        check_dump(lines, z.model, f, how);
        if (f == z.mode.format && how.schema && how.corrected == z.base.corrected)
            z.lines = lines;
    }
}

// --boot k for each boot tried, counted from the first and from the last:
// the lines of that boot's items, a region going with the record before it;
// with -n its last records and the damage in their window. Boots past
// either end are refused with status 2 and nothing printed.
void check_boot_dumps(const Fuzz &z)
{
    uint64_t boots = z.model.boots.size();
    for (uint64_t k : boots_to_try(boots, z.mode.pick)) {
        auto in_boot = [k](const Entry &e, size_t) { return e.boot == k; };
        int status = damage_status(damage_in(z.model, k));
        Lines want = subset(z.lines, z.model, in_boot);
        for (int64_t n : {static_cast<int64_t>(k), static_cast<int64_t>(k) - static_cast<int64_t>(boots)}) {
            Run r = z.dump(with_boot(n));
            check(r.status == status && split_lines(r.out) == want);
        }
        if (z.mode.n_given) {
            Run r = z.dump(with_lines(z.mode.lines, with_boot(static_cast<int64_t>(k))));
            bool damaged = false;
            Lines last = last_records(z.lines, z.model, z.mode.lines, in_boot, &damaged);
            check(r.status == damage_status(damaged) && split_lines(r.out) == last);
        }
    }
    for (int64_t n : {static_cast<int64_t>(boots) + 1, -static_cast<int64_t>(boots)}) {
        Run r = z.dump(with_boot(n));
        check(r.status == vyrtool::kFailed && r.out.empty());
    }
}

// -n N: the last N records and the damage in their window.
void check_last_dump(const Fuzz &z)
{
    Run r = z.dump(with_lines(z.mode.lines));
    auto all = [](const Entry &, size_t) { return true; };
    bool damaged = false;
    Lines last = last_records(z.lines, z.model, z.mode.lines, all, &damaged);
    check(r.status == damage_status(damaged) && split_lines(r.out) == last);
}

// The lines of the items that keep() takes, in merged order; their items
// in that order in *items.
template <class Keep> Lines merged_lines(const Fuzz &z, Keep keep, std::vector<Entry> *items)
{
    Lines lines;
    for (size_t i : merged_order(z.model, z.inputs, keep)) {
        lines.push_back(z.lines[i]);
        items->push_back(z.model.items[i]);
    }
    return lines;
}

// --merge over two files: the same lines in merged order; with --boot the
// boot's own items interleaved so, with -n the last records and the damage
// in their window.
void check_merged_dumps(const Fuzz &z)
{
    Model in_order = z.model; // the model's items in merged order
    in_order.items.clear();
    Lines merged = merged_lines(z, [](const Entry &) { return true; }, &in_order.items);
    Run r = z.dump(with_merge());
    check(r.status == damage_status(z.model.damaged) && split_lines(r.out) == merged);
    uint64_t boots = z.model.boots.size();
    if (boots != 0) {
        uint64_t k = 1 + z.mode.pick % boots;
        r = z.dump(with_merge(with_boot(static_cast<int64_t>(k))));
        std::vector<Entry> items;
        Lines want = merged_lines(z, [k](const Entry &e) { return e.boot == k; }, &items);
        check(r.status == damage_status(damage_in(z.model, k)) && split_lines(r.out) == want);
    }
    if (z.mode.n_given) {
        r = z.dump(with_merge(with_lines(z.mode.lines)));
        auto all = [](const Entry &, size_t) { return true; };
        bool damaged = false;
        Lines last = last_records(merged, in_order, z.mode.lines, all, &damaged);
        check(r.status == damage_status(damaged) && split_lines(r.out) == last);
    }
}

// The same log on standard input: what dump prints from a file, also with -n
// and --boot N (N >= 1, found as the records come); what needs two reads is
// refused. stats (for one input in four) prints what it prints for the file.
void check_pipe_runs(const Fuzz &z)
{
    Control c = make_control(vyrtool::Command::dump, z.mode, z.base, z.mode.format);
    std::vector<More> ways = {More(), with_lines(z.mode.lines)};
    uint64_t boots = z.model.boots.size();
    uint64_t k = boots == 0 ? 1 : 1 + z.mode.pick % boots;
    ways.push_back(with_boot(static_cast<int64_t>(k)));
    ways.push_back(with_lines(z.mode.lines, with_boot(static_cast<int64_t>(k))));
    for (const More &way : ways) {
        Control pc = c;
        pc.clock = Clock::stored;
        if (way)
            way(&pc);
        Run from_file = run(vyrtool::cmd_dump, pc);
        Run from_pipe;
        if (!run_on_pipe(vyrtool::cmd_dump, pc, z.pipe.data(), z.pipe.size(), &from_pipe))
            return;
        check(from_pipe.status == from_file.status && from_pipe.out == from_file.out);
    }
    Control refused = c;
    refused.boot_given = true;
    refused.boot = 0;
    Run r;
    if (run_on_pipe(vyrtool::cmd_dump, refused, z.pipe.data(), z.pipe.size(), &r))
        check(r.status == vyrtool::kFailed && r.out.empty());
    refused.boot_given = false;
    refused.clock = Clock::corrected;
    if (run_on_pipe(vyrtool::cmd_dump, refused, z.pipe.data(), z.pipe.size(), &r))
        check(r.status == vyrtool::kFailed && r.out.empty());
    if (z.mode.pick % 4 != 0)
        return;
    Control stats = make_control(vyrtool::Command::stats, z.mode, z.base, z.mode.format);
    Run from_file = run(vyrtool::cmd_stats, stats);
    if (run_on_pipe(vyrtool::cmd_stats, stats, z.pipe.data(), z.pipe.size(), &r))
        check(r.status == from_file.status && r.out == from_file.out);
}

struct Totals {
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t damaged_regions = 0;
    uint64_t damaged_bytes = 0;
    uint64_t earliest = UINT64_MAX;
    uint64_t latest = 0;
    uint64_t mismatches = 0;

    void add(const Rec &r)
    {
        records++;
        bytes += r.r.length;
        earliest = std::min(earliest, r.r.utc_ms);
        latest = std::max(latest, r.r.utc_ms);
        mismatches += r.def != nullptr && r.fit != Fit::ok ? 1 : 0;
    }
    void add(const Entry &e)
    {
        damaged_regions++;
        damaged_bytes += e.dmg.length;
    }
    std::string first() const { return records == 0 ? "-" : time_text(earliest); }
    std::string last() const { return records == 0 ? "-" : time_text(latest); }
};

Totals totals_of(const Model &m, size_t input)
{
    Totals t;
    for (const Entry &e : m.items) {
        if (e.input != input && input != SIZE_MAX)
            continue;
        if (e.damage)
            t.add(e);
        else
            t.add(m.recs[e.rec]);
    }
    return t;
}

// check: one line per file, each file a history of its own.
void check_check(const Fuzz &z)
{
    for (int variant = 0; variant < 4; variant++) {
        Shown how = z.base;
        how.schema = variant < 2;
        Format f = variant % 2 == 0 ? Format::json : Format::short_text;
        Run r = run(vyrtool::cmd_check, make_control(vyrtool::Command::check, z.mode, how, f));
        check(r.status == damage_status(z.model.damaged));
        Lines lines = split_lines(r.out);
        check(lines.size() == z.inputs);
        for (size_t i = 0; i < z.inputs; i++) {
            Totals t = totals_of(z.model, i);
            std::pair<uint64_t, uint64_t> bj = boots_of_input(z.model, i);
            if (f == Format::short_text) {
                std::string want = std::string(how.files[i]) + ": " + count(t.records, "record", "records") + ", " +
                                   count(t.damaged_regions, "damaged region", "damaged regions") + " (" +
                                   count(t.damaged_bytes, "byte", "bytes") + ")";
                if (t.records != 0)
                    want += ", " + t.first() + " .. " + t.last();
                want += ", " + count(bj.first, "boot", "boots") + ", " + count(bj.second, "clock jump", "clock jumps");
                if (how.schema)
                    want += ", " + count(t.mismatches, "schema mismatch", "schema mismatches");
                check(lines[i] == want);
                continue;
            }
            JVal j = parse_json(lines[i]);
            Members m(j);
            m.str("file", how.files[i]);
            m.num("records", t.records);
            m.num("bytes", t.bytes);
            m.num("damaged_regions", t.damaged_regions);
            m.num("damaged_bytes", t.damaged_bytes);
            m.str("first_utc", t.first());
            m.str("last_utc", t.last());
            m.num("boots", bj.first);
            m.num("clock_jumps", bj.second);
            if (how.schema)
                m.num("schema_mismatches", t.mismatches);
            m.end();
        }
    }
}

// stats: a row per type that has records, in order, then the total; with a
// schema the names of the definitions matched and the mismatches.
void check_stats(const Fuzz &z)
{
    const vyrbinlog::Schema &schema = *env().schema;
    std::map<uint16_t, Totals> per_type;
    std::vector<uint64_t> per_def(schema.types.size());
    for (const Rec &r : z.model.recs) {
        per_type[r.r.type].add(r);
        if (r.def != nullptr)
            per_def[static_cast<size_t>(r.def - schema.types.data())]++;
    }
    Totals total = totals_of(z.model, SIZE_MAX);
    // Each run counts into a table of every type number, which takes much
    // of the time here: one run per input, the input picks which.
    for (int variant : {z.mode.pick % 3}) {
        Shown how = z.base;
        how.schema = variant != 1;
        Format f = variant < 2 ? Format::json : Format::short_text;
        Run r = run(vyrtool::cmd_stats, make_control(vyrtool::Command::stats, z.mode, how, f));
        check(r.status == damage_status(z.model.damaged));
        Lines lines = split_lines(r.out);
        size_t rows = per_type.size();
        if (f == Format::short_text) {
            check(lines.size() == rows + 2 + (total.damaged_regions != 0 ? 1 : 0));
            check_text_lines(lines);
            continue;
        }
        check(lines.size() == rows + 1);
        size_t at = 0;
        for (const auto &[t, s] : per_type) {
            std::string names;
            for (size_t d = 0; d < schema.types.size(); d++)
                if (how.schema && schema.types[d].type == t && per_def[d] != 0)
                    names += (names.empty() ? "" : ",") + schema.types[d].name;
            JVal j = parse_json(lines[at++]);
            Members m(j);
            m.num("type", t);
            m.num("records", s.records);
            m.num("bytes", s.bytes);
            m.str("first_utc", s.first());
            m.str("last_utc", s.last());
            if (!names.empty())
                m.str("name", names);
            if (how.schema)
                m.num("schema_mismatches", s.mismatches);
            m.end();
        }
        JVal j = parse_json(lines[at]);
        Members m(j);
        m.lit("total", "true");
        m.num("records", total.records);
        m.num("bytes", total.bytes);
        m.str("first_utc", total.first());
        m.str("last_utc", total.last());
        m.num("damaged_regions", total.damaged_regions);
        m.num("damaged_bytes", total.damaged_bytes);
        if (how.schema)
            m.num("schema_mismatches", total.mismatches);
        m.end();
    }
}

// boots: one line per boot of the history (after a header in the short
// format), each as the model says.
void check_boots(const Fuzz &z)
{
    const Model &md = z.model;
    int64_t n = static_cast<int64_t>(md.boots.size());
    for (Format f : {Format::json, Format::short_text}) {
        Run r = run(vyrtool::cmd_boots, make_control(vyrtool::Command::boots, z.mode, z.base, f));
        check(r.status == damage_status(md.damaged));
        Lines lines = split_lines(r.out);
        if (f == Format::short_text) {
            check(lines.size() == md.boots.size() + 1);
            check_text_lines(lines);
            continue;
        }
        check(lines.size() == md.boots.size());
        for (size_t b = 0; b < md.boots.size(); b++) {
            const BootInfo &info = md.boots[b];
            const Rec &first = md.recs[info.first];
            const Rec &last = md.recs[info.last];
            JVal j = parse_json(lines[b]);
            Members m(j);
            m.num("boot", b + 1);
            m.snum("boot_from_last", static_cast<int64_t>(b + 1) - n);
            m.str("first_file", z.base.files[first.input]);
            m.num("first_offset", first.r.offset);
            m.str("last_file", z.base.files[last.input]);
            m.num("last_offset", last.r.offset);
            m.num("records", info.records);
            m.num("mono_first_ms", first.r.mono_ms);
            m.num("mono_last_ms", last.r.mono_ms);
            m.num("utc_first_ms", first.r.utc_ms);
            m.str("utc_first", time_text(first.r.utc_ms));
            m.num("utc_last_ms", last.r.utc_ms);
            m.str("utc_last", time_text(last.r.utc_ms));
            m.num("clock_jumps", info.jumps);
            if (info.jumps != 0) {
                const Rec &jump = md.recs[info.first_jump];
                m.str("first_jump_file", z.base.files[jump.input]);
                m.num("first_jump_offset", jump.r.offset);
                m.str("first_jump", jump.step > 0 ? "forward" : "backward");
                m.snum("first_jump_ms", jump.step);
            }
            m.end();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    Env &e = env();
    Fuzz z;
    z.mode = read_mode(data);
    z.log = data + 4;
    z.log_size = size - 4;
    z.inputs = z.mode.two_files ? 2 : 1;
    size_t split = z.mode.two_files ? z.log_size * z.mode.split / 255 : z.log_size;
    // A log whose first bytes are a compressor's magic is read as that
    // compressor's file, as it should be; the model is of plain logs.
    if (vyrbinlog::packing_of(z.log, split) != vyrbinlog::Packing::plain ||
        (z.mode.two_files && vyrbinlog::packing_of(z.log + split, z.log_size - split) != vyrbinlog::Packing::plain))
        return 0;
    put_file(e.files[0], z.log, split);
    put_file(e.files[1], z.log + split, z.log_size - split);
    z.model = build_model(z.inputs, z.mode.jump_ms);
    // The model is the plain files'; the commands get them compressed. One
    // file is compressed in two pieces: gzip members, zstd frames.
    std::vector<uint8_t> file0 = z.mode.two_files ? packed(z.mode.packing, z.log, split)
                                                  : packed(z.mode.packing, z.log, split, split * z.mode.split / 255);
    put_file(e.files[0], file0.data(), file0.size());
    if (z.mode.two_files) {
        std::vector<uint8_t> file1 = packed(z.mode.packing, z.log + split, z.log_size - split);
        put_file(e.files[1], file1.data(), file1.size());
    }
    z.pipe = file0;
    z.base.schema = true;
    z.base.corrected = z.mode.clock == Clock::corrected;
    z.base.with_file = z.mode.two_files;
    z.base.max_bytes = z.mode.max_bytes;
    for (size_t i = 0; i < z.inputs; i++)
        z.base.files.push_back(e.paths[i].c_str());

    check_plain_dumps(z);
    check_boot_dumps(z);
    if (z.mode.n_given)
        check_last_dump(z);
    if (z.mode.two_files)
        check_merged_dumps(z);
    if (z.mode.pipes && !z.mode.two_files)
        check_pipe_runs(z);
    check_check(z);
    check_stats(z);
    check_boots(z);
    return 0;
}
