// dump -f, -F and --cursor-file run as real processes over files that hold
// records cut by a crash, files rotated while no follower ran, cursor paths
// that are not plain files, cursors shared by two runs, and pipes and FIFOs.
#include "log_fixture.h"
#include "test_util.h"
#include "tool_process.h"
#include "tool_run.h"

#include <vyrbinlog/rotate.h>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vyrtest {
namespace {

class ToolFollowTest : public ToolFixture {};

// The settling time after which a follower decides a record still cut as a
// plain read does, made short so that the tests need not wait for it.
const std::string kShortSettle = "VYRBINLOG_SETTLE_MS=0";

// A record, then one whose header claims 1000 payload bytes of which 100
// were written before a power cut, then two records written after the
// restart: the torn record's claimed end lies beyond the end of the file.
struct TornLog {
    LogBuilder whole;   // the four records as they were meant to be
    Bytes bytes;        // the file
    size_t torn_at = 0; // where the torn record starts
    size_t torn_len = 0;

    TornLog()
    {
        whole.add(1, "", "before", 1000, 1700000000000ULL);
        whole.add(1, "", std::string(1000, 'x'), 1001, 1700000000001ULL);
        whole.add(1, "", "after0", 50, 1700000100000ULL);
        whole.add(1, "", "after1", 51, 1700000100001ULL);
        torn_at = whole.offsets[1];
        torn_len = 20 + 100;
        bytes = slice(whole.bytes, 0, torn_at + torn_len);
        Bytes later = slice(whole.bytes, whole.offsets[2], whole.bytes.size());
        bytes.insert(bytes.end(), later.begin(), later.end());
    }
};

// Reads the tool's output until the file at path holds want, or for
// kWaitMs; whether it does.
bool wait_for_text(ToolProcess &tool, const std::string &path, const std::string &want)
{
    for (int i = 0; i < kWaitMs / 20 && text_of(path) != want; i++)
        tool.lines(1, 20);
    return text_of(path) == want;
}

// What a run says when its cursor's file is not found.
std::string cursor_gone(const std::string &path, const std::string &cur)
{
    return "vyrbinlog: " + path + ": not the file of cursor " + cur +
           ", which is not found beside it (records after the cursor may be missing); reading every file of the log "
           "still there, oldest first\n";
}

Lines plain_dump(const std::string &path)
{
    ToolRun r = run_tool({"dump", "-o", "json", path});
    EXPECT_EQ(r.status, 1) << r.err;
    return briefs(lines(r.out));
}

TEST_F(ToolFollowTest, FollowerDecidesARecordCutByACrashAsAPlainRead)
{
    TornLog t;
    std::string path = write_log("torn.vbl", t.bytes);
    Lines want = plain_dump(path);
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(want[1], "@" + std::to_string(t.torn_at) + " damaged garbage " + std::to_string(t.torn_len));

    const struct {
        const char *how;
        std::vector<std::string> env;
    } cases[] = {
        {"-f", {kShortSettle}},
        {"-F", {kShortSettle}},
        {"-F", {"VYRBINLOG_SETTLE_MS"}}, // the default settling time
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.env[0] == kShortSettle ? " short" : " default"));
        Io io;
        io.env = c.env;
        ToolProcess tool({"dump", c.how, "-o", "json", path}, io);
        EXPECT_EQ(briefs(tool.lines(4)), want);
        EXPECT_EQ(tool.stop(), 128 + SIGTERM);
        EXPECT_EQ(tool.err(), "");
    }
}

TEST_F(ToolFollowTest, LastRecordsOfAFollowedFileCountPastATornRecord)
{
    TornLog t;
    std::string path = write_log("last.vbl", t.bytes);
    for (const char *how : {"-f", "-F"}) {
        SCOPED_TRACE(how);
        ToolProcess tool({"dump", how, "-n", "2", "-o", "json", path});
        Lines records;
        for (int i = 0; i < 4 && records.size() < 2; i++)
            for (const std::string &l : briefs(tool.lines(1)))
                if (l.find(" damaged ") == std::string::npos)
                    records.push_back(l);
        size_t after0 = t.torn_at + t.torn_len;
        EXPECT_EQ(records, Lines({"@" + std::to_string(after0) + " after0",
                                  "@" + std::to_string(after0 + t.whole.lengths[2]) + " after1"}));
        tool.stop();
    }
}

TEST_F(ToolFollowTest, FollowerDecidesATornRecordOnceBytesFollowIt)
{
    TornLog t;
    size_t restart = t.torn_at + t.torn_len;
    std::string path = write_log("grow.vbl", slice(t.bytes, 0, restart));
    Io io;
    io.env = {kShortSettle};
    ToolProcess tool({"dump", "-f", "-o", "json", path}, io);
    EXPECT_EQ(briefs(tool.lines(1)), Lines({"@0 before"}));
    // Records written after the restart, one write each, as the library does.
    for (size_t i = 2; i < 4; i++)
        append_file(path, t.whole.bytes.data() + t.whole.offsets[i], t.whole.lengths[i]);
    Lines want = plain_dump(path);
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(briefs(tool.lines(3)), Lines(want.begin() + 1, want.end()));
    tool.stop();
}

