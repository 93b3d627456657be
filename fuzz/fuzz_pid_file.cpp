// Pid files written by daemons: any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/proc_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    // An empty input passes a null buffer of size zero. If fmemopen refuses that, the input is
    // skipped.
    FILE* fp = fmemopen(content.empty() ? nullptr : content.data(), content.size(), "r");
    if (fp == nullptr) return 0;
    int pid = velq::proc::ReadPidNumber(fp);
    std::fclose(fp);
    // The reader must never give a negative pid, whatever the bytes.
    if (pid < 0) __builtin_trap();
    return 0;
}
