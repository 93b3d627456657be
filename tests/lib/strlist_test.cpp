/*
 * Tests the VLIB string list and the splitting and colon-escaping helpers built on it. The list is
 * one heap block: a header, an array of item pointers growing upward from pszItem, and strings
 * packed downward from the block's last byte, with the free gap between them. Calls that can grow
 * the block take &list_ so they can replace it, while Get, Remove, Sort and Find take the pointer
 * itself. After each change, ExpectConsistent checks the layout and many cases check nFree to the
 * byte using kHeader and kSlot. Failing calls return -1 or nullptr, checked through VLIBErrGet
 * after VLIBErrSet(0) clears the code.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "velq/errors.h"
#include "velq/strlist.h"

namespace {

// Bytes ahead of the pointer array. A fresh 512-byte list therefore has nFree = 512 - kHeader - 1,
// the 1 being the placeholder's byte.
constexpr int kHeader = static_cast<int>(offsetof(VLIB_SZLIST, pszItem));
// Each item costs one pointer slot plus its string and NUL, so pushing "a" takes kSlot + 2 bytes
// from nFree.
constexpr int kSlot = static_cast<int>(sizeof(char*));

// Byte view of the block, so that byte counts such as nSize can be added to it.
char* Base(PVLIB_SZLIST list) { return reinterpret_cast<char*>(list); }

// The layout every operation must keep: the free gap lies exactly between
// the item array and EndofFree, every item points into the block's string
// area and is NUL-terminated there, and the last byte is 0 and belongs to
// the placeholder alone (no string is stored on it).
void ExpectConsistent(PVLIB_SZLIST list) {
    // First byte past the used part of the pointer array; the free gap starts here and runs nFree
    // bytes up to EndofFree.
    char* itemsEnd = reinterpret_cast<char*>(list->pszItem + list->nItem);
    char* end = Base(list) + list->nSize;
    EXPECT_EQ(list->nFree, list->EndofFree - itemsEnd);
    EXPECT_GE(list->nFree, 0);
    // szEmpty, the target of every placeholder, is the block's last byte; EndofFree may reach it
    // (no strings stored) but never pass it.
    EXPECT_EQ(list->szEmpty, end - 1);
    EXPECT_LE(list->EndofFree, list->szEmpty);
    EXPECT_EQ(*list->szEmpty, '\0');
    for (int i = 0; i < list->nItem; ++i) {
        const char* item = list->pszItem[i];
        // Items lie from EndofFree up to the block end, szEmpty included. The memchr bounded by
        // the block end proves each string ends inside the block.
        ASSERT_GE(item, list->EndofFree) << "item " << i;
        ASSERT_LT(item, end) << "item " << i;
        EXPECT_NE(std::memchr(item, '\0', static_cast<size_t>(end - item)), nullptr) << "item " << i;
    }
}

// Copies each item's text in index order so whole lists compare with one EXPECT_EQ.
std::vector<std::string> Items(PVLIB_SZLIST list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i) items.emplace_back(list->pszItem[i]);
    return items;
}

// A list that tests may replace through &list.
class ListTest : public ::testing::Test {
protected:
    // Frees whatever list_ points to at the end, including a block that replaced the first one
    // during growth.
    void TearDown() override { VLIBSzListFree(list_); }
    void Push(std::initializer_list<const char*> items) {
        // An ASSERT inside this void helper returns only from Push; the failure is recorded and
        // the test body goes on.
        for (const char* item : items) ASSERT_GE(VLIBSzListPush(&list_, item), 0) << item;
    }

    // Size 0 yields the minimum 512-byte block, the size most nFree arithmetic below assumes.
    PVLIB_SZLIST list_ = PslVLIBSzListAlloc(0);
};

// Requested size and the nSize the allocator is expected to give back.
struct AllocCase {
    const char* name;
    int size;
    int nSize;
};

// Prints only the case name in gtest messages instead of the raw bytes of the struct.
void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

class ListAllocTest : public ::testing::TestWithParam<AllocCase> {};

TEST_P(ListAllocTest, StartsEmptyWithTheWholeBlockFree) {
    PVLIB_SZLIST list = PslVLIBSzListAlloc(GetParam().size);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->nSize, GetParam().nSize);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->fMode, VLIB_SZLIST_UNSORTED);
    // All but the placeholder's byte.
    EXPECT_EQ(list->nFree, GetParam().nSize - kHeader - 1);
    // No strings yet, so the string area is empty and EndofFree sits on the placeholder's byte,
    // szEmpty.
    EXPECT_EQ(list->EndofFree, Base(list) + GetParam().nSize - 1);
    ExpectConsistent(list);
    VLIBSzListFree(list);
}

// Requests below 512, including zero and negative ones, come back as 512; larger requests are kept
// as given, so 5000 stays 5000.
INSTANTIATE_TEST_SUITE_P(Sizes, ListAllocTest,
                         ::testing::ValuesIn(std::vector<AllocCase>{
                             {.name = "Small", .size = 100, .nSize = 512},
                             {.name = "Zero", .size = 0, .nSize = 512},
                             {.name = "Negative", .size = -7, .nSize = 512},
                             {.name = "Minimum", .size = 512, .nSize = 512},
                             {.name = "Large", .size = 5000, .nSize = 5000},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(ListTest, PushInsertUnshiftPlaceItems) {
    // Push returns the index of the new item. Unshift then places "c" at 0, shifting the rest, and
    // Insert at 1 puts "d" between "c" and "a".
    EXPECT_EQ(VLIBSzListPush(&list_, "a"), 0);
    EXPECT_EQ(VLIBSzListPush(&list_, "b"), 1);
    EXPECT_EQ(VLIBSzListUnshift(&list_, "c"), 0);
    EXPECT_EQ(VLIBSzListInsert(&list_, 1, "d"), 1);
    EXPECT_EQ(Items(list_), (std::vector<std::string>{"c", "d", "a", "b"}));
    // Four strings of 2 bytes and four pointer slots.
    EXPECT_EQ(list_->nFree, 512 - kHeader - 1 - 4 * 2 - 4 * kSlot);
    ExpectConsistent(list_);
}

TEST_F(ListTest, InsertBeyondTheEndFillsPlaceholders) {
    // Inserting at 5 in an empty list pads indexes 0 to 4 with pointers to szEmpty. These cost a
    // slot each but no string bytes, so nFree falls by 6 slots and the 2 bytes of "x".
    EXPECT_EQ(VLIBSzListInsert(&list_, 5, "x"), 5);
    ASSERT_EQ(list_->nItem, 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list_->pszItem[i], list_->szEmpty) << i;
        EXPECT_STREQ(SzVLIBSzListGet(list_, i), "");
    }
    EXPECT_EQ(list_->nFree, 512 - kHeader - 1 - 2 - 6 * kSlot);
    ExpectConsistent(list_);

    // Compaction drops the five placeholders and returns their slots; the bytes of "x" stay where
    // they are.
    VLIBSzListCompact(list_);
    EXPECT_EQ(Items(list_), std::vector<std::string>{"x"});
    EXPECT_EQ(list_->nFree, 512 - kHeader - 1 - 2 - kSlot);
    ExpectConsistent(list_);
}

TEST_F(ListTest, GrowthDoublesAndCopiesStringsInItemOrder) {
    ASSERT_EQ(VLIBSzListInsert(&list_, 2, "first"), 2);  // items 0 and 1 are placeholders
    ASSERT_NE(SzVLIBSzListRemove(list_, 2), nullptr);    // its string stays until growth
    std::vector<std::string> expected{"", ""};
    const std::string filler(40, 'f');
    // Pushes strings of the filler plus their index until the block grows. Each reported index
    // equals expected.size(), because the removed item left two placeholders ahead.
    while (list_->nSize == 512) {
        std::string item = filler + std::to_string(expected.size());
        ASSERT_EQ(VLIBSzListPush(&list_, item.c_str()), static_cast<int>(expected.size()));
        expected.push_back(item);
    }
    // The first push that no longer fits doubles the block from 512 to 1024 rather than growing it
    // by the amount needed.
    EXPECT_EQ(list_->nSize, 1024);
    EXPECT_EQ(Items(list_), expected);
    ExpectConsistent(list_);
    EXPECT_EQ(list_->pszItem[0], list_->szEmpty);
    EXPECT_EQ(list_->pszItem[1], list_->szEmpty);
    // Strings downward from below the placeholder's byte in item order; the
    // removed one is gone.
    char* expectedAt = list_->szEmpty;
    // Growth repacks the strings contiguously below szEmpty in index order. Item 2 ends right
    // below szEmpty and each later item starts right below the one before; placeholders and the
    // removed string take no bytes.
    for (int i = 2; i < list_->nItem; ++i) {
        expectedAt -= std::strlen(list_->pszItem[i]) + 1;
        EXPECT_EQ(list_->pszItem[i], expectedAt) << i;
    }
    // No gap is left between the free region and the lowest string.
    EXPECT_EQ(list_->EndofFree, expectedAt);
}

TEST_F(ListTest, GrowthReachesTheNeededSizeForALongString) {
    const std::string big(3000, 'b');
    // 3001 bytes fit neither 1024 nor 2048, so doubling repeats until 4096 holds the string.
    EXPECT_EQ(VLIBSzListPush(&list_, big.c_str()), 0);
    EXPECT_EQ(list_->nSize, 4096);
    EXPECT_EQ(Items(list_), std::vector<std::string>{big});
    ExpectConsistent(list_);
}

TEST_F(ListTest, PushingAnItemOfTheListItselfSurvivesGrowth) {
    Push({"seed-string-of-some-length"});
    // Each push passes a pointer into the list's own block. The test passes only if that string is
    // still copied correctly when the push itself grows and replaces the block.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(VLIBSzListPush(&list_, SzVLIBSzListGet(list_, i)), i + 1);
    // 100 copies of a 27-byte string plus their slots exceed 512 bytes, so at least one growth
    // happened inside the loop.
    EXPECT_GT(list_->nSize, 512);
    for (const std::string& item : Items(list_)) EXPECT_EQ(item, "seed-string-of-some-length");
    ExpectConsistent(list_);
}

// Placeholders up to a far index would need a block past 2^31 - 1 bytes:
// refused without allocating, the list unchanged.
TEST_F(ListTest, OversizedGrowthFailsAndKeepsTheList) {
    Push({"a", "b"});
    PVLIB_SZLIST before = list_;
    const int32_t freeBefore = list_->nFree;
    // Each index is tried from the same state; clearing the code first ties ERR_OUT_OF_MEMORY to
    // this call.
    for (int idx : {200'000'000, 300'000'000, 2'147'483'647}) {
        VLIBErrSet(0);
        EXPECT_EQ(VLIBSzListInsert(&list_, idx, "x"), -1) << idx;
        EXPECT_EQ(VLIBErrGet(), ERR_OUT_OF_MEMORY) << idx;
        // The same block pointer means no new block was swapped in.
        EXPECT_EQ(list_, before);
        EXPECT_EQ(list_->nFree, freeBefore);
        EXPECT_EQ(Items(list_), (std::vector<std::string>{"a", "b"}));
    }
    ExpectConsistent(list_);
}

// mode is set on the empty list before the pushes; indexes are the positions each push reports,
// and order is the final item order.
struct SortedPushCase {
    const char* name;
    int mode;
    std::vector<const char*> pushed;
    std::vector<int> indexes;
    std::vector<std::string> order;
};

void PrintTo(const SortedPushCase& c, std::ostream* os) { *os << c.name; }

class SortedPushTest : public ListTest, public ::testing::WithParamInterface<SortedPushCase> {};

TEST_P(SortedPushTest, GoesToTheSortedPlace) {
    // Sorting the empty list only records the mode, after which Push inserts at the sorted place
    // instead of appending.
    VLIBSzListSort(list_, GetParam().mode);
    std::vector<int> indexes;
    for (const char* item : GetParam().pushed) indexes.push_back(VLIBSzListPush(&list_, item));
    EXPECT_EQ(indexes, GetParam().indexes);
    EXPECT_EQ(Items(list_), GetParam().order);
    ExpectConsistent(list_);
}

// Ties go in front of equal items. In the Bytes case, the second "c" is reported at 0 and the
// second "m" at 3, before the first "m"; upper case sorts before lower case. In the Caseless case,
// "a" lands at 0 ahead of "A" and "B" at 2 ahead of "b". The third case orders multi-byte UTF-8
// text caselessly.
INSTANTIATE_TEST_SUITE_P(Modes, SortedPushTest,
                         ::testing::ValuesIn(std::vector<SortedPushCase>{
                             {.name = "Bytes",
                              .mode = VLIB_SZLIST_SORTED,
                              .pushed = {"m", "c", "x", "c", "B", "m"},
                              .indexes = {0, 0, 2, 0, 0, 3},
                              .order = {"B", "c", "c", "m", "m", "x"}},
                             {.name = "Caseless",
                              .mode = VLIB_SZLIST_SORTED_CASE,
                              .pushed = {"b", "A", "C", "a", "B"},
                              .indexes = {0, 0, 2, 0, 2},
                              .order = {"a", "A", "B", "b", "C"}},
                             {.name = "CaselessUnicode",
                              .mode = VLIB_SZLIST_SORTED_CASE,
                              .pushed = {"\xc3\xa9t\xc3\xa9", "zed", "\xc3\x89T\xc3\x89", "alpha"},
                              .indexes = {0, 1, 0, 0},
                              .order = {"alpha", "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", "zed"}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(ListTest, SetNotLongerReusesTheOldBytes) {
    Push({"longer", "b"});
    const char* before = list_->pszItem[0];
    int32_t freeBefore = list_->nFree;
    // "short" needs 6 bytes and "longer" has 7, so Set overwrites in place: the pointer and nFree
    // stay the same.
    EXPECT_EQ(VLIBSzListSet(&list_, 0, "short"), 0);
    EXPECT_EQ(list_->pszItem[0], before);
    EXPECT_EQ(list_->nFree, freeBefore);
    EXPECT_STREQ(SzVLIBSzListGet(list_, 0), "short");

    EXPECT_EQ(VLIBSzListSet(&list_, 1, "much longer"), 1);
    // "much longer" needs 12 bytes, more than the 2 of "b". They come from the free gap, and the
    // old 2 bytes are left unused until growth repacks.
    EXPECT_EQ(list_->nFree, freeBefore - 12);
    EXPECT_EQ(Items(list_), (std::vector<std::string>{"short", "much longer"}));
    ExpectConsistent(list_);
}

TEST_F(ListTest, SetGrowsTheBlockWhenTheStringDoesNotFit) {
    Push({"a", "b"});
    const std::string big(1000, 'z');
    EXPECT_EQ(VLIBSzListSet(&list_, 0, big.c_str()), 0);
    // The header, the slots and the old strings leave under 1001 bytes even at 1024, so the block
    // doubles twice.
    EXPECT_EQ(list_->nSize, 2048);
    EXPECT_EQ(Items(list_), (std::vector<std::string>{big, "b"}));
    ExpectConsistent(list_);
}

// Set on a sorted list replaces the item and then moves it to its sorted place; result is the
// index where it ends up.
struct SortedSetCase {
    const char* name;
    int mode;
    int index;
    const char* value;
    int result;
    std::vector<std::string> order;
};

void PrintTo(const SortedSetCase& c, std::ostream* os) { *os << c.name; }

class SortedSetTest : public ListTest, public ::testing::WithParamInterface<SortedSetCase> {};

TEST_P(SortedSetTest, ReturnsTheIndexAfterResorting) {
    VLIBSzListSort(list_, GetParam().mode);
    // Pushed into a sorted list, so the starting order depends on the mode; caselessly it is
    // bravo, delta, Foxtrot, hotel.
    Push({"bravo", "delta", "Foxtrot", "hotel"});
    EXPECT_EQ(VLIBSzListSet(&list_, GetParam().index, GetParam().value), GetParam().result);
    EXPECT_EQ(Items(list_), GetParam().order);
    ExpectConsistent(list_);
}

// Each case replaces one item and covers a move up, a move down, or staying put.
INSTANTIATE_TEST_SUITE_P(Modes, SortedSetTest,
                         ::testing::ValuesIn(std::vector<SortedSetCase>{
                             // Byte order: "Foxtrot" sorts first.
                             {.name = "BytesMovesUp",
                              .mode = VLIB_SZLIST_SORTED,
                              .index = 0,
                              .value = "india",
                              .result = 3,
                              .order = {"bravo", "delta", "hotel", "india"}},
                             {.name = "CaselessMovesDown",
                              .mode = VLIB_SZLIST_SORTED_CASE,
                              .index = 3,
                              .value = "Alpha",
                              .result = 0,
                              .order = {"Alpha", "bravo", "delta", "Foxtrot"}},
                             {.name = "CaselessMovesUp",
                              .mode = VLIB_SZLIST_SORTED_CASE,
                              .index = 0,
                              .value = "ECHO",
                              .result = 1,
                              .order = {"delta", "ECHO", "Foxtrot", "hotel"}},
                             {.name = "CaselessStays",
                              .mode = VLIB_SZLIST_SORTED_CASE,
                              .index = 1,
                              .value = "Charlie",
                              .result = 1,
                              .order = {"bravo", "Charlie", "Foxtrot", "hotel"}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(ListTest, RemovalFreesOnePointerSlotAndKeepsTheString) {
    Push({"a", "b", "c", "d"});
    int32_t freeBefore = list_->nFree;
    char* endBefore = list_->EndofFree;
    // The returned pointer still points at the string in the block, so its text reads back after
    // removal.
    EXPECT_STREQ(SzVLIBSzListRemove(list_, 1), "b");
    EXPECT_STREQ(SzVLIBSzListPop(list_), "d");
    EXPECT_STREQ(SzVLIBSzListShift(list_), "a");
    EXPECT_EQ(Items(list_), std::vector<std::string>{"c"});
    // Three slots come back but no string bytes, which is why EndofFree does not move.
    EXPECT_EQ(list_->nFree, freeBefore + 3 * kSlot);
    EXPECT_EQ(list_->EndofFree, endBefore);
    ExpectConsistent(list_);
}

TEST_F(ListTest, RemoveAllKeepsTheMode) {
    VLIBSzListSort(list_, VLIB_SZLIST_SORTED_CASE);
    Push({"x", "y"});
    // Resets the block to its fresh layout, with the string area back to only szEmpty, but leaves
    // fMode alone.
    VLIBSzListRemoveAll(list_);
    EXPECT_EQ(list_->nItem, 0);
    EXPECT_EQ(list_->nFree, list_->nSize - kHeader - 1);
    EXPECT_EQ(list_->EndofFree, list_->szEmpty);
    EXPECT_EQ(VLIBSzListGetMode(list_), VLIB_SZLIST_SORTED_CASE);
    ExpectConsistent(list_);
}

TEST_F(ListTest, BadIndexesAndEmptyListsAreRefused) {
    Push({"only"});
    VLIBErrSet(0);
    EXPECT_EQ(SzVLIBSzListGet(list_, 1), nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(SzVLIBSzListGet(list_, -1), nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    // Set does not pad: index 1 in a one-item list is refused, whereas Insert would fill
    // placeholders.
    EXPECT_EQ(VLIBSzListSet(&list_, 1, "x"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBSzListInsert(&list_, -1, "x"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBSzListPush(&list_, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);

    EXPECT_STREQ(SzVLIBSzListPop(list_), "only");
    VLIBErrSet(0);
    // Pop and Shift on an empty list return nullptr with ERR_BAD_PARAMETERS.
    EXPECT_EQ(SzVLIBSzListPop(list_), nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(SzVLIBSzListShift(list_), nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    // A null list gives -1 and sets the code instead of a mode.
    EXPECT_EQ(VLIBSzListGetMode(nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    ExpectConsistent(list_);
}

// Expected results of both searches after the given Sort, plus the error code left once both calls
// have run.
struct FindCase {
    const char* name;
    int mode;
    const char* wanted;
    int find;           // VLIBSzListFind
    int findCase;       // VLIBSzListFindCase
    unsigned int code;  // code after the calls (0: none stored)
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class ListFindTest : public ListTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(ListFindTest, SearchesInTheListsMode) {
    // Unsorted: two placeholders ahead of the items.
    ASSERT_EQ(VLIBSzListInsert(&list_, 2, "delta"), 2);
    Push({"Bravo", "alpha", "charlie"});
    // A sorted mode drops the two placeholders and reorders four items. Mode 0 changes nothing,
    // leaving delta at 2 and Bravo, alpha and charlie at 3 to 5.
    VLIBSzListSort(list_, GetParam().mode);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBSzListFind(list_, GetParam().wanted), GetParam().find);
    EXPECT_EQ(VLIBSzListFindCase(list_, GetParam().wanted), GetParam().findCase);
    EXPECT_EQ(VLIBErrGet(), GetParam().code);
}

// Unsorted lists are searched item by item and skip placeholders, so "" is not found there. On a
// sorted list, a search that does not match the mode returns -1 even for a present item, and every
// sorted case leaves ERR_BAD_PARAMETERS once both calls have run.
INSTANTIATE_TEST_SUITE_P(
    Modes, ListFindTest,
    ::testing::ValuesIn(std::vector<FindCase>{
        {.name = "UnsortedExact", .mode = 0, .wanted = "alpha", .find = 4, .findCase = 4, .code = 0},
        {.name = "UnsortedCaseless", .mode = 0, .wanted = "BRAVO", .find = -1, .findCase = 3, .code = 0},
        {.name = "UnsortedSkipsPlaceholders", .mode = 0, .wanted = "", .find = -1, .findCase = -1, .code = 0},
        {.name = "UnsortedAbsent", .mode = 0, .wanted = "echo", .find = -1, .findCase = -1, .code = 0},
        // Byte order: Bravo alpha charlie delta.
        {.name = "BytesBinary",
         .mode = VLIB_SZLIST_SORTED,
         .wanted = "charlie",
         .find = 2,
         .findCase = -1,
         .code = ERR_BAD_PARAMETERS},
        {.name = "BytesAbsent",
         .mode = VLIB_SZLIST_SORTED,
         .wanted = "bravo",
         .find = -1,
         .findCase = -1,
         .code = ERR_BAD_PARAMETERS},
        // Caseless order: alpha Bravo charlie delta.
        {.name = "CaselessBinary",
         .mode = VLIB_SZLIST_SORTED_CASE,
         .wanted = "bRAVO",
         .find = -1,
         .findCase = 1,
         .code = ERR_BAD_PARAMETERS},
        {.name = "CaselessLast",
         .mode = VLIB_SZLIST_SORTED_CASE,
         .wanted = "DELTA",
         .find = -1,
         .findCase = 3,
         .code = ERR_BAD_PARAMETERS},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ListTest, SortDropsPlaceholdersOnlyWhenItSorts) {
    ASSERT_EQ(VLIBSzListInsert(&list_, 2, "b"), 2);
    Push({"C", "a"});
    int32_t freeBefore = list_->nFree;
    // Sorting an unsorted list first drops its placeholders, giving back two slots. Byte order
    // then puts "C" ahead of the lower-case items.
    VLIBSzListSort(list_, VLIB_SZLIST_SORTED);
    EXPECT_EQ(Items(list_), (std::vector<std::string>{"C", "a", "b"}));
    EXPECT_EQ(list_->nFree, freeBefore + 2 * kSlot);
    ExpectConsistent(list_);

    // Already sorted: only the mode changes.
    VLIBSzListSort(list_, VLIB_SZLIST_SORTED_CASE);
    EXPECT_EQ(VLIBSzListGetMode(list_), VLIB_SZLIST_SORTED_CASE);
    EXPECT_EQ(Items(list_), (std::vector<std::string>{"C", "a", "b"}));

    // Switching to unsorted and back makes the next Sort reorder the items, this time caselessly.
    VLIBSzListSort(list_, VLIB_SZLIST_UNSORTED);
    VLIBSzListSort(list_, VLIB_SZLIST_SORTED_CASE);
    EXPECT_EQ(Items(list_), (std::vector<std::string>{"a", "b", "C"}));
}

// An empty string stored as an item stays an item whatever was stored
// before it: it is found, kept by compaction and sorted with the others,
// never confused with the empty placeholder.
struct EmptyItemCase {
    const char* name;
    // Builds the list one way; takes &list_ because Push, Insert or Set may replace the block.
    void (*fill)(PVLIB_SZLIST* list);
    std::vector<std::string> items;
    int emptyAt;  // index of the stored empty string
};

void PrintTo(const EmptyItemCase& c, std::ostream* os) { *os << c.name; }

class EmptyItemTest : public ListTest, public ::testing::WithParamInterface<EmptyItemCase> {};

TEST_P(EmptyItemTest, IsNeverTakenForAPlaceholder) {
    GetParam().fill(&list_);
    ASSERT_EQ(Items(list_), GetParam().items);
    ExpectConsistent(list_);
    const int at = GetParam().emptyAt;
    // A stored empty string has bytes of its own, apart from szEmpty; that pointer difference is
    // what separates it from a placeholder.
    EXPECT_NE(list_->pszItem[at], list_->szEmpty);
    EXPECT_EQ(VLIBSzListFind(list_, ""), at);
    EXPECT_EQ(VLIBSzListFindCase(list_, ""), at);

    VLIBSzListCompact(list_);
    EXPECT_EQ(Items(list_), GetParam().items);
    VLIBSzListSort(list_, VLIB_SZLIST_SORTED);
    EXPECT_EQ(list_->nItem, static_cast<int>(GetParam().items.size()));
    // After a byte sort the empty string comes first, so Find reports 0.
    EXPECT_EQ(VLIBSzListFind(list_, ""), 0);
    ExpectConsistent(list_);
}

// Each route stores "" at index 0 differently: by a first push, by Unshift, by a push after
// RemoveAll, before growth recopies the strings, or by Set over a placeholder.
INSTANTIATE_TEST_SUITE_P(Ways, EmptyItemTest,
                         ::testing::ValuesIn(std::vector<EmptyItemCase>{
                             {.name = "PushedIntoAFreshList",
                              .fill = [](PVLIB_SZLIST* l) { ASSERT_EQ(VLIBSzListPush(l, ""), 0); },
                              .items = {""},
                              .emptyAt = 0},
                             {.name = "UnshiftedIntoAFreshList",
                              .fill =
                                  [](PVLIB_SZLIST* l) {
                                      ASSERT_EQ(VLIBSzListUnshift(l, ""), 0);
                                      ASSERT_EQ(VLIBSzListPush(l, "z"), 1);
                                  },
                              .items = {"", "z"},
                              .emptyAt = 0},
                             {.name = "PushedIntoAnEmptiedList",
                              .fill =
                                  [](PVLIB_SZLIST* l) {
                                      ASSERT_EQ(VLIBSzListPush(l, "gone"), 0);
                                      VLIBSzListRemoveAll(*l);
                                      ASSERT_EQ(VLIBSzListPush(l, ""), 0);
                                      ASSERT_EQ(VLIBSzListPush(l, "y"), 1);
                                  },
                              .items = {"", "y"},
                              .emptyAt = 0},
                             {.name = "PushedFirstAndCopiedByGrowth",
                              .fill =
                                  [](PVLIB_SZLIST* l) {
                                      ASSERT_EQ(VLIBSzListPush(l, ""), 0);
                                      // 600 bytes do not fit in 512, so this push grows the block
                                      // and the "" item is copied along with the others.
                                      ASSERT_EQ(VLIBSzListPush(l, std::string(600, 'g').c_str()), 1);
                                      ASSERT_GT((*l)->nSize, 512);
                                  },
                              .items = {"", std::string(600, 'g')},
                              .emptyAt = 0},
                             {.name = "SetOverAPlaceholder",
                              .fill =
                                  [](PVLIB_SZLIST* l) {
                                      ASSERT_EQ(VLIBSzListInsert(l, 1, "x"), 1);
                                      // Index 0 is a placeholder left by the Insert; Set gives it
                                      // real bytes holding "".
                                      ASSERT_EQ(VLIBSzListSet(l, 0, ""), 0);
                                  },
                              .items = {"", "x"},
                              .emptyAt = 0},
                         }),
                         [](const auto& info) { return info.param.name; });

// Splitting into a fresh list, then sorting: every empty field is an item.
TEST_F(ListTest, SplitEmptyFieldsSurviveSorting) {
    for (int mode : {VLIB_SZLIST_SORTED, VLIB_SZLIST_SORTED_CASE}) {
        SCOPED_TRACE(mode);
        // Back to unsorted first, so StrSep appends the fields in order and the following Sort
        // really reorders them.
        VLIBSzListSort(list_, VLIB_SZLIST_UNSORTED);
        VLIBSzListRemoveAll(list_);
        // ",b,,a" gives four fields, two of them empty, appended to the emptied list.
        ASSERT_EQ(VLIBStrSep(",b,,a", ",", &list_), 4);
        EXPECT_EQ(VLIBSzListFind(list_, ""), 0);
        VLIBSzListSort(list_, mode);
        EXPECT_EQ(Items(list_), (std::vector<std::string>{"", "", "a", "b"}));
        // Either of the two "" items may be the one found, so only the range 0 to 1 is checked,
        // using the search that matches the mode.
        int found = mode == VLIB_SZLIST_SORTED ? VLIBSzListFind(list_, "") : VLIBSzListFindCase(list_, "");
        EXPECT_GE(found, 0);
        EXPECT_LE(found, 1);
        ExpectConsistent(list_);
    }
}

TEST_F(ListTest, InvalidUtf8SortsDeterministicallyWithoutACode) {
    VLIBSzListSort(list_, VLIB_SZLIST_SORTED_CASE);
    VLIBErrSet(0);
    // Invalid UTF-8 pushed into a caseless list still gets a place and leaves no error code.
    Push({"b", "\xff\xfe", "a", "\xc3", "B"});
    EXPECT_EQ(list_->nItem, 5);
    // Finding it shows that insertion and search agree on where the invalid string sits.
    EXPECT_GE(VLIBSzListFindCase(list_, "\xff\xfe"), 0);
    EXPECT_EQ(VLIBErrGet(), 0u);
    ExpectConsistent(list_);
}

TEST_F(ListTest, DumpPrintsTheFixedFormat) {
    Push({"one", "two"});
    ::testing::internal::CaptureStdout();
    VLIBSzListDump(list_);
    std::string out = ::testing::internal::GetCapturedStdout();
    char expected[1024];
    // Builds the expected text with the same printf formats so the pointers match this run's
    // addresses; nSize, nItem and fMode are those of the fresh list.
    int n = std::snprintf(expected, sizeof expected,
                          "%p start address \n%p ,%p pszItem[0]=one\n%p ,%p pszItem[1]=two\n"
                          "nSize =512 \t nItem =2 \t nFree =%i \t fMode =0 \t EndofFree=%p\n",
                          static_cast<void*>(list_), static_cast<void*>(&list_->pszItem[0]),
                          static_cast<void*>(list_->pszItem[0]), static_cast<void*>(&list_->pszItem[1]),
                          static_cast<void*>(list_->pszItem[1]), list_->nFree, static_cast<void*>(list_->EndofFree));
    // snprintf returns a negative value on an output error, which would make the comparison
    // meaningless.
    ASSERT_GT(n, 0);
    EXPECT_EQ(out, expected);
}

// Splitting.

struct SepCase {
    // fields is what VLIBStrSep appends; nonEmpty is what VLIBStrSepNonEmpty appends to an emptied
    // list.
    const char* name;
    const char* text;
    const char* delim;
    std::vector<std::string> fields;
    std::vector<std::string> nonEmpty;
};

void PrintTo(const SepCase& c, std::ostream* os) { *os << c.name; }

class StrSepTest : public ListTest, public ::testing::WithParamInterface<SepCase> {};

TEST_P(StrSepTest, AppendsTheFields) {
    // The existing item shows that splitting appends instead of replacing, and the return value
    // counts only the new fields.
    Push({"kept"});
    EXPECT_EQ(VLIBStrSep(GetParam().text, GetParam().delim, &list_), static_cast<int>(GetParam().fields.size()));
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), GetParam().fields.begin(), GetParam().fields.end());
    EXPECT_EQ(Items(list_), expected);

    VLIBSzListRemoveAll(list_);
    EXPECT_EQ(VLIBStrSepNonEmpty(GetParam().text, GetParam().delim, &list_),
              static_cast<int>(GetParam().nonEmpty.size()));
    EXPECT_EQ(Items(list_), GetParam().nonEmpty);
}

// Each byte of delim separates on its own, so ", " yields an empty field between the comma and the
// space. Empty text yields one empty field, and a trailing delimiter yields an empty last field.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrSepTest,
    ::testing::ValuesIn(std::vector<SepCase>{
        {.name = "EmptyFields", .text = ",a,,b", .delim = ",", .fields = {"", "a", "", "b"}, .nonEmpty = {"a", "b"}},
        {.name = "SeveralDelimiters",
         .text = "u1:x:1000, 100",
         .delim = ":, ",
         .fields = {"u1", "x", "1000", "", "100"},
         .nonEmpty = {"u1", "x", "1000", "100"}},
        {.name = "EmptyText", .text = "", .delim = ",", .fields = {""}, .nonEmpty = {}},
        {.name = "NoDelimiter", .text = "abc", .delim = ",", .fields = {"abc"}, .nonEmpty = {"abc"}},
        {.name = "TrailingDelimiter", .text = "a,", .delim = ",", .fields = {"a", ""}, .nonEmpty = {"a"}},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ListTest, StrSepRefusesAbsentArguments) {
    VLIBErrSet(0);
    // A null text or null delimiter is refused with ERR_BAD_PARAMETERS.
    EXPECT_EQ(VLIBStrSep(nullptr, ",", &list_), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBStrSepNonEmpty("a", nullptr, &list_), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

// Colon escaping.

struct ColonCase {
    // From the cases, ':' is written as ";," and ';' as ";;", and every other byte is copied
    // unchanged.
    const char* name;
    const char* plain;
    const char* encoded;
};

void PrintTo(const ColonCase& c, std::ostream* os) { *os << c.name; }

class ColonTest : public ::testing::TestWithParam<ColonCase> {};

TEST_P(ColonTest, EncodesAndDecodesBack) {
    const std::string plain = GetParam().plain;
    const std::string encoded = GetParam().encoded;
    // One extra byte for the NUL; the 'X' fill shows whether the terminator was written.
    std::vector<char> out(encoded.size() + 1, 'X');
    // Returns the encoded length without the NUL.
    EXPECT_EQ(VLIBStrEncodeColon(plain.c_str(), out.data(), static_cast<int>(out.size())),
              static_cast<int>(encoded.size()));
    EXPECT_EQ(std::string(out.data()), encoded);

    // One byte less than the result and its NUL is refused.
    VLIBErrSet(0);
    EXPECT_EQ(VLIBStrEncodeColon(plain.c_str(), out.data(), static_cast<int>(encoded.size())), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BUF_TOO_SMALL);

    // Decoding returns the plain length and needs no more room than the encoded text it reads.
    std::vector<char> back(encoded.size() + 1, 'X');
    EXPECT_EQ(VLIBStrDecodeColon(encoded.c_str(), back.data(), static_cast<int>(back.size())),
              static_cast<int>(plain.size()));
    EXPECT_EQ(std::string(back.data()), plain);
}

INSTANTIATE_TEST_SUITE_P(Texts, ColonTest,
                         ::testing::ValuesIn(std::vector<ColonCase>{
                             {.name = "ColonAndSemicolon", .plain = "a:b;c", .encoded = "a;,b;;c"},
                             {.name = "Plain", .plain = "abc", .encoded = "abc"},
                             {.name = "Empty", .plain = "", .encoded = ""},
                             {.name = "OnlyEscapes", .plain = ";:;", .encoded = ";;;,;;"},
                         }),
                         [](const auto& info) { return info.param.name; });

// cbOut is the buffer size passed in; out is the expected text, or nullptr when the output is not
// checked; code is the error left.
struct DecodeCase {
    const char* name;
    const char* in;
    int cbOut;
    int result;
    const char* out;
    unsigned int code;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeColonTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeColonTest, Decodes) {
    std::vector<char> out(64, 'X');
    VLIBErrSet(0);
    EXPECT_EQ(VLIBStrDecodeColon(GetParam().in, out.data(), GetParam().cbOut), GetParam().result);
    EXPECT_EQ(VLIBErrGet(), GetParam().code);
    if (GetParam().out != nullptr) {
        EXPECT_STREQ(out.data(), GetParam().out);
    }
    // Nothing written past the stated size.
    for (size_t i = static_cast<size_t>(GetParam().cbOut); i < out.size(); ++i) ASSERT_EQ(out[i], 'X') << i;
}

// A ';' followed by neither ';' nor ',', or at the very end, ends the output there. The cases show
// cbOut must be at least the input's length and also hold the output and its NUL. So "a;;b;,c" (7
// bytes) decodes in 7 but not 6, and "abc" fails at 3.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeColonTest,
    ::testing::ValuesIn(std::vector<DecodeCase>{
        {.name = "StraySemicolonEnds", .in = "ab;xcd", .cbOut = 64, .result = 2, .out = "ab", .code = 0},
        {.name = "FinalSemicolonEnds", .in = "ab;", .cbOut = 64, .result = 2, .out = "ab", .code = 0},
        {.name = "Escapes", .in = "a;;b;,c", .cbOut = 7, .result = 5, .out = "a;b:c", .code = 0},
        {.name = "SizeBelowInput",
         .in = "a;;b;,c",
         .cbOut = 6,
         .result = -1,
         .out = nullptr,
         .code = ERR_BUF_TOO_SMALL},
        // Exactly the input's length, but no escape: the NUL would not fit.
        {.name = "NoRoomForNul", .in = "abc", .cbOut = 3, .result = -1, .out = nullptr, .code = ERR_BUF_TOO_SMALL},
        {.name = "EmptyInZeroSize", .in = "", .cbOut = 0, .result = -1, .out = nullptr, .code = ERR_BUF_TOO_SMALL},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ColonArgsTest, RefusesAbsentOrSharedBuffers) {
    char buffer[16] = "a:b";
    VLIBErrSet(0);
    // Using one buffer for both input and output is refused for encoding, as are null arguments,
    // with ERR_BAD_PARAMETERS.
    EXPECT_EQ(VLIBStrEncodeColon(buffer, buffer, sizeof buffer), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBStrEncodeColon(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBStrDecodeColon("a", nullptr, 4), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    // Decoding never runs ahead of its input, so it may work in place.
    char escaped[] = "x;,y;;z";
    // sizeof escaped is 8, the input and its NUL, which meets the size rule shown above.
    EXPECT_EQ(VLIBStrDecodeColon(escaped, escaped, sizeof escaped), 5);
    EXPECT_STREQ(escaped, "x:y;z");
}

}  // namespace
