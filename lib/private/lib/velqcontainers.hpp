// C++ side of the string list and string hash, shared by the containers,
// the splitters and the section reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/malloc_owner.hpp"
#include "velq/strlist.h"

namespace velq::containers {

// Owner of a malloc'd container block (or any malloc'd buffer).
using Block = base::MallocPtr<void>;

// malloc'd copy of a string owned by `owner`; nullptr with
// ERR_OUT_OF_MEMORY when the allocation fails.
char* CopyString(const char* text, Block& owner);

int EncodeColon(std::string_view in, char* out, int cbOut);
int DecodeColon(std::string_view in, char* out, int cbOut);

// Caseless Unicode order; strings the collator refuses fall back to byte
// order without touching the last-error cell.
int CompareCaseless(const char* a, const char* b);

PVLIB_SZLIST ListAlloc(int cbSize);
void ListRemoveAll(PVLIB_SZLIST list);
int ListInsert(PVLIB_SZLIST* ppList, int idx, const char* sz);
int ListSet(PVLIB_SZLIST* ppList, int idx, const char* sz);
const char* ListRemove(PVLIB_SZLIST list, int idx);
int ListFind(PVLIB_SZLIST list, const char* sz);
int ListFindCase(PVLIB_SZLIST list, const char* sz);
void ListCompact(PVLIB_SZLIST list);
void ListSort(PVLIB_SZLIST list, int mode);

// Home slot of a key: its bytes summed as big-endian 32-bit words (the last
// one padded with zero bytes), modulo the slot count.
int32_t HomeSlot(const char* key, int32_t nSlot);
PVLIB_SZHASH HashAlloc(int cbData);
int HashSetValue(PVLIB_SZHASH* ppHash, const char* key, const char* value);
const char* HashGetValue(PVLIB_SZHASH hash, const char* key);
const char* HashRemoveKey(PVLIB_SZHASH hash, const char* key);
int HashEnumKey(PVLIB_SZHASH hash, PVLIB_SZLIST* ppList);
void HashRemoveAll(PVLIB_SZHASH hash);

}  // namespace velq::containers
