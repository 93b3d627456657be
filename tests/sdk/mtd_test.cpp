/*
 * Tests the MTD SDK calls at four levels: the ioctl request numbers, the big-endian FIS directory
 * entry format, the directory reader run against plain files, and the erase, lock, geometry and
 * entry-edit calls run against a simulated flash appliance. Each test points VELQ_ROOT at its own
 * tree, either a TempDir or an Appliance. Device paths such as /dev/mtd7 then resolve inside that
 * tree, and the SDK's log lands in var/log/messages there. Appliance tests arm failures with Fault
 * strings before the call under test, then check the window files, the chip image and the syslog.
 * Window files must be synchronised before chip contents are compared.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/sim/flash_state.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace {

using velq::test::Appliance;
using velq::test::EncodedEntry;
using velq::test::FlashOnly;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// An entry made entirely of 0xFF bytes, which is how erased flash reads. The directory reader
// stops counting at the first one of these.
std::string EndMark() { return std::string(FIS_ENTRY_SIZE, '\xFF'); }

// ---- request numbers --------------------------------------------------------

struct RequestCase {
    // Used both as the printed parameter and as the generated test name, so it must be a valid
    // identifier.
    const char* name;
    // Computed from the SDK's PowerPC request macro, so this test passes on any host architecture.
    unsigned long value;
    // The word expected on the board: direction in the top bits, then the argument size, then 'M'
    // (0x4D), then the request number.
    unsigned long expected;
};

// Without this overload gtest would print the struct as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestNumberTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestNumberTest, HasTheBoardsValue) { EXPECT_EQ(GetParam().value, GetParam().expected); }

// Worked example for MEMGETINFO: the read direction gives 0x40000000, sizeof(mtd_info_user) = 0x20
// shifted left 16 gives 0x00200000, 'M' shifted left 8 gives 0x4D00, and request 1 completes
// 0x40204D01. The write requests carry an 8-byte erase_info_user, which is where 0x8008 comes
// from.
const RequestCase kRequests[] = {
    {.name = "MEMGETINFO",
     .value = VELQ_PPC_IOC(VELQ_PPC_IOC_READ, 'M', 1, sizeof(mtd_info_user)),
     .expected = 0x40204D01},
    {.name = "MEMERASE",
     .value = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 2, sizeof(erase_info_user)),
     .expected = 0x80084D02},
    {.name = "MEMLOCK",
     .value = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 5, sizeof(erase_info_user)),
     .expected = 0x80084D05},
    {.name = "MEMUNLOCK",
     .value = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 6, sizeof(erase_info_user)),
     .expected = 0x80084D06},
    {.name = "SetGeometry", .value = MTD_SET_PARTITION_GEOMETRY, .expected = 0x80084D16},
    {.name = "ModifyEntry", .value = MTD_MODIFY_FIS_ENTRY, .expected = 0x801C4D17},
    {.name = "MSysFormat", .value = MTD_MSYS_FORMAT, .expected = 0x80044D18},
    {.name = "MSysPartition", .value = MTD_MSYS_PARTITION, .expected = 0x80044D19},
    {.name = "MSysReport", .value = MTD_MSYS_PART_REPORT, .expected = 0x40044D1A},
};
// The lambda turns each case's name into the test name, for example
// Flash/RequestNumberTest.HasTheBoardsValue/MEMGETINFO.
INSTANTIATE_TEST_SUITE_P(Flash, RequestNumberTest, testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__powerpc__)
// The system's own MEMGETINFO and MEMERASE are checked only on PowerPC, because other
// architectures place the direction bits elsewhere and give different words.
TEST(RequestNumberTest, StandardRequestsAreTheKernelsOnTheBoard) {
    EXPECT_EQ(MEMGETINFO, 0x40204D01ul);
    EXPECT_EQ(MEMERASE, 0x80084D02ul);
}
#endif

// ---- FIS entry byte order ----------------------------------------------------

TEST(FisEntryTest, WordsAreBigEndianInFlashAndNativeInMemory) {
    // Offsets: the name takes bytes 0–15, the flash base starts at 16, the size at 24 and the data
    // length at 32. Bytes 20–23 are not checked here.
    std::string raw = EncodedEntry("zImage", 0xFFE00000, 0x000D0000, 0x000C5EDA);
    EXPECT_EQ(raw.substr(16, 4), std::string("\xFF\xE0\x00\x00", 4));
    EXPECT_EQ(raw.substr(24, 4), std::string("\x00\x0D\x00\x00", 4));
    EXPECT_EQ(raw.substr(32, 4), std::string("\x00\x0C\x5E\xDA", 4));
    FIS_ENTRY back{};
    // Decoding must swap each big-endian word into host order. On a little-endian host a raw copy
    // would give 0x0000E0FF for the base.
    VELQFISEntryDecode(reinterpret_cast<const unsigned char*>(raw.data()), &back);
    EXPECT_STREQ(back.szName, "zImage");
    EXPECT_EQ(back.ulFlashBase, 0xFFE00000u);
    EXPECT_EQ(back.ulSize, 0x000D0000u);
    EXPECT_EQ(back.ulDataLength, 0x000C5EDAu);
}

// ---- directory reader on plain files -----------------------------------------

struct DirectoryCase {
    const char* name;
    std::string content;
    // Chooses between copying mode and counting mode, where counting passes a null buffer and a
    // zero size.
    bool copy = false;
    int32_t cbEntries = 0;  // copying mode only
    // The returned entry count, or -1 on failure.
    int expected = 0;
    int32_t used = -7;  // what pcbUsed must hold afterwards (-7: untouched)
    // A substring that must appear in the syslog. Null means the log must stay empty.
    const char* message = nullptr;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class DirectoryReadTest : public testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryReadTest, CountsCopiesAndFails) {
    const DirectoryCase& c = GetParam();
    TempDir root;
    // Every path the SDK opens, and the log it writes, is taken relative to this root for as long
    // as env lives.
    ScopedEnv env("VELQ_ROOT", root.Path());
    ::mkdir(root.File("dev").c_str(), 0755);
    WriteFile(root.File("dev/mtd7"), c.content);
    // 16 entries are far more than any cbEntries in the table, so an oversized copy cannot run
    // past the vector.
    std::vector<FIS_ENTRY> entries(16);
    // The sentinel -7 shows whether the call wrote pcbUsed. Failing cases expect it unchanged.
    int32_t used = -7;
    int result =
        VELQMTDGetPartitionInfo("/dev/mtd7", c.copy ? entries.data() : nullptr, c.copy ? c.cbEntries : 0, &used);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(used, c.used);
    std::string log = ReadFile(root.File("var/log/messages"));
    if (c.message) {
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    } else {
        EXPECT_EQ(log, "");
    }
}

// Three encoded entries, 3 × 256 = 768 bytes, with no end mark of their own.
std::string Three() {
    return EncodedEntry("RedBoot", 0xFFF00000, 0x40000, 0x3A448) + EncodedEntry("zImage", 0xFFE00000, 0xD0000, 1) +
           EncodedEntry("FIS Directory", 0xFFFF0000, 0x10000, 0x300);
}

// The name field is filled with 16 'A's, so no NUL terminator falls inside FIS_NAME_SIZE.
std::string NameWithoutTerminator() {
    std::string raw = EncodedEntry("x", 0, 0, 0);
    std::memset(raw.data(), 'A', FIS_NAME_SIZE);
    return raw;
}

// CountsUpToTheEndMark shows that entries after the first end mark are ignored: 3 entries and 768
// bytes used, not 6. OneByteShort asks for 767 < 768 bytes, fails, and leaves used at -7.
const DirectoryCase kDirectories[] = {
    {.name = "ErasedFirstEntryCountsZero", .content = EndMark(), .expected = 0, .used = 0},
    {.name = "CountsUpToTheEndMark", .content = Three() + EndMark() + Three(), .expected = 3, .used = 768},
    {.name = "CopiesIntoExactBuffer",
     .content = Three() + EndMark(),
     .copy = true,
     .cbEntries = 768,
     .expected = 3,
     .used = 768},
    {
        .name = "OneByteShortIsNotEnoughMemory",
        .content = Three() + EndMark(),
        .copy = true,
        .cbEntries = 767,
        .expected = -1,
        .message = "VELQMTDGetPartitionInfo(",
    },
    {.name = "NoEndMarkFailsAtTheShortRead",
     .content = Three(),
     .expected = -1,
     .message = "failed to read from /dev/mtd7(errno = 0)"},
    {.name = "DeviceShorterThanOneEntry",
     .content = std::string(100, 'A'),
     .expected = -1,
     .message = "failed to read from /dev/mtd7(errno = 0)"},
    {.name = "EmptyDevice", .content = "", .expected = -1, .message = "failed to read from"},
    {.name = "NameFillingSixteenBytes",
     .content = NameWithoutTerminator() + EndMark(),
     .expected = -1,
     .message = "has no name terminator"},
};
INSTANTIATE_TEST_SUITE_P(Flash, DirectoryReadTest, testing::ValuesIn(kDirectories),
                         [](const auto& info) { return std::string(info.param.name); });

// Same 767-byte case as in the table, but with a real buffer so the partial copy can be inspected.
TEST(DirectoryReadTest, NotEnoughMemoryNamesItself) {
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    ::mkdir(root.File("dev").c_str(), 0755);
    WriteFile(root.File("dev/mtd7"), Three() + EndMark());
    FIS_ENTRY entries[3];
    int32_t used = -7;
    EXPECT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", entries, 767, &used), -1);
    EXPECT_NE(ReadFile(root.File("var/log/messages")).find("): not enough memory"), std::string::npos);
    // A failed copy never reports a size, even though some entries were already written.
    EXPECT_EQ(used, -7);
    // The first two entries were copied before the third did not fit.
    EXPECT_STREQ(entries[1].szName, "zImage");
}

// Checks the decoded host-order values after a copy into a buffer of exactly sizeof entries = 768
// bytes.
TEST(DirectoryReadTest, CopiedEntriesHoldNativeValues) {
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    ::mkdir(root.File("dev").c_str(), 0755);
    WriteFile(root.File("dev/mtd7"), Three() + EndMark());
    FIS_ENTRY entries[3];
    int32_t used = 0;
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", entries, sizeof entries, &used), 3);
    EXPECT_STREQ(entries[0].szName, "RedBoot");
    EXPECT_EQ(entries[0].ulFlashBase, 0xFFF00000u);
    EXPECT_EQ(entries[0].ulDataLength, 0x3A448u);
    EXPECT_EQ(entries[2].ulSize, 0x10000u);
}

struct ParameterCase {
    const char* name;
    const char* device;
    // False passes nullptr as the entry buffer.
    bool entries;
    int32_t cbEntries;
    // False passes nullptr as pcbUsed.
    bool used;
};

void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.name; }

class DirectoryParameterTest : public testing::TestWithParam<ParameterCase> {};

// No dev/mtd7 is created, so "parameter error" in the log instead of an open failure shows that
// the arguments are checked before any open.
TEST_P(DirectoryParameterTest, RefusesWithoutOpening) {
    const ParameterCase& c = GetParam();
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    FIS_ENTRY entries[2];
    int32_t used = -7;
    EXPECT_EQ(VELQMTDGetPartitionInfo(c.device, c.entries ? entries : nullptr, c.cbEntries, c.used ? &used : nullptr),
              -1);
    EXPECT_NE(ReadFile(root.File("var/log/messages")).find("VELQMTDGetPartitionInfo("), std::string::npos);
    EXPECT_NE(ReadFile(root.File("var/log/messages")).find("): parameter error"), std::string::npos);
    EXPECT_EQ(used, -7);
}

// Rejected combinations: a null device, a null pcbUsed, a nonzero size with no buffer, a buffer
// with size 0, and a negative size.
const ParameterCase kParameters[] = {
    {.name = "NullDevice", .device = nullptr, .entries = false, .cbEntries = 0, .used = true},
    {.name = "NullUsed", .device = "/dev/mtd7", .entries = false, .cbEntries = 0, .used = false},
    {.name = "SizeWithoutBuffer", .device = "/dev/mtd7", .entries = false, .cbEntries = 256, .used = true},
    {.name = "BufferWithoutSize", .device = "/dev/mtd7", .entries = true, .cbEntries = 0, .used = true},
    {.name = "NegativeSize", .device = "/dev/mtd7", .entries = true, .cbEntries = -256, .used = true},
};
INSTANTIATE_TEST_SUITE_P(Flash, DirectoryParameterTest, testing::ValuesIn(kParameters),
                         [](const auto& info) { return std::string(info.param.name); });

// With no dev/mtd7 in the root the open fails with errno 2 (ENOENT), and that value appears in the
// log.
TEST(DirectoryReadTest, MissingDeviceFailsToOpen) {
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    int32_t used = 0;
    EXPECT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &used), -1);
    EXPECT_NE(ReadFile(root.File("var/log/messages")).find("VELQMTDGetPartitionInfo("), std::string::npos);
    EXPECT_NE(ReadFile(root.File("var/log/messages")).find("fail to open mtd device, errno = 2"), std::string::npos);
}

// ---- operations on the simulated flash ---------------------------------------

class FlashTest : public testing::Test {
protected:
    // Each test gets a fresh simulated appliance with the "standard" layout, so faults and lock
    // changes never reach the next test.
    Appliance flash{FlashOnly{"standard"}};
    bool Logged(const std::string& text) const { return flash.Logged(text); }
};

// The usual two-pass use: count with a null buffer, size the vector from used (8 × 256 = 2048
// bytes), then copy.
TEST_F(FlashTest, DirectoryOfTheStandardBoard) {
    int32_t used = 0;
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &used), 8);
    ASSERT_EQ(used, 8 * 256);
    std::vector<FIS_ENTRY> entries(8);
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", entries.data(), used, &used), 8);
    EXPECT_STREQ(entries[1].szName, "zImage");
    EXPECT_EQ(entries[1].ulFlashBase, 0xFF840000u);
    EXPECT_STREQ(entries[7].szName, "FIS Directory");
    EXPECT_EQ(entries[7].ulDataLength, 0x800u);
}

// On the standard board the mtd2 window covers 2 MiB in 64 KiB erase blocks.
TEST_F(FlashTest, DeviceInfoReportsTheWindow) {
    mtd_info_user info{};
    ASSERT_EQ(VELQMTDGetDeviceInfo("/dev/mtd2", &info, sizeof info), 0);
    EXPECT_EQ(info.size, 0x200000u);
    EXPECT_EQ(info.erasesize, 0x10000u);
}

// 31 bytes is one less than sizeof(mtd_info_user), which is 32. The size check fails before the
// open, so the armed EIO open fault is still there for the full-size call, which then logs errno
// 5.
TEST_F(FlashTest, DeviceInfoBelowThirtyTwoBytesNeverOpens) {
    flash.Fault("fail open /dev/mtd2 * EIO");
    mtd_info_user info{};
    EXPECT_EQ(VELQMTDGetDeviceInfo("/dev/mtd2", &info, 31), -1);
    EXPECT_TRUE(Logged("VELQMTDGetDeviceInfo(")) << flash.Syslog();
    EXPECT_TRUE(Logged("): parameter error"));
    EXPECT_FALSE(Logged("fail to open"));
    EXPECT_EQ(VELQMTDGetDeviceInfo("/dev/mtd2", &info, sizeof info), -1);
    EXPECT_TRUE(Logged("): fail to open mtd device, errno = 5"));
}

// The fault count of 1 makes only the first MEMGETINFO fail. The retry succeeds.
TEST_F(FlashTest, DeviceInfoRequestFailure) {
    flash.Fault("fail getinfo mtd3 1 EINVAL");
    mtd_info_user info{};
    EXPECT_EQ(VELQMTDGetDeviceInfo("/dev/mtd3", &info, sizeof info), -1);
    EXPECT_TRUE(Logged("): fail to get mtd size, errno = 22"));
    EXPECT_EQ(VELQMTDGetDeviceInfo("/dev/mtd3", &info, sizeof info), 0) << "only the first fails";
}

// The partition must be unlocked first, because a locked one refuses the erase with errno 30, as
// the next test shows. The erase must cover window 1's 0x100000 bytes on the chip and nothing of
// window 2.
TEST_F(FlashTest, EraseFillsTheWholeWindowOnly) {
    flash.Unlock(1);
    std::string before2 = flash.Window(2);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0) << flash.Syslog();
    EXPECT_EQ(flash.Window(1), std::string(0x100000, '\xFF'));
    EXPECT_EQ(flash.Chip(0xFF840000, 0x100000), std::string(0x100000, '\xFF'));
    EXPECT_EQ(flash.Window(2), before2);
}

// Nothing in the window may change when the erase is refused.
TEST_F(FlashTest, EraseOfALockedPartitionFails) {
    std::string before = flash.Window(1);
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd1"), -1);
    EXPECT_TRUE(Logged("Could not erase MTD device: /dev/mtd1, errno = 30")) << flash.Syslog();
    EXPECT_EQ(flash.Window(1), before);
}

// The erase call reads device info first. When that fails it stops without issuing the erase, so
// no "Could not erase" is logged and the bytes stay intact.
TEST_F(FlashTest, FailedDeviceInfoMeansNoErase) {
    flash.Unlock(1);
    flash.Fault("fail getinfo /dev/mtd1 1 EIO");
    std::string before = flash.Window(1);
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd1"), -1);
    EXPECT_TRUE(Logged("VELQMTDErasePartition(")) << flash.Syslog();
    EXPECT_TRUE(Logged("): Could not get MTD device info for /dev/mtd1, errno = 5"));
    EXPECT_FALSE(Logged("Could not erase"));
    EXPECT_EQ(flash.Window(1), before);
}

TEST_F(FlashTest, EraseOpenFailure) {
    flash.Fault("fail open mtd4 1 ENOENT");
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd4"), -1);
    EXPECT_TRUE(Logged("): fail to open mtd device /dev/mtd4, errno = 2")) << flash.Syslog();
}

struct LockCase {
    const char* name;
    bool lockedBefore;
    int32_t flag;
    bool lockedAfter;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class MtdLockTest : public FlashTest, public testing::WithParamInterface<LockCase> {};

// A flag of 1 locks the partition. Every other value in kLocks (0, 2, -1) unlocks it.
TEST_P(MtdLockTest, OneLocksAnythingElseUnlocks) {
    const LockCase& c = GetParam();
    // The starting lock state is written through the simulator's state and saved before the SDK
    // call, so the call sees it.
    auto config = flash.State();
    config.Find(3)->locked = c.lockedBefore;
    flash.Save(config);
    EXPECT_EQ(VELQMTDILock("/dev/mtd3", c.flag), 0) << flash.Syslog();
    EXPECT_EQ(flash.State().Find(3)->locked, c.lockedAfter);
}

const LockCase kLocks[] = {
    {.name = "LockLocks", .lockedBefore = false, .flag = 1, .lockedAfter = true},
    {.name = "ZeroUnlocks", .lockedBefore = true, .flag = 0, .lockedAfter = false},
    {.name = "TwoUnlocks", .lockedBefore = true, .flag = 2, .lockedAfter = false},
    {.name = "MinusOneUnlocks", .lockedBefore = true, .flag = -1, .lockedAfter = false},
};
INSTANTIATE_TEST_SUITE_P(Flash, MtdLockTest, testing::ValuesIn(kLocks),
                         [](const auto& info) { return std::string(info.param.name); });

// After the EBUSY fault (errno 16) the unlock fails and the partition stays locked. A null device
// is rejected and logged.
TEST_F(FlashTest, LockWrappersAndFailure) {
    EXPECT_EQ(VELQMTDUnlockPartition("/dev/mtd5"), 0);
    EXPECT_FALSE(flash.State().Find(5)->locked);
    EXPECT_EQ(VELQMTDLockPartition("/dev/mtd5"), 0);
    EXPECT_TRUE(flash.State().Find(5)->locked);
    flash.Fault("fail unlock mtd5 1 EBUSY");  // the first from now on
    EXPECT_EQ(VELQMTDUnlockPartition("/dev/mtd5"), -1);
    EXPECT_TRUE(Logged("Could not lock/unlock MTD device: /dev/mtd5, errno = 16")) << flash.Syslog();
    EXPECT_TRUE(flash.State().Find(5)->locked);
    EXPECT_EQ(VELQMTDILock(nullptr, 1), -1);
    EXPECT_TRUE(Logged("VELQMTDILock("));
}

// Worked numbers: zImage grows from 0x100000 to 0x110000, so it ends at 0xFF950000. rd.gz starts
// there with 0x1F0000 bytes and still ends at 0xFFB40000, as it did from 0xFF940000 with 0x200000.
TEST_F(FlashTest, SetGeometryMovesTheWindowForTheErase) {
    // rd.gz gives up its first block; zImage grows into it.
    ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000), 0) << flash.Syslog();
    // After both geometry calls the windows meet without overlap.
    ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd2", 0xFF950000, 0x1F0000), 0);
    mtd_info_user info{};
    ASSERT_EQ(VELQMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info), 0);
    EXPECT_EQ(info.size, 0x110000u);
    EXPECT_EQ(flash.Window(1).size(), 0x110000u);
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd1"), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    EXPECT_EQ(flash.Chip(0xFF840000, 0x110000), std::string(0x110000, '\xFF'));
    // The erase followed the new window: it stops before rd.gz's new start, whose first 16 bytes
    // are not all 0xFF.
    EXPECT_NE(flash.Chip(0xFF950000, 16), std::string(16, '\xFF'));
}

// A refused geometry change leaves the recorded window size at 0x100000.
TEST_F(FlashTest, SetGeometryFailure) {
    flash.Fault("fail setgeometry mtd1 1 EINVAL");
    EXPECT_EQ(VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000), -1);
    EXPECT_TRUE(Logged("Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22")) << flash.Syslog();
    EXPECT_EQ(flash.State().Find(1)->size, 0x100000u);
    EXPECT_EQ(VELQMTDModifyPartitionSize(nullptr, 0, 0), -1);
    EXPECT_TRUE(Logged("VELQMTDModifyPartitionSize("));
}

// Entry 1 is zImage, selected here by "ZIMAGE". Only its three words at 256+16, 256+24 and 256+32
// may change. The name bytes and every other entry must match the old window.
TEST_F(FlashTest, ModifyEntryRewritesThreeWordsOfOneEntry) {
    std::string before = flash.Window(7);
    FIS_ENTRY_UPDATE update{};
    std::strcpy(update.szName, "ZIMAGE");
    update.ulFlashBase = 0xFF840000;
    update.ulSize = 0x110000;
    update.ulDataLength = 0x104321;
    ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0) << flash.Syslog();
    std::string after = flash.Window(7);
    ASSERT_EQ(after.size(), before.size());
    std::string expected = before;
    std::memcpy(expected.data() + 256 + 16, "\xFF\x84\x00\x00", 4);
    std::memcpy(expected.data() + 256 + 24, "\x00\x11\x00\x00", 4);
    std::memcpy(expected.data() + 256 + 32, "\x00\x10\x43\x21", 4);
    EXPECT_EQ(after, expected);
}

// The update's name fills all 16 bytes with no terminator. Only its first 15 characters are
// compared, so it selects "AllLib.tgz.long".
TEST_F(FlashTest, ModifyEntryCutsALongNameToFifteen) {
    // A directory entry with a 15-character name, selected by a 16-byte one.
    auto config = flash.State();
    config.Find(3)->name = "AllLib.tgz.long";
    flash.Save(config);
    std::string raw = EncodedEntry("AllLib.tgz.long", 0xFFB40000, 0x400000, 5);
    // The directory starts at 0xFFFF0000, so entry 3 begins 3 × 256 bytes in. It is written to the
    // chip directly so that its name matches the changed state.
    ASSERT_TRUE(flash.WriteChip(0xFFFF0000 + 3 * 256, raw));
    FIS_ENTRY_UPDATE update{};
    std::memcpy(update.szName, "AllLib.tgz.longX", 16);
    update.ulFlashBase = 0xFFB40000;
    update.ulSize = 0x400000;
    update.ulDataLength = 9;
    ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0) << flash.Syslog();
    // The data length, at offset 32 of entry 3, must now read 9 in big-endian order.
    EXPECT_EQ(flash.Window(7).substr(3 * 256 + 32, 4), std::string("\x00\x00\x00\x09", 4));
}

// A name that matches no entry fails with errno 2. A null update is rejected as a parameter error.
TEST_F(FlashTest, ModifyEntryOfUnknownNameFails) {
    FIS_ENTRY_UPDATE update{};
    std::strcpy(update.szName, "nothing");
    EXPECT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), -1);
    EXPECT_TRUE(Logged("VELQMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd7 by ioctl, errno = 2"))
        << flash.Syslog();
    EXPECT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", nullptr), -1);
    EXPECT_TRUE(Logged("VELQMTDModifyFISEntry(") && Logged("): parameter error"));
}

// ---- consistency of chip and windows -----------------------------------------

TEST_F(FlashTest, WriteThroughOneWindowIsSeenThroughAnOverlappingOne) {
    // mtd2 stays locked and unmoved, so the grown mtd1 overlaps mtd2's first block at 0xFF940000.
    flash.Unlock(1);
    // zImage grows one block into rd.gz without rd.gz having moved yet.
    ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    {
        // The inner block closes the write descriptor before mtd2 is opened and read.
        velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_WRONLY));
        ASSERT_TRUE(fd);
        // Offset 0x100000 in the grown mtd1 is chip address 0xFF940000, which is offset 0 of mtd2.
        ASSERT_EQ(::pwrite(fd.Get(), "NEWDATA", 7, 0x100000), 7);
    }
    velq::platform::Fd fd(velq::platform::Open("/dev/mtd2", O_RDONLY));
    ASSERT_TRUE(fd);
    char seen[7];
    ASSERT_EQ(::read(fd.Get(), seen, sizeof seen), 7);
    EXPECT_EQ(std::string(seen, 7), "NEWDATA");
    // mtd2's state text must record that its bytes were overwritten through another window.
    EXPECT_EQ(velq::platform::flashsim::StateText(*flash.State().Find(2)), "clobbered:1");
}

TEST_F(FlashTest, OverlappingWindowsWrittenInTheSameIntervalKeepEachOthersBytes) {
    flash.Unlock(1);
    flash.Unlock(2);
    ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    // Both files changed before the next synchronisation, in interleaved
    // bytes of the shared block: neither may put back the other's old bytes.
    auto put = [&](int device, off_t offset, const char* text) {
        velq::platform::Fd fd(::open(flash.WindowPath(device).c_str(), O_WRONLY));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.Get(), text, 4, offset), 4);
    };
    put(1, 0x100000, "AAAA");
    put(1, 0x100020, "CCCC");
    put(2, 0x10, "BBBB");
    put(2, 0x30, "DDDD");
    // Sync must merge the two window files byte by byte. Copying either file in whole would bring
    // back the other file's stale bytes.
    ASSERT_TRUE(flash.Sync());
    EXPECT_EQ(flash.Chip(0xFF940000, 4), "AAAA");
    EXPECT_EQ(flash.Chip(0xFF940010, 4), "BBBB");
    EXPECT_EQ(flash.Chip(0xFF940020, 4), "CCCC");
    EXPECT_EQ(flash.Chip(0xFF940030, 4), "DDDD");
    // After the merge, mtd2's window file shows the bytes written through mtd1.
    EXPECT_EQ(flash.Window(2).substr(0x20, 4), "CCCC");
}

TEST_F(FlashTest, WriteSpanningManyChunksIsTakenInWhole) {
    flash.Unlock(3);
    // Erased first, so every byte before the change is 0xFF and most of the file is unchanged.
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd3"), 0);
    std::string before = flash.Window(3);
    // Changes far apart, a stretch of equal bytes between them.
    std::string after = before;
    // The changes are at offset 5, at 0x30001 and at the last byte. A merge that stopped at the
    // first run of equal bytes would miss the later two.
    after[5] = 'a';
    after[0x30001] = 'b';
    after[after.size() - 1] = 'c';
    WriteFile(flash.WindowPath(3), after);
    ASSERT_TRUE(flash.Sync());
    EXPECT_TRUE(flash.Chip(0xFFB40000, static_cast<uint32_t>(after.size())) == after);
    EXPECT_TRUE(flash.Window(3) == after);
}

// A write that truncates the window file to 11 bytes.
TEST_F(FlashTest, DirectWriteOfThePartitionFileKeepsTheRestOfTheDevice) {
    // What "/bin/dd of=/dev/mtd4" does to a regular file: it truncates it.
    flash.Unlock(4);
    // After unlocking and erasing, the bytes beyond the written image are known.
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd4"), 0);
    std::string before = flash.Window(4);
    WriteFile(flash.WindowPath(4), "short image");
    ASSERT_TRUE(flash.Sync());
    std::string after = flash.Window(4);
    // Sync keeps the window at its full size and keeps the device's old bytes past byte 11. Only
    // the written prefix reaches the chip at 0xFFF40000.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, 11), "short image");
    EXPECT_EQ(after.substr(11), before.substr(11));
    EXPECT_EQ(flash.Chip(0xFFF40000, 11), "short image");
}

// mtd4 is left locked, so Sync drops the write, restores the window, and reports exactly one
// problem naming the partition.
TEST_F(FlashTest, WriteToALockedPartitionIsIgnoredAndReported) {
    std::string before = flash.Window(4);
    WriteFile(flash.WindowPath(4), "short image");
    ASSERT_TRUE(flash.Sync());
    EXPECT_EQ(flash.Window(4), before);
    auto problems = flash.Problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("write to locked partition /dev/mtd4 (vendor)"), std::string::npos);
}

TEST_F(FlashTest, CorruptedReadBackStrikesTheChosenOpenOnly) {
    // Only the second open of /dev/mtd1 reads corrupted data from offset 0x2000 on. The first and
    // third reads match the clean bytes.
    flash.Fault("corrupt /dev/mtd1 0x2000 2");
    std::string clean = flash.Window(1);
    auto readBack = [] {
        velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_RDONLY));
        std::string bytes(0x3000, '\0');
        EXPECT_EQ(::read(fd.Get(), bytes.data(), bytes.size()), 0x3000);
        return bytes;
    };
    EXPECT_EQ(readBack(), clean.substr(0, 0x3000));
    std::string second = readBack();
    EXPECT_NE(second[0x2000], clean[0x2000]);
    EXPECT_EQ(second.substr(0, 0x2000), clean.substr(0, 0x2000));
    EXPECT_EQ(readBack(), clean.substr(0, 0x3000));
    // Corruption affects only what is read back. The stored window stays clean.
    EXPECT_EQ(flash.Window(1), clean) << "the flash itself is untouched";
}

// ---- flash type, driver buffer, M-Systems ------------------------------------

struct FlashTypeCase {
    const char* name;
    const char* fault;
    int expected;
};

void PrintTo(const FlashTypeCase& c, std::ostream* os) { *os << c.name; }

class FlashTypeTest : public FlashTest, public testing::WithParamInterface<FlashTypeCase> {};

// An empty fault string means no fault is armed, which is the plain NOR board.
TEST_P(FlashTypeTest, BitZeroMeansMSystems) {
    if (*GetParam().fault) flash.Fault(GetParam().fault);
    EXPECT_EQ(BlVELQMTDIsMSys(), GetParam().expected);
}

// Only bit 0 of the reported type word decides: 0x1 and 0xFFFFFFFF mean M-Systems, while 0x2 and a
// failing service do not.
const FlashTypeCase kFlashTypes[] = {
    {.name = "NorBoard", .fault = "", .expected = 0},
    {.name = "BitZero", .fault = "flashtype 0x1", .expected = 1},
    {.name = "OtherBitsToo", .fault = "flashtype 0xFFFFFFFF", .expected = 1},
    {.name = "OnlyOtherBits", .fault = "flashtype 0x2", .expected = 0},
    {.name = "ServiceFails", .fault = "flashtype errno ENOSYS", .expected = 0},
};
INSTANTIATE_TEST_SUITE_P(Flash, FlashTypeTest, testing::ValuesIn(kFlashTypes),
                         [](const auto& info) { return std::string(info.param.name); });

// Built for the appliance's PowerPC, no simulation root means the board's own
// kernel: the calls would go to the kernel the tests run on (through qemu),
// where 401 and 405 are unrelated system calls. Never issue them there.
TEST(FlashTypeTest, NoSimulatedApplianceMeansNoService) {
#if defined(__powerpc__) && !defined(__powerpc64__)
    // The skip keeps the test from issuing real system calls on a 32-bit PowerPC build.
    GTEST_SKIP() << "without a simulation root the driver's system calls go to the kernel";
#else
    // An empty VELQ_ROOT means no simulated appliance. Both services then fail with ENOSYS, and
    // the flash-type check reports 0.
    ScopedEnv env("VELQ_ROOT", "");
    uint32_t word = 7;
    EXPECT_EQ(BlVELQMTDIsMSys(), 0);
    EXPECT_EQ(VELQMTDSysFlashType(&word), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(VELQMTDSysDriverBuffer(1), -1);
    EXPECT_EQ(errno, ENOSYS);
#endif
}

// By default the simulator answers ENOSYS. The "buffer ok" fault makes both reserve (1) and
// release (0) succeed, and "buffer errno ENOMEM" fails the next reserve.
TEST_F(FlashTest, DriverBufferAnswersLikeAKernelWithoutIt) {
    EXPECT_EQ(VELQMTDSysDriverBuffer(1), -1);
    EXPECT_EQ(errno, ENOSYS);
    flash.Fault("buffer ok");
    EXPECT_EQ(VELQMTDSysDriverBuffer(1), 0);
    EXPECT_EQ(VELQMTDSysDriverBuffer(0), 0);
    flash.Fault("buffer errno ENOMEM");
    EXPECT_EQ(VELQMTDSysDriverBuffer(1), -1);
    EXPECT_EQ(errno, ENOMEM);
    std::string counters = ReadFile(flash.Root() + "/sim/counters");
    // The counters agree with three reserve calls with argument 1 and one release call with
    // argument 0.
    EXPECT_NE(counters.find("buffer-reserve 0 3"), std::string::npos) << counters;
    EXPECT_NE(counters.find("buffer-release 0 1"), std::string::npos) << counters;
}

TEST(MSysTest, ReportFormatAndPartition) {
    // The "msys" layout makes the flash-type check report M-Systems.
    Appliance flash(FlashOnly{"msys"});
    EXPECT_EQ(BlVELQMTDIsMSys(), 1);
    velq::platform::Fd fd(velq::platform::Open("/dev/mtd0", O_RDWR));
    ASSERT_TRUE(fd);
    MSYS_PART_REPORT report{};
    ASSERT_EQ(VELQMTDIoctl(fd.Get(), MTD_MSYS_PART_REPORT, &report), 0);
    EXPECT_EQ(report.part[1].ulSize, 64u * MSYS_UNIT_SIZE);
    EXPECT_EQ(report.part[1].ulDataLength, 0xC5EDAu);

    // MSYS_FORMAT_UNITS is passed as the argument value itself, cast to a pointer, not as a
    // pointer to it.
    ASSERT_EQ(VELQMTDIoctl(fd.Get(), MTD_MSYS_FORMAT, reinterpret_cast<void*>(uintptr_t{MSYS_FORMAT_UNITS})), 0);
    // The plan lists eight partition sizes in units. Partition 2 starts after 10 + 20 = 30 units
    // and holds 30 units.
    MSYS_PART_PLAN plan{{10, 20, 30, 40, 1, 2, 3, 4}};
    ASSERT_EQ(VELQMTDIoctl(fd.Get(), MTD_MSYS_PARTITION, &plan), 0);
    ASSERT_EQ(VELQMTDIoctl(fd.Get(), MTD_MSYS_PART_REPORT, &report), 0);
    EXPECT_EQ(report.part[2].ulSize, 30u * MSYS_UNIT_SIZE);
    EXPECT_EQ(report.part[2].ulDataLength, 0u);
    EXPECT_EQ(flash.State().Find(2)->start, 30u * MSYS_UNIT_SIZE);

    // An image written with dd: the driver reports its length.
    WriteFile(flash.WindowPath(2), std::string(5000, 'z'));
    ASSERT_EQ(VELQMTDIoctl(fd.Get(), MTD_MSYS_PART_REPORT, &report), 0);
    EXPECT_EQ(report.part[2].ulDataLength, 5000u);
    EXPECT_EQ(flash.Window(2).size(), 30u * MSYS_UNIT_SIZE);

    // A plan of 1000 units for one partition does not fit and is refused with ENOSPC.
    MSYS_PART_PLAN tooBig{{1000, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(VELQMTDIoctl(fd.Get(), MTD_MSYS_PARTITION, &tooBig), -1);
    EXPECT_EQ(errno, ENOSPC);
}

// On the NOR layout the M-Systems report request fails with ENOTTY.
TEST(MSysTest, RequestsOfTheMSystemsDriverAreRefusedOnNorFlash) {
    Appliance flash(FlashOnly{"standard"});
    velq::platform::Fd fd(velq::platform::Open("/dev/mtd0", O_RDWR));
    MSYS_PART_REPORT report{};
    EXPECT_EQ(VELQMTDIoctl(fd.Get(), MTD_MSYS_PART_REPORT, &report), -1);
    EXPECT_EQ(errno, ENOTTY);
}

// A character device gets the kernel's requests: /dev/null answers ENOTTY.
TEST(BackendTest, CharacterDeviceGetsTheKernelsRequest) {
    // Without a simulation root the request goes to the real /dev/null, which rejects it.
    ScopedEnv env("VELQ_ROOT", "");
    mtd_info_user info{};
    EXPECT_EQ(VELQMTDGetDeviceInfo("/dev/null", &info, sizeof info), -1);
    velq::platform::Fd fd(::open("/dev/null", O_RDONLY));
    EXPECT_EQ(VELQMTDIoctl(fd.Get(), MEMGETINFO, &info), -1);
#if defined(__powerpc__) && !defined(__powerpc64__)
    // Under qemu-user a request it does not translate is answered ENOSYS
    // before it reaches a kernel.
    EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << errno;
#else
    EXPECT_EQ(errno, ENOTTY);
#endif
}

// A regular file under a plain TempDir root is not a simulated device. MEMGETINFO fails with errno
// 25 (ENOTTY), and the call logs it.
TEST(BackendTest, RegularFileOutsideASimulatedApplianceIsNoDevice) {
    TempDir dir;
    ScopedEnv env("VELQ_ROOT", dir.Path());
    ::mkdir(dir.File("dev").c_str(), 0755);
    WriteFile(dir.File("dev/mtd1"), std::string(4096, 'x'));
    mtd_info_user info{};
    EXPECT_EQ(VELQMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info), -1);
    EXPECT_NE(ReadFile(dir.File("var/log/messages")).find("fail to get mtd size, errno = 25"), std::string::npos);
}

}  // namespace
