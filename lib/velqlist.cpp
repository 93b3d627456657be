// String list: one malloc'd block holding the header, the item pointers
// (growing upward) and the strings (stored downward from the block's end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "lib/velqcontainers.hpp"
#include "velq/errors.h"
#include "velq/strlist.h"
#include "velq/unicode.h"

namespace velq::containers {

namespace {

constexpr int32_t kMinListSize = 512;
constexpr int64_t kHeader = static_cast<int64_t>(offsetof(VLIB_SZLIST, pszItem));
constexpr int64_t kSlot = static_cast<int64_t>(sizeof(char*));
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

char* Base(PVLIB_SZLIST list) { return reinterpret_cast<char*>(list); }

// The block's last byte belongs to the empty placeholder alone: strings are
// stored below it, so that an empty string stored as an item never shares the
// placeholder's address and is never taken for one.
char* StringAreaEnd(PVLIB_SZLIST list) { return list->szEmpty; }
constexpr int64_t kPlaceholderByte = 1;

bool IsPlaceholder(const VLIB_SZLIST* list, int32_t idx) { return list->pszItem[idx] == list->szEmpty; }

bool SortsBytes(int32_t mode) { return (mode & VLIB_SZLIST_SORTED) != 0; }
bool SortsCaseless(int32_t mode) { return !SortsBytes(mode) && (mode & VLIB_SZLIST_SORTED_CASE) != 0; }

int Compare(int32_t mode, const char* a, const char* b) {
    if (SortsCaseless(mode)) return CompareCaseless(a, b);
    return std::strcmp(a, b);
}

// Sorted place of a string: the index of an equal item (the new one goes
// before it), else the insertion point.
int32_t SortedPlace(const VLIB_SZLIST* list, const char* sz) {
    int32_t lo = 0;
    int32_t hi = list->nItem - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = Compare(list->fMode, sz, list->pszItem[mid]);
        if (c == 0) return mid;
        if (c < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

int32_t BinaryFind(const VLIB_SZLIST* list, const char* sz) {
    int32_t at = SortedPlace(list, sz);
    if (at < list->nItem && Compare(list->fMode, sz, list->pszItem[at]) == 0) return at;
    return -1;
}

void SortItems(PVLIB_SZLIST list, bool caseless) {
    // A merge sort: stays within bounds whatever the comparison answers.
    std::stable_sort(list->pszItem, list->pszItem + list->nItem, [caseless](const char* a, const char* b) {
        return (caseless ? CompareCaseless(a, b) : std::strcmp(a, b)) < 0;
    });
}

// Copies the list into a block of at least twice its size in which `need`
// bytes are free. The old block is handed to `retired` so that a string the
// caller passed from inside it stays readable until the operation ends.
bool Grow(PVLIB_SZLIST* ppList, int64_t need, Block& retired) {
    PVLIB_SZLIST old = *ppList;
    int64_t live = old->nItem * kSlot;
    for (int32_t i = 0; i < old->nItem; ++i) {
        if (!IsPlaceholder(old, i)) live += static_cast<int64_t>(std::strlen(old->pszItem[i])) + 1;
    }
    int64_t size = old->nSize;
    do {
        size *= 2;
        if (size > kInt32Max) {
            VLIBErrSet(ERR_OUT_OF_MEMORY);
            return false;
        }
    } while (size - kHeader - kPlaceholderByte - live < need);

    auto* grown = static_cast<PVLIB_SZLIST>(std::malloc(static_cast<size_t>(size)));
    if (grown == nullptr) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return false;
    }
    grown->nSize = static_cast<int32_t>(size);
    grown->nItem = old->nItem;
    grown->fMode = old->fMode;
    grown->szEmpty = Base(grown) + size - 1;
    *grown->szEmpty = '\0';
    char* end = StringAreaEnd(grown);
    for (int32_t i = 0; i < old->nItem; ++i) {
        if (IsPlaceholder(old, i)) {
            grown->pszItem[i] = grown->szEmpty;
            continue;
        }
        size_t cb = std::strlen(old->pszItem[i]) + 1;
        end -= cb;
        std::memcpy(end, old->pszItem[i], cb);
        grown->pszItem[i] = end;
    }
    grown->EndofFree = end;
    grown->nFree = static_cast<int32_t>(end - reinterpret_cast<char*>(grown->pszItem + grown->nItem));
    retired.reset(old);
    *ppList = grown;
    return true;
}

// Stores a string below EndofFree; the caller has made room for it.
char* StoreString(PVLIB_SZLIST list, const char* sz, size_t cb) {
    list->EndofFree -= cb;
    std::memcpy(list->EndofFree, sz, cb);
    return list->EndofFree;
}

}  // namespace

int CompareCaseless(const char* a, const char* b) {
    // A string the collator cannot take (invalid UTF-8) falls back to byte
    // order, so that sorting and searching stay deterministic; the failed
    // comparison leaves no trace in the last-error cell.
    unsigned int saved = VLIBErrGet();
    int c = VLIBUnicodeUTF8StrCaseCmp(a, b);
    if (c >= -1) return c;
    VLIBErrSet(saved);
    return std::strcmp(a, b);
}

PVLIB_SZLIST ListAlloc(int cbSize) {
    int32_t size = std::max<int32_t>(cbSize, kMinListSize);
    auto* list = static_cast<PVLIB_SZLIST>(std::malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->nSize = size;
    list->fMode = VLIB_SZLIST_UNSORTED;
    list->szEmpty = Base(list) + size - 1;
    *list->szEmpty = '\0';
    ListRemoveAll(list);
    return list;
}

void ListRemoveAll(PVLIB_SZLIST list) {
    list->nItem = 0;
    list->EndofFree = StringAreaEnd(list);
    list->nFree = static_cast<int32_t>(list->nSize - kHeader - kPlaceholderByte);
    *list->szEmpty = '\0';
}

int ListInsert(PVLIB_SZLIST* ppList, int idx, const char* sz) {
    if (ppList == nullptr || *ppList == nullptr || sz == nullptr || idx < 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    PVLIB_SZLIST list = *ppList;
    int32_t at = idx;
    if (SortsBytes(list->fMode) || SortsCaseless(list->fMode)) at = SortedPlace(list, sz);

    size_t cb = std::strlen(sz) + 1;
    int64_t missing = at > list->nItem ? static_cast<int64_t>(at) - list->nItem : 0;
    if (cb > static_cast<size_t>(kInt32Max)) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int64_t need = static_cast<int64_t>(cb) + kSlot * (1 + missing);
    Block retired;
    if (list->nFree < need) {
        if (need > kInt32Max || !Grow(ppList, need, retired)) {
            VLIBErrSet(ERR_OUT_OF_MEMORY);
            return -1;
        }
        list = *ppList;
    }
    char* stored = StoreString(list, sz, cb);
    if (at < list->nItem) {
        std::memmove(list->pszItem + at + 1, list->pszItem + at, static_cast<size_t>(list->nItem - at) * sizeof(char*));
        ++list->nItem;
    } else {
        std::fill(list->pszItem + list->nItem, list->pszItem + at, list->szEmpty);
        list->nItem = at + 1;
    }
    list->pszItem[at] = stored;
    list->nFree = static_cast<int32_t>(list->nFree - need);
    return at;
}

int ListSet(PVLIB_SZLIST* ppList, int idx, const char* sz) {
    if (ppList == nullptr || *ppList == nullptr || sz == nullptr || idx < 0 || idx >= (*ppList)->nItem) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    PVLIB_SZLIST list = *ppList;
    size_t cb = std::strlen(sz) + 1;
    Block retired;
    // A placeholder's byte is shared by all placeholders: an item set there
    // gets a string of its own, even an empty one.
    if (!IsPlaceholder(list, idx) && cb <= std::strlen(list->pszItem[idx]) + 1) {
        std::memmove(list->pszItem[idx], sz, cb);
    } else {
        if (cb > static_cast<size_t>(kInt32Max)) {
            VLIBErrSet(ERR_OUT_OF_MEMORY);
            return -1;
        }
        int64_t need = static_cast<int64_t>(cb);
        if (list->nFree < need) {
            if (!Grow(ppList, need, retired)) return -1;
            list = *ppList;
        }
        list->pszItem[idx] = StoreString(list, sz, cb);
        list->nFree = static_cast<int32_t>(list->nFree - need);
    }
    // The stored copy, not the argument: the argument may have been
    // overwritten when it pointed into the list.
    const char* stored = list->pszItem[idx];
    if (SortsBytes(list->fMode)) {
        SortItems(list, false);
        return ListFind(list, stored);
    }
    if (SortsCaseless(list->fMode)) {
        SortItems(list, true);
        return ListFindCase(list, stored);
    }
    return idx;
}

const char* ListRemove(PVLIB_SZLIST list, int idx) {
    if (list == nullptr || list->nItem == 0 || idx < 0 || idx >= list->nItem) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const char* removed = list->pszItem[idx];
    std::memmove(list->pszItem + idx, list->pszItem + idx + 1,
                 static_cast<size_t>(list->nItem - idx - 1) * sizeof(char*));
    --list->nItem;
    list->nFree = static_cast<int32_t>(list->nFree + kSlot);
    return removed;
}

namespace {

// Binary search in a list sorted the same way, refusal of a list sorted the
// other way, else a scan from the start that skips placeholders.
int Search(PVLIB_SZLIST list, const char* sz, bool caseless) {
    if (list == nullptr || sz == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool sameOrder = caseless ? SortsCaseless(list->fMode) : SortsBytes(list->fMode);
    bool otherOrder = caseless ? SortsBytes(list->fMode) : SortsCaseless(list->fMode);
    if (sameOrder) return BinaryFind(list, sz);
    if (otherOrder) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    for (int32_t i = 0; i < list->nItem; ++i) {
        if (IsPlaceholder(list, i)) continue;
        if ((caseless ? CompareCaseless(list->pszItem[i], sz) : std::strcmp(list->pszItem[i], sz)) == 0) return i;
    }
    return -1;
}

}  // namespace

int ListFind(PVLIB_SZLIST list, const char* sz) { return Search(list, sz, false); }

int ListFindCase(PVLIB_SZLIST list, const char* sz) { return Search(list, sz, true); }

void ListCompact(PVLIB_SZLIST list) {
    char** end = std::remove(list->pszItem, list->pszItem + list->nItem, list->szEmpty);
    auto removed = static_cast<int32_t>(list->pszItem + list->nItem - end);
    list->nItem -= removed;
    list->nFree = static_cast<int32_t>(list->nFree + removed * kSlot);
}

void ListSort(PVLIB_SZLIST list, int mode) {
    bool unsorted = !SortsBytes(list->fMode) && !SortsCaseless(list->fMode);
    if (unsorted && (SortsBytes(mode) || SortsCaseless(mode))) {
        ListCompact(list);
        SortItems(list, SortsCaseless(mode));
    }
    list->fMode = mode;
}

}  // namespace velq::containers

using namespace velq::containers;

extern "C" PVLIB_SZLIST PslVLIBSzListAlloc(int cbSize) { return ListAlloc(cbSize); }

extern "C" void VLIBSzListFree(PVLIB_SZLIST pList) { std::free(pList); }

extern "C" void VLIBSzListRemoveAll(PVLIB_SZLIST pList) {
    if (pList == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return;
    }
    ListRemoveAll(pList);
}

extern "C" int VLIBSzListPush(PVLIB_SZLIST* ppList, const char* sz) {
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return ListInsert(ppList, (*ppList)->nItem, sz);
}

extern "C" int VLIBSzListInsert(PVLIB_SZLIST* ppList, int idx, const char* sz) { return ListInsert(ppList, idx, sz); }

extern "C" int VLIBSzListUnshift(PVLIB_SZLIST* ppList, const char* sz) { return ListInsert(ppList, 0, sz); }

extern "C" int VLIBSzListSet(PVLIB_SZLIST* ppList, int idx, const char* sz) { return ListSet(ppList, idx, sz); }

extern "C" const char* SzVLIBSzListGet(PVLIB_SZLIST pList, int idx) {
    if (pList == nullptr || idx < 0 || idx >= pList->nItem) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return pList->pszItem[idx];
}

extern "C" const char* SzVLIBSzListRemove(PVLIB_SZLIST pList, int idx) { return ListRemove(pList, idx); }

extern "C" const char* SzVLIBSzListPop(PVLIB_SZLIST pList) {
    return ListRemove(pList, pList != nullptr ? pList->nItem - 1 : -1);
}

extern "C" const char* SzVLIBSzListShift(PVLIB_SZLIST pList) { return ListRemove(pList, 0); }

extern "C" int VLIBSzListFind(PVLIB_SZLIST pList, const char* sz) { return ListFind(pList, sz); }

extern "C" int VLIBSzListFindCase(PVLIB_SZLIST pList, const char* sz) { return ListFindCase(pList, sz); }

extern "C" void VLIBSzListSort(PVLIB_SZLIST pList, int mode) {
    if (pList == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return;
    }
    ListSort(pList, mode);
}

extern "C" void VLIBSzListCompact(PVLIB_SZLIST pList) {
    if (pList == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return;
    }
    ListCompact(pList);
}

extern "C" int VLIBSzListGetMode(PVLIB_SZLIST pList) {
    if (pList == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return pList->fMode;
}

extern "C" void VLIBSzListDump(PVLIB_SZLIST pList) {
    if (pList == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return;
    }
    std::printf("%p start address \n", static_cast<void*>(pList));
    for (int32_t i = 0; i < pList->nItem; ++i) {
        std::printf("%p ,%p pszItem[%i]=%s\n", static_cast<void*>(&pList->pszItem[i]),
                    static_cast<void*>(pList->pszItem[i]), i, pList->pszItem[i]);
    }
    std::printf("nSize =%i \t nItem =%i \t nFree =%i \t fMode =%i \t EndofFree=%p\n", pList->nSize, pList->nItem,
                pList->nFree, pList->fMode, static_cast<void*>(pList->EndofFree));
}
