// Reading the last key of a settings file, against the floor: a plain
// buffered scan (getline) that looks for "key=" at the start of a line.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "velq/file.h"

namespace {

// Settings files of the given number of lines, made once per run.
class Files {
public:
    // Only removes a directory when Get has made one.
    ~Files() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // Each line count is made once and cached; the first call makes the directory that all files
    // share. Get(100) writes settings100.conf with setting_000000 to setting_000099.
    const std::string& Get(int lines) {
        auto it = paths_.find(lines);
        if (it != paths_.end()) return it->second;
        if (dir_.empty()) {
            char pattern[] = "/tmp/velq-bench-XXXXXX";
            if (mkdtemp(pattern) == nullptr) std::abort();
            dir_ = pattern;
        }
        std::string path = dir_ + "/settings" + std::to_string(lines) + ".conf";
        FILE* fp = std::fopen(path.c_str(), "w");
        if (fp == nullptr) std::abort();
        for (int i = 0; i < lines; ++i) {
            std::fprintf(fp, "setting_%06d=\"value of setting number %d\"\n", i, i);
        }
        std::fclose(fp);
        return paths_.emplace(lines, path).first->second;
    }

private:
    std::string dir_;
    std::map<int, std::string> paths_;
};

Files gFiles;

// LastKey(1000) is "setting_000999", the final line, so both readers scan the whole file.
std::string LastKey(int lines) {
    char key[32];
    std::snprintf(key, sizeof key, "setting_%06d", lines - 1);
    return key;
}

void BM_GetKeyValue(benchmark::State& state) {
    int lines = static_cast<int>(state.range(0));
    const std::string& path = gFiles.Get(lines);
    std::string key = LastKey(lines);
    char value[128];
    for (auto _ : state) {
        // Any result of 0 or below counts as not found.
        int result = VLIBFileGetKeyValue(path.c_str(), key.c_str(), value, sizeof value, 0);
        if (result <= 0) state.SkipWithError("key not found");
        benchmark::DoNotOptimize(value);
    }
    // Reports lines scanned, iterations × lines, so rates compare across file sizes.
    state.SetItemsProcessed(state.iterations() * lines);
}

void BM_PlainScan(benchmark::State& state) {
    int lines = static_cast<int>(state.range(0));
    const std::string& path = gFiles.Get(lines);
    // The "=" anchors the match to the whole key at line start, e.g. "setting_000099=".
    std::string key = LastKey(lines) + "=";
    char value[128];
    // getline grows this buffer and reuses it across iterations; it is freed once after the loop.
    char* line = nullptr;
    size_t capacity = 0;
    for (auto _ : state) {
        FILE* fp = std::fopen(path.c_str(), "r");
        bool found = false;
        ssize_t length;
        while ((length = getline(&line, &capacity, fp)) > 0) {
            if (std::strncmp(line, key.c_str(), key.size()) == 0) {
                // The value is kept raw, quotes and newline included, and clamped to 127 bytes
                // plus the terminating NUL.
                size_t n = static_cast<size_t>(length) - key.size();
                n = n < sizeof value ? n : sizeof value - 1;
                std::memcpy(value, line + key.size(), n);
                value[n] = '\0';
                found = true;
                break;
            }
        }
        std::fclose(fp);
        if (!found) state.SkipWithError("key not found");
        benchmark::DoNotOptimize(value);
    }
    std::free(line);
    state.SetItemsProcessed(state.iterations() * lines);
}

BENCHMARK(BM_GetKeyValue)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PlainScan)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
