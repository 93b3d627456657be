// The junior 240K+ board at build 284 carries a partition directory that
// does not match its flash; the whole directory partition is replaced by the
// one this board's layout must have.
#include "updater/fis_repair.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <span>
#include <vector>
#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"
#include "updater/run_state.hpp"
#include "velq/errors.h"
#include "velq/mtd.h"
#include "velq/syslog.h"

namespace velq::updater {
namespace {

constexpr const char* kSource = "updater/fis_repair";
constexpr const char* kName = "RecoverFISDirTable_240KPlus_V284";

struct RepairEntry {
    const char* name;
    uint32_t flashBase;
    uint32_t size;
    uint32_t dataLength;
};

// 2 MiB of flash from 0xFFE00000; the boot loader loads each image where it
// lies, so the memory base equals the flash base.
constexpr RepairEntry kRepairDirectory[] = {
    {"RedBoot", 0xFFF00000, 0x00040000, 0x0003A448},
    {"zImage", 0xFFE00000, 0x000D0000, 0x000C5EDA},
    {"rd.gz", 0xFFF40000, 0x000B0000, 0x000AEE2C},
    {"vendor", 0xFFED0000, 0x00010000, 0x00010000},
    {"RedBoot Config", 0xFFEE0000, 0x00010000, 0x00010000},
    {"FIS Directory", 0xFFFF0000, 0x00010000, 0x00000600},
};
constexpr size_t kTableSize = std::size(kRepairDirectory) * FIS_ENTRY_SIZE;
static_assert(kTableSize == 1536);

std::array<unsigned char, kTableSize> EncodedTable() {
    std::array<unsigned char, kTableSize> table{};
    for (size_t i = 0; i < std::size(kRepairDirectory); ++i) {
        const RepairEntry& r = kRepairDirectory[i];
        FIS_ENTRY entry{};
        std::memcpy(entry.szName, r.name, std::strlen(r.name));
        entry.ulFlashBase = entry.ulMemBase = r.flashBase;
        entry.ulSize = r.size;
        entry.ulDataLength = r.dataLength;
        VELQFISEntryEncode(&entry, table.data() + i * FIS_ENTRY_SIZE);
    }
    return table;
}

// Locks the directory device again however the repair ends.
class RelockDirectory {
public:
    explicit RelockDirectory(const char* device) : device_(device) {}
    ~RelockDirectory() { VELQMTDLockPartition(device_); }
    RelockDirectory(const RelockDirectory&) = delete;
    RelockDirectory& operator=(const RelockDirectory&) = delete;

private:
    const char* device_;
};

// Writes all of the bytes; false on a failed or empty write (one that takes
// nothing would never finish).
bool WriteAll(int fd, std::span<const unsigned char> bytes, WriteCall write) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t got = write(fd, bytes.data() + written, bytes.size() - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        written += static_cast<size_t>(got);
    }
    return true;
}

// The directory partition as it is before the repair.
std::optional<std::vector<unsigned char>> ReadWhole(const char* device) {
    platform::Fd fd(platform::Open(device, O_RDONLY));
    if (!fd) return std::nullopt;
    std::vector<unsigned char> bytes;
    unsigned char chunk[8192];
    for (;;) {
        ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

// A repair that erased the directory and could not write the new one puts
// the old one back: a board without a directory does not start.
void PutBack(const char* device, const std::vector<unsigned char>& old) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (VELQMTDErasePartition(device) != 0) continue;
        platform::Fd fd(platform::Open(device, O_WRONLY));
        if (fd && WriteAll(fd.Get(), old, ::write) && fd.Close() == 0) {
            VELQSysLog(LOG_ERR, "%s:%d(%s) the old directory was written back to %s", kSource, __LINE__, kName, device);
            return;
        }
    }
    VELQSysLog(LOG_ERR, "%s:%d(%s) the old directory could not be written back to %s", kSource, __LINE__, kName,
               device);
}

}  // namespace

int RecoverFISDirectory(WriteCall write) {
    const char* device = gszDevMtdPartition;
    RelockDirectory relock(device);
    if (VELQMTDUnlockPartition(device) != 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) VELQMTDUnlockPartition(%s) fail", kSource, __LINE__, kName, device);
        return -1;
    }
    const std::optional<std::vector<unsigned char>> old = ReadWhole(device);
    if (!old) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) read(%s) fail", kSource, __LINE__, kName, device);
        VLIBErrSet(ERR_READ_FAILED);
        return -1;
    }
    if (VELQMTDErasePartition(device) != 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) VELQMTDErasePartition(%s) fail", kSource, __LINE__, kName, device);
        PutBack(device, *old);
        return -1;
    }
    platform::Fd fd(platform::Open(device, O_WRONLY));
    if (!fd) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) open(%s) fail", kSource, __LINE__, kName, device);
        VLIBErrSet(ERR_OPEN_FAILED);
        PutBack(device, *old);
        return -1;
    }
    const std::array<unsigned char, kTableSize> table = EncodedTable();
    if (!WriteAll(fd.Get(), table, write)) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) write(%s) fail", kSource, __LINE__, kName, device);
        VLIBErrSet(ERR_READ_FAILED);
        fd.Reset();
        PutBack(device, *old);
        return -1;
    }
    fd.Close();
    return 0;
}

}  // namespace velq::updater

int RecoverFISDirTable_240KPlus_V284() { return velq::updater::RecoverFISDirectory(::write); }
