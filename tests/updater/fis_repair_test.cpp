// The junior directory repair on a simulated junior flash whose directory
// partition holds garbage.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/fis_repair.hpp"
#include "updater/plan.hpp"
#include "updater/run_state.hpp"
#include "velq/errors.h"
#include "velq/mtd.h"

namespace {

using velq::test::Appliance;
using velq::test::EncodedEntry;
using velq::test::FlashOnly;
using velq::test::ReadFile;

// The directory partition starts at this chip address and spans 0x10000 = 65536 bytes, which is
// why Directory() reads exactly this range.
constexpr uint32_t kDirectoryBase = 0xFFFF0000;
constexpr uint32_t kDirectorySize = 0x10000;

// The exact bytes the repair must write: six encoded entries taking 1536 bytes together, so each
// entry takes 256. Entry 1 (zImage) starts at offset 256, and its address word at 256 + 16 must
// read FF E0 00 00 for 0xFFE00000.
const std::string& RepairTable() {
    // As a function-local static, the table is encoded once, on the first call, and shared by
    // every test after that.
    static const std::string table = EncodedEntry("RedBoot", 0xFFF00000, 0x00040000, 0x0003A448) +
                                     EncodedEntry("zImage", 0xFFE00000, 0x000D0000, 0x000C5EDA) +
                                     EncodedEntry("rd.gz", 0xFFF40000, 0x000B0000, 0x000AEE2C) +
                                     EncodedEntry("vendor", 0xFFED0000, 0x00010000, 0x00010000) +
                                     EncodedEntry("RedBoot Config", 0xFFEE0000, 0x00010000, 0x00010000) +
                                     EncodedEntry("FIS Directory", 0xFFFF0000, 0x00010000, 0x00000600);
    return table;
}

// 2048 fill bytes plus a 15-byte trailer, longer than the 1536-byte table, so comparing
// kGarbage.size() bytes also shows that nothing past the table's end was changed.
const std::string kGarbage = std::string(0x800, '\x5A') + "not a directory";

class RepairTest : public testing::Test {
protected:
    // Order matters: the run state and board tables are reset first, and the library error code is
    // cleared so that VLIBErrGet later reflects only the repair. Only then is the garbage written,
    // so every test starts from the same broken directory.
    void SetUp() override {
        UPDTIResetRunState();
        UPDTISelectBoardTables(1);
        VLIBErrSet(0);
        std::string error;
        ASSERT_TRUE(flash.WriteChip(kDirectoryBase, kGarbage, &error)) << error;
    }
    std::string Directory() const { return flash.Chip(kDirectoryBase, kDirectorySize); }
    // Counts the operations of one kind that the simulated flash recorded on mtd partition 5.
    long Counter(const std::string& op) const { return flash.Counter(op, 5); }

