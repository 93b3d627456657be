// The process list a search reads back: the first line is the name looked
// for, the rest what ps and grep wrote.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/proc_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const void* newline = std::memchr(text, '\n', size);
    size_t nameLength = newline ? static_cast<size_t>(static_cast<const char*>(newline) - text) : size;
    std::string name(text, nameLength);
    if (name.empty() || name.find('\0') != std::string::npos) return 0;
    size_t rest = nameLength < size ? size - nameLength - 1 : 0;
    std::string output(text + size - rest, rest);

    FILE* fp = fmemopen(output.empty() ? nullptr : output.data(), output.size(), "r");
    if (fp == nullptr) return 0;
    pid_t pids[3] = {-1, -1, -1};
    int found = velq::proc::CountProcessLines(fp, name.c_str(), pids, 2);
    std::fclose(fp);
    if (found < 0 || pids[2] != -1) __builtin_trap();
    return 0;
}
