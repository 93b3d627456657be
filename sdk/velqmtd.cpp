// Flash partition devices and the FIS directory. Each operation opens the
// device, issues its request(s), closes it and reports a failure once.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/byte_order.hpp"
#include "platform/fs.hpp"
#include "platform/mtd.hpp"
#include "velq/mtd.h"
#include "velq/syslog.h"

namespace velq::sdk {
namespace {

using platform::Fd;

// The smallest buffer GetDeviceInfo accepts. The assert ties it to the structure that MEMGETINFO
// fills, so a layout change stops the build instead of letting the request write past a caller's
// buffer.
constexpr uint32_t kInfoSize = 32;
static_assert(sizeof(mtd_info_user) == kInfoSize);
// The raw directory entry and the in-memory FIS_ENTRY have the same size. Each loop pass in
// GetPartitionInfo reads one raw entry, and *pcbUsed counts entries in that unit.
static_assert(sizeof(FIS_ENTRY) == FIS_ENTRY_SIZE);
static_assert(sizeof(MTD_GEOMETRY) == 8);
static_assert(sizeof(FIS_ENTRY_UPDATE) == 28);
static_assert(sizeof(MSYS_PART_REPORT) == 64);
static_assert(sizeof(MSYS_PART_PLAN) == 32);
// The in-memory entry keeps the raw offsets that VELQFISEntryDecode and VELQFISEntryEncode use for
// ulDataLength (32) and ulDescCksum (248).
static_assert(offsetof(FIS_ENTRY, ulDataLength) == 32);
static_assert(offsetof(FIS_ENTRY, ulDescCksum) == 248);
#if defined(__powerpc__)
// On the board the spelled-out numbers are exactly the kernel's encoding.
static_assert(MTD_SET_PARTITION_GEOMETRY == _IOW('M', 0x16, MTD_GEOMETRY));
// _IOW encodes the argument's size into the request number, so the size asserts above also guard
// these two encodings.
static_assert(MTD_MODIFY_FIS_ENTRY == _IOW('M', 0x17, FIS_ENTRY_UPDATE));
static_assert(MEMGETINFO == VELQ_PPC_IOC(VELQ_PPC_IOC_READ, 'M', 1, sizeof(mtd_info_user)));
#endif

// Callers test the result with ! to detect a failed open.
Fd OpenDevice(const char* device, int flags) { return Fd(platform::Open(device, flags)); }

// Asks for the device information on an open device (erase, lock).
bool DeviceSize(int fd, uint32_t* size) {
    // Zeroed, and *size is written only after the request succeeds, so a failed request leaves the
    // caller's value as it was.
    mtd_info_user info{};
    if (platform::MtdRequest(fd, MEMGETINFO, &info) != 0) return false;
    *size = info.size;
    return true;
}

// cbInfo is only checked to be at least kInfoSize, and all cbInfo bytes are cleared. With cbInfo
// 40, for example, bytes 32 to 39 stay zero after the request fills the first 32.
int GetDeviceInfo(const char* device, mtd_info_user* info, uint32_t cbInfo) {
    static constexpr char kName[] = "VELQMTDGetDeviceInfo";
    if (device == nullptr || info == nullptr || cbInfo < kInfoSize) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    // The buffer is cleared before the open, so a failed open still leaves the caller's buffer
    // zeroed.
    std::memset(info, 0, cbInfo);
    Fd fd = OpenDevice(device, O_RDONLY);
    if (!fd) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", kName, __LINE__, errno);
        return -1;
    }
    if (platform::MtdRequest(fd.Get(), MEMGETINFO, info) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", kName, __LINE__, errno);
        return -1;
    }
    return 0;
}

// Two modes: counting (null buffer, size 0) or copying (buffer with positive size); any mix is
// rejected. Entries are read one after another from the start until an end marker. With three
// entries before the marker, the result is 3 and *pcbUsed is three entry sizes. On failure
// *pcbUsed is not written, and in copying mode the entries decoded so far stay in the buffer.
int GetPartitionInfo(const char* device, FIS_ENTRY* entries, int32_t cbEntries, int32_t* pcbUsed) {
    static constexpr char kName[] = "VELQMTDGetPartitionInfo";
    bool counting = entries == nullptr && cbEntries == 0;
    bool copying = entries != nullptr && cbEntries > 0;
    if (device == nullptr || pcbUsed == nullptr || (!counting && !copying)) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    Fd fd = OpenDevice(device, O_RDONLY);
    if (!fd) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", kName, __LINE__, errno);
        return -1;
    }
    int64_t count = 0;
    for (;;) {
        unsigned char raw[FIS_ENTRY_SIZE] = {};
        // Cleared so that a short read which sets no errno logs 0, not a stale value.
        errno = 0;
        ssize_t got = ::read(fd.Get(), raw, sizeof raw);
        // Reaching the device's end before an end marker counts as a failure, not the end of the
        // list.
        if (got != static_cast<ssize_t>(sizeof raw)) {
            VELQSysLog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", kName, __LINE__, device, errno);
            return -1;
        }
        // The entry whose first byte is 0xFF ends the directory; that entry is neither checked nor
        // counted.
        if (raw[0] == 0xFF) break;
        // The boot loader's names are NUL-terminated within their 16 bytes;
        // an entry without the terminator is not a directory entry.
        if (std::memchr(raw, 0, FIS_NAME_SIZE) == nullptr) {
            VELQSysLog(LOG_ERR, "%s(%d): entry %lld of %s has no name terminator", kName, __LINE__,
                       static_cast<long long>(count), device);
            return -1;
        }
        // The count is returned as a 32-bit integer: a device this large is
        // no directory (and cannot be copied into a 32-bit buffer).
        if ((count + 1) * FIS_ENTRY_SIZE > INT32_MAX) {
            VELQSysLog(LOG_ERR, "%s(%d): not enough memory", kName, __LINE__);
            return -1;
        }
        if (copying) {
            // The buffer must hold count+1 entries. For example, a one-entry buffer on a two-entry
            // directory fails at the second entry, after the first was already decoded.
            if ((count + 1) * FIS_ENTRY_SIZE > cbEntries) {
                VELQSysLog(LOG_ERR, "%s(%d): not enough memory", kName, __LINE__);
                return -1;
            }
            VELQFISEntryDecode(raw, &entries[count]);
        }
        ++count;
    }
    *pcbUsed = static_cast<int32_t>(count * FIS_ENTRY_SIZE);
    return static_cast<int>(count);
}

