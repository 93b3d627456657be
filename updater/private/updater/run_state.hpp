// The run state: process-wide variables set by the update run and the
// package analysis, read by the later steps.
#pragma once

#include <cstdint>

// Set by the update run.
extern char gszVolume[32];
extern char gszUpdateDir[256];
extern char gszDevMtdPartition[16];
extern int32_t gGroupUpdate;
extern int32_t gJunior;
extern int32_t gServicesStopped;
extern int32_t gMtdDriverBuffer;  // starts at 1; the analysis may clear it

// Set by the package analysis.
extern int32_t gSkipVersionCheck;
extern int32_t gRemoveRcAtalk;
extern int32_t gRemovePapdConf;
extern int32_t gAddFTPAccounts;
extern int32_t gRemoveProfile;
extern int32_t gRemoveJumboFrameScript;
extern int32_t gSaveWriteableConfig;
extern int32_t gRecoverFISDir;
extern int32_t gLowerJumboMTU;
extern int32_t gUpdateFTPPortRange;
extern int32_t gPhotoDBUpdate;  // bit 1 (value 1): photo tables, bit 2 (value 2): video tables
extern int32_t gDropMediaServerDB;
extern int32_t gUpdateRsyncdConf;

// Puts every variable back to its initial value (a run starts from it;
// tests call it between cases).
void UPDTIResetRunState();
