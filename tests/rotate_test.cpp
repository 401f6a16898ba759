// <vyrbinlog/rotate.h> against the real library and real files: the renames,
// the errors and what each leaves, links, and threads and processes that log
// and rotate at once.
#include "binlog_reader.h"
#include "test_util.h"

#include <vyrbinlog/rotate.h>

#include <atomic>
#include <climits>
#include <map>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>

namespace {

using vyrtest::TempDir;

constexpr uint16_t kType = 42;
constexpr size_t kPayload = 1180; // with the header, records of 1200 bytes
constexpr uint64_t kRecordLen = BLOG_HEAD_SIZE + kPayload;

// One record of writer `who`, number `seq`; the rest of the payload is
// filler that a torn record would not carry whole.
int push_record(uint32_t who, uint32_t seq)
{
    static const binlog_type type = {kType, nullptr, 0};
    char payload[kPayload];
    memset(payload, static_cast<int>('a' + who % 26), sizeof payload);
    memcpy(payload, &who, sizeof who);
    memcpy(payload + sizeof who, &seq, sizeof seq);
    return vyrbinlog_push(&type, payload, sizeof payload);
}

struct Seen {
    uint32_t who;
    uint32_t seq;
};

// The records of one file through the project's reader; every byte must
// belong to a whole record of ours.
std::vector<Seen> read_log(const std::string &path)
{
    std::vector<Seen> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << path << ": " << strerror(errno);
        return out;
    }
    vyrbinlog::Reader reader(fd);
    vyrbinlog::Record rec;
    vyrbinlog::Damage dmg;
    for (;;) {
        vyrbinlog::Reader::Item item = reader.next(&rec, &dmg);
        if (item == vyrbinlog::Reader::Item::damage)
            ADD_FAILURE() << path << ": damage at " << dmg.offset << ", " << dmg.length << " bytes";
        if (item != vyrbinlog::Reader::Item::record)
            break;
        if (rec.type != kType || rec.data_len != kPayload) {
            ADD_FAILURE() << path << ": a record not ours at " << rec.offset;
            continue;
        }
        Seen s;
        memcpy(&s.who, rec.data, sizeof s.who);
        memcpy(&s.seq, rec.data + sizeof s.who, sizeof s.seq);
        std::string filler(kPayload - 8, static_cast<char>('a' + s.who % 26));
        EXPECT_EQ(memcmp(rec.data + 8, filler.data(), filler.size()), 0) << path << ": record at " << rec.offset;
        out.push_back(s);
    }
    close(fd);
    return out;
}

