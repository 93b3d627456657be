/*
 * Builds and runs shell command lines for the simulated appliance. ShellQuote leaves a word bare
 * when every character is in a fixed set and single-quotes it otherwise. ShellPath maps a path
 * through the root before quoting it. FormatCommand formats into a fixed buffer and refuses any
 * output that would be truncated. RunShell calls plain system(3) when there is no root; otherwise
 * it spawns /bin/sh with a PATH that lists the root's program folders before the host's.
 */
#include "platform/shell.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/root.hpp"

namespace velq::platform {
namespace {

// These are the characters a word may hold and still be passed without quotes.
bool IsSafeShellChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%' || c == '=';
}

// The environment of a shell of the simulated appliance: its own program
// folders come first, so that programs named without a path ("grep", "mv",
// "su") are the appliance's; the host's follow for everything else.
std::vector<std::string> ApplianceEnvironment(const std::string& root) {
    std::string path = "PATH=" + root + "/bin:" + root + "/usr/bin:" + root + "/sbin:" + root + "/usr/sbin";
    const char* host = std::getenv("PATH");
    path += ':';
    // An unset or empty host PATH is replaced by a fixed default list.
    path += host != nullptr && *host != '\0' ? host : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> entries{path};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Every other variable of this process is passed through, and the old PATH is dropped, so
        // the new one is the only PATH.
        if (std::strncmp(*entry, "PATH=", 5) != 0) entries.emplace_back(*entry);
    }
    return entries;
}

// system(3) with another environment: the same signal handling (SIGINT and
// SIGQUIT ignored, SIGCHLD blocked while the shell runs), -1 when the shell
// cannot be started.
int SystemWithEnvironment(const char* command, const std::vector<std::string>& entries) {
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    // posix_spawn takes non-const pointers. The strings stay alive until the spawn has returned.
    for (const std::string& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char shell[] = "sh";
    char dashC[] = "-c";
    // argv needs writable characters, so the command is copied.
    std::string text(command);
    char* argv[] = {shell, dashC, text.data(), nullptr};

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction oldInt {
    }, oldQuit{};
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    sigset_t childMask, oldMask;
    sigemptyset(&childMask);
    sigaddset(&childMask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childMask, &oldMask);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // The child gets the default action only for signals the caller had not already ignored
    // itself.
    if (oldInt.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (oldQuit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The child starts with the mask in force before SIGCHLD was blocked here.
    posix_spawnattr_setsigmask(&attr, &oldMask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int status = -1;
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    if (spawnError == 0) {
        // waitpid is retried when a signal interrupts it; any other failure makes the status -1.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    } else {
        // posix_spawn returns its error instead of setting errno.
        errno = spawnError;
    }

    // Restoring the signal state may overwrite errno, so the errno from the spawn or the wait is
    // saved and put back for the caller.
    int savedErrno = errno;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    errno = savedErrno;
    return status;
}

}  // namespace

std::string ShellQuote(std::string_view word) {
    // An empty word is never left bare; it becomes ''.
    bool safe = !word.empty();
    for (char c : word) safe = safe && IsSafeShellChar(c);
    if (safe) return std::string(word);

    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // Each embedded quote closes the quoting, adds an escaped quote and reopens it: it's
            // becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string ShellPath(std::string_view path) { return ShellQuote(MapPath(path)); }

std::string EscapeInDoubleQuotes(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // These four characters are still special inside double quotes, so each one gets a
        // backslash.
        if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool FormatCommand(std::span<char> buffer, const char* format, ...) {
    if (buffer.empty()) return false;
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    // vsnprintf returns the length it needed without the NUL, so needed == size is already too
    // long. With an 8-byte buffer, "abcdefgh" needs 8 and is refused.
    if (needed < 0 || static_cast<size_t>(needed) >= buffer.size()) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

int RunShell(const char* command) {
    std::string root = Root();
    // system(nullptr) only asks whether a shell exists, so that call goes to the host's system(3)
    // unchanged.
    if (root.empty() || command == nullptr) return std::system(command);
    return SystemWithEnvironment(command, ApplianceEnvironment(root));
}

}  // namespace velq::platform
