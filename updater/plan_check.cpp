#include "updater/plan_check.hpp"

#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/mtd.hpp"
#include "updater/plan.hpp"
#include "updater/run_state.hpp"
#include "velq/syslog.h"

namespace velq::updater {
namespace {

constexpr char kName[] = "UPDTICheckPlan";
constexpr int64_t kAddressSpace = int64_t{1} << 32;

bool Overlap(const Extent& a, const Extent& b) {
    return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
}

bool HasImage(const PATCH_INFO& record) {
    uint64_t size = 0;
    return ImageSize(record.file, &size);
}

// A place that a partition is written at: not empty, on whole erase blocks,
// on the flash. `when` tells the log which place ("now", "planned").
bool PlaceIsSound(const char* part, const char* when, const Extent& place, const Extent& flash) {
    const auto start = static_cast<long long>(place.start);
    const auto end = static_cast<long long>(place.end);
    bool sound = true;
    if (place.end <= place.start || place.start % gEraseBlockSize != 0 || place.end % gEraseBlockSize != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): partition [%s] %s at 0x%llX..0x%llX is not made of whole erase blocks of 0x%X",
                   kName, __LINE__, part, when, start, end, gEraseBlockSize);
        sound = false;
    }
    if (place.start < flash.start || place.end > flash.end) {
        VELQSysLog(LOG_ERR, "%s(%d): partition [%s] %s at 0x%llX..0x%llX leaves the flash 0x%llX..0x%llX", kName,
                   __LINE__, part, when, start, end, static_cast<long long>(flash.start),
                   static_cast<long long>(flash.end));
        sound = false;
    }
    return sound;
}

// The size the partition's device covers now must be the entry's: the
// driver and the directory describe the same flash, or neither can be
// trusted to say where the partition lies.
bool DeviceAgrees(const char* part, const FIS_ENTRY& entry) {
    const char* device = SzUPDTGetDeviceByName(part);
    mtd_info_user info{};
    if (device == nullptr || VELQMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get device info of partition [%s]", kName, __LINE__, part);
        return false;
    }
    if (info.size != entry.ulSize) {
        VELQSysLog(LOG_ERR, "%s(%d): partition [%s] is 0x%X bytes in the directory, its device %s covers 0x%X", kName,
                   __LINE__, part, entry.ulSize, device, info.size);
        return false;
    }
    return true;
}

// What the package asks of partitions that cannot give way.
bool ImagesFit(std::span<const PATCH_INFO> plan) {
    bool sound = true;
    for (const PATCH_INFO& r : plan) {
        if (r.fneedupdate != 1) continue;
        if (IsBootLoaderPartition(r.part)) {
            VELQSysLog(LOG_ERR, "%s(%d): the package carries [%s] for partition [%s], which the update never writes",
                       kName, __LINE__, r.file, r.part);
            sound = false;
        } else if (BlUPDTIsFixedPartition(r.part) && r.balance < 0) {
            VELQSysLog(LOG_ERR, "%s(%d): image [%s] of %u bytes does not fit the fixed partition [%s] of %u bytes",
                       kName, __LINE__, r.file, r.datalen, r.part, r.size);
            sound = false;
        }
    }
    return sound;
}

}  // namespace

bool IsBootLoaderPartition(const char* part) {
    return ::strcasecmp(part, FIS_REDBOOT_CONFIG_NAME) == 0 || ::strcasecmp(part, FIS_DIRECTORY_NAME) == 0;
}

Extent FlashExtent(std::span<const Extent> partitions) {
    uint32_t base = 0;
    uint32_t size = 0;
    if (platform::FlashChip(gszDevMtdPartition, &base, &size)) return ExtentOf(base, size);
    if (partitions.empty()) return {};
    Extent flash{INT64_MAX, INT64_MIN};
    for (const Extent& p : partitions) {
        flash.start = std::min(flash.start, p.start);
        flash.end = std::max(flash.end, p.end);
    }
    // Nothing lies beyond 4 GiB, whatever a damaged entry claims.
    flash.end = std::min(flash.end, kAddressSpace);
    return flash;
}

}  // namespace velq::updater

int UPDTICheckPlan(const FIS_ENTRY* pEntries, int32_t nEntries) {
    using namespace velq::updater;
    if (pEntries == nullptr || nEntries <= 0 || gEraseBlockSize == 0) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    int32_t count = 0;
    while (count < gnPatchInfo && count < kMaxPatchInfo && gPatchInfo[count].part != nullptr) ++count;
    // Worked out on a copy, with the all-zero row the resize relies on.
    std::vector<PATCH_INFO> plan(gPatchInfo, gPatchInfo + count);
    plan.push_back(PATCH_INFO{});
    std::span<const PATCH_INFO> records(plan.data(), static_cast<size_t>(count));

    if (!ImagesFit(records)) return -1;
    if (BlUPDTNeedResize(plan.data(), count) && AdjustPartitionSize(plan.data(), count, true) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): the partitions cannot be resized to take the images", kName, __LINE__);
        return -1;
    }

    // The flash as it will be: the plan's places for its partitions (each
    // the first entry of its name, as the plan reads it), the directory's
    // own for every other entry.
    const auto entries = static_cast<size_t>(nEntries);
    std::vector<Extent> now(entries), after(entries);
    std::vector<int32_t> recordOf(entries, -1);
    for (size_t j = 0; j < entries; ++j) now[j] = after[j] = ExtentOf(pEntries[j].ulFlashBase, pEntries[j].ulSize);
    std::vector<size_t> entryOf(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        int idx = GetIdxByName(records[i].part, pEntries, nEntries);
        if (idx < 0) return -1;
        entryOf[i] = static_cast<size_t>(idx);
        after[entryOf[i]] = ExtentOf(records[i].start, records[i].size);
        recordOf[entryOf[i]] = static_cast<int32_t>(i);
    }
    const Extent flash = FlashExtent(now);

    bool sound = true;
    for (size_t i = 0; i < records.size(); ++i) {
        const PATCH_INFO& r = records[i];
        if (r.fneedupdate != 1) continue;
        const size_t own = entryOf[i];
        // The roll-back writes the old place back, so both must be sound.
        sound = PlaceIsSound(r.part, "now", now[own], flash) && sound;
        if (after[own].start != now[own].start || after[own].end != now[own].end) {
            sound = PlaceIsSound(r.part, "planned", after[own], flash) && sound;
        }
        for (size_t j = 0; j < entries; ++j) {
            // A pair of partitions to be written is reported once.
            bool reported = recordOf[j] >= 0 && static_cast<size_t>(recordOf[j]) < i &&
                            records[static_cast<size_t>(recordOf[j])].fneedupdate == 1;
            if (j == own || reported || !Overlap(after[own], after[j])) continue;
            std::string other(EntryName(pEntries[j]));
            VELQSysLog(LOG_ERR, "%s(%d): partition [%s] at 0x%llX..0x%llX overlaps [%s] at 0x%llX..0x%llX", kName,
                       __LINE__, r.part, static_cast<long long>(after[own].start),
                       static_cast<long long>(after[own].end), other.c_str(), static_cast<long long>(after[j].start),
                       static_cast<long long>(after[j].end));
            sound = false;
        }
        sound = DeviceAgrees(r.part, pEntries[own]) && sound;
        // Without a backup a moved partition has nothing to be written from.
        if (gGroupUpdate && !HasImage(r)) {
            VELQSysLog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", kName, __LINE__, r.file);
            sound = false;
        }
    }
    return sound ? 0 : -1;
}
