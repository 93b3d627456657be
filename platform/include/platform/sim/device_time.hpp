// The time a real NOR chip would spend on the simulated flash's operations,
// accumulated without sleeping into the run log (platform/sim/run_log.hpp):
// one line per operation of the last update run. docs/simulated-flash.md
// ("Device time") gives the charges and where the default figures come from.
// M-Systems flash disks have no timing model: their operations are logged
// with a device time of 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sim/flash_state.hpp"
#include "platform/sim/run_log.hpp"

namespace velq::platform::flashsim {

class Session;

// Device time in microseconds under a flash's timing settings (0 on an
// M-Systems board), rounded up: a started block or byte costs its time.
uint64_t EraseMicros(const Config& c, uint64_t blocks);
uint64_t ProgramMicros(const Config& c, uint64_t bytes);
uint64_t ReadMicros(const Config& c, uint64_t bytes);
// Changing one directory entry: the driver reads the entry's erase block,
// erases it and programs it back whole.
uint64_t EntryMicros(const Config& c);

// Charges: each appends one line. Offsets are within the window.
void ChargeRead(Session& s, const Window& w, uint64_t bytes);
void ChargeErase(Session& s, const Window& w, uint32_t offset, uint32_t length);
// A program line, or a restore line while the session takes in a copy of a
// backup file (Session::MarkRestore).
void ChargeProgram(Session& s, const Window& w, uint32_t offset, uint32_t length);
void ChargeEntry(Session& s, const Window& directory, uint32_t entryOffset);
// A write that landed on `count` bytes that were not erased, the first at
// `offset`: no device time of its own (its program line has it).
void NoteUnerased(Session& s, const Window& w, uint32_t offset, uint64_t count);
// No device time, but the map needs to know where a window was.
void LogGeometry(Session& s, const Window& w, uint32_t oldStart, uint32_t oldSize);

// A dd copied a device into a file: copying that file back onto a device
// later in the same run is a restore (runlog::SavedByThisRun). `path` is a
// host path.
void NoteBackupFile(Session& s, const Window& w, const std::string& path);

}  // namespace velq::platform::flashsim
