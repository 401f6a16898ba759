// One table lists every option with the commands that take it and its help
// text; getopt_long's tables and each command's --help are made from it.
#include "options.h"

#include "rotated_set.h"

#include "output.h"
#include "clickhouse_ddl.h"
#include "schema_file.h"
#include "status.h"
#include "time_parse.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <getopt.h>
#include <sys/stat.h>

#ifndef VYRBINLOG_VERSION
// This has to be a string literal, as print_version joins it to its neighbours at compile time.
#define VYRBINLOG_VERSION "unknown"
#endif

namespace vyrtool {
namespace {

// Gives each command its own bit, so the commands that take an option fit in one unsigned and are
// combined with |. The enum values must stay below the number of bits in unsigned.
constexpr unsigned bit(Command c)
{
    return 1u << static_cast<unsigned>(c);
}

constexpr unsigned kDump = bit(Command::dump);
constexpr unsigned kCheck = bit(Command::check);
constexpr unsigned kStats = bit(Command::stats);
constexpr unsigned kBoots = bit(Command::boots);
constexpr unsigned kSchema = bit(Command::schema);
constexpr unsigned kLogs = kDump | kCheck | kStats | kBoots; // the commands that read logs
constexpr unsigned kEvery = kLogs | kSchema;

// What getopt_long returns for an option: its short letter, or for options
// with a long form only a number above any letter.
enum OptionId : int {
    // Where an option has a letter, its id is that letter. getopt_long returns the letter for the
    // short form and the id for the long one, so -o and --output reach the same case in
    // take_option.
    opt_boot = 'b',
    opt_follow = 'f',
    opt_follow_name = 'F',
    opt_help = 'h',
    opt_lines = 'n',
    opt_output = 'o',
    opt_since = 'S',
    opt_type = 't',
    opt_until = 'U',
    // Counting from 256 keeps these ids clear of every letter and of the '?' that getopt_long
    // returns for an error.
    opt_cursor = 256,
    opt_c_header,
    opt_clickhouse,
    opt_clock,
    opt_database,
    opt_desc,
    opt_jump,
    opt_local,
    opt_max_bytes,
    opt_merge,
    opt_schema,
    opt_version,
};

// One row serves both parsing and help. A new option needs an id above, a row in kOptions and a
// case in take_option; without the case it would end in the default branch there, as a usage
// error.
struct OptionSpec {
    int id;
    int letter;        // the short form, or 0
    int has_arg;       // no_argument, required_argument or optional_argument
    unsigned commands; // the commands that take the option
    // With nullptr the option gets no entry in the long table and option_column stops after the
    // letter, as for -F.
    const char *name;  // the long form, or nullptr
    // May be nullptr only with no_argument: option_column appends it to a std::string for the
    // other two kinds.
    const char *value; // the value's name in the help
    // The last line has no '\n' after it, since put_option_help would print one more, blank line
    // for it.
    const char *help;  // lines separated by '\n'
};

// In the order of the help. An option whose help differs between commands
// has one line per variant, for disjoint sets of commands.
const OptionSpec kOptions[] = {
    {opt_output, 'o', required_argument, kDump | kStats, "output", "FORMAT",
     "short (default) or json: one object per line"},
    {opt_output, 'o', required_argument, kCheck, "output", "FORMAT",
     "short (default) or json: one object per FILE"},
    {opt_output, 'o', required_argument, kBoots, "output", "FORMAT",
     "short (default) or json: one object per boot"},
    {opt_schema, 0, required_argument, kDump | kStats | kCheck | kBoots, "schema", "FILE",
     "name record types and decode payloads with the\ntype schema FILE (default: the file that\n"
     "$VYRBINLOG_SCHEMA names; --schema= for none)"},
    {opt_type, 't', required_argument, kDump | kStats, "type", "N[,N...]",
     "only records of these types (0 to 65535); when\ngiven again, adds to the list"},
    {opt_since, 'S', required_argument, kDump | kStats, "since", "TIME",
     "only records at or after TIME (wall clock)"},
    {opt_until, 'U', required_argument, kDump | kStats, "until", "TIME",
     "only records at or before TIME (wall clock)"},
    {opt_desc, 0, required_argument, kDump | kStats, "desc", "TEXT",
     "only records whose description is exactly TEXT;\nwhen given again, adds to the list"},
    {opt_boot, 'b', required_argument, kDump, "boot", "N",
     "only the records of boot N: 1 the first, 2 the\nnext; 0 the last, -1 the one before (as vyrbinlog\n"
     "boots numbers them)"},
    {opt_clock, 0, required_argument, kDump, "clock", "HOW",
     "stored (default) or corrected: in a boot whose\nwall clock was set forward part-way, estimate the\n"
     "times before the jump (marked as estimated)"},
    {opt_jump, 0, required_argument, kDump | kCheck | kBoots, "jump-threshold", "MS",
     "a wall-clock step that differs from the monotonic\none by more than MS milliseconds is a clock jump\n"
     "(default 2000)"},
    {opt_lines, 'n', required_argument, kDump, "lines", "N",
     "only the last N records that pass the filters\n(over all FILEs)"},
    {opt_merge, 0, no_argument, kDump, "merge", nullptr,
     "interleave the records of the FILEs by wall-clock\ntime"},
    {opt_max_bytes, 0, required_argument, kDump, "max-bytes", "N",
     "short format: show at most N bytes of a description,\na payload or a decoded text or bytes field, then\n"
     "\"... (+M bytes)\" for the rest"},
    {opt_c_header, 0, no_argument, kSchema, "c-header", nullptr,
     "print a C header with a typed logging function\nfor each type, instead of checking SCHEMA only"},
    {opt_clickhouse, 0, no_argument, kSchema, "clickhouse", nullptr,
     "print the ClickHouse tables for the records, the\ndamaged regions and each type (SCHEMA optional:\n"
     "without it, the first two only)"},
    {opt_database, 0, required_argument, kSchema, "database", "DB",
     "with --clickhouse: the database of the tables\n(default vyrbinlog)"},
    {opt_local, 0, no_argument, kLogs, "local", nullptr,
     "short format: local times with their UTC offset\n(2023-11-14T23:13:20.123+01:00); JSON keeps UTC"},
    {opt_follow, 'f', optional_argument, kDump, "follow", "HOW",
     "keep reading the FILE as it grows; HOW is\ndescriptor (the default, like tail -f: the open\n"
     "file, whatever its name becomes) or name (as -F)"},
    {opt_follow_name, 'F', no_argument, kDump, nullptr, nullptr,
     "follow the name (like tail -F): when another file\nis put at it, finish the old one and read the new\n"
     "one from its start; wait for the file to appear"},
    {opt_cursor, 0, required_argument, kDump, "cursor-file", "PATH",
     "record in PATH how far the output has got; a later\nrun with the same PATH goes on from there when\n"
     "FILE is the same file, else finishes the cursor's\nfile if it was rotated beside FILE and reads FILE\n"
     "from its start"},
    {opt_help, 'h', no_argument, kEvery, "help", nullptr, "show this help and exit"},
    {opt_version, 0, no_argument, kEvery, "version", nullptr, "show the version and exit"},
};

struct CommandText {
    Command cmd;
    // At most 8 characters: print_tool_help pads with 8 - strlen(name) spaces, and a longer name
    // would wrap that unsigned number around.
    const char *name;
    const char *args;    // after [OPTION]... in the usage line
    const char *summary; // for the tool's help
    const char *about;   // for the command's help, before the options
    // Empty when there is nothing to add, not nullptr: print_command_help looks at its first
    // character.
    const char *more;    // after the options
};

const char kTimes[] =
    "TIME is epoch milliseconds; a date and time, 2023-11-14T22:13:20Z, with a\n"
    "space for the T, seconds optional, up to 9 fraction digits and Z, an offset\n"
    "(+01:00, -0500) or no zone for local time; a date alone, 2023-11-14 (local\n"
    "midnight); now, today or yesterday; or a time relative to now: -1h, -30min,\n"
    "-2d, +10s (units ms, s, min, h, d, w).\n";

const char kStatus[] =
    "Exit status: 0 no damage, 1 damage found, 2 usage error, unreadable file or\n"
    "failed output. A closed pipe on the output ends the tool quietly.\n";

const char kSchemaStatus[] =
    "Exit status: 0 the schema is good, 2 usage error, a schema with an error or\n"
    "a name a C header (or ClickHouse) cannot take, unreadable file or failed\n"
    "output.\n";

// The order here is the order of the usage lines and of the summaries in the tool's help.
const CommandText kCommands[] = {
    {Command::dump, "dump", "FILE...", "print every record and every damaged region, one line each",
     "Prints every record and every damaged region of the FILEs, one line each:\n"
     "the FILEs one after another in the order given, the files of a rotated\n"
     "set (app.vbl, app.vbl.N, app.vbl.N.gz, .zst, .xz, .bz2) in any order\n"
     "oldest first, or with --merge interleaved by wall-clock time. FILEs\n"
     "compressed with gzip, zstd, xz or bzip2 are read as the plain files they\n"
     "hold.\n",
     "Damaged regions are always printed; the filters apply to records. With\n"
     "several FILEs each line starts with \"FILE: \" (JSON: a \"file\" key), -n\n"
     "counts over all of them, and -f, -F and --cursor-file are not taken.\n"
     "--merge keeps each FILE's own order and prints at each step the earliest\n"
     "of the FILEs' next records (on a tie, the FILE given first); a damaged\n"
     "region comes right after the record before it in its FILE.\n"
     "--boot and --clock=corrected read the FILEs first to find the boots; on a\n"
     "pipe only --boot N with N >= 1 is taken. A damaged region goes with the\n"
     "boot of the record before it. --since, --until and --merge use the stored\n"
     "times, also with --clock=corrected.\n"},
    {Command::check, "check", "FILE...", "one summary line per file: records, damage, earliest and latest time",
     "Prints one summary line per FILE: its records, its damaged regions and\n"
     "their bytes, the earliest and latest wall-clock times of its records, and\n"
     "its boots and clock jumps (each FILE alone); with a schema, also the\n"
     "records whose payload does not fit it.\n",
     ""},
    {Command::stats, "stats", "FILE...", "per record type: records, bytes, earliest and latest time",
     "Prints per record type the number of records, their bytes and the\n"
     "earliest and latest wall-clock times, then the totals over all FILEs.\n",
     "The filters choose the records counted; damaged regions are always\n"
     "counted.\n"},
    {Command::boots, "boots", "FILE...", "list the boots: where each starts and ends, its records and clocks",
     "Lists the boots of the FILEs, taken in the order given as one history (a\n"
     "rotated set: app.vbl.2 app.vbl.1 app.vbl): a boot starts at the first\n"
     "record, where the monotonic time goes back and utc - mono shows a reboot\n"
     "(not a record of another thread that came late), and with a schema's\n"
     "boot marker where the boot id changes. For each: its number, first and\n"
     "last offset, records, monotonic and wall-clock span, and whether the wall\n"
     "clock jumped during it.\n",
     "FIRST and LAST are FILE@OFFSET with several FILEs; the wall-clock span is\n"
     "the stored times of the boot's first and last record.\n"},
    {Command::schema, "schema", "SCHEMA", "check a type schema, or make a C header or ClickHouse tables from it",
     "Checks the type schema SCHEMA (see --schema of dump) and lists its types,\n"
     "or with --c-header prints a C header (C99 and C++) with one typed inline\n"
     "function per type that packs the fields and calls vyrbinlog_push(), or\n"
     "with --clickhouse the statements (for clickhouse-client --multiquery) that\n"
     "make a database with a table of the records, one of the damaged regions\n"
     "and one per type with a column per field.\n",
     ""},
};

const CommandText &text_of(Command cmd)
{
    for (const CommandText &c : kCommands)
        if (c.cmd == cmd)
            return c;
    // Reached only for a command without an entry above; a reference has to be returned in any
    // case.
    return kCommands[0];
}

bool takes(const OptionSpec &o, Command cmd)
{
    return (o.commands & bit(cmd)) != 0;
}

bool takes_option(Command cmd, int id)
{
    // An id can have several rows, as opt_output has for its three help texts, so a row with the
    // right id but other commands does not end the search.
    for (const OptionSpec &o : kOptions)
        if (o.id == id && takes(o, cmd))
            return true;
    return false;
}

bool takes_time(Command cmd)
{
    // --since stands for both time options: the table gives --since and --until to the same
    // commands, and their help needs the explanation of TIME.
    return takes_option(cmd, opt_since);
}

// --schema FILE, else $VYRBINLOG_SCHEMA's file when the command takes
// --schema; an empty name means none.
int load_schema_option(Command cmd, Control *ctl)
{
    if (!takes_option(cmd, opt_schema))
        return kRun;
    const char *path = ctl->schema_file;
    std::string from; // where the name came from, when not from the command line
    // Null means --schema was not given. "--schema=" gives an empty string instead, which skips
    // the environment and then counts as no schema below; that is how a user turns off the file
    // the variable names.
    if (path == nullptr) {
        path = getenv("VYRBINLOG_SCHEMA"); // NOLINT(concurrency-mt-unsafe): the tool has one thread
        from = "VYRBINLOG_SCHEMA: ";
    }
    if (path == nullptr || *path == '\0')
        return kRun;
    // Standard input can be read only once, so it cannot supply both the schema and a log. This
    // needs the complete list of files, one reason the schema is loaded after all arguments are
    // taken.
    if (strcmp(path, "-") == 0 && std::any_of(ctl->files.begin(), ctl->files.end(), [](const char *f) {
            return strcmp(f, "-") == 0;
        }))
        return fail_usage(cmd, from + "the schema and a FILE cannot both be standard input");
    std::string why;
    // from is empty for a name given on the command line, so the prefix appears only when the user
    // has to look in the environment for the cause.
    if (!load_schema_file(path, &ctl->schema, &why))
        return fail_schema(from + why);
    return kRun;
}

// "  -o, --output=FORMAT", "      --merge", "  -F".
std::string option_column(const OptionSpec &o)
{
    std::string s = "  ";
    if (o.letter != 0) {
        s += '-';
        s += static_cast<char>(o.letter);
    } else {
        s += "  ";
    }
    // A value name would not be shown for such an option, as it is written only after a long name.
    if (o.name == nullptr)
        return s;
    // Both branches put the "--" at column 6: "  -o" and ", --" come to the same place as four
    // spaces and "  --". So the long names line up whether or not there is a letter.
    s += o.letter != 0 ? ", --" : "  --";
    s += o.name;
    if (o.has_arg == required_argument)
        s += std::string("=") + o.value;
    else if (o.has_arg == optional_argument)
        s += std::string("[=") + o.value + "]";
    return s;
}

constexpr size_t kHelpColumn = 26;

void put_option_help(Out &out, const OptionSpec &o)
{
    std::string left = option_column(o);
    out.put(left);
    // At least two spaces must separate the columns. "      --cursor-file=PATH" has 24 characters,
    // and 24 + 2 is not above 26, so its help starts on the same line. "      --jump-threshold=MS"
    // has 25, so its help starts on the next line.
    if (left.size() + 2 > kHelpColumn) {
        out.put('\n');
        // Now the first help line gets the full indent. Without this, an option text longer than
        // the column would make the unsigned subtraction below wrap around.
        left.clear();
    }
    const char *line = o.help;
    // The first help line is padded by what the option text leaves of the column, later ones by
    // all of it.
    for (bool first = true;; first = false) {
        out.put(std::string(kHelpColumn - (first ? left.size() : 0), ' '));
        const char *nl = strchr(line, '\n');
        size_t n = nl != nullptr ? static_cast<size_t>(nl - line) : strlen(line);
        out.put(line, n);
        out.put('\n');
        if (nl == nullptr)
            break;
        line = nl + 1;
    }
}

std::string usage_line(Command cmd)
{
    return std::string("vyrbinlog ") + command_name(cmd) + " [OPTION]... " + text_of(cmd).args + "\n";
}

std::string tool_usage()
{
    std::string s;
    // s is empty only for the first command, which gets "usage: "; the others get seven spaces, so
    // that the command lines stand under each other.
    for (const CommandText &c : kCommands)
        s += (s.empty() ? "usage: " : "       ") + usage_line(c.cmd);
    return s + "       vyrbinlog help [COMMAND]\n"
               "       vyrbinlog --help | --version\n";
}

void print_command_usage(Command cmd)
{
    (void)fprintf(stderr, "usage: %sTry 'vyrbinlog %s --help' for more information.\n", usage_line(cmd).c_str(),
                  command_name(cmd));
}

uint64_t wall_clock_ms()
{
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

// Takes decimal digits only: no sign, space or empty string. max is the largest value accepted and
// must be at least 9, or max - dgt could wrap around. On failure *v is left as it was.
bool parse_u64(const char *s, uint64_t max, uint64_t *v)
{
    if (*s == '\0')
        return false;
    uint64_t r = 0;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9')
            return false;
        auto dgt = static_cast<unsigned>(*s - '0');
        // Tests r * 10 + dgt > max without computing it, as it could overflow. With max 4294967295
        // and r 429496729, a 5 gives (max - 5) / 10 = 429496729 and is accepted; a 6 gives
        // 429496728, which is below r, and is refused.
        if (r > (max - dgt) / 10)
            return false;
        r = r * 10 + dgt;
    }
    *v = r;
    return true;
}

// An option's value that is one of a few words, each naming a value.
template <class T> struct Word {
    const char *word;
    T value;
};

// The array is taken by reference so that N comes from the table itself. The match is exact, with
// no abbreviations or other case, and *v is unchanged when no word fits.
template <class T, size_t N> bool parse_word(const char *s, const Word<T> (&words)[N], T *v)
{
    for (const Word<T> &w : words) {
        if (strcmp(s, w.word) == 0) {
            *v = w.value;
            return true;
        }
    }
    return false;
}

bool parse_format(const char *s, Format *f)
{
    static const Word<Format> words[] = {{"short", Format::short_text}, {"json", Format::json}};
    return parse_word(s, words, f);
}

// --follow alone follows the descriptor.
bool parse_follow(const char *how, Follow *f)
{
    static const Word<Follow> words[] = {{"descriptor", Follow::descriptor}, {"name", Follow::name}};
    // getopt_long gives a null value for an optional argument that was left out, and parse_word
    // would pass it to strcmp.
    return parse_word(how != nullptr ? how : "descriptor", words, f);
}

bool parse_clock(const char *s, Clock *c)
{
    static const Word<Clock> words[] = {{"stored", Clock::stored}, {"corrected", Clock::corrected}};
    return parse_word(s, words, c);
}

bool parse_i64(const char *s, int64_t *v)
{
    char *end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would otherwise make a good number fail.
    errno = 0;
    long long r = strtoll(s, &end, 10);
    // An empty string must be refused here, since strtoll returns 0 for it and 0 is a valid boot
    // number, the last boot. *end is not '\0' when something follows the digits, as in "2x".
    if (*s == '\0' || *end != '\0' || errno != 0 || *s == ' ' || *s == '+')
        return false;
    *v = r;
    return true;
}

// Shared by --since and --until; option is the name to show in the message. A relative time such
// as -1h is counted from now, which the caller passes in.
int parse_bound(Command cmd, const char *option, const char *text, uint64_t now, uint64_t *ms)
{
    int64_t t = 0;
    std::string why;
    if (!vyrbinlog::parse_time(text, static_cast<int64_t>(now), &t, &why))
        return fail_usage(cmd, std::string(option) + " '" + text + "': " + why + " (see TIME in --help)");
    *ms = static_cast<uint64_t>(t);
    return kRun;
}

// One option getopt_long found, with its value.
int take_option(Command cmd, int id, const char *value, uint64_t now, Control *ctl)
{
    // kRun means go on with the next option. Another value ends the parse and becomes the exit
    // status, which is also how --help and --version finish without running the command.
    switch (id) {
    // Acts as soon as it is met: a mistake before --help is still reported, while the options
    // after it are not looked at.
    case opt_help: return print_command_help(cmd);
    case opt_version: return print_version();
    case opt_output:
        return parse_format(value, &ctl->format) ? kRun : fail_usage(cmd, "-o takes short or json");
    case opt_type:
        return vyrbinlog::parse_type_list(value, &ctl->filter.types)
                   ? kRun
                   : fail_usage(cmd, "--type takes type numbers 0 to 65535, separated by commas");
    case opt_since: return parse_bound(cmd, "--since", value, now, &ctl->filter.since);
    case opt_until: return parse_bound(cmd, "--until", value, now, &ctl->filter.until);
    case opt_desc: ctl->filter.descs.emplace_back(value); return kRun;
    case opt_lines:
        // A flag of its own is needed because 0 is a valid count: "-n 0" asks for no records,
        // which differs from leaving -n out.
        ctl->last_n = true;
        return parse_u64(value, UINT64_MAX, &ctl->lines) ? kRun : fail_usage(cmd, "-n takes a number of records");
    case opt_merge: ctl->merge = true; return kRun;
    case opt_max_bytes:
        return parse_u64(value, UINT32_MAX, &ctl->max_bytes) ? kRun
                                                              : fail_usage(cmd, "--max-bytes takes a number of bytes");
    case opt_local: ctl->local = true; return kRun;
    case opt_follow:
        return parse_follow(value, &ctl->follow) ? kRun : fail_usage(cmd, "--follow takes descriptor or name");
    case opt_follow_name: ctl->follow = Follow::name; return kRun;
    case opt_cursor:
        // "--cursor-file=" passes getopt_long's check for a required value, with an empty string,
        // so it has to be caught here.
        if (*value == '\0')
            return fail_usage(cmd, "--cursor-file needs a PATH");
        ctl->cursor = value;
        return kRun;
    case opt_schema: ctl->schema_file = value; return kRun;
    case opt_boot:
        // Kept apart from the number, since 0 is a real choice, the last boot, and cannot stand
        // for "not given".
        ctl->boot_given = true;
        return parse_i64(value, &ctl->boot) ? kRun : fail_usage(cmd, "--boot takes a boot number: 1, 2, ... or 0, -1, ...");
    case opt_clock:
        return parse_clock(value, &ctl->clock) ? kRun : fail_usage(cmd, "--clock takes stored or corrected");
    case opt_jump:
        return parse_u64(value, UINT32_MAX, &ctl->jump_ms) ? kRun
                                                            : fail_usage(cmd, "--jump-threshold takes milliseconds");
    case opt_c_header: ctl->c_header = true; return kRun;
    case opt_clickhouse: ctl->clickhouse = true; return kRun;
    case opt_database: ctl->database = value; return kRun;
    default: // getopt_long has printed what is wrong
        // Only the usage is added here, unlike in fail_usage, which prints a message of its own
        // first.
        print_command_usage(cmd);
        return kFailed;
    }
}

// What the options and files allow together.
int check_control(Command cmd, const Control &ctl)
{
    // Options are checked together only after all are parsed, so their order on the command line
    // does not matter. The first rule broken is the one reported.
    if (cmd == Command::schema) {
        // --clickhouse alone makes the tables that need no schema.
        if (ctl.clickhouse ? ctl.files.size() > 1 : ctl.files.size() != 1)
            return fail_usage(cmd, ctl.clickhouse ? "schema --clickhouse takes at most one SCHEMA file"
                                                  : "schema takes one SCHEMA file");
        if (ctl.c_header && ctl.clickhouse)
            return fail_usage(cmd, "--c-header and --clickhouse do not go together");
        if (ctl.database != nullptr && !ctl.clickhouse)
            return fail_usage(cmd, "--database goes with --clickhouse");
        std::string why;
        if (ctl.database != nullptr && !clickhouse_database_name_ok(ctl.database, &why))
            return fail_usage(cmd, why);
        // Only --clickhouse gets here without a file, for the tables that need no schema. The next
        // check would refuse the empty list.
        if (ctl.files.empty())
            return kRun;
    }
    if (ctl.files.empty())
        return fail_usage(cmd, std::string(command_name(cmd)) + " needs at least one FILE");
    // A cursor counts as following, as a run with one goes on from where an earlier run stopped.
    // --boot and --clock=corrected instead need a first pass over the whole input to find the
    // boots.
    bool followed = ctl.follow != Follow::none || ctl.cursor != nullptr;
    if (followed && ctl.boot_given)
        return fail_usage(cmd, "--boot does not go with -f, -F or --cursor-file");
    if (followed && ctl.clock == Clock::corrected)
        return fail_usage(cmd, "--clock=corrected does not go with -f, -F or --cursor-file");
    // Both bounds are inclusive, so equal times are allowed and select the records of that one
    // millisecond.
    if (ctl.filter.since > ctl.filter.until)
        return fail_usage(cmd, "--since is later than --until");
    if (ctl.follow != Follow::none && ctl.files.size() > 1)
        return fail_usage(cmd, "-f and -F follow one FILE");
    if (ctl.cursor != nullptr && ctl.files.size() > 1)
        return fail_usage(cmd, "--cursor-file goes with one FILE");
    // The second "-" would read nothing, and a report of an empty second
    // input would be wrong; every command refuses it.
    if (std::count_if(ctl.files.begin(), ctl.files.end(), [](const char *f) { return strcmp(f, "-") == 0; }) > 1)
        return fail_usage(cmd, "standard input can be read only once");
    // files[0] exists, as an empty list was refused above, and with a cursor it is the only file.
    if (ctl.cursor != nullptr && strcmp(ctl.files[0], "-") == 0)
        return fail_usage(cmd, "--cursor-file needs a named FILE, not standard input");
    struct stat st = {};
    // A stat that fails is not an error here: the file may not exist yet, as -F allows. The check
    // refuses only what is known to be a FIFO.
    if (ctl.cursor != nullptr && stat(ctl.files[0], &st) == 0 && S_ISFIFO(st.st_mode))
        return fail_usage(cmd, "--cursor-file needs a regular FILE, not a FIFO");
    return kRun;
}

int print_text(const std::string &text)
{
    Out out;
    out.put(text);
    return finish_output(out, kOk);
}

} // namespace

const char *command_name(Command cmd)
{
    return text_of(cmd).name;
}

// Builds getopt_long's two tables from the rows of kOptions that cmd takes, applies the options
// one by one, collects the files, checks the whole and loads the schema last. An option of another
// command is thus unknown to getopt_long and gives a usage error. When this returns something
// other than kRun, ctl may be partly filled and the command must not run.
int parse_command_line(Command cmd, int argc, char **argv, Control *ctl)
{
    ctl->command = cmd;
    std::string shorts;
    std::vector<option> longs;
    for (const OptionSpec &o : kOptions) {
        if (!takes(o, cmd))
            continue;
        // A colon makes getopt_long take the next argument as the value. For dump this gives
        // "o:t:S:U:b:n:fFh". The optional value of -f gets no colon, so in "-f app.vbl" the name
        // stays a FILE; HOW is given with --follow=HOW.
        if (o.letter != 0)
            shorts += std::string(1, static_cast<char>(o.letter)) + (o.has_arg == required_argument ? ":" : "");
        if (o.name != nullptr)
            longs.push_back(option{o.name, o.has_arg, nullptr, o.id});
    }
    // getopt_long finds the end of the table by this entry of zeros.
    longs.push_back(option{nullptr, 0, nullptr, 0});
    // Read once, before the loop, so that --since=-1h and --until=now are measured from the same
    // moment.
    uint64_t now = wall_clock_ms();
    optind = 0; // glibc: start afresh, whatever an earlier parse left
    for (;;) {
        // The tool has one thread.
        int id = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr); // NOLINT(concurrency-mt-unsafe)
        if (id == -1)
            break;
        int rc = take_option(cmd, id, optarg, now, ctl);
        if (rc != kRun)
            return rc;
    }
    // By default getopt_long moves the arguments that are not options to the end and keeps their
    // order, so a FILE may also stand before or between options.
    for (int i = optind; i < argc; i++)
        ctl->files.push_back(argv[i]);
    int rc = check_control(cmd, *ctl);
    if (rc != kRun)
        return rc;
    // Merged, the order by time decides, and ties go to the file given first.
    if (cmd != Command::schema && !ctl->merge)
        vyrbinlog::put_in_history_order(&ctl->files);
    // Comes last, so that usage errors are reported before the schema file is opened. The schema
    // command does not take --schema and gets kRun here; its SCHEMA is in ctl->files.
    return load_schema_option(cmd, ctl);
}

