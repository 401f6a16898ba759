// The search for a free descriptor number must never overwrite a number that
// another thread took between the library's probe and its duplicate. This
// binary replaces fstat() to take the probed number at exactly that moment.
#include "test_util.h"

#include <atomic>

namespace {

std::atomic<int> g_take_on{-1};
std::atomic<int> g_null{-1};

} // namespace

// Declared by <sys/stat.h> (with the large-file name where that applies), so
// this definition interposes on the library's calls.
extern "C" int fstat(int fd, struct stat *st) noexcept
{
    int rc = fstatat(fd, "", st, AT_EMPTY_PATH);
    if (rc != 0 && errno == EBADF && fd == g_take_on.load()) {
        g_take_on = -1;
        dup2(g_null, fd);
        errno = EBADF;
    }
    return rc;
}

namespace vyrtest {
namespace {

TEST(DescriptorRaceTest, NumberTakenAfterTheProbeIsKept)
{
    ASSERT_FRESH_PROCESS();
    TempDir dir;
    g_null = open("/dev/null", O_RDONLY);
    struct stat null_st;
    ASSERT_EQ(fstatat(g_null, "", &null_st, AT_EMPTY_PATH), 0);

    g_take_on = 512;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("a").c_str()), 0);
    ASSERT_EQ(g_take_on, -1) << "the library never probed descriptor 512";

    struct stat st;
    ASSERT_EQ(fstatat(512, "", &st, AT_EMPTY_PATH), 0);
    EXPECT_EQ(st.st_ino, null_st.st_ino) << "descriptor 512 was replaced by the log";
    EXPECT_EQ(fds_on(dir.file("a")), std::vector<int>{511});
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    EXPECT_EQ(read_file(dir.file("a")).size(), 28u);
}

} // namespace
} // namespace vyrtest
