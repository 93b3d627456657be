// The state store of the simulated flash: one chip image inside a simulated
// appliance, each /dev/mtdN a window (start, size, locked) onto it, kept in
// <root>/sim/flash.conf. docs/simulated-flash.md describes the files and why
// the chip image is the truth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::platform::flashsim {

enum class Kind { Nor, MSys };

// What happened to a window since it was last written through.
enum class WindowState {
    Ok,
    Moved,      // set-geometry changed it
    Clobbered,  // its bytes were changed through the overlapping clobberedBy
};

struct Window {
    int index = 0;
    uint32_t start = 0;
    uint32_t size = 0;
    bool locked = false;
    // Bytes of data the M-Systems driver reports for the partition.
    uint32_t dataLength = 0;
    WindowState state = WindowState::Ok;
    int clobberedBy = 0;
    std::string name;

    bool operator==(const Window&) const = default;
};

// Typical figures of 64 Mbit parallel NOR chips with 64 KiB blocks
// (docs/simulated-flash.md, "Device time", says how they were derived).
inline constexpr uint32_t kDefaultEraseTime = 700000;     // microseconds per block
inline constexpr uint32_t kDefaultProgramRate = 1500000;  // bytes per second
inline constexpr uint32_t kDefaultReadRate = 5000000;     // bytes per second

struct Config {
    Kind kind = Kind::Nor;
    std::string board = "standard";
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t eraseSize = 0x10000;
    // Device number of the FIS directory partition, -1 when there is none.
    int fisDevice = -1;
    // Answer of the flash type call: a word ("0x1") or "errno:NAME".
    std::string flashType = "0x0";
    // Answer of the driver buffer call: "ok" or "errno:NAME".
    std::string buffer = "errno:ENOSYS";
    // The NOR chip's timing (device_time.hpp): microseconds per erase block,
    // bytes per second programmed and read.
    uint32_t eraseTime = kDefaultEraseTime;
    uint32_t programRate = kDefaultProgramRate;
    uint32_t readRate = kDefaultReadRate;
    std::vector<Window> windows;

    Window* Find(int index);
    const Window* Find(int index) const;
    // True when the window lies wholly on the chip.
    bool OnChip(const Window& w) const;
    // The session rewrites flash.conf only when what it holds changed.
    bool operator==(const Config&) const = default;
};

// Files of the simulator inside a root.
std::string StateDir(const std::string& root);    // <root>/sim
std::string ConfigPath(const std::string& root);  // <root>/sim/flash.conf
std::string ChipPath(const std::string& root);    // <root>/sim/chip.img
std::string FaultsPath(const std::string& root);  // <root>/sim/faults
std::string CountersPath(const std::string& root);
std::string StampsPath(const std::string& root);
std::string FindingsPath(const std::string& root);
std::string DevicePath(const std::string& root, int index);

bool LoadConfig(const std::string& root, Config* config, std::string* error);
bool SaveConfig(const std::string& root, const Config& config);

// A window's state as flash.conf writes it: "ok", "moved", "clobbered:N".
std::string StateText(const Window& w);

// "mtdN" or "/dev/mtdN".
std::optional<int> ParseDevice(std::string_view text);

// "/dev/mtdN (NAME)", as findings and the check name a window.
std::string Label(const Window& w);

}  // namespace velq::platform::flashsim
