// The flash partition plan: which partition receives which image, where,
// with which size.
#pragma once

#include <cstdint>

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
