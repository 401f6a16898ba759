// The tool as a process whose output and error are read as they arrive,
// and the helpers of the tests that follow files and keep cursors: logs
// made of records with given payloads, their JSON lines in brief, and the
// text a cursor file must hold.
#pragma once

#include "log_fixture.h"
#include "test_util.h"
#include "tool_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyrtest {

// A deadline for what must happen, not a measure of how fast: the tests
// poll the tool's output until it shows what they wait for.
constexpr int kWaitMs = 10000;

inline void append_file(const std::string &path, const uint8_t *p, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, p, n), static_cast<ssize_t>(n));
    close(fd);
}

// Bytes [from, to) of a log.
inline Bytes slice(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// Records of type 1, no description, the given payloads. The time stamps
// tell one file from another.
inline LogBuilder log_of(const std::vector<std::string> &payloads, uint64_t utc = 1700000000000ULL)
{
    LogBuilder b;
    for (size_t i = 0; i < payloads.size(); i++)
        b.add(1, "", payloads[i], 1000 + i, utc + i);
    return b;
}

// A line of `dump -o json` in brief: "@OFFSET PAYLOAD" for a record (the
// payload decoded from hex), "@OFFSET damaged KIND LENGTH" for damage.
inline std::string brief(const std::string &line)
{
    auto field = [&line](const std::string &key, char end) {
        size_t at = line.find("\"" + key + "\":");
        if (at == std::string::npos)
            return std::string("?");
        at += key.size() + 3;
        if (line[at] == '"')
            at++;
        return line.substr(at, line.find(end, at) - at);
    };
    std::string out = "@" + field("offset", ',');
    if (line.find("\"damage\"") != std::string::npos)
        return out + " damaged " + field("damage", '"') + " " + field("length", '}');
    std::string hex = field("data", '"');
    out += ' ';
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::vector<std::string> briefs(const std::vector<std::string> &json_lines)
{
    std::vector<std::string> out;
    for (const std::string &l : json_lines)
        out.push_back(brief(l));
    return out;
}

inline std::string text_of(const std::string &path)
{
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Where the tool's standard input and output go.
struct Io {
    int in = -1;            // -1: the test's own
    int out = -1;           // -1: a pipe the test reads
    bool close_out = false; // start the tool with standard output closed
    std::vector<std::string> env; // as Start::env
    uid_t uid = 0; // not 0: the tool runs as this user and group, with no other groups
};

// A tool process whose output and error are read as they arrive.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string> &args, const Io &io = Io())
    {
        std::vector<std::string> cmd = target_command(VYRBINLOG_TOOL_PATH, args);
        std::vector<char *> argv;
        for (std::string &a : cmd)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        bool out_pipe = io.out < 0 && !io.close_out;
        if ((out_pipe && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            set_child_env(io.env);
            if (io.uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(io.uid, io.uid, io.uid) != 0 ||
                                setresuid(io.uid, io.uid, io.uid) != 0))
                _exit(126);
            if (io.in >= 0)
                dup2(io.in, 0);
            if (io.close_out)
                close(1);
            else
                dup2(out_pipe ? out[1] : io.out, 1);
            dup2(err[1], 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (out_pipe)
            close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;
    ~ToolProcess()
    {
        if (pid_ > 0 && status_ < 0)
            stop(SIGKILL);
        close_out();
        if (err_ >= 0)
            close(err_);
    }

    // The next count lines of standard output: fewer when they do not come
    // within ms.
    std::vector<std::string> lines(size_t count, int ms = kWaitMs)
    {
        pump(ms, [&] { return out_lines_.size() >= count; });
        size_t n = out_lines_.size() < count ? out_lines_.size() : count;
        std::vector<std::string> got(out_lines_.begin(), out_lines_.begin() + static_cast<long>(n));
        out_lines_.erase(out_lines_.begin(), out_lines_.begin() + static_cast<long>(n));
        return got;
    }

    // Waits until standard error holds text.
    bool err_has(const std::string &text, int ms = kWaitMs)
    {
        return pump(ms, [&] { return err_text_.find(text) != std::string::npos; });
    }

    // Waits for the tool to end; its exit status (128 + signal when killed),
    // or -1 when it is still running after ms.
    int wait_exit(int ms = kWaitMs)
    {
        pump(ms, [&] { return reap(WNOHANG); });
        return status_;
    }

    // Waits until the tool holds a descriptor on the file now at path.
    bool holds(const std::string &path, int ms = kWaitMs)
    {
        struct stat want;
        return stat(path.c_str(), &want) == 0 && pump(ms, [&] { return holds_file(want); });
    }

    int stop(int sig = SIGTERM)
    {
        if (status_ < 0) {
            kill(pid_, sig);
            reap(0);
        }
        pump(0, [] { return false; }); // what was written before the end
        return status_;
    }

    // Sends sig; for SIGSTOP, returns once the process has stopped (false
    // when it has not within ms).
    bool send(int sig, int ms = kWaitMs)
    {
        if (kill(pid_, sig) != 0)
            return false;
        return sig != SIGSTOP || pump(ms, [this] { return stopped(); });
    }

    void close_out()
    {
        if (out_ >= 0)
            close(out_);
        out_ = -1;
    }

    // Standard output not yet taken by lines(), and standard error so far.
    std::vector<std::string> rest() { return lines(out_lines_.size(), 0); }
    const std::string &err() const { return err_text_; }

private:
    // The state letter of /proc/PID/stat, after the command in parentheses.
    bool stopped() const
    {
        std::string stat = text_of("/proc/" + std::to_string(pid_) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
    }

    bool holds_file(const struct stat &want) const
    {
        std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
        DIR *d = opendir(fds.c_str());
        bool found = false;
        for (const struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr && !found; e = readdir(d)) {
            struct stat st;
            found = stat((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev &&
                    st.st_ino == want.st_ino;
        }
        if (d != nullptr)
            closedir(d);
        return found;
    }

    bool reap(int flags)
    {
        int st = 0;
        if (status_ < 0 && waitpid(pid_, &st, flags) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_ >= 0;
    }

    // Reads output and error as they come until done() or ms have passed,
    // and then whatever is already waiting in the pipes.
    bool pump(int ms, const std::function<bool()> &done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            bool ok = done();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int slice = ok || left.count() <= 0 ? 0 : left.count() < 50 ? static_cast<int>(left.count()) : 50;
            struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            int n = poll(p, 2, slice);
            if (n > 0) {
                take(&out_, p[0].revents, &out_pending_, true);
                take(&err_, p[1].revents, &err_text_, false);
                continue;
            }
            if (ok || left.count() <= 0)
                return ok;
        }
    }

    void take(int *fd, short revents, std::string *into, bool split)
    {
        if (*fd < 0 || (revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return;
        char buf[65536];
        ssize_t n = read(*fd, buf, sizeof buf);
        if (n <= 0) {
            close(*fd);
            *fd = -1;
            return;
        }
        into->append(buf, static_cast<size_t>(n));
        size_t nl;
        while (split && (nl = into->find('\n')) != std::string::npos) {
            out_lines_.push_back(into->substr(0, nl));
            into->erase(0, nl + 1);
        }
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_pending_;
    std::vector<std::string> out_lines_;
    std::string err_text_;
};

inline size_t line_count(const std::string &s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// What the cursor file must hold for offset in the file at path.
inline std::string cursor_text(const std::string &path, uint64_t offset)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    Bytes head = read_file(path);
    head.resize(offset < 32 ? offset : 32);
    std::string hex;
    char two[3];
    for (uint8_t b : head) {
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return "vyrbinlog-cursor 1\ndev " + std::to_string(st.st_dev) + "\nino " + std::to_string(st.st_ino) +
           "\noffset " + std::to_string(offset) + "\nhead" + (hex.empty() ? "" : " " + hex) + "\n";
}

} // namespace vyrtest
