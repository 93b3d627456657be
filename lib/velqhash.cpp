// String hash: one malloc'd block holding the header, the slots (open
// addressing, linear probing) and the string area (stored upward).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "lib/velqcontainers.hpp"
#include "velq/errors.h"
#include "velq/strlist.h"

namespace velq::containers {

namespace {

// Keeps string keys and values in one calloc'd block: a header, nSlot slots, then a string area
// that StoreString fills upward from pNextFree while cbFree counts the bytes left. Lookups start
// at the slot HomeSlot picks and probe forward one slot at a time, wrapping at nSlot. Removing a
// key clears only szKey, so the slot keeps its value and still carries probe chains past it;
// string bytes come back only when MakeRoom rebuilds the block or HashRemoveAll resets it.
// HashSetValue may swap in a new block through its pointer-to-pointer argument, so callers must
// keep using the pointer it leaves behind.
constexpr int32_t kInitialSlots = 31;
constexpr int32_t kMinData = 512;
// Byte size of the header fields before rgSlot, so the slot array begins right after them.
constexpr uint64_t kHeader = offsetof(VLIB_SZHASH, rgSlot);
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

char* StringArea(PVLIB_SZHASH hash) { return reinterpret_cast<char*>(hash->rgSlot + hash->nSlot); }

// Only a slot with both pointers null ends a probe; a removed key leaves szValue set, so its slot
// is not empty.
bool IsEmpty(const VLIB_SZHASH_SLOT& slot) { return slot.szKey == nullptr && slot.szValue == nullptr; }

PVLIB_SZHASH AllocHash(int64_t nSlot, int64_t cbData) {
    // The header fields are int32_t, so larger counts cannot be recorded and are refused as out of
    // memory.
    if (nSlot > kInt32Max || cbData > kInt32Max) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    uint64_t size = kHeader + static_cast<uint64_t>(nSlot) * sizeof(VLIB_SZHASH_SLOT) + static_cast<uint64_t>(cbData);
    // The sum is done in 64 bits and then checked against size_t, which catches platforms where
    // size_t is narrower.
    if (size > std::numeric_limits<size_t>::max()) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // calloc zeroes the block, so every slot starts with both pointers null, that is, empty.
    auto* hash = static_cast<PVLIB_SZHASH>(std::calloc(1, static_cast<size_t>(size)));
    if (hash == nullptr) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    hash->cbData = static_cast<int32_t>(cbData);
    hash->cbFree = static_cast<int32_t>(cbData);
    hash->nSlot = static_cast<int32_t>(nSlot);
    hash->nKey = 0;
    // Must come after nSlot is set, since StringArea places the string area past the last slot.
    hash->pNextFree = StringArea(hash);
    return hash;
}

int32_t NextSlot(const VLIB_SZHASH* hash, int32_t i) { return i + 1 == hash->nSlot ? 0 : i + 1; }

// Lookup: the key's slot, or -1 when absent.
int32_t FindKey(const VLIB_SZHASH* hash, const char* key) {
    // The loop starts one past home and stops on returning to it, so each slot is checked at most
    // once; a full table with no match falls through to -1.
    int32_t home = HomeSlot(key, hash->nSlot);
    const VLIB_SZHASH_SLOT& first = hash->rgSlot[home];
    if (IsEmpty(first)) return -1;
    if (first.szKey != nullptr && std::strcmp(first.szKey, key) == 0) return home;
    for (int32_t i = NextSlot(hash, home); i != home; i = NextSlot(hash, i)) {
        const VLIB_SZHASH_SLOT& slot = hash->rgSlot[i];
        if (IsEmpty(slot)) return -1;
        if (slot.szKey != nullptr && std::strcmp(slot.szKey, key) == 0) return i;
    }
    return -1;
}

// Slot for insertion: the key's slot when present (found = true), else the
// first keyless slot met while probing, or the empty home slot. A deleted
// home slot is not reused. -1 when no slot is left.
int32_t FindInsertSlot(const VLIB_SZHASH* hash, const char* key, bool& found) {
    found = false;
    int32_t home = HomeSlot(key, hash->nSlot);
    const VLIB_SZHASH_SLOT& first = hash->rgSlot[home];
    if (IsEmpty(first)) return home;
    if (first.szKey != nullptr && std::strcmp(first.szKey, key) == 0) {
        found = true;
        return home;
    }
    int32_t keyless = -1;
    for (int32_t i = NextSlot(hash, home); i != home; i = NextSlot(hash, i)) {
        const VLIB_SZHASH_SLOT& slot = hash->rgSlot[i];
        if (slot.szKey == nullptr) {
            if (keyless < 0) keyless = i;
            // A fully empty slot ends the chain, since the key cannot lie beyond it; the first
            // keyless slot seen so far is then the answer.
            if (slot.szValue == nullptr) break;
            continue;
        }
        if (std::strcmp(slot.szKey, key) == 0) {
            found = true;
            return i;
        }
    }
    return keyless;
}

// Needs text.size() + 1 <= cbFree, which is not checked here; MakeRoom's test cb >= cbFree grows
// the area first. Storing "ab" uses 3 bytes.
char* StoreString(PVLIB_SZHASH hash, std::string_view text) {
    char* stored = hash->pNextFree;
    std::memcpy(stored, text.data(), text.size());
    stored[text.size()] = '\0';
    hash->pNextFree += text.size() + 1;
    hash->cbFree = static_cast<int32_t>(hash->cbFree - static_cast<int32_t>(text.size() + 1));
    return stored;
}

void StoreNewKey(PVLIB_SZHASH hash, int32_t slot, std::string_view key, std::string_view value) {
    hash->rgSlot[slot].szKey = StoreString(hash, key);
    hash->rgSlot[slot].szValue = StoreString(hash, value);
    ++hash->nKey;
}

// Makes room for cb more bytes: more slots when fewer than a tenth are free,
// a larger string area when cb does not fit. A new block replaces *ppHash and
// the old one goes to `retired` (the caller's strings may point into it).
bool MakeRoom(PVLIB_SZHASH* ppHash, int64_t cb, Block& retired) {
    PVLIB_SZHASH old = *ppHash;
    int64_t s = old->nSlot;
    int64_t k = old->nKey;
    // With s = 31 and k = 28, (31 - 28) / 31 is about 0.097, below 0.1, so the slot array grows.
    bool slotsShort = static_cast<double>(s - k) / static_cast<double>(s) < 0.1;
    bool bytesShort = cb >= old->cbFree;
    if (!slotsShort && !bytesShort) return true;

    // Growth sequence from the initial size: 31, then 119, then 471.
    int64_t nSlot = slotsShort ? 4 * s - 5 : s;
    int64_t perKey = k != 0 ? old->cbData / k : cb;
    // Example: cbData 512 with k = 28 gives perKey 18; with cb = 40 and 3 free slots the new area
    // is 512 + 3 * 18 + 40 = 606 bytes.
    int64_t cbData = bytesShort ? old->cbData + (s - k) * perKey + cb : old->cbData;
    PVLIB_SZHASH grown = AllocHash(nSlot, cbData);
    if (grown == nullptr) return false;
    // Only live keys are copied, so removed slots and the bytes of removed keys and replaced
    // values are dropped; keys in the old block are unique, so found is not needed.
    for (int32_t i = 0; i < old->nSlot; ++i) {
        const VLIB_SZHASH_SLOT& slot = old->rgSlot[i];
        if (slot.szKey == nullptr) continue;
        bool found = false;
        int32_t at = FindInsertSlot(grown, slot.szKey, found);
        StoreNewKey(grown, at, slot.szKey, slot.szValue);
    }
    retired.reset(old);
    *ppHash = grown;
    return true;
}

}  // namespace

// Adds the key's bytes as big-endian 4-byte words, zero-padding the last one, with 32-bit
// wraparound. For "AB" the single word is 0x41420000 = 1094844416, and 1094844416 % 31 = 25.
int32_t HomeSlot(const char* key, int32_t nSlot) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(key);
    size_t n = std::strlen(key);
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t word = 0;
        for (size_t j = 0; j < 4; ++j) {
            word <<= 8;
            if (i + j < n) word |= bytes[i + j];
        }
        sum += word;
    }
    return static_cast<int32_t>(sum % static_cast<uint32_t>(nSlot));
}

