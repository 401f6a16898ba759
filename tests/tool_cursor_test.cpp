// --cursor-file against a user who can change the cursor's directory, as a
// root-run shipper meets one: links planted at the cursor and its lock,
// directories others may write, a directory swapped for a link while the
// follower runs, and FIFOs that would hold an open up.
#include "log_fixture.h"
#include "test_util.h"
#include "tool_process.h"
#include "tool_run.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace vyrtest {
namespace {

class ToolCursorTest : public ToolFixture {
protected:
    std::string make_dir(const std::string &name, mode_t mode = 0755)
    {
        std::string path = dir.file(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path; // whatever the umask
        return path;
    }
};

// A user that is neither root nor the test's own, for files and
// directories that only root can give away.
constexpr uid_t kOther = 65534;

const std::string kKept = "must stay as it is\n";

// The names in a directory, sorted.
Lines entries(const std::string &path)
{
    Lines names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return {"cannot list " + path};
    while (const struct dirent *e = readdir(d)) // NOLINT(concurrency-mt-unsafe): one thread
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string unsafe_dir(const std::string &cur, const std::string &dir, uid_t owner, mode_t mode)
{
    char m[8];
    snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
    return "vyrbinlog: " + cur + ": unsafe directory " + dir + " on the cursor's path (owner uid " +
           std::to_string(owner) + ", mode " + m + "): only root and uid " + std::to_string(geteuid()) +
           " may own it, and no one else may write it unless it is sticky\n";
}

std::string link_refused(const std::string &path, const char *what)
{
    return "vyrbinlog: " + path + ": a symbolic link, which " + what + " must not be (it is not followed)\n";
}

// Waits until the file at path holds want; false when it does not within
// a few seconds (the follower records its cursor right after its output).
bool holds_soon(const std::string &path, const std::string &want)
{
    for (int i = 0; i < 500; i++) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && text_of(path) == want)
            return true;
        usleep(10000);
    }
    return false;
}

// A link at the cursor path or at PATH.lock, to a file outside the
// cursor's directory or to a name there not yet made (as a passwd.lock
// beside /etc/passwd), is refused before anything is printed or created,
// and what it names is left as it was.
TEST_F(ToolCursorTest, LinkAtTheCursorOrItsLockIsRefusedAndWhatItNamesIsLeftAlone)
{
    std::string log = write_log("app.vbl", log_of({"a0", "a1"}).bytes);
    const struct {
        const char *at;     // the link's name beside the cursor path
        const char *target; // in the protected directory
        bool exists;
    } cases[] = {
        {"app.cursor", "passwd", true},     {"app.cursor", ".pwd.lock", true},
        {"app.cursor", "new.cursor", false}, {"app.cursor.lock", "passwd", true},
        {"app.cursor.lock", "passwd.lock", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.at) + " -> " + c.target);
        TempDir protect;
        std::string target = protect.file(c.target);
        std::string text = std::string(c.target) == ".pwd.lock" ? "" : kKept;
        if (c.exists)
            write_file(target, Bytes(text.begin(), text.end()));
        TempDir state;
        std::string cur = state.file("app.cursor");
        ASSERT_EQ(symlink(target.c_str(), state.file(c.at).c_str()), 0);
        for (const char *how : {"-F", static_cast<const char *>(nullptr)}) {
            std::vector<std::string> args = {"dump", "-o", "json", "--cursor-file", cur, log};
            if (how != nullptr)
                args.insert(args.begin() + 1, how);
            ToolProcess tool(args);
            EXPECT_EQ(tool.wait_exit(), 2);
            EXPECT_EQ(tool.rest(), Lines());
            std::string at = state.file(c.at);
            EXPECT_EQ(tool.err(),
                      link_refused(at, at == cur ? "a cursor file" : "the lock file of a cursor"));
        }
        EXPECT_EQ(entries(protect.path()), c.exists ? Lines({c.target}) : Lines());
        if (c.exists) {
            EXPECT_EQ(text_of(target), text);
        }
        EXPECT_EQ(entries(state.path()), Lines({c.at}));
    }
}