std::string name(const std::string &path, unsigned n)
{
    return n == 0 ? path : path + "." + std::to_string(n);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string text_of(const std::string &path)
{
    vyrtest::Bytes b = vyrtest::read_file(path);
    return std::string(b.begin(), b.end());
}

void put_text(const std::string &path, const std::string &text)
{
    vyrtest::write_file(path, vyrtest::Bytes(text.begin(), text.end()));
}

// Whether the library's selected file is the file at path.
bool selected_is(const std::string &path)
{
    char sel[PATH_MAX] = {0};
    if (vyrbinlog_getfile(sel, sizeof sel - 1, nullptr) != 0)
        return false;
    struct stat a;
    struct stat b;
    return stat(sel, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The rotated names present: path.1 ... path.(limit).
std::vector<unsigned> rotated_names(const std::string &path, unsigned limit)
{
    std::vector<unsigned> out;
    for (unsigned n = 1; n <= limit; n++)
        if (exists(name(path, n)))
            out.push_back(n);
    return out;
}

// Every record of every writer in the files, oldest first, exactly once and
// in order: writer w's records are 0 .. counts[w]-1.
void expect_runs(const std::vector<std::string> &oldest_first, const std::vector<uint32_t> &counts)
{
    std::map<uint32_t, std::vector<uint32_t>> seqs;
    for (const std::string &f : oldest_first)
        for (const Seen &s : read_log(f))
            seqs[s.who].push_back(s.seq);
    for (uint32_t w = 0; w < counts.size(); w++) {
        const std::vector<uint32_t> &v = seqs[w];
        ASSERT_FALSE(v.empty()) << "writer " << w << " has no records";
        EXPECT_EQ(v.back(), counts[w] - 1) << "writer " << w << ": its last record is not the newest kept";
        EXPECT_EQ(v.front(), 0u) << "writer " << w;
        for (size_t i = 1; i < v.size(); i++)
            if (v[i] != v[i - 1] + 1) {
                ADD_FAILURE() << "writer " << w << ": record " << v[i] << " follows " << v[i - 1];
                break;
            }
    }
    EXPECT_EQ(seqs.size(), counts.size()) << "records of unknown writers";
}

// ---- the renames -------------------------------------------------------

struct RenameCase {
    const char *what;
    unsigned keep;
    std::vector<unsigned> before; // names present, 0 being path itself
    std::map<unsigned, unsigned> after; // name -> which old name's content it holds
};

// Each old file holds the text "fN" (its old name); path is selected.
TEST(Rotate, RenamesOldestFirstDroppingBeyondKeep)
{
    const std::vector<RenameCase> cases = {
        {"keep 1, only path", 1, {0}, {{1, 0}}},
        {"keep 1, path.1 replaced", 1, {0, 1}, {{1, 0}}},
        {"keep 3, all present", 3, {0, 1, 2, 3}, {{1, 0}, {2, 1}, {3, 2}}},
        {"keep 3, path.1 missing", 3, {0, 2}, {{1, 0}, {3, 2}}},
        {"keep 3, path.2 missing", 3, {0, 1, 3}, {{1, 0}, {2, 1}, {3, 3}}},
        {"keep 2, path.3 beyond keep untouched", 2, {0, 1, 2, 3}, {{1, 0}, {2, 1}, {3, 3}}},
        {"keep 12, two-digit names", 12, {0, 9, 10, 11, 12}, {{1, 0}, {10, 9}, {11, 10}, {12, 11}}},
    };
    for (const RenameCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("app.vbl");
        for (unsigned n : c.before)
            put_text(name(path, n), "f" + std::to_string(n));
        ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);

        ASSERT_EQ(vyrbinlog_rotate(path.c_str(), c.keep), 0) << strerror(errno);

        EXPECT_TRUE(selected_is(path));
        EXPECT_EQ(file_size(path), 0u);
        for (unsigned n = 1; n <= 13; n++) {
            auto it = c.after.find(n);
            if (it == c.after.end()) {
                EXPECT_FALSE(exists(name(path, n))) << name(path, n);
            } else {
                EXPECT_EQ(text_of(name(path, n)), "f" + std::to_string(it->second)) << name(path, n);
            }
        }
    }
}

// ---- arguments -----------------------------------------------------------

TEST(Rotate, RefusesBadArgumentsAndTouchesNothing)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    ASSERT_GT(push_record(0, 0), 0);
    // path.keep must fit in PATH_MAX with its terminator: PATH_MAX - 3 bytes
    // leave room for ".9" but not for ".10". Short components, so that the
    // kernel finds no name too long in it either.
    std::string longest(PATH_MAX - 3, 'x');
    for (size_t i = 1; i + 1 < longest.size(); i += 100)
        longest[i] = '/';
    const struct {
        const char *path;
        unsigned keep;
        int err;
    } cases[] = {
        {nullptr, 1, EINVAL}, {"", 1, EINVAL}, {path.c_str(), 0, EINVAL}, {longest.c_str(), 10, ENAMETOOLONG},
        {longest.c_str(), UINT_MAX, ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("keep ") + std::to_string(c.keep) + ", path " +
                     (c.path == nullptr ? "NULL" : std::to_string(strlen(c.path)) + " bytes"));
        errno = 0;
        EXPECT_EQ(vyrbinlog_rotate(c.path, c.keep), -1);
        EXPECT_EQ(errno, c.err);
        errno = 0;
        EXPECT_EQ(vyrbinlog_rotate_over(c.path, 0, c.keep), -1);
        EXPECT_EQ(errno, c.err);
    }
    // The last component must leave room for its suffixes in NAME_MAX: a
    // 253-byte name takes ".9" but not ".10". Refused on every call, under
    // the cap too, before any rename.
    std::string base253 = dir.file(std::string(253, 'n'));
    ASSERT_EQ(vyrbinlog_setfile(base253.c_str()), 0);
    for (unsigned keep : {10u, 12u}) {
        SCOPED_TRACE("253-byte name, keep " + std::to_string(keep));
        errno = 0;
        EXPECT_EQ(vyrbinlog_rotate_over(base253.c_str(), UINT64_MAX, keep), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(vyrbinlog_rotate(base253.c_str(), keep), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_FALSE(exists(base253 + ".1"));
    }
    EXPECT_EQ(vyrbinlog_rotate(base253.c_str(), 9), 0) << strerror(errno);
    EXPECT_TRUE(exists(base253 + ".1"));
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);

    // One byte shorter is not too long: it fails on the missing directory.
    errno = 0;
    EXPECT_EQ(vyrbinlog_rotate(longest.c_str(), 9), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(selected_is(path));
    EXPECT_EQ(file_size(path), kRecordLen);
    EXPECT_FALSE(exists(name(path, 1)));
}

TEST(Rotate, OverWithNoFileSelectedFails)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    errno = 0;
    EXPECT_EQ(vyrbinlog_rotate_over(dir.file("app.vbl").c_str(), 0, 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(exists(dir.file("app.vbl")));
}

// ---- without /proc ------------------------------------------------------------

// Takes /proc away from this process (a mount namespace of its own, /proc
// detached in it); false when the system does not allow it.
bool lose_proc()
{
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        std::string map = "0 " + std::to_string(uid) + " 1";
        put_text("/proc/self/setgroups", "deny");
        put_text("/proc/self/uid_map", map);
        put_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || umount2("/proc", MNT_DETACH) != 0)
        return false;
    return access("/proc/self/fd", F_OK) != 0;
}

// With no /proc, vyrbinlog_getfile cannot name the selected file and fails,
// which made every vyrbinlog_rotate_over call fail with ENOENT, under the
// cap too. The size and the file's identity come from the descriptors
// then: under the cap 0, at the cap a rotation (1), and a file rotated by
// another process (here by hand) is left for the file at path (2). The
// child process that loses /proc exits with the number of the step that
// went wrong.
TEST(RotateNoProc, OverWorksWithoutProc)
{
    ASSERT_FRESH_PROCESS();
    if (vyrtest::emulated())
        GTEST_SKIP() << "the emulator answers /proc/self for the program itself";
    TempDir dir;
    std::string path = dir.file("app.vbl");
    constexpr uint64_t kMax = 4 * kRecordLen;
    const char *steps[] = {
        "ok", "no /proc to lose", "setfile or push", "under the cap: not 0", "at the cap: not 1",
        "the rotated file", "after a rotation by another process: not 2", "the records after it",
        "under the cap again: not 0",
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!lose_proc())
            _exit(1);
        uint32_t seq = 0;
        if (vyrbinlog_setfile(path.c_str()) != 0 || push_record(0, seq++) < 0)
            _exit(2);
        for (int i = 0; i < 3; i++)
            if (vyrbinlog_rotate_over(path.c_str(), kMax, 3) != 0)
                _exit(3);
        while (seq < 4)
            if (push_record(0, seq++) < 0)
                _exit(2);
        if (vyrbinlog_rotate_over(path.c_str(), kMax, 3) != 1)
            _exit(4);
        if (file_size(name(path, 1)) != kMax || file_size(path) != 0 || push_record(0, seq++) < 0 ||
            file_size(path) != kRecordLen)
            _exit(5);
        // Another process's rotation: the selected file moves to path.1,
        // a new one is made at path.
        while (seq < 8)
            if (push_record(0, seq++) < 0)
                _exit(2);
        if (rename(name(path, 1).c_str(), name(path, 2).c_str()) != 0 ||
            rename(path.c_str(), name(path, 1).c_str()) != 0)
            _exit(2);
        put_text(path, "");
        if (vyrbinlog_rotate_over(path.c_str(), kMax, 3) != 2)
            _exit(6);
        if (push_record(0, seq++) < 0 || file_size(path) != kRecordLen)
            _exit(7);
        for (int i = 0; i < 3; i++)
            if (vyrbinlog_rotate_over(path.c_str(), kMax, 3) != 0)
                _exit(8);
        _exit(0);
    }
    int status = vyrtest::wait_exit(pid, 60000);
    ASSERT_TRUE(status != -1 && WIFEXITED(status));
    int step = WEXITSTATUS(status);
    if (step == 1)
        GTEST_SKIP() << "no mount namespace here to take /proc away in";
    ASSERT_LT(step, 9);
    EXPECT_EQ(step, 0) << steps[step];
    expect_runs({name(path, 2), name(path, 1), path}, {9});
}

// ---- failures part-way -----------------------------------------------------

// Something that is not a regular file at a rotated name (a directory, a
// FIFO, a link) climbed the names until it sat at path.keep, after which
// every rename onto it failed and the log grew without bound. It is left in
// place and stepped over, said once on stderr; the files of the log move
// round it, never more than keep + 1 of them, and the newest records are
// kept in order. With every rotated name taken, a rotation drops the file
// at path: the cap holds whatever sits at the names.
TEST(Rotate, NonFilesAtRotatedNamesAreSteppedOver)
{
    enum Kind { empty_dir, full_dir, fifo, link };
    const struct {
        const char *what;
        std::vector<std::pair<unsigned, Kind>> objects;
        unsigned keep;
    } cases[] = {
        {"empty directory at .1", {{1, empty_dir}}, 3},
        {"non-empty directory at .3 = keep", {{3, full_dir}}, 3},
        {"FIFO at .2", {{2, fifo}}, 3},
        {"link at .1 and directory at .2", {{1, link}, {2, empty_dir}}, 3},
        {"every name taken, keep 2", {{1, empty_dir}, {2, fifo}}, 2},
    };
    constexpr uint64_t kMax = 4 * kRecordLen;
    constexpr unsigned kRotations = 6;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("app.vbl");
        std::map<unsigned, ino_t> inode;
        for (const auto &o : c.objects) {
            std::string n = name(path, o.first);
            if (o.second == empty_dir || o.second == full_dir) {
                ASSERT_EQ(mkdir(n.c_str(), 0755), 0);
            }
            if (o.second == full_dir)
                put_text(n + "/inside", "x");
            if (o.second == fifo) {
                ASSERT_EQ(mkfifo(n.c_str(), 0644), 0);
            }
            if (o.second == link) {
                ASSERT_EQ(symlink("elsewhere", n.c_str()), 0);
            }
            struct stat st;
            ASSERT_EQ(lstat(n.c_str(), &st), 0);
            inode[o.first] = st.st_ino;
        }
        ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
        vyrtest::StderrCapture err;
        uint32_t seq = 0;
        unsigned rotated = 0;
        bool failed = false;
        while (rotated < kRotations && seq < 1000) {
            if (push_record(0, seq++) < 0)
                failed = true;
            int r = vyrbinlog_rotate_over(path.c_str(), kMax, c.keep);
            if (r < 0)
                failed = true;
            rotated += r == 1;
        }
        std::string said = err.text();
        EXPECT_FALSE(failed) << strerror(errno);
        EXPECT_EQ(rotated, kRotations);
        EXPECT_EQ(file_size(path), 0u);
        ASSERT_GT(push_record(0, seq++), 0);

        // The objects where they were, each reported exactly once.
        for (const auto &o : c.objects) {
            std::string n = name(path, o.first);
            struct stat st;
            ASSERT_EQ(lstat(n.c_str(), &st), 0) << n;
            EXPECT_EQ(st.st_ino, inode[o.first]) << n;
            std::string line = "'" + n + "' is not a regular file";
            size_t at = said.find(line);
            EXPECT_NE(at, std::string::npos) << said;
            EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said more than once: " << said;
        }
        // The log's files: at the usable names, each a full rotated file,
        // the records the newest ones, gap-free, oldest file first.
        std::vector<std::string> files;
        for (unsigned n = c.keep; n > 0; n--) {
            struct stat st;
            if (lstat(name(path, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(file_size(name(path, n)), kMax) << name(path, n);
                files.push_back(name(path, n));
            }
        }
        EXPECT_EQ(files.size(), c.keep - c.objects.size()) << "the usable names are all in use";
        EXPECT_FALSE(exists(name(path, c.keep + 1)));
        files.push_back(path);
        std::vector<uint32_t> seqs;
        for (const std::string &f : files)
            for (const Seen &s : read_log(f))
                seqs.push_back(s.seq);
        ASSERT_FALSE(seqs.empty());
        EXPECT_EQ(seqs.back(), seq - 1);
        for (size_t i = 1; i < seqs.size(); i++)
            EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "record " << i;
    }
}

// The renames are made but the new file cannot be opened (no descriptor
// left): -2 from vyrbinlog_setfile, the old file, now path.1, stays selected
// and takes the pushes; a later call over the cap selects path again without
// renaming anything.
TEST(Rotate, SetfileFailureKeepsOldFileSelected)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    ASSERT_GT(push_record(0, 0), 0);
    {
        // The directory's descriptor takes the lowest free number; the
        // new file's open, the next one, is over the limit.
        int lowest = dup(0);
        ASSERT_GE(lowest, 0);
        close(lowest);
        vyrtest::SoftLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest) + 1);
        errno = 0;
        int rc = vyrbinlog_rotate(path.c_str(), 2);
        int err = errno;
        limit.restore();
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(err, EMFILE);
    }
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(selected_is(name(path, 1)));
    ASSERT_GT(push_record(0, 1), 0);
    EXPECT_EQ(file_size(name(path, 1)), 2 * kRecordLen);

    EXPECT_EQ(vyrbinlog_rotate_over(path.c_str(), 1, 2), 2);
    EXPECT_TRUE(selected_is(path));
    EXPECT_FALSE(exists(name(path, 2)));
    ASSERT_GT(push_record(0, 2), 0);
    expect_runs({name(path, 1), path}, {3});
}

