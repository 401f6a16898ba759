// Selecting, replacing, flushing and querying the log file.
#include "test_util.h"

#include <climits>
#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>

namespace vyrtest {
namespace {

// Times one call on the monotonic clock, so a change of the wall clock cannot distort the result.
// The readings are whole milliseconds: a difference of 200 comes back as 0.2.
double seconds_of(void (*fn)(const char *), const char *arg)
{
    uint64_t t0 = now_ms(CLOCK_MONOTONIC);
    fn(arg);
    return static_cast<double>(now_ms(CLOCK_MONOTONIC) - t0) / 1000.0;
}

// Has the signature seconds_of expects, so a selection can be timed and its result still checked.
void select_ok(const char *path)
{
    EXPECT_EQ(vyrbinlog_setfile(path), 0) << path;
}

// Returns an empty string when the query fails. The buffer is zeroed and one byte is held back, so
// the text is terminated even if the path fills the whole length passed.
std::string current_path()
{
    char buf[PATH_MAX];
    memset(buf, 0, sizeof buf);
    if (vyrbinlog_getfile(buf, sizeof buf - 1, nullptr) != 0)
        return "";
    return buf;
}

// Pushes a fixed three-byte payload. The tests here rely on the resulting record being 28 bytes,
// both as the return value and as the growth of the file.
int push_example()
{
    return vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3);
}

TEST(SetfileTest, NullPathChangesNothing)
{
    ASSERT_FRESH_PROCESS();
    // An arbitrary marker: finding it again after the call shows that a null path returns without
    // touching errno.
    errno = 12345;
    EXPECT_EQ(vyrbinlog_setfile(nullptr), -1);
    EXPECT_EQ(errno, 12345);
    EXPECT_TRUE(no_file_selected());
}

TEST(SetfileTest, OpenFailureReportsAndKeepsPreviousFile)
{
    TempDir dir;
    std::string good = dir.file("good.log");
    std::string bad = dir.file("missing/dir/x.log");
    ASSERT_EQ(vyrbinlog_setfile(good.c_str()), 0);

    StderrCapture cap;
    errno = 0;
    int rc = vyrbinlog_setfile(bad.c_str());
    // Saved at once, because reading the captured text may itself change errno.
    int err = errno;
    std::string msg = cap.text();
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(msg, "Error, failed to open file '" + bad + "': No such file or directory\n");

    // The failed selection must leave the earlier file in use, so this record has to arrive in
    // good.
    EXPECT_EQ(push_example(), 28);
    EXPECT_EQ(read_file(good).size(), 28u);
    EXPECT_EQ(current_path(), good);
}

// Control characters in the path are escaped, so the diagnostic stays one line.
TEST(SetfileTest, OpenFailureDiagnosticStaysOneLine)
{
    TempDir dir;
    // The literal is split after \x01 and \x7f because a hex escape takes every hex digit that
    // follows; unsplit, the d and the e would become part of the escapes.
    std::string bad = dir.file("missing/a\nb\tc\x01" "d\x7f" "e");
    StderrCapture cap;
    EXPECT_EQ(vyrbinlog_setfile(bad.c_str()), -2);
    EXPECT_EQ(cap.text(), "Error, failed to open file '" + dir.path() +
                              "/missing/a\\nb\\tc\\x01d\\x7fe': No such file or directory\n");
}

TEST(DescriptorTest, FirstSelectionLandsOn512)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("a").c_str()), 0);
    EXPECT_EQ(fds_on(dir.file("a")), std::vector<int>{512});
}

TEST(DescriptorTest, TakenNumberIsSkippedAndNeverReplaced)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    int null = open("/dev/null", O_RDONLY);
    // Occupies the preferred number before the library looks for one, which should push the log
    // down to 511.
    ASSERT_EQ(dup2(null, 512), 512);
    ASSERT_EQ(vyrbinlog_setfile(dir.file("a").c_str()), 0);
    EXPECT_EQ(fds_on(dir.file("a")), std::vector<int>{511});
    // Comparing inodes shows which file is behind 512; that the number is merely open would not
    // prove it was left alone.
    struct stat want, got;
    ASSERT_EQ(fstat(null, &want), 0);
    ASSERT_EQ(fstat(512, &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino) << "descriptor 512 must still be /dev/null";
    close(512);
    close(null);
}