TEST_F(ToolFollowTest, CursorPassesTheDamageItPrinted)
{
    TornLog t;
    std::string path = write_log("torn.vbl", t.bytes);
    std::string cur = dir.file("torn.cursor");
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "-F" : "plain");
        ASSERT_EQ(unlink(cur.c_str()) == 0 || errno == ENOENT, true);
        std::vector<std::string> args = {"dump", "-o", "json", "--cursor-file", cur, path};
        if (follow)
            args.insert(args.begin() + 1, "-F");
        Io io;
        io.env = {kShortSettle};
        ToolProcess tool(args, io);
        EXPECT_EQ(briefs(tool.lines(4)), plain_dump(path));
        if (follow) {
            (void)wait_for_text(tool, cur, cursor_text(path, t.bytes.size()));
            tool.stop();
        } else {
            EXPECT_EQ(tool.wait_exit(), 1);
        }
        EXPECT_EQ(text_of(cur), cursor_text(path, t.bytes.size()));
        ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path}, Start{{kShortSettle}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ToolFollowTest, CursorInARotatedFileFinishesItThenReadsTheNewOne)
{
    LogBuilder old = log_of({"a0", "a1", "a2", "a3"});
    LogBuilder now = log_of({"b0", "b1"}, 1700000100000ULL);
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "-F" : "plain");
        std::string sub = dir.file(follow ? "f" : "p");
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        std::string path = sub + "/app.vbl";
        std::string cur = sub + "/app.cursor";
        write_file(path, slice(old.bytes, 0, old.offsets[2]));
        ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
        ASSERT_EQ(briefs(lines(r.out)), Lines({"@0 a0", "@24 a1"}));
        // While no follower runs: more records, then a rotation, and a
        // file that is not the old one although its name begins alike.
        append_file(path, old.bytes.data() + old.offsets[2], old.bytes.size() - old.offsets[2]);
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        write_file(path + ".2", old.bytes);
        write_file(path, now.bytes);

        std::vector<std::string> args = {"dump", "-o", "json", "--cursor-file", cur, path};
        if (follow)
            args.insert(args.begin() + 1, "-F");
        ToolProcess tool(args);
        EXPECT_EQ(briefs(tool.lines(4)), Lines({"@48 a2", "@72 a3", "@0 b0", "@24 b1"}));
        std::string want = cursor_text(path, now.bytes.size());
        if (follow) {
            (void)wait_for_text(tool, cur, want);
            tool.stop();
        } else {
            EXPECT_EQ(tool.wait_exit(), 0);
        }
        EXPECT_EQ(tool.err(), "");
        EXPECT_EQ(text_of(cur), want);
    }
}

// Numbered rotation as vyrbinlog_rotate and logrotate make it: path.1 moves
// to path.2, path to path.1, and a new file takes the name.
void rotate_numbered(const std::string &path, const Bytes &new_file)
{
    ASSERT_EQ(rename((path + ".1").c_str(), (path + ".2").c_str()) == 0 || errno == ENOENT, true);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    write_file(path, new_file);
}

// Three files of a log: a (the first at the name), b, c; after two
// rotations they are path.2, path.1 and path.
struct ThreeFiles {
    LogBuilder a = log_of({"a0", "a1"});
    LogBuilder b = log_of({"b0", "b1"}, 1700000100000ULL);
    LogBuilder c = log_of({"c0"}, 1700000200000ULL);
};

// logrotate's dateext: path moves to path-DATE, and a new file takes the
// name.
void rotate_dated(const std::string &path, const char *date, const Bytes &new_file)
{
    ASSERT_EQ(rename(path.c_str(), (path + "-" + date).c_str()), 0);
    write_file(path, new_file);
}

