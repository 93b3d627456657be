/*
 * Finds the processes of a simulated appliance and guards signals by reading each process's
 * environment from /proc. A process belongs to a root when its first VELQ_ROOT entry is an
 * absolute path equal to that root after normalising. SendSignal refuses signals to processes
 * outside the caller's appliance and logs each refusal.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/root.hpp"
#include "velq/syslog.h"

namespace velq::platform {

bool RunsWithRoot(pid_t pid, std::string_view root) {
    // A relative or empty root, or a non-positive pid, never matches any process.
    if (pid <= 0 || root.empty() || root.front() != '/') return false;
    Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string variables;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd.Get(), chunk, sizeof chunk)) > 0) variables.append(chunk, static_cast<size_t>(got));

    constexpr std::string_view kName = "VELQ_ROOT=";
    for (size_t start = 0; start < variables.size();) {
        size_t end = variables.find('\0', start);
        // The last entry may have no terminating zero byte.
        if (end == std::string::npos) end = variables.size();
        std::string_view entry = std::string_view(variables).substr(start, end - start);
        start = end + 1;
        if (!entry.starts_with(kName)) continue;
        // The first one is the process's root (its getenv sees no other). A
        // relative root names a folder of that process's own directory,
        // which ours says nothing about.
        std::string_view value = entry.substr(kName.size());
        return !value.empty() && value.front() == '/' && NormalisePath(value) == NormalisePath(root);
    }
    return false;
}

std::vector<pid_t> ProcessesWithRoot(std::string_view root) {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips /proc entries whose names are not wholly a positive number, such as self.
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        if (RunsWithRoot(static_cast<pid_t>(pid), root)) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool BelongsToAppliance(pid_t pid) {
    // With no simulation root, or no VELQ_ROOT in this process's own environment, every pid counts
    // as the appliance's and no signal is refused.
    if (Root().empty() || std::getenv("VELQ_ROOT") == nullptr) return true;
    return RunsWithRoot(pid, Root());
}

int SendSignal(pid_t pid, int signal) {
    // Signal 0 only probes whether the process exists, so it is allowed for any pid.
    if (signal != 0 && !BelongsToAppliance(pid)) {
        VELQSysLog(LOG_ERR, "%s(%d) refused signal %d to process %d outside the simulated appliance", "process",
                   __LINE__, signal, static_cast<int>(pid));
        errno = EPERM;
        return -1;
    }
    return ::kill(pid, signal);
}

}  // namespace velq::platform
