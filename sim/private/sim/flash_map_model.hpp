// `velq-sim map`'s model of a simulated flash: the windows, what the last
// update run did to each (from the run log) and what `check` finds, with each
// partition's row in the drawing; read once, then drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/sim/flash_state.hpp"

namespace velq::sim::flashmap {

namespace fs = platform::flashsim;

// Partitions take their colour from a palette of this many, by device.
inline constexpr size_t kPaletteSize = 10;

// Flash addresses [from, to).
struct Range {
    uint64_t from = 0;
    uint64_t to = 0;
};

// Sorted and joined where they touch or overlap; empty ranges dropped.
std::vector<Range> Merged(std::vector<Range> ranges);
// The bytes of merged ranges.
uint64_t Bytes(const std::vector<Range>& merged);

// What the last update run did to one partition device.
struct DeviceRun {
    std::vector<Range> erased;
    std::vector<Range> programmed;
    int entries = 0;  // directory entries rewritten through this device
    // The place before the run's first set-geometry and after its last.
    bool geometry = false;
    uint32_t oldStart = 0, oldSize = 0, newStart = 0, newSize = 0;
};

struct RunRecord {
    bool present = false;
    long pid = 0;
    size_t operations = 0;
    size_t damaged = 0;  // lines of a known kind that could not be read
    std::map<int, DeviceRun> devices;
};

struct Partition {
    const fs::Window* window = nullptr;
    uint32_t dataLength = 0;
    bool moved = false;
    bool resized = false;
    bool written = false;
    const DeviceRun* run = nullptr;
    std::vector<size_t> findings;  // numbers in the findings list (from 1)
    int row = -1;                  // -1: not on the chip at all
    size_t colour = 0;
};

// A finding concerns the partitions it names as check names them: by
// device label, or by the directory entry of the same name.
std::vector<int> NamedDevices(const fs::Config& c, const std::string& finding);

// Everything the map shows, read once.
struct FlashModel {
    fs::Config config;
    std::vector<std::string> findings;
    std::vector<size_t> chipWide;  // numbers of findings that name no window
    RunRecord run;
    std::vector<Partition> parts;
    std::vector<Range> unused;
    size_t rows = 1;
    bool anyGeometry = false;  // the run moved or resized a window
    bool anyWrites = false;    // the run erased or programmed
};

// Reads ROOT's flash, runs check on it and lays its partitions on rows
// (windows that overlap go on rows of their own); false with the reason when
// the flash cannot be read.
bool ReadModel(const std::string& root, FlashModel* m, std::string* error);

}  // namespace velq::sim::flashmap
