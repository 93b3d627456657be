// The flash partition plan: the board tables, the plan made from the FIS
// directory and the package's images, and the resize that makes grown
// images fit.
#include "updater/plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "updater/plan_check.hpp"
#include "updater/run_state.hpp"
#include "velq/syslog.h"

// Working plan table: UPDTISelectBoardTables copies a board template in, UPDTInitPatchInfo fills
// each row from the directory and the package, and the resize edits it in place. The rows past the
// template stay all-zero, and loops stop at the first row with a null part.
PATCH_INFO gPatchInfo[kMaxPatchInfo];
// Name-to-device list for the chosen board, ended by a row whose szName is null;
// SzUPDTGetDeviceByName scans it up to that row or to kMaxPatchInfo.
PART_DEVICE gPartDevice[kMaxPatchInfo];
// Number of template rows copied into gPatchInfo; UPDTInitPatchInfo walks at most this many.
int32_t gnPatchInfo;
// Set by UPDTInitPatchInfo from the directory device's erase size and refused there when zero.
// BlocksFor and every block count here divide by it, so it must be set before they run.
uint32_t gEraseBlockSize;

namespace velq::updater {
namespace {

// Each row pairs a directory entry name (part) with an image file name in the package (file); the
// numeric fields start at zero and are filled by CompletePlanRecord.
constexpr PATCH_INFO kStandardPlan[] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0},
    {"AllLib.tgz", "AllLib.tgz", 0, 0, 0, 0, 0, 0},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0},
    {"velqcfg", "velqcfg", 0, 0, 0, 0, 0, 0},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0},
};

// The null row ends the list for SzUPDTGetDeviceByName.
constexpr PART_DEVICE kStandardDevices[] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},        {"rd.gz", "/dev/mtd2"},
    {"AllLib.tgz", "/dev/mtd3"},     {"vendor", "/dev/mtd4"},        {"velqcfg", "/dev/mtd5"},
    {"RedBoot Config", "/dev/mtd6"}, {"FIS Directory", "/dev/mtd7"}, {nullptr, nullptr},
};

constexpr PATCH_INFO kJuniorPlan[] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0},
};

constexpr PART_DEVICE kJuniorDevices[] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},        {"rd.gz", "/dev/mtd2"}, {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"}, {nullptr, nullptr},
};

// Strictly less than kMaxPatchInfo, so after the copy at least one zero row follows the template
// in gPatchInfo.
static_assert(std::size(kStandardPlan) < kMaxPatchInfo && std::size(kJuniorPlan) < kMaxPatchInfo,
              "the working tables end with an all-zero row");
// The device lists carry their own null row, so filling every slot still leaves a terminator.
static_assert(std::size(kStandardDevices) <= kMaxPatchInfo && std::size(kJuniorDevices) <= kMaxPatchInfo);

