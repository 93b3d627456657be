// What the last update run would cost a real board, from the run log of the
// simulated NOR chip (platform/sim/run_log.hpp): device time per phase,
// the projected duration, and how long the kernel and the ramdisk partition
// held neither their old nor their new content. `velq-sim timing`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/flash_state.hpp"
#include "platform/sim/run_log.hpp"

namespace velq::sim::timing {

// The run log's own records (platform/sim/run_log.hpp).
using Operation = platform::flashsim::runlog::Operation;
using RunLog = platform::flashsim::runlog::Log;
// False when there is no run log (no run since `velq-sim init`).
inline bool ReadRunLog(const std::string& root, RunLog* log) { return platform::flashsim::runlog::Read(root, log); }

enum class Phase { Backup, Erase, Program, Verify, Directory, RollBack };
inline constexpr size_t kPhases = 6;
const char* PhaseName(Phase phase);

// Where a partition held neither its old nor its new content, on the device
// clock from the run's start.
struct NoBootWindow {
    std::string partition;  // "kernel" or "ramdisk"
    std::string window;     // the board's window name
    bool touched = false;
    uint64_t from = 0;
    uint64_t to = 0;
    bool open = false;  // erased and never written again by the run
    // The operations (indexes into the run log's) that open and close it:
    // after operation firstOp has begun and until lastOp is done the
    // boot loader finds no complete image (lastOp = the count: never closed).
    size_t firstOp = 0;
    size_t lastOp = 0;
    // The least the window could last with this run's work on the image: its
    // own erases and programs, each once, the write of another partition
    // that opened it, and the entry rewrite that closed it.
    uint64_t floorMicros = 0;
};

// One rewrite of the directory block: an entry line (from the erase after
// its read to the end of its programming), or the directory partition erased
// and written whole (from the erase to the end of the write). Meanwhile no
// image can be found.
struct DirectoryRewrite {
    size_t firstOp = 0;
    size_t lastOp = 0;  // the count: never written again
    uint64_t from = 0;
    uint64_t to = 0;
};

struct Report {
    std::array<uint64_t, kPhases> phaseMicros{};
    uint64_t totalMicros = 0;
    std::vector<Phase> phases;  // of each operation
    std::vector<NoBootWindow> noBoot;
    std::vector<DirectoryRewrite> directoryRewrites;
    // The board time during which a cut leaves a board that cannot boot:
    // the union of the no-boot windows and the directory rewrites.
    uint64_t exposedMicros = 0;
};

// The phases follow from the order of the operations:
// - reads before the first change of the flash (erase, program, restore,
//   entry) are the backup, reads after it the verify;
// - the roll-back starts at the erase before the first restore of a backup
//   file onto that device (at the restore when there is none), with the
//   geometry line of that device and the entry lines right before it, and
//   takes everything after it;
// - directory entry changes are their own phase.
// The no-boot window of kernel and ramdisk (their windows named in `config`,
// the flash as it is after the run) runs from the first erase or write of
// the flash the partition held before the run (by its first geometry line,
// else where its window is) to the end of the last write through its window,
// or, when the partition moved or changed size, of the directory entry
// rewritten right after it (reads between), which names the new place to the
// boot loader (an image of another length at the same place is not seen: the
// run log does not hold the entries' data lengths). Each directory rewrite is a window
// of its own, from the erase after its read; the exposure is their union.
Report Analyse(const RunLog& log, const platform::flashsim::Config& config);

// Seconds with one decimal, as the summary lines print them.
std::string Seconds(uint64_t micros, int decimals = 1);

// The share of the board time exposed to a power cut, in words.
std::string ExposureText(const Report& report);

// The summary lines: projected board time (with the minimum when known),
// the no-boot window and the share of the board time exposed to a cut.
std::string SummaryLines(const Report& report, std::optional<uint64_t> minimumMicros);

// velq-sim timing ROOT [--package DIR [--before CHIP]], its options parsed
// by velq-sim's command table (--before only with --package).
struct TimingOptions {
    std::string packageDir;
    std::string before;  // a chip image taken before the run
};
int TimingCommand(const std::string& root, const TimingOptions& options);

}  // namespace velq::sim::timing
