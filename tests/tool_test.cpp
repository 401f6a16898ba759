// The vyrbinlog command-line tool run as a real process: exit codes, formats,
// filters, following a growing, truncated or replaced file, cursor files,
// standard input and failing output.
#include "log_fixture.h"
#include "test_util.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iterator>
#include <sstream>

#include <poll.h>
#include <sys/wait.h>

namespace vyrtest {
namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The tool's path comes from the build; under an emulator, the command that
// runs target binaries comes first.
std::vector<std::string> tool_command()
{
    std::vector<std::string> cmd;
    std::istringstream words(VYRBINLOG_TOOL_RUNNER);
    std::string w;
    while (words >> w)
        cmd.push_back(w);
    cmd.push_back(VYRBINLOG_TOOL_PATH);
    return cmd;
}

pid_t spawn(const std::vector<std::string> &args, int *out_fd, int *err_fd)
{
    std::vector<std::string> cmd = tool_command();
    cmd.insert(cmd.end(), args.begin(), args.end());
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> argv;
        for (std::string &s : cmd)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    *out_fd = out[0];
    *err_fd = err[0];
    return pid;
}

std::string read_all_fd(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

ToolRun run_tool(const std::vector<std::string> &args)
{
    ToolRun r;
    int out, err;
    pid_t pid = spawn(args, &out, &err);
    if (pid < 0) {
        ADD_FAILURE() << "spawn failed";
        return r;
    }
    r.out = read_all_fd(out);
    r.err = read_all_fd(err);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

class ToolTest : public ::testing::Test {
protected:
    std::string write_log(const std::string &name, const Bytes &bytes)
    {
        std::string path = dir.file(name);
        write_file(path, bytes);
        return path;
    }
    TempDir dir;
};

TEST_F(ToolTest, JsonOfTheWorkedExample)
{
    LogBuilder b;
    b.add(7, "AB", std::string("\x01\x02\x03", 3), 12345678, 1700000000123ULL);
    Bytes damaged = b.bytes;
    damaged.push_back(0x56);
    std::string path = write_log("ex.vbl", damaged);

    ToolRun r = run_tool({"dump", "-o", "json", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "{\"offset\":0,\"type\":7,\"mono_ms\":12345678,\"utc_ms\":1700000000123,\"utc\":\"2023-11-14T22:13:20.123Z\","
              "\"desc\":\"4142\",\"data\":\"010203\"}\n"
              "{\"offset\":28,\"damage\":\"truncated\",\"length\":1}\n");
}

TEST_F(ToolTest, ShortFormatNeverPrintsControlBytes)
{
    LogBuilder b;
    b.add(1, "text", "say \"hi\"\n", 5, 1700000000123ULL);
    b.add(2, "", std::string("\x1b[2J\x01", 5), 6, 1700000000124ULL);
    ToolRun r = run_tool({"dump", write_log("s.vbl", b.bytes)});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "@0 2023-11-14T22:13:20.123Z mono 5 type 1 desc \"text\" data \"say \\\"hi\\\"\\n\"");
    EXPECT_EQ(l[1], "@36 2023-11-14T22:13:20.124Z mono 6 type 2 desc \"\" data 1b5b324a01");
    for (char c : r.out)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << static_cast<int>(c);
}

TEST_F(ToolTest, FiltersSelectRecordsAndDamageIsAlwaysShown)
{
    LogBuilder b;
    for (unsigned i = 0; i < 10; i++)
        b.add(i % 3, "", std::to_string(i), i, 1700000000000ULL + i * 1000);
    Bytes file = b.bytes;
    file.insert(file.begin() + static_cast<long>(b.offsets[5]), {'j', 'u', 'n', 'k'});
    std::string path = write_log("f.vbl", file);

    auto data_of = [](const std::string &out) {
        std::vector<std::string> got;
        for (const std::string &l : lines(out)) {
            size_t at = l.find(" data \"");
            got.push_back(at == std::string::npos ? "damage" : l.substr(at + 7, l.size() - at - 8));
        }
        return got;
    };
    using V = std::vector<std::string>;
    const struct {
        std::vector<std::string> args;
        V want;
    } cases[] = {
        {{}, {"0", "1", "2", "3", "4", "damage", "5", "6", "7", "8", "9"}},
        {{"--type", "1"}, {"1", "4", "damage", "7"}},
        {{"--type", "0,2"}, {"0", "2", "3", "damage", "5", "6", "8", "9"}},
        {{"--since", "1700000003000", "--until", "1700000006000"}, {"3", "4", "damage", "5", "6"}},
        {{"--since", "2023-11-14T22:13:27Z"}, {"damage", "7", "8", "9"}},
        {{"--until", "2023-11-14T22:13:21.000Z"}, {"0", "1", "damage"}},
        {{"-n", "3"}, {"damage", "7", "8", "9"}},
        {{"-n", "7", "--type", "0"}, {"0", "3", "damage", "6", "9"}},
        {{"-n", "0"}, {"damage"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"dump"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(path);
        ToolRun r = run_tool(args);
        std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(data_of(r.out), c.want) << name;
    }
}

TEST_F(ToolTest, ExitStatusAndMessages)
{
    LogBuilder b;
    b.add(1, "", "a", 1, 1700000000000ULL).add(2, "", "b", 2, 1700000005000ULL);
    std::string good = write_log("good.vbl", b.bytes);
    Bytes cut(b.bytes.begin(), b.bytes.end() - 3);
    std::string bad = write_log("bad.vbl", cut);
    std::string missing = dir.file("missing.vbl");

    const struct {
        std::vector<std::string> args;
        int status;
        std::string err_has;
    } cases[] = {
        {{"dump", good}, 0, ""},
        {{"dump", bad}, 1, ""},
        {{"dump", missing}, 2, missing + ": No such file or directory"},
        {{"dump", dir.path()}, 2, dir.path() + ": Is a directory"},
        {{"check", good}, 0, ""},
        {{"check", good, bad}, 1, ""},
        {{"check", good, missing}, 2, missing + ": No such file or directory"},
        {{"stats", good}, 0, ""},
        {{"dump"}, 2, "usage:"},
        {{"dump", good, good}, 2, "usage:"},
        {{"dump", "-o", "xml", good}, 2, "-o takes short or json"},
        {{"dump", "--type", "70000", good}, 2, "--type"},
        {{"dump", "--since", "yesterday", good}, 2, "--since"},
        {{"dump", "-n", "-1", good}, 2, "-n"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"check"}, 2, "usage:"},
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
    };
    for (const auto &c : cases) {
        ToolRun r = run_tool(c.args);
        std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
        if (c.err_has.empty())
            EXPECT_EQ(r.err, "") << name;
        else
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << name << ": " << r.err;
    }
}

TEST_F(ToolTest, CheckAndStatsSummaries)
{
    LogBuilder b;
    b.add(7, "AB", "abc", 1, 1700000000123ULL).add(9, "", "x", 2, 1700000001000ULL).add(7, "", "", 3, 1700000002000ULL);
    Bytes file = b.bytes;
    file.insert(file.end(), {'z', 'z', 'z'});
    std::string path = write_log("sum.vbl", file);

    ToolRun check = run_tool({"check", path});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, path + ": 3 records, 1 damaged regions (3 bytes), 2023-11-14T22:13:20.123Z .. "
                                "2023-11-14T22:13:22.000Z\n");

    ToolRun stats = run_tool({"stats", "-o", "json", path});
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(stats.out,
              "{\"type\":7,\"records\":2,\"bytes\":48,\"first_utc\":\"2023-11-14T22:13:20.123Z\",\"last_utc\":\"2023-11-14T22:13:22.000Z\"}\n"
              "{\"type\":9,\"records\":1,\"bytes\":24,\"first_utc\":\"2023-11-14T22:13:21.000Z\",\"last_utc\":\"2023-11-14T22:13:21.000Z\"}\n"
              "{\"total\":true,\"records\":3,\"bytes\":72,\"first_utc\":\"2023-11-14T22:13:20.123Z\",\"last_utc\":\"2023-11-14T22:13:22.000Z\","
              "\"damaged_regions\":1,\"damaged_bytes\":3}\n");
}

// Reads lines from fd until `count` arrived or `ms` milliseconds passed.
std::vector<std::string> read_lines(int fd, size_t count, std::string *pending, int ms = 10000)
{
    std::vector<std::string> got;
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

TEST_F(ToolTest, FollowPrintsNewRecordsAndWaitsForCutOnes)
{
    LogBuilder b;
    for (unsigned i = 0; i < 4; i++)
        b.add(i, "", "rec" + std::to_string(i));
    size_t cut = b.offsets[2] + 9;
    std::string path = write_log("follow.vbl", Bytes(b.bytes.begin(), b.bytes.begin() + static_cast<long>(cut)));

    int out, err;
    pid_t pid = spawn({"dump", "-f", "-o", "json", path}, &out, &err);
    ASSERT_GT(pid, 0);
    std::string pending;
    std::vector<std::string> first = read_lines(out, 2, &pending);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(read_lines(out, 1, &pending, 800).empty()) << "a cut record must not be reported while following";

    int wfd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(wfd, b.bytes.data() + cut, b.bytes.size() - cut), static_cast<ssize_t>(b.bytes.size() - cut));
    close(wfd);
    std::vector<std::string> more = read_lines(out, 2, &pending);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out);
    close(err);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_NE(more[0].find("\"offset\":" + std::to_string(b.offsets[2]) + ","), std::string::npos) << more[0];
    EXPECT_NE(more[1].find("\"data\":\"72656333\""), std::string::npos) << more[1];
}


// ---- Following, cursor files, standard input, output errors ----

// A deadline for what must happen, not a measure of how fast: the tests
// poll the tool's output until it shows what they wait for.
constexpr int kWaitMs = 10000;

void append_file(const std::string &path, const uint8_t *p, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, p, n), static_cast<ssize_t>(n));
    close(fd);
}