// flashBase and size are not checked here; the driver judges them.
int ModifyPartitionSize(const char* device, uint32_t flashBase, uint32_t size) {
    static constexpr char kName[] = "VELQMTDModifyPartitionSize";
    if (device == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    Fd fd = OpenDevice(device, O_RDWR);
    if (!fd) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kName, __LINE__, device, errno);
        return -1;
    }
    // Aggregate order follows MTD_GEOMETRY's fields: base first, then size.
    MTD_GEOMETRY geometry{flashBase, size};
    if (platform::MtdRequest(fd.Get(), MTD_SET_PARTITION_GEOMETRY, &geometry) != 0) {
        VELQSysLog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}

// Copies the update and rebuilds its name field only. For example, 16 name bytes with no NUL go to
// the driver as their first 15 bytes followed by a NUL.
int ModifyFISEntry(const char* dirDevice, const FIS_ENTRY_UPDATE* update) {
    static constexpr char kName[] = "VELQMTDModifyFISEntry";
    if (dirDevice == nullptr || update == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    // The driver selects the entry by a NUL-terminated name of at most 15
    // characters, whatever the caller left in the 16 bytes.
    FIS_ENTRY_UPDATE request = *update;
    // Clears every byte after the name, so nothing the caller left past its terminator reaches the
    // driver.
    std::memset(request.szName, 0, sizeof request.szName);
    size_t length = strnlen(update->szName, sizeof update->szName - 1);
    std::memcpy(request.szName, update->szName, length);
    Fd fd = OpenDevice(dirDevice, O_RDWR);
    if (!fd) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kName, __LINE__, dirDevice, errno);
        return -1;
    }
    if (platform::MtdRequest(fd.Get(), MTD_MODIFY_FIS_ENTRY, &request) != 0) {
        VELQSysLog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", kName, dirDevice, errno);
        return -1;
    }
    return 0;
}

// The common start of erase, lock and unlock: the whole device, opened
// read-write, and its size; failures reported under the operation's name.
Fd OpenWholeDevice(const char* name, const char* device, uint32_t* size) {
    // On any failure this returns an empty Fd; callers test only that and return -1, since the
    // reason is already logged here under the operation's name.
    if (device == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", name, __LINE__);
        return Fd();
    }
    Fd fd = OpenDevice(device, O_RDWR);
    if (!fd) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", name, __LINE__, device, errno);
        return fd;
    }
    // On a size failure the open descriptor is dropped with the local fd, and a new empty Fd goes
    // back to the caller.
    if (!DeviceSize(fd.Get(), size)) {
        VELQSysLog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", name, __LINE__, device, errno);
        return Fd();
    }
    return fd;
}

