// The write path seen from inside: the library's sources are compiled into
// this test with hook points, and a thread is ended at each point it can
// reach, as the holder writing a batch, as a waiter that took over the
// writing, and as a waiter in the queue. Whatever point it ends at, the
// other threads' pushes return, each result tells the truth about the file,
// nothing is written twice and the file has no damage.
#include "../system/tessik_core/binlog/log_file.h"
#include "../system/tessik_core/binlog/log_lock.h"
#include "../system/tessik_core/binlog/write_queue.h"

#include "test_util.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <map>
#include <thread>

#include <sys/syscall.h>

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

// --- a thread ended inside a replacement of the file ---

hook_point g_end_at;

void end_at_point(hook_point p)
{
    if (p == g_end_at)
        pthread_exit(nullptr);
}

void *select_second(void *arg)
{
    (void)vyrbinlog_setfile(static_cast<const std::string *>(arg)->c_str());
    return nullptr;
}

class EndedReplacementTest : public ::testing::TestWithParam<hook_point> {};

// The thread that replaces the file ends wherever it is inside the
// replacement: the next call completes the replacement it had begun, so the
// log goes on in the new file, and neither descriptor is leaked.
TEST_P(EndedReplacementTest, TheNewFileIsSelectedAndNothingLeaks)
{
    if (emulated())
        GTEST_SKIP() << "the emulator does not implement the kernel's robust-futex list";
    TempDir dir;
    std::string first = dir.file("first");
    std::string second = dir.file("second");
    ASSERT_EQ(vyrbinlog_setfile(first.c_str()), 0);
    const int fds = count_open_fds();
    g_end_at = GetParam();
    binlog::test_hook = end_at_point;
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, select_second, &second), 0);
    ASSERT_EQ(pthread_join(th, nullptr), 0);
    binlog::test_hook = nullptr;

    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28) << "errno " << errno;
    char path[PATH_MAX] = {0};
    EXPECT_EQ(vyrbinlog_getfile(path, sizeof path - 1, nullptr), 0);
    char want[PATH_MAX];
    ASSERT_NE(realpath(second.c_str(), want), nullptr);
    EXPECT_STREQ(path, want);
    EXPECT_EQ(parse_log(read_file(second)).size(), 1u);
    EXPECT_EQ(read_file(first).size(), 0u);
    EXPECT_EQ(count_open_fds(), fds) << "descriptors leaked";
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, EndedReplacementTest,
                         ::testing::Values(hook_point::replace_locked, hook_point::replace_paused,
                                           hook_point::replace_installed),
                         [](const ::testing::TestParamInfo<hook_point> &info) {
                             switch (info.param) {
                             case hook_point::replace_locked:
                                 return std::string("locked");
                             case hook_point::replace_paused:
                                 return std::string("paused");
                             default:
                                 return std::string("installed");
                             }
                         });

// --- fork from a signal handler ---

const binlog_type kChildType = {11, "child", 5};

pid_t g_parent;
std::atomic<pid_t> g_child{0};
int g_child_handler_result;
int g_child_handler_err;
bool g_child_handler_pushes;

void fork_from_handler(int)
{
    int saved = errno;
    pid_t c = fork();
    if (c == 0 && g_child_handler_pushes) {
        g_child_handler_result = vyrbinlog_push(&kChildType, "\x0a", 1);
        g_child_handler_err = errno;
    } else if (c > 0) {
        g_child = c;
    }
    errno = saved;
}

// Whether the log is still at a high number, where setfile puts it (the
// child's log carried on at descriptor 4 when its number was chosen as the
// lowest free one).
bool is_high_number(int fd)
{
    return fd >= 400 && fd <= 512;
}

// What the forking thread does in the child, once its interrupted push has
// returned; the exit code names the first check that failed.
[[noreturn]] void child_goes_on(int result, int err)
{
    const int own_len = static_cast<int>(blog_record_len(kChildType.desc_len, 1));
    if (g_child_handler_pushes && g_child_handler_result != own_len)
        _exit(10);
    if (result != -1 || err != ECANCELED)
        _exit(11); // the parent writes the record: the child must not say it did
    if (!is_high_number(binlog::vyrbinlog_fd))
        _exit(12);
    if (vyrbinlog_push(&kChildType, "\x0b", 1) != own_len)
        _exit(13);
    _exit(0);
}

struct ForkVictim {
    size_t payload;
    int result = -100;
    int err = 0;
};

void *push_then_go_on_in_child(void *arg)
{
    auto *v = static_cast<ForkVictim *>(arg);
    Bytes b(v->payload, 0x42);
    int n = vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(b.data()), static_cast<unsigned>(b.size()));
    int e = errno;
    if (getpid() != g_parent)
        child_goes_on(n, e);
    v->result = n;
    v->err = e;
    return nullptr;
}

