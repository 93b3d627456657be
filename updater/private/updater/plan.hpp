// The flash partition plan: which partition receives which image, where,
// with which size.
#pragma once

#include <cstdint>
#include <string_view>

#include "velq/mtd.h"

typedef struct _tag_PATCH_INFO {
    const char* part;
    const char* file;
    uint32_t start;
    uint32_t datalen;
    uint32_t size;
    int32_t balance;
    int32_t ndelta;
    uint32_t fneedupdate;
} PATCH_INFO;

typedef struct _tag_PART_DEVICE {
    const char* szName;
    const char* szDevice;
} PART_DEVICE;

constexpr int kMaxPatchInfo = 9;
extern PATCH_INFO gPatchInfo[kMaxPatchInfo];
extern PART_DEVICE gPartDevice[kMaxPatchInfo];
extern int32_t gnPatchInfo;
extern uint32_t gEraseBlockSize;

// Copies the board's plan template and device list into the working tables
// and sets gnPatchInfo and gszDevMtdPartition ("/dev/mtd5" junior, else
// "/dev/mtd7"). Everything after the copied rows is zero.
void UPDTISelectBoardTables(int fJunior);

const char* SzUPDTGetDeviceByName(const char* szName);
int GetIdxByName(const char* szName, const FIS_ENTRY* pEntries, int32_t nEntries);
int UPDTInitPatchInfo(const FIS_ENTRY* pEntries, int32_t nEntries);
int BlUPDTNeedResize(const PATCH_INFO* pInfo, int32_t nInfo);
int BlUPDTIsFixedPartition(const char* szPart);
int ErrUPDTAdjustPartitionSize(PATCH_INFO* pInfo, int32_t nInfo);

namespace velq::updater {

// A directory entry's name; it may fill all 16 bytes without a terminator.
std::string_view EntryName(const FIS_ENTRY& entry);

// The size of an image file of the package folder (gszUpdateDir, also the
// run's working directory); false when there is no such regular file.
bool ImageSize(const char* file, uint64_t* size);

// Completes one plan record from its directory entry and the package's image
// file (start, size, datalen, balance, ndelta, fneedupdate) and returns the
// erase blocks its data needs. szCaller names the operation in the log.
uint64_t CompletePlanRecord(PATCH_INFO& record, const FIS_ENTRY& entry, const char* szCaller);

// A count for a "%d" log field: saturated at INT32_MAX.
int32_t LogCount(uint64_t count);

// The resize of ErrUPDTAdjustPartitionSize. fCheckPlacement refuses a
// re-placed plan that leaves the flash or overlaps: on RedBoot flash the
// starts are where the partitions will lie; a flash disk that lays its
// partitions back to back by itself has no placement to check.
int AdjustPartitionSize(PATCH_INFO* pInfo, int32_t nInfo, bool fCheckPlacement);

}  // namespace velq::updater
