// Renaming one user among 1,000 and 10,000 users in 1,000 groups and 200
// shares, next to shadow-utils' usermod -l --prefix on a copy of the same
// passwd, shadow and group files in the same run. Each iteration renames
// the user and the next one renames it back, so every one does the same
// work. Memory: what one rename of ours adds to the resident size at its
// peak (grown_KiB), and usermod's whole process at its peak.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/peak_memory.hpp"
#include "velq/lock.h"
#include "velq/strlist.h"
#include "velq/user_set.h"

// Passed to posix_spawn so that usermod runs with the benchmark's own environment.
extern char** environ;

namespace {

constexpr int kGroups = 1000;
constexpr int kShares = 200;
// Each group and each share lists 10 users, user (index*10+k) % users. With 1,000 users, user00005
// is in groups 0, 100, …, 900 (10 groups) and in the valid users of shares 0 and 100. With 10,000
// users it is only in group 0 and share 0. Both sizes also name it in share 5's write list.
constexpr int kListed = 10;

// Zero-pads to five digits: 5 gives "user00005" and 9999 gives "user09999".
std::string UserName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%05d", i);
    return name;
}

// Creates or truncates the file. A failed open or a short write aborts the whole run rather than
// benchmarking a partial tree.
void WriteText(const std::string& path, const std::string& text) {
    FILE* fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr || std::fwrite(text.data(), 1, text.size(), fp) != text.size()) std::abort();
    std::fclose(fp);
}

// A simulated appliance of the given size (ours) and a copy of its account
// files for usermod (theirs).
struct Appliance {
    // The tree our code runs on, through VELQ_ROOT.
    std::string root;
    // The tree given to usermod with --prefix. It holds only passwd, shadow and group.
    std::string copy;
};

class Appliances {
public:
    // Runs when the process exits, after every benchmark. Both trees of each size are removed, and
    // errors are ignored.
    ~Appliances() {
        std::error_code ignored;
        for (auto& [users, made] : made_) {
            std::filesystem::remove_all(made.root, ignored);
            std::filesystem::remove_all(made.copy, ignored);
        }
    }

    // Builds a size the first time it is asked for and returns the cached one after that. Both
    // benchmarks therefore rename in the same trees, and a user left renamed would carry over to
    // the next run.
    const Appliance& Get(int users) {
        auto it = made_.find(users);
        if (it != made_.end()) return it->second;
        Appliance made{Make("root"), Make("copy")};
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:placeholder:/:/bin/csh\n";
        std::string shadow = "root:*:10933:0:99999:7:::\nnobody:*:10933:0:99999:7:::\n";
        std::string smbpasswd;
        for (int i = 0; i < users; ++i) {
            const std::string name = UserName(i);
            const std::string uid = std::to_string(3000 + i);
            passwd += name + ":x:" + uid + ":100:" + name + ":/:/bin/csh\n";
            shadow += name + ":$1$abcdefgh$gyPqltr49ET96qfEMI36o/:19000:0:99999:7:::\n";
            smbpasswd += name + ":" + uid +
                         ":AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:"
                         "LCT-00000001:\n";
        }
        // Every group line starts and ends with nobody, around its listed users.
        std::string group = "root:x:0:\nusers:x:100:nobody,nobody\nnobody:x:65534:\n";
        for (int g = 0; g < kGroups; ++g) {
            group += "group" + std::to_string(g) + ":x:" + std::to_string(2000 + g) + ":nobody";
            for (int k = 0; k < kListed; ++k) group += "," + UserName((g * kListed + k) % users);
            group += ",nobody\n";
        }
        std::string smbconf;
        for (int s = 0; s < kShares; ++s) {
            smbconf += "[share" + std::to_string(s) + "]\n\tpath=/volume1/share" + std::to_string(s) +
                       "\n\tvalid users=nobody";
            for (int k = 0; k < kListed; ++k) smbconf += "," + UserName((s * kListed + k) % users);
            smbconf += "\n\twrite list=nobody," + UserName(s % users) + "\n";
        }
        // The three account files are the same in both trees, so both tools start from the same
        // data.
        for (const std::string& root : {made.root, made.copy}) {
            WriteText(root + "/etc/passwd", passwd);
            WriteText(root + "/etc/shadow", shadow);
            WriteText(root + "/etc/group", group);
        }
        // These files are written only under root. usermod's copy never gets them.
        WriteText(made.root + "/usr/velq/etc/private/smbpasswd", smbpasswd);
        WriteText(made.root + "/usr/velq/etc/smb.conf", smbconf);
        WriteText(made.root + "/etc/mail", "");
        WriteText(made.root + "/etc.defaults/velqinfo.conf", "maxaccounts=\"20000\"\n");
        // The returned reference is to the map's element. std::map never moves its nodes, so the
        // reference stays valid for the whole process.
        return made_.emplace(users, made).first->second;
    }

private:
    // mkdtemp fills in the XXXXXX in place. Each directory is listed after its parent, so every
    // mkdir has a parent that already exists.
    static std::string Make(const char* what) {
        std::string pattern = std::string("/tmp/velq-bench-userset-") + what + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        for (const char* d : {"/etc", "/etc.defaults", "/tmp", "/tmp/lock", "/var", "/var/log", "/usr", "/usr/velq",
                              "/usr/velq/etc", "/usr/velq/etc/private"}) {
            ::mkdir((pattern + d).c_str(), 0755);
        }
        return pattern;
    }

