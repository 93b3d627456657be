// The FIS directory reader on a directory partition made of the input bytes:
// counting and copying must agree, and nothing is read or written beyond the
// buffers.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "velq/mtd.h"

namespace {

// The shared fuzzing folder, used as the simulation root.
std::string Root() {
    static std::string root = [] {
        std::string dir = velq::fuzz::Folder();
        ::mkdir((dir + "/dev").c_str(), 0755);
        ::setenv("VELQ_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string root = Root();
    velq::fuzz::Write(root + "/dev/mtd7", std::string(reinterpret_cast<const char*>(data), size));
    ::truncate((root + "/var/log/messages").c_str(), 0);

    int32_t used = -1;
    int count = VELQMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &used);
    if (count < 0) return 0;
    if (used != count * FIS_ENTRY_SIZE || static_cast<size_t>(used) > size) abort();
    if (count == 0) return 0;
    std::vector<FIS_ENTRY> entries(static_cast<size_t>(count));
    int32_t copied = -1;
    if (VELQMTDGetPartitionInfo("/dev/mtd7", entries.data(), used, &copied) != count || copied != used) abort();
    for (const FIS_ENTRY& entry : entries) {
        if (memchr(entry.szName, 0, sizeof entry.szName) == nullptr) abort();
    }
    // One entry less room must fail without writing past the buffer.
    if (VELQMTDGetPartitionInfo("/dev/mtd7", entries.data(), used - 1, &copied) != -1) abort();
    return 0;
}