// A cursor directory, or one on its path, that others than root and the
// tool's user may change is refused: owned by another user, or writable
// by its group or by all without the sticky bit. A sticky one is kept, and
// a link on the way that root or the tool's user made is followed.
TEST_F(ToolCursorTest, CursorDirectoryOthersMayChangeIsRefused)
{
    std::string log = write_log("app.vbl", log_of({"a0", "a1"}).bytes);
    bool root = geteuid() == 0;
    const struct {
        const char *name;
        mode_t mode;
        bool other_owner; // owned by kOther (root only)
        bool refused;
    } cases[] = {
        {"world", 0777, false, true},       {"group", 0775, false, true},
        {"group-only", 0730, false, true},  {"others", 0703, false, true},
        {"sticky", 01777, false, false},    {"sticky-group", 01770, false, false},
        {"private", 0700, false, false},    {"readable", 0755, false, false},
        {"foreign", 0755, true, true},      {"foreign-sticky", 01777, true, true},
        {"foreign-private", 0700, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && !root)
            continue;
        std::string d = make_dir(c.name, c.mode);
        if (c.other_owner) {
            ASSERT_EQ(chown(d.c_str(), kOther, static_cast<gid_t>(-1)), 0);
        }
        std::string cur = d + "/app.cursor";
        ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, log});
        if (c.refused) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, unsafe_dir(cur, d, c.other_owner ? kOther : geteuid(), c.mode));
            EXPECT_EQ(entries(d), Lines());
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(lines(r.out).size(), 2u);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(text_of(cur), cursor_text(log, 48));
        }
    }

    // A safe directory inside one that all may write: its name there can be
    // given to another directory, so it is refused too, naming the one.
    std::string open_dir = make_dir("open", 0777);
    ASSERT_EQ(mkdir((open_dir + "/ship").c_str(), 0755), 0);
    std::string cur = open_dir + "/ship/app.cursor";
    ToolRun r = run_tool({"dump", "--cursor-file", cur, log});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, unsafe_dir(cur, open_dir, geteuid(), 0777));
    EXPECT_EQ(entries(open_dir + "/ship"), Lines());

    // A link on the way that the tool's user made (as /var/run is one) is
    // followed; one another user put in a sticky directory is not.
    std::string real = make_dir("real");
    std::string sticky = make_dir("tmp", 01777);
    ASSERT_EQ(symlink(real.c_str(), (sticky + "/mine").c_str()), 0);
    cur = sticky + "/mine/app.cursor";
    r = run_tool({"dump", "--cursor-file", cur, log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(real + "/app.cursor"), cursor_text(log, 48));
    if (root) {
        std::string theirs = sticky + "/theirs";
        ASSERT_EQ(symlink(real.c_str(), theirs.c_str()), 0);
        ASSERT_EQ(lchown(theirs.c_str(), kOther, static_cast<gid_t>(-1)), 0);
        cur = theirs + "/other.cursor";
        r = run_tool({"dump", "--cursor-file", cur, log});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "vyrbinlog: " + cur + ": link " + theirs + " on the cursor's path is owned by uid " +
                             std::to_string(kOther) + ", not by root or uid 0, and is not followed\n");
        EXPECT_EQ(entries(real), Lines({"app.cursor", "app.cursor.lock"}));
    }

    // A relative path is looked up from the working directory the same way.
    std::string here = make_dir("here");
    std::string ship = make_dir("here/ship");
    char was[PATH_MAX];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    ASSERT_EQ(chdir(here.c_str()), 0);
    r = run_tool({"dump", "--cursor-file", "ship/app.cursor", log});
    ASSERT_EQ(chmod(ship.c_str(), 0777), 0);
    ToolRun refused = run_tool({"dump", "--cursor-file", "./../here/ship/app.cursor", log});
    ASSERT_EQ(chdir(was), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(ship + "/app.cursor"), cursor_text(log, 48));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, unsafe_dir("./../here/ship/app.cursor", "../here/ship", geteuid(), 0777));
}