TEST_F(ToolFollowTest, FollowerBehindByTwoRotationsReadsTheFileInBetween)
{
    ThreeFiles f;
    const struct {
        const char *how;
        bool gzip; // b, at path.1, is compressed before the follower looks
    } cases[] = {{"numbered", false}, {"dateext", false}, {"compressed", true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.how);
        if (k.gzip)
            SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
        std::string path = write_log(std::string(k.how) + ".vbl", f.a.bytes);
        ToolProcess tool({"dump", "-F", "-o", "json", path});
        ASSERT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
        // The follower, stopped, sees the name only after both rotations:
        // the file at the name then is c, and b is at path.1 (or the later
        // date).
        ASSERT_TRUE(tool.send(SIGSTOP));
        if (std::string(k.how) == "dateext") {
            rotate_dated(path, "20261222", f.b.bytes);
            rotate_dated(path, "20261223", f.c.bytes);
        } else {
            rotate_numbered(path, f.b.bytes);
            rotate_numbered(path, f.c.bytes);
        }
        if (k.gzip)
            shell("gzip " + sh_word(path + ".1"));
        ASSERT_TRUE(tool.send(SIGCONT));
        if (k.gzip) {
            // A follower reads plain files only: it says what it passed over.
            EXPECT_EQ(briefs(tool.lines(1)), Lines({"@0 c0"}));
            tool.stop();
            EXPECT_EQ(tool.err(), "vyrbinlog: " + path +
                                      ".1.gz: compressed, which a follower does not read; passed over (records in it "
                                      "may be missing)\n");
        } else {
            EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 b0", "@24 b1", "@0 c0"}));
            tool.stop();
            EXPECT_EQ(tool.err(), "");
        }
    }
}

// The same after a restart from a cursor: the run finishes the cursor's
// file, now path.2, then reads b at path.1, then the file at the name.
TEST_F(ToolFollowTest, CursorTwoRotationsBehindReadsTheFileInBetween)
{
    ThreeFiles f;
    std::string path = write_log("app.vbl", f.a.bytes);
    std::string cur = dir.file("app.cursor");
    ASSERT_EQ(run_tool({"dump", "--cursor-file", cur, path}).status, 0);
    rotate_numbered(path, f.b.bytes);
    rotate_numbered(path, f.c.bytes);
    ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@0 b0", "@24 b1", "@0 c0"}));
    EXPECT_EQ(r.err, "");
}

// A restart from a cursor taken at the end of a's records, after what
// happened while no run was going: the records after the cursor, from every
// file of the log still there, oldest first.
TEST_F(ToolFollowTest, CursorRestartReadsEveryRotatedFileAfterItsOwn)
{
    LogBuilder a = log_of({"a0", "a1", "a2"});
    LogBuilder b = log_of({"b0", "b1"}, 1700000100000ULL);
    LogBuilder c = log_of({"c0"}, 1700000200000ULL);
    LogBuilder d = log_of({"d0"}, 1700000300000ULL);
    const struct Case {
        const char *what;
        bool gzip;
        bool rotated_twice; // a2 added, then b and c rotated in, before meanwhile
        std::function<void(const std::string &path)> meanwhile;
        Lines want;
        bool gone; // the not-found message, and the file at the name from its start
    } cases[] = {
        {"no rotation, more records", false, false,
         [&](const std::string &p) { append_file(p, a.bytes.data() + a.offsets[2], a.bytes.size() - a.offsets[2]); },
         {"@48 a2"}, false},
        {"three rotations", false, true,
         [&](const std::string &p) {
             ASSERT_EQ(rename((p + ".2").c_str(), (p + ".3").c_str()), 0);
             rotate_numbered(p, d.bytes);
         },
         {"@48 a2", "@0 b0", "@24 b1", "@0 c0", "@0 d0"}, false},
        {"dateext names", false, true,
         [&](const std::string &p) {
             // The same history under logrotate's dateext names.
             ASSERT_EQ(rename((p + ".2").c_str(), (p + "-20261222").c_str()), 0);
             ASSERT_EQ(rename((p + ".1").c_str(), (p + "-20261223").c_str()), 0);
         },
         {"@48 a2", "@0 b0", "@24 b1", "@0 c0"}, false},
        {"its file gone beyond keep", false, true,
         [&](const std::string &p) {
             // Removed after d is written, which so cannot get its inode.
             // The files still there were all written after it.
             ASSERT_EQ(rename((p + ".2").c_str(), (p + ".3").c_str()), 0);
             rotate_numbered(p, d.bytes);
             ASSERT_EQ(unlink((p + ".3").c_str()), 0);
         },
         {"@0 b0", "@24 b1", "@0 c0", "@0 d0"}, true},
        // logrotate's compress without delaycompress, in a set whose older
        // files were left plain.
        {"compressed in between", true, true,
         [&](const std::string &p) { shell("gzip " + sh_word(p + ".1")); },
         {"@48 a2", "@0 b0", "@24 b1", "@0 c0"}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.gzip)
            SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
        std::string sub = dir.file(std::to_string(&k - cases));
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        std::string path = sub + "/app.vbl";
        std::string cur = sub + "/app.cursor";
        write_file(path, slice(a.bytes, 0, a.offsets[2]));
        ASSERT_EQ(run_tool({"dump", "--cursor-file", cur, path}).status, 0);
        if (k.rotated_twice) {
            append_file(path, a.bytes.data() + a.offsets[2], a.bytes.size() - a.offsets[2]);
            rotate_numbered(path, b.bytes);
            rotate_numbered(path, c.bytes);
        }
        k.meanwhile(path);
        ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(briefs(lines(r.out)), k.want);
        EXPECT_EQ(r.err, k.gone ? cursor_gone(path, cur) : "");
        // Done: the cursor is at the end of the file at the name, and a
        // run now prints nothing.
        r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// logrotate's compress without delaycompress while no run was going: the
// cursor's file, rotated twice, is now app.vbl.2.gz, beside an older
// compressed file. The run tells it by its first bytes decompressed:
// without -F it reads it on from the cursor, then the files after it; a
// follower, which reads plain files only, passes over it with a line and
// goes on with the next file. The older file is not read again.
TEST_F(ToolFollowTest, CursorInAFileCompressedSinceIsFoundByItsFirstBytes)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
    ThreeFiles f;
    LogBuilder a = log_of({"a0", "a1", "a2"});
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "-F" : "plain");
        std::string sub = dir.file(follow ? "F" : "p");
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        std::string path = sub + "/app.vbl";
        std::string cur = sub + "/app.cursor";
        write_file(path + ".2", log_of({"z0"}, 1600000000000ULL).bytes); // older than a
        shell("gzip " + sh_word(path + ".2"));
        write_file(path, slice(a.bytes, 0, a.offsets[2]));
        ASSERT_EQ(run_tool({"dump", "--cursor-file", cur, path}).status, 0);
        append_file(path, a.bytes.data() + a.offsets[2], a.bytes.size() - a.offsets[2]);
        ASSERT_EQ(rename((path + ".2.gz").c_str(), (path + ".3.gz").c_str()), 0);
        rotate_numbered(path, f.b.bytes);
        rotate_numbered(path, f.c.bytes);
        shell("gzip " + sh_word(path + ".2"));
        if (follow) {
            ToolProcess tool({"dump", "-F", "-o", "json", "--cursor-file", cur, path});
            EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 b0", "@24 b1", "@0 c0"}));
            (void)wait_for_text(tool, cur, cursor_text(path, f.c.bytes.size()));
            tool.stop();
            EXPECT_EQ(tool.rest(), Lines());
            EXPECT_EQ(tool.err(), "vyrbinlog: " + path +
                                      ".2.gz: compressed, which a follower does not read; passed over (records in it "
                                      "may be missing)\n");
        } else {
            ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(briefs(lines(r.out)), Lines({"@48 a2", "@0 b0", "@24 b1", "@0 c0"}));
            EXPECT_EQ(r.err, "");
        }
        ToolRun again = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, "");
    }
}

