// Runs the vyrbinlog tool as a real process: its exit status, standard
// output and standard error, with standard input from a pipe when given.
#pragma once

#include "test_util.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vyrtest {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The tool's path comes from the build; under an emulator, the command that
// runs target binaries comes first.
inline std::vector<std::string> tool_argv(const std::vector<std::string> &args)
{
    std::vector<std::string> cmd;
    std::istringstream words(VYRBINLOG_TOOL_RUNNER);
    std::string w;
    while (words >> w)
        cmd.push_back(w);
    cmd.push_back(VYRBINLOG_TOOL_PATH);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

inline std::string drain_fd(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Standard input is a pipe fed with `input` (and closed) when feed is set,
// else the test's own.
inline ToolResult run_tool_with(const std::vector<std::string> &args, bool feed, const Bytes &input)
{
    ToolResult r;
    std::vector<std::string> cmd = tool_argv(args);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (feed)
            dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> argv;
        for (std::string &s : cmd)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The tool may stop reading early: a writer of its own keeps the pipes
    // from filling up both ways, and SIGPIPE is not ours to take.
    std::thread writer([&input, feed, fd = in[1]] {
        if (feed) {
            signal(SIGPIPE, SIG_IGN);
            size_t at = 0;
            while (at < input.size()) {
                ssize_t n = write(fd, input.data() + at, input.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
        }
        close(fd);
    });
    std::thread errs([&r, fd = err[0]] { r.err = drain_fd(fd); });
    r.out = drain_fd(out[0]);
    writer.join();
    errs.join();
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

inline ToolResult run_tool(const std::vector<std::string> &args)
{
    return run_tool_with(args, false, {});
}

inline ToolResult run_tool_on_pipe(const std::vector<std::string> &args, const Bytes &input)
{
    return run_tool_with(args, true, input);
}

inline std::vector<std::string> text_lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

} // namespace vyrtest
