// The system log sink. Under a simulation root every message is also
// appended to <root>/var/log/messages so that tests read what was logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/root.hpp"
#include "velq/syslog.h"

namespace {

std::string ProgramName() {
    return program_invocation_short_name ? program_invocation_short_name : "velq";
}

void AppendToSimulatedLog(const std::string& root, const char* message) {
    std::string dir = root + "/var/log";
    ::mkdir((root + "/var").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);

    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);

    std::string line = std::string(stamp) + " " + ProgramName() + "[" + std::to_string(getpid()) +
                       "]: " + message + "\n";
    int fd = ::open((dir + "/messages").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line keeps lines whole when several processes log.
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

}  // namespace

extern "C" void VELQSysLog(int priority, const char* szFormat, ...) {
    int savedErrno = errno;
    va_list args;
    va_start(args, szFormat);
    va_list copy;
    va_copy(copy, args);
    vsyslog(priority, szFormat, args);
    va_end(args);

    std::string root = velq::platform::Root();
    if (!root.empty()) {
        char small[512];
        va_list measure;
        va_copy(measure, copy);
        int needed = std::vsnprintf(small, sizeof small, szFormat, measure);
        va_end(measure);
        if (needed >= 0 && static_cast<size_t>(needed) >= sizeof small) {
            std::string big(static_cast<size_t>(needed) + 1, '\0');
            std::vsnprintf(big.data(), big.size(), szFormat, copy);
            big.resize(static_cast<size_t>(needed));
            AppendToSimulatedLog(root, big.c_str());
        } else if (needed >= 0) {
            AppendToSimulatedLog(root, small);
        }
    }
    va_end(copy);
    errno = savedErrno;
}