// logrotate's copytruncate while the follower is held up (a slow
// collector): by the time it looks, the writer has filled the truncated
// file past the offset it had read to, so the file is not shorter; its
// first bytes tell that it was written again.
TEST_F(ToolFollowTest, FollowerFindsATruncatedFileThatOutgrewItsOffset)
{
    for (const char *mode : {"-f", "-F"}) {
        SCOPED_TRACE(mode);
        std::string path = write_log(std::string("ct") + mode + ".vbl", log_of({"a0", "a1"}).bytes);
        ToolProcess tool({"dump", mode, "-o", "json", path});
        ASSERT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
        ASSERT_TRUE(tool.send(SIGSTOP));
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        LogBuilder again = log_of({"b0", "b1", "b2"}, 1700000100000ULL);
        append_file(path, again.bytes.data(), again.bytes.size());
        ASSERT_TRUE(tool.send(SIGCONT));
        EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 b0", "@24 b1", "@48 b2"}));
        tool.stop();
        EXPECT_EQ(tool.rest(), Lines()) << "nothing else, no damage";
        EXPECT_EQ(tool.err(), "vyrbinlog: " + path + ": file truncated; reading it again from the start\n");
    }
}

// A FIFO put at the followed name, at the start or after a rotation, is
// passed over with a line saying so, never opened so that it waits for a
// writer; the regular file put back at the name is then read.
TEST_F(ToolFollowTest, FollowerPassesOverAFifoAtTheName)
{
    LogBuilder a = log_of({"a0"});
    LogBuilder b = log_of({"b0", "b1"}, 1700000100000ULL);
    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "at the start" : "after a rotation");
        std::string path = dir.file(at_start ? "start.vbl" : "rotated.vbl");
        if (at_start)
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else
            write_file(path, a.bytes);
        Io io;
        io.env = {kShortSettle};
        ToolProcess tool({"dump", "-F", "-o", "json", path}, io);
        if (!at_start) {
            ASSERT_EQ(briefs(tool.lines(1)), Lines({"@0 a0"}));
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        }
        std::string said = "vyrbinlog: " + path + ": a FIFO, not a regular file; passed over until one is at the name\n";
        EXPECT_TRUE(tool.err_has(said)) << tool.err();
        ASSERT_EQ(unlink(path.c_str()), 0);
        write_file(path, b.bytes);
        EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 b0", "@24 b1"}));
        tool.stop();
        EXPECT_EQ(tool.err(), said);
    }
}

