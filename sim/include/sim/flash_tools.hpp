// What only the tools do to a simulated flash (velq-sim, tests,
// benchmarks): the boards' layouts, creating and filling a flash, writing
// and reading its chip, adding faults and `check`. The program itself
// reaches the flash only through the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/flash_state.hpp"

namespace velq::sim::flash {

using platform::flashsim::Config;
using platform::flashsim::Kind;
using platform::flashsim::Window;

// The layouts of the boards velq-sim knows: "standard", "junior", "msys".
std::optional<Config> BoardLayout(std::string_view board);

// Creates the chip (erased), the state and the partition files. Replaces a
// simulated flash that was there.
bool Create(const std::string& root, const Config& config, std::string* error);
// Fills a freshly created flash the way a board leaves the factory: a
// valid FIS directory (NOR boards) and partitions of recognisable content
// ("velq-sim <board> <partition> <label> ..." lines, then erased bytes).
bool Populate(const std::string& root, std::string_view label, std::string* error);

// Writes bytes onto the chip at a flash address (tool and test set-up), then
// brings the partition files up to date.
bool WriteChip(const std::string& root, uint32_t address, std::string_view bytes, std::string* error);
// Reads bytes of the chip; false when the range is not on the chip.
bool ReadChip(const std::string& root, uint32_t address, uint32_t length, std::string* out);
// Brings chip and partition files into agreement; records what it detects
// in the findings file.
bool Sync(const std::string& root, std::string* error);

// Appends a fault script line (syntax in docs/simulated-flash.md); its n-th
// operation counts from now on. False with a reason when the line is not
// understood or names a device the board lacks.
bool AddFault(const std::string& root, std::string_view line, std::string* error);

// Everything the simulator finds wrong with the flash: one sentence each.
std::vector<std::string> Check(const std::string& root);

}  // namespace velq::sim::flash