// In a sticky directory others may add names of their own: a cursor or a
// lock file another user put there is refused, as is its content.
TEST_F(ToolCursorTest, CursorOrLockOfAnotherUserInAStickyDirectoryIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    std::string log = write_log("app.vbl", log_of({"a0", "a1"}).bytes);
    for (const char *planted : {"app.cursor", "app.cursor.lock"}) {
        SCOPED_TRACE(planted);
        std::string d = make_dir(std::string("sticky-") + planted, 01777);
        std::string theirs = d + "/" + planted;
        write_file(theirs, Bytes(kKept.begin(), kKept.end()));
        ASSERT_EQ(chown(theirs.c_str(), kOther, static_cast<gid_t>(-1)), 0);
        std::string cur = d + "/app.cursor";
        ToolRun r = run_tool({"dump", "--cursor-file", cur, log});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        std::string what = theirs == cur ? "a cursor file" : "the lock file of a cursor";
        EXPECT_EQ(r.err, "vyrbinlog: " + theirs + ": owned by uid " + std::to_string(kOther) + ", but " + what +
                             " must be owned by root or uid 0\n");
        EXPECT_EQ(entries(d), Lines({planted}));
        EXPECT_EQ(text_of(theirs), kKept);
    }
}

// The cursor's directory is renamed away and a link to a protected
// directory put at its name while the follower runs (and the cursor's
// mode offered there as 0666): the next save still goes to the directory
// the run began in, with the cursor's own mode, and nothing in the
// protected directory changes.
TEST_F(ToolCursorTest, DirectorySwappedForALinkWhileFollowingKeepsTheCursorInItsOwn)
{
    LogBuilder b = log_of({"a0", "a1", "a2"});
    std::string log = write_log("app.vbl", slice(b.bytes, 0, 48));
    std::string state = make_dir("state");
    std::string cur = state + "/app.cursor";
    std::string protect = make_dir("protected");
    std::string shadow = protect + "/app.cursor";
    write_file(shadow, Bytes(kKept.begin(), kKept.end()), 0666);
    ASSERT_EQ(chmod(shadow.c_str(), 0666), 0);

    ToolProcess tool({"dump", "-F", "-o", "json", "--cursor-file", cur, log});
    EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
    ASSERT_TRUE(holds_soon(cur, cursor_text(log, 48)));
    ASSERT_EQ(chmod(cur.c_str(), 0640), 0);
    std::string moved = dir.file("state.moved");
    ASSERT_EQ(rename(state.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(protect.c_str(), state.c_str()), 0);

    append_file(log, b.bytes.data() + 48, 24);
    EXPECT_EQ(briefs(tool.lines(1)), Lines({"@48 a2"}));
    EXPECT_TRUE(holds_soon(moved + "/app.cursor", cursor_text(log, 72)));
    EXPECT_EQ(tool.stop(), 128 + SIGTERM);
    EXPECT_EQ(tool.err(), "");
    struct stat st;
    ASSERT_EQ(stat((moved + "/app.cursor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(moved), Lines({"app.cursor", "app.cursor.lock"}));
    EXPECT_EQ(entries(protect), Lines({"app.cursor"}));
    EXPECT_EQ(text_of(shadow), kKept);
}

// A FIFO at the cursor path or at its lock, as someone may put there at
// any time, holds no open up: it is refused with a message.
TEST_F(ToolCursorTest, FifoAtTheCursorOrItsLockIsRefusedWithoutWaiting)
{
    std::string log = write_log("app.vbl", log_of({"a0"}).bytes);
    for (const char *fifo : {"app.cursor", "app.cursor.lock"}) {
        for (const char *how : {"-F", static_cast<const char *>(nullptr)}) {
            SCOPED_TRACE(std::string(fifo) + (how != nullptr ? " -F" : ""));
            TempDir state;
            std::string cur = state.file("app.cursor");
            std::string at = state.file(fifo);
            ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
            std::vector<std::string> args = {"dump", "-o", "json", "--cursor-file", cur, log};
            if (how != nullptr)
                args.insert(args.begin() + 1, how);
            ToolProcess tool(args);
            EXPECT_EQ(tool.wait_exit(), 2); // -1, and the tool killed, if it hangs
            EXPECT_EQ(tool.rest(), Lines());
            std::string what = at == cur ? "a cursor file" : "the lock file of a cursor";
            EXPECT_EQ(tool.err(), "vyrbinlog: " + at + ": not a regular file, which " + what + " must be\n");
            struct stat st;
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
    }
}

} // namespace
} // namespace vyrtest
