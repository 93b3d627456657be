// The simulator's state and fault script are files users edit: the input
// becomes flash.conf (and a fault line); loading and checking must not crash.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>

#include "platform/flashsim.hpp"

namespace fs = velq::platform::flashsim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string root = [] {
        char pattern[] = "/tmp/velq-fuzz-sim-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        std::string dir = pattern;
        static std::string cleanup = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(cleanup, ignored);
        });
        ::mkdir((dir + "/sim").c_str(), 0755);
        ::mkdir((dir + "/dev").c_str(), 0755);
        return dir;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    fs::ParseFaultLine(text, &error);

    FILE* fp = std::fopen(fs::ConfigPath(root).c_str(), "wb");
    if (fp == nullptr) abort();
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
    fs::Config config;
    if (!fs::LoadConfig(root, &config, &error)) return 0;
    // Keep the chip small so that a run stays fast.
    if (config.size > (1u << 20)) return 0;
    FILE* chip = std::fopen(fs::ChipPath(root).c_str(), "wb");
    if (chip == nullptr) abort();
    std::string bytes(config.size, '\xFF');
    std::fwrite(bytes.data(), 1, bytes.size(), chip);
    std::fclose(chip);
    for (const auto& w : config.windows) ::unlink(fs::DevicePath(root, w.index).c_str());
    ::unlink((fs::StateDir(root) + "/stamps").c_str());
    ::unlink(fs::FindingsPath(root).c_str());
    fs::Check(root);
    return 0;
}
