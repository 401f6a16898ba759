// dump -F and --cursor-file where the log's directory holds what a rotator
// would not make: one file under two rotated names (hard links), which
// anyone who may write the directory can make.
#include "log_fixture.h"
#include "test_util.h"
#include "tool_process.h"
#include "tool_run.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vyrtest {
namespace {

class FollowSeamsTest : public ToolFixture {};

const std::string kShortSettle = "VYRBINLOG_SETTLE_MS=0";

// The log's files after its first file a was read: a at path.3, b at path.2
// and also (a hard link) at path.1, c at the name. A directory lists the
// two names of b in an order of its own, so several logs of other names
// are tried. b is the file written after a, and nothing is written after b
// but c: each is read once, b not again through its other name.
struct LinkedRotation {
    LogBuilder a = log_of({"a0", "a1"});
    LogBuilder b = log_of({"b0", "b1"}, 1700000100000ULL);
    LogBuilder c = log_of({"c0"}, 1700000200000ULL);

    void rotate(const std::string &path) const
    {
        ASSERT_EQ(rename(path.c_str(), (path + ".3").c_str()), 0);
        write_file(path + ".2", b.bytes);
        ASSERT_EQ(link((path + ".2").c_str(), (path + ".1").c_str()), 0);
        write_file(path, c.bytes);
    }
};

const char *const kNames[] = {"app.vbl", "log", "x.vbl", "device.log", "b", "messages.vbl"};

}

TEST_F(FollowSeamsTest, FollowerReadsAFileUnderTwoRotatedNamesOnce)
{
    LinkedRotation f;
    for (const char *name : kNames) {
        SCOPED_TRACE(name);
        std::string path = write_log(std::string("f-") + name, f.a.bytes);
        Io io;
        io.env = {kShortSettle};
        ToolProcess tool({"dump", "-F", "-o", "json", path}, io);
        ASSERT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
        ASSERT_TRUE(tool.send(SIGSTOP));
        f.rotate(path);
        ASSERT_TRUE(tool.send(SIGCONT));
        EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 b0", "@24 b1", "@0 c0"}));
        ASSERT_TRUE(tool.holds(path));
        tool.stop();
        EXPECT_EQ(briefs(tool.rest()), Lines());
        EXPECT_EQ(tool.err(), "");
    }
}

TEST_F(FollowSeamsTest, CursorRestartReadsAFileUnderTwoRotatedNamesOnce)
{
    LinkedRotation f;
    for (const char *name : kNames) {
        SCOPED_TRACE(name);
        std::string path = write_log(std::string("c-") + name, f.a.bytes);
        std::string cur = dir.file(std::string("cursor-") + name);
        ASSERT_EQ(run_tool({"dump", "--cursor-file", cur, path}).status, 0);
        f.rotate(path);
        ToolProcess tool({"dump", "-o", "json", "--cursor-file", cur, path});
        EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 b0", "@24 b1", "@0 c0"}));
        EXPECT_EQ(tool.wait_exit(), 0);
        EXPECT_EQ(briefs(tool.rest()), Lines());
        EXPECT_EQ(tool.err(), "");
    }
}

} // namespace vyrtest