// ---- links -------------------------------------------------------------------

// A link at the log's name is refused unless the caller opts in: rotating
// through it renamed, dropped and created files wherever it led (config
// became config.1, config.2 was destroyed, an empty config appeared). Each
// case: nothing in either directory changes, the link stays, the selected
// file takes the pushes.
TEST(Rotate, SymlinkAtTheNameIsRefused)
{
    const struct {
        const char *what;
        const char *link_name;
        const char *target; // relative to the test's directory unless absolute
    } cases[] = {
        {"relative link to another directory", "app.vbl", "etc/config"},
        {"link to a link", "outer.vbl", "app.vbl"},
        {"absolute link", "abs.vbl", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("etc").c_str(), 0755), 0);
        std::string config = dir.file("etc/config");
        put_text(name(config, 1), "old one");
        put_text(name(config, 2), "older one");
        ASSERT_EQ(symlink("etc/config", dir.file("app.vbl").c_str()), 0);
        if (std::string(c.link_name) != "app.vbl") {
            ASSERT_EQ(symlink(c.target == nullptr ? config.c_str() : c.target, dir.file(c.link_name).c_str()), 0);
        }
        std::string link = dir.file(c.link_name);
        ASSERT_EQ(vyrbinlog_setfile(link.c_str()), 0);
        ASSERT_GT(push_record(0, 0), 0);

        errno = 0;
        EXPECT_EQ(vyrbinlog_rotate(link.c_str(), 2), -1);
        EXPECT_EQ(errno, ELOOP);
        errno = 0;
        EXPECT_EQ(vyrbinlog_rotate_over(link.c_str(), 1, 2), -1);
        EXPECT_EQ(errno, ELOOP);
        errno = 0;
        EXPECT_EQ(vyrbinlog_rotate_flags(link.c_str(), 2, 0), -1);
        EXPECT_EQ(errno, ELOOP);

        EXPECT_EQ(text_of(name(config, 1)), "old one");
        EXPECT_EQ(text_of(name(config, 2)), "older one");
        EXPECT_FALSE(exists(name(config, 3)));
        EXPECT_FALSE(exists(name(link, 1)));
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_TRUE(selected_is(config));
        ASSERT_GT(push_record(0, 1), 0);
        expect_runs({config}, {2});
    }
}

