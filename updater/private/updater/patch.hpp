// Carrying out the plan on RedBoot flash: backup, write, verify, roll back.
#pragma once

#include <cstdint>
#include <span>

#include "updater/plan_check.hpp"

#include "velq/mtd.h"

int UPDTBackupOldPartition(const FIS_ENTRY* pEntries, int32_t nEntries);
int UPDTCopyFile(const char* szSrc, const char* szDst, uint64_t cbExpected, int32_t cbBuf);
int UPDTVerifyFile(const char* szFile, const char* szDevice, uint64_t cbExpected, int32_t cbBuf);
int UPDTDoPatch(const FIS_ENTRY* pEntries, int32_t nEntries);
int UPDTRollBack(const FIS_ENTRY* pEntries, int32_t nEntries);
int UPDTLockAll(int32_t fLock);
int UPDTUnlockAllPartition();
int UPDTLockAllPartition();
// Forgets what a write step did (the roll-back then restores every planned
// partition); part of resetting the run state.
void UPDTIResetWriteLedger();
// What a write step did, as a journal tells it after the process that did
// it is gone: the flash it erased or wrote, and the plan records given a new
// geometry or directory entry. UPDTRollBack then restores exactly these.
void UPDTIRestoreWriteLedger(std::span<const velq::updater::Extent> touched, std::span<const bool> geometrySet,
                             std::span<const bool> entryRewritten);
