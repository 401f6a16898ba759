// The command line of the tool: getopt_long fills in one control struct,
// from one table of options that also writes each command's --help, so the
// parser and the help cannot disagree.
#pragma once

#include "follow.h"
#include "record_filter.h"
#include "schema.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyrtool {

enum class Command { dump, check, stats, boots, schema };

enum class Format { short_text, json };

// Which wall-clock time dump prints: the stored one, or within a boot whose
// clock was set part-way an estimate for the records before the jump.
enum class Clock { stored, corrected };

constexpr uint64_t kNoLimit = UINT64_MAX;

// Everything the command line sets, for every command.
struct Control {
    Command command = Command::dump;
    Format format = Format::short_text;
    vyrbinlog::RecordFilter filter; // --type, --since, --until, --desc
    bool last_n = false; // -n given
    uint64_t lines = 0;
    Follow follow = Follow::none;
    const char *cursor = nullptr;  // --cursor-file
    bool local = false;            // --local
    uint64_t max_bytes = kNoLimit; // --max-bytes
    bool merge = false;
    const char *schema_file = nullptr; // --schema as given
    // --schema, or the file $VYRBINLOG_SCHEMA names; null: payloads as hex.
    std::shared_ptr<const vyrbinlog::Schema> schema;
    bool boot_given = false; // --boot
    int64_t boot = 0;        // 1 the first boot, 2 the next; 0 the last, -1 the one before
    Clock clock = Clock::stored;
    uint64_t jump_ms = 2000; // --jump-threshold: a larger wall-clock step is a jump
    bool c_header = false;   // schema --c-header
    bool clickhouse = false; // schema --clickhouse
    const char *database = nullptr; // schema --database, or null for the default
    std::vector<const char *> files;
};

// What a parse leaves to do: run the command, or exit with this status (after
// --help or --version, or a usage error with its message printed).
constexpr int kRun = -1;

// Parses a command's arguments: argv[0] is the tool's name, then what
// followed the command's name. kRun, or the status to exit with.
int parse_command_line(Command cmd, int argc, char **argv, Control *ctl);

// The command's name as typed, "dump" for Command::dump.
const char *command_name(Command cmd);

// "vyrbinlog: MESSAGE" and the command's usage on stderr; returns kFailed.
int fail_usage(Command cmd, const std::string &msg);

// The same for the tool as a whole: the usage lines of every command.
int fail_usage(const std::string &msg);
// Those lines alone, after getopt_long has said what is wrong.
int tool_usage_error();

// The tool's help (every command) and version on standard output; return
// the exit status.
int print_tool_help();
int print_version();
int print_command_help(Command cmd);

} // namespace vyrtool