// With VYRBINLOG_ROTATE_FOLLOW, a link at path: the file it leads to is
// rotated in its own directory, and the link, left alone, names the new file.
TEST(Rotate, SymlinkFollowedOnRequestRotatesTheFileItLeadsTo)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
    std::string real = dir.file("data/app.vbl");
    std::string link = dir.file("app.vbl");
    ASSERT_EQ(symlink("data/app.vbl", link.c_str()), 0);
    ASSERT_EQ(symlink("app.vbl", dir.file("outer.vbl").c_str()), 0); // a link to the link
    ASSERT_EQ(symlink(real.c_str(), dir.file("abs.vbl").c_str()), 0);
    ASSERT_EQ(vyrbinlog_setfile(link.c_str()), 0);
    ASSERT_GT(push_record(0, 0), 0);

    EXPECT_EQ(vyrbinlog_rotate_over_flags(dir.file("outer.vbl").c_str(), kRecordLen, 3, VYRBINLOG_ROTATE_FOLLOW), 1);
    ASSERT_GT(push_record(0, 1), 0);
    EXPECT_EQ(vyrbinlog_rotate_flags(link.c_str(), 3, VYRBINLOG_ROTATE_FOLLOW), 0);
    ASSERT_GT(push_record(0, 2), 0);
    EXPECT_EQ(vyrbinlog_rotate_flags(dir.file("abs.vbl").c_str(), 3, VYRBINLOG_ROTATE_FOLLOW), 0);

    char target[PATH_MAX] = {0};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "data/app.vbl");
    EXPECT_TRUE(selected_is(real));
    EXPECT_EQ(file_size(real), 0u);
    EXPECT_FALSE(exists(name(link, 1)));
    EXPECT_FALSE(exists(dir.file("outer.vbl.1")));
    EXPECT_FALSE(exists(dir.file("abs.vbl.1")));
    expect_runs({name(real, 3), name(real, 2), name(real, 1)}, {3});
}