int ErasePartition(const char* device) {
    uint32_t size = 0;
    Fd fd = OpenWholeDevice("VELQMTDErasePartition", device, &size);
    if (!fd) return -1;
    // Offset 0 with the full device size covers the whole partition.
    erase_info_user region{0, size};
    if (platform::MtdRequest(fd.Get(), MEMERASE, &region) != 0) {
        VELQSysLog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}

// Only fLock == 1 locks; any other value, such as 0 or 2, unlocks.
int Lock(const char* device, int32_t fLock) {
    uint32_t size = 0;
    Fd fd = OpenWholeDevice("VELQMTDILock", device, &size);
    if (!fd) return -1;
    erase_info_user region{0, size};
    if (platform::MtdRequest(fd.Get(), fLock == 1 ? MEMLOCK : MEMUNLOCK, &region) != 0) {
        VELQSysLog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace velq::sdk

extern "C" {

int VELQMTDGetDeviceInfo(const char* szDevice, struct mtd_info_user* pInfo, uint32_t cbInfo) {
    return velq::sdk::GetDeviceInfo(szDevice, pInfo, cbInfo);
}

int VELQMTDGetPartitionInfo(const char* szDevice, FIS_ENTRY* pEntries, int32_t cbEntries, int32_t* pcbUsed) {
    return velq::sdk::GetPartitionInfo(szDevice, pEntries, cbEntries, pcbUsed);
}

int VELQMTDModifyPartitionSize(const char* szDevice, uint32_t ulFlashBase, uint32_t ulSize) {
    return velq::sdk::ModifyPartitionSize(szDevice, ulFlashBase, ulSize);
}

int VELQMTDModifyFISEntry(const char* szDirDevice, const FIS_ENTRY_UPDATE* pUpdate) {
    return velq::sdk::ModifyFISEntry(szDirDevice, pUpdate);
}

int VELQMTDErasePartition(const char* szDevice) { return velq::sdk::ErasePartition(szDevice); }

int VELQMTDILock(const char* szDevice, int32_t fLock) { return velq::sdk::Lock(szDevice, fLock); }

int VELQMTDLockPartition(const char* szDevice) { return VELQMTDILock(szDevice, 1); }

int VELQMTDUnlockPartition(const char* szDevice) { return VELQMTDILock(szDevice, 0); }

// Returns 0 both when the flag is clear and when the flash type cannot be read, so the two cases
// look alike to the caller.
int BlVELQMTDIsMSys(void) {
    uint32_t word = 0;
    if (velq::platform::SysFlashType(&word) != 0) return 0;
    return (word & VELQ_FLASH_TYPE_MSYS) != 0 ? 1 : 0;
}

int VELQMTDIoctl(int fd, unsigned long ulRequest, void* pArg) {
    return velq::platform::MtdRequest(fd, ulRequest, pArg);
}

int VELQMTDSysFlashType(uint32_t* pulType) {
    // A null pointer fails with errno set, like the other failures callers check through errno.
    if (pulType == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return velq::platform::SysFlashType(pulType);
}

int VELQMTDSysDriverBuffer(int fReserve) { return velq::platform::SysDriverBuffer(fReserve); }

// The name bytes are copied as they are, with no terminator check. The five fields at 16 to 35 and
// the two at 248 and 252 are big-endian on the device, and the reserved bytes from 36 are copied
// verbatim.
void VELQFISEntryDecode(const unsigned char* pRaw, FIS_ENTRY* pEntry) {
    std::memcpy(pEntry->szName, pRaw, FIS_NAME_SIZE);
    pEntry->ulFlashBase = velq::base::LoadBE32(pRaw + 16);
    pEntry->ulMemBase = velq::base::LoadBE32(pRaw + 20);
    pEntry->ulSize = velq::base::LoadBE32(pRaw + 24);
    pEntry->ulEntryPoint = velq::base::LoadBE32(pRaw + 28);
    pEntry->ulDataLength = velq::base::LoadBE32(pRaw + 32);
    std::memcpy(pEntry->reserved, pRaw + 36, sizeof pEntry->reserved);
    pEntry->ulDescCksum = velq::base::LoadBE32(pRaw + 248);
    pEntry->ulFileCksum = velq::base::LoadBE32(pRaw + 252);
}

// The mirror of VELQFISEntryDecode at the same offsets, so decoding then encoding writes back
// those fields' bytes unchanged.
void VELQFISEntryEncode(const FIS_ENTRY* pEntry, unsigned char* pRaw) {
    std::memcpy(pRaw, pEntry->szName, FIS_NAME_SIZE);
    velq::base::StoreBE32(pRaw + 16, pEntry->ulFlashBase);
    velq::base::StoreBE32(pRaw + 20, pEntry->ulMemBase);
    velq::base::StoreBE32(pRaw + 24, pEntry->ulSize);
    velq::base::StoreBE32(pRaw + 28, pEntry->ulEntryPoint);
    velq::base::StoreBE32(pRaw + 32, pEntry->ulDataLength);
    std::memcpy(pRaw + 36, pEntry->reserved, sizeof pEntry->reserved);
    velq::base::StoreBE32(pRaw + 248, pEntry->ulDescCksum);
    velq::base::StoreBE32(pRaw + 252, pEntry->ulFileCksum);
}

}  // extern "C"