// For mistakes after the command is known: shows that command's usage line and points to its
// --help. The overload without a command shows the usage of the whole tool. Both return kFailed,
// so a caller can report and leave in one return statement.
int fail_usage(Command cmd, const std::string &msg)
{
    (void)fprintf(stderr, "vyrbinlog: %s\n", msg.c_str());
    print_command_usage(cmd);
    return kFailed;
}

int fail_usage(const std::string &msg)
{
    (void)fprintf(stderr, "vyrbinlog: %s\n%s", msg.c_str(), tool_usage().c_str());
    return kFailed;
}

// For a bad option before the command; getopt_long has already named it, so only the usage
// follows.
int tool_usage_error()
{
    (void)fputs(tool_usage().c_str(), stderr);
    return kFailed;
}

int print_tool_help()
{
    std::string s = tool_usage();
    s += "\nReads binary log files written by libvyrbinlog. FILE - is standard input.\n\n";
    for (const CommandText &c : kCommands)
        s += std::string("  ") + c.name + std::string(8 - strlen(c.name), ' ') + c.summary + "\n";
    s += "  help    this help, or with COMMAND that command's help\n";
    s += "\n'vyrbinlog help COMMAND' or 'vyrbinlog COMMAND --help' lists the options of\nCOMMAND.\n\n";
    s += kStatus;
    return print_text(s);
}

int print_version()
{
    return print_text("vyrbinlog " VYRBINLOG_VERSION "\n");
}

int print_command_help(Command cmd)
{
    // Everything is collected in one Out, and finish_output at the end gives the status, so help
    // that cannot be written is not reported as success.
    const CommandText &c = text_of(cmd);
    Out out;
    out.put("usage: ");
    out.put(usage_line(cmd));
    out.put('\n');
    out.put(c.about);
    // Completes the sentence " - is standard input." with the word the usage line has for the
    // command's argument.
    out.put(cmd == Command::schema ? "SCHEMA" : "FILE");
    out.put(" - is standard input.\n\nOptions:\n");
    for (const OptionSpec &o : kOptions)
        if (takes(o, cmd))
            put_option_help(out, o);
    out.put('\n');
    // Skipping an empty text avoids a second blank line before the next part.
    if (*c.more != '\0') {
        out.put(c.more);
        out.put('\n');
    }
    if (takes_time(cmd)) {
        out.put(kTimes);
        out.put('\n');
    }
    out.put(cmd == Command::schema ? kSchemaStatus : kStatus);
    return finish_output(out, kOk);
}

} // namespace vyrtool
