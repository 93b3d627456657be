// The partition plan on the junior and standard layouts of the simulated
// flash: board tables, the plan from the directory and the package, resize.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/plan.hpp"
#include "updater/run_state.hpp"
#include "velq/mtd.h"

namespace {

using velq::test::Appliance;
using velq::test::FlashOnly;
using velq::test::WriteFile;

// Erase block size of the simulated flash, 64 KiB; partition sizes in the cases below are counted
// in these blocks.
constexpr uint32_t kBlock = 0x10000;

// Builds one directory entry; the name is copied up to the size of szName, so a name that fills
// the field is left without a terminator, and the memory base is set equal to the flash base.
FIS_ENTRY Entry(const char* name, uint32_t base, uint32_t size, uint32_t length) {
    FIS_ENTRY entry{};
    std::memcpy(entry.szName, name, strnlen(name, sizeof entry.szName));
    entry.ulFlashBase = entry.ulMemBase = base;
    entry.ulSize = size;
    entry.ulDataLength = length;
    return entry;
}

// The junior board's directory as the repair writes it: table order is not
// address order (zImage lies lowest, RedBoot near the top).
std::vector<FIS_ENTRY> JuniorDirectory() {
    // Sizes in blocks: RedBoot 4, zImage 13, rd.gz 11, vendor 1, RedBoot Config 1, directory 1;
    // zImage at 0xFFE00000 is the lowest address and the directory at 0xFFFF0000 the highest, so
    // the flash spans 0xFFE00000..0x100000000, 32 blocks.
    return {Entry("RedBoot", 0xFFF00000, 0x40000, 0x3A448),        Entry("zImage", 0xFFE00000, 0xD0000, 0xC5EDA),
            Entry("rd.gz", 0xFFF40000, 0xB0000, 0xAEE2C),          Entry("vendor", 0xFFED0000, 0x10000, 0x10000),
            Entry("RedBoot Config", 0xFFEE0000, 0x10000, 0x10000), Entry("FIS Directory", 0xFFFF0000, 0x10000, 0x600)};
}

// Counts every occurrence, overlapping ones included, since each search restarts one character
// past the previous hit.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- board tables -------------------------------------------------------------

struct BoardCase {
    // Case label, also used as the test name suffix.
    const char* name;
    // Passed to UPDTISelectBoardTables: 0 selects the standard tables, 1 the junior ones.
    int junior;
    // Expected gnPatchInfo after selection.
    int32_t rows;
    // Expected gszDevMtdPartition, the device holding the directory.
    const char* directory;
    std::vector<std::pair<const char*, const char*>> devices;  // name as asked -> device
};

// Lets gtest print the case by its name in failure messages instead of dumping its bytes.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class BoardTablesTest : public testing::TestWithParam<BoardCase> {
protected:
    // Each test gets its own flash-only simulated appliance on the standard board.
    Appliance flash{FlashOnly{"standard"}};
};

TEST_P(BoardTablesTest, SelectsTheBoardsPlanAndDevices) {
    const BoardCase& c = GetParam();
    UPDTIResetRunState();
    // Selecting the other board first checks that the second selection overwrites everything,
    // including rows past its own count.
    UPDTISelectBoardTables(1 - c.junior);  // whatever was there before is replaced
    UPDTISelectBoardTables(c.junior);
    EXPECT_EQ(gnPatchInfo, c.rows);
    EXPECT_STREQ(gszDevMtdPartition, c.directory);
    for (int i = 0; i < c.rows; ++i) {
        ASSERT_NE(gPatchInfo[i].part, nullptr) << i;
        // The OR of the four fields is zero only when all of them are zero: freshly selected rows
        // carry no plan yet.
        EXPECT_EQ(gPatchInfo[i].start | gPatchInfo[i].size | gPatchInfo[i].datalen | gPatchInfo[i].fneedupdate, 0u);
        EXPECT_NE(gPartDevice[i].szDevice, nullptr) << i;
    }
    // Rows from the board's count up to kMaxPatchInfo must be cleared, so nothing of the standard
    // board's eight rows survives into the junior board's six.
    for (int i = c.rows; i < kMaxPatchInfo; ++i) {
        EXPECT_EQ(gPatchInfo[i].part, nullptr) << i;
        EXPECT_EQ(gPatchInfo[i].file, nullptr) << i;
        EXPECT_EQ(gPartDevice[i].szName, nullptr) << i;
        EXPECT_EQ(gPartDevice[i].szDevice, nullptr) << i;
    }
    // Rows 0 and 2 name the same partition and file on both boards.
    EXPECT_STREQ(gPatchInfo[0].file, "RedBoot.msys");
    EXPECT_STREQ(gPatchInfo[2].part, "rd.gz");
    EXPECT_STREQ(gPatchInfo[2].file, "rd.bin");
    // Names are looked up without regard to letter case, as "redboot config" and "zimage" show; a
    // nullptr device means the name must be unknown on that board.
    for (const auto& [name, device] : c.devices) {
        const char* found = SzUPDTGetDeviceByName(name);
        if (device == nullptr) {
            EXPECT_EQ(found, nullptr) << name;
        } else {
            ASSERT_NE(found, nullptr) << name;
            EXPECT_STREQ(found, device) << name;
        }
    }
}