TEST(DescriptorTest, ReplacementsAlternateBetween512And511)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    const char *names[] = {"a", "b", "c", "b"};
    // The new file gets its number while the old one still holds its own, so the two never
    // coincide: a on 512, b on 511, then c on 512 again because a has been closed by then.
    const int want[] = {512, 511, 512, 511};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(vyrbinlog_setfile(dir.file(names[i]).c_str()), 0);
        EXPECT_EQ(fds_on(dir.file(names[i])), std::vector<int>{want[i]}) << "selection " << i;
        if (i > 0 && strcmp(names[i - 1], names[i]) != 0) {
            EXPECT_TRUE(fds_on(dir.file(names[i - 1])).empty()) << "old file still open";
        }
    }
}

// Without room for descriptor 512 the log keeps the number open() gave it.
TEST(DescriptorTest, LowDescriptorLimitKeepsOpenedNumber)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    // A limit of 512 allows numbers 0 to 511, so it is the largest limit that just excludes 512.
    // Although 511 would still fit, the log is expected to stay on the number it was opened with.
    for (rlim_t limit : {rlim_t{512}, rlim_t{300}}) {
        struct rlimit rl;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        rl.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
        // open() returns the lowest free number, so opening and closing a file predicts what the
        // library's own open will get. Nothing may open or close a descriptor between here and the
        // selection.
        int lowest = open("/dev/null", O_RDONLY);
        close(lowest);

        std::string path = dir.file("limit-" + std::to_string(limit));
        ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
        EXPECT_EQ(fds_on(path), std::vector<int>{lowest}) << "limit " << limit;
        EXPECT_EQ(push_example(), 28);
        EXPECT_EQ(read_file(path).size(), 28u);
    }
}

TEST(DescriptorTest, NotInheritedAcrossExec)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("a").c_str()), 0);
    std::vector<int> fds = fds_on(dir.file("a"));
    ASSERT_EQ(fds.size(), 1u);
    // Descriptor 600 is inherited on purpose, to show the check sees open ones.
    int null = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off for the new number, so 600 survives the exec.
    ASSERT_EQ(dup2(null, 600), 600);

    // $$ is the shell's own process id, so the script inspects the descriptors left after exec. It
    // succeeds only if the log's number is gone and 600 is present.
    std::string script = "test ! -e /proc/$$/fd/" + std::to_string(fds[0]) + " && test -e /proc/$$/fd/600";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        // Reached only if exec fails; 127 then makes the status check fail. _exit skips the exit
        // handlers and buffered output the child copied from the test process.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(600);
    close(null);
}

TEST(SetfileTest, NewFileModeFollowsUmask)
{
    TempDir dir;
    const struct {
        mode_t mask;
        // Each wanted mode is 0644 with the mask's bits removed: 0644 without 0266 leaves 0400.
        // Mask 0 shows that 0644 itself is requested. In the 0400 case the selection still
        // succeeds, since the mode of a newly created file does not restrict the open that creates
        // it.
        mode_t want;
    } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}, {0266, 0400}};
    for (const auto &c : cases) {
        std::string path = dir.file("mode-" + std::to_string(c.mask));
        mode_t old = umask(c.mask);
        int rc = vyrbinlog_setfile(path.c_str());
        // Restored before any assertion can leave the test, so the mask does not leak into later
        // files.
        umask(old);
        ASSERT_EQ(rc, 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << "umask " << std::oct << c.mask;
    }
}

TEST(SetfileTest, ExistingFileKeepsContentAndMode)
{
    TempDir dir;
    std::string path = dir.file("old");
    write_file(path, Bytes{'h', 'e', 'l', 'l', 'o'}, 0600);
    // chmod ignores the umask, so the file starts with exactly 0600.
    chmod(path.c_str(), 0600);
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    ASSERT_EQ(push_example(), 28);

    Bytes got = read_file(path);
    // 5 bytes of old content plus one 28-byte record; the record therefore starts at index 5.
    ASSERT_EQ(got.size(), 33u);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "hello");
    EXPECT_EQ(got[5], BLOG_MAGIC0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SetfileTest, EveryReplacementPausesAndAppendingContinues)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    // Only a process without a selected file can show the call that does not pause. The bound of
    // 0.15 lies below the 0.2 seconds demanded of replacements, so the two cases cannot be
    // confused.
    EXPECT_LT(seconds_of(select_ok, a.c_str()), 0.15) << "first selection must not pause";
    EXPECT_EQ(push_example(), 28);
    EXPECT_GE(seconds_of(select_ok, b.c_str()), 0.2);
    EXPECT_EQ(push_example(), 28);
    EXPECT_GE(seconds_of(select_ok, b.c_str()), 0.2) << "the same path again pauses too";
    EXPECT_EQ(push_example(), 28);

    EXPECT_EQ(parse_log(read_file(a)).size(), 1u);
    // Both records survive the second selection of b, so selecting a file again appends and does
    // not truncate.
    EXPECT_EQ(parse_log(read_file(b)).size(), 2u);
    EXPECT_EQ(fds_on(b).size(), 1u);
    EXPECT_TRUE(fds_on(a).empty());
}