// Partition names are ASCII; no locale may change how they compare.
bool SameName(std::string_view a, std::string_view b) {
    // Folds only 'A'..'Z'; every other byte compares as it is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are checked first, which also keeps std::equal from reading past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Rounds up to whole erase blocks: with blocks of 0x10000, 0x10001 bytes need 2 blocks and 0 bytes
// need 0.
uint64_t BlocksFor(uint64_t bytes) { return (bytes + gEraseBlockSize - 1) / gEraseBlockSize; }

// Saturates instead of wrapping, so an out-of-range 64-bit balance keeps its sign.
int32_t ClampToInt32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// A re-placed plan is written only when every partition stays within the
// flash and none overlaps another: a plan that breaks this would overwrite
// live partitions. The flash is the chip the driver reports or, where it
// cannot tell, the span the plan's partitions cover in the directory before
// the resize (the boards' tables name every partition).
bool PlanFitsFlash(std::span<const PATCH_INFO> before, std::span<const Extent> after) {
    // before and after are indexed alike: after[i] is the new place of before[i], whose name is
    // used in the log.
    static constexpr char kName[] = "ErrUPDTAdjustPartitionSize";
    std::vector<Extent> places;
    for (const PATCH_INFO& info : before) places.push_back(ExtentOf(info.start, info.size));
    const Extent flash = FlashExtent(places);
    bool fits = true;
    for (size_t i = 0; i < after.size(); ++i) {
        const Extent& a = after[i];
        // a.end < a.start catches a size that went negative in the re-placing.
        if (a.start < flash.start || a.end > flash.end || a.end < a.start) {
            VELQSysLog(LOG_ERR, "%s(%d): partition [%s] at 0x%llX..0x%llX leaves the flash 0x%llX..0x%llX", kName,
                       __LINE__, before[i].part, static_cast<long long>(a.start), static_cast<long long>(a.end),
                       static_cast<long long>(flash.start), static_cast<long long>(flash.end));
            fits = false;
        }
        for (size_t j = i + 1; j < after.size(); ++j) {
            const Extent& b = after[j];
            // Half-open extents that are both non-empty: [0,4) and [4,8) touch but do not overlap.
            if (a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end) {
                VELQSysLog(LOG_ERR, "%s(%d): partition [%s] at 0x%llX..0x%llX overlaps [%s] at 0x%llX..0x%llX", kName,
                           __LINE__, before[i].part, static_cast<long long>(a.start), static_cast<long long>(a.end),
                           before[j].part, static_cast<long long>(b.start), static_cast<long long>(b.end));
                fits = false;
            }
        }
    }
    return fits;
}

}  // namespace
}  // namespace velq::updater