// Bytes [from, to) of a log.
Bytes slice(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// Records of type 1, no description, the given payloads. The time stamps
// tell one file from another.
LogBuilder log_of(const std::vector<std::string> &payloads, uint64_t utc = 1700000000000ULL)
{
    LogBuilder b;
    for (size_t i = 0; i < payloads.size(); i++)
        b.add(1, "", payloads[i], 1000 + i, utc + i);
    return b;
}

// A line of `dump -o json` in brief: "@OFFSET PAYLOAD" for a record (the
// payload decoded from hex), "@OFFSET damaged KIND LENGTH" for damage.
std::string brief(const std::string &line)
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

std::vector<std::string> briefs(const std::vector<std::string> &json_lines)
{
    std::vector<std::string> out;
    for (const std::string &l : json_lines)
        out.push_back(brief(l));
    return out;
}

// Where the tool's standard input and output go.
struct Io {
    int in = -1;            // -1: the test's own
    int out = -1;           // -1: a pipe the test reads
    bool close_out = false; // start the tool with standard output closed
};

// A tool process whose output and error are read as they arrive.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string> &args, const Io &io = Io())
    {
        std::vector<std::string> cmd = tool_command();
        cmd.insert(cmd.end(), args.begin(), args.end());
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

    int stop(int sig = SIGTERM)
    {
        if (status_ < 0) {
            kill(pid_, sig);
            reap(0);
        }
        pump(0, [] { return false; }); // what was written before the end
        return status_;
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

using Lines = std::vector<std::string>;

size_t line_count(const std::string &s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST_F(ToolTest, FollowReadsATruncatedFileAgainFromItsStart)
{
    for (const char *mode : {"-f", "-F", "--follow=name"}) {
        SCOPED_TRACE(mode);
        std::string path = write_log(std::string("trunc") + mode + ".vbl", log_of({"a0", "a1", "a2"}).bytes);
        ToolProcess tool({"dump", mode, "-o", "json", path});
        EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 a0", "@24 a1", "@48 a2"}));

        // Copied and truncated by a log rotator; the writer goes on at the
        // new end, below what the tool has read.
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        LogBuilder fresh = log_of({"b0", "b1", "b2"}, 1700000100000ULL);
        append_file(path, fresh.bytes.data(), fresh.lengths[0]);
        EXPECT_EQ(briefs(tool.lines(1)), Lines({"@0 b0"}));
        EXPECT_TRUE(tool.err_has("truncated")) << tool.err();
        append_file(path, fresh.bytes.data() + fresh.offsets[1], fresh.bytes.size() - fresh.offsets[1]);
        EXPECT_EQ(briefs(tool.lines(2)), Lines({"@24 b1", "@48 b2"}));

        tool.stop();
        EXPECT_EQ(tool.rest(), Lines()) << "nothing else, no damage";
        EXPECT_EQ(line_count(tool.err()), 1u) << tool.err();
    }
}

TEST_F(ToolTest, FollowByNameFinishesTheReplacedFileAndReadsTheNewOne)
{
    const struct {
        const char *name;
        bool library; // the writer library switches files, else the test writes them
    } cases[] = {{"files written directly", false}, {"vyrbinlog_setfile", true}};
    const binlog_type type1 = {1, nullptr, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string("rot-") + (c.library ? "lib" : "raw") + ".vbl");
        LogBuilder old = log_of({"a0", "a1", "a2"});
        if (c.library) {
            ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
            ASSERT_EQ(vyrbinlog_push(&type1, "a0", 2), 24);
            ASSERT_EQ(vyrbinlog_push(&type1, "a1", 2), 24);
        } else {
            write_file(path, slice(old.bytes, 0, old.offsets[2]));
        }
        append_file(path, old.bytes.data() + old.offsets[2], 9); // a record cut short
        ToolProcess tool({"dump", "-F", "-o", "json", path});
        EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));

        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        if (c.library) {
            ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
            ASSERT_EQ(vyrbinlog_push(&type1, "b0", 2), 24);
            ASSERT_EQ(vyrbinlog_push(&type1, "b1", 2), 24);
        } else {
            write_file(path, log_of({"b0", "b1"}, 1700000100000ULL).bytes);
        }
        EXPECT_EQ(briefs(tool.lines(3)), Lines({"@48 damaged truncated 9", "@0 b0", "@24 b1"}));
        tool.stop();
        EXPECT_EQ(tool.err(), "");
    }
}

TEST_F(ToolTest, FollowByDescriptorStaysOnTheRenamedFile)
{
    LogBuilder old = log_of({"a0", "a1"});
    std::string path = write_log("fd.vbl", slice(old.bytes, 0, old.offsets[1]));
    ToolProcess tool({"dump", "-f", "-o", "json", path});
    EXPECT_EQ(briefs(tool.lines(1)), Lines({"@0 a0"}));

    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    write_file(path, log_of({"b0"}, 1700000100000ULL).bytes);
    append_file(path + ".1", old.bytes.data() + old.offsets[1], old.lengths[1]);
    EXPECT_EQ(briefs(tool.lines(1)), Lines({"@24 a1"}));
    tool.stop();
    EXPECT_EQ(tool.err(), "");
}

TEST_F(ToolTest, FollowByNameWaitsForTheFileToAppear)
{
    std::string path = dir.file("later.vbl");
    ToolProcess tool({"dump", "-F", "-o", "json", path});
    EXPECT_TRUE(tool.err_has(path + ": No such file or directory; waiting for it")) << tool.err();
    write_file(path, log_of({"a0", "a1"}).bytes);
    EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
    tool.stop();
}

// What the cursor file must hold for offset in the file at path.
std::string cursor_text(const std::string &path, uint64_t offset)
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

std::string text_of(const std::string &path)
{
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

TEST_F(ToolTest, CursorFileResumesRightAfterWhatWasPrinted)
{
    LogBuilder b = log_of({"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"});
    std::string path = write_log("cur.vbl", slice(b.bytes, 0, b.offsets[3]));
    std::string cur = dir.file("cur.cursor");
    auto dump = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"dump", "-o", "json", "--cursor-file", cur};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path);
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.err, "");
        return r;
    };

    ToolRun r = dump({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@0 r0", "@24 r1", "@48 r2"}));
    EXPECT_EQ(text_of(cur), cursor_text(path, 72));

    append_file(path, b.bytes.data() + b.offsets[3], b.offsets[5] - b.offsets[3]);
    EXPECT_EQ(briefs(lines(dump({}).out)), Lines({"@72 r3", "@96 r4"}));
    r = dump({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    // Filters apply to what follows the cursor.
    append_file(path, b.bytes.data() + b.offsets[5], b.offsets[7] - b.offsets[5]);
    EXPECT_EQ(briefs(lines(dump({"-n", "1"}).out)), Lines({"@144 r6"}));
    EXPECT_EQ(text_of(cur), cursor_text(path, 168));

    // A record still being written is shown as damage, but the cursor stays
    // before it, so the next run reads it whole.
    append_file(path, b.bytes.data() + b.offsets[7], 9);
    r = dump({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@168 damaged truncated 9"}));
    EXPECT_EQ(text_of(cur), cursor_text(path, 168));
    append_file(path, b.bytes.data() + b.offsets[7] + 9, b.lengths[7] - 9);
    r = dump({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@168 r7"}));
}

TEST_F(ToolTest, CursorOfAnotherFileReadsFromTheStart)
{
    LogBuilder first = log_of({"a0", "a1", "a2"});
    LogBuilder later = log_of({"b0", "b1", "b2", "b3", "b4"}, 1700000100000ULL);
    const struct {
        const char *name;
        Bytes now; // the file's content at the second run
        std::function<void(const std::string &log, const std::string &cur, const Bytes &now)> change;
        const char *says;
    } cases[] = {
        {"replaced by a new file", later.bytes,
         [](const std::string &log, const std::string &, const Bytes &now) {
             write_file(log + ".new", now);
             ASSERT_EQ(rename((log + ".new").c_str(), log.c_str()), 0);
         },
         "not the file of cursor"},
        {"truncated and written again, shorter", slice(later.bytes, 0, later.offsets[1]),
         [](const std::string &log, const std::string &, const Bytes &now) { write_file(log, now); },
         "shorter than the offset in cursor"},
        {"truncated and written again, longer", later.bytes,
         [](const std::string &log, const std::string &, const Bytes &now) { write_file(log, now); },
         "not the file of cursor"},
        {"empty cursor file", first.bytes,
         [](const std::string &, const std::string &cur, const Bytes &) { write_file(cur, {}); },
         "cursor file is empty"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = write_log("other" + std::to_string(n) + ".vbl", first.bytes);
        std::string cur = dir.file("other" + std::to_string(n++) + ".cursor");
        ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, log});
        ASSERT_EQ(briefs(lines(r.out)), Lines({"@0 a0", "@24 a1", "@48 a2"}));

        c.change(log, cur, c.now);
        r = run_tool({"dump", "-o", "json", "--cursor-file", cur, log});
        EXPECT_EQ(r.status, 0);
        Lines want;
        for (size_t i = 0, off = 0; off < c.now.size(); off += 24, i++)
            want.push_back("@" + std::to_string(off) + " " + (c.now == first.bytes ? "a" : "b") + std::to_string(i));
        EXPECT_EQ(briefs(lines(r.out)), want);
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("from the start"), std::string::npos) << r.err;
        EXPECT_EQ(text_of(cur), cursor_text(log, c.now.size()));
    }
}

TEST_F(ToolTest, MalformedCursorFileIsAnError)
{
    std::string log = write_log("m.vbl", log_of({"a0"}).bytes);
    std::string cur = dir.file("m.cursor");
    const char *bad[] = {
        "not a cursor\n",
        "vyrbinlog-cursor 2\ndev 1\nino 2\noffset 0\nhead\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 0\n",
        "vyrbinlog-cursor 1\ndev x\nino 2\noffset 0\nhead\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 99999999999999999999999\nhead\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 4\nhead 56\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 1\nhead zz\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 0\nhead\nmore\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 0\nhead",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        write_file(cur, Bytes(text, text + strlen(text)));
        ToolRun r = run_tool({"dump", "--cursor-file", cur, log});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vyrbinlog: " + cur + ": not a cursor file\n");
    }
    ToolRun r = run_tool({"dump", "--cursor-file", cur, "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--cursor-file needs a named FILE"), std::string::npos) << r.err;
}

TEST_F(ToolTest, KilledFollowerRepeatsRecordsButNeverSkipsOne)
{
    constexpr size_t kRecords = 400;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < kRecords; i++)
        payloads.push_back("k" + std::to_string(1000 + i));
    LogBuilder b = log_of(payloads);
    std::string path = write_log("kill.vbl", slice(b.bytes, 0, b.offsets[10]));
    std::string cur = dir.file("kill.cursor");
    Lines all;
    for (size_t i = 0; i < kRecords; i++)
        all.push_back("@" + std::to_string(b.offsets[i]) + " " + payloads[i]);

    Lines first;
    {
        ToolProcess tool({"dump", "-F", "-o", "json", "--cursor-file", cur, path});
        first = briefs(tool.lines(10));
        // Killed in the middle of a stream of records.
        for (size_t i = 10; i < kRecords; i++) {
            append_file(path, b.bytes.data() + b.offsets[i], b.lengths[i]);
            if (i == kRecords / 2) {
                for (const std::string &l : briefs(tool.lines(1)))
                    first.push_back(l);
                tool.stop(SIGKILL);
                for (const std::string &l : briefs(tool.rest()))
                    first.push_back(l);
            }
        }
    }
    ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 0) << r.err;
    Lines second = briefs(lines(r.out));

    ASSERT_LE(first.size(), kRecords);
    EXPECT_EQ(first, Lines(all.begin(), all.begin() + static_cast<long>(first.size())));
    ASSERT_LE(second.size(), kRecords);
    size_t resumed = kRecords - second.size();
    EXPECT_EQ(second, Lines(all.begin() + static_cast<long>(resumed), all.end()));
    EXPECT_LE(resumed, first.size()) << "records after the last recorded point were skipped";
}

TEST_F(ToolTest, CursorFollowsTheFileAtTheName)
{
    std::string path = write_log("name.vbl", log_of({"a0", "a1"}).bytes);
    std::string cur = dir.file("name.cursor");
    ToolProcess tool({"dump", "-F", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    write_file(path, log_of({"b0", "b1", "b2"}, 1700000100000ULL).bytes);
    EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 b0", "@24 b1", "@48 b2"}));

    // The cursor is recorded after the output, so it may lag the lines.
    std::string want = cursor_text(path, 72);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (text_of(cur) != want && std::chrono::steady_clock::now() < deadline)
        tool.lines(1, 20);
    EXPECT_EQ(text_of(cur), want);
    tool.stop();

    ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Runs the tool to its end with standard input from a pipe holding input.
ToolRun run_with_input(const std::vector<std::string> &args, const Bytes &input)
{
    ToolRun r;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0 || write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    close(p[1]);
    Io io;
    io.in = p[0];
    ToolProcess tool(args, io);
    close(p[0]);
    r.status = tool.wait_exit();
    for (const std::string &l : tool.rest())
        r.out += l + "\n";
    r.err = tool.err();
    return r;
}

TEST_F(ToolTest, DashReadsStandardInput)
{
    LogBuilder b = log_of({"s0", "s1", "s2"});
    Bytes cut = slice(b.bytes, 0, b.offsets[2] + 5);
    std::string path = write_log("stdin.vbl", cut);
    const std::vector<std::string> commands[] = {
        {"dump"}, {"dump", "-o", "json", "-n", "1"}, {"dump", "-f"}, {"dump", "-F"}, {"check"}, {"stats", "-o", "json"},
    };
    for (const auto &cmd : commands) {
        SCOPED_TRACE(testing::PrintToString(cmd));
        // Following standard input reads it to its end, as a plain dump would.
        std::vector<std::string> by_name;
        std::copy_if(cmd.begin(), cmd.end(), std::back_inserter(by_name),
                     [](const std::string &a) { return a != "-f" && a != "-F"; });
        by_name.push_back(path);
        std::vector<std::string> by_stdin = cmd;
        by_stdin.push_back("-");
        ToolRun want = run_tool(by_name);
        ToolRun got = run_with_input(by_stdin, cut);
        std::string out = want.out;
        if (cmd[0] == "check")
            out.replace(0, path.size(), "-");
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(want.status, 1);
        EXPECT_EQ(got.out, out);
        EXPECT_EQ(got.err, "");
    }
}

TEST_F(ToolTest, FailedOutputEndsTheRun)
{
    LogBuilder b = log_of({"o0", "o1"});
    std::string good = write_log("out.vbl", b.bytes);
    std::string bad = write_log("outbad.vbl", slice(b.bytes, 0, b.offsets[1] + 3));
    const std::vector<std::string> commands[] = {
        {"dump", good}, {"dump", "-o", "json", bad}, {"dump", "-f", good}, {"dump", "-F", good},
        {"check", good}, {"check", bad, good},     {"stats", bad},       {"--help"},
    };
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (const auto &cmd : commands) {
        SCOPED_TRACE(testing::PrintToString(cmd));
        Io to_full;
        to_full.out = full;
        ToolProcess on_full(cmd, to_full);
        EXPECT_EQ(on_full.wait_exit(), 2);
        EXPECT_EQ(on_full.err(), "vyrbinlog: write error: No space left on device\n");

        Io closed;
        closed.close_out = true;
        ToolProcess on_closed(cmd, closed);
        EXPECT_EQ(on_closed.wait_exit(), 2);
        EXPECT_EQ(on_closed.err(), "vyrbinlog: write error: Bad file descriptor\n");

        // A pipe whose reader has gone: quiet, with the status the run had.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        close(p[0]);
        Io to_pipe;
        to_pipe.out = p[1];
        ToolProcess on_pipe(cmd, to_pipe);
        close(p[1]);
        bool damaged = std::find(cmd.begin(), cmd.end(), bad) != cmd.end();
        EXPECT_EQ(on_pipe.wait_exit(), damaged ? 1 : 0);
        EXPECT_EQ(on_pipe.err(), "");
    }
    close(full);
}

TEST_F(ToolTest, FollowerEndsWhenTheReaderOfItsOutputGoes)
{
    for (const char *mode : {"-f", "-F"}) {
        SCOPED_TRACE(mode);
        std::string path = write_log(std::string("gone") + mode + ".vbl", log_of({"g0"}).bytes);
        ToolProcess tool({"dump", mode, path});
        EXPECT_EQ(tool.lines(1).size(), 1u);
        tool.close_out();
        EXPECT_EQ(tool.wait_exit(), 0) << "an idle follower notices";
        EXPECT_EQ(tool.err(), "");
    }
}

} // namespace
} // namespace vyrtest
