// The write path seen from inside: the library's sources are compiled into
// this test with hook points, and a thread is ended at each point it can
// reach, as the holder writing a batch, as a waiter that took over the
// writing, and as a waiter in the queue. Whatever point it ends at, the
// other threads' pushes return, each result tells the truth about the file,
// nothing is written twice and the file has no damage.
#include "../system/tessik_core/binlog/log_lock.h"
#include "../system/tessik_core/binlog/write_queue.h"

#include "test_util.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace vyrtest {
namespace {

using binlog::hook_point;

enum class Role {
    holder,       // takes the mutex itself and writes the others' records
    lead_waiter,  // queued, then took the mutex and writes its own and the others'
    queued,       // queued and waiting while another thread holds the mutex
};

constexpr int kOthers = 3;

// What the hook does; set before the threads start.
struct Scenario {
    Role role;
    hook_point point;
    std::atomic<int> published{0};   // other threads whose slot is ready
    std::atomic<bool> victim_locked{false};
    std::atomic<bool> victim_published{false};
    std::atomic<bool> ended{false};
};

Scenario *g_scenario;
thread_local bool t_victim;

bool wait_for(const std::atomic<int> &v, int want)
{
    for (int i = 0; i < 5000 && v.load() < want; i++)
        usleep(1000);
    return v.load() >= want;
}

void hook(hook_point p)
{
    Scenario &s = *g_scenario;
    if (!t_victim) {
        if (p == hook_point::published) {
            s.published++;
            // A waiter that leads must be the victim: the others stay out
            // of the way until it has the mutex.
            if (s.role == Role::lead_waiter)
                for (int i = 0; i < 5000 && !s.victim_locked.load(); i++)
                    usleep(1000);
        }
        return;
    }
    if (p == hook_point::published)
        s.victim_published = true;
    if (s.role == Role::holder && p == hook_point::holder_locked) {
        s.victim_locked = true;
        (void)wait_for(s.published, kOthers);
    }
    if (s.role == Role::lead_waiter && p == hook_point::waiter_locked) {
        s.victim_locked = true;
        (void)wait_for(s.published, kOthers);
    }
    if (p == s.point) {
        s.ended = true;
        pthread_exit(nullptr);
    }
}

Bytes payload_of(int id)
{
    return Bytes{static_cast<uint8_t>(id), 0x5a, 0xa5};
}

struct Push {
    int id;
    std::atomic<bool> returned{false};
    int result = -100;
    int err = 0;
};

void *run_push(void *arg)
{
    auto *p = static_cast<Push *>(arg);
    Bytes b = payload_of(p->id);
    p->result = vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(b.data()), 3);
    p->err = errno;
    p->returned = true;
    return nullptr;
}

void *run_victim(void *arg)
{
    t_victim = true;
    return run_push(arg);
}

bool join_within(pthread_t th, int ms)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    return pthread_timedjoin_np(th, nullptr, &until) == 0;
}

// Counts the records of each pusher id in the file.
std::map<int, int> count_by_id(const Bytes &file)
{
    std::map<int, int> n;
    for (const Record &r : parse_log(file))
        if (r.data.size() == 3)
            n[r.data[0]]++;
    return n;
}

