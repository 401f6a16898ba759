// Cost of <vyrbinlog/rotate.h>: vyrbinlog_rotate_over on a file under the
// cap (the call an application makes after every push), against its floor,
// the one vyrbinlog_getfile it makes, and against a push of the worked
// example's 28-byte record; from 1 to 4 threads at once. And a rotation
// itself, which the library's 200 ms replacement pause dominates.
//
//   rotate_bench --procs N THREADS RATE MAX_BYTES KEEP SECONDS DIR
// instead pushes through rotations from N processes of THREADS threads,
// each thread RATE records of 1200 bytes a second on an absolute schedule,
// calling vyrbinlog_rotate_over after every push, for SECONDS, in DIR/app.vbl,
// and prints the latency of the pushes and of push + check (p50, p99,
// p99.9, max), the calls' results, the bytes that reached files after they
// were dropped, and the most the log's names held against
// (keep + 1) * max_bytes.
#include "vyrbinlog.h"

#include <vyrbinlog/rotate.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const binlog_type kType = {7, "AB", 2};

std::string g_path;

void setup(const benchmark::State &)
{
    if (g_path.empty()) {
        char tmpl[] = "/tmp/vyrbinlog-rotate-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        g_path = std::string(tmpl) + "/app.vbl";
        if (vyrbinlog_setfile(g_path.c_str()) != 0)
            abort();
    }
}

void BM_RotateOverUnderCap(benchmark::State &state)
{
    for (auto _ : state)
        if (vyrbinlog_rotate_over(g_path.c_str(), UINT64_MAX, 3) != 0)
            state.SkipWithError("rotate_over did not return 0");
}
BENCHMARK(BM_RotateOverUnderCap)->Setup(setup)->ThreadRange(1, 4)->UseRealTime();

