// How much resident memory a call adds at its peak, measured in a forked
// child so that nothing the test process did before counts: the child's
// high-water mark starts at its resident size when it is forked.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace velq::test {

// VmHWM of this process in KiB, or -1.
inline long PeakResidentKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

struct PeakGrowth {
    int result;     // what the call returned
    long grownKiB;  // peak resident size during the call less the size before it
};

// Runs the call in a forked child; nothing when the child could not report.
inline std::optional<PeakGrowth> MeasurePeakGrowth(const std::function<int()>& call) {
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(report[0]);
        long before = PeakResidentKiB();
        PeakGrowth growth{call(), 0};
        long after = PeakResidentKiB();
        growth.grownKiB = before < 0 || after < 0 ? -1 : after - before;
        bool sent = ::write(report[1], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
        ::_exit(sent ? 0 : 1);
    }
    ::close(report[1]);
    PeakGrowth growth{};
    bool received = ::read(report[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!received || growth.grownKiB < 0) return std::nullopt;
    return growth;
}

// A file of `size` bytes of `fill` between a head and a tail, written in
// pieces so that the test itself never holds it.
inline bool WriteHugeFile(const std::string& path, const std::string& head, size_t size, char fill,
                          const std::string& tail) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
    char piece[65536];
    std::memset(piece, fill, sizeof piece);
    for (size_t left = size; ok && left > 0;) {
        size_t n = left < sizeof piece ? left : sizeof piece;
        ok = std::fwrite(piece, 1, n, out) == n;
        left -= n;
    }
    ok = ok && std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
    return std::fclose(out) == 0 && ok;
}

}  // namespace velq::test
