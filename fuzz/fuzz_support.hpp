// What the file fuzz targets share: a folder per process, whole-file reads
// and writes, splitting into lines, and a loud invariant check.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velq::fuzz {

// One folder per fuzzing process, memory-backed when possible (every
// rewrite syncs its file), removed at exit.
inline const char* Folder() {
    static char folder[64];
    if (folder[0] == '\0') {
        std::error_code error;
        const char* base = std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : "/tmp";
        std::snprintf(folder, sizeof folder, "%s/velq-fuzz-XXXXXX", base);
        if (mkdtemp(folder) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
    }
    return folder;
}

inline void Write(const std::string& path, const std::string& content) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) std::abort();
    std::fwrite(content.data(), 1, content.size(), fp);
    std::fclose(fp);
}

inline std::string Read(const std::string& path) {
    std::string content;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) std::abort();
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) content.append(chunk, n);
    std::fclose(fp);
    return content;
}

// Lines with their LF; the last may lack it.
inline std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t lf = content.find('\n', start);
        size_t end = lf == std::string::npos ? content.size() : lf + 1;
        lines.push_back(content.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Text as a C string sees it.
inline std::string UpToNul(std::string text) { return text.substr(0, text.find('\0')); }

inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant failed: %s\n", what);
        std::abort();
    }
}

}  // namespace velq::fuzz

namespace velq::fuzz {

// The fuzzing folder as a simulated appliance's root with the folders the
// account operations use, so that /etc/group and the lock files lie in it.
inline std::string AccountRoot() {
    static std::string root;
    if (root.empty()) {
        root = Folder();
        for (const char* d : {"/etc", "/etc.defaults", "/tmp", "/tmp/lock", "/var", "/var/log", "/usr", "/usr/velq",
                              "/usr/velq/etc", "/usr/velq/etc/private"}) {
            std::filesystem::create_directories(root + d);
        }
        setenv("VELQ_ROOT", root.c_str(), 1);
    }
    // The log of messages would grow with every run.
    std::error_code ignored;
    std::filesystem::remove(root + "/var/log/messages", ignored);
    return root;
}

}  // namespace velq::fuzz
