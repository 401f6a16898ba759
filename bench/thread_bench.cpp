// Aggregate throughput, CPU cost, fairness and latency of push under
// threads, against the floor of its design and against what a developer
// would pick instead. The writers, all in the same rounds:
//
//   push     vyrbinlog_push on a selected file;
//   bare     each thread makes the same two clock reads, builds the same
//            header and makes its own writev of the same three segments on
//            one shared O_APPEND descriptor, with no user-space lock: the
//            floor, and the divisor of every ratio;
//   mutex    the same as bare, with the writev under one plain pthread
//            mutex (the clock reads and the header before it, as in push);
//   mutexw   what a careful application would write: the same clock reads,
//            the record built whole in one buffer, and one write() of it
//            under one plain pthread mutex;
//   spdlog   spdlog's multi-threaded basic file sink, flushed on every
//            message: a text line with a time stamp and the same payload.
//
// Every measurement is a fixed wall-clock window. The threads wait at a
// barrier, are released together, and write records until the main thread
// raises a stop flag; each counts its own records and notes when it was
// released and when its last record returned. Records per second are all
// records over the time from the first thread's release to the last
// thread's end. The process's CPU time (getrusage, user + system) from the
// release to the last join, over the records, is the CPU time per record.
// A thread's share is its records over the mean of all threads' records;
// the smallest share shows how fairly the writers were served (1 is even).
// Google Benchmark's per-thread timing is not used: it averages the
// threads' times, which flatters a lock that lets some threads run ahead.
//
// For each record size and thread count the rounds alternate the writers,
// the first of them moving on by one each round, so that slow drifts of a
// shared machine hit all alike; the figures are medians over the rounds.
// At 8 threads, further rounds alternate push and mutex with each call
// timed (two clock reads around it, kept in an array each thread has
// before it is released), for the 99.9th percentile and the maximum of
// single calls; those rounds count for latency only, as the clock reads
// slow the writers down.
//
// Usage: thread_bench DIR [ROUNDS [WINDOW_MS]] [--cpus LIST] [--threads LIST]
//                     [--csv FILE]
//   --cpus LIST     pin the whole process to these CPUs (0,1 or 0-7 or
//                   0-3,8) before any thread starts; by default the CPUs
//                   the process was started with (taskset)
//   --threads LIST  thread counts, by default 1,2,4,8,16
//   --csv FILE      also write every figure to FILE, for thread_tables.py
// The log files are made in a fresh directory under DIR and removed at the
// end; each round starts on an empty file.
#include "binlog_format.h"
#include "vyrbinlog.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

const binlog_type kType = {7, "AB", 2};
const unsigned kPayloads[] = {3, 1000}; // records of 28 and 1024 bytes
const int kLatencyThreads = 8;
// Calls a thread can time in one window: 4 per microsecond is more than
// any of the writers reaches with one record per system call.
const uint64_t kTimedPerMs = 4000;
// spdlog's line: "YYYY-mm-dd HH:MM:SS.mmm " (24), "type 7 AB " (10), the
// payload and a newline.
const char kSpdlogPattern[] = "%Y-%m-%d %H:%M:%S.%e %v";
const unsigned kSpdlogExtra = 24 + 10 + 1;

enum class Writer { push, bare, mutex, mutexw, spdlog };
const Writer kWriters[] = {Writer::push, Writer::bare, Writer::mutex, Writer::mutexw, Writer::spdlog};
const int kNumWriters = 5;

const char *writer_name(Writer w)
{
    switch (w) {
    case Writer::push: return "vyrbinlog_push";
    case Writer::bare: return "bare writev";
    case Writer::mutex: return "mutex + writev";
    case Writer::mutexw: return "mutex + write";
    case Writer::spdlog: return "spdlog basic_file_sink_mt";
    }
    return "?";
}

const char *writer_key(Writer w)
{
    switch (w) {
    case Writer::push: return "push";
    case Writer::bare: return "bare";
    case Writer::mutex: return "mutex";
    case Writer::mutexw: return "mutexw";
    case Writer::spdlog: return "spdlog";
    }
    return "?";
}

struct Setup {
    std::string dir;
    std::vector<char> payload;
    int window_ms = 500;
    int rounds = 7;
    std::vector<int> threads = {1, 2, 4, 8, 16};
    std::string cpus; // the CPU set as a list, for the tables
    int ncpus = 0;
    FILE *csv = nullptr;
};

