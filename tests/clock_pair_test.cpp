// The two times of a record are read as one pair: a thread held up between
// its monotonic and its wall-clock reading does not stamp a record whose
// utc - mono is off by the hold-up.
//
// The library calls clock_gettime through libc, so this program's own
// clock_gettime takes its calls. It passes them on to libc's, adding to
// the clocks the time that "passed" in the hold-ups so far; when armed, a
// monotonic reading is followed by a hold-up of kStallNs, as if the thread
// were stopped right after it (SIGSTOP, a preemption, a frozen cgroup).
#include "test_util.h"

#include <atomic>

#include <dlfcn.h>

namespace {

// A 32-bit build with 64-bit times calls libc's 64-bit entry point.
#if defined(__TIMESIZE) && __TIMESIZE == 32 && defined(__USE_TIME_BITS64)
#define VYRTEST_CLOCK_GETTIME __clock_gettime64
#define VYRTEST_CLOCK_GETTIME_NAME "__clock_gettime64"
#else
#define VYRTEST_CLOCK_GETTIME clock_gettime
#define VYRTEST_CLOCK_GETTIME_NAME "clock_gettime"
#endif

using clock_fn = int (*)(clockid_t, struct timespec *);

constexpr int64_t kStallNs = 3000000000; // 3 s

std::atomic<int64_t> g_passed_ns{0};  // time spent in the hold-ups so far
std::atomic<int> g_stalls{0};         // hold-ups still to make
std::atomic<int> g_reads{0};          // readings of the clocks

int real_clock(clockid_t id, struct timespec *ts)
{
    static clock_fn real = reinterpret_cast<clock_fn>(dlsym(RTLD_NEXT, VYRTEST_CLOCK_GETTIME_NAME));
    return real(id, ts);
}

} // namespace

extern "C" int VYRTEST_CLOCK_GETTIME(clockid_t id, struct timespec *ts)
{
    int rc = real_clock(id, ts);
    if (rc != 0 || (id != CLOCK_MONOTONIC && id != CLOCK_MONOTONIC_COARSE && id != CLOCK_REALTIME))
        return rc;
    g_reads.fetch_add(1);
    int64_t ns = ts->tv_nsec + g_passed_ns.load();
    ts->tv_sec += static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    if (id == CLOCK_MONOTONIC) {
        int left = g_stalls.load();
        while (left > 0 && !g_stalls.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0)
            g_passed_ns.fetch_add(kStallNs);
    }
    return rc;
}

namespace vyrtest {
namespace {

int64_t clock_offset(const Record &r)
{
    return static_cast<int64_t>(r.utc_ms) - static_cast<int64_t>(r.mono_ms);
}

// One push, with `stalls` hold-ups armed for it: the clock readings it made.
int push_with_stalls(int stalls)
{
    const char payload[] = {1, 2, 3};
    g_stalls.store(stalls);
    g_reads.store(0);
    EXPECT_EQ(vyrbinlog_push(&kExampleType, payload, sizeof payload), 28);
    g_stalls.store(0);
    return g_reads.load();
}

// Records pushed without, with one, and with many hold-ups between the
// readings of their clocks: every record's utc - mono is the one the
// clocks have (within the time the readings took and the hold-ups of a
// busy machine), and the monotonic times, the records' order keys, run on
// in the order pushed.
TEST(ClockPairTest, AHoldUpBetweenTheReadingsDoesNotShiftUtcMinusMono)
{
    TempDir dir;
    ASSERT_EQ(vyrbinlog_setfile(dir.file("log").c_str()), 0);
    EXPECT_EQ(push_with_stalls(0), 3) << "the monotonic clock, the wall clock, the monotonic clock again";
    // Held up once after its first monotonic reading: the clocks are read
    // again.
    EXPECT_GT(push_with_stalls(1), 3);
    EXPECT_EQ(push_with_stalls(0), 3);
    // Held up at every reading: the push still returns, after a bounded
    // number of readings.
    int reads = push_with_stalls(1000);
    EXPECT_GT(reads, 3);
    EXPECT_LE(reads, 12);
    EXPECT_EQ(push_with_stalls(0), 3);

    std::vector<Record> recs = parse_log(read_file(dir.file("log")));
    ASSERT_EQ(recs.size(), 5u);
    int64_t offset = clock_offset(recs[0]);
    for (size_t i : {1, 2, 4})
        EXPECT_LT(std::llabs(clock_offset(recs[i]) - offset), 1000) << "record " << i;
    // One that was held up at every try is off by at most one hold-up.
    EXPECT_LE(std::llabs(clock_offset(recs[3]) - offset), kStallNs / 1000000 + 1000);
    for (size_t i = 1; i < recs.size(); i++)
        EXPECT_GE(recs[i].mono_ms, recs[i - 1].mono_ms) << "record " << i;
}

} // namespace
} // namespace vyrtest
