// String hash: cost per key of inserting n keys into a fresh hash (growth
// included) and of looking each of them up, at 100, 10,000 and 100,000 keys.
// Two key sets: account-like names with a counter, and random names.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "velq/strlist.h"

namespace {

std::vector<std::string> Keys(int64_t n, bool random) {
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(n));
    std::mt19937 rng(42);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    for (int64_t i = 0; i < n; ++i) {
        if (!random) {
            keys.push_back("USER" + std::to_string(i));
            continue;
        }
        std::string key;
        size_t length = 6 + rng() % 10;
        for (size_t j = 0; j < length; ++j) key.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        keys.push_back(key + std::to_string(i));  // unique
    }
    return keys;
}

PVLIB_SZHASH Fill(const std::vector<std::string>& keys) {
    PVLIB_SZHASH hash = PshVLIBSzHashAlloc(0);
    for (const std::string& key : keys) {
        if (VLIBSzHashSetValue(&hash, key.c_str(), "1001") < 0) std::abort();
    }
    return hash;
}

void PerKey(benchmark::State& state, int64_t n) {
    state.SetItemsProcessed(state.iterations() * n);
    // Seconds per key (shown with an SI prefix: 40n is 40 ns).
    state.counters["per_key"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Mean probes of a successful lookup: distance from each key's home slot to
// the slot that holds it, plus one. Shows whether the work per key stays
// constant apart from cache effects.
double MeanProbes(PVLIB_SZHASH hash) {
    double total = 0;
    for (int32_t i = 0; i < hash->nSlot; ++i) {
        const char* key = hash->rgSlot[i].szKey;
        if (key == nullptr) continue;
        uint32_t sum = 0;
        size_t n = std::strlen(key);
        for (size_t j = 0; j < n; j += 4) {
            uint32_t word = 0;
            for (size_t b = 0; b < 4; ++b)
                word = (word << 8) | (j + b < n ? static_cast<unsigned char>(key[j + b]) : 0u);
            sum += word;
        }
        auto home = static_cast<int32_t>(sum % static_cast<uint32_t>(hash->nSlot));
        total += (i - home + hash->nSlot) % hash->nSlot + 1;
    }
    return hash->nKey != 0 ? total / hash->nKey : 0;
}

void Insert(benchmark::State& state, bool random) {
    const int64_t n = state.range(0);
    const auto keys = Keys(n, random);
    for (auto _ : state) {
        PVLIB_SZHASH hash = Fill(keys);
        benchmark::DoNotOptimize(hash);
        VLIBSzHashFree(hash);
    }
    PerKey(state, n);
}

void Lookup(benchmark::State& state, bool random) {
    const int64_t n = state.range(0);
    const auto keys = Keys(n, random);
    PVLIB_SZHASH hash = Fill(keys);
    for (auto _ : state) {
        for (const std::string& key : keys) benchmark::DoNotOptimize(SzVLIBSzHashGetValue(hash, key.c_str()));
    }
    state.counters["probes"] = MeanProbes(hash);
    state.counters["load"] = static_cast<double>(hash->nKey) / hash->nSlot;
    VLIBSzHashFree(hash);
    PerKey(state, n);
}

void BM_HashInsertNames(benchmark::State& state) { Insert(state, false); }
void BM_HashLookupNames(benchmark::State& state) { Lookup(state, false); }
void BM_HashInsertRandom(benchmark::State& state) { Insert(state, true); }
void BM_HashLookupRandom(benchmark::State& state) { Lookup(state, true); }

}  // namespace

BENCHMARK(BM_HashInsertNames)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashLookupNames)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashInsertRandom)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashLookupRandom)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
