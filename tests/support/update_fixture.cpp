/*
 * Drives a simulated appliance kept in a per-test folder. The constructor runs velq-sim init on
 * <temp>/appliance; velq-sim then adds faults and builds packages, and RunUpdater starts the
 * updater confined to that root with VELQ_ROOT set to it. Readers parse what the run left:
 * counters, the progress record, logs, and the flash through the simulator's flash tools and the
 * MTD partition call. An appliance path maps to root_ plus the path, so it starts with '/'.
 */
#include "tests/support/update_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sim/flash_state.hpp"
#include "sim/flash_tools.hpp"

namespace velq::test {

std::string UpdaterProgram() { return VELQ_UPDATER_PROGRAM; }
std::string SimProgram() { return VELQ_SIM_PROGRAM; }

long SimCounter(const std::string& root, std::string_view op, std::optional<int> device) {
    std::istringstream in(ReadFile(root + "/sim/counters"));
    std::string name, index;
    long count = 0;
    // Each line is "name index count"; the first line with op (and the device, when one is given)
    // wins, so with no device this is the first match and not a sum; 0 when nothing matches.
    while (in >> name >> index >> count) {
        if (name == op && (!device || index == std::to_string(*device))) return count;
    }
    return 0;
}

std::string ProgressText(const std::string& root) {
    std::string record = ReadFile(root + "/tmp/update.progress");
    // The search starts at index 2 to pass the colon after the phase letter, e.g. "W:40: copying"
    // gives "W:40"; a record with no second colon comes back whole.
    return record.substr(0, record.find(':', 2));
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

// In the child, before exec: everything read-only but `folder`.
void Confine(const std::string& folder) {
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(125);
    // Binding the root onto itself gives it its own mount point, which the loop skips so it stays
    // writable.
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
        // A bind remount resets nosuid, nodev and noexec, so any already set are kept.
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
        if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
        if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
        if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
        ::mount(nullptr, point.c_str(), nullptr, flags, nullptr);
    }
}

}  // namespace

ProcessResult RunProcess(const ProcessRequest& request) {
    int pipeFds[2];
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
        if (!request.confineTo.empty()) Confine(request.confineTo);
        if (!request.cwd.empty() && ::chdir(request.cwd.c_str()) != 0) _exit(126);
        ::execv(request.program.c_str(), argv.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    ProcessResult result;
    char buffer[4096];
    // End of file arrives only once the child, and anything that inherited its output, has exited.
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// dir_ is declared before root_, so the folder exists when root_ is built from it; EXPECT lets
// construction finish while the test is marked failed and its folder kept.
UpdateFixture::UpdateFixture(std::vector<std::string> initArgs) : root_(dir_.File("appliance")) {
    ProcessResult init = Sim("init", initArgs);
    EXPECT_EQ(init.status, 0) << init.output;
}

void UpdateFixture::Write(std::string_view appliancePath, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(appliancePath)).parent_path());
    WriteFile(Path(appliancePath), content);
}

ProcessResult UpdateFixture::Sim(const std::string& command, const std::vector<std::string>& args) const {
    ProcessRequest request;
    request.program = SimProgram();
    // velq-sim gets the root as its second argument and runs unconfined, with the test's
    // environment.
    request.argv = {"velq-sim", command, root_};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    return RunProcess(request);
}

void UpdateFixture::Fault(const std::vector<std::string>& fault) const {
    ProcessResult added = Sim("fault", fault);
    EXPECT_EQ(added.status, 0) << added.output;
}

int ServiceActions(std::string_view calls, std::string_view action) {
    int count = 0;
    for (size_t at = 0, end; (end = calls.find('\n', at)) != std::string_view::npos; at = end + 1) {
        std::string_view line = calls.substr(at, end - at);
        // A line counts when its last word is the action after a space, e.g. "rc.samba restart"
        // for "restart" but not "rc.samba frestart"; a final line with no newline is never
        // counted.
        if (line.size() > action.size() && line.ends_with(action) && line[line.size() - action.size() - 1] == ' ') {
            ++count;
        }
    }
    return count;
}

