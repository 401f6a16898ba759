// Aggregate throughput and fairness of push under threads, against the
// floor of its design: each thread makes the same two clock reads, builds
// the same header and makes its own writev of the same three segments on
// one shared O_APPEND descriptor, with no user-space lock.
//
// Every measurement is a fixed wall-clock window. The threads wait at a
// barrier, are released together, and write records until the window ends;
// each counts its own records and notes when it started and when its last
// record returned. Throughput is all records over the time from the first
// thread's start to the last thread's end, and each thread's share of the
// records shows how fairly the writers were served. Google Benchmark's
// per-thread timing is not used: it averages the threads' times, which
// flatters a lock that lets some threads run ahead of the others.
//
// For every record size and thread count the rounds alternate push and
// bare writev, so slow drifts of a shared machine hit both alike; the
// figures are medians over the rounds with their spread.
//
// Usage: thread_bench DIR [ROUNDS [WINDOW_MS]]
// The log files are made in a fresh directory under DIR and removed at the
// end; each round starts on an empty file.
#include "binlog_format.h"
#include "vyrbinlog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

const binlog_type kType = {7, "AB", 2};
const unsigned kPayloads[] = {3, 1000}; // records of 28 and 1024 bytes
const int kThreads[] = {1, 2, 4, 8, 15};

enum class Writer { push, bare };

struct Setup {
    std::string push_path;
    std::string bare_path;
    std::vector<char> payload;
    int window_ms = 500;
};

// One thread's tally for one window, on its own cache line.
struct alignas(64) Tally {
    uint64_t records = 0;
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
};

struct Round {
    double records_per_s = 0;
    double min_share = 0;
    double max_share = 0;
};

struct Shared {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
};

