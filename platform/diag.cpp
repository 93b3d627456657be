// The system log sink. Under a simulation root every message is also
// appended to <root>/var/log/messages so that tests read what was logged.
#include "platform/diag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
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

std::atomic<bool> gEchoErrors{false};

// The whole message, never cut.
std::string Format(const char* format, va_list args) {
    char small[512];
    va_list measure;
    va_copy(measure, args);
    int needed = std::vsnprintf(small, sizeof small, format, measure);
    va_end(measure);
    if (needed < 0) return {};
    if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
    std::string big(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(needed));
    return big;
}

void EchoOnTerminal(std::string message) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    std::string line = ProgramName() + ": " + message + "\n";
    // One write per line, as for the log file.
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}

// The simulated appliance's copy and the terminal echo of a line the system
// log already has: when memory runs out they are dropped, and no exception
// reaches the C caller.
void Mirror(int priority, const char* format, va_list args) noexcept {
    try {
        std::string root = velq::platform::Root();
        bool echo = gEchoErrors && LOG_PRI(priority) <= LOG_ERR && ::isatty(STDERR_FILENO) == 1;
        if (root.empty() && !echo) return;
        std::string message = Format(format, args);
        if (!root.empty()) AppendToSimulatedLog(root, message.c_str());
        if (echo) EchoOnTerminal(std::move(message));
    } catch (const std::exception&) {
    }
}

}  // namespace

namespace velq::platform {
void EchoErrorsOnTerminal(bool on) { gEchoErrors = on; }
}  // namespace velq::platform

extern "C" void VELQSysLog(int priority, const char* szFormat, ...) {
    int savedErrno = errno;
    va_list args;
    va_start(args, szFormat);
    va_list copy;
    va_copy(copy, args);
    vsyslog(priority, szFormat, args);
    va_end(args);
    Mirror(priority, szFormat, copy);
    va_end(copy);
    errno = savedErrno;
}