// ---- threads and processes -----------------------------------------------------

// Four threads push while the main thread rotates five times: every record
// is whole, in exactly one file, in each thread's order.
TEST(RotateConcurrent, PushesThroughRotationsLoseNothing)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    constexpr unsigned kThreads = 4;
    constexpr unsigned kRotations = 5;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};
    std::vector<uint32_t> counts(kThreads, 0);
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kThreads; w++)
        threads.emplace_back([&, w] {
            while (!stop.load() || counts[w] == 0) {
                if (push_record(w, counts[w]) < 0)
                    ADD_FAILURE() << "push: " << strerror(errno);
                counts[w]++;
                pushed++;
            }
        });
    for (unsigned r = 0; r < kRotations; r++) {
        // Each rotation has records of every thread's to move.
        uint64_t mark = pushed.load();
        while (pushed.load() < mark + 2 * kThreads)
            std::this_thread::yield();
        EXPECT_EQ(vyrbinlog_rotate(path.c_str(), kRotations), 0) << strerror(errno);
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    std::vector<std::string> files;
    for (unsigned n = kRotations; n > 0; n--)
        files.push_back(name(path, n));
    files.push_back(path);
    expect_runs(files, counts);
}

// The file is pushed over the cap, then eight threads call
// vyrbinlog_rotate_over at once: exactly one rotates, the others find the new
// file under the cap. Three rounds make path.1 .. path.3.
TEST(RotateConcurrent, ThreadsRotateOncePerCrossing)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    constexpr unsigned kCallers = 8;
    constexpr uint64_t kMax = 10 * kRecordLen;
    uint32_t seq = 0;
    for (int round = 0; round < 3; round++) {
        while (file_size(path) < kMax)
            ASSERT_GT(push_record(0, seq++), 0);
        pthread_barrier_t start;
        pthread_barrier_init(&start, nullptr, kCallers);
        std::vector<int> results(kCallers, -9);
        std::vector<std::thread> callers;
        for (unsigned i = 0; i < kCallers; i++)
            callers.emplace_back([&, i] {
                pthread_barrier_wait(&start);
                results[i] = vyrbinlog_rotate_over(path.c_str(), kMax, 5);
            });
        for (std::thread &t : callers)
            t.join();
        pthread_barrier_destroy(&start);
        std::sort(results.begin(), results.end());
        std::vector<int> want(kCallers, 0);
        want.back() = 1;
        EXPECT_EQ(results, want) << "round " << round;
    }
    EXPECT_EQ(rotated_names(path, 6), (std::vector<unsigned>{1, 2, 3}));
    for (unsigned n = 1; n <= 3; n++)
        EXPECT_EQ(file_size(name(path, n)), kMax) << name(path, n);
    expect_runs({name(path, 3), name(path, 2), name(path, 1)}, {seq});
}