void BM_Getfile(benchmark::State &state)
{
    uint64_t size = 0;
    char name[8];
    for (auto _ : state) {
        if (vyrbinlog_getfile(name, 0, &size) != 0)
            state.SkipWithError("getfile failed");
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_Getfile)->Setup(setup)->ThreadRange(1, 4)->UseRealTime();

void BM_Push28(benchmark::State &state)
{
    for (auto _ : state)
        if (vyrbinlog_push(&kType, "\x01\x02\x03", 3) < 0)
            state.SkipWithError("push failed");
}
BENCHMARK(BM_Push28)->Setup(setup)->ThreadRange(1, 4)->UseRealTime();

// One rotation per iteration (keep 2): renames, a new file, and the pause.
void BM_Rotation(benchmark::State &state)
{
    for (auto _ : state)
        if (vyrbinlog_rotate(g_path.c_str(), 2) != 0)
            state.SkipWithError("rotate failed");
}
BENCHMARK(BM_Rotation)->Setup(setup)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- several processes through rotations -------------------------------------

struct ProcArgs {
    unsigned procs;
    unsigned threads;
    double rate;
    uint64_t max_bytes;
    unsigned keep;
    double seconds;
    std::string path;
};

struct Counts {
    uint64_t rotated, reselected, timed_out, failed, push_failed;
};

uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// One writer process: its latencies (push, push + check) in ns and its
// counts go to out.
[[noreturn]] void proc_writer(const ProcArgs &a, unsigned proc, int out)
{
    if (vyrbinlog_setfile(a.path.c_str()) != 0)
        _exit(3);
    const auto per_thread = static_cast<size_t>(a.rate * a.seconds);
    std::vector<std::vector<uint32_t>> push_ns(a.threads), pair_ns(a.threads);
    std::atomic<uint64_t> rotated{0}, reselected{0}, timed_out{0}, failed{0}, push_failed{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < a.threads; t++)
        threads.emplace_back([&, t] {
            static const binlog_type type = {9, nullptr, 0};
            char payload[1180];
            memset(payload, 'p', sizeof payload);
            push_ns[t].reserve(per_thread);
            pair_ns[t].reserve(per_thread);
            const auto step = static_cast<uint64_t>(1e9 / a.rate);
            uint64_t next = now_ns() + (proc * a.threads + t) * step / (a.procs * a.threads);
            for (size_t i = 0; i < per_thread; i++) {
                next += step;
                struct timespec ts = {static_cast<time_t>(next / 1000000000u), static_cast<long>(next % 1000000000u)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                uint64_t t0 = now_ns();
                if (vyrbinlog_push(&type, payload, sizeof payload) < 0)
                    push_failed++;
                uint64_t t1 = now_ns();
                int r = vyrbinlog_rotate_over(a.path.c_str(), a.max_bytes, a.keep);
                uint64_t t2 = now_ns();
                if (r < 0 && errno == ETIMEDOUT)
                    timed_out++;
                else if (r < 0)
                    failed++;
                rotated += r == 1;
                reselected += r == 2;
                push_ns[t].push_back(static_cast<uint32_t>(std::min<uint64_t>(t1 - t0, UINT32_MAX)));
                pair_ns[t].push_back(static_cast<uint32_t>(std::min<uint64_t>(t2 - t0, UINT32_MAX)));
                // A thread held up (a pause) catches up rather than slowing the run.
                if (now_ns() > next + step * 100)
                    next = now_ns();
            }
        });
    for (std::thread &th : threads)
        th.join();
    Counts c = {rotated.load(), reselected.load(), timed_out.load(), failed.load(), push_failed.load()};
    bool ok = write(out, &c, sizeof c) == static_cast<ssize_t>(sizeof c);
    for (unsigned t = 0; t < a.threads; t++) {
        uint64_t n = push_ns[t].size();
        ok = ok && write(out, &n, sizeof n) == static_cast<ssize_t>(sizeof n);
        size_t bytes = n * sizeof(uint32_t);
        ok = ok && write(out, push_ns[t].data(), bytes) == static_cast<ssize_t>(bytes);
        ok = ok && write(out, pair_ns[t].data(), bytes) == static_cast<ssize_t>(bytes);
    }
    _exit(ok ? 0 : 4);
}

bool read_all(int fd, void *buf, size_t len)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string quantiles(std::vector<uint32_t> &v)
{
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]) / 1e3; };
    char buf[160];
    snprintf(buf, sizeof buf, "p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f ms", at(0.5), at(0.99), at(0.999),
             static_cast<double>(v.back()) / 1e6);
    return buf;
}

