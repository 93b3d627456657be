// The driver side of the simulated flash: what the program's own calls reach
// when a partition device is a file of a simulated appliance (identifying
// it, opening it, its requests, and the two driver system calls).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velq::platform::flashsim {

// The simulated appliance and device number behind a host path of the form
// <root>/dev/mtdN, when <root> holds a simulated flash and the path is not a
// character device.
struct DeviceRef {
    std::string root;
    int index = 0;
};
std::optional<DeviceRef> Identify(std::string_view hostPath);

// The device behind a read-only open that a corrupt fault answered with a
// corrupted copy (OpenDevice) in this process: its requests go to the device.
std::optional<DeviceRef> CorruptedDevice(int fd);

// The open hook of the file system boundary for a simulated device.
int OpenDevice(const DeviceRef& device, const std::string& hostPath, int flags, mode_t mode);
// A request on an open simulated device (0 or -1 with errno).
int Request(const DeviceRef& device, unsigned long request, void* arg);
// The two driver system calls as the simulated kernel answers them; the
// appliance is the one named by VELQ_ROOT. No root: ENOSYS.
int FlashType(uint32_t* word);
int DriverBuffer(int reserve);

}  // namespace velq::platform::flashsim