// A process that holds the directory's lock and never lets go, as a child
// forked during a rotation does when it neither execs nor exits: a later
// rotation gives up with ETIMEDOUT instead of waiting for ever, the records
// go on to the selected file, and once the holder is gone rotation works
// again.
TEST(RotateConcurrent, ALockHeldForGoodFailsInsteadOfHanging)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    ASSERT_GT(push_record(0, 0), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0;
        char c = locked ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');

    std::atomic<bool> done{false};
    int rc = 0;
    int err = 0;
    std::thread rotator([&] {
        rc = vyrbinlog_rotate(path.c_str(), 2);
        err = errno;
        done = true;
    });
    // Generous: the wait is VYRBINLOG_ROTATE_LOCK_WAIT_MS, 2 s.
    for (int i = 0; i < 3000 && !done.load(); i++)
        usleep(10000);
    EXPECT_TRUE(done.load()) << "vyrbinlog_rotate still waits for the lock after 30 s";
    kill(holder, SIGKILL);
    rotator.join();
    int status = vyrtest::wait_exit(holder, 10000);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status)) << "the holder ends by the kill";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(access(name(path, 1).c_str(), F_OK), -1) << "nothing is renamed without the lock";
    ASSERT_GT(push_record(0, 1), 0);
    EXPECT_EQ(vyrbinlog_rotate(path.c_str(), 2), 0) << strerror(errno);
    expect_runs({name(path, 1), path}, {2});
}