uint64_t now_ns()
{
    struct timespec ts;
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t msec(const struct timespec &ts)
{
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

// Any thread may fail; _exit ends the process without running exit
// handlers under the others' feet. The rows printed so far are flushed.
[[noreturn]] void die(const char *what)
{
    (void)fputs("thread_bench: ", stderr);
    perror(what);
    _exit(1);
}

// The barrier: every thread announces itself and spins until the main
// thread lets all of them go at once.
void wait_for_go(Shared *sh)
{
    sh->ready.fetch_add(1);
    while (!sh->go.load(std::memory_order_acquire)) {
    }
}

void push_loop(Shared *sh, Tally *t, const char *payload, unsigned len)
{
    const int want = static_cast<int>(blog_record_len(kType.desc_len, len));
    uint64_t n = 0;
    wait_for_go(sh);
    t->start_ns = now_ns();
    while (!sh->stop.load(std::memory_order_relaxed)) {
        if (vyrbinlog_push(&kType, payload, len) != want)
            die("push");
        ++n;
    }
    t->end_ns = now_ns();
    t->records = n;
}

// What push does for a record, less the lock: the clock reads, the header
// and description, and one writev.
void bare_loop(Shared *sh, Tally *t, int fd, const char *payload, unsigned len)
{
    static const uint8_t pad[BLOG_ALIGN] = {0, 0, 0, 0};
    const uint32_t dlen = kType.desc_len;
    const uint32_t padlen = blog_pad_len(dlen, len);
    const ssize_t want = static_cast<ssize_t>(blog_record_len(dlen, len));
    uint64_t n = 0;
    wait_for_go(sh);
    t->start_ns = now_ns();
    while (!sh->stop.load(std::memory_order_relaxed)) {
        struct timespec mono;
        struct timespec utc;
        (void)clock_gettime(CLOCK_MONOTONIC, &mono);
        (void)clock_gettime(CLOCK_REALTIME, &utc);
        uint8_t head[BLOG_HEAD_SIZE + BLOG_DESC_MAX];
        blog_head fields;
        blog_head_fill(&fields, kType.log_type, dlen, len, msec(mono), msec(utc));
        memcpy(head, &fields, BLOG_HEAD_SIZE);
        memcpy(head + BLOG_HEAD_SIZE, kType.desc_data, dlen);
        struct iovec iov[3] = {{head, BLOG_HEAD_SIZE + dlen},
                               {const_cast<char *>(payload), len},
                               {const_cast<uint8_t *>(pad), padlen}};
        if (writev(fd, iov, 3) != want)
            die("writev");
        ++n;
    }
    t->end_ns = now_ns();
    t->records = n;
}

// Every record counted must be in the file, whole: a writer that lost or
// merged records would otherwise look fast.
void check_file(const std::string &path, const std::vector<Tally> &tallies, unsigned len)
{
    uint64_t total = 0;
    for (const Tally &t : tallies)
        total += t.records;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        die("stat");
    if (static_cast<uint64_t>(st.st_size) != total * blog_record_len(kType.desc_len, len)) {
        (void)fprintf(stderr, "thread_bench: %s holds %lld bytes, not the %llu records counted\n", path.c_str(),
                      static_cast<long long>(st.st_size), static_cast<unsigned long long>(total));
        _exit(1);
    }
}

Round summarise(const std::vector<Tally> &tallies)
{
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
    uint64_t total = 0;
    uint64_t fewest = UINT64_MAX;
    uint64_t most = 0;
    for (const Tally &t : tallies) {
        first = std::min(first, t.start_ns);
        last = std::max(last, t.end_ns);
        total += t.records;
        fewest = std::min(fewest, t.records);
        most = std::max(most, t.records);
    }
    Round r;
    r.records_per_s = static_cast<double>(total) * 1e9 / static_cast<double>(last - first);
    r.min_share = static_cast<double>(fewest) / static_cast<double>(total);
    r.max_share = static_cast<double>(most) / static_cast<double>(total);
    return r;
}

// One window of one writer; the file is emptied first.
Round run_round(const Setup &s, Writer w, int nthreads, unsigned len)
{
    int fd = -1;
    if (w == Writer::push) {
        if (truncate(s.push_path.c_str(), 0) != 0)
            die("truncate");
    } else {
        fd = open(s.bare_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            die("open");
    }
    Shared sh;
    std::vector<Tally> tallies(static_cast<size_t>(nthreads));
    std::vector<std::thread> threads;
    for (Tally &t : tallies) {
        if (w == Writer::push)
            threads.emplace_back(push_loop, &sh, &t, s.payload.data(), len);
        else
            threads.emplace_back(bare_loop, &sh, &t, fd, s.payload.data(), len);
    }
    while (sh.ready.load() < nthreads)
        std::this_thread::yield();
    sh.go.store(true, std::memory_order_release);
    struct timespec window = {s.window_ms / 1000, (s.window_ms % 1000) * 1000000L};
    while (nanosleep(&window, &window) != 0 && errno == EINTR) {
    }
    sh.stop.store(true, std::memory_order_relaxed);
    for (std::thread &t : threads)
        t.join();
    if (fd >= 0)
        (void)close(fd);
    check_file(w == Writer::push ? s.push_path : s.bare_path, tallies, len);
    return summarise(tallies);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
    std::vector<double> push;
    std::vector<double> bare;
    std::vector<double> ratio; // push over bare within each round
    std::vector<double> push_min;
    std::vector<double> push_max;
    std::vector<double> bare_min;
    std::vector<double> bare_max;
};

std::string spread(const std::vector<double> &v, double scale, const char *fmt)
{
    char buf[64];
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    (void)snprintf(buf, sizeof buf, fmt, *lo * scale, *hi * scale);
    return buf;
}

std::string shares(const std::vector<double> &lo, const std::vector<double> &hi)
{
    char buf[64];
    (void)snprintf(buf, sizeof buf, "%.1f–%.1f%%", median(lo) * 100, median(hi) * 100);
    return buf;
}

void print_row(int nthreads, const Row &r)
{
    (void)printf("| %d | %.3fM (%s) | %.3fM (%s) | %.2f (%s) | %s | %s |\n", nthreads, median(r.push) / 1e6,
                 spread(r.push, 1e-6, "%.3f–%.3f").c_str(), median(r.bare) / 1e6,
                 spread(r.bare, 1e-6, "%.3f–%.3f").c_str(), median(r.push) / median(r.bare),
                 spread(r.ratio, 1, "%.2f–%.2f").c_str(), shares(r.push_min, r.push_max).c_str(),
                 shares(r.bare_min, r.bare_max).c_str());
    (void)fflush(stdout);
}

Row measure(const Setup &s, int nthreads, unsigned len, int rounds)
{
    Row row;
    for (int i = 0; i < rounds; i++) {
        Round p = run_round(s, Writer::push, nthreads, len);
        Round b = run_round(s, Writer::bare, nthreads, len);
        row.push.push_back(p.records_per_s);
        row.bare.push_back(b.records_per_s);
        row.ratio.push_back(p.records_per_s / b.records_per_s);
        row.push_min.push_back(p.min_share);
        row.push_max.push_back(p.max_share);
        row.bare_min.push_back(b.min_share);
        row.bare_max.push_back(b.max_share);
    }
    return row;
}

const char *fs_name(const std::string &dir)
{
    struct statfs st;
    if (statfs(dir.c_str(), &st) != 0)
        die("statfs");
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: return "other";
    }
}

// Other work on the machine shows in the spread; the load says how much.
void print_load(const char *when)
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        (void)printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void print_machine(const std::string &dir, const Setup &s, int rounds)
{
    struct utsname u;
    if (uname(&u) != 0)
        die("uname");
    (void)printf("machine: %ld CPUs online, Linux %s %s; log files in %s (%s)\n", sysconf(_SC_NPROCESSORS_ONLN),
                 u.release, u.machine, dir.c_str(), fs_name(dir));
    (void)printf("method: after one uncounted pair, per record size and thread count %d rounds of push then bare\n"
                 "writev, each a %d ms window;\n"
                 "records/s = all records / (last thread's end - first thread's start); median (min–max over rounds);\n"
                 "ratio = median push / median bare (per-round ratios min–max); shares = the fewest and the most\n"
                 "records one thread wrote, as a part of all, median over rounds (an even share is 100%% / threads)\n",
                 rounds, s.window_ms);
    print_load("at the start");
    (void)printf("\n");
}

// A whole number from lo to hi, or -1.
int parse(const char *arg, int lo, int hi)
{
    char *end = nullptr;
    long v = strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || v < lo || v > hi)
        return -1;
    return static_cast<int>(v);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        (void)fprintf(stderr, "usage: thread_bench DIR [ROUNDS [WINDOW_MS]]\n");
        return 2;
    }
    int rounds = argc > 2 ? parse(argv[2], 1, 101) : 7;
    Setup s;
    s.window_ms = argc > 3 ? parse(argv[3], 10, 60000) : 500;
    if (rounds < 0 || s.window_ms < 0) {
        (void)fprintf(stderr, "thread_bench: ROUNDS is 1 to 101, WINDOW_MS 10 to 60000\n");
        return 2;
    }
    std::string dir = std::string(argv[1]) + "/thread-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        die("mkdtemp");
    s.push_path = dir + "/push.vbl";
    s.bare_path = dir + "/bare.vbl";
    s.payload.assign(BLOG_DATA_MAX, 'x');
    if (vyrbinlog_setfile(s.push_path.c_str()) != 0)
        die("setfile");

    print_machine(dir, s, rounds);
    // One uncounted pair first, so that the first counted round does not
    // pay for cold caches and the first allocations in the file system.
    (void)run_round(s, Writer::push, 1, kPayloads[0]);
    (void)run_round(s, Writer::bare, 1, kPayloads[0]);
    bool goal = true;
    for (unsigned len : kPayloads) {
        (void)printf("%u-byte records, aggregate records per second:\n\n", blog_record_len(kType.desc_len, len));
        (void)printf("| threads | push | bare writev, no user lock | push / bare | push shares | bare shares |\n");
        (void)printf("|---:|---:|---:|---:|---:|---:|\n");
        for (int nthreads : kThreads) {
            Row row = measure(s, nthreads, len, rounds);
            print_row(nthreads, row);
            if (len == kPayloads[0] && (nthreads == 4 || nthreads == 8))
                goal = goal && median(row.push) >= median(row.bare);
        }
        (void)printf("\n");
    }
    (void)printf("goal (push >= bare writev at 4 and 8 threads, 28-byte records): %s\n", goal ? "met" : "NOT met");
    print_load("at the end");

    (void)unlink(s.push_path.c_str());
    (void)unlink(s.bare_path.c_str());
    (void)rmdir(dir.c_str());
    return 0;
}