// The file after one handler fork: the parent's record once, and each
// record of the child's own once.
void expect_file_after_fork(const std::string &path, size_t payload, bool handler_pushed)
{
    std::vector<Record> recs = parse_log(read_file(path));
    int parents = 0;
    int handler = 0;
    int after = 0;
    for (const Record &r : recs) {
        if (r.type == kExampleType.log_type && r.data.size() == payload)
            parents++;
        else if (r.type == kChildType.log_type && r.data == Bytes{0x0a})
            handler++;
        else if (r.type == kChildType.log_type && r.data == Bytes{0x0b})
            after++;
        else
            ADD_FAILURE() << "a record nobody pushed";
    }
    EXPECT_EQ(parents, 1) << "the interrupted push's record";
    EXPECT_EQ(handler, handler_pushed ? 1 : 0) << "the child's handler's record";
    EXPECT_EQ(after, 1) << "the child's record after the interrupted push";
}

// A thread waits for the mutex (its record is too large for the queue) when
// a signal handler forks: in the child it wakes inside the mutex's code for
// an object that the parent's thread holds. It must not take that object,
// and the child must go on: the push returns ECANCELED (the parent writes
// it) and the next push works.
TEST(HandlerForkTest, ChildOfAThreadAsleepInTheLockGoesOn)
{
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    g_parent = getpid();
    g_child = 0;
    g_child_handler_pushes = false;
    install_handler(SIGUSR2, fork_from_handler);

    ASSERT_EQ(binlog::tessik_binlog_lockfd(1), 0);
    ForkVictim v{2048};
    std::atomic<pid_t> tid{0};
    std::thread victim([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        push_then_go_on_in_child(&v);
    });
    while (tid == 0)
        usleep(1000);
    ASSERT_TRUE(wait_blocked(tid));
    ASSERT_EQ(pthread_kill(victim.native_handle(), SIGUSR2), 0);
    for (int i = 0; i < 5000 && g_child == 0; i++)
        usleep(1000);
    ASSERT_NE(g_child, 0) << "the handler did not fork";
    binlog::wq_release();
    victim.join();
    EXPECT_EQ(v.result, static_cast<int>(blog_record_len(2, 2048)));
    int status = wait_exit(g_child, 10000);
    ASSERT_NE(status, -1) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status)) << "the child crashed: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failing check";
    expect_file_after_fork(path, 2048, false);
}

struct ForkAtCase {
    hook_point point;
    bool handler_pushes;
    const char *name;
};

hook_point g_fork_at;
std::atomic<bool> g_forked{false};

void fork_at_point(hook_point p)
{
    if (p == g_fork_at && getpid() == g_parent && !g_forked.exchange(true))
        raise(SIGUSR2);
}

class HandlerForkAtTest : public ::testing::TestWithParam<ForkAtCase> {};

// A handler forks while the thread's push is at a given point of the write
// path, and in the child it may push before it returns. In the child the
// interrupted push returns ECANCELED and writes nothing, nothing is closed
// under its write, the handler's push and the pushes after it work, and the
// log goes on at a high number; the parent writes the record once.
TEST_P(HandlerForkAtTest, InterruptedPushIsCancelledInTheChild)
{
    const ForkAtCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    g_parent = getpid();
    g_child = 0;
    g_forked = false;
    g_child_handler_pushes = c.handler_pushes;
    g_fork_at = c.point;
    install_handler(SIGUSR2, fork_from_handler);
    binlog::test_hook = fork_at_point;

    // A queued push waits behind this thread's hold.
    bool hold = c.point == hook_point::published;
    if (hold) {
        ASSERT_EQ(binlog::try_lock(), 0);
    }
    ForkVictim v{8};
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, push_then_go_on_in_child, &v), 0);
    if (hold) {
        for (int i = 0; i < 5000 && g_child == 0; i++)
            usleep(1000);
        binlog::wq_release();
    }
    ASSERT_EQ(pthread_join(th, nullptr), 0);
    binlog::test_hook = nullptr;
    ASSERT_NE(g_child, 0) << "the push never reached its point";
    EXPECT_EQ(v.result, static_cast<int>(blog_record_len(2, 8)));
    int status = wait_exit(g_child, 10000);
    ASSERT_NE(status, -1) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status)) << "the child crashed: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failing check";
    expect_file_after_fork(path, 8, c.handler_pushes);
}

const ForkAtCase kForkAtCases[] = {
    {hook_point::holder_locked, false, "holder_locked"},
    {hook_point::holder_locked, true, "holder_locked_HandlerPushes"},
    {hook_point::own_write, false, "own_write"},
    {hook_point::own_write, true, "own_write_HandlerPushes"},
    {hook_point::published, true, "queued_HandlerPushes"},
};

INSTANTIATE_TEST_SUITE_P(EveryPoint, HandlerForkAtTest, ::testing::ValuesIn(kForkAtCases),
                         [](const ::testing::TestParamInfo<ForkAtCase> &info) { return std::string(info.param.name); });

