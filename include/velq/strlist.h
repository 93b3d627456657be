/* String list and string hash: single-block containers; string splitting
 * and colon escaping. */
#ifndef VELQ_STRLIST_H
#define VELQ_STRLIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VLIB_SZLIST_UNSORTED 0
#define VLIB_SZLIST_SORTED 0x1
#define VLIB_SZLIST_SORTED_CASE 0x10

typedef struct _tag_VLIB_SZLIST {
    int32_t nSize;   /* whole block in bytes */
    int32_t nItem;   /* number of items */
    int32_t nFree;   /* bytes between the item array and EndofFree */
    int32_t fMode;   /* sort mode */
    char *EndofFree; /* lowest byte used by stored strings */
    char *szEmpty;   /* the block's last byte, always 0 */
    char *pszItem[]; /* items, growing upward */
} VLIB_SZLIST, *PVLIB_SZLIST;

typedef struct _tag_VLIB_SZHASH_SLOT {
    char *szKey; /* absent: empty slot (value absent) or deleted */
    char *szValue;
} VLIB_SZHASH_SLOT;

typedef struct _tag_VLIB_SZHASH {
    int32_t cbData;            /* size of the string area */
    int32_t cbFree;            /* bytes of the string area not yet used */
    int32_t nSlot;             /* number of slots */
    int32_t nKey;              /* number of keys present */
    char *pNextFree;           /* first free byte of the string area */
    VLIB_SZHASH_SLOT rgSlot[]; /* followed by the string area */
} VLIB_SZHASH, *PVLIB_SZHASH;

PVLIB_SZLIST PslVLIBSzListAlloc(int cbSize);
void VLIBSzListFree(PVLIB_SZLIST pList);
void VLIBSzListRemoveAll(PVLIB_SZLIST pList);
int VLIBSzListPush(PVLIB_SZLIST *ppList, const char *sz);
int VLIBSzListInsert(PVLIB_SZLIST *ppList, int idx, const char *sz);
int VLIBSzListUnshift(PVLIB_SZLIST *ppList, const char *sz);
int VLIBSzListSet(PVLIB_SZLIST *ppList, int idx, const char *sz);
const char *SzVLIBSzListGet(PVLIB_SZLIST pList, int idx);
const char *SzVLIBSzListRemove(PVLIB_SZLIST pList, int idx);
const char *SzVLIBSzListPop(PVLIB_SZLIST pList);
const char *SzVLIBSzListShift(PVLIB_SZLIST pList);
int VLIBSzListFind(PVLIB_SZLIST pList, const char *sz);
int VLIBSzListFindCase(PVLIB_SZLIST pList, const char *sz);
void VLIBSzListSort(PVLIB_SZLIST pList, int mode);
void VLIBSzListCompact(PVLIB_SZLIST pList);
int VLIBSzListGetMode(PVLIB_SZLIST pList);
void VLIBSzListDump(PVLIB_SZLIST pList);

PVLIB_SZHASH PshVLIBSzHashAlloc(int cbData);
void VLIBSzHashFree(PVLIB_SZHASH pHash);
int VLIBSzHashSetValue(PVLIB_SZHASH *ppHash, const char *szKey, const char *szValue);
const char *SzVLIBSzHashGetValue(PVLIB_SZHASH pHash, const char *szKey);
const char *SzVLIBSzHashRemoveKey(PVLIB_SZHASH pHash, const char *szKey);
int VLIBSzHashEnumKey(PVLIB_SZHASH pHash, PVLIB_SZLIST *ppList);
void VLIBSzHashRemoveAll(PVLIB_SZHASH pHash);

int VLIBStrSep(const char *szText, const char *szDelim, PVLIB_SZLIST *ppList);
int VLIBStrSepNonEmpty(const char *szText, const char *szDelim, PVLIB_SZLIST *ppList);
int VLIBStrEncodeColon(const char *szIn, char *szOut, int cbOut);
int VLIBStrDecodeColon(const char *szIn, char *szOut, int cbOut);

#ifdef __cplusplus
}
#endif
#endif