void run(Role role, hook_point point)
{
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    Scenario s;
    s.role = role;
    s.point = point;
    g_scenario = &s;
    binlog::test_hook = hook;

    Push victim{100};
    Push others[kOthers] = {{1}, {2}, {3}};
    pthread_t vth;
    pthread_t oth[kOthers];
    bool victim_joined = false;

    if (role == Role::holder) {
        // The victim takes the free mutex; its hook holds it until the
        // others have queued behind it.
        ASSERT_EQ(pthread_create(&vth, nullptr, run_victim, &victim), 0);
        for (int i = 0; i < 5000 && !s.victim_locked; i++)
            usleep(1000);
        ASSERT_TRUE(s.victim_locked);
        for (int i = 0; i < kOthers; i++)
            ASSERT_EQ(pthread_create(&oth[i], nullptr, run_push, &others[i]), 0);
    } else {
        // Everyone queues behind this thread, which then lets go of the
        // mutex without writing, or writes the queue itself.
        ASSERT_EQ(binlog::try_lock(), 0);
        ASSERT_EQ(pthread_create(&vth, nullptr, run_victim, &victim), 0);
        if (role == Role::queued && (point == hook_point::claimed || point == hook_point::published)) {
            victim_joined = join_within(vth, 5000);
            ASSERT_TRUE(victim_joined) << "the victim never reached its point";
        } else {
            for (int i = 0; i < 5000 && !s.victim_published; i++)
                usleep(1000);
            ASSERT_TRUE(s.victim_published);
        }
        for (int i = 0; i < kOthers; i++)
            ASSERT_EQ(pthread_create(&oth[i], nullptr, run_push, &others[i]), 0);
        ASSERT_TRUE(wait_for(s.published, kOthers));
        if (role == Role::lead_waiter)
            binlog::unlock_log();
        else
            binlog::wq_release();
    }

    for (int i = 0; i < kOthers; i++)
        EXPECT_TRUE(join_within(oth[i], 10000)) << "push " << others[i].id << " never returned";
    if (!victim_joined) {
        EXPECT_TRUE(join_within(vth, 10000));
    }
    EXPECT_TRUE(s.ended) << "the victim did not reach its point";
    binlog::test_hook = nullptr;

    // The library goes on: another thread and this one push at once.
    Push after{50};
    pthread_t ath;
    ASSERT_EQ(pthread_create(&ath, nullptr, run_push, &after), 0);
    Bytes b = payload_of(51);
    EXPECT_EQ(vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(b.data()), 3), 28);
    EXPECT_TRUE(join_within(ath, 10000));
    EXPECT_EQ(after.result, 28);

    std::map<int, int> n = count_by_id(read_file(path));
    for (const Push &p : others) {
        if (!p.returned)
            continue;
        if (p.result == 28) {
            EXPECT_EQ(n[p.id], 1) << "push " << p.id << " succeeded";
        } else {
            // Only a write whose holder ended may leave its outcome unknown.
            EXPECT_EQ(p.result, -1) << "push " << p.id;
            EXPECT_EQ(p.err, EOWNERDEAD) << "push " << p.id;
            EXPECT_LE(n[p.id], 1) << "push " << p.id;
        }
    }
    EXPECT_LE(n[victim.id], 1);
    EXPECT_EQ(n[50], 1);
    EXPECT_EQ(n[51], 1);
}

struct Case {
    Role role;
    hook_point point;
    const char *name;
};

const Case kCases[] = {
    {Role::holder, hook_point::holder_locked, "holder_locked"},
    {Role::holder, hook_point::taken, "holder_taken"},
    {Role::holder, hook_point::marked, "holder_marked"},
    {Role::holder, hook_point::written, "holder_written"},
    {Role::holder, hook_point::completed, "holder_completed"},
    {Role::holder, hook_point::released, "holder_released"},
    {Role::lead_waiter, hook_point::waiter_locked, "lead_waiter_locked"},
    {Role::lead_waiter, hook_point::taken, "lead_waiter_taken"},
    {Role::lead_waiter, hook_point::marked, "lead_waiter_marked"},
    {Role::lead_waiter, hook_point::written, "lead_waiter_written"},
    {Role::lead_waiter, hook_point::completed, "lead_waiter_completed"},
    {Role::lead_waiter, hook_point::released, "lead_waiter_released"},
    {Role::queued, hook_point::claimed, "queued_claimed"},
    {Role::queued, hook_point::published, "queued_published"},
};

class EndedThreadTest : public ::testing::TestWithParam<Case> {};

TEST_P(EndedThreadTest, OthersReturnTrueResultsAndNothingIsWrittenTwice)
{
    if (emulated())
        GTEST_SKIP() << "the emulator does not implement the kernel's robust-futex list";
    run(GetParam().role, GetParam().point);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, EndedThreadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
} // namespace vyrtest
