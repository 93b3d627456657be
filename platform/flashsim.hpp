// The flash simulator: one chip image inside a simulated appliance, each
// /dev/mtdN a window (start, size, locked) onto it. docs/simulated-flash.md
// describes the files and why the chip image is the truth.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::platform::flashsim {

enum class Kind { Nor, MSys };

struct Window {
    int index = 0;
    uint32_t start = 0;
    uint32_t size = 0;
    bool locked = false;
    // Bytes of data the M-Systems driver reports for the partition.
    uint32_t dataLength = 0;
    // "ok", "moved" (set-geometry, not written since) or "clobbered:N" (its
    // bytes were changed through the overlapping /dev/mtdN).
    std::string status = "ok";
    std::string name;
};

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
    std::vector<Window> windows;

    Window* Find(int index);
    const Window* Find(int index) const;
    // True when the window lies wholly on the chip.
    bool OnChip(const Window& w) const;
};

// Files of the simulator inside a root.
std::string StateDir(const std::string& root);    // <root>/sim
std::string ConfigPath(const std::string& root);  // <root>/sim/flash.conf
std::string ChipPath(const std::string& root);    // <root>/sim/chip.img
std::string FaultsPath(const std::string& root);  // <root>/sim/faults
std::string FindingsPath(const std::string& root);
std::string DevicePath(const std::string& root, int index);

bool LoadConfig(const std::string& root, Config* config, std::string* error);
bool SaveConfig(const std::string& root, const Config& config);

// The simulated appliance and device number behind a host path of the form
// <root>/dev/mtdN, when <root> holds a simulated flash and the path is not a
// character device.
struct DeviceRef {
    std::string root;
    int index = 0;
};
std::optional<DeviceRef> Identify(std::string_view hostPath);

// Creates the chip (erased), the state and the partition files. Replaces a
// simulated flash that was there.
bool Create(const std::string& root, const Config& config, std::string* error);
// Writes bytes onto the chip at a flash address (tool and test set-up), then
// brings the partition files up to date.
bool WriteChip(const std::string& root, uint32_t address, std::string_view bytes,
               std::string* error);
// Reads bytes of the chip; false when the range is not on the chip.
bool ReadChip(const std::string& root, uint32_t address, uint32_t length, std::string* out);

// Brings chip and partition files into agreement (see the design notes);
// records what it detects in the findings file.
bool Sync(const std::string& root, std::string* error);

// The open hook of the file system boundary for a simulated device.
int OpenDevice(const DeviceRef& device, const std::string& hostPath, int flags, mode_t mode);
// A request on an open simulated device (0 or -1 with errno).
int Request(const DeviceRef& device, unsigned long request, void* arg);
// The two driver system calls as the simulated kernel answers them; the
// appliance is the one named by VELQ_ROOT. No root: ENOSYS.
int FlashType(uint32_t* word);
int DriverBuffer(int reserve);
// The fault check of a "/bin/dd" that touches the given devices: 0, or -1
// with errno set when a fault says this run fails.
int CountDd(const std::string& root, const std::vector<int>& devices);

// Everything the simulator finds wrong with the flash: one sentence each.
std::vector<std::string> Check(const std::string& root);

// Fault script lines (syntax in docs/simulated-flash.md); false with a
// reason when the line is not understood.
bool ParseFaultLine(std::string_view line, std::string* error);
bool AddFault(const std::string& root, std::string_view line, std::string* error);

// Fills a freshly created flash the way a board leaves the factory: a
// valid FIS directory (NOR boards) and partitions of recognisable content
// ("velq-sim <board> <partition> <label> ..." lines, then erased bytes).
bool Populate(const std::string& root, std::string_view label, std::string* error);

// Big-endian words of the FIS directory.
uint32_t GetBE32(const unsigned char* p);
void PutBE32(unsigned char* p, uint32_t value);

// The layouts of the boards velq-sim knows: "standard", "junior", "msys".
std::optional<Config> BoardLayout(std::string_view board);

}  // namespace velq::platform::flashsim
