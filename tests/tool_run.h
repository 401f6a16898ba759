// Runs the vyrbinlog tool, or another program of the build, as a real
// process: its exit status, standard output and standard error, with
// environment variables set or removed and standard input from a pipe when
// asked.
#pragma once

#include "test_util.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyrtest {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

using Lines = std::vector<std::string>;

// How a process is started: environment variables to set ("NAME=VALUE") or
// remove ("NAME"), and the bytes of its standard input (a pipe), if any.
struct Start {
    std::vector<std::string> env;
    const Bytes *input = nullptr;
};

// Under an emulator, the command that runs target binaries comes first.
inline std::vector<std::string> target_command(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> cmd;
    std::istringstream words(VYRBINLOG_TOOL_RUNNER);
    for (std::string w; words >> w;)
        cmd.push_back(w);
    cmd.push_back(program);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

inline void set_child_env(const std::vector<std::string> &env)
{
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        // NOLINTBEGIN(concurrency-mt-unsafe): in the child, after fork, with one thread
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        // NOLINTEND(concurrency-mt-unsafe)
    }
}

// A pipe already holding the bytes and closed for writing: the process can
// read it at its own pace or not at all. The pipe is made large enough (the
// logs of the tests are small); -1 when it cannot be.
inline int input_pipe(const Bytes &input)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    if (input.size() > 65536)
        (void)fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(input.size()));
    size_t at = 0;
    while (at < input.size()) {
        ssize_t n = write(p[1], input.data() + at, input.size() - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    close(p[1]);
    if (at != input.size()) {
        close(p[0]);
        return -1;
    }
    return p[0];
}

// Starts program with its standard output and error on pipes, whose
// reading ends come back in *out_fd and *err_fd; -1 when it cannot start.
inline pid_t spawn_program(const std::string &program, const std::vector<std::string> &args, const Start &start,
                           int *out_fd, int *err_fd)
{
    std::vector<std::string> cmd = target_command(program, args);
    int in = start.input != nullptr ? input_pipe(*start.input) : -1;
    int out[2], err[2];
    if ((start.input != nullptr && in < 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make the pipes for " << program;
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        set_child_env(start.env);
        if (in >= 0)
            dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> argv;
        argv.reserve(cmd.size() + 1);
        for (std::string &s : cmd)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (in >= 0)
        close(in);
    close(out[1]);
    close(err[1]);
    *out_fd = out[0];
    *err_fd = err[0];
    return pid;
}

inline pid_t spawn(const std::vector<std::string> &args, const Start &start, int *out_fd, int *err_fd)
{
    return spawn_program(VYRBINLOG_TOOL_PATH, args, start, out_fd, err_fd);
}

inline pid_t spawn(const std::vector<std::string> &args, int *out_fd, int *err_fd)
{
    return spawn(args, Start{}, out_fd, err_fd);
}

inline std::string read_all_fd(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Reads both outputs to their ends, as they come, so that neither pipe can
// fill up while the other is read; then the exit status.
inline ToolRun finish_run(pid_t pid, int out, int err)
{
    ToolRun r;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *to[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                to[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            open_fds--;
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

inline ToolRun run_program(const std::string &program, const std::vector<std::string> &args,
                           const Start &start = Start{})
{
    int out = -1, err = -1;
    pid_t pid = spawn_program(program, args, start, &out, &err);
    if (pid < 0)
        return ToolRun{};
    return finish_run(pid, out, err);
}

inline ToolRun run_tool(const std::vector<std::string> &args, const Start &start = Start{})
{
    return run_program(VYRBINLOG_TOOL_PATH, args, start);
}

inline ToolRun run_tool_on_pipe(const std::vector<std::string> &args, const Bytes &input)
{
    return run_tool(args, Start{{}, &input});
}

// Reads lines from fd until `count` arrived or `ms` milliseconds passed (a
// deadline for what must happen, not a measure of speed); *pending keeps
// what came after the last whole line, for the next call.
inline Lines read_lines(int fd, size_t count, std::string *pending, int ms = 10000)
{
    Lines got;
    for (int waited = 0; got.size() < count && waited < ms; waited += 100) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        pending->append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending->find('\n')) != std::string::npos) {
            got.push_back(pending->substr(0, nl));
            pending->erase(0, nl + 1);
        }
    }
    return got;
}

// A test with a directory of its own for the logs it gives the tool.
class ToolFixture : public ::testing::Test {
protected:
    std::string write_log(const std::string &name, const Bytes &bytes)
    {
        std::string path = dir.file(name);
        write_file(path, bytes);
        return path;
    }
    TempDir dir;
};

inline Lines lines(const std::string &s)
{
    Lines out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// ---- the real compressors, for compressed inputs ----

inline bool have_program(const char *name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0; // NOLINT(cert-env33-c): the test runs the real compressors
}

inline void shell(const std::string &cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd; // NOLINT(cert-env33-c)
}

inline std::string sh_word(const std::string &s)
{
    return "'" + s + "'";
}

// Can this build and this machine make and read the packing? built is
// VYRBINLOG_TOOL_GZIP or VYRBINLOG_TOOL_ZSTD, which the test's build
// defines.
#define SKIP_UNLESS_PACKING(built, program)                                                                  \
    do {                                                                                                     \
        if (!(built))                                                                                        \
            GTEST_SKIP() << "this build of the tool reads no " program " files (its library was not found)"; \
        if (!have_program(program))                                                                          \
            GTEST_SKIP() << "the " program " program is not installed";                                      \
    } while (0)

} // namespace vyrtest
