// A simulated appliance in a temporary folder, and the readers of what a
// test did to it. Every test that needs an appliance makes it here, so the
// simulator's tool-side calls live in one place:
// - made whole by `velq-sim init` (programs, settings, services, flash), or
//   only its flash, in-process, for the flash layer's own tests;
// - VELQ_ROOT pointed at it for the code under test that runs in-process;
// - the updater's run state set up for it (UpdaterRunTest).
// appliance.cpp holds what needs no built program (the flash-only build
// links it alone); appliance_programs.cpp what starts velq-sim or the updater.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/flash_state.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace velq::test {

// The simulator's record of the flash: windows, locks, sizes.
using FlashState = platform::flashsim::Config;

// How often the simulator ran OP on /dev/mtdDEVICE (any device when none is
// given), from <root>/sim/counters.
long SimCounter(const std::string& root, std::string_view op, std::optional<int> device = std::nullopt);
// The progress record of <root>/tmp/update.progress as "X:n", without the
// colon and blanks that follow it.
std::string ProgressText(const std::string& root);

// The flash of the appliance at ROOT, for tests of the simulator's own
// commands that make their appliance themselves.
bool LoadFlashState(const std::string& root, FlashState* state);
bool WriteChip(const std::string& root, uint32_t address, std::string_view bytes, std::string* error = nullptr);

struct ProgressRecord {
    char phase = 0;
    int percent = 0;
    bool operator==(const ProgressRecord&) const = default;
};

// Only the flash of a board, with recognisable contents: no programs, no
// settings. Faster, and needs none of the built programs.
struct FlashOnly {
    const char* board = "standard";
};

// A copy of another appliance in a folder of its own (cp -a), so that one
// made once serves many runs.
struct CopyOf {
    const class Appliance& from;
};

class Appliance {
public:
    // velq-sim init ROOT with these arguments.
    explicit Appliance(std::vector<std::string> initArgs = {"--board", "standard", "--version", "2.0.3.420"});
    // The flash alone; VELQ_ROOT points at it at once.
    explicit Appliance(FlashOnly flash);
    explicit Appliance(CopyOf copy);
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    // VELQ_ROOT points at this appliance for as long as it lives.
    void EnterRoot();

    const std::string& Root() const { return root_; }
    // The host path of an appliance path.
    std::string Path(std::string_view appliancePath) const { return root_ + std::string(appliancePath); }
    std::string Read(std::string_view appliancePath) const { return ReadFile(Path(appliancePath)); }
    void Write(std::string_view appliancePath, std::string_view content) const;

    // velq-sim COMMAND ROOT ARGS...
    ProcessResult Sim(const std::string& command, const std::vector<std::string>& args = {}) const;
    // velq-sim fault ROOT FAULT..., as a person adds one; fails the test
    // when it is refused.
    void SimFault(const std::vector<std::string>& fault) const;
    // Builds a package in the appliance folder (velq-sim package options);
    // fails the test when it cannot. Returns the folder's host path.
    std::string MakePackage(const std::vector<std::string>& options = {},
                            std::string_view folder = "/volume1/upd@te") const;

    // Runs the updater copied into the package folder, as the appliance
    // does: argv[0] the program's path in the folder (or the given one),
    // VELQ_ROOT set, started in `cwd` (default: the package folder).
    ProcessResult RunUpdater(const std::vector<std::string>& options = {}, std::string_view folder = "/volume1/upd@te",
                             std::optional<std::string> argv0 = std::nullopt,
                             std::optional<std::string> cwd = std::nullopt) const;

    // What a run left.
    std::optional<ProgressRecord> Progress() const;
    // The progress record as "X:n".
    std::string ProgressText() const { return test::ProgressText(root_); }
    std::string UpdateLog() const { return Read("/var/log/velqupdate.log"); }
    std::string Syslog() const { return Read("/var/log/messages"); }
    bool Logged(std::string_view text) const;
    std::string ServiceCalls() const { return Read("/var/log/rc.calls"); }
    long Counter(std::string_view op, std::optional<int> device = std::nullopt) const {
        return SimCounter(root_, op, device);
    }

    // The flash.
    std::string Chip() const;  // the whole chip image, after the windows' writes are taken
    std::string Chip(uint32_t address, uint32_t length) const;  // as the simulator holds it now
    // Rewrites chip bytes behind the driver's back, as a damaged board holds them.
    bool WriteChip(uint32_t address, std::string_view bytes, std::string* error = nullptr) const;
    // Takes what was written to the windows' files onto the chip.
    bool Sync() const;
    std::string Window(int device) const { return ReadFile(WindowPath(device)); }
    std::string WindowPath(int device) const { return root_ + "/dev/mtd" + std::to_string(device); }
    FlashState State() const;
    std::vector<uint32_t> WindowSizes() const;
    void Save(const FlashState& state) const;
    void Unlock(int device) const;
    // One line of the fault script, added in-process; fails the test when
    // it is refused.
    void Fault(const std::string& line) const;
    // The simulator's check, in-process: empty when the flash is sound.
    std::vector<std::string> Problems() const;
    // velq-sim check: empty when the flash is sound, else its findings.
    std::string FlashFindings() const;

    // The FIS directory as the flash layer reads it.
    std::vector<FIS_ENTRY> Directory() const;
    const FIS_ENTRY* Entry(const std::vector<FIS_ENTRY>& directory, std::string_view name) const;

private:
    TempDir dir_;
    std::string root_;
    std::optional<ScopedEnv> env_;
};

// Appliance::WriteChip that fails the test when refused.
void PatchFlash(const Appliance& box, uint32_t address, std::string_view bytes);

// The updater's run state set up for an appliance made with `initArgs`, as
// a run leaves it before the flash steps: VELQ_ROOT at the appliance, the
// board's tables, the package folder /volume1/upd@te made and the volume
// chosen.
class UpdaterRunTest : public testing::Test {
protected:
    explicit UpdaterRunTest(std::vector<std::string> initArgs, bool junior = false);

    void Put(const char* file, const std::string& bytes) { WriteFile(package_ + "/" + file, bytes); }
    std::string Log() const { return box_.Syslog(); }
    bool Logged(const std::string& text) const { return box_.Logged(text); }
    void Fault(const std::string& line) { box_.Fault(line); }
    FlashState State() const { return box_.State(); }
    std::string Window(int device) const { return box_.Window(device); }
    long Counter(const std::string& op, int device) const { return box_.Counter(op, device); }
    std::string Progress() const { return box_.ProgressText(); }

    Appliance box_;
    std::string root_;
    std::string package_;
};

// ---- small readers and makers shared by the tests ----

inline bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The update log's last word on a failed run.
std::string FailureLine(int status);
// The same as the update log holds it, with its tab and newline.
std::string FailedLogLine(int status);

// Lines of the service scripts' record (rc.calls) that end with the action.
int ServiceActions(std::string_view calls, std::string_view action);

// An image of recognisable bytes.
std::string Image(size_t size, char seed);

// One directory entry as the boot loader stores it (words big-endian).
std::string EncodedEntry(std::string_view name, uint32_t base, uint32_t size, uint32_t length);
// One big-endian word.
std::string BigEndianWord(uint32_t value);

// Where a partition lies on a chip image.
std::string Region(const std::string& chip, const std::vector<FIS_ENTRY>& directory, const FIS_ENTRY* entry,
                   size_t length);

}  // namespace velq::test
