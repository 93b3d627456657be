// The account readers and the group writer on appliances of 1,000 and
// 10,000 users with 1,000 groups, each next to the floor: the same lookup
// done as a getent-style plain scan (getline, a caseless compare of the
// name field) of the same files in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "velq/account.h"
#include "velq/lock.h"

namespace {

constexpr int kGroups = 1000;
constexpr int kBigMembers = 1000;

std::string UserName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%05d", i);
    return name;
}

std::string GroupName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "group%04d", i);
    return name;
}

void WriteText(const std::string& path, const std::string& text) {
    FILE* fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr || std::fwrite(text.data(), 1, text.size(), fp) != text.size()) std::abort();
    std::fclose(fp);
}

// One simulated appliance per user count, made once per run: every user has
// a passwd, shadow and mail line; groups have ten members each, and the
// group "big" has the first 1,000 users.
class Appliances {
public:
    ~Appliances() {
        std::error_code ignored;
        for (auto& [users, root] : roots_) std::filesystem::remove_all(root, ignored);
    }

    const std::string& Get(int users) {
        auto it = roots_.find(users);
        if (it != roots_.end()) return it->second;
        char pattern[] = "/tmp/velq-bench-accounts-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        std::string root = pattern;
        for (const char* d : {"/etc", "/etc.defaults", "/tmp", "/tmp/lock", "/var", "/var/log", "/usr", "/usr/velq",
                              "/usr/velq/etc"}) {
            std::filesystem::create_directories(root + d);
        }
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
        std::string shadow = "root:*:10933:0:99999:7:::\n";
        std::string mail;
        for (int i = 0; i < users; ++i) {
            std::string name = UserName(i);
            passwd += name + ":x:" + std::to_string(2000 + i) + ":100:User number " + std::to_string(i) + ":/:/bin/csh\n";
            shadow += name + ":$1$abcdefgh$gyPqltr49ET96qfEMI36o/:19000:0:99999:7:::\n";
            mail += name + "=\"" + name + "@example.org\"\n";
        }
        std::string group = "root:x:0:\nusers:x:100:nobody,nobody\n";
        for (int g = 0; g < kGroups; ++g) {
            group += GroupName(g) + ":x:" + std::to_string(1000 + g) + ":nobody";
            for (int m = 0; m < 10; ++m) group += "," + UserName((g * 10 + m) % users);
            group += ",nobody\n";
        }
        group += "big:x:5000:nobody";
        for (int m = 0; m < kBigMembers; ++m) group += "," + UserName(m);
        group += ",nobody\n";
        WriteText(root + "/etc/passwd", passwd);
        WriteText(root + "/etc/shadow", shadow);
        WriteText(root + "/etc/mail", mail);
        WriteText(root + "/etc/group", group);
        WriteText(root + "/etc.defaults/velqinfo.conf", "guestsupport=\"yes\"\n");
        WriteText(root + "/usr/velq/etc/smb.conf", "[share]\nvalid users = @big\n");
        return roots_.emplace(users, root).first->second;
    }

private:
    std::map<int, std::string> roots_;
};

Appliances gAppliances;

void UseAppliance(int users) { setenv("VELQ_ROOT", gAppliances.Get(users).c_str(), 1); }

// getent-style: the first line whose name field equals the name, caseless.
bool PlainFind(const std::string& path, const std::string& name, char separator, std::string& line) {
    FILE* fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr) return false;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    bool found = false;
    while ((n = getline(&buffer, &capacity, fp)) > 0) {
        if (static_cast<size_t>(n) > name.size() && buffer[name.size()] == separator &&
            strncasecmp(buffer, name.c_str(), name.size()) == 0) {
            line.assign(buffer, static_cast<size_t>(n));
            found = true;
            break;
        }
    }
    std::free(buffer);
    std::fclose(fp);
    return found;
}

void BM_UserGet(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    UseAppliance(users);
    const std::string name = UserName(users - 1);  // the last line: a whole scan
    // One call with a buffer that fits: the lookup a caller's second call
    // (after the size query, which costs the same) makes.
    std::vector<char> bytes(4096);
    for (auto _ : state) {
        int needed = 0;
        if (VELQUserGet(1, 1, name.c_str(), reinterpret_cast<VELQUSER*>(bytes.data()), static_cast<int>(bytes.size()),
                        &needed) != 1) {
            state.SkipWithError("VELQUserGet failed");
            break;
        }
    }
    VLIBFileLockCloseAll();
}