// --- a signal handler on the holder's own thread ---

std::atomic<int> g_claims{0};

void count_claims(hook_point p)
{
    if (p == hook_point::claimed)
        g_claims++;
}

// A push on the thread that holds the mutex (a signal handler interrupted the
// thread's own call) is decided at once: it never queues behind its own
// thread, and, the holder being between records, writes its record.
TEST(NestedPushTest, PushOnTheHoldersThreadNeverQueues)
{
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    g_claims = 0;
    binlog::test_hook = count_claims;
    ASSERT_EQ(binlog::try_lock(), 0);
    StderrCapture cap;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    std::string diag = cap.text();
    binlog::wq_release();
    binlog::test_hook = nullptr;
    EXPECT_EQ(g_claims, 0) << "the push queued behind its own thread";
    EXPECT_EQ(diag, "Error, failed to lock binlog: " + std::to_string(EDEADLK) + "\n");
    EXPECT_EQ(parse_log(read_file(path)).size(), 1u);
}

// --- siglongjmp out of a handler that interrupted a waiting push ---

sigjmp_buf g_jump;
std::atomic<bool> g_jumped{false};

void jump_out(int)
{
    g_jumped = true;
    siglongjmp(g_jump, 1);
}

void jump_when_queued(hook_point p)
{
    if (p == hook_point::published && !g_jumped)
        raise(SIGUSR1);
}

struct JumpVictim {
    size_t payload;
    std::atomic<pid_t> tid{0};
    int jumped_result = -100; // of the push that the jump left
    int again = -100;         // of the push after the jump
};

void *push_jump_push(void *arg)
{
    auto *v = static_cast<JumpVictim *>(arg);
    v->tid = static_cast<pid_t>(syscall(SYS_gettid));
    Bytes first(v->payload, 0x01);
    Bytes second(v->payload, 0x02);
    if (sigsetjmp(g_jump, 1) == 0)
        v->jumped_result = vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(first.data()),
                                          static_cast<unsigned>(first.size()));
    v->again = vyrbinlog_push(&kExampleType, reinterpret_cast<const char *>(second.data()),
                              static_cast<unsigned>(second.size()));
    return nullptr;
}

class JumpOutOfWaitTest : public ::testing::TestWithParam<size_t> {};

// A push that only waits (queued in a slot, or, for a record too large for
// the queue, blocked on the mutex) holds nothing, so a handler may jump out
// of it: every other thread goes on, the jumping thread can push again, the
// mutex is free afterwards, and the left record is in the file at most once.
TEST_P(JumpOutOfWaitTest, OthersAndTheThreadItselfGoOn)
{
    const size_t payload = GetParam();
    TempDir dir;
    std::string path = dir.file("log");
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    g_jumped = false;
    install_handler(SIGUSR1, jump_out);
    binlog::test_hook = jump_when_queued;

    ASSERT_EQ(binlog::try_lock(), 0);
    JumpVictim v{payload};
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, push_jump_push, &v), 0);
    while (v.tid == 0)
        usleep(1000);
    if (payload > binlog::kSlotBytes) {
        ASSERT_TRUE(wait_blocked(v.tid));
        ASSERT_EQ(pthread_kill(th, SIGUSR1), 0);
    }
    for (int i = 0; i < 5000 && !g_jumped; i++)
        usleep(1000);
    ASSERT_TRUE(g_jumped);
    Push other{7};
    pthread_t oth;
    ASSERT_EQ(pthread_create(&oth, nullptr, run_push, &other), 0);
    binlog::wq_release();
    EXPECT_TRUE(join_within(th, 10000)) << "the thread that jumped could not push again";
    EXPECT_TRUE(join_within(oth, 10000)) << "another thread's push never returned";
    binlog::test_hook = nullptr;

    const int len = static_cast<int>(blog_record_len(2, static_cast<uint32_t>(payload)));
    EXPECT_EQ(v.jumped_result, -100) << "the left push returned";
    EXPECT_EQ(v.again, len);
    EXPECT_EQ(other.result, 28);
    StderrCapture cap;
    EXPECT_EQ(vyrbinlog_push(&kExampleType, "\x01\x02\x03", 3), 28);
    EXPECT_EQ(cap.text(), "") << "the mutex was left held";
    int left = 0;
    int again = 0;
    for (const Record &r : parse_log(read_file(path))) {
        left += r.data == Bytes(payload, 0x01);
        again += r.data == Bytes(payload, 0x02);
    }
    EXPECT_LE(left, 1);
    EXPECT_EQ(again, 1);
}

INSTANTIATE_TEST_SUITE_P(Waits, JumpOutOfWaitTest, ::testing::Values(8, 2048),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return info.param > binlog::kSlotBytes ? std::string("OnTheMutex")
                                                                    : std::string("InTheQueue");
                         });

} // namespace
} // namespace vyrtest
