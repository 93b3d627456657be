/* Key/value files, the line reader they rest on, and line operations. */
#ifndef VELQ_FILE_H
#define VELQ_FILE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SZF_VELQ_INFO "/etc/velqinfo.conf"
#define SZF_VELQ_INFO_DEFAULT "/etc.defaults/velqinfo.conf"

/* Flag bit of VLIBFileGetKeyValue: the last matching line with a value wins. */
#define VLIB_KEYVALUE_LAST 0x1

int VLIBFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags);
int VLIBFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue, const char *szFormat);
int VLIBFileRemoveKey(const char *szPath, const char *szKey);
/* Appends the text and a newline, synced to disk: 0 or -1. */
int VLIBFileAppendLine(const char *szPath, const char *szText);
/* Empties the file, synced to disk; a file that cannot be opened is left. */
void VLIBFileTruncate(const char *szPath);

int VLIBStrTrimSpace(char *szText, char *szOut);
char *VLIBStrTok(char **pszCursor, const char *szDelim);
int VLIBILineIsKey(char *szLine, const char *szKey);
/* Next line of the stream in the process-wide buffer (not NUL-terminated);
 * *pcbLine receives its length, LF included. NULL at end of file. */
char *VLIBIFileReadLine(FILE *fp, size_t *pcbLine);
void *VELQReallocf(void *p, size_t cbSize);
/* rename(2), the folder of szTo then synced; the result is the rename's. */
int VLIBSysRename(const char *szFrom, const char *szTo);
int VLIBSysUnlink(const char *szPath);

/* Match flags of the line operations. */
#define OP_FIND_LAST 0x1
#define OP_FIND_PREFIX 0x2
#define OP_FIND_SUFFIX 0x4
#define OP_ADD_AFTER 0x200
#define OP_CASELESS 0x400

int VLIBFileGetLine(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags);
int VLIBFileSetLine(const char *szPath, const char *szKey, const char *szNewLine, int flags);
int VLIBFileAddLine(const char *szPath, const char *szKey, const char *szNewLine, int flags);
int VLIBFileReplaceSubStr(const char *szPath, const char *szOld, const char *szNew);
int VLIBILineMatch(const char *szLine, const char *szKey, int flags);

#ifdef __cplusplus
}
#endif
#endif
