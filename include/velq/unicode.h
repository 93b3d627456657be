/* Unicode helpers: upper-casing, caseless collation, code points, code
 * pages. Buffer-filling calls follow the length query convention. */
#ifndef VELQ_UNICODE_H
#define VELQ_UNICODE_H

#ifdef __cplusplus
extern "C" {
#endif

#define VLIB_CODEPAGE_SMB 1
#define VLIB_CODEPAGE_APPLE 4
#define VLIB_CODEPAGE_MEDIA 32
#define VLIB_CODEPAGE_UTF8 0
#define VLIB_CODEPAGE_UTF16 33

int VLIBUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst);
int VLIBUnicodeUTF8StrCaseCmp(const char *szA, const char *szB);
int VLIBUnicodeOpenCollator(void);
int VLIBUnicodeCloseCollator(void);
int VLIBUnicodeResetCollator(void);
int VLIBUnicodeUTF8StrCountChar(const char *szSrc);
int VLIBUnicodeCodepageGet(int kind, int *pIndex);
int VLIBUnicodeStrUTF8ToCP(int idx, const char *szSrc, char *szDst, int cbDst);
int VLIBUnicodeStrCPToUTF8(int idx, const char *szSrc, char *szDst, int cbDst);
/* Source: UTF-16 ended by a zero code unit (two zero bytes at an even
 * offset), big-endian unless it starts with a byte order mark. Index 33 of
 * VLIBUnicodeStrCPToUTF8 reads its source the same way. */
int VLIBUnicodeStrUTF16ToUTF8(const char *szSrc, char *szDst, int cbDst);
char *VLIBUnicodeUTF8StrCharPos(const char *sz, int nChars);

#ifdef __cplusplus
}
#endif
#endif