// logrotate's create and a signal: the file is renamed and a new empty one
// made at the name, and the application writes on to the renamed file until
// it has selected the new one. The follower reads those records, also when
// it is restarted from its cursor meanwhile, and then the new file.
TEST_F(ToolFollowTest, FollowerReadsTheRenamedFileUntilTheApplicationReopens)
{
    LogBuilder a = log_of({"a0", "a1", "a2", "a3"});
    LogBuilder b = log_of({"b0"}, 1700000100000ULL);
    std::string path = write_log("app.vbl", slice(a.bytes, 0, a.offsets[1]));
    std::string old = path + ".1";
    std::string cur = dir.file("app.cursor");
    auto append_a = [&](size_t i) { append_file(old, a.bytes.data() + a.offsets[i], a.lengths[i]); };
    Io io;
    io.env = {kShortSettle};
    std::vector<std::string> args = {"dump", "-F", "-o", "json", "--cursor-file", cur, path};
    auto tool = std::make_unique<ToolProcess>(args, io);
    ASSERT_EQ(briefs(tool->lines(1)), Lines({"@0 a0"}));
    ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
    write_file(path, {});
    ASSERT_TRUE(tool->holds(path)) << "the follower has seen the new file";
    append_a(1);
    EXPECT_EQ(briefs(tool->lines(1)), Lines({"@24 a1"}));
    // Killed in the middle, once its cursor is past a1 (else it prints a1
    // again), and started again from its cursor, in a1's file.
    ASSERT_TRUE(wait_for_text(*tool, cur, cursor_text(old, a.offsets[2])));
    tool->stop(SIGKILL);
    append_a(2);
    tool = std::make_unique<ToolProcess>(args, io);
    EXPECT_EQ(briefs(tool->lines(1)), Lines({"@48 a2"}));
    ASSERT_TRUE(tool->holds(path));
    append_a(3);
    EXPECT_EQ(briefs(tool->lines(1)), Lines({"@72 a3"}));
    // The application selects the new file.
    append_file(path, b.bytes.data(), b.bytes.size());
    EXPECT_EQ(briefs(tool->lines(1)), Lines({"@0 b0"}));
    std::string want = cursor_text(path, b.bytes.size());
    (void)wait_for_text(*tool, cur, want);
    tool->stop();
    EXPECT_EQ(tool->rest(), Lines());
    EXPECT_EQ(tool->err(), "");
    EXPECT_EQ(text_of(cur), want);
}

// The line a follower prints for a rotated file it may not read.
std::string not_read(const std::string &name)
{
    return "vyrbinlog: " + name + ": rotated file not read: " + strerror(EACCES) + " (records in it may be missing)\n";
}

// A follower run by a user who may read the directory and the files at the
// name but not one rotated file (mode 0600, another owner's): it passes over
// that file with a line naming it and goes on with the next one, whichever
// way it came to the file: behind by two rotations, started before the
// first file was made, or restarted from a cursor two rotations behind.
TEST_F(ToolFollowTest, RotatedFileThatMayNotBeReadIsPassedOverWithALine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the follower as another user";
    const uid_t nobody = 65534;
    ThreeFiles f;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // A file only root may read.
    auto write_private = [](const std::string &path, const Bytes &bytes) {
        write_file(path, bytes);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    };
    Io as_nobody;
    as_nobody.uid = nobody;

    {
        SCOPED_TRACE("behind by two rotations");
        std::string path = write_log("behind.vbl", f.a.bytes);
        ToolProcess tool({"dump", "-F", "-o", "json", path}, as_nobody);
        ASSERT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
        ASSERT_TRUE(tool.send(SIGSTOP));
        rotate_numbered(path, f.b.bytes);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0); // b, soon at path.1
        rotate_numbered(path, f.c.bytes);
        ASSERT_TRUE(tool.send(SIGCONT));
        EXPECT_EQ(briefs(tool.lines(1)), Lines({"@0 c0"}));
        tool.stop();
        EXPECT_EQ(tool.err(), not_read(path + ".1"));
    }
    {
        SCOPED_TRACE("started before the first file");
        std::string path = dir.file("first.vbl");
        ToolProcess tool({"dump", "-F", "-o", "json", path}, as_nobody);
        ASSERT_TRUE(tool.err_has("waiting for it"));
        ASSERT_TRUE(tool.send(SIGSTOP));
        write_private(path, f.a.bytes);
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        write_file(path, f.b.bytes);
        ASSERT_TRUE(tool.send(SIGCONT));
        EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 b0", "@24 b1"}));
        tool.stop();
        EXPECT_EQ(tool.err(), "vyrbinlog: " + path + ": " + strerror(ENOENT) + "; waiting for it\n" +
                                  not_read(path + ".1"));
    }
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "cursor, -F" : "cursor");
        // The cursor's directory is the follower's own.
        std::string sub = dir.file(follow ? "cf" : "cp");
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        ASSERT_EQ(chown(sub.c_str(), nobody, nobody), 0);
        std::string path = sub + "/app.vbl";
        std::string cur = sub + "/app.cursor";
        write_file(path, f.a.bytes);
        {
            ToolProcess first({"dump", "--cursor-file", cur, path}, as_nobody);
            ASSERT_EQ(first.wait_exit(), 0) << first.err();
        }
        rotate_numbered(path, f.b.bytes);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        rotate_numbered(path, f.c.bytes);
        std::vector<std::string> args = {"dump", "-o", "json", "--cursor-file", cur, path};
        if (follow)
            args.insert(args.begin() + 1, "-F");
        ToolProcess tool(args, as_nobody);
        EXPECT_EQ(briefs(tool.lines(1)), Lines({"@0 c0"}));
        std::string want = cursor_text(path, f.c.bytes.size());
        if (follow) {
            (void)wait_for_text(tool, cur, want);
            tool.stop();
        } else {
            EXPECT_EQ(tool.wait_exit(), 0);
        }
        EXPECT_EQ(tool.err(), not_read(path + ".1"));
        EXPECT_EQ(text_of(cur), want);
    }
}