// The same three files read once each, as a record needs them: passwd,
// shadow and mail.
void BM_PlainScanUser(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    const std::string& root = gAppliances.Get(users);
    const std::string name = UserName(users - 1);
    std::string line;
    for (auto _ : state) {
        bool ok = PlainFind(root + "/etc/passwd", name, ':', line) && PlainFind(root + "/etc/shadow", name, ':', line) &&
                  PlainFind(root + "/etc/mail", name, '=', line);
        if (!ok) {
            state.SkipWithError("plain scan failed");
            break;
        }
        benchmark::DoNotOptimize(line);
    }
}

void BM_GroupGet(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    UseAppliance(users);
    const std::string name = GroupName(kGroups - 1);
    std::vector<char> bytes(65536);
    for (auto _ : state) {
        int needed = 0;
        if (VELQGroupGet(1, 1, name.c_str(), reinterpret_cast<VELQGROUP*>(bytes.data()),
                         static_cast<int>(bytes.size()), &needed) != 1) {
            state.SkipWithError("VELQGroupGet failed");
            break;
        }
    }
    VLIBFileLockCloseAll();
}

// The group's line, then one pass over passwd to keep the members that exist.
void BM_PlainScanGroup(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    const std::string& root = gAppliances.Get(users);
    const std::string name = GroupName(kGroups - 1);
    std::string line;
    for (auto _ : state) {
        if (!PlainFind(root + "/etc/group", name, ':', line)) {
            state.SkipWithError("plain scan failed");
            break;
        }
        std::set<std::string> wanted;
        size_t at = line.rfind(':') + 1;
        while (at < line.size()) {
            size_t end = line.find_first_of(",\n", at);
            wanted.insert(line.substr(at, end - at));
            at = end + 1;
        }
        FILE* fp = std::fopen((root + "/etc/passwd").c_str(), "r");
        char* buffer = nullptr;
        size_t capacity = 0;
        int found = 0;
        while (getline(&buffer, &capacity, fp) > 0) {
            found += wanted.count(std::string(buffer, std::strcspn(buffer, ":"))) > 0 ? 1 : 0;
        }
        std::free(buffer);
        std::fclose(fp);
        benchmark::DoNotOptimize(found);
    }
}

// Rename of the group of 1,000 members, back and forth.
void BM_GroupSetRename(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    UseAppliance(users);
    std::vector<std::string> members;
    for (int m = 0; m < kBigMembers; ++m) members.push_back(UserName(m));
    std::string names[2] = {"big", "big2"};
    std::vector<char*> words;
    int turn = 0;
    for (auto _ : state) {
        words.assign({names[1 - turn].data()});
        for (std::string& m : members) words.push_back(m.data());
        words.push_back(nullptr);
        if (VELQGroupSet(1, 1, names[turn].c_str(), reinterpret_cast<VELQGROUP*>(words.data())) != 1) {
            state.SkipWithError("VELQGroupSet failed");
            break;
        }
        turn = 1 - turn;
    }
    if (turn == 1) {  // leave the appliance as it was made
        words[0] = names[0].data();
        VELQGroupSet(1, 1, names[1].c_str(), reinterpret_cast<VELQGROUP*>(words.data()));
    }
    VLIBFileLockCloseAll();
}

// What the rename must look up, done plainly: each member in passwd and in
// shadow (the rewrite of the line itself is left out).
void BM_PlainScanRename(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    const std::string& root = gAppliances.Get(users);
    std::string line;
    for (auto _ : state) {
        int kept = 0;
        for (int m = 0; m < kBigMembers; ++m) {
            std::string name = UserName(m);
            if (PlainFind(root + "/etc/passwd", name, ':', line) && PlainFind(root + "/etc/shadow", name, ':', line)) {
                ++kept;
            }
        }
        benchmark::DoNotOptimize(kept);
    }
}

BENCHMARK(BM_UserGet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainScanUser)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupGet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainScanGroup)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupSetRename)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_PlainScanRename)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
