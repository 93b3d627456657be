// The junior 240K+ board at build 284 carries a partition directory that
// does not match its flash; the whole directory partition is replaced by the
// one this board's layout must have.
#include "updater/fis_repair.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "base/full_io.hpp"
#include "base/scope_guard.hpp"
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
    {"RedBoot", 0xFFF00000, 0x00040000, 0x0003A448},        {"zImage", 0xFFE00000, 0x000D0000, 0x000C5EDA},
    {"rd.gz", 0xFFF40000, 0x000B0000, 0x000AEE2C},          {"vendor", 0xFFED0000, 0x00010000, 0x00010000},
    {"RedBoot Config", 0xFFEE0000, 0x00010000, 0x00010000}, {"FIS Directory", 0xFFFF0000, 0x00010000, 0x00000600},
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

// The directory partition as it is before the repair.
std::optional<std::string> ReadWhole(const char* device) {
    platform::Fd fd(platform::Open(device, O_RDONLY));
    std::string bytes;
    if (!fd || !base::ReadToEnd(fd.Get(), &bytes)) return std::nullopt;
    return bytes;
}

// A repair that erased the directory and could not write the new one puts
// the old one back: a board without a directory does not start.
void PutBack(const char* device, const std::string& old) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (VELQMTDErasePartition(device) != 0) continue;
        platform::Fd fd(platform::Open(device, O_WRONLY));
        if (fd && base::WriteFull(fd.Get(), old.data(), old.size()) && fd.Close() == 0) {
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
    // Locked again however the repair ends.
    base::ScopeGuard relock([device] { VELQMTDLockPartition(device); });
    if (VELQMTDUnlockPartition(device) != 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) VELQMTDUnlockPartition(%s) fail", kSource, __LINE__, kName, device);
        return -1;
    }
    const std::optional<std::string> old = ReadWhole(device);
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
    // A write that takes nothing would never finish: it fails the repair.
    if (!base::WriteFull(fd.Get(), table.data(), table.size(), write)) {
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
