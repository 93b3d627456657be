// The run log, <root>/sim/run.log: the simulated flash's record of the
// device operations of the last update run. Its one home: the line kinds and
// their names, the writer the flash simulator and the appliance's dd append
// with, and the reader the dd, `velq-sim timing` and `velq-sim map` use.
// docs/simulated-flash.md ("Device time") gives the format.
//
//   run PID START_TICKS                                    (first line only)
//   read|erase|program|restore|entry DEVICE START LENGTH MICROSECONDS NAME
//   unerased DEVICE START COUNT 0 NAME                     (a write over unerased bytes)
//   geometry DEVICE START SIZE OLDSTART OLDSIZE NAME
//   saved DEVICE PATH
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/flash_state.hpp"

namespace velq::platform::flashsim {

std::string RunLogPath(const std::string& root);  // <root>/sim/run.log

namespace runlog {

enum class Kind { Run, Read, Erase, Program, Restore, Entry, Geometry, Saved, Unerased };

std::string_view KindName(Kind kind);
std::optional<Kind> KindNamed(std::string_view name);

// Erase, program, restore and entry change the flash; program and restore
// write data into it.
bool ChangesFlash(Kind kind);
bool WritesData(Kind kind);

// The run a line belongs to: the nearest of this process and its ancestors
// named "updater", else this process; pid and start time in clock ticks.
struct RunIdentity {
    long pid = 0;
    unsigned long long startTicks = 0;
};
RunIdentity CurrentRun();

// ---- writer: each call appends one line, first starting the log anew when
// it holds another run. Called under the flash session's lock, so lines never
// interleave.

// A line of a timed kind (read, erase, program, restore, entry; unerased
// with no time).
void AppendOperation(const std::string& root, Kind kind, const Window& w, uint64_t address, uint64_t length,
                     uint64_t micros);
void AppendGeometry(const std::string& root, const Window& w, uint32_t oldStart, uint32_t oldSize);
// A dd copied a device into the file at `path` (a host path).
void AppendSaved(const std::string& root, const Window& w, const std::string& path);

// ---- reader

struct Operation {
    Kind kind = Kind::Read;  // never Run or Saved
    int device = 0;
    uint32_t start = 0;
    uint32_t length = 0;  // geometry: the new size
    uint64_t micros = 0;
    std::string name;
    uint32_t oldStart = 0;  // geometry: where the window was
    uint32_t oldSize = 0;
};

struct Log {
    long pid = 0;  // 0 when the first line names no run
    unsigned long long startTicks = 0;
    std::vector<Operation> operations;
    std::vector<std::string> saved;  // the paths of the saved lines
    // "LINE: TEXT" of each line of a known kind that could not be read, and
    // of each line of a kind this reader does not know; both are skipped.
    std::vector<std::string> skipped;
    std::vector<std::string> unknown;
};

// False when there is no run log (no run since `velq-sim init`).
bool Read(const std::string& root, Log* log);

// The file at `path` (a host path) is a copy of a device saved by this run.
bool SavedByThisRun(const std::string& root, const std::string& path);

}  // namespace runlog
}  // namespace velq::platform::flashsim
