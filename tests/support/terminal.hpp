// A program run with a pseudo-terminal as its standard output and error, to
// see what a person at a terminal sees (colours, lines meant for a person).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace velq::test {

// Runs request.program with the argv, env and cwd of the request (not
// confined), its standard output and error on a new terminal; the result
// holds what appeared there (with the terminal's CR LF line ends).
inline ProcessResult RunOnTerminal(const ProcessRequest& request) {
    ProcessResult result;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0) ::close(master);
        return result;
    }
    std::string slave = ::ptsname(master);
    std::vector<char*> argv;
    for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        ::close(master);
        return result;
    }
    if (child == 0) {
        ::setsid();
        int terminal = ::open(slave.c_str(), O_RDWR);
        if (terminal < 0) _exit(126);
        ::dup2(terminal, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        if (terminal > STDERR_FILENO) ::close(terminal);
        for (const auto& [name, value] : request.env) ::setenv(name.c_str(), value.c_str(), 1);
        if (!request.cwd.empty() && ::chdir(request.cwd.c_str()) != 0) _exit(126);
        ::execv(request.program.c_str(), argv.data());
        _exit(127);
    }
    // The terminal reports EIO once every writer has closed it.
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(master);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace velq::test