// A follower started before the application: the first file is made,
// written and rotated before the follower looks (it is stopped meanwhile),
// and is still read before the file at the name.
TEST_F(ToolFollowTest, FollowerStartedFirstReadsAFileRotatedBeforeItLooked)
{
    LogBuilder a = log_of({"a0", "a1"});
    LogBuilder b = log_of({"b0"}, 1700000100000ULL);
    std::string path = dir.file("first.vbl");
    write_file(path + ".1", log_of({"old"}).bytes); // rotated before the follower began
    ToolProcess tool({"dump", "-F", "-o", "json", path});
    ASSERT_TRUE(tool.err_has("waiting for it"));
    ASSERT_TRUE(tool.send(SIGSTOP));
    ASSERT_EQ(rename((path + ".1").c_str(), (path + ".2").c_str()), 0);
    write_file(path, a.bytes);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    write_file(path, b.bytes);
    ASSERT_TRUE(tool.send(SIGCONT));
    EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 a0", "@24 a1", "@0 b0"}));
    tool.stop();
    EXPECT_EQ(tool.rest(), Lines());
    EXPECT_EQ(tool.err(), "vyrbinlog: " + path + ": No such file or directory; waiting for it\n");
}

TEST_F(ToolFollowTest, CursorWhoseFileIsGoneSaysRecordsMayBeMissing)
{
    std::string path = write_log("gone.vbl", log_of({"a0", "a1"}).bytes);
    std::string cur = dir.file("gone.cursor");
    ASSERT_EQ(run_tool({"dump", "--cursor-file", cur, path}).status, 0);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    write_file(path, log_of({"b0"}, 1700000100000ULL).bytes);
    ASSERT_EQ(unlink((path + ".1").c_str()), 0);
    ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@0 b0"}));
    EXPECT_EQ(r.err, cursor_gone(path, cur));
}

// A cursor taken before anything was printed (an empty file) has no
// record to tell its file by: it is written in version 2, with the file's
// birth time and size, and still finds its file after a rotation, or at
// the name when there was none.
TEST_F(ToolFollowTest, CursorAtOffsetZeroFindsItsFile)
{
    LogBuilder a = log_of({"a0", "a1"});
    LogBuilder b = log_of({"b0"}, 1700000100000ULL);
    for (bool rotated : {false, true}) {
        SCOPED_TRACE(rotated ? "rotated" : "at the name");
        std::string sub = dir.file(rotated ? "r" : "n");
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        std::string path = sub + "/app.vbl";
        std::string cur = sub + "/app.cursor";
        write_file(path, {});
        ToolRun r = run_tool({"dump", "--cursor-file", cur, path});
        ASSERT_EQ(r.status, 0);
        std::string text = text_of(cur);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        std::string id = "vyrbinlog-cursor 2\ndev " + std::to_string(st.st_dev) + "\nino " + std::to_string(st.st_ino) +
                         "\nborn ";
        EXPECT_EQ(text.substr(0, id.size()), id);
        EXPECT_NE(text.find("\nsize 0\noffset 0\nhead\n"), std::string::npos) << text;
        append_file(path, a.bytes.data(), a.bytes.size());
        Lines want = {"@0 a0", "@24 a1"};
        if (rotated) {
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            write_file(path, b.bytes);
            want.emplace_back("@0 b0");
        }
        r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(briefs(lines(r.out)), want);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(text_of(cur), cursor_text(path, rotated ? b.bytes.size() : a.bytes.size()));
    }
}

