// The vyrbinlog command-line tool run as a real process: exit codes, formats,
// filters and following a growing file.
#include "log_fixture.h"
#include "test_util.h"

#include <csignal>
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

} // namespace
} // namespace vyrtest
