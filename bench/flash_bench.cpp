// Writing a 4 MiB image through a simulated partition in 16 KiB chunks and
// comparing it in 8 KiB chunks, as the update does, against plain dd + cmp
// of the same bytes on an ordinary file in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/sim/flash_state.hpp"
#include "sim/flash_tools.hpp"
#include "platform/fs.hpp"
#include "velq/mtd.h"

namespace {

namespace fs = velq::platform::flashsim;
namespace simflash = velq::sim::flash;
// 4 << 20 is 4,194,304 bytes: 256 chunks of 16 KiB when written and 512 chunks of 8 KiB when
// compared.
constexpr size_t kImageSize = 4 << 20;

// One temporary directory holds everything: the simulated appliance under "box", the random image,
// and a plain file of 0xFF bytes of the same size as dd's target.
struct Setup {
    std::string dir;
    std::string root;
    std::string image;
    std::string plain;
    Setup() {
        char pattern[] = "/tmp/velq-bench-flash-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        dir = pattern;
        root = dir + "/box";
        image = dir + "/AllLib.tgz";
        plain = dir + "/plain";
        auto layout = simflash::BoardLayout("standard");
        // Partition 3 is marked unlocked in the layout before Create, since every benchmark writes
        // /dev/mtd3.
        layout->Find(3)->locked = false;
        std::string error;
        if (!simflash::Create(root, *layout, &error) || !simflash::Populate(root, "bench", &error)) abort();
        std::string bytes(kImageSize, '\0');
        // The fixed seed gives each run the same image; each char keeps only the low byte of the
        // generator's output.
        std::mt19937 random(42);
        for (auto& c : bytes) c = static_cast<char>(random());
        Write(image, bytes);
        Write(plain, std::string(kImageSize, '\xFF'));
        ::setenv("VELQ_ROOT", root.c_str(), 1);
    }
    // The shell removes the tree; the single quotes hold because the mkdtemp name contains none.
    ~Setup() { std::system(("rm -rf '" + dir + "'").c_str()); }
    static void Write(const std::string& path, const std::string& bytes) {
        FILE* fp = std::fopen(path.c_str(), "wb");
        if (fp == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) abort();
        std::fclose(fp);
    }
};

// A function-local static, so the setup is made only when a benchmark first runs and is removed at
// exit.
Setup& Shared() {
    static Setup setup;
    return setup;
}

// A short write fails at once with no retry; true only when the read loop stopped at end of file
// (0), not on a read error (-1).
bool WriteImage(const std::string& image, const char* device) {
    velq::platform::Fd in(::open(image.c_str(), O_RDONLY));
    velq::platform::Fd out(velq::platform::Open(device, O_WRONLY));
    if (!in || !out) return false;
    std::vector<char> chunk(16384);
    ssize_t got;
    while ((got = ::read(in.Get(), chunk.data(), chunk.size())) > 0) {
        if (::write(out.Get(), chunk.data(), static_cast<size_t>(got)) != got) return false;
    }
    return got == 0;
}

// The device is read for exactly as many bytes as each image chunk gave, so a short device read or
// any differing byte fails the compare.
bool CompareImage(const std::string& image, const char* device) {
    velq::platform::Fd in(::open(image.c_str(), O_RDONLY));
    velq::platform::Fd dev(velq::platform::Open(device, O_RDONLY));
    if (!in || !dev) return false;
    std::vector<char> a(8192), b(8192);
    ssize_t got;
    while ((got = ::read(in.Get(), a.data(), a.size())) > 0) {
        if (::read(dev.Get(), b.data(), static_cast<size_t>(got)) != got ||
            std::memcmp(a.data(), b.data(), static_cast<size_t>(got)) != 0) {
            return false;
        }
    }
    return got == 0;
}

void BM_SimulatedPartitionWriteCompare(benchmark::State& state) {
    Setup& s = Shared();
    for (auto _ : state) {
        // No erase between iterations: each pass writes over what the previous one left.
        if (!WriteImage(s.image, "/dev/mtd3") || !CompareImage(s.image, "/dev/mtd3")) {
            state.SkipWithError("write or compare failed");
            break;
        }
    }
    // Both passes are counted, 2 × 4 MiB = 8 MiB per iteration, the same figure the other two
    // benchmarks report.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImageSize);
}
BENCHMARK(BM_SimulatedPartitionWriteCompare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SimulatedPartitionEraseWriteCompare(benchmark::State& state) {
    Setup& s = Shared();
    for (auto _ : state) {
        // Any nonzero result from the erase stops the run before writing.
        if (VELQMTDErasePartition("/dev/mtd3") != 0 || !WriteImage(s.image, "/dev/mtd3") ||
            !CompareImage(s.image, "/dev/mtd3")) {
            state.SkipWithError("erase, write or compare failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImageSize);
}
BENCHMARK(BM_SimulatedPartitionEraseWriteCompare)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same bytes with the host's dd and cmp on a plain file.
void BM_PlainDdCmp(benchmark::State& state) {
    Setup& s = Shared();
    // conv=notrunc overwrites the 4 MiB file in place without shrinking it; dd's messages are
    // discarded, and the chain exits 0 only when cmp finds the files equal.
    std::string command = "dd if='" + s.image + "' of='" + s.plain + "' bs=16k conv=notrunc 2>/dev/null && cmp '" +
                          s.image + "' '" + s.plain + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("dd or cmp failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImageSize);
}
BENCHMARK(BM_PlainDdCmp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
