// vyrbinlog: reads binary log files.
//
//   vyrbinlog dump [OPTION]... FILE...
//   vyrbinlog check [OPTION]... FILE...
//   vyrbinlog stats [OPTION]... FILE...
//   vyrbinlog boots [OPTION]... FILE...
//   vyrbinlog schema [OPTION]... SCHEMA
//   vyrbinlog help [COMMAND]
//
// FILE "-" is standard input, given once. The exit statuses are in status.h. Output to
// a pipe whose reader has gone ends the run quietly, with the status of what
// was read until then.
#include "commands.h"
#include "options.h"
#include "output.h"
#include "status.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

namespace {

using vyrtool::Command;
using vyrtool::Control;

struct CommandEntry {
    const char *name;
    Command cmd;
    int (*run)(const Control &);
};

const CommandEntry kCommandTable[] = {
    {"dump", Command::dump, vyrtool::cmd_dump},
    {"check", Command::check, vyrtool::cmd_check},
    {"stats", Command::stats, vyrtool::cmd_stats},
    {"boots", Command::boots, vyrtool::cmd_boots},
    {"schema", Command::schema, vyrtool::cmd_schema},
};

const CommandEntry *find_command(const char *name)
{
    for (const CommandEntry &c : kCommandTable)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// "vyrbinlog help" and "vyrbinlog help COMMAND".
int help(int argc, char **argv)
{
    if (argc < 1)
        return vyrtool::print_tool_help();
    const CommandEntry *c = find_command(argv[0]);
    if (c == nullptr)
        return vyrtool::fail_usage(std::string("unknown command ") + argv[0]);
    return vyrtool::print_command_help(c->cmd);
}

// Options before the command: --help and --version. The index of the
// command in argv, or the status to exit with.
int tool_options(int argc, char **argv, int *command)
{
    static const option longs[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0;
    // "+": stop at the command; what follows it is the command's.
    // The tool has one thread.
    int c = getopt_long(argc, argv, "+h", longs, nullptr); // NOLINT(concurrency-mt-unsafe)
    if (c == 'h')
        return vyrtool::print_tool_help();
    if (c == 'V')
        return vyrtool::print_version();
    if (c != -1)
        return vyrtool::tool_usage_error();
    if (optind >= argc)
        return vyrtool::fail_usage("a command is needed");
    *command = optind;
    return vyrtool::kRun;
}

char g_name[] = "vyrbinlog";

// argv[0] is the command's name.
int run_command(const CommandEntry &entry, int argc, char **argv)
{
    // The command's arguments behind the tool's name, which getopt_long's
    // messages begin with.
    std::vector<char *> args = {g_name};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    Control ctl;
    int rc = vyrtool::parse_command_line(entry.cmd, static_cast<int>(args.size() - 1), args.data(), &ctl);
    return rc != vyrtool::kRun ? rc : entry.run(ctl);
}

} // namespace

int main(int argc, char **argv)
{
    // A closed pipe shows as EPIPE from write, which ends the run quietly.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ign, nullptr);
    if (!vyrtool::output_open(1)) {
        (void)fprintf(stderr, "vyrbinlog: write error: %s\n", strerror(EBADF)); // NOLINT(concurrency-mt-unsafe)
        return vyrtool::kFailed;
    }
    argv[0] = g_name; // messages name the tool however it was started
    int at = 0;
    int rc = tool_options(argc, argv, &at);
    if (rc != vyrtool::kRun)
        return rc;
    if (strcmp(argv[at], "help") == 0)
        return help(argc - at - 1, argv + at + 1);
    const CommandEntry *entry = find_command(argv[at]);
    if (entry == nullptr)
        return vyrtool::fail_usage(std::string("unknown command ") + argv[at]);
    return run_command(*entry, argc - at, argv + at);
}