// A file made in dir until one gets the inode number ino (a file removed
// there a moment ago); "" when none does.
std::string file_with_inode(const std::string &dir, ino_t ino)
{
    std::string found;
    std::vector<std::string> made;
    for (int i = 0; i < 1000 && found.empty(); i++) {
        std::string p = dir + "/probe" + std::to_string(i);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            break;
        close(fd);
        if (st.st_ino == ino)
            found = p;
        else
            made.push_back(p);
    }
    for (const std::string &p : made)
        (void)unlink(p.c_str());
    return found;
}

// A shipper's cursor in a file that rotations with keep 2 then remove, and
// whose inode number the new file at the name gets: a cursor taken before
// anything was printed from it (at offset 0) or after its first records.
// The records are written by the library, rotated by vyrbinlog_rotate and
// (the third time, to give the new file that inode number) by hand. The
// restart tells that the file at the name is another one, and reads every
// file of the log still there, oldest first, saying records may be missing.
TEST_F(ToolFollowTest, CursorWhoseFileIsRemovedAndItsInodeReusedReadsEveryFileLeft)
{
    const binlog_type type = {1, nullptr, 0};
    auto push = [&type](const std::string &p) {
        ASSERT_GE(vyrbinlog_push(&type, p.data(), static_cast<unsigned>(p.size())), 0);
    };
    for (int printed : {0, 2}) {
        for (bool follow : {false, true}) {
            std::string name = std::to_string(printed) + (follow ? "F" : "p");
            SCOPED_TRACE(std::to_string(printed) + " printed, " + (follow ? "-F" : "plain"));
            std::string sub = dir.file(name);
            ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
            std::string path = sub + "/app.vbl";
            std::string cur = sub + "/app.cursor";
            ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
            for (int i = 0; i < printed; i++)
                push("a" + std::to_string(i));
            ASSERT_EQ(run_tool({"dump", "--cursor-file", cur, path}).status, 0);
            struct stat first;
            ASSERT_EQ(stat(path.c_str(), &first), 0);
            for (int i = printed; i < 5; i++)
                push("a" + std::to_string(i));
            Lines want;
            for (char f : {'b', 'c'}) {
                ASSERT_EQ(vyrbinlog_rotate(path.c_str(), 2), 0);
                for (int i = 0; i < 5; i++) {
                    push(f + std::to_string(i));
                    want.push_back(f + std::to_string(i));
                }
            }
            ASSERT_EQ(rename((path + ".1").c_str(), (path + ".2").c_str()), 0); // the cursor's file is gone
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            std::string made = file_with_inode(sub, first.st_ino);
            if (made.empty())
                GTEST_SKIP() << "this file system gives new files no inode number of a removed one";
            ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
            ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
            for (int i = 0; i < 5; i++) {
                push("d" + std::to_string(i));
                want.push_back("d" + std::to_string(i));
            }
            Lines got;
            std::string err;
            if (follow) {
                ToolProcess tool({"dump", "-F", "-o", "json", "--cursor-file", cur, path});
                got = briefs(tool.lines(want.size()));
                tool.stop();
                err = tool.err();
            } else {
                ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
                EXPECT_EQ(r.status, 0);
                got = briefs(lines(r.out));
                err = r.err;
            }
            for (std::string &g : got)
                g = g.substr(g.find(' ') + 1);
            EXPECT_EQ(got, want);
            EXPECT_EQ(err, cursor_gone(path, cur));
        }
    }
}