std::string UpdateFixture::MakePackage(const std::vector<std::string>& options, std::string_view folder) const {
    std::vector<std::string> args{Path(folder), "--updater", UpdaterProgram()};
    args.insert(args.end(), options.begin(), options.end());
    ProcessResult made = Sim("package", args);
    EXPECT_EQ(made.status, 0) << made.output;
    return Path(folder);
}

ProcessResult UpdateFixture::RunUpdater(const std::vector<std::string>& options, std::string_view folder,
                                        std::optional<std::string> argv0,
                                        std::optional<std::string> cwd) const {
    ProcessRequest request;
    request.program = Path(folder) + "/updater";
    request.argv = {argv0.value_or(Path(folder) + "/updater")};
    request.cwd = cwd.value_or(Path(folder));
    request.env = {{"VELQ_ROOT", root_}};
    // Confinement leaves only the appliance root writable while the updater runs.
    request.confineTo = root_;
    // A folder that does not exist cannot hold the program: take the build's.
    if (::access(request.program.c_str(), X_OK) != 0) request.program = UpdaterProgram();
    // With no cwd given and no package folder, the updater starts in the root; an explicit cwd is
    // kept, and if it cannot be entered the child exits 126.
    if (!cwd && ::access(request.cwd.c_str(), X_OK) != 0) request.cwd = root_;
    request.argv.insert(request.argv.end(), options.begin(), options.end());
    return RunProcess(request);
}

std::optional<ProgressRecord> UpdateFixture::Progress() const {
    std::string text = Read("/tmp/update.progress");
    char phase = 0;
    int percent = 0;
    char colon = 0;
    // A record needs a phase, a percent and a colon after it: "D:75:" gives {'D', 75}, while
    // "D:75" scans only two fields and gives nothing.
    if (std::sscanf(text.c_str(), "%c:%d%c", &phase, &percent, &colon) != 3 || colon != ':') return std::nullopt;
    return ProgressRecord{phase, percent};
}

std::string UpdateFixture::Chip() const {
    platform::flashsim::Config config;
    std::string error, bytes;
    // Sync runs before the chip is read; each failure is only recorded, so bytes may come back
    // empty.
    EXPECT_TRUE(sim::flash::Sync(root_, &error)) << error;
    EXPECT_TRUE(platform::flashsim::LoadConfig(root_, &config, &error)) << error;
    EXPECT_TRUE(sim::flash::ReadChip(root_, config.base, config.size, &bytes));
    return bytes;
}

std::vector<FIS_ENTRY> UpdateFixture::Directory() const {
    // VELQ_ROOT is set in this process for the MTD call and restored on return.
    ScopedEnv env("VELQ_ROOT", root_);
    platform::flashsim::Config config;
    std::string error;
    EXPECT_TRUE(platform::flashsim::LoadConfig(root_, &config, &error)) << error;
    std::string device = "/dev/mtd" + std::to_string(config.fisDevice);
    int32_t cb = 0;
    std::vector<FIS_ENTRY> entries;
    // The first call, with no buffer, is expected to report the needed size in cb; the second
    // fills the entries and returns how many there are, which then trims the vector.
    if (VELQMTDGetPartitionInfo(device.c_str(), nullptr, 0, &cb) < 0 || cb <= 0) {
        ADD_FAILURE() << "cannot read the FIS directory";
        return entries;
    }
    entries.resize(static_cast<size_t>(cb) / sizeof(FIS_ENTRY));
    int count = VELQMTDGetPartitionInfo(device.c_str(), entries.data(), cb, &cb);
    EXPECT_GE(count, 0);
    entries.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return entries;
}

// Returns a pointer into directory, valid while that vector lives unchanged; a missing name
// records a test failure and gives null.
const FIS_ENTRY* UpdateFixture::Entry(const std::vector<FIS_ENTRY>& directory, std::string_view name) const {
    for (const auto& entry : directory) {
        // strnlen bounds the name by its array, so a name that fills szName needs no terminating
        // NUL.
        if (name == std::string_view(entry.szName, strnlen(entry.szName, sizeof entry.szName))) return &entry;
    }
    ADD_FAILURE() << "no directory entry " << name;
    return nullptr;
}

std::string UpdateFixture::FlashFindings() const {
    ProcessResult check = Sim("check");
    return check.status == 0 ? "" : check.output;
}

}  // namespace velq::test
