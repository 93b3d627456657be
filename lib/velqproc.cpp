// Running programs, finding and killing processes by name, pid files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <string_view>

#include "lib/c_boundary.hpp"
#include "base/scope_guard.hpp"
#include "base/sleep.hpp"
#include "lib/proc_parse.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "velq/errors.h"
#include "velq/lock.h"
#include "velq/proc.h"

namespace velq::proc {
namespace {

constexpr size_t kPsLineSize = 1024;

// Leading process id of a ps line; 0 when the line does not start with one.
pid_t LeadingPid(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    long long value = 0;
    for (; *line >= '0' && *line <= '9'; ++line) {
        value = value * 10 + (*line - '0');
        if (value > INT_MAX) return 0;
    }
    return static_cast<pid_t>(value);
}

// Reads one line, keeping its first kPsLineSize - 1 bytes; the rest of a
// longer line is skipped so that it is not taken for a process of its own.
bool ReadPsLine(FILE* fp, std::array<char, kPsLineSize>& line, size_t& length) {
    length = 0;
    int c;
    bool any = false;
    while ((c = std::getc(fp)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (length < line.size() - 1) line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    return any;
}

}  // namespace

int CountProcessLines(FILE* fp, const char* name, pid_t* pids, int capacity) {
    // The search's own grep (and the shell running the pipeline) name the
    // pattern right after "grep".
    const std::string ownGrep = std::string("grep ") + name;
    const std::string ownGrepQuoted = std::string("grep '") + name + "'";
    int found = 0;
    std::array<char, kPsLineSize> line{};
    size_t length = 0;
    while (ReadPsLine(fp, line, length)) {
        std::string_view text(line.data(), length);
        if (text.find(name) == std::string_view::npos || text.find(ownGrep) != std::string_view::npos ||
            text.find(ownGrepQuoted) != std::string_view::npos) {
            continue;
        }
        if (found < capacity) pids[found] = LeadingPid(line.data());
        if (found < INT_MAX) ++found;
    }
    return found;
}

int ReadPidNumber(FILE* fp) {
    int c;
    while ((c = std::getc(fp)) == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    }
    long long value = 0;
    for (; c >= '0' && c <= '9'; c = std::getc(fp)) {
        value = value * 10 + (c - '0');
        // No process id is this large; such a file names no process.
        if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
}

namespace {

constexpr size_t kPsCommandSize = 1024;
constexpr int kKillCapacity = 256;
constexpr std::chrono::milliseconds kTermGrace{100};

// Children must stay waitable while we run one, whatever the caller set:
// true when the caller's SA_NOCLDWAIT was cleared and is to be set again.
bool MakeChildrenWaitable() {
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) != 0 || (action.sa_flags & SA_NOCLDWAIT) == 0) return false;
    action.sa_flags &= ~SA_NOCLDWAIT;
    sigaction(SIGCHLD, &action, nullptr);
    return true;
}

void RestoreNoChildWait() {
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) == 0) {
        action.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &action, nullptr);
    }
}

[[noreturn]] void RunChild(char* const argv[]) {
    // The null device is the host's own, not an appliance file.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    VLIBFileLockCloseAll();
    setsid();
    static_cast<void>(platform::Chdir("/"));
    platform::Execv(argv[0], argv);
    _exit(255);
}

int Exec(const char* program, std::array<const char*, 4> args) {
    if (program == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // argv[0] is the program path; the list ends at the first absent argument.
    std::array<char*, 6> argv{};
    argv[0] = const_cast<char*>(program);
    for (size_t i = 0; i < args.size() && args[i] != nullptr; ++i) argv[i + 1] = const_cast<char*>(args[i]);

    int result;
    {
        base::ScopeGuard restoreNoChildWait([restore = MakeChildrenWaitable()] {
            if (restore) RestoreNoChildWait();
        });
        pid_t child = fork();
        if (child == 0) RunChild(argv.data());
        if (child < 0) {
            result = -1;
        } else {
            int status = 0;
            pid_t waited;
            while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
            }
            if (waited < 0) {
                result = errno == ECHILD ? 0 : -1;
            } else if (WIFEXITED(status)) {
                result = WEXITSTATUS(status);
            } else {
                result = -1;
            }
        }
    }
    if (result == -1) VLIBErrSet(ERR_EXEC_FAILED);
    return result;
}