// Standard has eight rows with the directory on mtd7; junior has six with it on mtd5 and knows
// neither AllLib.tgz nor velqcfg.
const BoardCase kBoards[] = {
    {.name = "Standard",
     .junior = 0,
     .rows = 8,
     .directory = "/dev/mtd7",
     .devices = {{"RedBoot", "/dev/mtd0"},
                 {"ALLLIB.TGZ", "/dev/mtd3"},
                 {"velqcfg", "/dev/mtd5"},
                 {"redboot config", "/dev/mtd6"},
                 {"FIS Directory", "/dev/mtd7"},
                 {"FIS", nullptr}}},
    {.name = "Junior",
     .junior = 1,
     .rows = 6,
     .directory = "/dev/mtd5",
     .devices = {{"zimage", "/dev/mtd1"},
                 {"vendor", "/dev/mtd3"},
                 {"RedBoot Config", "/dev/mtd4"},
                 {"fis directory", "/dev/mtd5"},
                 {"AllLib.tgz", nullptr},
                 {"velqcfg", nullptr}}},
};
// The generator turns each case's name into the parameterised test's name.
INSTANTIATE_TEST_SUITE_P(Plan, BoardTablesTest, testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceLookupTest, ReportsUnknownAndMissingNames) {
    Appliance flash{FlashOnly{"standard"}};
    UPDTISelectBoardTables(0);
    // The trailing space makes the name unknown: matching ignores case but nothing else.
    EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot Config "), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    std::string log = flash.Syslog();
    // Both failures are logged with the function name; the unknown name appears in brackets.
    EXPECT_NE(log.find("SzUPDTGetDeviceByName("), std::string::npos) << log;
    EXPECT_NE(log.find("): unknown partition name [RedBoot Config ]"), std::string::npos) << log;
    EXPECT_NE(log.find("): parameter error"), std::string::npos) << log;
}

TEST(FixedPartitionTest, OnlyTheFourFixedNamesAnyCase) {
    // Exactly these four names are fixed, in any letter case; near names such as vendor2, the
    // empty string and nullptr are not.
    for (const char* fixed : {"velqcfg", "VENDOR", "RedBoot Config", "fis directory"}) {
        EXPECT_EQ(BlUPDTIsFixedPartition(fixed), 1) << fixed;
    }
    for (const char* movable : {"RedBoot", "zImage", "rd.gz", "AllLib.tgz", "vendor2", "", "FIS"}) {
        EXPECT_EQ(BlUPDTIsFixedPartition(movable), 0) << movable;
    }
    EXPECT_EQ(BlUPDTIsFixedPartition(nullptr), 0);
}

// ---- directory lookup ------------------------------------------------------------