int run_procs(const ProcArgs &a)
{
    std::vector<pid_t> pids;
    std::vector<int> pipes;
    // Each writer's results go to a file of its own next to the log, read
    // once it has exited (a pipe would fill up and stop it).
    for (unsigned p = 0; p < a.procs; p++) {
        std::string out = a.path + ".results-" + std::to_string(p);
        int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || unlink(out.c_str()) != 0)
            return 1;
        pid_t pid = fork();
        if (pid == 0)
            proc_writer(a, p, fd);
        pids.push_back(pid);
        pipes.push_back(fd);
    }
    // Meanwhile: every file of the log held open from when it appears, its
    // size noted when its last name goes; the most the names hold.
    struct File {
        int fd;
        bool dropped;
        uint64_t at_drop;
    };
    std::map<ino_t, File> files;
    uint64_t most = 0;
    std::vector<bool> done(a.procs, false);
    unsigned running = a.procs;
    std::vector<uint32_t> push_all, pair_all;
    Counts total = {0, 0, 0, 0, 0};
    // The pipes are read as the writers finish; the watch goes on until then.
    while (running > 0) {
        uint64_t named = 0;
        for (unsigned n = 0; n <= a.keep; n++) {
            std::string f = n == 0 ? a.path : a.path + "." + std::to_string(n);
            struct stat st;
            if (stat(f.c_str(), &st) != 0)
                continue;
            named += static_cast<uint64_t>(st.st_size);
            if (files.count(st.st_ino) == 0) {
                int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat fst;
                if (fd >= 0 && fstat(fd, &fst) == 0 && fst.st_ino == st.st_ino)
                    files[st.st_ino] = File{fd, false, 0};
                else if (fd >= 0)
                    close(fd);
            }
        }
        most = std::max(most, named);
        for (auto &f : files) {
            struct stat st;
            if (!f.second.dropped && fstat(f.second.fd, &st) == 0 && st.st_nlink == 0) {
                f.second.dropped = true;
                f.second.at_drop = static_cast<uint64_t>(st.st_size);
            }
        }
        for (unsigned p = 0; p < a.procs; p++) {
            int status;
            if (done[p] || waitpid(pids[p], &status, WNOHANG) != pids[p])
                continue;
            done[p] = true;
            running--;
            (void)lseek(pipes[p], 0, SEEK_SET);
            Counts c;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read_all(pipes[p], &c, sizeof c)) {
                fprintf(stderr, "writer %u failed\n", p);
                continue;
            }
            total.rotated += c.rotated;
            total.reselected += c.reselected;
            total.timed_out += c.timed_out;
            total.failed += c.failed;
            total.push_failed += c.push_failed;
            for (unsigned t = 0; t < a.threads; t++) {
                uint64_t n = 0;
                if (!read_all(pipes[p], &n, sizeof n))
                    break;
                std::vector<uint32_t> v(n), w(n);
                if (!read_all(pipes[p], v.data(), n * sizeof(uint32_t)) || !read_all(pipes[p], w.data(), n * sizeof(uint32_t)))
                    break;
                push_all.insert(push_all.end(), v.begin(), v.end());
                pair_all.insert(pair_all.end(), w.begin(), w.end());
            }
            close(pipes[p]);
        }
        usleep(500);
    }
    uint64_t after_drop = 0;
    unsigned dropped = 0;
    for (auto &f : files) {
        struct stat st;
        if (f.second.dropped && fstat(f.second.fd, &st) == 0) {
            dropped++;
            after_drop += static_cast<uint64_t>(st.st_size) - f.second.at_drop;
        }
        close(f.second.fd);
    }
    printf("%u procs x %u threads, %.0f records/s each (%.2f MB/s), max_bytes %llu, keep %u, %.0f s\n", a.procs,
           a.threads, a.rate, a.rate * a.procs * a.threads * 1200 / 1e6, static_cast<unsigned long long>(a.max_bytes),
           a.keep, a.seconds);
    printf("  push:          %s\n", quantiles(push_all).c_str());
    printf("  push + check:  %s\n", quantiles(pair_all).c_str());
    printf("  rotated %llu, selected again %llu, ETIMEDOUT %llu, other failures %llu, failed pushes %llu\n",
           static_cast<unsigned long long>(total.rotated), static_cast<unsigned long long>(total.reselected),
           static_cast<unsigned long long>(total.timed_out), static_cast<unsigned long long>(total.failed),
           static_cast<unsigned long long>(total.push_failed));
    printf("  files dropped %u, bytes pushed into them after the drop %llu (%llu records)\n", dropped,
           static_cast<unsigned long long>(after_drop), static_cast<unsigned long long>(after_drop / 1200));
    printf("  most under the names: %.2f x (keep + 1) x max_bytes\n",
           static_cast<double>(most) / static_cast<double>((a.keep + 1) * a.max_bytes));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--procs") == 0) {
        if (argc != 9) {
            fputs("usage: rotate_bench --procs N THREADS RATE MAX_BYTES KEEP SECONDS DIR\n", stderr);
            return 2;
        }
        ProcArgs a = {static_cast<unsigned>(atoi(argv[2])), static_cast<unsigned>(atoi(argv[3])), atof(argv[4]),
                      strtoull(argv[5], nullptr, 10), static_cast<unsigned>(atoi(argv[6])), atof(argv[7]),
                      std::string(argv[8]) + "/app.vbl"};
        return run_procs(a);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