std::string path_of(const Setup &s, Writer w)
{
    return s.dir + "/" + writer_key(w) + (w == Writer::spdlog ? ".log" : ".vbl");
}

// One thread's tally for one window, on its own cache line. lat, when not
// null, has room for cap timed calls.
struct alignas(64) Tally {
    uint64_t records = 0;
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    uint32_t *lat = nullptr;
    uint64_t cap = 0;
};

struct Round {
    double records_per_s = 0;
    double min_share = 0; // the smallest thread's records over the mean
    double cpu_ns = 0;    // process CPU time per record
    double p999_ns = 0;
    double max_ns = 0;
    uint64_t untimed = 0; // calls beyond the arrays' room
};

struct Shared {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
};

// What one round's threads write with.
struct Target {
    int fd = -1;
    spdlog::logger *log = nullptr;
    const char *payload = nullptr;
    unsigned len = 0;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

uint64_t now_ns()
{
    struct timespec ts;
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t cpu_ns()
{
    struct rusage ru;
    (void)getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const struct timeval &tv) {
        return static_cast<uint64_t>(tv.tv_sec) * 1000000000u + static_cast<uint64_t>(tv.tv_usec) * 1000u;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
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

// The barrier: every thread announces itself and waits until the main
// thread lets all of them go at once. It yields, so that with more threads
// than CPUs the main thread gets to start the rest; the yield is over
// before the window starts.
void wait_for_go(Shared *sh)
{
    sh->ready.fetch_add(1);
    while (!sh->go.load(std::memory_order_acquire))
        std::this_thread::yield();
}

// What push does for a record, less the lock: the clock reads, the header
// and description, and one writev; under g_lock when locked.
void bare_record(const Target &t, bool locked)
{
    static const uint8_t pad[BLOG_ALIGN] = {0, 0, 0, 0};
    const uint32_t dlen = kType.desc_len;
    const uint32_t padlen = blog_pad_len(dlen, t.len);
    const ssize_t want = static_cast<ssize_t>(blog_record_len(dlen, t.len));
    struct timespec mono;
    struct timespec utc;
    (void)clock_gettime(CLOCK_MONOTONIC, &mono);
    (void)clock_gettime(CLOCK_REALTIME, &utc);
    uint8_t head[BLOG_HEAD_SIZE + BLOG_DESC_MAX];
    blog_head fields;
    blog_head_fill(&fields, kType.log_type, dlen, t.len, msec(mono), msec(utc));
    memcpy(head, &fields, BLOG_HEAD_SIZE);
    memcpy(head + BLOG_HEAD_SIZE, kType.desc_data, dlen);
    struct iovec iov[3] = {{head, BLOG_HEAD_SIZE + dlen},
                           {const_cast<char *>(t.payload), t.len},
                           {const_cast<uint8_t *>(pad), padlen}};
    if (locked && pthread_mutex_lock(&g_lock) != 0)
        die("pthread_mutex_lock");
    ssize_t n = writev(t.fd, iov, 3);
    if (locked)
        (void)pthread_mutex_unlock(&g_lock);
    if (n != want)
        die("writev");
}

// The same record built whole in one buffer and handed over with one
// write() under g_lock.
void contiguous_record(const Target &t)
{
    const uint32_t dlen = kType.desc_len;
    const size_t want = blog_record_len(dlen, t.len);
    struct timespec mono;
    struct timespec utc;
    (void)clock_gettime(CLOCK_MONOTONIC, &mono);
    (void)clock_gettime(CLOCK_REALTIME, &utc);
    alignas(8) uint8_t rec[BLOG_HEAD_SIZE + BLOG_DESC_MAX + BLOG_DATA_MAX + BLOG_ALIGN];
    blog_head fields;
    blog_head_fill(&fields, kType.log_type, dlen, t.len, msec(mono), msec(utc));
    memcpy(rec, &fields, BLOG_HEAD_SIZE);
    memcpy(rec + BLOG_HEAD_SIZE, kType.desc_data, dlen);
    memcpy(rec + BLOG_HEAD_SIZE + dlen, t.payload, t.len);
    memset(rec + BLOG_HEAD_SIZE + dlen + t.len, 0, BLOG_ALIGN);
    if (pthread_mutex_lock(&g_lock) != 0)
        die("pthread_mutex_lock");
    ssize_t n = write(t.fd, rec, want);
    (void)pthread_mutex_unlock(&g_lock);
    if (n != static_cast<ssize_t>(want))
        die("write");
}

void write_one(Writer w, const Target &t)
{
    switch (w) {
    case Writer::push:
        if (vyrbinlog_push(&kType, t.payload, t.len) != static_cast<int>(blog_record_len(kType.desc_len, t.len)))
            die("push");
        break;
    case Writer::bare: bare_record(t, false); break;
    case Writer::mutex: bare_record(t, true); break;
    case Writer::mutexw: contiguous_record(t); break;
    case Writer::spdlog: t.log->info("type 7 AB {}", spdlog::string_view_t(t.payload, t.len)); break;
    }
}

void writer_loop(Shared *sh, Tally *tally, Writer w, Target t)
{
    uint64_t n = 0;
    wait_for_go(sh);
    tally->start_ns = now_ns();
    if (tally->lat == nullptr) {
        while (!sh->stop.load(std::memory_order_relaxed)) {
            write_one(w, t);
            ++n;
        }
    } else {
        while (!sh->stop.load(std::memory_order_relaxed)) {
            uint64_t before = now_ns();
            write_one(w, t);
            uint64_t took = now_ns() - before;
            if (n < tally->cap)
                tally->lat[n] = static_cast<uint32_t>(std::min<uint64_t>(took, UINT32_MAX));
            ++n;
        }
    }
    tally->end_ns = now_ns();
    tally->records = n;
}

// Every record counted must be in the file, whole: a writer that lost or
// merged records would otherwise look fast. spdlog's lines all have the
// same length, as the payload and the time stamp's width are fixed.
void check_file(const Setup &s, Writer w, uint64_t total, unsigned len)
{
    std::string path = path_of(s, w);
    uint64_t each = w == Writer::spdlog ? len + kSpdlogExtra : blog_record_len(kType.desc_len, len);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        die("stat");
    if (static_cast<uint64_t>(st.st_size) != total * each) {
        (void)fprintf(stderr, "thread_bench: %s holds %lld bytes, not the %llu records counted\n", path.c_str(),
                      static_cast<long long>(st.st_size), static_cast<unsigned long long>(total));
        _exit(1);
    }
}

// The 99.9th percentile (the smallest time that at least 99.9% of the
// calls took no longer than) and the maximum of all threads' timed calls.
void latencies(std::vector<Tally> &tallies, Round *r)
{
    std::vector<uint32_t> all;
    for (const Tally &t : tallies) {
        uint64_t timed = std::min(t.records, t.cap);
        all.insert(all.end(), t.lat, t.lat + timed);
        r->untimed += t.records - timed;
    }
    if (all.empty())
        return;
    size_t k = (all.size() * 999 + 999) / 1000 - 1;
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    r->p999_ns = all[k];
    r->max_ns = *std::max_element(all.begin(), all.end());
}

Round summarise(std::vector<Tally> &tallies, uint64_t cpu)
{
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
    uint64_t total = 0;
    uint64_t fewest = UINT64_MAX;
    for (const Tally &t : tallies) {
        first = std::min(first, t.start_ns);
        last = std::max(last, t.end_ns);
        total += t.records;
        fewest = std::min(fewest, t.records);
    }
    Round r;
    r.records_per_s = static_cast<double>(total) * 1e9 / static_cast<double>(last - first);
    r.min_share = static_cast<double>(fewest) * static_cast<double>(tallies.size()) / static_cast<double>(total);
    r.cpu_ns = static_cast<double>(cpu) / static_cast<double>(total);
    if (tallies[0].lat != nullptr)
        latencies(tallies, &r);
    return r;
}

// One window of one writer, on an empty file. With timed set, every call
// is timed into arrays made, and their pages touched, before the release.
Round run_round(const Setup &s, Writer w, int nthreads, unsigned len, bool timed)
{
    std::string path = path_of(s, w);
    Target t;
    t.payload = s.payload.data();
    t.len = len;
    std::shared_ptr<spdlog::logger> log;
    if (w == Writer::push) {
        if (truncate(path.c_str(), 0) != 0)
            die("truncate");
    } else if (w == Writer::spdlog) {
        // The sink opens the file emptied and in append mode.
        log = std::make_shared<spdlog::logger>("bench",
                                               std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true));
        log->set_pattern(kSpdlogPattern);
        log->flush_on(spdlog::level::trace);
        t.log = log.get();
    } else {
        t.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (t.fd < 0)
            die("open");
    }
    Shared sh;
    std::vector<Tally> tallies(static_cast<size_t>(nthreads));
    std::vector<std::vector<uint32_t>> lat(timed ? tallies.size() : 0);
    for (size_t i = 0; i < lat.size(); i++) {
        lat[i].assign(static_cast<size_t>(s.window_ms) * kTimedPerMs, 0);
        tallies[i].lat = lat[i].data();
        tallies[i].cap = lat[i].size();
    }
    std::vector<std::thread> threads;
    threads.reserve(tallies.size());
    for (Tally &tally : tallies)
        threads.emplace_back(writer_loop, &sh, &tally, w, t);
    while (sh.ready.load() < nthreads)
        std::this_thread::yield();
    uint64_t cpu_before = cpu_ns();
    sh.go.store(true, std::memory_order_release);
    struct timespec window = {s.window_ms / 1000, (s.window_ms % 1000) * 1000000L};
    while (nanosleep(&window, &window) != 0 && errno == EINTR) {
    }
    sh.stop.store(true, std::memory_order_relaxed);
    for (std::thread &th : threads)
        th.join();
    uint64_t cpu = cpu_ns() - cpu_before;
    log.reset();
    if (t.fd >= 0)
        (void)close(t.fd);
    uint64_t total = 0;
    for (const Tally &tally : tallies)
        total += tally.records;
    check_file(s, w, total, len);
    return summarise(tallies, cpu);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double lowest(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

double highest(const std::vector<double> &v)
{
    return *std::max_element(v.begin(), v.end());
}

// One writer's rounds at one record size and thread count.
struct Series {
    std::vector<double> rate;
    std::vector<double> ratio; // over bare, within each round
    std::vector<double> share;
    std::vector<double> cpu;
    std::vector<double> p999;
    std::vector<double> max;
    uint64_t untimed = 0;
};

void print_header()
{
    (void)printf("| CPUs | record | threads | writer | records/s | / bare | CPU ns / record | min / mean share |\n");
    (void)printf("|---|---:|---:|---|---:|---:|---:|---:|\n");
    (void)fflush(stdout);
}

void print_series(const Setup &s, unsigned record, int nthreads, Writer w, const Series &x, double bare_rate)
{
    (void)printf("| %d (%s) | %u | %d | %s | %.3fM (%.3f–%.3f) | %.2f (%.2f–%.2f) | %.0f | %.2f (%.2f) |\n", s.ncpus,
                 s.cpus.c_str(), record, nthreads, writer_name(w), median(x.rate) / 1e6, lowest(x.rate) / 1e6,
                 highest(x.rate) / 1e6, median(x.rate) / bare_rate, lowest(x.ratio), highest(x.ratio), median(x.cpu),
                 median(x.share), lowest(x.share));
    (void)fflush(stdout);
    if (s.csv != nullptr)
        (void)fprintf(s.csv, "rate,%d,%s,%u,%d,%s,%.0f,%.0f,%.0f,%.4f,%.4f,%.4f,%.1f,%.4f,%.4f\n", s.ncpus,
                      s.cpus.c_str(), record, nthreads, writer_key(w), median(x.rate), lowest(x.rate), highest(x.rate),
                      median(x.rate) / bare_rate, lowest(x.ratio), highest(x.ratio), median(x.cpu), median(x.share),
                      lowest(x.share));
}

void print_latency(const Setup &s, unsigned record, Writer w, const Series &x)
{
    (void)printf("| %d (%s) | %u | %d | %s | %.1f (%.1f–%.1f) | %.0f (%.0f) |", s.ncpus, s.cpus.c_str(), record,
                 kLatencyThreads, writer_name(w), median(x.p999) / 1e3, lowest(x.p999) / 1e3, highest(x.p999) / 1e3,
                 median(x.max) / 1e3, highest(x.max) / 1e3);
    if (x.untimed != 0)
        (void)printf(" %llu calls not timed: arrays full", static_cast<unsigned long long>(x.untimed));
    (void)printf("\n");
    (void)fflush(stdout);
    if (s.csv != nullptr)
        (void)fprintf(s.csv, "latency,%d,%s,%u,%d,%s,%.0f,%.0f,%.0f,%.0f,%.0f\n", s.ncpus, s.cpus.c_str(), record,
                      kLatencyThreads, writer_key(w), median(x.p999), lowest(x.p999), highest(x.p999), median(x.max),
                      highest(x.max));
}

// All writers' rounds at one record size and thread count; in round i the
// writers start from writer i mod 5.
void measure(const Setup &s, int nthreads, unsigned len)
{
    Series series[kNumWriters];
    for (int i = 0; i < s.rounds; i++) {
        Round r[kNumWriters];
        for (int j = 0; j < kNumWriters; j++) {
            int k = (i + j) % kNumWriters;
            r[k] = run_round(s, kWriters[k], nthreads, len, false);
        }
        double bare = r[static_cast<int>(Writer::bare)].records_per_s;
        for (int k = 0; k < kNumWriters; k++) {
            series[k].rate.push_back(r[k].records_per_s);
            series[k].ratio.push_back(r[k].records_per_s / bare);
            series[k].share.push_back(r[k].min_share);
            series[k].cpu.push_back(r[k].cpu_ns);
        }
    }
    double bare = median(series[static_cast<int>(Writer::bare)].rate);
    unsigned record = blog_record_len(kType.desc_len, len);
    for (int k = 0; k < kNumWriters; k++)
        print_series(s, record, nthreads, kWriters[k], series[k], bare);
}

// Push and the bare mutex, timed call by call, alternating.
void measure_latency(const Setup &s, unsigned len)
{
    const Writer timed[] = {Writer::push, Writer::mutex};
    Series series[2];
    for (int i = 0; i < s.rounds; i++) {
        for (int j = 0; j < 2; j++) {
            int k = (i + j) % 2;
            Round r = run_round(s, timed[k], kLatencyThreads, len, true);
            series[k].p999.push_back(r.p999_ns);
            series[k].max.push_back(r.max_ns);
            series[k].untimed += r.untimed;
        }
    }
    unsigned record = blog_record_len(kType.desc_len, len);
    for (int k = 0; k < 2; k++)
        print_latency(s, record, timed[k], series[k]);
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

// The file of the library whose push the calls bind to: the first in load
// order, so LD_PRELOAD can put another build's library in place.
const char *library_file()
{
    void *push = dlsym(RTLD_DEFAULT, "vyrbinlog_push");
    Dl_info info;
    if (push == nullptr || dladdr(push, &info) == 0 || info.dli_fname == nullptr)
        return "?";
    return info.dli_fname;
}

void print_machine(const Setup &s, bool pinned)
{
    struct utsname u;
    if (uname(&u) != 0)
        die("uname");
    (void)printf("machine: %ld CPUs online, Linux %s %s; log files in %s (%s)\n", sysconf(_SC_NPROCESSORS_ONLN),
                 u.release, u.machine, s.dir.c_str(), fs_name(s.dir));
    (void)printf("CPUs: %s (%d), %s\n", s.cpus.c_str(), s.ncpus, pinned ? "pinned by --cpus" : "as started");
    (void)printf("library: %s\n", library_file());
    (void)printf("method: after one uncounted round of each writer, per record size and thread count %d rounds\n"
                 "of each writer in turn, each a %d ms window from the threads' release at a barrier;\n"
                 "records/s = all records / (last thread's end - first thread's release), median (min–max);\n"
                 "/ bare = median / median of bare writev (per-round ratios min–max);\n"
                 "CPU = process user + system time over the window / records, median;\n"
                 "min / mean share = fewest records of one thread / mean per thread, median (lowest round);\n"
                 "latency: %d further rounds of each timed writer at %d threads, every call timed\n",
                 s.rounds, s.window_ms, s.rounds, kLatencyThreads);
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

// "0,1", "0-7", "0-3,8": the numbers from lo to hi, with ranges; false if
// the list is not one.
bool parse_list(const char *arg, int lo, int hi, std::vector<int> *out)
{
    std::string s(arg);
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = item.find('-');
        int a = parse(item.substr(0, dash).c_str(), lo, hi);
        int b = dash == std::string::npos ? a : parse(item.substr(dash + 1).c_str(), lo, hi);
        if (a < 0 || b < a)
            return false;
        for (int v = a; v <= b; v++)
            out->push_back(v);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return !out->empty();
}

// The CPU set as a short list ("0-1", "0-7", "0,2,5-6") and its size.
void describe_cpus(const cpu_set_t &set, Setup *s)
{
    s->cpus.clear();
    s->ncpus = CPU_COUNT(&set);
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (!CPU_ISSET(c, &set))
            continue;
        int end = c;
        while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set))
            end++;
        if (!s->cpus.empty())
            s->cpus += ",";
        s->cpus += std::to_string(c);
        if (end > c)
            s->cpus += "-" + std::to_string(end);
        c = end;
    }
}

// Pins the process (so far its only thread, whose set every thread it
// starts inherits) to the CPUs in list, or keeps the set it has; false if
// list is not a list of CPUs.
bool pin(const char *list, Setup *s)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (list != nullptr) {
        std::vector<int> cpus;
        if (!parse_list(list, 0, CPU_SETSIZE - 1, &cpus)) {
            (void)fprintf(stderr, "thread_bench: --cpus takes a list such as 0,1 or 0-7\n");
            return false;
        }
        for (int c : cpus)
            CPU_SET(c, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            die("sched_setaffinity");
    }
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        die("sched_getaffinity");
    describe_cpus(set, s);
    return true;
}

int usage()
{
    (void)fprintf(stderr, "usage: thread_bench DIR [ROUNDS [WINDOW_MS]] [--cpus LIST] [--threads LIST] [--csv FILE]\n"
                          "  ROUNDS 1 to 101 (7), WINDOW_MS 10 to 60000 (500), thread counts 1 to 256\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Setup s;
    const char *cpus = nullptr;
    const char *csv = nullptr;
    std::vector<const char *> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--cpus" || a == "--threads" || a == "--csv") && i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "--cpus") {
                cpus = v;
            } else if (a == "--csv") {
                csv = v;
            } else {
                s.threads.clear();
                if (!parse_list(v, 1, 256, &s.threads))
                    return usage();
            }
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty() || args.size() > 3)
        return usage();
    s.rounds = args.size() > 1 ? parse(args[1], 1, 101) : 7;
    s.window_ms = args.size() > 2 ? parse(args[2], 10, 60000) : 500;
    if (s.rounds < 0 || s.window_ms < 0)
        return usage();
    if (!pin(cpus, &s))
        return 2;
    if (csv != nullptr && (s.csv = fopen(csv, "we")) == nullptr)
        die(csv);

    s.dir = std::string(args[0]) + "/thread-bench-XXXXXX";
    if (mkdtemp(s.dir.data()) == nullptr)
        die("mkdtemp");
    s.payload.assign(BLOG_DATA_MAX, 'x');
    if (vyrbinlog_setfile(path_of(s, Writer::push).c_str()) != 0)
        die("setfile");

    print_machine(s, cpus != nullptr);
    // One uncounted round of each writer first, so that the first counted
    // round does not pay for cold caches and the first allocations in the
    // file system.
    for (Writer w : kWriters)
        (void)run_round(s, w, 1, kPayloads[0], false);
    print_header();
    for (unsigned len : kPayloads)
        for (int nthreads : s.threads)
            measure(s, nthreads, len);
    if (std::find(s.threads.begin(), s.threads.end(), kLatencyThreads) != s.threads.end()) {
        (void)printf("\nSingle calls at %d threads, µs: 99.9th percentile, median over rounds (min–max);\n"
                     "maximum, median over rounds (largest):\n\n",
                     kLatencyThreads);
        (void)printf("| CPUs | record | threads | writer | p99.9 µs | max µs |\n");
        (void)printf("|---|---:|---:|---|---:|---:|\n");
        for (unsigned len : kPayloads)
            measure_latency(s, len);
    }
    (void)printf("\n");
    print_load("at the end");

    if (s.csv != nullptr && fclose(s.csv) != 0)
        die(csv);
    for (Writer w : kWriters)
        (void)unlink(path_of(s, w).c_str());
    (void)rmdir(s.dir.c_str());
    return 0;
}
