/*
 * Runs a program in a forked child and collects its standard output (and standard error, unless
 * kept apart) through one pipe, then turns the wait status into one number. When asked, the child
 * first moves into its own mount namespace and remounts every file system read-only except one
 * folder. Failures in the child before exec show up as exit statuses: 125 for confinement, 126 for
 * the working folder, 127 for exec.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velq::test {

std::string UpdaterProgram() { return VELQ_UPDATER_PROGRAM; }
std::string SimProgram() { return VELQ_SIM_PROGRAM; }

// /bin is tried before /usr/bin; execv does not search PATH, so a bare name returned here is
// opened relative to the child's working folder.
std::string HostProgram(const char* name) {
    for (const char* dir : {"/bin/", "/usr/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

namespace {

// A mount point of /proc/self/mountinfo (fifth field, octal escapes).
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// In the child, before exec: everything read-only but `folder`, and
// `readOnly` inside it.
void Confine(const std::string& folder, const std::string& readOnly) {
    // Without namespace permission the child runs unconfined; once unshared, any setup failure
    // exits 125.
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(125);
    // Binding the folder onto itself makes it a mount point of its own, so the loop below skips it
    // and it stays writable.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(125);
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        if (fields >> id >> parent >> device >> source >> point) points.push_back(Unescape(point));
    }
    for (const auto& point : points) {
        if (point == folder || point.starts_with(folder + "/")) continue;
        struct statvfs st {};
        if (::statvfs(point.c_str(), &st) != 0) continue;
        // A bind remount sets these flags afresh, so nosuid, nodev and noexec already present are
        // carried over.
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
        if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
        if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
        if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
        ::mount(nullptr, point.c_str(), nullptr, flags, nullptr);
    }
    if (!readOnly.empty() &&
        (::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
         ::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)) {
        _exit(125);
    }
}

}  // namespace

ProcessResult RunProcess(const ProcessRequest& request) {
    int pipeFds[2];
    // O_CLOEXEC closes the pipe's own descriptors at exec; the dup2 copies do not carry the flag,
    // so only standard output and error keep the write end in the program.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    std::vector<char*> argv;
    for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return {};
    }
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        if (!request.separateStderr) ::dup2(pipeFds[1], STDERR_FILENO);
        for (const auto& [name, value] : request.env) ::setenv(name.c_str(), value.c_str(), 1);
        if (!request.confineTo.empty()) Confine(request.confineTo, request.readOnly);
        if (!request.cwd.empty() && ::chdir(request.cwd.c_str()) != 0) _exit(126);
        ::execv(request.program.c_str(), argv.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    ProcessResult result;
    char buffer[4096];
    // End of file comes only after the parent has dropped its write end and every process holding
    // the program's output has exited; EINTR retries, other errors keep what was read.
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, a child killed by signal 9 reports 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace velq::test