// Starts with 31 slots and at least 512 string bytes; smaller or negative requests are raised to
// 512.
PVLIB_SZHASH HashAlloc(int cbData) { return AllocHash(kInitialSlots, std::max<int64_t>(cbData, kMinData)); }

int HashSetValue(PVLIB_SZHASH* ppHash, const char* key, const char* value) {
    if (ppHash == nullptr || *ppHash == nullptr || key == nullptr || value == nullptr) return -1;
    std::string_view k(key);
    std::string_view v(value);
    // The 2 counts the two NULs; the check keeps every byte count below passed to MakeRoom within
    // int32_t.
    if (k.size() + v.size() + 2 > static_cast<size_t>(kInt32Max)) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    PVLIB_SZHASH hash = *ppHash;
    bool found = false;
    int32_t slot = FindInsertSlot(hash, key, found);
    Block retired;
    if (found) {
        char* old = hash->rgSlot[slot].szValue;
        if (std::strlen(old) >= v.size()) {
            // A value no longer than the stored one is overwritten in place; memmove is used
            // because value may point into this same block.
            std::memmove(old, v.data(), v.size() + 1);
            return slot;
        }
        // The old value's bytes stay in the string area, unused, until the block is rebuilt or
        // reset.
        if (!MakeRoom(ppHash, static_cast<int64_t>(v.size()) + 1, retired)) return -1;
        // A new block has a different slot count, so the slot index found in the old one is no
        // longer valid.
        if (*ppHash != hash) {
            hash = *ppHash;
            slot = FindInsertSlot(hash, key, found);
        }
        hash->rgSlot[slot].szValue = StoreString(hash, v);
        return slot;
    }
    if (!MakeRoom(ppHash, static_cast<int64_t>(k.size() + v.size()) + 2, retired)) return -1;
    if (*ppHash != hash) {
        hash = *ppHash;
        slot = FindInsertSlot(hash, key, found);
    }
    if (slot < 0) {
        // Unreachable while a tenth of the slots stays free; kept as a guard.
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    StoreNewKey(hash, slot, k, v);
    return slot;
}

const char* HashGetValue(PVLIB_SZHASH hash, const char* key) {
    if (hash == nullptr || key == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int32_t slot = FindKey(hash, key);
    return slot < 0 ? nullptr : hash->rgSlot[slot].szValue;
}

// Returns the value that is still stored in the block; it stays readable until the block is
// replaced, reset or freed.
const char* HashRemoveKey(PVLIB_SZHASH hash, const char* key) {
    if (hash == nullptr || key == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int32_t slot = FindKey(hash, key);
    if (slot < 0) return nullptr;
    // The value pointer is kept, so the slot still counts as occupied for probing and later
    // lookups pass over it.
    hash->rgSlot[slot].szKey = nullptr;
    --hash->nKey;
    return hash->rgSlot[slot].szValue;
}

// Returns the number of live keys in slot order. With ppList null it only counts; otherwise each
// key is appended at the list's end, and a null *ppList is rejected.
int HashEnumKey(PVLIB_SZHASH hash, PVLIB_SZLIST* ppList) {
    if (hash == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    int count = 0;
    for (int32_t i = 0; i < hash->nSlot; ++i) {
        const char* key = hash->rgSlot[i].szKey;
        if (key == nullptr) continue;
        ++count;
        if (ppList != nullptr) {
            if (*ppList == nullptr) {
                VLIBErrSet(ERR_BAD_PARAMETERS);
                return -1;
            }
            if (ListInsert(ppList, (*ppList)->nItem, key) < 0) return -1;
        }
    }
    return count;
}

void HashRemoveAll(PVLIB_SZHASH hash) {
    // Only keys are cleared, so each slot that held a value still counts as removed, not empty,
    // when probing.
    for (int32_t i = 0; i < hash->nSlot; ++i) hash->rgSlot[i].szKey = nullptr;
    hash->nKey = 0;
    hash->cbFree = hash->cbData;
    // Resetting pNextFree lets new strings overwrite the old bytes, so pointers returned earlier
    // no longer hold their strings.
    hash->pNextFree = StringArea(hash);
}

}  // namespace velq::containers

using namespace velq::containers;

extern "C" PVLIB_SZHASH PshVLIBSzHashAlloc(int cbData) { return HashAlloc(cbData); }

// Releases the whole block, including every string that HashGetValue or HashRemoveKey pointed
// into.
extern "C" void VLIBSzHashFree(PVLIB_SZHASH pHash) { std::free(pHash); }

extern "C" int VLIBSzHashSetValue(PVLIB_SZHASH* ppHash, const char* szKey, const char* szValue) {
    return HashSetValue(ppHash, szKey, szValue);
}

extern "C" const char* SzVLIBSzHashGetValue(PVLIB_SZHASH pHash, const char* szKey) {
    return HashGetValue(pHash, szKey);
}

extern "C" const char* SzVLIBSzHashRemoveKey(PVLIB_SZHASH pHash, const char* szKey) {
    return HashRemoveKey(pHash, szKey);
}

extern "C" int VLIBSzHashEnumKey(PVLIB_SZHASH pHash, PVLIB_SZLIST* ppList) { return HashEnumKey(pHash, ppList); }

extern "C" void VLIBSzHashRemoveAll(PVLIB_SZHASH pHash) {
    if (pHash == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return;
    }
    HashRemoveAll(pHash);
}
