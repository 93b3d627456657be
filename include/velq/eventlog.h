/* The appliance's event log: binary log files of bounded size, one per log
 * class, their settings file, and the reading side that renders events. */
#ifndef VELQ_EVENTLOG_H
#define VELQ_EVENTLOG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SZF_VELQ_LOG_CONF "/etc/velqlog.conf"

/* Event ids recorded by the account provisioning. */
#define VELQ_EVENT_GROUP_RENAMED 0x11800602u
#define VELQ_EVENT_USER_RENAMED 0x11800E02u

/* Records one event. Null arguments are stored empty, empty ones as one
 * blank. 0 when written, -1 otherwise. */
int VELQLogSet(int logClass, int level, unsigned int id, const char *szArg1, const char *szArg2, const char *szArg3,
               const char *szArg4);
/* Shrinks the log of the code's fixed path when it is larger than limit. */
int VELQLogChangeSize(int limit, int code);
/* Drops at least cbExcess bytes of the oldest records and rewrites the log
 * compactly. 0 or -1. */
int VELQLogShrink(int cbExcess, const char *szPath);
/* Appends one record under the size limit in force. 0 or -1. */
int VELQLogWrite(const char *szPath, int level, unsigned int id, const char *szArg1, const char *szArg2,
                 const char *szArg3, const char *szArg4);
/* Builds one record in a malloc'd block (*ppRecord, freed by the caller).
 * Its length, or 0 when memory ran out or the record would reach 64 KiB. */
int VELQLogMakeRecord(char **ppRecord, int level, unsigned int id, const char *szArg1, const char *szArg2,
                      const char *szArg3, const char *szArg4);
/* The user text of a record, in a process-wide 256-byte buffer. */
const char *VELQLogGetUserName(void);
/* One write(2); a failure is logged. Returns the result of the write. */
int VELQLogWriteByte(int fd, const void *pBuffer, int cbCount);

/* Reading side. szLang names the text folder ("enu" when null); it must be
 * a single path component. */

/* Text of an event: the events file's text for the id with @1..@4 filled
 * in. Without a text for the id: the id in hexadecimal followed by the
 * non-empty arguments. Returns the length + 1; the buffer (may be null with
 * size 0) is written only when the text fits; -1 on bad parameters. */
int VELQLogEventText(const char *szLang, unsigned int id, const char *szArg1, const char *szArg2, const char *szArg3,
                     const char *szArg4, char *szBuf, int cbBuf);
/* Text of a level ("Unknown" when the events file has none), same
 * conventions as VELQLogEventText. */
int VELQLogLevelText(const char *szLang, int level, char *szBuf, int cbBuf);
/* Prints every readable event of one log file, oldest first, one line
 * "level\tlevel text\ttime\tsource\tuser\tevent text\n" each. Returns the
 * number of events printed (0 for a missing or empty log), -1 on bad
 * parameters or a log that cannot be read. */
int VELQLogRenderFile(FILE *out, const char *szLang, const char *szLogPath);
/* Same for a log class, its file found as the writer finds it (settings
 * file key, else the default path); class 0 prints every class's log in
 * turn (1, 3, 5, 6, 7). */
int VELQLogRender(FILE *out, const char *szLang, int logClass);

#ifdef __cplusplus
}
#endif
#endif
