// Cost of a push against the floor of its design (the same two clock reads
// and a bare writev of the same segments on an O_APPEND descriptor), and
// against what a user would pick instead with the same guarantee that each
// record is handed to the kernel before the call returns. All single
// thread: thread_bench.cpp measures threads by wall clock.
#include "binlog_format.h"
#include "vyrbinlog.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const binlog_type kType = {7, "AB", 2};
constexpr size_t kTruncateEvery = size_t{32} << 20;

std::string g_dir;
int g_bare_fd = -1;
FILE *g_stdio = nullptr;
std::shared_ptr<spdlog::logger> g_spdlog;
std::vector<char> g_payload(65535, 'x');

std::string path_of(const char *name)
{
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/vyrbinlog-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        g_dir = tmpl;
    }
    return g_dir + "/" + name;
}

// Keeps the files small; every variant pays the same.
void maybe_truncate(size_t *written, size_t len, const std::string &path)
{
    *written += len;
    if (*written >= kTruncateEvery) {
        *written = 0;
        if (truncate(path.c_str(), 0) != 0)
            abort();
    }
}

void setup_push(const benchmark::State &)
{
    if (vyrbinlog_setfile(path_of("push.vbl").c_str()) != 0)
        abort();
}

void setup_bare(const benchmark::State &)
{
    if (g_bare_fd < 0)
        g_bare_fd = open(path_of("bare.vbl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void setup_stdio(const benchmark::State &)
{
    if (g_stdio == nullptr)
        g_stdio = fopen(path_of("stdio.vbl").c_str(), "ae");
}

void setup_spdlog(const benchmark::State &)
{
    if (!g_spdlog) {
        g_spdlog = spdlog::basic_logger_mt("bench", path_of("spdlog.log"));
        g_spdlog->flush_on(spdlog::level::trace);
        g_spdlog->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
    }
}

void BM_Push(benchmark::State &state)
{
    unsigned len = static_cast<unsigned>(state.range(0));
    std::string path = path_of("push.vbl");
    size_t written = 0;
    int want = static_cast<int>(blog_record_len(kType.desc_len, len));
    for (auto _ : state) {
        if (vyrbinlog_push(&kType, g_payload.data(), len) != want)
            state.SkipWithError("push failed");
        maybe_truncate(&written, static_cast<size_t>(want), path);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * want);
}

// The same record, the same clock reads, one writev and no user-space lock.
void BM_BareWritev(benchmark::State &state)
{
    unsigned len = static_cast<unsigned>(state.range(0));
    std::string path = path_of("bare.vbl");
    size_t written = 0;
    static const uint8_t pad[4] = {0, 0, 0, 0};
    uint32_t padlen = blog_pad_len(kType.desc_len, len);
    size_t want = blog_record_len(kType.desc_len, len);
    for (auto _ : state) {
        struct timespec mono, utc;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &utc);
        uint8_t head[BLOG_HEAD_SIZE + 2];
        memcpy(head, &mono, sizeof head < sizeof mono ? sizeof head : sizeof mono);
        struct iovec iov[3] = {{head, sizeof head}, {g_payload.data(), len}, {const_cast<uint8_t *>(pad), padlen}};
        if (writev(g_bare_fd, iov, 3) != static_cast<ssize_t>(want))
            state.SkipWithError("writev failed");
        maybe_truncate(&written, want, path);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(want));
}

// The same clock reads and the record's bytes, already contiguous, in one
// write(): the floor of a contiguous write.
void BM_BareWrite(benchmark::State &state)
{
    unsigned len = static_cast<unsigned>(state.range(0));
    std::string path = path_of("bare.vbl");
    size_t written = 0;
    size_t want = blog_record_len(kType.desc_len, len);
    std::vector<uint8_t> rec(want, 0);
    for (auto _ : state) {
        struct timespec mono, utc;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &utc);
        memcpy(rec.data(), &mono, sizeof mono < want ? sizeof mono : want);
        if (write(g_bare_fd, rec.data(), want) != static_cast<ssize_t>(want))
            state.SkipWithError("write failed");
        maybe_truncate(&written, want, path);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(want));
}

// stdio: one fwrite and one fflush per record.
void BM_FwriteFflush(benchmark::State &state)
{
    unsigned len = static_cast<unsigned>(state.range(0));
    std::string path = path_of("stdio.vbl");
    size_t written = 0;
    size_t want = blog_record_len(kType.desc_len, len);
    std::vector<uint8_t> rec(want, 0);
    for (auto _ : state) {
        struct timespec mono, utc;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &utc);
        memcpy(rec.data(), &utc, sizeof utc < want ? sizeof utc : want);
        if (fwrite(rec.data(), 1, want, g_stdio) != want || fflush(g_stdio) != 0)
            state.SkipWithError("fwrite failed");
        maybe_truncate(&written, want, path);
    }
    state.SetItemsProcessed(state.iterations());
}

// spdlog with a basic file sink, flushed on every message: a text line with
// a time stamp and the same payload.
void BM_Spdlog(benchmark::State &state)
{
    unsigned len = static_cast<unsigned>(state.range(0));
    std::string path = path_of("spdlog.log");
    size_t written = 0;
    spdlog::string_view_t payload(g_payload.data(), len);
    for (auto _ : state) {
        g_spdlog->info("type 7 AB {}", payload);
        maybe_truncate(&written, 40 + len, path);
    }
    state.SetItemsProcessed(state.iterations());
}

void payloads(benchmark::internal::Benchmark *b)
{
    for (int len : {3, 0, 100, 1000, 65535})
        b->Arg(len);
}

BENCHMARK(BM_Push)->Apply(payloads)->Setup(setup_push);
BENCHMARK(BM_BareWritev)->Apply(payloads)->Setup(setup_bare);
BENCHMARK(BM_BareWrite)->Apply(payloads)->Setup(setup_bare);
BENCHMARK(BM_FwriteFflush)->Arg(3)->Setup(setup_stdio);
BENCHMARK(BM_Spdlog)->Arg(3)->Setup(setup_spdlog);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char *name : {"push.vbl", "bare.vbl", "stdio.vbl", "spdlog.log"})
        (void)unlink(path_of(name).c_str());
    (void)rmdir(g_dir.c_str());
    return 0;
}
