// Password hashes and the Windows password file: one LM, NT and MD5-crypt
// hash each, and the rewrite of a file of 1,000 and 10,000 users for a
// request that renames one user and adds one, next to a plain copy of the
// same file line by line (the floor any rewrite pays).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/user_sets.hpp"
#include "velq/password.h"

namespace {

// A simulated appliance folder for the whole run, removed at exit.
const std::string& Root() {
    static const std::string root = [] {
        char folder[] = "/tmp/velq-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        std::string dir = folder;
        for (const char* sub : {"/etc", "/usr", "/usr/velq", "/usr/velq/etc", "/usr/velq/etc/private", "/var",
                                "/var/log"}) {
            ::mkdir((dir + sub).c_str(), 0755);
        }
        std::ofstream(dir + "/etc/velqinfo.conf") << "codepage=\"437\"\n";
        ::setenv("VELQ_ROOT", dir.c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Root(), ignored);
        });
        return dir;
    }();
    return root;
}

void BM_LmHash(benchmark::State& state) {
    Root();
    char out[33];
    for (auto _ : state) benchmark::DoNotOptimize(SDKILMPwdEncrypt("Secret-Pass1", out));
}
BENCHMARK(BM_LmHash);

void BM_NtHash(benchmark::State& state) {
    char out[33];
    for (auto _ : state) benchmark::DoNotOptimize(SDKINTPwdEncrypt("Secret-Pass1", out));
}
BENCHMARK(BM_NtHash);

void BM_Md5Crypt(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(SDKIPasswdCrypt("Secret-Pass1", ""));
}
BENCHMARK(BM_Md5Crypt);

void WriteUsers(const std::string& path, int64_t users) {
    std::ofstream out(path);
    for (int64_t i = 0; i < users; ++i) {
        out << "user" << i << ":" << 1024 + i
            << ":E52CAC67419A9A224A3B108F3FA6CB6D:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:LCT-5F000000:\n";
    }
}

void BM_RewriteRenameAndAdd(benchmark::State& state) {
    const std::string live = Root() + "/usr/velq/etc/private/smbpasswd";
    WriteUsers(live, state.range(0));
    const VELQUSERSET renamed{1, "user7", "renamed7", "$1$stored", nullptr, 0, nullptr};
    const VELQUSERSET added{1, nullptr, "newuser", "New-Pass1", nullptr, 0, nullptr};
    PVLIB_SZHASH modify = PshVLIBSzHashAlloc(1024), add = PshVLIBSzHashAlloc(1024);
    PVLIB_SZHASH changed = PshVLIBSzHashAlloc(1024), existing = PshVLIBSzHashAlloc(1024);
    velq::account::SetUserPtr(&modify, renamed.szOldName, &renamed);
    velq::account::SetUserPtr(&add, added.szName, &added);
    velq::account::SetUserText(&existing, added.szName, "9999");
    for (auto _ : state) {
        if (SDKISetReWriteSmbPasswd(modify, add, changed, existing) != 1) state.SkipWithError("rewrite failed");
    }
    for (PVLIB_SZHASH set : {modify, add, changed, existing}) VLIBSzHashFree(set);
    state.counters["users"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RewriteRenameAndAdd)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same file copied line by line with stdio and synced: no parsing, no
// lookups, no hashes.
void BM_PlainCopyFloor(benchmark::State& state) {
    const std::string live = Root() + "/usr/velq/etc/private/smbpasswd";
    const std::string copy = live + ".copy";
    WriteUsers(live, state.range(0));
    char line[16384];
    for (auto _ : state) {
        FILE* in = std::fopen(live.c_str(), "r");
        FILE* out = std::fopen(copy.c_str(), "w");
        while (std::fgets(line, sizeof line, in) != nullptr) std::fputs(line, out);
        std::fflush(out);
        ::fsync(fileno(out));
        std::fclose(out);
        std::fclose(in);
    }
    state.counters["users"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PlainCopyFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
