// The flash update of boards whose flash is an M-Systems flash disk: the
// partition table comes from the disk's driver, a size change re-creates
// every partition, images are copied with /bin/dd.
#pragma once

#include <cstdint>
#include <span>

#include "velq/mtd.h"

// The whole flash update and configuration migration of such a board: 0 or
// the run's exit status 15, 17, 18, 19 or 20. Moves the phase letter behind
// pcPhase through 'P', 'C' and 'R'.
int UPDTMSysUpdate(char* pcPhase);
// Fills eight directory entries (names from the plan records, sizes and data
// lengths from the driver, partitions back to back from 0): 8 or -1.
int UPDTMSysGetPartitionInfo(FIS_ENTRY* pEntries);
// Completes gPatchInfo with record i from entry i: 0 or -1.
int UPDTMSysInitPatchInfo(const FIS_ENTRY* pEntries, int32_t nEntries);
// Formats the disk and creates its eight partitions: 0 or -1.
int UPDTMSysFormat(const MSYS_PART_PLAN* pPlan, int32_t nPlan);
// Writes the plan, re-partitioning first when an image does not fit; sets
// *pfRepartitioned to 1 once the disk was formatted. 0 or -1.
int UPDTMSysDoPatch(const FIS_ENTRY* pEntries, int32_t nEntries, int32_t* pfRepartitioned);
// Writes the partitions back from the backup, after formatting the disk back
// to the old sizes when it was re-partitioned (every partition then; else
// those the write step started to write, or all when it did not run).
// Retries each copy and the format; 0, or -1 when anything was not restored.
int UPDTMSysRollBack(const FIS_ENTRY* pEntries, int32_t nEntries, int32_t fRepartitioned);
// Forgets what a write step did; part of resetting the run state.
void UPDTMSysResetWriteLedger();
// What a write step started, as a journal tells it after the process that
// did it is gone; UPDTMSysRollBack then restores those partitions.
void UPDTMSysRestoreWriteLedger(std::span<const bool> started);
