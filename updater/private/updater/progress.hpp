// The run's user-visible records: the progress file, the message file and
// the update log.
#pragma once

#include <cstdint>

#define SZF_UPDATE_PROGRESS "/tmp/update.progress"
#define SZF_UPDATE_MESSAGE "/tmp/update.message"
#define SZF_UPDATE_LOG "/var/log/velqupdate.log"

// Writes "%c:%d:      " at the start of the progress file under its lock.
int UPDTSetProgress(char phase, int percent);
// 0, -1 (cannot open or create), -2 (lock not obtained), -3 (write failed).
int UPDTFileWriteLocked(const char* szPath, const char* szText, int wait);
void UPDTLogWrite(const char* szText);
// Sets "extramsg" in the message file ("%s=\"%s\"\n" lines). The rewrite
// reads the file it replaces, so anything but a regular file of this
// process's owner at the path (a link planted in /tmp) is replaced by a
// fresh empty file first: nothing is read through a link and copied out.
// The key/value writer's result.
int UPDTSetExtraMessage(const char* szText);
void UPDTLogTruncate();
