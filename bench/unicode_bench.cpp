// Costs of the Unicode helpers on user-name sized strings, and what the
// converter cache saves: a conversion on a cached converter against one that
// opens its converter first.
#include <benchmark/benchmark.h>

#include "lib/velqunicode.hpp"
#include "velq/unicode.h"

namespace {

const char kName[] =
    "Stra\xC3\x9F"
    "enbahn-\xE6\x97\xA5\xE6\x9C\xAC-Admin";

void BM_CaseCmp(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(VLIBUnicodeUTF8StrCaseCmp(kName, "STRASSENBAHN-\xE6\x97\xA5\xE6\x9C\xAC-ADMIN"));
}
BENCHMARK(BM_CaseCmp);

void BM_Upper(benchmark::State& state) {
    char buffer[64];
    for (auto _ : state) benchmark::DoNotOptimize(VLIBUnicodeUTF8StrUpper(kName, buffer, sizeof buffer));
}
BENCHMARK(BM_Upper);

void BM_ToWindows932Cached(benchmark::State& state) {
    char buffer[64];
    for (auto _ : state) benchmark::DoNotOptimize(VLIBUnicodeStrUTF8ToCP(7, kName, buffer, sizeof buffer));
}
BENCHMARK(BM_ToWindows932Cached);

void BM_ToWindows932Uncached(benchmark::State& state) {
    char buffer[64];
    for (auto _ : state) {
        // Dropping the slot makes the next call open the converter again.
        velq::unicode::OverrideConverterName(7, nullptr);
        benchmark::DoNotOptimize(VLIBUnicodeStrUTF8ToCP(7, kName, buffer, sizeof buffer));
    }
}
BENCHMARK(BM_ToWindows932Uncached);

void BM_FromDos437(benchmark::State& state) {
    char buffer[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(VLIBUnicodeStrCPToUTF8(1,
                                                        "Gr\x94\xE1"
                                                        "e M\x81ller",
                                                        buffer, sizeof buffer));
}
BENCHMARK(BM_FromDos437);

}  // namespace

BENCHMARK_MAIN();