    std::map<int, Appliance> made_;
};

// A global, so each size is built once per process, not once per benchmark or repetition.
Appliances gAppliances;

// Passes a single entry naming from and to. It returns VELQUserSetLocal's result, which the
// callers treat as success only when it is 0. The failure list is passed by address and freed
// whatever the result.
int RenameOurs(const char* from, const char* to) {
    VELQUSERSET entry = {0, from, to, "$1$abcdefgh$gyPqltr49ET96qfEMI36o/", from, 0, nullptr};
    PVLIB_SZLIST failed = PslVLIBSzListAlloc(1024);
    int result = VELQUserSetLocal(&entry, 1, &failed);
    VLIBSzListFree(failed);
    return result;
}

// usermod's exit status, and its peak resident size in KiB.
int RenameTheirs(const std::string& copy, const char* from, const char* to, long* peakKiB) {
    // -l to from renames from to to. --prefix points usermod at the copy's files.
    std::vector<std::string> args = {"/usr/sbin/usermod", "-l", to, from, "--prefix", copy};
    std::vector<char*> argv;
    // argv points into the strings in args, so args must outlive the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A failed spawn returns -1, which callers count as a failed rename.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // ru_maxrss is the waited child's peak resident size, which Linux reports in KiB.
    if (peakKiB != nullptr) *peakKiB = usage.ru_maxrss;
    // A child ended by a signal also returns -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_RenameOneUser(benchmark::State& state) {
    const Appliance& appliance = gAppliances.Get(static_cast<int>(state.range(0)));
    ::setenv("VELQ_ROOT", appliance.root.c_str(), 1);
    const std::string name = UserName(5);
    const std::string renamed = "renamed";
    // True while the user is named "renamed". Each iteration renames in the direction this gives
    // and then flips it.
    bool there = false;
    for (auto _ : state) {
        if (RenameOurs(there ? renamed.c_str() : name.c_str(), there ? name.c_str() : renamed.c_str()) != 0) {
            state.SkipWithError("rename failed");
            break;
        }
        there = !there;
    }
    // After an odd number of iterations, renames back so the next run finds user00005.
    if (there) RenameOurs(renamed.c_str(), name.c_str());
    // Measured once, outside the timed loop, so the iteration times do not include it.
    std::optional<velq::test::PeakGrowth> peak =
        velq::test::MeasurePeakGrowth([&] { return RenameOurs(name.c_str(), renamed.c_str()); });
    // With no measurement there is no grown_KiB counter and nothing to undo.
    if (peak) {
        state.counters["grown_KiB"] = static_cast<double>(peak->grownKiB);
        // The child renamed on the shared files: back again for the next run.
        if (peak->result == 0) RenameOurs(renamed.c_str(), name.c_str());
    }
    // Comes after the last of this run's renames, including the restore.
    VLIBFileLockCloseAll();
    ::unsetenv("VELQ_ROOT");
    state.counters["users"] = static_cast<double>(state.range(0));
}
// Registered for 1,000 and 10,000 users, with times reported in milliseconds.
BENCHMARK(BM_RenameOneUser)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RenameOneUserUsermod(benchmark::State& state) {
    // Once SkipWithError is called, the state loop runs no iterations.
    if (::access("/usr/sbin/usermod", X_OK) != 0) {
        state.SkipWithError("usermod not installed");
        for (auto _ : state) {
        }
        return;
    }
    const Appliance& appliance = gAppliances.Get(static_cast<int>(state.range(0)));
    const std::string name = UserName(5);
    const std::string renamed = "renamed";
    bool there = false;
    // Each call overwrites this, so the counter reports the last usermod's peak, not the largest
    // one.
    long peak = 0;
    for (auto _ : state) {
        if (RenameTheirs(appliance.copy, there ? renamed.c_str() : name.c_str(), there ? name.c_str() : renamed.c_str(),
                         &peak) != 0) {
            state.SkipWithError("usermod failed");
            break;
        }
        there = !there;
    }
    // Passes nullptr so that the restore does not overwrite the recorded peak.
    if (there) RenameTheirs(appliance.copy, renamed.c_str(), name.c_str(), nullptr);
    state.counters["process_peak_KiB"] = static_cast<double>(peak);
    state.counters["users"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RenameOneUserUsermod)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
