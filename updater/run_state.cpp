/*
 * Holds the state the run's steps share as globals: names in fixed buffers and flags the steps
 * read and set. UPDTIResetRunState returns each to its start value and clears both write ledgers,
 * so a run begins the same way even after an earlier one in the same process ended midway.
 */
#include "updater/run_state.hpp"

#include <cstring>

#include "updater/msys.hpp"
#include "updater/patch.hpp"

char gszVolume[32];
char gszUpdateDir[256];
char gszDevMtdPartition[16];
int32_t gGroupUpdate;
int32_t gJunior;
int32_t gServicesStopped;
// The one flag that starts at 1; the reset sets it back to 1, not 0.
int32_t gMtdDriverBuffer = 1;

int32_t gSkipVersionCheck;
int32_t gRemoveRcAtalk;
int32_t gRemovePapdConf;
int32_t gAddFTPAccounts;
int32_t gRemoveProfile;
int32_t gRemoveJumboFrameScript;
int32_t gSaveWriteableConfig;
int32_t gRecoverFISDir;
int32_t gLowerJumboMTU;
int32_t gUpdateFTPPortRange;
int32_t gPhotoDBUpdate;
int32_t gDropMediaServerDB;
int32_t gUpdateRsyncdConf;

void UPDTIResetRunState() {
    std::memset(gszVolume, 0, sizeof gszVolume);
    std::memset(gszUpdateDir, 0, sizeof gszUpdateDir);
    std::memset(gszDevMtdPartition, 0, sizeof gszDevMtdPartition);
    gGroupUpdate = gJunior = gServicesStopped = 0;
    gMtdDriverBuffer = 1;
    gSkipVersionCheck = gRemoveRcAtalk = gRemovePapdConf = gAddFTPAccounts = 0;
    gRemoveProfile = gRemoveJumboFrameScript = gSaveWriteableConfig = 0;
    gRecoverFISDir = gLowerJumboMTU = gUpdateFTPPortRange = 0;
    gPhotoDBUpdate = gDropMediaServerDB = gUpdateRsyncdConf = 0;
    UPDTIResetWriteLedger();
    UPDTMSysResetWriteLedger();
}