TEST_F(ToolFollowTest, CursorPathThatIsNotARegularFileIsRefusedBeforeAnyOutput)
{
    std::string log = write_log("c.vbl", log_of({"a0"}).bytes);
    std::string fifo = dir.file("fifo.cursor");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string sub = dir.file("dir.cursor");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::vector<std::string> paths = {fifo, sub};
    // A device that reads as empty, like /dev/null (where it may be made).
    std::string null_dev = dir.file("null.cursor");
    if (mknod(null_dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        paths.push_back(null_dev);
    for (const std::string &cur : paths) {
        SCOPED_TRACE(cur);
        ToolProcess tool({"dump", "--cursor-file", cur, log});
        EXPECT_EQ(tool.wait_exit(), 2);
        EXPECT_EQ(tool.rest(), Lines());
        EXPECT_EQ(tool.err(), "vyrbinlog: " + cur + ": not a regular file, which a cursor file must be\n");
    }
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (paths.size() == 4) {
        ASSERT_EQ(stat(null_dev.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }

    // A cursor that cannot be written stops the run before it prints.
    std::string unwritable = dir.file("no-such-dir/c.cursor");
    ToolRun r = run_tool({"dump", "--cursor-file", unwritable, log});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(unwritable), std::string::npos) << r.err;
}

// A link at the cursor path is refused, dangling or not, and what it
// points at is left as it was: a root-run follower must not write where a
// user who can change the cursor's directory points it.
TEST_F(ToolFollowTest, CursorBehindALinkIsRefusedAndNotWrittenThrough)
{
    std::string log = write_log("l.vbl", log_of({"a0", "a1"}).bytes);
    std::string real_dir = dir.file("state");
    ASSERT_EQ(mkdir(real_dir.c_str(), 0755), 0);
    std::string target = real_dir + "/app.cursor";
    write_file(target, {});
    std::string link = dir.file("app.cursor");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string dangling = dir.file("dangling.cursor");
    ASSERT_EQ(symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);

    for (const std::string &cur : {link, dangling}) {
        SCOPED_TRACE(cur);
        ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, log});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vyrbinlog: " + cur + ": a symbolic link, which a cursor file must not be (it is not followed)\n");
    }
    EXPECT_EQ(text_of(target), "");
    struct stat st;
    EXPECT_NE(lstat(dir.file("nothing").c_str(), &st), 0);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ToolFollowTest, PlantedTemporaryLinkIsNeverWrittenThrough)
{
    std::string log = write_log("t.vbl", log_of({"a0", "a1"}).bytes);
    std::string victim = dir.file("victim");
    const std::string kept = "must stay as it is\n";
    write_file(victim, Bytes(kept.begin(), kept.end()));
    std::string cur = dir.file("t.cursor");
    for (const std::string &name : {cur + ".tmp", cur + ".tmp.1", cur + ".lock.tmp"})
        ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    for (int run = 0; run < 2; run++) {
        ToolRun r = run_tool({"dump", "--cursor-file", cur, log});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text_of(cur), cursor_text(log, 48));
    }
    EXPECT_EQ(text_of(victim), kept);
    struct stat st;
    ASSERT_EQ(lstat((cur + ".tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ToolFollowTest, SecondRunOnACursorInUseIsRefused)
{
    std::string path = write_log("shared.vbl", log_of({"a0", "a1"}).bytes);
    std::string cur = dir.file("shared.cur");
    ToolProcess first({"dump", "-F", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(briefs(first.lines(2)), Lines({"@0 a0", "@24 a1"}));
    for (const char *how : {"-F", "-f", static_cast<const char *>(nullptr)}) {
        std::vector<std::string> args = {"dump", "-o", "json", "--cursor-file", cur, path};
        if (how != nullptr)
            args.insert(args.begin() + 1, how);
        ToolProcess second(args);
        EXPECT_EQ(second.wait_exit(), 2);
        EXPECT_EQ(second.rest(), Lines());
        EXPECT_EQ(second.err(), "vyrbinlog: " + cur + ": cursor file in use by another vyrbinlog (it holds " + cur +
                                    ".lock)\n");
    }
    // The first goes on undisturbed.
    append_file(path, log_of({"a0", "a1", "a2"}).bytes.data() + 48, 24);
    EXPECT_EQ(briefs(first.lines(1)), Lines({"@48 a2"}));
    first.stop();
    ToolRun r = run_tool({"dump", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(ToolFollowTest, FollowedPipeOrFifoEndsWhenItsWriterCloses)
{
    LogBuilder b = log_of({"p0", "p1", "p2"});
    Lines want = {"@0 p0", "@24 p1", "@48 p2"};
    for (const char *how : {"-f", "-F"}) {
        SCOPED_TRACE(how);
        ToolRun r = run_tool_on_pipe({"dump", how, "-o", "json", "-"}, b.bytes);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(briefs(lines(r.out)), want);
        EXPECT_EQ(r.err, "");
    }

    // Records are printed as they come, not only at the end.
    std::string fifo = dir.file("app.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ToolProcess tool({"dump", "-f", "-o", "json", fifo});
    int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, b.bytes.data(), 48), 48);
    EXPECT_EQ(briefs(tool.lines(2)), Lines(want.begin(), want.begin() + 2));
    ASSERT_EQ(write(w, b.bytes.data() + 48, 24), 24);
    close(w);
    EXPECT_EQ(tool.wait_exit(), 0);
    EXPECT_EQ(briefs(tool.rest()), Lines({"@48 p2"}));
    EXPECT_EQ(tool.err(), "");

    ToolProcess refused({"dump", "--cursor-file", dir.file("f.cursor"), fifo});
    EXPECT_EQ(refused.wait_exit(), 2);
    EXPECT_EQ(refused.rest(), Lines());
    EXPECT_NE(refused.err().find("vyrbinlog: --cursor-file needs a regular FILE, not a FIFO"), std::string::npos)
        << refused.err();
}

TEST_F(ToolFollowTest, EmptyCursorPathIsAUsageError)
{
    std::string log = write_log("e.vbl", log_of({"a0"}).bytes);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"dump", "--cursor-file=", log}, {"dump", "--cursor-file", "", log},
          {"dump", "-F", "--cursor-file=", log}}) {
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("vyrbinlog: --cursor-file needs a PATH"), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace vyrtest
