// The plan checked against the flash before anything is changed. The FIS
// directory is outside input: a damaged entry must end the run while the
// flash is still whole, not after the boot loader was erased.
#pragma once

#include <cstdint>
#include <span>

#include "velq/mtd.h"

namespace velq::updater {

// Flash addresses [start, end), wide enough for a partition that a damaged
// entry sends past 4 GiB.
struct Extent {
    int64_t start = 0;
    int64_t end = 0;
};

// The flash a partition covers.
inline Extent ExtentOf(uint32_t start, uint32_t size) { return {start, int64_t{start} + size}; }

// The boot loader's configuration and the directory: never written by the
// update, never unlocked by it.
bool IsBootLoaderPartition(const char* part);

// The flash the partitions must stay on: the chip the driver reports, or,
// where it cannot tell, the span of the given partitions within 4 GiB.
Extent FlashExtent(std::span<const Extent> partitions);

}  // namespace velq::updater

// 0 when the plan of gPatchInfo (made by UPDTInitPatchInfo from these
// entries) can be carried out: every partition to be written, after the
// resize it calls for, is aligned to the erase block, lies on the flash,
// overlaps no other partition and matches what its device reports; no fixed
// partition needs more room; no image is meant for the boot loader's
// configuration or the directory; and without a backup (group update) every
// partition to be written has its image. Else -1, the reasons logged.
// gPatchInfo is left as it was.
int UPDTICheckPlan(const FIS_ENTRY* pEntries, int32_t nEntries);