    // A simulated appliance with only a junior flash. Its chip contents, fault injection,
    // operation counters and syslog are what the tests inspect.
    Appliance flash{FlashOnly{"junior"}};
};

TEST_F(RepairTest, WritesTheBoardsDirectoryAndLocksAgain) {
    ASSERT_EQ(RecoverFISDirTable_240KPlus_V284(), 0) << flash.Syslog();
    std::string directory = Directory();
    EXPECT_EQ(directory.substr(0, 1536), RepairTable());
    // Everything after the table must still read as 0xFF, the erased state. That shows the
    // partition was erased before the write and nothing extra was written.
    EXPECT_EQ(directory.substr(1536), std::string(kDirectorySize - 1536, '\xFF'));
    EXPECT_EQ(directory.substr(256 + 16, 4), std::string("\xFF\xE0\x00\x00", 4)) << "big-endian words";
    EXPECT_TRUE(flash.State().Find(5)->locked);
    EXPECT_EQ(Counter("lock"), 1);

    // The repaired directory is read back through the MTD library with room for 8 entries. It must
    // report 6 entries filling 1536 bytes, and UPDTInitPatchInfo must accept them and log the
    // flash geometry.
    int32_t used = 0;
    std::vector<FIS_ENTRY> entries(8);
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd5", entries.data(), 8 * FIS_ENTRY_SIZE, &used), 6);
    EXPECT_EQ(used, 1536);
    ASSERT_EQ(UPDTInitPatchInfo(entries.data(), 6), 0) << flash.Syslog();
    EXPECT_NE(flash.Syslog().find("flashsize = 0x00200000, eraseblock = 0x00010000"), std::string::npos);
    // The simulator must record no problems, such as a write to a partition that was not erased.
    EXPECT_EQ(flash.Problems(), std::vector<std::string>{});
}

// One way the repair can fail. fault is handed to the simulator, and its last number picks which
// call of that kind fails, as the open rows show. erases is the expected erase count on partition
// 5.
struct FailureCase {
    const char* name;
    const char* fault;
    int expected;
    const char* message;  // after "updater/fis_repair:LINE(RecoverFISDirTable_240KPlus_V284) "
    long erases;
    bool erased;         // the directory partition reads as erased afterwards (else as before)
    unsigned errorCode;  // library error code afterwards
    // Defaults to true, so only the row that makes the lock fail has to set it.
    bool locked = true;  // the partition is locked afterwards
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RepairFailureTest : public RepairTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RepairFailureTest, StopsAndStillLocks) {
    const FailureCase& c = GetParam();
    flash.Fault(c.fault);
    EXPECT_EQ(RecoverFISDirTable_240KPlus_V284(), c.expected);
    std::string log = flash.Syslog();
    if (c.message != nullptr) {
        EXPECT_NE(log.find(std::string("(RecoverFISDirTable_240KPlus_V284) ") + c.message), std::string::npos) << log;
        EXPECT_NE(log.find("updater/fis_repair:"), std::string::npos) << log;
    }
    EXPECT_EQ(Counter("erase"), c.erases);
    EXPECT_EQ(Counter("lock"), 1) << "the lock is attempted in every case";
    EXPECT_EQ(flash.State().Find(5)->locked, c.locked);
    std::string directory = Directory();
    // A failed repair must leave the old garbage readable. The successful lock-fault row has
    // erased false and expected 0, so neither branch checks its directory.
    if (c.erased) {
        EXPECT_EQ(directory, std::string(kDirectorySize, '\xFF'));
    } else if (c.expected != 0) {
        EXPECT_EQ(directory.substr(0, kGarbage.size()), kGarbage);
    }
    EXPECT_EQ(VLIBErrGet(), c.errorCode);
}

// Erase counts: an unreadable old directory stops before any erase (0). A failed erase or a failed
// write open is followed by a second erase before the old directory is written back (2). A failed
// lock still returns 0 after the one erase, leaving the partition unlocked.
const FailureCase kFailures[] = {
    {.name = "UnlockFails",
     .fault = "fail unlock /dev/mtd5 1",
     .expected = -1,
     .message = "VELQMTDUnlockPartition(/dev/mtd5) fail",
     .erases = 0,
     .erased = false,
     .errorCode = 0},
    // A failed erase may have erased part of the directory: the old one is
    // written back.
    {.name = "EraseFails",
     .fault = "fail erase /dev/mtd5 1",
     .expected = -1,
     .message = "VELQMTDErasePartition(/dev/mtd5) fail",
     .erases = 2,
     .erased = false,
     .errorCode = 0},
    // Opens: unlock, the read of the old directory, erase, the write; the
    // old directory goes back after the erase.
    {.name = "OpenFails",
     .fault = "fail open /dev/mtd5 4",
     .expected = -1,
     .message = "open(/dev/mtd5) fail",
     .erases = 2,
     .erased = false,
     .errorCode = ERR_OPEN_FAILED},
    {.name = "OldDirectoryUnreadable",
     .fault = "fail open /dev/mtd5 2",
     .expected = -1,
     .message = "read(/dev/mtd5) fail",
     .erases = 0,
     .erased = false,
     .errorCode = ERR_READ_FAILED},
    {.name = "FailedLockIsIgnored",
     .fault = "fail lock /dev/mtd5 1",
     .expected = 0,
     .message = nullptr,
     .erases = 1,
     .erased = false,
     .errorCode = 0,
     .locked = false},
};
// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Repair, RepairFailureTest, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- partial writes ------------------------------------------------------------------

struct Writer {
    // The most bytes one call writes. A larger request is cut to this size, as a device taking
    // small pieces would do.
    size_t most = 0;       // bytes taken per call
    size_t failAfter = 0;  // 0: never; else fail once this many bytes were taken
    bool interruptOnce = false;
    bool stall = false;  // take nothing at all
    // calls counts every call, including interrupted, failed and stalled ones. taken counts only
    // the bytes really written.
    size_t calls = 0;
    size_t taken = 0;
};
// A global, because PartialWrite is passed as a plain function and cannot carry state. Each test
// assigns a fresh Writer before calling the repair.
Writer gWriter;

// Checks run in a fixed order: a stall returns 0 with nothing written; the second call alone fails
// with EINTR; once failAfter bytes are taken every later call fails with EIO; otherwise at most
// `most` bytes go to the real write.
ssize_t PartialWrite(int fd, const void* data, size_t size) {
    ++gWriter.calls;
    if (gWriter.stall) return 0;
    if (gWriter.interruptOnce && gWriter.calls == 2) {
        errno = EINTR;
        return -1;
    }
    // The limit is checked before writing. With most = 512 and failAfter = 1024, calls 1 and 2
    // write 512 bytes each, and call 3 fails without writing.
    if (gWriter.failAfter != 0 && gWriter.taken >= gWriter.failAfter) {
        errno = EIO;
        return -1;
    }
    ssize_t got = ::write(fd, data, std::min(size, gWriter.most));
    if (got > 0) gWriter.taken += static_cast<size_t>(got);
    return got;
}

// 1536 bytes in pieces of at most 100 means 15 full pieces plus 36 bytes, 16 writes. Add the one
// EINTR call and that is 17 calls. taken staying at 1536 shows the interrupted call was retried
// without writing anything twice.
TEST_F(RepairTest, DeviceTakingSmallPiecesGetsTheTableOnce) {
    gWriter = Writer{.most = 100, .interruptOnce = true};
    ASSERT_EQ(velq::updater::RecoverFISDirectory(PartialWrite), 0) << flash.Syslog();
    EXPECT_EQ(gWriter.taken, 1536u);
    EXPECT_EQ(gWriter.calls, 17u);  // 16 pieces of at most 100 bytes, one interruption
    EXPECT_EQ(Directory().substr(0, 1536), RepairTable());
    // The 256 bytes after the table are still erased, so no piece ran past the table's end.
    EXPECT_EQ(Directory().substr(1536, 256), std::string(256, '\xFF'));
}

// The write stops after 1024 of the 1536 bytes. The repair must report the write failure, lock
// once, and write the old directory back over the half-written one.
TEST_F(RepairTest, WriteFailingMidwayIsReported) {
    gWriter = Writer{.most = 512, .failAfter = 1024};
    EXPECT_EQ(velq::updater::RecoverFISDirectory(PartialWrite), -1);
    EXPECT_NE(flash.Syslog().find("(RecoverFISDirTable_240KPlus_V284) write(/dev/mtd5) fail"), std::string::npos)
        << flash.Syslog();
    EXPECT_EQ(VLIBErrGet(), ERR_READ_FAILED);
    EXPECT_EQ(Counter("lock"), 1);
    EXPECT_EQ(Directory().substr(0, kGarbage.size()), kGarbage) << "the old directory is back";
    EXPECT_NE(flash.Syslog().find("the old directory was written back to /dev/mtd5"), std::string::npos)
        << flash.Syslog();
}

// A write that returns 0 ends the repair after that single call instead of retrying forever.
TEST_F(RepairTest, DeviceTakingNothingEndsTheRepair) {
    gWriter = Writer{.most = 512, .stall = true};
    EXPECT_EQ(velq::updater::RecoverFISDirectory(PartialWrite), -1);
    EXPECT_EQ(gWriter.calls, 1u);
    EXPECT_EQ(VLIBErrGet(), ERR_READ_FAILED);
}

}  // namespace
