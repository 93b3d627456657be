// The flash update of M-Systems boards. The disk's driver reports the
// partition sizes and re-creates all eight partitions at once; a grown image
// therefore means formatting the disk and writing every partition again,
// from the package where it holds an image, else from the backup.
#include "updater/msys.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/scope_guard.hpp"
#include "platform/fs.hpp"
#include "platform/shell.hpp"
#include "updater/command.hpp"
#include "updater/execute.hpp"
#include "updater/journal.hpp"
#include "updater/migration.hpp"
#include "updater/package_files.hpp"
#include "updater/patch.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"
#include "updater/run_state.hpp"
#include "updater/status.hpp"
#include "updater/stop_signals.hpp"
#include "updater/update_log_lines.hpp"
#include "velq/syslog.h"

namespace velq::updater {
namespace {

constexpr char kDisk[] = "/dev/mtd0";
constexpr uint32_t kUnit = MSYS_UNIT_SIZE;
constexpr uint32_t kDiskUnits = MSYS_FORMAT_UNITS;
constexpr int kPartitions = MSYS_PARTITIONS;

constexpr int kAttempts = 3;

// The partitions the write step started to write (a failed dd may have
// written part of one); the roll-back of a disk that was not re-partitioned
// leaves the others alone.
struct WriteLedger {
    bool valid = false;
    bool started[kPartitions] = {};
};
WriteLedger gLedger;

// The phase letter of the run in progress; the single operations report
// under 'P' when called on their own.
char* gpcPhase = nullptr;

void Report(int percent) { UPDTSetProgress(gpcPhase != nullptr ? *gpcPhase : 'P', percent); }

int Percent(int index) { return 65 + 5 * index; }

uint32_t UnitsFor(uint32_t bytes) { return static_cast<uint32_t>((uint64_t{bytes} + kUnit - 1) / kUnit); }

std::string DeviceOf(int index) { return "/dev/mtd" + std::to_string(index); }

std::string PackageImage(const char* file) { return std::string(gszUpdateDir) + "/" + file; }

std::string BackupImage(const FIS_ENTRY& entry) { return BackupFilePath(EntryName(entry)); }

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return platform::Stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/bin/dd" from an image onto partition device i in 16 KiB blocks. A count
// of units keeps a whole-partition backup image within a partition that a
// re-partition made smaller (its data still fits: only spare units are
// given away); 0 copies the whole image.
bool DdCommand(Command& command, const std::string& image, int index, uint32_t units) {
    std::string dd = platform::ShellPath("/bin/dd");
    std::string from = platform::ShellPath(image);
    std::string to = platform::ShellPath(DeviceOf(index));
    if (units == 0) {
        return platform::FormatCommand(command, "%s if=%s of=%s bs=16384", dd.c_str(), from.c_str(), to.c_str());
    }
    return platform::FormatCommand(command, "%s if=%s of=%s bs=16384 count=%u", dd.c_str(), from.c_str(), to.c_str(),
                                   units);
}

// The disk always holds eight partitions; a plan of another length (the
// junior tables) cannot describe it.
bool PlanCoversDisk(const char* name, int line, int32_t nEntries) {
    if (gnPatchInfo != kPartitions) {
        VELQSysLog(LOG_ERR, "%s(%d): the flash disk holds %d partitions, the partition plan %d", name, line,
                   kPartitions, static_cast<int>(gnPatchInfo));
        return false;
    }
    if (nEntries < kPartitions) {
        VELQSysLog(LOG_ERR, "%s(%d): %d partition entries for %d partitions", name, line, static_cast<int>(nEntries),
                   kPartitions);
        return false;
    }
    return true;
}

// Everything a re-partition needs is checked before the disk is formatted:
// the sizes fit the disk and every image fits its new partition.
bool RepartitionFits(const char* name, const MSYS_PART_PLAN& plan) {
    uint64_t total = 0;
    for (uint32_t units : plan.ulUnits) total += units;
    if (total > kDiskUnits) {
        VELQSysLog(LOG_ERR, "%s(%d): the partitions need %llu units, the disk has %u", name, __LINE__,
                   static_cast<unsigned long long>(total), kDiskUnits);
        return false;
    }
    for (int i = 0; i < kPartitions; ++i) {
        const PATCH_INFO& record = gPatchInfo[i];
        uint64_t size = 0;
        if (ImageSize(record.file, &size) && size > uint64_t{plan.ulUnits[i]} * kUnit) {
            VELQSysLog(LOG_ERR, "%s(%d): image [%s] of %llu bytes does not fit partition [%s] of %u units", name,
                       __LINE__, record.file, static_cast<unsigned long long>(size), record.part, plan.ulUnits[i]);
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace velq::updater

using namespace velq::updater;

int UPDTMSysGetPartitionInfo(FIS_ENTRY* pEntries) {
    if (pEntries == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    velq::platform::Fd disk(velq::platform::Open(kDisk, O_RDWR));
    if (!disk) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    MSYS_PART_REPORT report{};
    if (VELQMTDIoctl(disk.Get(), MTD_MSYS_PART_REPORT, &report) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get partition information, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t base = 0;
    for (int i = 0; i < kPartitions; ++i) {
        FIS_ENTRY& entry = pEntries[i];
        entry = FIS_ENTRY{};
        // A plan shorter than the disk leaves the name empty; the plan step
        // refuses such a board.
        if (const char* part = gPatchInfo[i].part) {
            std::memcpy(entry.szName, part, std::min(std::strlen(part), sizeof entry.szName - 1));
        }
        entry.ulFlashBase = base;
        entry.ulSize = report.part[i].ulSize;
        entry.ulDataLength = report.part[i].ulDataLength;
        base += entry.ulSize;
    }
    return kPartitions;
}

int UPDTMSysInitPatchInfo(const FIS_ENTRY* pEntries, int32_t nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!PlanCoversDisk(__func__, __LINE__, nEntries)) return -1;
    gEraseBlockSize = kUnit;
    VELQSysLog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", static_cast<int>(kDiskUnits),
               static_cast<int>(kUnit));
    uint64_t total = 0;
    for (int i = 0; i < kPartitions; ++i) {
        PATCH_INFO& record = gPatchInfo[i];
        uint64_t nblock = CompletePlanRecord(record, pEntries[i], __func__);
        VELQSysLog(LOG_ERR,
                   "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08X] "
                   "nblock[%d] balance[%d] fneedupdate[%d]",
                   record.part, record.file, record.start, static_cast<int>(record.size), record.datalen,
                   LogCount(nblock), record.balance, static_cast<int>(record.fneedupdate));
        total += nblock;
    }
    if (total > kDiskUnits) {
        VELQSysLog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d blocks)", __func__, __LINE__,
                   LogCount(total));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const MSYS_PART_PLAN* pPlan, int32_t nPlan) {
    if (pPlan == nullptr || nPlan != kPartitions) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Refused before the format: a partition request that fails after it
    // would leave the disk without partitions.
    uint64_t total = 0;
    for (uint32_t units : pPlan->ulUnits) total += units;
    if (total > kDiskUnits) {
        VELQSysLog(LOG_ERR, "%s(%d): the partitions need %llu units, the disk has %u", __func__, __LINE__,
                   static_cast<unsigned long long>(total), kDiskUnits);
        return -1;
    }
    velq::platform::Fd disk(velq::platform::Open(kDisk, O_RDWR));
    if (!disk) {
        VELQSysLog(LOG_ERR, "%s(%d): failed to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // The format request takes its unit count as the argument's value.
    void* units = reinterpret_cast<void*>(static_cast<uintptr_t>(kDiskUnits));
    if (VELQMTDIoctl(disk.Get(), MTD_MSYS_FORMAT, units) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): failed to format, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    MSYS_PART_PLAN plan = *pPlan;
    if (VELQMTDIoctl(disk.Get(), MTD_MSYS_PARTITION, &plan) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): failed to partition, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const FIS_ENTRY* pEntries, int32_t nEntries, int32_t* pfRepartitioned) {
    if (pEntries == nullptr || nEntries <= 0 || pfRepartitioned == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!PlanCoversDisk(__func__, __LINE__, nEntries)) return -1;
    gLedger = WriteLedger{};
    gLedger.valid = true;

    bool repartition = BlUPDTNeedResize(gPatchInfo, kPartitions) != 0;
    MSYS_PART_PLAN plan{};
    if (repartition) {
        VELQSysLog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", __func__, __LINE__);
        // Without a backup every partition must come from the package.
        if (gGroupUpdate) {
            for (int i = 0; i < kPartitions; ++i) {
                if (!IsRegularFile(PackageImage(gPatchInfo[i].file))) {
                    VELQSysLog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", __func__, __LINE__,
                               gPatchInfo[i].file);
                    return -1;
                }
            }
        }
        // The partition request lays the partitions back to back, so the
        // starts worked out by the resize are not where they will lie and
        // are not checked; the disk's capacity is.
        if (AdjustPartitionSize(gPatchInfo, kPartitions, false) != 0) {
            VELQSysLog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
        for (int i = 0; i < kPartitions; ++i) plan.ulUnits[i] = UnitsFor(gPatchInfo[i].size);
        if (!RepartitionFits(__func__, plan)) {
            VELQSysLog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }

    // Every command line is made before the disk is touched: one that does
    // not fit, or a partition with no image at all, must not be found after
    // the format destroyed the partitions.
    std::vector<Command> commands(kPartitions);
    std::vector<bool> write(kPartitions, false);
    for (int i = 0; i < kPartitions; ++i) {
        const PATCH_INFO& record = gPatchInfo[i];
        write[static_cast<size_t>(i)] = repartition || record.fneedupdate == 1;
        if (!write[static_cast<size_t>(i)]) continue;
        std::string image = PackageImage(record.file);
        uint32_t units = 0;
        if (!IsRegularFile(image)) {
            image = BackupImage(pEntries[i]);
            units = plan.ulUnits[i];
            if (repartition && !IsRegularFile(image)) {
                VELQSysLog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", __func__, __LINE__, image.c_str());
                return -1;
            }
        }
        if (!DdCommand(commands[static_cast<size_t>(i)], image, i, units)) {
            LogCommandTooLong(__func__, __LINE__, image);
            return -1;
        }
    }

    if (repartition) {
        // Set before the format: a partition request that fails after it
        // leaves the disk without the old partitions, and the roll-back must
        // lay them out again before it writes the backup back.
        *pfRepartitioned = 1;
        if (!journal::Begin(-1, journal::Step::kFormat)) return -1;
        if (UPDTMSysFormat(&plan, kPartitions) != 0) {
            VELQSysLog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
        if (!journal::End(-1, journal::Step::kFormat)) return -1;
    }
    for (int i = 0; i < kPartitions; ++i) {
        if (!write[static_cast<size_t>(i)]) {
            VELQSysLog(LOG_ERR, "%s: skip updating [%s]", __func__, gPatchInfo[i].part);
            continue;
        }
        // Between two partitions: the safe point at which a request to stop
        // is honoured (the run rolls back).
        if (int signal = StopRequested(); signal != 0) {
            VELQSysLog(LOG_ERR, "%s(%d): stopped by signal %d before [%s]", __func__, __LINE__, signal,
                       gPatchInfo[i].part);
            return -1;
        }
        const char* command = commands[static_cast<size_t>(i)].data();
        VELQSysLog(LOG_ERR, "szCmd=[%s]", command);
        gLedger.started[i] = true;
        if (!journal::Begin(i, journal::Step::kCopy)) return -1;
        if (UPDTExecute(command) != 0) return -1;
        if (!journal::End(i, journal::Step::kCopy)) return -1;
        Report(Percent(i));
        VELQSysLog(LOG_ERR, "%s: Finish updating [%s]", __func__, gPatchInfo[i].part);
    }
    return 0;
}

int UPDTMSysRollBack(const FIS_ENTRY* pEntries, int32_t nEntries, int32_t fRepartitioned) {
    if (pEntries == nullptr || nEntries <= 0) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!PlanCoversDisk(__func__, __LINE__, nEntries)) return -1;
    std::vector<Command> commands(kPartitions);
    for (int i = 0; i < kPartitions; ++i) {
        std::string image = BackupImage(pEntries[i]);
        if (!DdCommand(commands[static_cast<size_t>(i)], image, i, 0)) {
            LogCommandTooLong(__func__, __LINE__, image);
            return -1;
        }
    }
    // A failed format or partition request is tried again: without it the
    // disk holds no partitions at all.
    if (fRepartitioned == 1) {
        MSYS_PART_PLAN plan{};
        for (int i = 0; i < kPartitions; ++i) plan.ulUnits[i] = UnitsFor(pEntries[i].ulSize);
        bool formatted = false;
        for (int attempt = 0; attempt < kAttempts && !formatted; ++attempt) {
            formatted = UPDTMSysFormat(&plan, kPartitions) == 0;
            if (!formatted) VELQSysLog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
        }
        if (!formatted) {
            std::vector<std::string> all;
            for (int i = 0; i < kPartitions; ++i) all.emplace_back(gPatchInfo[i].part);
            ReportIncompleteRollBack(__func__, all);
            return -1;
        }
    }
    // Every partition that can be restored is, whatever happens to another.
    std::vector<std::string> notRestored;
    for (int i = 0; i < kPartitions; ++i) {
        if (fRepartitioned != 1 && gLedger.valid && !gLedger.started[i]) {
            VELQSysLog(LOG_ERR, "%s: skip recoverying [%s]", __func__, gPatchInfo[i].part);
            continue;
        }
        const char* command = commands[static_cast<size_t>(i)].data();
        bool restored = false;
        for (int attempt = 0; attempt < kAttempts && !restored; ++attempt) {
            VELQSysLog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, command);
            restored = UPDTExecute(command) == 0;
        }
        if (!restored) {
            notRestored.emplace_back(gPatchInfo[i].part);
            continue;
        }
        Report(Percent(i));
        VELQSysLog(LOG_ERR, "%s: Finish updating [%s]", __func__, gPatchInfo[i].part);
    }
    if (notRestored.empty()) return 0;
    ReportIncompleteRollBack(__func__, notRestored);
    return -1;
}

int UPDTMSysUpdate(char* pcPhase) {
    char ownPhase = 'P';
    char* phase = pcPhase != nullptr ? pcPhase : &ownPhase;
    gpcPhase = phase;
    // The caller's phase is not ours to report into once the run ends.
    velq::base::ScopeGuard forgetPhase([] { gpcPhase = nullptr; });
    *phase = 'P';
    Report(0);

    FIS_ENTRY entries[kPartitions] = {};
    int count = UPDTMSysGetPartitionInfo(entries);
    if (count < 0) return status::kReadDirectory;
    VELQSysLog(LOG_ERR, "number of partitions = [%d]", count);
    for (const FIS_ENTRY& entry : entries) {
        VELQSysLog(LOG_ERR, "[%s]  0x%08lX  0x%08lX  0x%08lX\n", std::string(EntryName(entry)).c_str(),
                   static_cast<unsigned long>(entry.ulFlashBase), static_cast<unsigned long>(entry.ulSize),
                   static_cast<unsigned long>(entry.ulDataLength));
    }

    Report(10);
    if (UPDTMSysInitPatchInfo(entries, count) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to initialize patch info ", __func__, __LINE__);
        return status::kPlan;
    }
    Report(20);
    if (!gGroupUpdate && (!journal::Start(journal::Board::kMsys) || UPDTBackupOldPartition(entries, count) != 0)) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to backup old patch info ", __func__, __LINE__);
        journal::Remove("");
        return status::kBackup;
    }

    Report(60);
    int result = 0;
    int32_t repartitioned = 0;
    if (UPDTMSysDoPatch(entries, count, &repartitioned) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to patch new binaries!!", __func__, __LINE__);
        result = status::kWrite;
    }
    if (result == 0) {
        VELQSysLog(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", __func__, __LINE__);
        Report(100);
        *phase = 'C';
        Report(0);
        if (!gGroupUpdate && UPDTUpdateConfig() == -1) result = status::kConfig;
    }
    if (result == 0) {
        Report(100);
        *phase = 'R';
        Report(0);
        VELQSysLog(LOG_ERR, "%s", velq::updatelog::kSuccess);
        UPDTLogWrite(velq::updatelog::kSuccess);
        journal::Close(false);
    }
    bool keepBackup = false;
    if (result != 0 && !gGroupUpdate) {
        if (UPDTMSysRollBack(entries, count, repartitioned) != 0) {
            VELQSysLog(LOG_ERR, "%s: UPDTRollBack() fail", __func__);
            keepBackup = true;
        } else {
            journal::Close(true);
        }
        VELQSysLog(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", __func__, __LINE__);
    }
    if (!MoveUserArchive(__func__)) {
        VELQSysLog(LOG_ERR, "%s(%d): mv %s to %s/%s fail.", __func__, __LINE__, "hda1.tgz", gszVolume,
                   "VelqUpgrade.tar.gz");
    }
    // The backup is the only copy of what the roll-back could not restore.
    // Its journal stays with it, for the next start or run.
    if (keepBackup) {
        VELQSysLog(LOG_ERR, "%s(%d): the backup folder is kept", __func__, __LINE__);
        journal::Leave();
    } else {
        RemoveBackupFolder(__func__);
        journal::Remove("");
    }
    return result;
}

void UPDTMSysResetWriteLedger() { gLedger = WriteLedger{}; }

void UPDTMSysRestoreWriteLedger(std::span<const bool> started) {
    gLedger = WriteLedger{};
    gLedger.valid = true;
    for (size_t i = 0; i < started.size() && i < static_cast<size_t>(kPartitions); ++i) gLedger.started[i] = started[i];
}
