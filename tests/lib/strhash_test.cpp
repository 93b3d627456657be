/*
 * Exercises an open-addressing string hash whose slot array and string area share one block, with
 * the strings starting right after the last slot. A key's home slot is the sum of its big-endian
 * 4-byte words modulo the slot count; collisions probe forward and wrap, and removal leaves a
 * keyless slot that lookups pass over and inserts do not reuse. New strings come from the free end
 * of the area, and a shorter value overwrites the old one in place. Growth copies only live pairs
 * into a larger block, either with four times the slots minus five or with the area enlarged by
 * the free slots times the average pair size.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "velq/errors.h"
#include "velq/strlist.h"

namespace {

// The string area begins right after rgSlot[nSlot - 1] in the same block, so its start moves
// whenever the slot count changes.
char* StringArea(PVLIB_SZHASH hash) { return reinterpret_cast<char*>(hash->rgSlot + hash->nSlot); }

// Every key is findable from its home slot, the key count equals the used
// slots, and the string area accounting adds up.
void ExpectConsistent(PVLIB_SZHASH hash) {
    // A slot counts as used only when it has a key; deleted slots keep a value pointer but no key.
    int used = 0;
    for (int i = 0; i < hash->nSlot; ++i) {
        const char* key = hash->rgSlot[i].szKey;
        if (key == nullptr) continue;
        ++used;
        EXPECT_EQ(SzVLIBSzHashGetValue(hash, key), hash->rgSlot[i].szValue) << key;
    }
    EXPECT_EQ(used, hash->nKey);
    // Free bytes run from pNextFree to the end of the area, so the two ends must meet exactly.
    EXPECT_EQ(hash->pNextFree + hash->cbFree, StringArea(hash) + hash->cbData);
    EXPECT_GE(hash->cbFree, 0);
}

class HashTest : public ::testing::Test {
protected:
    // Frees whatever block hash_ points to at the end, since growth during Set may have replaced
    // the first one.
    void TearDown() override { VLIBSzHashFree(hash_); }
    // Returns the slot the key was stored in, or -1 on failure; passing &hash_ lets growth install
    // a new block.
    int Set(const std::string& key, const std::string& value) {
        return VLIBSzHashSetValue(&hash_, key.c_str(), value.c_str());
    }
    const char* Get(const std::string& key) { return SzVLIBSzHashGetValue(hash_, key.c_str()); }

    // Each test starts from an allocation with a requested size of 0, which gives 31 slots and 512
    // bytes.
    PVLIB_SZHASH hash_ = PshVLIBSzHashAlloc(0);
};

TEST(HashAllocTest, StartsWith31SlotsAndAtLeast512Bytes) {
    // Negative, zero and small requests all get the 512-byte minimum; only the 4000 request below
    // is kept as given.
    for (int size : {-1, 0, 100, 512}) {
        PVLIB_SZHASH hash = PshVLIBSzHashAlloc(size);
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(hash->nSlot, 31);
        EXPECT_EQ(hash->cbData, 512);
        EXPECT_EQ(hash->cbFree, 512);
        EXPECT_EQ(hash->nKey, 0);
        EXPECT_EQ(hash->pNextFree, StringArea(hash));
        for (int i = 0; i < hash->nSlot; ++i) {
            EXPECT_EQ(hash->rgSlot[i].szKey, nullptr);
            EXPECT_EQ(hash->rgSlot[i].szValue, nullptr);
        }
        VLIBSzHashFree(hash);
    }
    PVLIB_SZHASH large = PshVLIBSzHashAlloc(4000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->cbData, 4000);
    VLIBSzHashFree(large);
}

struct HomeCase {
    const char* name;
    std::string key;
    int slot;  // home slot in 31 slots, worked out by hand from the big-endian words
};

// Prints a case by its name, since keys such as the 0xFF bytes are unreadable in test output.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class HomeSlotTest : public HashTest, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(HomeSlotTest, LandsInItsHomeSlotOnAnEmptyHash) { EXPECT_EQ(Set(GetParam().key, "v"), GetParam().slot); }

INSTANTIATE_TEST_SUITE_P(Keys, HomeSlotTest,
                         ::testing::ValuesIn(std::vector<HomeCase>{
                             // 0x61626300 % 31
                             {.name = "Abc", .key = "abc", .slot = 29},
                             {.name = "Empty", .key = "", .slot = 0},
                             // 0x61626364 % 31
                             {.name = "OneWord", .key = "abcd", .slot = 5},
                             // (0x61626364 + 0x65000000) % 31
                             {.name = "PaddedTail", .key = "abcde", .slot = 9},
                             // (0xFFFFFFFF + 0xFFFFFFFF) mod 2^32 = 0xFFFFFFFE, % 31
                             {.name = "SumWraps", .key = "\xff\xff\xff\xff\xff\xff\xff\xff", .slot = 2},
                         }),
                         [](const auto& info) { return info.param.name; });

// "abcdefgh" and "efghabcd" have the same words, so the same home slot.
TEST_F(HashTest, CollisionChainSurvivesARemoval) {
    int first = Set("abcdefgh", "1");
    int second = Set("efghabcd", "2");
    ASSERT_GE(first, 0);
    // Both keys have the same home slot, so linear probing puts the second one slot further on,
    // wrapping at 31.
    EXPECT_EQ(second, (first + 1) % 31);

    EXPECT_STREQ(SzVLIBSzHashRemoveKey(hash_, "abcdefgh"), "1");
    EXPECT_EQ(hash_->rgSlot[first].szKey, nullptr);
    EXPECT_NE(hash_->rgSlot[first].szValue, nullptr) << "a deleted slot keeps its value pointer";
    EXPECT_EQ(Get("abcdefgh"), nullptr);
    // Still found, because the probe passes over the keyless but valued slot instead of stopping
    // there.
    EXPECT_STREQ(Get("efghabcd"), "2");

    // The deleted home slot is not reused: the next keyless slot of the probe is.
    EXPECT_EQ(Set("abcdefgh", "3"), (first + 2) % 31);
    EXPECT_STREQ(Get("abcdefgh"), "3");
    ExpectConsistent(hash_);
}

TEST_F(HashTest, ProbeWrapsFromTheLastSlot) {
    // One-byte keys b: the word is b << 24; 29 and 60 give home slot 30.
    const std::string first(1, static_cast<char>(29));
    const std::string second(1, static_cast<char>(60));
    EXPECT_EQ(Set(first, "x"), 30);
    // Slot 30 is taken, so the probe wraps to slot 0.
    EXPECT_EQ(Set(second, "y"), 0);
    EXPECT_STREQ(Get(second), "y");
    EXPECT_STREQ(SzVLIBSzHashRemoveKey(hash_, first.c_str()), "x");
    // Removing the key in slot 30 must not break the wrapped chain; the second key is still found
    // in slot 0.
    EXPECT_STREQ(Get(second), "y");
    ExpectConsistent(hash_);
}

TEST_F(HashTest, ShorterValueReusesTheOldBytes) {
    int slot = Set("key", "a long value");
    const char* before = hash_->rgSlot[slot].szValue;
    int32_t freeBefore = hash_->cbFree;
    // "short" fits in the bytes of "a long value", so it is written over them and no free bytes
    // are spent.
    EXPECT_EQ(Set("key", "short"), slot);
    EXPECT_EQ(hash_->rgSlot[slot].szValue, before);
    EXPECT_EQ(hash_->cbFree, freeBefore);
    EXPECT_STREQ(Get("key"), "short");

    EXPECT_EQ(Set("key", "a much longer value"), slot);
    EXPECT_NE(hash_->rgSlot[slot].szValue, before);
    // "a much longer value" needs 20 bytes with its NUL, taken from the free end; the key is not
    // copied again, and the old 13 bytes stay unused until growth.
    EXPECT_EQ(hash_->cbFree, freeBefore - 20);
    EXPECT_EQ(hash_->nKey, 1);
    ExpectConsistent(hash_);
}

TEST_F(HashTest, SlotsQuadrupleWhenFewerThanATenthAreFree) {
    for (int i = 0; i < 28; ++i) ASSERT_GE(Set("key" + std::to_string(i), "v"), 0);
    // After 28 keys the table still has 31 slots; the 29th store grows it to 4 * 31 - 5 = 119.
    EXPECT_EQ(hash_->nSlot, 31);
    ASSERT_GE(Set("key28", "v"), 0);
    EXPECT_EQ(hash_->nSlot, 119);
    EXPECT_EQ(hash_->nKey, 29);
    for (int i = 0; i < 29; ++i) EXPECT_STREQ(Get("key" + std::to_string(i)), "v") << i;
    ExpectConsistent(hash_);
}

TEST_F(HashTest, StringAreaGrowsByTheFreeSlotsTimesTheAverage) {
    // k = 0: the average is taken as n itself.
    const std::string big(600, 'v');
    // The key "k" and the 600-byte value need n = 2 + 601 = 603 bytes, more than the 512 free, so
    // the area grows.
    ASSERT_GE(Set("k", big), 0);
    const int n = 1 + 600 + 2;
    EXPECT_EQ(hash_->cbData, 512 + 31 * n + n);
    EXPECT_EQ(hash_->nSlot, 31);

    // k = 1: a = cbData / 1, the free slots are 30.
    const int cbData = hash_->cbData;
    const std::string huge(static_cast<size_t>(cbData), 'w');
    ASSERT_GE(Set("k2", huge), 0);
    // The key "k2" and the value take 3 + cbData + 1 bytes, written here as 2 + cbData + 2.
    EXPECT_EQ(hash_->cbData, cbData + 30 * cbData + (2 + cbData + 2));
    EXPECT_STREQ(Get("k"), big.c_str());
    EXPECT_STREQ(Get("k2"), huge.c_str());
    ExpectConsistent(hash_);
}

TEST_F(HashTest, GrowthKeepsEveryKeyAndValue) {
    std::map<std::string, std::string> expected;
    std::vector<int> slotCounts{hash_->nSlot};
    // Keys built from i * 7919 vary in length, and values of 0 to 36 x's plus the index vary in
    // size, so both the slots and the string area grow several times.
    for (int i = 0; i < 3000; ++i) {
        std::string key = "user" + std::to_string(i * 7919);
        std::string value = std::string(static_cast<size_t>(i % 37), 'x') + std::to_string(i);
        ASSERT_GE(Set(key, value), 0) << key;
        expected[key] = value;
        if (hash_->nSlot != slotCounts.back()) slotCounts.push_back(hash_->nSlot);
    }
    // Each slot count is four times the previous one minus five: 4 * 31 - 5 = 119, then 471, 1879
    // and 7511.
    EXPECT_EQ(slotCounts, (std::vector<int>{31, 119, 471, 1879, 7511}));
    EXPECT_EQ(hash_->nKey, 3000);
    for (const auto& [key, value] : expected) EXPECT_STREQ(Get(key), value.c_str()) << key;
    ExpectConsistent(hash_);
}

TEST_F(HashTest, GrowthDropsDeletedSlotsAndDeadStrings) {
    for (int i = 0; i < 20; ++i) ASSERT_GE(Set("k" + std::to_string(i), "value"), 0);
    for (int i = 0; i < 20; i += 2) ASSERT_NE(SzVLIBSzHashRemoveKey(hash_, ("k" + std::to_string(i)).c_str()), nullptr);
    const std::string big(2000, 'b');
    // The 20 pairs used 190 of the 512 bytes, so the 2005 bytes for "big" force a copy into a
    // larger block.
    ASSERT_GE(Set("big", big), 0);
    int keyless = 0;
    for (int i = 0; i < hash_->nSlot; ++i) {
        if (hash_->rgSlot[i].szKey == nullptr) {
            ++keyless;
            EXPECT_EQ(hash_->rgSlot[i].szValue, nullptr) << "slot " << i << " still deleted after the copy";
        }
    }
    // The ten odd keys and "big" are live; every other slot is empty, with the deleted marks gone.
    EXPECT_EQ(keyless, hash_->nSlot - 11);
    // Only the ten live pairs ("kN", "value") and the new one were copied.
    int live = 0;
    // Each live pair costs its key, a NUL, and "value" with its NUL; "big" adds 4 bytes and its
    // value 2001.
    for (int i = 1; i < 20; i += 2) live += static_cast<int>(("k" + std::to_string(i)).size()) + 1 + 6;
    EXPECT_EQ(hash_->cbData - hash_->cbFree, live + 4 + 2001);
    ExpectConsistent(hash_);
}

TEST_F(HashTest, ValueFromInsideTheHashSurvivesGrowth) {
    const std::string big(400, 'q');
    ASSERT_GE(Set("source", big), 0);
    // Needs a larger block; the argument points into the old one.
    ASSERT_GE(VLIBSzHashSetValue(&hash_, "copy", SzVLIBSzHashGetValue(hash_, "source")), 0);
    EXPECT_STREQ(Get("copy"), big.c_str());
    ExpectConsistent(hash_);
}

TEST_F(HashTest, EnumeratesInSlotOrder) {
    std::map<int, std::string> bySlot;
    // Set returns each key's slot, so the map holds the keys in the order the enumeration must
    // give them.
    for (const char* key : {"zeta", "alpha", "abc", "mu", "omega"}) bySlot[Set(key, "v")] = key;
    PVLIB_SZLIST list = PslVLIBSzListAlloc(0);
    ASSERT_NE(list, nullptr);
    // Enumeration appends after the existing items, so "before" stays at index 0 and the keys are
    // read from index 1.
    ASSERT_EQ(VLIBSzListPush(&list, "before"), 0);
    EXPECT_EQ(VLIBSzHashEnumKey(hash_, &list), 5);
    std::vector<std::string> keys;
    for (int i = 1; i < list->nItem; ++i) keys.emplace_back(SzVLIBSzListGet(list, i));
    std::vector<std::string> expected;
    for (const auto& [slot, key] : bySlot) expected.push_back(key);
    EXPECT_EQ(keys, expected);
    VLIBSzListFree(list);

    // With no list, the keys are only counted.
    EXPECT_EQ(VLIBSzHashEnumKey(hash_, nullptr), 5);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBSzHashEnumKey(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(HashTest, RemoveAllLeavesDeletedSlotsAndAFreshStringArea) {
    int slot = Set("abc", "1");
    ASSERT_GE(Set("def", "2"), 0);
    VLIBSzHashRemoveAll(hash_);
    EXPECT_EQ(hash_->nKey, 0);
    // The string area is reset as a whole, while the slots keep their value pointers as deleted
    // marks.
    EXPECT_EQ(hash_->cbFree, hash_->cbData);
    EXPECT_EQ(hash_->pNextFree, StringArea(hash_));
    EXPECT_EQ(hash_->rgSlot[slot].szKey, nullptr);
    EXPECT_NE(hash_->rgSlot[slot].szValue, nullptr);
    EXPECT_EQ(Get("abc"), nullptr);
    EXPECT_EQ(VLIBSzHashEnumKey(hash_, nullptr), 0);
    // The deleted home slot is passed over.
    EXPECT_EQ(Set("abc", "3"), slot + 1);
    EXPECT_STREQ(Get("abc"), "3");
    ExpectConsistent(hash_);
}

// A string area that would pass 2^31 - 1 bytes is refused before any
// allocation, and the hash stays as it was.
TEST(HashGrowthLimitTest, OversizedGrowthFailsAndKeepsTheHash) {
    PVLIB_SZHASH hash = PshVLIBSzHashAlloc(70'000'000);
    ASSERT_NE(hash, nullptr);
    ASSERT_GE(VLIBSzHashSetValue(&hash, "k", "v"), 0);
    PVLIB_SZHASH before = hash;
    const int32_t freeBefore = hash->cbFree;
    // 70,000,000 + 30 * 70,000,000 + n does not fit an int32.
    const std::string big(static_cast<size_t>(freeBefore), 'x');
    VLIBErrSet(0);
    EXPECT_EQ(VLIBSzHashSetValue(&hash, "big", big.c_str()), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OUT_OF_MEMORY);
    // The failed call leaves the caller's pointer on the same block.
    EXPECT_EQ(hash, before);
    EXPECT_EQ(hash->cbFree, freeBefore);
    EXPECT_EQ(hash->nKey, 1);
    EXPECT_STREQ(SzVLIBSzHashGetValue(hash, "k"), "v");
    EXPECT_EQ(SzVLIBSzHashGetValue(hash, "big"), nullptr);
    VLIBSzHashFree(hash);
}

TEST_F(HashTest, AbsentArguments) {
    VLIBErrSet(0);
    // Argument failures in SetValue return -1 without setting an error code, unlike EnumKey with a
    // null hash.
    EXPECT_EQ(VLIBSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(VLIBSzHashSetValue(&hash_, nullptr, "v"), -1);
    EXPECT_EQ(VLIBSzHashSetValue(&hash_, "k", nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), 0u) << "absent arguments of SetValue store no code";
    EXPECT_EQ(SzVLIBSzHashRemoveKey(hash_, "absent"), nullptr);
    EXPECT_EQ(Get("absent"), nullptr);
    EXPECT_EQ(SzVLIBSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(hash_->nKey, 0);
}

}  // namespace
