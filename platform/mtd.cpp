/*
 * Sends each flash driver call either to the system or to the simulated flash. A character device
 * gets a real ioctl, and the two driver system calls go to the kernel only on 32-bit PowerPC with
 * no simulation root. A regular file is matched to its simulated device, first through a corrupted
 * open and then by its path; anything else gets ENOTTY.
 */
#include "platform/mtd.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/sim/flash_driver.hpp"
#include "platform/sim/flash_state.hpp"
#include "platform/root.hpp"
#include "velq/mtd.h"

namespace velq::platform {
namespace {

// Returns an empty path when the /proc link cannot be read or its target fills the whole buffer
// and may have been cut short. readlink adds no terminator, so the string is trimmed to the count
// it returns.
std::string PathOfDescriptor(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got <= 0 || static_cast<size_t>(got) >= target.size()) return {};
    target.resize(static_cast<size_t>(got));
    return target;
}

}  // namespace

int MtdRequest(int fd, unsigned long request, void* arg) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    // The ioctl result is folded into 0 or -1, the same convention Request answers with.
    if (S_ISCHR(st.st_mode)) return ::ioctl(fd, request, arg) < 0 ? -1 : 0;
    if (S_ISREG(st.st_mode)) {
        // Checked first because such an open was answered with a copy, so its path need not name
        // the device.
        auto device = flashsim::CorruptedDevice(fd);
        if (!device) device = flashsim::Identify(PathOfDescriptor(fd));
        if (device) {
            return flashsim::Request(*device, request, arg);
        }
    }
    errno = ENOTTY;
    return -1;
}

// The numbers 401 and 405 belong to the appliance's kernel; on any other
// architecture they name unrelated system calls, so they are compiled in
// only for 32-bit PowerPC and then only used outside a simulated appliance.
int SysFlashType(uint32_t* word) {
#if defined(__powerpc__) && !defined(__powerpc64__)
    if (Root().empty()) return ::syscall(VELQ_SYS_FLASH_TYPE, word) == 0 ? 0 : -1;
#endif
    return flashsim::FlashType(word);
}

int SysDriverBuffer(int reserve) {
#if defined(__powerpc__) && !defined(__powerpc64__)
    if (Root().empty()) return ::syscall(VELQ_SYS_DRIVER_BUFFER, reserve) == 0 ? 0 : -1;
#endif
    return flashsim::DriverBuffer(reserve);
}

bool FlashChip(const char* device, uint32_t* base, uint32_t* size) {
    if (device == nullptr) return false;
    auto simulated = flashsim::Identify(MapPath(device));
    if (!simulated) return false;
    flashsim::Config config;
    std::string error;
    // Only a NOR chip has a base and size to report; an M-Systems device, a real device or a null
    // name answers false.
    if (!flashsim::LoadConfig(simulated->root, &config, &error) || config.kind != flashsim::Kind::Nor) return false;
    *base = config.base;
    *size = config.size;
    return true;
}

}  // namespace velq::platform
