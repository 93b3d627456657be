// The simulator's state and fault script are files users edit: the input
// becomes flash.conf (and a fault line); loading and checking must not crash.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/flash_state.hpp"
#include "sim/flash_tools.hpp"

namespace fs = velq::platform::flashsim;
namespace simflash = velq::sim::flash;

// The simulator trusts a partition file's time only once the coarse clock
// has moved past it, and whether it has, for a file the check just wrote, is
// up to the scheduler. Here that clock runs a minute ahead: every file the
// check writes is already in the past, and an input always takes the same
// path, as the fixed-seed runs of the test command need. The other clocks,
// which the fuzzer itself reads, are the system's.
extern "C" int clock_gettime(clockid_t id, struct timespec* now) {
    const long result = ::syscall(SYS_clock_gettime, id, now);
    if (result == 0 && id == CLOCK_REALTIME_COARSE) now->tv_sec += 60;
    return static_cast<int>(result);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string root = [] {
        std::string dir = velq::fuzz::Folder();
        ::mkdir((dir + "/sim").c_str(), 0755);
        ::mkdir((dir + "/dev").c_str(), 0755);
        return dir;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    fs::ParseFaultLine(text, &error);

    velq::fuzz::Write(fs::ConfigPath(root), text);
    fs::Config config;
    if (!fs::LoadConfig(root, &config, &error)) return 0;
    // Keep the chip small so that a run stays fast.
    if (config.size > (1u << 20)) return 0;
    velq::fuzz::Write(fs::ChipPath(root), std::string(config.size, '\xFF'));
    for (const auto& w : config.windows) ::unlink(fs::DevicePath(root, w.index).c_str());
    ::unlink((fs::StateDir(root) + "/stamps").c_str());
    ::unlink(fs::FindingsPath(root).c_str());
    simflash::Check(root);
    return 0;
}