// A thread with a cancel pending rotates: opening the directory and closing
// it are cancellation points, and a thread cancelled there kept the lock
// until the process ended. The rotation completes, the cancel takes effect
// at the thread's own cancellation point after it, and the next rotation
// finds the lock free.
TEST(RotateConcurrent, PendingCancelIsNotActedOnInsideARotation)
{
    TempDir dir;
    std::string path = dir.file("app.vbl");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    ASSERT_GT(push_record(0, 0), 0);
    struct Result {
        const char *path;
        int rc = -100;
        bool returned = false;
    } res;
    res.path = path.c_str();
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, nullptr,
                  [](void *arg) -> void * {
                      auto *r = static_cast<Result *>(arg);
                      (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
                      pthread_cancel(pthread_self());
                      r->rc = vyrbinlog_rotate(r->path, 3);
                      r->returned = true;
                      pthread_testcancel();
                      return nullptr;
                  },
                  &res),
              0);
    void *ret = nullptr;
    ASSERT_EQ(pthread_join(th, &ret), 0);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_TRUE(res.returned) << "the thread was cancelled inside the rotation";
    EXPECT_EQ(res.rc, 0);
    ASSERT_GT(push_record(0, 1), 0);
    EXPECT_EQ(vyrbinlog_rotate(path.c_str(), 3), 0) << strerror(errno);
    expect_runs({name(path, 2), name(path, 1), path}, {2});
}