TEST(QueryTest, BeforeAnyFile)
{
    ASSERT_FRESH_PROCESS();
    // A marker that tells an untouched size from a stored one: flush must leave 99, while getfile
    // below must store 0.
    uint64_t size = 99;
    errno = 0;
    EXPECT_EQ(vyrbinlog_flush(&size), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(size, 99u) << "flush leaves the size alone without a file";

    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(vyrbinlog_getfile(buf, sizeof buf, &size), -1);
    EXPECT_EQ(size, 0u);
    // The buffer has no terminator, so its length is passed explicitly.
    EXPECT_EQ(std::string(buf, sizeof buf), "########");
}

TEST(QueryTest, PathIsTheKernelsAbsoluteName)
{
    TempDir dir;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    int rc = vyrbinlog_setfile("rel.log");
    // The working directory is restored before rc is checked, so a failed selection does not leave
    // the process in the scratch directory.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0);

    char real[PATH_MAX];
    // The reported name has symbolic links resolved, so the expected one must be resolved too.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(current_path(), std::string(real) + "/rel.log");

    // After the rename the query must give the new name, which a path remembered at selection
    // could not do.
    ASSERT_EQ(rename(dir.file("rel.log").c_str(), dir.file("moved.log").c_str()), 0);
    EXPECT_EQ(current_path(), std::string(real) + "/moved.log");
}

TEST(QueryTest, PathCopyFollowsBoundedCopyRules)
{
    TempDir dir;
    std::string path = dir.file("query.log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(path.c_str(), real), nullptr);
    const std::string want = real;
    const unsigned len = static_cast<unsigned>(want.size());

    // The lengths cover nothing, a cut path, an exact fit and padding. At len - 1 and len no
    // terminator is written; len + 1 adds one zero byte and len + 6 adds six.
    for (unsigned flen : {0u, 3u, len - 1, len, len + 1, len + 6}) {
        std::string buf(len + 16, '#');
        ASSERT_EQ(vyrbinlog_getfile(&buf[0], flen, nullptr), 0) << "flen " << flen;
        std::string expect = want.substr(0, flen) + std::string(flen > len ? flen - len : 0, '\0');
        // The rest must still be '#', which shows that nothing is written past flen.
        expect += std::string(buf.size() - expect.size(), '#');
        EXPECT_EQ(buf, expect) << "flen " << flen;
    }
}

// Descends from the current directory through `count` new directories of
// long names; returns how many it made.
int descend(int count)
{
    const std::string name(200, 'd');
    int made = 0;
    // Each step uses a relative name, so the calls keep working once the full path exceeds
    // PATH_MAX.
    while (made < count && mkdir(name.c_str(), 0755) == 0 && chdir(name.c_str()) == 0)
        made++;
    return made;
}

// Must start in the deepest directory, and each level must already be empty, so callers unlink
// their log file first. A failure is recorded and the climb goes on.
void climb_and_remove(int levels)
{
    const std::string name(200, 'd');
    for (int i = 0; i < levels; i++)
        if (chdir("..") != 0 || rmdir(name.c_str()) != 0)
            ADD_FAILURE() << "cleanup: " << strerror(errno);
}

// A path longer than the old 767-byte buffer comes back whole; one longer
// than PATH_MAX is an error that leaves the caller's buffer alone.
TEST(QueryTest, LongPathsComeBackWholeOrFail)
{
    TempDir dir;
    // A descriptor for the starting directory, so the way back does not depend on any path.
    int here = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(here, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    int levels = descend(6); // about 1.2 KB below the scratch directory
    ASSERT_EQ(levels, 6);
    char real[PATH_MAX];
    ASSERT_NE(getcwd(real, sizeof real), nullptr);
    std::string want = std::string(real) + "/long.log";
    ASSERT_EQ(vyrbinlog_setfile("long.log"), 0);
    std::string got(8192, '#');
    EXPECT_EQ(vyrbinlog_getfile(&got[0], static_cast<unsigned>(got.size()), nullptr), 0);
    // c_str() ends the text at the first zero byte and so drops the padding that fills the rest of
    // the buffer.
    EXPECT_EQ(std::string(got.c_str()), want);
    EXPECT_GT(want.size(), 767u);

    // Each level adds 201 bytes with its slash, so 26 levels add 5226, more than the 4096 of
    // PATH_MAX on Linux. The relative file name can still be opened there.
    levels += descend(20); // past PATH_MAX
    ASSERT_EQ(levels, 26);
    ASSERT_EQ(vyrbinlog_setfile("too-long.log"), 0);
    std::string untouched(64, '#');
    errno = 0;
    EXPECT_EQ(vyrbinlog_getfile(&untouched[0], static_cast<unsigned>(untouched.size()), nullptr), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(untouched, std::string(64, '#'));

    // Cleanup runs from the bottom up: each log is unlinked while its directory is the current
    // one, since rmdir fails on a directory that is not empty.
    EXPECT_EQ(unlink("too-long.log"), 0);
    climb_and_remove(20);
    EXPECT_EQ(unlink("long.log"), 0);
    climb_and_remove(6);
    EXPECT_EQ(fchdir(here), 0);
    close(here);
}

TEST(QueryTest, SizesFromFlushAndGetfile)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("s").c_str()), 0);
    uint64_t fsize = 77, gsize = 77;
    char buf[PATH_MAX];
    EXPECT_EQ(vyrbinlog_flush(&fsize), 0);
    EXPECT_EQ(vyrbinlog_getfile(buf, sizeof buf, &gsize), 0);
    EXPECT_EQ(fsize, 0u);
    EXPECT_EQ(gsize, 0u);

    uint64_t total = 0;
    for (unsigned len : {0u, 1u, 100u, 65535u}) {
        int n = vyrbinlog_push(&kExampleType, std::string(len, 'x').c_str(), len);
        ASSERT_GT(n, 0);
        // Summing the returned lengths ties three results together: what push reports, what flush
        // stores and what getfile stores.
        total += static_cast<uint64_t>(n);
        EXPECT_EQ(vyrbinlog_flush(&fsize), 0);
        EXPECT_EQ(vyrbinlog_getfile(buf, sizeof buf, &gsize), 0);
        EXPECT_EQ(fsize, total);
        EXPECT_EQ(gsize, total);
    }
    EXPECT_EQ(vyrbinlog_flush(nullptr), 0);
    EXPECT_EQ(vyrbinlog_getfile(buf, sizeof buf, nullptr), 0);
}

TEST(QueryTest, SizesPastFourGiBAreExact)
{
    TempDir dir;
    std::string path = dir.file("big");
    const uint64_t base = 3ULL << 30;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file this way leaves a hole, which takes almost no disk space where the file
    // system supports sparse files.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(base)), 0) << strerror(errno);
    close(fd);

    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    ASSERT_EQ(push_example(), 28);
    uint64_t fsize = 0, gsize = 0;
    char buf[PATH_MAX];
    EXPECT_EQ(vyrbinlog_flush(&fsize), 0);
    EXPECT_EQ(vyrbinlog_getfile(buf, sizeof buf, &gsize), 0);
    EXPECT_EQ(fsize, base + 28);
    EXPECT_EQ(gsize, base + 28);

    fd = open(path.c_str(), O_RDONLY);
    uint8_t rec[28];
    // Reading at base shows that the record was appended directly after the hole, and walk_records
    // must accept all 28 bytes.
    ASSERT_EQ(pread(fd, rec, sizeof rec, static_cast<off_t>(base)), 28);
    close(fd);
    std::vector<Record> recs;
    EXPECT_EQ(walk_records(rec, sizeof rec, &recs), 28u);
}

// A FIFO cannot be synced: the failure must be reported even when the size
// is asked for, and the size is still stored.
TEST(QueryTest, FailedFsyncIsReportedWithSize)
{
    TempDir dir;
    Fifo fifo(dir.file("fifo"));
    ASSERT_EQ(vyrbinlog_setfile(fifo.path().c_str()), 0);

    uint64_t size = 777;
    errno = 0;
    EXPECT_EQ(vyrbinlog_flush(&size), -1);
    EXPECT_EQ(errno, EINVAL);
    // A FIFO has no stored size, so the marker 777 must be replaced by 0 even though the call
    // fails.
    EXPECT_EQ(size, 0u);
    // Cleared again, or the EINVAL left by the first call would satisfy the next check.
    errno = 0;
    EXPECT_EQ(vyrbinlog_flush(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
} // namespace vyrtest
