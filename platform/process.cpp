#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/fs.hpp"
#include "platform/root.hpp"
#include "velq/syslog.h"

namespace velq::platform {

bool BelongsToAppliance(pid_t pid) {
    const char* raw = std::getenv("VELQ_ROOT");
    if (Root().empty() || raw == nullptr) return true;
    if (pid <= 0) return false;

    Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string environ;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd.Get(), chunk, sizeof chunk)) > 0) environ.append(chunk, static_cast<size_t>(got));

    std::string wanted = std::string("VELQ_ROOT=") + raw;
    size_t start = 0;
    while (start < environ.size()) {
        size_t end = environ.find('\0', start);
        if (end == std::string::npos) end = environ.size();
        if (environ.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

int SendSignal(pid_t pid, int signal) {
    if (signal != 0 && !BelongsToAppliance(pid)) {
        VELQSysLog(LOG_ERR, "%s(%d) refused signal %d to process %d outside the simulated appliance", "process",
                   __LINE__, signal, static_cast<int>(pid));
        errno = EPERM;
        return -1;
    }
    return ::kill(pid, signal);
}

}  // namespace velq::platform
