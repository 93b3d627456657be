// Writing events into a 64 KiB log that wraps many times: 10,000 events per
// iteration, with and without the per-record sync. After every event the
// file is checked against its limit (outside the timed part); a breach stops
// the run with an error.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sdk/eventlog_internal.hpp"

namespace {

constexpr int kLimit = 65536;
constexpr int kEvents = 10000;

// A simulated appliance root for the run.
class Appliance {
public:
    Appliance() {
        char pattern[] = "/tmp/velq-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/var/log");
        ::setenv("VELQ_ROOT", dir_.c_str(), 1);
        ::setenv("USERNAME", "admin", 1);
    }
    ~Appliance() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Host(const char* path) const { return dir_ + path; }

private:
    std::string dir_;
};

Appliance& GetAppliance() {
    static Appliance appliance;
    return appliance;
}

void WriteEvents(benchmark::State& state, bool sync) {
    const char* path = "/var/log/velqsys.log";
    const std::string host = GetAppliance().Host(path);
    velq::eventlog::SetSizeLimit(kLimit);
    // Arguments of varying length, as account and service events have.
    const std::array<std::string, 4> names{"ftp", "anonymous1", "a-longer-user-name-for-the-log",
                                           std::string(120, 'n')};
    int64_t events = 0;
    off_t largest = 0;
    std::chrono::steady_clock::duration writing{};
    double totalSeconds = 0;
    for (auto _ : state) {
        std::filesystem::remove(host);
        for (int i = 0; i < kEvents; ++i) {
            const std::string& name = names[static_cast<size_t>(i) % names.size()];
            std::array<const char*, 4> args{name.c_str(), "renamed", nullptr, ""};
            auto start = std::chrono::steady_clock::now();
            int result = velq::eventlog::WriteEvent(path, 1, 0x11800602u + static_cast<uint32_t>(i % 3), args, sync);
            auto elapsed = std::chrono::steady_clock::now() - start;
            writing += elapsed;
            if (result != 0) {
                state.SkipWithError("an event was not written");
                return;
            }
            struct stat st {};
            if (::stat(host.c_str(), &st) != 0 || st.st_size > kLimit) {
                state.SkipWithError("the log grew past its limit");
                return;
            }
            largest = std::max(largest, st.st_size);
        }
        events += kEvents;
        const double seconds = std::chrono::duration<double>(writing).count();
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        writing = {};
    }
    // Wall-clock rate of the writes alone (the limit check excluded); the
    // library's own rate counters divide by CPU time, which hides the sync.
    state.counters["events_per_s"] = totalSeconds > 0 ? static_cast<double>(events) / totalSeconds : 0;
    state.counters["largest_file"] = static_cast<double>(largest);
    state.counters["events"] = static_cast<double>(events);
}

void BM_WriteEventsSynced(benchmark::State& state) { WriteEvents(state, true); }
void BM_WriteEventsUnsynced(benchmark::State& state) { WriteEvents(state, false); }

BENCHMARK(BM_WriteEventsSynced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_WriteEventsUnsynced)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
