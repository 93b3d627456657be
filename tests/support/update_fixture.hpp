// Whole update runs on a simulated appliance: a fresh appliance made by
// velq-sim, a package built for it, the real `updater` program started from
// the package folder under VELQ_ROOT, and readers for what the run left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace velq::test {

// The programs built with the tests.
std::string UpdaterProgram();
std::string SimProgram();

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string output;  // standard output and error together
};

struct ProcessRequest {
    std::string program;
    std::vector<std::string> argv;  // argv[0] included
    std::string cwd;                // empty: the test's own
    std::vector<std::pair<std::string, std::string>> env;  // added to the test's environment
    bool separateStderr = false;    // true: output holds standard output only
    // When set: the program runs in its own mount namespace where every file
    // system is read-only but this folder, so that a path the program fails
    // to map into its root fails loudly instead of touching the host. Runs
    // unconfined where namespaces are not permitted.
    std::string confineTo;
};

// Runs a program and waits for it.
ProcessResult RunProcess(const ProcessRequest& request);

// How often the simulator ran OP on /dev/mtdDEVICE (any device when none is
// given), from <root>/sim/counters.
long SimCounter(const std::string& root, std::string_view op, std::optional<int> device = std::nullopt);
// The progress record of <root>/tmp/update.progress as "X:n", without the
// colon and blanks that follow it.
std::string ProgressText(const std::string& root);

// The small readers the run's tests share.
inline bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// The update log's line of a failed run, with its tab and newline.
inline std::string FailedLogLine(int status) {
    return "\tFailed to accomplish the update! (errno = " + std::to_string(status) + ")\n";
}
// Lines of the service scripts' record (rc.calls) that end with the action.
int ServiceActions(std::string_view calls, std::string_view action);

struct ProgressRecord {
    char phase = 0;
    int percent = 0;
    bool operator==(const ProgressRecord&) const = default;
};

class UpdateFixture {
public:
    // velq-sim init ROOT with these arguments.
    explicit UpdateFixture(std::vector<std::string> initArgs = {"--board", "standard", "--version", "2.0.3.420"});
    UpdateFixture(const UpdateFixture&) = delete;
    UpdateFixture& operator=(const UpdateFixture&) = delete;

    const std::string& Root() const { return root_; }
    // The host path of an appliance path.
    std::string Path(std::string_view appliancePath) const { return root_ + std::string(appliancePath); }
    std::string Read(std::string_view appliancePath) const { return ReadFile(Path(appliancePath)); }
    void Write(std::string_view appliancePath, std::string_view content) const;

    // velq-sim COMMAND ROOT ARGS...
    ProcessResult Sim(const std::string& command, const std::vector<std::string>& args = {}) const;
    // velq-sim fault ROOT FAULT...; fails the test when it is refused.
    void Fault(const std::vector<std::string>& fault) const;
    // Builds a package in the appliance folder (velq-sim package options);
    // fails the test when it cannot. Returns the folder's host path.
    std::string MakePackage(const std::vector<std::string>& options = {},
                            std::string_view folder = "/volume1/upd@te") const;

    // Runs the updater copied into the package folder, as the appliance
    // does: argv[0] the program's path in the folder (or the given one),
    // VELQ_ROOT set, started in `cwd` (default: the package folder).
    ProcessResult RunUpdater(const std::vector<std::string>& options = {},
                             std::string_view folder = "/volume1/upd@te",
                             std::optional<std::string> argv0 = std::nullopt,
                             std::optional<std::string> cwd = std::nullopt) const;

    // What the run left.
    std::optional<ProgressRecord> Progress() const;
    std::string UpdateLog() const { return Read("/var/log/velqupdate.log"); }
    std::string Syslog() const { return Read("/var/log/messages"); }
    std::string ServiceCalls() const { return Read("/var/log/rc.calls"); }
    std::string Chip() const;  // the whole chip image
    std::vector<FIS_ENTRY> Directory() const;
    const FIS_ENTRY* Entry(const std::vector<FIS_ENTRY>& directory, std::string_view name) const;
    // velq-sim check: empty when the flash is sound, else its findings.
    std::string FlashFindings() const;

private:
    TempDir dir_;
    std::string root_;
};

}  // namespace velq::test