int PsFind(const char* name, pid_t* pids, int capacity) {
    // A quote would end the quoted pattern and change the command.
    if (name == nullptr || std::strchr(name, '\'') != nullptr || capacity < 0 ||
        (capacity > 0 && pids == nullptr)) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    char tempPath[64];
    std::snprintf(tempPath, sizeof tempPath, "/tmp/tempVLIBPs%u", static_cast<unsigned>(getpid()));

    std::array<char, kPsCommandSize> command{};
    if (!platform::FormatCommand(command, "%s -awx | %s '%s' > %s 2>&1",
                                 platform::ShellPath("/bin/ps").c_str(),
                                 platform::ShellPath("/bin/grep").c_str(), name,
                                 platform::ShellPath(tempPath).c_str())) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }

    // The shell's redirection follows whatever it finds at the name; it
    // finds a fresh file of ours, which no other user can replace in /tmp.
    if (platform::CreateFreshRegular(tempPath) != 0) {
        VLIBErrSet(ERR_READ_FAILED);
        return -1;
    }
    base::ScopeGuard removeTemp([&] { VLIBSysRemove(tempPath); });

    platform::RunShell(command.data());

    platform::File output(platform::Fopen(tempPath, "r"));
    if (!output) {
        VLIBErrSet(ERR_READ_FAILED);
        return -1;
    }
    return CountProcessLines(output.Get(), name, pids, capacity);
}

int PsKill(const char* name, bool force) {
    if (name == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::array<pid_t, kKillCapacity> pids{};
    int found = PsFind(name, pids.data(), kKillCapacity);
    if (found < 0) return -1;
    int first = found < kKillCapacity ? found : kKillCapacity;
    for (int i = 0; i < first; ++i) {
        if (pids[static_cast<size_t>(i)] > 0) platform::SendSignal(pids[static_cast<size_t>(i)], force ? SIGKILL : SIGTERM);
    }
    if (!force) base::SleepFor(kTermGrace);

    found = PsFind(name, pids.data(), kKillCapacity);
    if (found < 0) return -1;
    int second = found < kKillCapacity ? found : kKillCapacity;
    for (int i = 0; i < second; ++i) {
        if (pids[static_cast<size_t>(i)] > 0) platform::SendSignal(pids[static_cast<size_t>(i)], SIGKILL);
    }
    return first;
}

int PidFileRead(const char* path) {
    if (path == nullptr) return -1;
    platform::File file(platform::Fopen(path, "r"));
    if (!file) return -1;
    return ReadPidNumber(file.Get());
}

}  // namespace
}  // namespace velq::proc

extern "C" int VLIBExecArgs(const char* szProgram, const char* szArg1, const char* szArg2,
                            const char* szArg3, const char* szArg4) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::proc::Exec(szProgram, {szArg1, szArg2, szArg3, szArg4}); });
}

extern "C" int VLIBPsFind(const char* szName, pid_t* pPids, int nCapacity) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::proc::PsFind(szName, pPids, nCapacity); });
}

extern "C" int VLIBPsKill(const char* szName, int fForce) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::proc::PsKill(szName, fForce != 0); });
}

extern "C" int VLIBPidFileRead(const char* szPath) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::proc::PidFileRead(szPath); });
}

namespace {

int PidFileAlive(const char* szPath) {
    if (szPath == nullptr) return 0;
    int pid = VLIBPidFileRead(szPath);
    return pid > 0 && velq::platform::SendSignal(pid, 0) == 0 ? 1 : 0;
}

}  // namespace

extern "C" int BlVLIBPidFileAlive(const char* szPath) {
    return velq::CatchOutOfMemory(0, [&] { return PidFileAlive(szPath); });
}

namespace {

int SysRemove(const char* szPath) {
    if (szPath == nullptr) return -1;
    if (velq::platform::Unlink(szPath) == 0) return 0;
    if (errno != EISDIR) return -1;
    return velq::platform::Rmdir(szPath);
}

}  // namespace

extern "C" int VLIBSysRemove(const char* szPath) {
    return velq::CatchOutOfMemory(-1, [&] { return SysRemove(szPath); });
}