struct IndexCase {
    const char* name;
    const char* wanted;
    // Passed as the table; an empty vector becomes a null pointer.
    std::vector<FIS_ENTRY> entries;
    // Index of the expected entry, or -1 for not found.
    int expected;
    const char* message;  // nullptr: nothing logged
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class IndexTest : public testing::TestWithParam<IndexCase> {
protected:
    Appliance flash{FlashOnly{"junior"}};
};

TEST_P(IndexTest, FindsTheFirstEntryOfTheName) {
    const IndexCase& c = GetParam();
    // An empty case passes nullptr with a count of 0, exercising the missing-table branch.
    EXPECT_EQ(
        GetIdxByName(c.wanted, c.entries.empty() ? nullptr : c.entries.data(), static_cast<int32_t>(c.entries.size())),
        c.expected);
    std::string log = flash.Syslog();
    if (c.message == nullptr) {
        // When no message is expected the syslog must be entirely empty.
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

// Fills all 16 bytes of szName with no terminator; the UnterminatedName case expects a match on
// the 16-letter lowercase name, so comparison stays within the field.
FIS_ENTRY FullName() {
    FIS_ENTRY entry = Entry("", 0, 0, 0);
    std::memcpy(entry.szName, "ABCDEFGHIJKLMNOP", 16);  // no terminator
    return entry;
}

// Outcomes traced: letter case is ignored (ZIMAGE matches zImage at index 1), the first of two
// matches wins (1, not 2), a prefix does not match, and an empty table fails with a logged
// message.
const IndexCase kIndexCases[] = {
    {.name = "OtherLetterCase",
     .wanted = "zImage",
     .entries = {Entry("rd.gz", 0, 0, 0), Entry("ZIMAGE", 0, 0, 0)},
     .expected = 1,
     .message = nullptr},
    {.name = "FirstOfTwo",
     .wanted = "rd.gz",
     .entries = {Entry("zImage", 0, 0, 0), Entry("rd.gz", 1, 0, 0), Entry("RD.GZ", 2, 0, 0)},
     .expected = 1,
     .message = nullptr},
    {.name = "PrefixIsNoMatch",
     .wanted = "rd",
     .entries = {Entry("rd.gz", 0, 0, 0)},
     .expected = -1,
     .message = "): unknown partition name [rd]"},
    {.name = "UnterminatedName",
     .wanted = "abcdefghijklmnop",
     .entries = {FullName()},
     .expected = 0,
     .message = nullptr},
    {.name = "NoEntries", .wanted = "zImage", .entries = {}, .expected = -1, .message = "GetIdxByName("},
};
INSTANTIATE_TEST_SUITE_P(Plan, IndexTest, testing::ValuesIn(kIndexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IndexTest, CountOfZeroFindsNothing) {
    Appliance flash{FlashOnly{"junior"}};
    std::vector<FIS_ENTRY> entries = JuniorDirectory();
    // A count of 0 logs the name as unknown, while a null name logs a parameter error.
    EXPECT_EQ(GetIdxByName("RedBoot", entries.data(), 0), -1);
    EXPECT_EQ(GetIdxByName(nullptr, entries.data(), 6), -1);
    std::string log = flash.Syslog();
    EXPECT_NE(log.find("): unknown partition name [RedBoot]"), std::string::npos) << log;
    EXPECT_NE(log.find("GetIdxByName("), std::string::npos) << log;
    EXPECT_NE(log.find("): parameter error"), std::string::npos) << log;
}

// ---- making the plan ---------------------------------------------------------------

struct Record {
    // Expected plan fields of one row after UPDTInitPatchInfo.
    uint32_t start;
    uint32_t size;
    uint32_t datalen;
    int32_t balance;
    uint32_t fneedupdate;
};

struct InitCase {
    const char* name;
    std::vector<std::pair<const char*, uint64_t>> images;  // package file -> size
    // Defaults: the junior directory, success, and no rows or messages to check.
    std::vector<FIS_ENTRY> directory = JuniorDirectory();
    int expected = 0;
    // Only the first records.size() rows are compared; the rest go unchecked.
    std::vector<Record> records = {};  // expected rows (when given)
    std::vector<const char*> messages = {};
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitPatchInfoTest : public testing::TestWithParam<InitCase> {
protected:
    // Junior tables, and gszUpdateDir set to a package folder under volume1 whose name contains
    // '@'.
    void SetUp() override {
        UPDTIResetRunState();
        UPDTISelectBoardTables(1);
        package = flash.Root() + "/volume1/upd@te";
        ::mkdir((flash.Root() + "/volume1").c_str(), 0755);
        ::mkdir(package.c_str(), 0755);
        // gszUpdateDir is where UPDTInitPatchInfo looks for the image files named by the table.
        std::strcpy(gszUpdateDir, package.c_str());
    }
    // Writes an image of exactly size bytes; a size of 0 gives an empty file, which still counts
    // as present.
    void Image(const char* file, uint64_t size) { WriteFile(package + "/" + file, std::string(size, 'i')); }

    Appliance flash{FlashOnly{"junior"}};
    std::string package;
};

TEST_P(InitPatchInfoTest, PlansFromDirectoryAndPackage) {
    const InitCase& c = GetParam();
    for (const auto& [file, size] : c.images) Image(file, size);
    // The plan is built from the directory entries and the package files together.
    EXPECT_EQ(UPDTInitPatchInfo(c.directory.data(), static_cast<int32_t>(c.directory.size())), c.expected);
    std::string log = flash.Syslog();
    for (const char* message : c.messages) EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    // The junior board has six rows, so no case may list more.
    ASSERT_LE(c.records.size(), 6u);
    for (size_t i = 0; i < c.records.size(); ++i) {
        const Record& r = c.records[i];
        SCOPED_TRACE(gPatchInfo[i].part);
        EXPECT_EQ(gPatchInfo[i].start, r.start);
        EXPECT_EQ(gPatchInfo[i].size, r.size);
        EXPECT_EQ(gPatchInfo[i].datalen, r.datalen);
        EXPECT_EQ(gPatchInfo[i].balance, r.balance);
        // Plan-making leaves ndelta at 0; only resizing changes it.
        EXPECT_EQ(gPatchInfo[i].ndelta, 0);
        EXPECT_EQ(gPatchInfo[i].fneedupdate, r.fneedupdate);
    }
    if (c.expected == 0) {
        // The erase block size is read from the device and checked only when planning succeeds.
        EXPECT_EQ(gEraseBlockSize, kBlock);
    }
}

// Removes every entry whose name matches exactly, case included.
std::vector<FIS_ENTRY> Without(const char* name) {
    std::vector<FIS_ENTRY> entries = JuniorDirectory();
    std::erase_if(entries, [&](const FIS_ENTRY& e) { return std::strcmp(e.szName, name) == 0; });
    return entries;
}

// Renames in place, clearing the whole field first so no bytes of the old name remain behind the
// new one.
std::vector<FIS_ENTRY> Renamed(const char* from, const char* to) {
    std::vector<FIS_ENTRY> entries = JuniorDirectory();
    for (FIS_ENTRY& e : entries) {
        if (std::strcmp(e.szName, from) == 0) {
            std::memset(e.szName, 0, sizeof e.szName);
            std::memcpy(e.szName, to, std::strlen(to));
        }
    }
    return entries;
}

// The directory entry of zImage at 0x10000 and a directory partition of
// 0x20000 at 0xFFFF0000: the span from one to the other's end is 2^32.
std::vector<FIS_ENTRY> WrappingDirectory() {
    // entries[1] is zImage and entries[5] the directory: 0xFFFF0000 + 0x20000 - 0x10000 =
    // 0x100000000, which is 0 in 32 bits, so the flash size comes out as zero.
    std::vector<FIS_ENTRY> entries = JuniorDirectory();
    entries[1].ulFlashBase = 0x10000;
    entries[5].ulSize = 0x20000;
    return entries;
}

// A second kernel entry, above the directory: the later entry counts.
std::vector<FIS_ENTRY> WithLaterKernelAbove() {
    // The extra kernel entry at 0xFFFF8000 lies above the directory at 0xFFFF0000, and the case
    // expects a flash size of zero.
    std::vector<FIS_ENTRY> entries = JuniorDirectory();
    entries.push_back(Entry("ZIMAGE", 0xFFFF8000, 0x8000, 0));
    return entries;
}

// The junior directory's own values as plan rows with balance 0 and no update: what a row holds
// when the package has no file for it.
const Record kUntouched[] = {
    {0xFFF00000, 0x40000, 0x3A448, 0, 0}, {0xFFE00000, 0xD0000, 0xC5EDA, 0, 0}, {0xFFF40000, 0xB0000, 0xAEE2C, 0, 0},
    {0xFFED0000, 0x10000, 0x10000, 0, 0}, {0xFFEE0000, 0x10000, 0x10000, 0, 0}, {0xFFFF0000, 0x10000, 0x600, 0, 0},
};

// Balance is the partition's blocks minus the image's blocks rounded up: 13*kBlock in 13 blocks
// gives 0, one byte more needs 14 and gives -1, 10*kBlock rd.bin in 11 gives 1, 5 bytes need 1
// block and leave 12, an empty file needs none. In BinariesBeyondTheFlash, 15 + 12 blocks plus the
// other rows' 7 total 34, more than the 32-block flash.
const InitCase kInitCases[] = {
    {.name = "NoImagesEveryBalanceZero",
     .images = {},
     .records = {std::begin(kUntouched), std::end(kUntouched)},
     .messages = {"flashsize = 0x00200000, eraseblock = 0x00010000",
                  "): file [zImage] not included in the patch package ",
                  "PATCHINFO: part[zImage] file[zImage] start = [0xFFE00000] size[0x851968] datalen=[0x000C5EDA] "
                  "nblock[13] balance[0] fneedupdate[0]",
                  "PATCHINFO: part[FIS Directory] file[FIS Directory] start = [0xFFFF0000] size[0x65536] "
                  "datalen=[0x00000600] nblock[1] balance[0] fneedupdate[0]"}},
    {.name = "ImageOfWholeBlocksNeedsExactlyThose",
     .images = {{"zImage", 13 * kBlock}, {"rd.bin", 10 * kBlock}},
     .records = {kUntouched[0], {0xFFE00000, 0xD0000, 13 * kBlock, 0, 1}, {0xFFF40000, 0xB0000, 10 * kBlock, 1, 1}},
     .messages = {"nblock[13] balance[0] fneedupdate[1]", "nblock[10] balance[1] fneedupdate[1]"}},
    {.name = "OneByteMoreNeedsOneBlockMore",
     .images = {{"zImage", 13 * kBlock + 1}},
     .records = {kUntouched[0], {0xFFE00000, 0xD0000, 13 * kBlock + 1, -1, 1}},
     .messages = {"nblock[14] balance[-1] fneedupdate[1]"}},
    {.name = "EmptyImageNeedsNoBlock",
     .images = {{"vendor", 0}},
     .records = {kUntouched[0], kUntouched[1], kUntouched[2], {0xFFED0000, 0x10000, 0, 1, 1}}},
    {.name = "NamesInOtherLetterCase",
     .images = {{"zImage", 5}},
     .directory = Renamed("zImage", "ZImAgE"),
     .records = {kUntouched[0], {0xFFE00000, 0xD0000, 5, 12, 1}},
     .messages = {"flashsize = 0x00200000"}},
    {.name = "BinariesBeyondTheFlash",
     .images = {{"zImage", 15 * kBlock}, {"rd.bin", 11 * kBlock + 7}},
     .expected = -1,
     .messages = {"UPDTInitPatchInfo(", "): the binary size exceeds flash size limit(total = 34)"}},
    {.name = "NoDirectoryEntry",
     .images = {},
     .directory = Without("FIS Directory"),
     .expected = -1,
     .messages = {"): ulAddrMtd7 = 0, ulAddrMtd0 = ffe00000, ulSizeMtd7 = 0", "): flashsize == 0"}},
    {.name = "SpanOfExactly4GiB",
     .images = {},
     .directory = WrappingDirectory(),
     .expected = -1,
     .messages = {"): ulAddrMtd7 = ffff0000, ulAddrMtd0 = 10000, ulSizeMtd7 = 20000", "): flashsize == 0"}},
    {.name = "DirectoryBelowTheKernel",
     .images = {},
     .directory = WithLaterKernelAbove(),
     .expected = -1,
     .messages = {"): flashsize == 0"}},
    {.name = "PartitionMissingFromDirectory",
     .images = {},
     .directory = Without("rd.gz"),
     .expected = -1,
     .messages = {"): unknown partition name [rd.gz]", "): get idx of partition 2 [rd.gz] fail"}},
};
INSTANTIATE_TEST_SUITE_P(Plan, InitPatchInfoTest, testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder carrying the image's name is not taken as an image: the row keeps the directory's data
// length and needs no update.
TEST_F(InitPatchInfoTest, FolderOfTheImageNameIsNoImage) {
    ::mkdir((package + "/zImage").c_str(), 0755);
    std::vector<FIS_ENTRY> entries = JuniorDirectory();
    ASSERT_EQ(UPDTInitPatchInfo(entries.data(), 6), 0);
    EXPECT_EQ(gPatchInfo[1].fneedupdate, 0u);
    EXPECT_EQ(gPatchInfo[1].datalen, 0xC5EDAu);
}

TEST_F(InitPatchInfoTest, RefusesMissingEntriesAndUnreadableDevice) {
    std::vector<FIS_ENTRY> entries = JuniorDirectory();
    // A null table and a zero count are each rejected and logged once, before any device is read.
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
    EXPECT_EQ(UPDTInitPatchInfo(entries.data(), 0), -1);
    EXPECT_EQ(Count(flash.Syslog(), "UPDTInitPatchInfo("), 2u);
    EXPECT_NE(flash.Syslog().find("): parameter error \n"), std::string::npos) << flash.Syslog();

    // The simulated fault makes reading the info of /dev/mtd5, the junior directory device, fail.
    flash.Fault("fail getinfo /dev/mtd5 1");
    EXPECT_EQ(UPDTInitPatchInfo(entries.data(), 6), -1);
    EXPECT_NE(flash.Syslog().find("): fail to get device info"), std::string::npos) << flash.Syslog();

    // Clearing row 5's device ends in the same device-info failure as an unreadable device.
    gPartDevice[5] = PART_DEVICE{};  // no device for the directory
    EXPECT_EQ(UPDTInitPatchInfo(entries.data(), 6), -1);
    EXPECT_EQ(Count(flash.Syslog(), "): fail to get device info"), 2u);
}

// ---- resize ---------------------------------------------------------------------------

struct Row {
    const char* part;
    uint32_t start;
    uint32_t size;
    int32_t balance;
    // Defaults to 0, so only rows marked 1 start out needing an update.
    uint32_t fneedupdate = 0;
};

// Expected row after resizing; ndelta is the blocks the row gained (positive) or gave (negative).
struct Placed {
    uint32_t start;
    uint32_t size;
    int32_t balance;
    int32_t ndelta;
    uint32_t fneedupdate;
};

struct ResizeCase {
    const char* name;
    std::vector<Row> rows;
    int expected;
    std::vector<Placed> placed;  // the rows afterwards
    std::vector<const char*> messages = {};
    // The chip the partitions must stay on: the board's.
    const char* board = "standard";
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class ResizeTest : public testing::TestWithParam<ResizeCase> {};

// Each case starts with a negative balance; afterwards every row's start, size, balance, ndelta
// and update flag are compared, even when the resize fails part way.
TEST_P(ResizeTest, BorrowsBlocksAndReplacesPartitions) {
    const ResizeCase& c = GetParam();
    // The board decides the chip the partitions must stay on: the messages show
    // 0xFF800000..0x100000000 for standard and 0xFFE00000..0x100000000 for junior.
    Appliance flash{FlashOnly{c.board}};
    UPDTISelectBoardTables(std::strcmp(c.board, "junior") == 0);
    // Set directly, since no plan-making runs here to read it from the device.
    gEraseBlockSize = kBlock;
    std::vector<PATCH_INFO> info;
    // The part and file both take the row's name; datalen and ndelta start at 0.
    for (const Row& r : c.rows) info.push_back({r.part, r.part, r.start, 0, r.size, r.balance, 0, r.fneedupdate});
    // The table is followed by an all-zero row, not counted in n.
    info.push_back(PATCH_INFO{});  // the all-zero row behind the table
    int32_t n = static_cast<int32_t>(c.rows.size());
    EXPECT_EQ(BlUPDTNeedResize(info.data(), n), 1);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(info.data(), n), c.expected);
    ASSERT_EQ(c.placed.size(), c.rows.size());
    for (size_t i = 0; i < c.placed.size(); ++i) {
        SCOPED_TRACE(c.rows[i].part);
        EXPECT_EQ(info[i].start, c.placed[i].start);
        EXPECT_EQ(info[i].size, c.placed[i].size);
        EXPECT_EQ(info[i].balance, c.placed[i].balance);
        EXPECT_EQ(info[i].ndelta, c.placed[i].ndelta);
        EXPECT_EQ(info[i].fneedupdate, c.placed[i].fneedupdate);
    }
    std::string log = flash.Syslog();
    for (const char* message : c.messages) EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    if (c.expected == 0) {
        // After a successful resize no balance is negative any more.
        EXPECT_EQ(BlUPDTNeedResize(info.data(), n), 0);
    }
}

// B(n) is n erase blocks in bytes.
constexpr uint32_t B(uint32_t blocks) { return blocks * kBlock; }

// Trace of TiedDonorsGiveInTurn: zImage lacks 5 blocks; rd.gz gives 3 and AllLib.tgz 2, so zImage
// grows to 21 blocks, rd.gz starts 5 blocks higher at 0xFF990000 with 29, AllLib.tgz starts 2
// higher at 0xFFB60000 with 62 and keeps balance 1. Every row whose start or size changed gets
// fneedupdate 1. In RecordZeroGivesWhenNoneIsRicher, RedBoot gives instead: it shrinks to 3 blocks
// and zImage starts one block lower, at 0xFF830000.
const ResizeCase kResizeCases[] = {
    // Standard layout, table order is address order.
    {.name = "NextPartitionGivesABlock",
     .rows = {{"RedBoot", 0xFF800000, B(4), 0},
              {"zImage", 0xFF840000, B(16), -1, 1},
              {"rd.gz", 0xFF940000, B(32), 2},
              {"vendor", 0xFFB40000, B(1), 5},
              {"velqcfg", 0xFFB50000, B(4), 0}},
     .expected = 0,
     .placed = {{0xFF800000, B(4), 0, 0, 0},
                {0xFF840000, B(17), 0, 1, 1},
                {0xFF950000, B(31), 1, -1, 1},
                {0xFFB40000, B(1), 5, 0, 0},
                {0xFFB50000, B(4), 0, 0, 0}}},
    {.name = "EqualBalancesFirstGives",
     .rows = {{"RedBoot", 0xFF800000, B(4), 0},
              {"zImage", 0xFF840000, B(16), -2, 1},
              {"rd.gz", 0xFF940000, B(32), 1},
              {"AllLib.tgz", 0xFFB40000, B(64), 1},
              {"velqcfg", 0xFFF40000, B(4), 0}},
     .expected = 0,
     .placed = {{0xFF800000, B(4), 0, 0, 0},
                {0xFF840000, B(18), 0, 2, 1},
                {0xFF960000, B(31), 0, -1, 1},
                {0xFFB50000, B(63), 0, -1, 1},
                {0xFFF40000, B(4), 0, 0, 0}}},
    {.name = "TiedDonorsGiveInTurn",
     .rows = {{"RedBoot", 0xFF800000, B(4), 0},
              {"zImage", 0xFF840000, B(16), -5, 1},
              {"rd.gz", 0xFF940000, B(32), 3},
              {"AllLib.tgz", 0xFFB40000, B(64), 3},
              {"vendor", 0xFFF40000, B(1), 0}},
     .expected = 0,
     .placed = {{0xFF800000, B(4), 0, 0, 0},
                {0xFF840000, B(21), 0, 5, 1},
                {0xFF990000, B(29), 0, -3, 1},
                {0xFFB60000, B(62), 1, -2, 1},
                {0xFFF40000, B(1), 0, 0, 0}}},
    {.name = "RecordZeroGivesWhenNoneIsRicher",
     .rows = {{"RedBoot", 0xFF800000, B(4), 1},
              {"zImage", 0xFF840000, B(16), -1, 1},
              {"rd.gz", 0xFF940000, B(32), 1},
              {"vendor", 0xFFB40000, B(1), 0}},
     .expected = 0,
     .placed = {{0xFF800000, B(3), 0, -1, 1},
                {0xFF830000, B(17), 0, 1, 1},
                {0xFF940000, B(32), 1, 0, 0},
                {0xFFB40000, B(1), 0, 0, 0}}},
    {.name = "FixedPartitionNeverGives",
     .rows = {{"RedBoot", 0xFF800000, B(4), 0}, {"zImage", 0xFF840000, B(16), -1, 1}, {"velqcfg", 0xFF940000, B(9), 5}},
     .expected = -1,
     .placed = {{0xFF800000, B(4), 0, 0, 0}, {0xFF840000, B(16), -1, 0, 1}, {0xFF940000, B(9), 5, 0, 0}},
     .messages = {"ErrUPDTAdjustPartitionSize(", "): negative balance"}},
    {.name = "FixedNeedyGainsButStays",
     .rows = {{"RedBoot", 0xFF800000, B(4), 0},
              {"zImage", 0xFF840000, B(16), 3},
              {"rd.gz", 0xFF940000, B(4), 0},
              {"vendor", 0xFF980000, B(1), -1, 1}},
     .expected = 0,
     .placed = {{0xFF800000, B(4), 0, 0, 0},
                {0xFF840000, B(15), 2, -1, 1},
                {0xFF930000, B(4), 0, 0, 1},
                {0xFF980000, B(1), 0, 1, 1}}},
    {.name = "MovableShiftedOntoFixed",
     .rows = {{"RedBoot", 0xFF800000, B(4), 0},
              {"zImage", 0xFF840000, B(16), 3},
              {"vendor", 0xFF940000, B(1), -1, 1},
              {"rd.gz", 0xFF950000, B(4), 0}},
     .expected = -1,
     .placed = {{0xFF800000, B(4), 0, 0, 0},
                {0xFF840000, B(16), 2, -1, 0},
                {0xFF940000, B(1), 0, 1, 1},
                {0xFF950000, B(4), 0, 0, 0}},
     .messages = {"): partition [vendor] at 0xFF940000..0xFF950000 overlaps [rd.gz] at 0xFF940000..0xFF980000"}},
    // The junior directory: zImage lies lowest, then vendor and RedBoot
    // Config (fixed), a free block, RedBoot, rd.gz, the directory.
    {.name = "JuniorZImageGrowsOntoVendor",
     .rows = {{"RedBoot", 0xFFF00000, B(4), 0},
              {"zImage", 0xFFE00000, B(13), -1, 1},
              {"rd.gz", 0xFFF40000, B(11), 1, 1},
              {"vendor", 0xFFED0000, B(1), 0},
              {"RedBoot Config", 0xFFEE0000, B(1), 0},
              {"FIS Directory", 0xFFFF0000, B(1), 0}},
     .expected = -1,
     .placed = {{0xFFF00000, B(4), 0, 0, 0},
                {0xFFE00000, B(13), 0, 1, 1},
                {0xFFF40000, B(11), 0, -1, 1},
                {0xFFED0000, B(1), 0, 0, 0},
                {0xFFEE0000, B(1), 0, 0, 0},
                {0xFFFF0000, B(1), 0, 0, 0}},
     .messages = {"): partition [zImage] at 0xFFE00000..0xFFEE0000 overlaps [vendor] at 0xFFED0000..0xFFEE0000"},
     .board = "junior"},
    {.name = "JuniorDonorBeforeInTableAfterInFlash",
     .rows = {{"RedBoot", 0xFFF00000, B(4), 1, 1},
              {"zImage", 0xFFE00000, B(13), -1, 1},
              {"rd.gz", 0xFFF40000, B(11), 0},
              {"vendor", 0xFFED0000, B(1), 0},
              {"RedBoot Config", 0xFFEE0000, B(1), 0},
              {"FIS Directory", 0xFFFF0000, B(1), 0}},
     .expected = -1,
     .placed = {{0xFFF00000, B(4), 0, -1, 1},
                {0xFFE00000, B(13), 0, 1, 1},
                {0xFFF40000, B(11), 0, 0, 0},
                {0xFFED0000, B(1), 0, 0, 0},
                {0xFFEE0000, B(1), 0, 0, 0},
                {0xFFFF0000, B(1), 0, 0, 0}},
     .messages = {"): partition [zImage] at 0xFFDF0000..0xFFED0000 leaves the flash 0xFFE00000..0x100000000"},
     .board = "junior"},
    {.name = "GrowthOntoFixedAtTheTop",
     .rows = {{"RedBoot", 0xFFF00000, B(4), 0},
              {"zImage", 0xFFF40000, B(11), -1, 1},
              {"RedBoot Config", 0xFFFF0000, B(1), 0},
              {"rd.gz", 0xFFE00000, B(16), 3}},
     .expected = -1,
     .placed = {{0xFFF00000, B(4), 0, 0, 0},
                {0xFFF40000, B(11), 0, 1, 1},
                {0xFFFF0000, B(1), 0, 0, 0},
                {0xFFE00000, B(16), 2, -1, 0}},
     .messages = {"): partition [zImage] at 0xFFF40000..0x100000000 overlaps [RedBoot Config]"},
     .board = "junior"},
    // The chip bounds the flash, not the entries: a damaged entry below it
    // does not widen it.
    {.name = "EntryBelowTheChipDoesNotWidenIt",
     .rows = {{"RedBoot", 0xFF7F0000, B(1), 1}, {"zImage", 0xFF800000, B(16), -1, 1}, {"rd.gz", 0xFF900000, B(4), 0}},
     .expected = -1,
     .placed = {{0xFF7F0000, B(1), 0, -1, 0}, {0xFF800000, B(16), 0, 1, 1}, {0xFF900000, B(4), 0, 0, 0}},
     .messages = {"): partition [RedBoot] at 0xFF7F0000..0xFF7F0000 leaves the flash 0xFF800000..0x100000000"}},
    // A damaged entry reaching past 4 GiB does not widen the flash.
    {.name = "ShiftPastTheAddressSpace",
     .rows = {{"RedBoot", 0xFFF00000, B(4), 0}, {"zImage", 0xFFF40000, B(11), -1, 1}, {"rd.gz", 0xFFFF0000, B(2), 1}},
     .expected = -1,
     .placed = {{0xFFF00000, B(4), 0, 0, 0}, {0xFFF40000, B(11), 0, 1, 1}, {0xFFFF0000, B(2), 0, -1, 0}},
     .messages = {"): partition [rd.gz] at 0x100000000..0x100010000 leaves the flash 0xFFE00000..0x100000000"},
     .board = "junior"},
};
// Failing cases expect -1, the rows as the resize left them, and an overlap or out-of-flash
// message naming the offending range.
INSTANTIATE_TEST_SUITE_P(Plan, ResizeTest, testing::ValuesIn(kResizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 14-block kernel against the 13-block zImage partition gives balance -1, and with no other
// package files every other row has balance 0, so no row can give and the resize reports a
// negative balance.
TEST(ResizeTest, JuniorPackageWithFourteenBlockKernelHasNoDonor) {
    Appliance flash{FlashOnly{"junior"}};
    UPDTIResetRunState();
    UPDTISelectBoardTables(1);
    std::string package = flash.Root() + "/pkg";
    ::mkdir(package.c_str(), 0755);
    std::strcpy(gszUpdateDir, package.c_str());
    WriteFile(package + "/zImage", std::string(14 * kBlock, 'k'));
    std::vector<FIS_ENTRY> entries = JuniorDirectory();
    ASSERT_EQ(UPDTInitPatchInfo(entries.data(), 6), 0);
    EXPECT_EQ(gPatchInfo[1].balance, -1);
    // The globals filled by planning are passed as the table and its count.
    ASSERT_EQ(BlUPDTNeedResize(gPatchInfo, gnPatchInfo), 1);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(gPatchInfo, gnPatchInfo), -1);
    EXPECT_NE(flash.Syslog().find("ErrUPDTAdjustPartitionSize("), std::string::npos);
    EXPECT_NE(flash.Syslog().find("): negative balance"), std::string::npos);
}

TEST(ResizeTest, NoNegativeBalanceNoResize) {
    // Only the first n rows are examined: the -1 in the third row counts only when n is 3, and a
    // null table needs no resize.
    PATCH_INFO info[] = {{"a", "a", 0, 0, 0, 0, 0, 0}, {"b", "b", 0, 0, 0, 3, 0, 0}, {"c", "c", 0, 0, 0, -1, 0, 0}};
    EXPECT_EQ(BlUPDTNeedResize(info, 2), 0);
    EXPECT_EQ(BlUPDTNeedResize(info, 3), 1);
    EXPECT_EQ(BlUPDTNeedResize(nullptr, 3), 0);
}

}  // namespace