namespace velq::updater {

// szName need not be NUL-terminated, so its length is bounded by the field's size.
std::string_view EntryName(const FIS_ENTRY& entry) {
    return {entry.szName, strnlen(entry.szName, sizeof entry.szName)};
}

// The image of a record, looked up in the package folder: the run's working
// directory, also named by gszUpdateDir (the write step reads that path).
bool ImageSize(const char* file, uint64_t* size) {
    // With an empty gszUpdateDir the bare file name is used, relative to the working directory.
    std::string path = gszUpdateDir[0] != '\0' ? std::string(gszUpdateDir) + "/" + file : file;
    struct stat st {};
    // A link is not an image (the package check refuses one before this).
    if (platform::Lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

int32_t LogCount(uint64_t count) { return static_cast<int32_t>(std::min<uint64_t>(count, INT32_MAX)); }

// Fills a plan record from its directory entry and returns the blocks its data needs. With an
// image in the package, the image's length counts and the record is marked to be written;
// otherwise the entry's stored data length counts and the record is left alone. The balance is the
// partition's blocks minus the blocks needed. For example, size 0x40000 with blocks of 0x10000
// gives 4 blocks, and a 0x52000-byte image needs 6, so the balance is -2.
uint64_t CompletePlanRecord(PATCH_INFO& record, const FIS_ENTRY& entry, const char* szCaller) {
    record.start = entry.ulFlashBase;
    record.size = entry.ulSize;
    uint64_t fileSize = 0;
    uint64_t nblock = 0;
    if (ImageSize(record.file, &fileSize)) {
        record.datalen = static_cast<uint32_t>(fileSize);
        nblock = BlocksFor(fileSize);
        record.fneedupdate = 1;
    } else {
        VELQSysLog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", szCaller, __LINE__, record.file);
        record.datalen = entry.ulDataLength;
        nblock = BlocksFor(entry.ulDataLength);
        record.fneedupdate = 0;
    }
    // An image far beyond the flash gives block counts past 32 bits; the
    // caller's total refuses it, the record keeps a saturated balance.
    record.balance = ClampToInt32(static_cast<int64_t>(record.size / gEraseBlockSize) -
                                  static_cast<int64_t>(std::min<uint64_t>(nblock, INT64_MAX / 2)));
    record.ndelta = 0;
    return nblock;
}

}  // namespace velq::updater

using velq::updater::SameName;

// Must run before UPDTInitPatchInfo, which finds the directory device through gPartDevice.
void UPDTISelectBoardTables(int fJunior) {
    std::span<const PATCH_INFO> plan = velq::updater::kStandardPlan;
    std::span<const PART_DEVICE> devices = velq::updater::kStandardDevices;
    const char* directory = "/dev/mtd7";
    if (fJunior) {
        plan = velq::updater::kJuniorPlan;
        devices = velq::updater::kJuniorDevices;
        directory = "/dev/mtd5";
    }
    // Both tables are cleared whole first, so rows left over from an earlier selection cannot
    // survive past the new template.
    std::fill(std::begin(gPatchInfo), std::end(gPatchInfo), PATCH_INFO{});
    std::fill(std::begin(gPartDevice), std::end(gPartDevice), PART_DEVICE{});
    std::copy(plan.begin(), plan.end(), gPatchInfo);
    std::copy(devices.begin(), devices.end(), gPartDevice);
    gnPatchInfo = static_cast<int32_t>(plan.size());
    std::memset(gszDevMtdPartition, 0, sizeof gszDevMtdPartition);
    // Copies without the NUL; the memset above provides it. The path is the directory device that
    // FlashExtent asks about the chip.
    std::memcpy(gszDevMtdPartition, directory, std::strlen(directory));
}

// Case-insensitive lookup; the first matching row wins. Returns null, with a log entry, for an
// unknown name.
const char* SzUPDTGetDeviceByName(const char* szName) {
    if (szName == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (int i = 0; i < kMaxPatchInfo && gPartDevice[i].szName != nullptr; ++i) {
        if (SameName(gPartDevice[i].szName, szName)) return gPartDevice[i].szDevice;
    }
    VELQSysLog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return nullptr;
}

// Index of the first directory entry whose name matches case-insensitively, or -1.
int GetIdxByName(const char* szName, const FIS_ENTRY* pEntries, int32_t nEntries) {
    if (szName == nullptr || pEntries == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    for (int32_t i = 0; i < nEntries; ++i) {
        if (SameName(velq::updater::EntryName(pEntries[i]), szName)) return i;
    }
    VELQSysLog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return -1;
}

// Needs the board tables selected first. It sets gEraseBlockSize, bounds the flash by the
// directory entries, completes every plan record, and fails when the images together need more
// blocks than that span holds.
int UPDTInitPatchInfo(const FIS_ENTRY* pEntries, int32_t nEntries) {
    using namespace velq::updater;
    if (pEntries == nullptr || nEntries <= 0) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const char* directoryDevice = SzUPDTGetDeviceByName(FIS_DIRECTORY_NAME);
    mtd_info_user info{};
    if (directoryDevice == nullptr || VELQMTDGetDeviceInfo(directoryDevice, &info, sizeof info) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        VELQSysLog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
        return -1;
    }

    // The flash span runs from the zImage entry's base to the end of the directory entry. For
    // example, zImage at 0x60000 and the directory at 0x7E0000 of size 0x10000 give 0x790000. A
    // missing zImage leaves the base at 0.
    uint32_t ulAddrMtd7 = 0, ulSizeMtd7 = 0, ulAddrMtd0 = 0;
    for (int32_t i = 0; i < nEntries; ++i) {
        if (SameName(EntryName(pEntries[i]), FIS_DIRECTORY_NAME)) {
            ulAddrMtd7 = pEntries[i].ulFlashBase;
            ulSizeMtd7 = pEntries[i].ulSize;
        } else if (SameName(EntryName(pEntries[i]), "zImage")) {
            ulAddrMtd0 = pEntries[i].ulFlashBase;
        }
    }
    uint32_t flashsize = 0;
    // Without a directory entry, or with zImage not below it, the span stays 0 and the call fails.
    if (ulSizeMtd7 != 0 && ulAddrMtd0 < ulAddrMtd7) flashsize = ulAddrMtd7 - ulAddrMtd0 + ulSizeMtd7;
    if (flashsize == 0) {
        VELQSysLog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__, __LINE__,
                   static_cast<unsigned long>(ulAddrMtd7), static_cast<unsigned long>(ulAddrMtd0),
                   static_cast<unsigned long>(ulSizeMtd7));
        VELQSysLog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    VELQSysLog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashsize, gEraseBlockSize);

    uint64_t total = 0;
    for (int32_t i = 0; i < gnPatchInfo && i < kMaxPatchInfo; ++i) {
        PATCH_INFO& record = gPatchInfo[i];
        // A null part ends the plan, as the zero rows after the template do.
        if (record.part == nullptr || record.file == nullptr) break;
        int idx = GetIdxByName(record.part, pEntries, nEntries);
        if (idx < 0) {
            VELQSysLog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i, record.part);
            return -1;
        }
        uint64_t nblock = CompletePlanRecord(record, pEntries[idx], __func__);
        VELQSysLog(LOG_ERR,
                   "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08X] "
                   "nblock[%d] balance[%d] fneedupdate[%d]",
                   record.part, record.file, record.start, static_cast<int>(record.size), record.datalen,
                   LogCount(nblock), record.balance, static_cast<int>(record.fneedupdate));
        total += nblock;
    }
    // Division rounds the flash's block count down, so a partial last block is never counted as
    // room.
    if (total > flashsize / gEraseBlockSize) {
        VELQSysLog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
                   LogCount(total));
        return -1;
    }
    return 0;
}

// Resizing is needed as soon as one record's data needs more blocks than its partition has.
int BlUPDTNeedResize(const PATCH_INFO* pInfo, int32_t nInfo) {
    if (pInfo == nullptr) return 0;
    for (int32_t i = 0; i < nInfo; ++i) {
        if (pInfo[i].balance < 0) return 1;
    }
    return 0;
}

// Fixed partitions neither lend blocks nor move in AdjustPartitionSize.
int BlUPDTIsFixedPartition(const char* szPart) {
    if (szPart == nullptr) return 0;
    for (const char* fixed : {"velqcfg", "vendor", FIS_REDBOOT_CONFIG_NAME, FIS_DIRECTORY_NAME}) {
        if (SameName(szPart, fixed)) return 1;
    }
    return 0;
}

// Balances and deltas are worked in 64 bits and written back clamped. The plan's places change
// only when borrowing succeeds and, if fCheckPlacement is set, the new places pass PlanFitsFlash.
int velq::updater::AdjustPartitionSize(PATCH_INFO* pInfo, int32_t nInfo, bool fCheckPlacement) {
    static constexpr char kName[] = "ErrUPDTAdjustPartitionSize";
    if (pInfo == nullptr || nInfo <= 0) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    // The records that take part: the first nInfo, up to the all-zero row.
    int32_t count = 0;
    while (count < nInfo && pInfo[count].part != nullptr) ++count;
    std::span<PATCH_INFO> records(pInfo, static_cast<size_t>(count));

    // Borrowing: each needy record takes blocks one at a time from the
    // record with the greatest balance (record 0 first, then the movable
    // ones in table order; of equal balances the earliest gives). Blocks are
    // counted out in whole rounds over the tied donors, which is the same
    // sequence of single moves without a step per block.
    std::vector<int64_t> balance(records.size()), ndelta(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        balance[i] = records[i].balance;
        ndelta[i] = records[i].ndelta;
    }
    auto move = [&](size_t donor, size_t needy, int64_t blocks) {
        balance[donor] -= blocks;
        ndelta[donor] -= blocks;
        balance[needy] += blocks;
        ndelta[needy] += blocks;
    };
    int result = 0;
    // Needy records are served in table order; the first failure stops the loop.
    for (size_t needy = 0; needy < records.size() && result == 0; ++needy) {
        // Record 0 is always a donor, even when fixed; no record lends to itself.
        std::vector<size_t> order{0};
        for (size_t i = 1; i < records.size(); ++i) {
            if (i != needy && !BlUPDTIsFixedPartition(records[i].part)) order.push_back(i);
        }
        while (balance[needy] < 0) {
            int64_t best = INT64_MIN;
            for (size_t i : order) best = std::max(best, balance[i]);
            // No donor has a block to spare, so the shortfall cannot be met.
            if (best <= 0) {
                VELQSysLog(LOG_ERR, "%s(%d): negative balance", kName, __LINE__);
                result = -1;
                break;
            }
            std::vector<size_t> tied;
            // Starting at 0 means bulk rounds never take a donor below zero. Single moves only
            // come from donors at best > 0, so donors never go negative.
            int64_t next = 0;  // the level below which the tied donors stop giving together
            for (size_t i : order) {
                if (balance[i] == best) {
                    tied.push_back(i);
                } else {
                    next = std::max(next, balance[i]);
                }
            }
            // For example, needy at -5 with donors at 3, 3 and 1: 2 are tied, so rounds = min(5/2,
            // 3-1) = 2, leaving needy at -1 and donors at 1, 1, 1. The next pass gets rounds =
            // min(1/3, 1) = 0, so the first donor hands over a single block.
            int64_t rounds = std::min<int64_t>(-balance[needy] / static_cast<int64_t>(tied.size()), best - next);
            if (rounds > 0) {
                for (size_t donor : tied) move(donor, needy, rounds);
                continue;
            }
            for (size_t donor : tied) {
                if (balance[needy] >= 0) break;
                move(donor, needy, 1);
            }
        }
    }
    // The balances are written back even after a failure, so the records then hold the partial
    // lending.
    for (size_t i = 0; i < records.size(); ++i) {
        if (ndelta[i] < INT32_MIN || ndelta[i] > INT32_MAX) {
            VELQSysLog(LOG_ERR, "%s(%d): partition [%s] cannot change by %lld blocks", kName, __LINE__, records[i].part,
                       static_cast<long long>(ndelta[i]));
            result = -1;
        }
        records[i].balance = velq::updater::ClampToInt32(balance[i]);
        records[i].ndelta = velq::updater::ClampToInt32(ndelta[i]);
    }
    if (result != 0) return result;

    // Re-placing: movable partitions shift by the blocks gained or given up
    // by the movable ones before them. Worked out on the side and taken only
    // when the result fits the flash.
    std::vector<velq::updater::Extent> placed(records.size());
    std::vector<bool> changed(records.size(), false);
    int64_t shift = 0;
    const int64_t block = gEraseBlockSize;
    for (size_t i = 0; i < records.size(); ++i) {
        const PATCH_INFO& r = records[i];
        int64_t start = r.start;
        int64_t size = r.size;
        // A movable record with no shift and no delta stays unchanged and is not marked to be
        // written.
        if (!BlUPDTIsFixedPartition(r.part) && (shift != 0 || r.ndelta != 0)) {
            start += shift * block;
            size += int64_t{r.ndelta} * block;
            changed[i] = true;
            shift += r.ndelta;
        }
        placed[i] = {start, start + size};
    }
    // With fCheckPlacement false the places are taken unchecked.
    if (fCheckPlacement && !velq::updater::PlanFitsFlash(records, placed)) return -1;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!changed[i]) continue;
        records[i].start = static_cast<uint32_t>(placed[i].start);
        records[i].size = static_cast<uint32_t>(placed[i].end - placed[i].start);
        // A moved or resized partition has to be written even without an image of its own.
        records[i].fneedupdate = 1;
    }
    return 0;
}

// Entry point that always checks the new places against the flash.
int ErrUPDTAdjustPartitionSize(PATCH_INFO* pInfo, int32_t nInfo) {
    return velq::updater::AdjustPartitionSize(pInfo, nInfo, true);
}
