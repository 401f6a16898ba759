// Cost of <vyrbinlog/rotate.h>: vyrbinlog_rotate_over on a file under the
// cap (the call an application makes after every push), against its floor,
// the one vyrbinlog_getfile it makes, and against a push of the worked
// example's 28-byte record; from 1 to 4 threads at once. And a rotation
// itself, which the library's 200 ms replacement pause dominates.
#include "vyrbinlog.h"

#include <vyrbinlog/rotate.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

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

} // namespace

BENCHMARK_MAIN();