// What each child process reports through its pipe.
struct ChildReport {
    uint32_t pushed;
    uint32_t rotated;   // results of 1
    uint32_t reselected; // results of 2
    uint32_t failed;
};

// A child with its own library state (forked before the parent selected
// anything): selects path, and after each record calls rotate_over.
[[noreturn]] void child_logs(const std::string &path, uint32_t who, uint32_t records, uint64_t max, int out)
{
    ChildReport rep = {0, 0, 0, 0};
    if (vyrbinlog_setfile(path.c_str()) != 0)
        rep.failed++;
    for (uint32_t i = 0; i < records; i++) {
        if (push_record(who, i) < 0)
            rep.failed++;
        rep.pushed++;
        int r = vyrbinlog_rotate_over(path.c_str(), max, 100);
        rep.rotated += r == 1;
        rep.reselected += r == 2;
        rep.failed += r < 0;
    }
    ssize_t n = write(out, &rep, sizeof rep);
    _exit(n == static_cast<ssize_t>(sizeof rep) ? 0 : 1);
}

// Four processes log to one path and each checks the cap after every
// record. No crossing is rotated twice: every rotated file holds at least
// max_bytes, and the files number the rotations made. No record is lost.
TEST(RotateConcurrent, ProcessesRotateOncePerCrossing)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    std::string path = dir.file("app.vbl");
    constexpr uint32_t kProcs = 4;
    constexpr uint32_t kRecords = 150;
    constexpr uint64_t kMax = 100 * kRecordLen;
    std::vector<pid_t> pids;
    std::vector<int> pipes;
    for (uint32_t w = 0; w < kProcs; w++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            child_logs(path, w, kRecords, kMax, fds[1]);
        }
        close(fds[1]);
        pids.push_back(pid);
        pipes.push_back(fds[0]);
    }
    ChildReport total = {0, 0, 0, 0};
    for (uint32_t w = 0; w < kProcs; w++) {
        EXPECT_EQ(vyrtest::wait_exit(pids[w], 240000), 0) << "child " << w;
        ChildReport rep = {0, 0, 0, 0};
        EXPECT_EQ(read(pipes[w], &rep, sizeof rep), static_cast<ssize_t>(sizeof rep));
        close(pipes[w]);
        EXPECT_EQ(rep.failed, 0u) << "child " << w;
        total.rotated += rep.rotated;
        total.reselected += rep.reselected;
    }
    std::vector<unsigned> names = rotated_names(path, 100);
    ASSERT_EQ(names.size(), total.rotated);
    ASSERT_GE(total.rotated, 3u) << "720 KB through a 120 KB cap";
    std::vector<std::string> files;
    for (unsigned n = total.rotated; n > 0; n--) {
        EXPECT_EQ(names[n - 1], n);
        EXPECT_GE(file_size(name(path, n)), kMax) << name(path, n) << " was rotated under the cap";
        files.push_back(name(path, n));
    }
    files.push_back(path);
    expect_runs(files, std::vector<uint32_t>(kProcs, kRecords));
}

} // namespace
