// Backup, write, verify and roll-back on simulated appliances (velq-sim
// init): the appliance's own /bin/dd, /bin/rm and /bin/mkdir, its flash with
// the fault script.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/patch.hpp"
#include "updater/plan.hpp"
#include "updater/run_state.hpp"
#include "platform/sim/run_log.hpp"
#include "velq/mtd.h"

namespace {

using velq::test::Exists;
using velq::test::FlashState;
using velq::test::Image;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// Erase block of 0x10000 bytes. Images are sized in it and run-log offsets become block numbers
// through it, e.g. 3 * kBlock + kBlock / 2 is an image of 0x38000 bytes.
constexpr uint32_t kBlock = 0x10000;

// A simulated appliance of one board with the updater's run state set up
// for it and the FIS directory read as the run reads it.
class ApplianceTest : public velq::test::UpdaterRunTest {
protected:
    // UpdaterRunTest gets the board arguments plus a flag that is true only for "junior". The body
    // then reads the FIS directory and snapshots the flash before any test step runs.
    explicit ApplianceTest(const char* board = "standard")
        : UpdaterRunTest({"--board", board}, std::strcmp(board, "junior") == 0) {
        int32_t used = 0;
        // The first call passes no buffer and so learns only the entry count and, through used,
        // the bytes a full copy needs. The second call fills entries_ with that many bytes and
        // must report the same count.
        int count = VELQMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &used);
        EXPECT_GT(count, 0);
        entries_.resize(static_cast<size_t>(count));
        EXPECT_EQ(VELQMTDGetPartitionInfo(gszDevMtdPartition, entries_.data(), used, &used), count);
        // Geometry and lock state as they were before the test acted. Tests compare the outcome
        // against this snapshot, and Chip() reads the range it spans, so partitions that later
        // move stay inside what it returns.
        config_ = State();
    }

    // Builds the write plan from the directory read at construction. Tests call it only after Put,
    // so the plan sees the package's image files.
    int Plan() { return UPDTInitPatchInfo(entries_.data(), Count()); }
    int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
    // Returns the whole chip range of the starting snapshot, base to base + size, so bytes that
    // moved between partitions are still compared.
    std::string Chip() const { return box_.Chip(config_.base, config_.size); }

    // The directory as read at construction; every updater call in these tests receives it
    // together with Count().
    std::vector<FIS_ENTRY> entries_;
    FlashState config_;
};

// ---- backup --------------------------------------------------------------------------

TEST_F(ApplianceTest, BackupCopiesEveryPartitionUnderItsDirectoryName) {
    ::mkdir((package_ + "/b@ckup").c_str(), 0755);
    WriteFile(package_ + "/b@ckup/stale", "from an earlier run");
    ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), 0) << Log();
    // Each of the eight backup files must equal its partition's whole window, not only the data
    // length the directory records.
    for (int i = 0; i < 8; ++i) {
        std::string file = package_ + "/b@ckup/mtd_" + entries_[static_cast<size_t>(i)].szName;
        EXPECT_EQ(ReadFile(file), Window(i)) << file;
    }
    // An entry name with a space keeps it in the backup file name.
    EXPECT_TRUE(Exists(package_ + "/b@ckup/mtd_RedBoot Config"));
    EXPECT_FALSE(Exists(package_ + "/b@ckup/stale"));
    EXPECT_EQ(Progress(), "P:65");
    EXPECT_TRUE(Logged("szCmd=[")) << Log();
    EXPECT_TRUE(Logged("UPDTBackupOldPartition(")) << Log();
    // The backup's dd commands copy in 16384-byte blocks; the roll-back's use 131072.
    EXPECT_TRUE(Logged("bs=16384]")) << Log();
    EXPECT_TRUE(box_.Problems().empty());
}

// Only the first dd on mtd3 fails, yet the backup returns -1, so a failed copy is not retried.
// Partitions are copied in table order: rd.gz (mtd2) is already saved, and vendor (mtd4) is never
// reached.
TEST_F(ApplianceTest, FailedDdFailsTheBackup) {
    Fault("fail dd /dev/mtd3 1");
    EXPECT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), -1);
    EXPECT_TRUE(Exists(package_ + "/b@ckup/mtd_rd.gz"));
    EXPECT_FALSE(Exists(package_ + "/b@ckup/mtd_vendor"));
    EXPECT_TRUE(Logged("UPDTExecute(")) << Log();
}

TEST_F(ApplianceTest, CommandThatDoesNotFitIsNeverRun) {
    // A package folder so long that the restore command of the longest
    // entry name cannot fit, though the backup command of short ones would.
    std::string deep = package_ + "/" + std::string(254 - package_.size() - 60, 'p');
    ::mkdir(deep.c_str(), 0755);
    // Commands are built from gszUpdateDir, so pointing it at the deep folder lengthens every one.
    // deep is always 195 characters: package_.size() + 1 + (194 - package_.size()).
    std::strcpy(gszUpdateDir, deep.c_str());
    EXPECT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), -1);
    EXPECT_TRUE(Logged("does not fit 256 bytes")) << Log();
    // No dd ran at all, so every command's length is checked before the first one is run.
    EXPECT_EQ(Counter("dd", 0), 0);

    std::string deeper = deep + "/" + std::string(250 - deep.size(), 'q');
    std::strcpy(gszUpdateDir, deeper.c_str());
    EXPECT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), -1);
    EXPECT_FALSE(Exists(deeper + "/b@ckup"));
}

// A null table and a zero count are both refused before the backup folder is made. Each refusal
// logs the function name and the parameter error.
TEST_F(ApplianceTest, BackupNeedsEntries) {
    EXPECT_EQ(UPDTBackupOldPartition(nullptr, 8), -1);
    EXPECT_EQ(UPDTBackupOldPartition(entries_.data(), 0), -1);
    EXPECT_TRUE(Logged("UPDTBackupOldPartition(")) << Log();
    EXPECT_TRUE(Logged("): parameter error \n")) << Log();
    EXPECT_FALSE(Exists(package_ + "/b@ckup"));
}

// ---- write step ------------------------------------------------------------------------

TEST_F(ApplianceTest, PackageWithoutImagesSkipsEverything) {
    // With no image files in the package, the plan is still made and returns 0.
    ASSERT_EQ(Plan(), 0);
    std::string before = Chip();
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0) << Log();
    for (const char* part :
         {"RedBoot", "zImage", "rd.gz", "AllLib.tgz", "vendor", "velqcfg", "RedBoot Config", "FIS Directory"}) {
        EXPECT_TRUE(Logged(std::string("UPDTDoPatch: skip updating [") + part + "]")) << part;
    }
    EXPECT_EQ(Chip(), before);
    FlashState state = State();
    // No erase is counted on any of the eight devices, so every skip is decided before flash is
    // touched. Unlocking for the step still leaves partitions 0..5 unlocked afterwards.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Counter("erase", i), 0) << i;
        EXPECT_EQ(state.Find(i)->locked, i >= 6) << "only the two boot loader partitions stay locked: " << i;
    }
}

TEST_F(ApplianceTest, WritesVerifiesAndRecordsEachImage) {
    std::string kernel = Image(0xC8000, 'k');
    std::string vendor = Image(100, 'v');
    Put("zImage", kernel);
    Put("vendor", vendor);
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0) << Log();
    EXPECT_EQ(Window(1).substr(0, kernel.size()), kernel);
    EXPECT_EQ(Window(1).substr(kernel.size()), std::string(0x100000 - kernel.size(), '\xFF'));
    EXPECT_EQ(Window(4).substr(0, 100), vendor);
    EXPECT_TRUE(Logged("UPDTDoPatch: Finish updating [zImage]"));
    EXPECT_TRUE(Logged("UPDTDoPatch: Finish updating [vendor]"));
    // The first verify attempt is logged as [0/3]; attempts are counted from zero out of three.
    EXPECT_TRUE(Logged("(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [0/3]..."));
    EXPECT_EQ(Progress(), "P:100");
    int32_t used = 0;
    std::vector<FIS_ENTRY> now(8);
    // /dev/mtd7 holds the FIS directory. A buffer of eight entries reads it back as the run left
    // it.
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", now.data(), 8 * FIS_ENTRY_SIZE, &used), 8);
    EXPECT_EQ(now[1].ulDataLength, kernel.size());
    EXPECT_EQ(now[4].ulDataLength, 100u);
    // rd.gz had no image, so its recorded data length is unchanged.
    EXPECT_EQ(now[2].ulDataLength, entries_[2].ulDataLength);
    EXPECT_TRUE(box_.Problems().empty());
}

TEST_F(ApplianceTest, EraseFailingThreeTimesFailsWithoutDirectoryChange) {
    Put("zImage", Image(5000, 'z'));
    ASSERT_EQ(Plan(), 0);
    // Every erase of mtd1 fails, so all three write attempts fail.
    Fault("fail erase /dev/mtd1 *");
    EXPECT_EQ(UPDTDoPatch(entries_.data(), Count()), -1);
    for (const char* attempt : {"[0/3]...", "[1/3]...", "[2/3]..."}) {
        EXPECT_TRUE(Logged(std::string("(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd1), ") + attempt)) << attempt;
    }
    EXPECT_FALSE(Logged("[3/3]"));
    EXPECT_TRUE(Logged("(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ...")) << Log();
    EXPECT_TRUE(Logged("(UPDTWriteBlocks) erase of /dev/mtd1 at 0x0 error")) << Log();
    EXPECT_FALSE(Logged("Try to Verify MTD Partition"));
    EXPECT_EQ(Counter("modifyentry", 7), 0);
}

// The next attempt reads the flash again: what is in place already is not
// erased a second time.
TEST_F(ApplianceTest, VerifyMismatchStartsAgainWithTheWrite) {
    std::string kernel = Image(0x5000, 'm');
    Put("zImage", kernel);
    ASSERT_EQ(Plan(), 0);
    const std::string old = Window(1);
    long held = 0;
    for (size_t at = 0; at < old.size(); at += kBlock) {
        held += old.find_first_not_of('\xFF', at) < at + kBlock ? 1 : 0;
    }
    ASSERT_GT(held, 1);
    // The first read of the device decides what to write, the second verifies.
    Fault("corrupt /dev/mtd1 0x2000 2");
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0) << Log();
    EXPECT_TRUE(Logged("(UPDTVerifyFile) compare file [" + package_ + "/zImage] vs [/dev/mtd1] error at offset 0x2000"))
        << Log();
    EXPECT_TRUE(Logged("(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd1), [1/3]..."));
    EXPECT_FALSE(Logged("[2/3]"));
    // Two write attempts ran, but erase on device 1 is counted only once.
    EXPECT_EQ(Counter("erase", 1), 1) << "the " << held << " blocks that held bytes in one request, once";
    EXPECT_EQ(Window(1).substr(0, kernel.size()), kernel);
}

// Only the erase blocks whose bytes differ from what the partition is to
// hold are erased; a blank block is only programmed, an equal one is left
// alone; the image is followed by 0xFF to the partition's end.
TEST_F(ApplianceTest, WriteTouchesOnlyTheBlocksThatDiffer) {
    // What one erase block is expected to undergo. erased and programmed are compared against the
    // run log's operations on device 1.
    struct Case {
        const char* what;
        bool erased;
        bool programmed;
    };
    // Block by block: what the flash holds before the run against an image
    // of three blocks and a half.
    const Case cases[] = {
        {"equal to the image", false, false},      {"blank", false, true},
        {"one byte differs", true, true},          {"half the image's bytes, then other bytes", true, true},
        {"old bytes past the image", true, false}, {"blank past the image", false, false},
    };
    const std::string kernel = Image(3 * kBlock + kBlock / 2, 'b');
    // held is built block by block to match cases: block 0 equals the image, block 1 is blank,
    // block 2 is the image's third block with one bit flipped at byte 77, block 3 is the image's
    // last half block followed by 'x', block 4 is all 'o', and 0xFF fills the rest.
    std::string held = kernel.substr(0, kBlock);
    held += std::string(kBlock, '\xFF');
    held += kernel.substr(2 * kBlock, kBlock);
    held[2 * kBlock + 77] = static_cast<char>(held[2 * kBlock + 77] ^ 0x10);
    held += kernel.substr(3 * kBlock) + std::string(kBlock / 2, 'x');
    held += std::string(kBlock, 'o');
    // 0x100000 minus the five blocks built so far leaves eleven blank blocks, giving sixteen
    // blocks in all.
    held += std::string(0x100000 - held.size(), '\xFF');
    const velq::platform::flashsim::Window* w = config_.Find(1);
    ASSERT_NE(w, nullptr);
    // held is placed on the chip at window 1's start before the run, so the write step meets it as
    // old content.
    ASSERT_TRUE(box_.WriteChip(w->start, held));
    Put("zImage", kernel);
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0) << Log();

    using velq::platform::flashsim::runlog::Kind;
    velq::platform::flashsim::runlog::Log log;
    // The simulated flash writes its run log under root_. Only erase and program operations on
    // device 1 matter below.
    ASSERT_TRUE(velq::platform::flashsim::runlog::Read(root_, &log));
    std::vector<bool> erased(16), programmed(16);
    for (const auto& op : log.operations) {
        if (op.device != 1 || (op.kind != Kind::Erase && op.kind != Kind::Program)) continue;
        // One operation may cover several blocks, so every block from start to start + length is
        // marked.
        for (uint32_t at = op.start; at < op.start + op.length; at += kBlock) {
            size_t block = (at - w->start) / kBlock;
            ASSERT_LT(block, erased.size());
            (op.kind == Kind::Erase ? erased : programmed)[block] = true;
        }
    }
    for (size_t b = 0; b < erased.size(); ++b) {
        // Blocks 5 through 15 all fall under the last case, blank past the image, through
        // std::min.
        const Case& c = cases[std::min(b, std::size(cases) - 1)];
        EXPECT_EQ(erased[b], c.erased) << "block " << b << ": " << c.what;
        EXPECT_EQ(programmed[b], c.programmed) << "block " << b << ": " << c.what;
    }
    EXPECT_EQ(Window(1), kernel + std::string(0x100000 - kernel.size(), '\xFF'));
    EXPECT_EQ(box_.Problems(), std::vector<std::string>{});
}

TEST_F(ApplianceTest, EmptyImageCannotBeWritten) {
    // A zero-length image: the plan accepts it, but the write step fails all three attempts
    // without erasing.
    Put("zImage", "");
    ASSERT_EQ(Plan(), 0);
    EXPECT_EQ(UPDTDoPatch(entries_.data(), Count()), -1);
    EXPECT_EQ(Counter("erase", 1), 0) << "refused before any block is erased";
    EXPECT_TRUE(Logged("(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_FALSE(Logged("Try to Verify"));
    // Progress stays where the write step starts.
    EXPECT_EQ(Progress(), "P:60") << "nothing to count: the step has not advanced";
}

TEST_F(ApplianceTest, ResizedPlanIsWrittenAtItsNewPlaces) {
    // 16 blocks + 10 bytes overflows the 16-block zImage window, so partition 1 grows to 17
    // blocks.
    std::string kernel = Image(16 * kBlock + 10, 'g');
    std::string ramdisk = Image(3 * kBlock, 'r');
    Put("zImage", kernel);
    Put("rd.bin", ramdisk);
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0) << Log();
    EXPECT_TRUE(Logged("UPDTDoPatch(")) << Log();
    EXPECT_TRUE(Logged("): NEED RESIZE THE PARTITION"));
    std::string chip = Chip();
    EXPECT_EQ(chip.substr(0x40000, kernel.size()), kernel);
    // 0x150000 is 0x40000 + 17 blocks, where rd.gz now starts. The image for rd.gz comes from the
    // file rd.bin.
    EXPECT_EQ(chip.substr(0x150000, ramdisk.size()), ramdisk);
    FlashState state = State();
    EXPECT_EQ(state.Find(1)->size, 17 * kBlock);
    EXPECT_EQ(state.Find(2)->start, 0xFF950000u);
    EXPECT_EQ(state.Find(2)->size, 31 * kBlock);
    // Partition 3's start 0xFFB40000 is 0xFF950000 + 31 blocks, the end of the shrunk rd.gz.
    EXPECT_EQ(state.Find(3)->start, 0xFFB40000u);
    EXPECT_TRUE(box_.Problems().empty());
}

// The directory records what was written and read back, not what the file
// measured when the plan was made.
TEST_F(ApplianceTest, DirectoryGetsTheLengthWrittenAndVerified) {
    Put("zImage", Image(5000, 'p'));
    ASSERT_EQ(Plan(), 0);
    // The image is replaced after planning: 5000 bytes when planned, 7000 when written.
    std::string grown = Image(7000, 'q');
    Put("zImage", grown);
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0) << Log();
    EXPECT_EQ(Window(1).substr(0, grown.size()), grown);
    int32_t used = 0;
    std::vector<FIS_ENTRY> now(8);
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", now.data(), 8 * FIS_ENTRY_SIZE, &used), 8);
    EXPECT_EQ(now[1].ulDataLength, grown.size());
    EXPECT_TRUE(box_.Problems().empty());
}

// A grown kernel pushes rd.gz along; the package has no ramdisk, so rd.gz
// goes to its new place from the backup, its old data length of it.
TEST_F(ApplianceTest, MovedPartitionWithoutImageComesFromItsBackup) {
    std::string kernel = Image(16 * kBlock + 1, 'k');
    Put("zImage", kernel);
    // Only rd.gz's recorded data length is kept as the expected content. Bytes past it in the
    // window are not carried along.
    uint32_t ramdiskLength = entries_[2].ulDataLength;
    std::string ramdisk = Window(2).substr(0, ramdiskLength);
    ASSERT_EQ(Plan(), 0);
    // The backup must run before the write step, because the moved rd.gz is written from its
    // backup file.
    ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), 0);
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0) << Log();
    std::string chip = Chip();
    EXPECT_EQ(chip.substr(0x40000, kernel.size()), kernel);
    EXPECT_EQ(chip.substr(0x150000, ramdiskLength), ramdisk);
    int32_t used = 0;
    std::vector<FIS_ENTRY> now(8);
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", now.data(), 8 * FIS_ENTRY_SIZE, &used), 8);
    // rd.gz lands at the same new base as in the resize test, with its old data length.
    EXPECT_EQ(now[2].ulFlashBase, 0xFF950000u);
    EXPECT_EQ(now[2].ulDataLength, ramdiskLength);
    EXPECT_TRUE(box_.Problems().empty());
}

struct ProgressCase {
    const char* name;
    // Index of the mtd device whose every erase fails.
    int failingDevice;  // 0: none
    int expected;
    // Expected content of the progress record after the step.
    const char* record;
};

// Lets gtest print a parameter by its case name.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class WriteProgressTest : public ApplianceTest, public testing::WithParamInterface<ProgressCase> {};

// The images are 1, 1 and 2 MiB, 4 MiB in all, and progress climbs from 60 to 100 by bytes
// written. Finishing zImage gives 60 + 40 * 1/4 = 70, rd.gz gives 80, and AllLib.tgz gives 100. A
// failure at mtd1 leaves 60.
TEST_P(WriteProgressTest, ClimbsFromSixtyToHundredByBytes) {
    const ProgressCase& c = GetParam();
    Put("zImage", Image(0x100000, 'a'));
    Put("rd.bin", Image(0x100000, 'b'));
    Put("AllLib.tgz", Image(0x200000, 'c'));
    ASSERT_EQ(Plan(), 0);
    // A "*" count makes every erase of that device fail, so the step stops there.
    if (c.failingDevice != 0) Fault("fail erase /dev/mtd" + std::to_string(c.failingDevice) + " *");
    EXPECT_EQ(UPDTDoPatch(entries_.data(), Count()), c.expected);
    EXPECT_EQ(Progress(), c.record);
}

const ProgressCase kProgress[] = {
    {.name = "FirstEraseAtSixty", .failingDevice = 1, .expected = -1, .record = "P:60"},
    {.name = "FirstImageDoneAtSeventy", .failingDevice = 2, .expected = -1, .record = "P:70"},
    {.name = "SecondImageDoneAtEighty", .failingDevice = 3, .expected = -1, .record = "P:80"},
    {.name = "AllDoneAtHundred", .failingDevice = 0, .expected = 0, .record = "P:100"},
};
// The case name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Patch, WriteProgressTest, testing::ValuesIn(kProgress),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- roll-back -----------------------------------------------------------------------------

struct RollBackCase {
    const char* name;
    // Its erase fails in the first three attempts only, so the erase done by the roll-back goes
    // through.
    int failingDevice;  // its erase fails in all three attempts
};

void PrintTo(const RollBackCase& c, std::ostream* os) { *os << c.name; }

class RollBackTest : public ApplianceTest, public testing::WithParamInterface<RollBackCase> {};

TEST_P(RollBackTest, PutsResizedPartitionsBackByteForByte) {
    const RollBackCase& c = GetParam();
    // rd.bin is two blocks, so the rd.gz partition is planned anew as well.
    Put("zImage", Image(16 * kBlock + 1, 'n'));  // one block more than its partition
    Put("rd.bin", Image(2 * kBlock, 'd'));
    ASSERT_EQ(Plan(), 0);
    std::string before = Chip();
    ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), 0) << Log();
    for (int n = 1; n <= 3; ++n)
        Fault("fail erase /dev/mtd" + std::to_string(c.failingDevice) + " " + std::to_string(n));
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), -1);

    // Whether the step failed before or at mtd2, the roll-back restores every byte of the chip and
    // every partition's start and size.
    ASSERT_EQ(UPDTRollBack(entries_.data(), Count()), 0) << Log();
    EXPECT_EQ(Chip(), before);
    FlashState state = State();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(state.Find(i)->start, config_.Find(i)->start) << i;
        EXPECT_EQ(state.Find(i)->size, config_.Find(i)->size) << i;
    }
    EXPECT_TRUE(Logged("UPDTRollBack: skip recoverying [AllLib.tgz]"));
    EXPECT_TRUE(Logged("(UPDTRollBack) VELQMTDErasePartition(/dev/mtd2)..."));
    EXPECT_TRUE(Logged("bs=131072]"));
    EXPECT_EQ(box_.Problems(), std::vector<std::string>{});
}

const RollBackCase kRollBacks[] = {
    {.name = "FailedBeforeReachingTheMovedPartition", .failingDevice = 1},
    {.name = "FailedAtTheMovedPartition", .failingDevice = 2},
};
INSTANTIATE_TEST_SUITE_P(Patch, RollBackTest, testing::ValuesIn(kRollBacks),
                         [](const auto& info) { return std::string(info.param.name); });

struct RestoreFaultCase {
    const char* name;
    const char* fault;
    int result;
    bool kernelRestored;
};

void PrintTo(const RestoreFaultCase& c, std::ostream* os) { *os << c.name; }

class RestoreFaultTest : public ApplianceTest, public testing::WithParamInterface<RestoreFaultCase> {};

// A failed copy back is tried again like a write; a partition that cannot
// be restored does not keep the next one from being restored, and is named.
TEST_P(RestoreFaultTest, RestoresEveryPartitionItCan) {
    const RestoreFaultCase& c = GetParam();
    // Whole windows before the run are the reference for what the roll-back must restore.
    std::string kernelBefore = Window(1), vendorBefore = Window(4);
    Put("zImage", Image(100, 'x'));
    Put("vendor", Image(100, 'y'));
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), 0);
    // The write step succeeds here; the fault is armed only for the roll-back.
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0);
    Fault(c.fault);
    EXPECT_EQ(UPDTRollBack(entries_.data(), Count()), c.result) << Log();
    EXPECT_EQ(Window(4) == vendorBefore, true) << "vendor comes back whatever happened to zImage";
    EXPECT_EQ(Window(1) == kernelBefore, c.kernelRestored);
    // The outcome is reported in two files under the appliance root: the update log and the
    // message file.
    std::string updateLog = ReadFile(root_ + "/var/log/velqupdate.log");
    std::string message = ReadFile(root_ + "/tmp/update.message");
    if (c.kernelRestored) {
        EXPECT_EQ(updateLog.find("Roll back incomplete"), std::string::npos) << updateLog;
        EXPECT_EQ(message, "");
    } else {
        // The incomplete line starts with a tab, names each partition not restored, and gives the
        // backup folder.
        EXPECT_NE(updateLog.find("\tRoll back incomplete! Not restored: zImage. The backup is kept in " + package_ +
                                 "/b@ckup\n"),
                  std::string::npos)
            << updateLog;
        EXPECT_NE(message.find("extramsg=\"The update failed and the previous system could not be fully restored."),
                  std::string::npos)
            << message;
    }
}

// A single failing dd, erase or corrupted read-back is absorbed by a retry, and the unlock fault
// on mtd0 does not fail the roll-back either. Only a dd that always fails leaves zImage changed
// and returns -1.
const RestoreFaultCase kRestoreFaults[] = {
    {.name = "CopyFailsOnce", .fault = "fail dd /dev/mtd1 1", .result = 0, .kernelRestored = true},
    {.name = "CopyAlwaysFails", .fault = "fail dd /dev/mtd1 *", .result = -1, .kernelRestored = false},
    {.name = "EraseFailsTwice", .fault = "fail erase /dev/mtd1 1", .result = 0, .kernelRestored = true},
    {.name = "ReadBackDiffersOnce", .fault = "corrupt /dev/mtd1 0x10 1", .result = 0, .kernelRestored = true},
    {.name = "UnlockFails", .fault = "fail unlock /dev/mtd0 *", .result = 0, .kernelRestored = true},
};
INSTANTIATE_TEST_SUITE_P(Patch, RestoreFaultTest, testing::ValuesIn(kRestoreFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplianceTest, RollBackNeedsEntries) {
    // A null table is refused and the function name is logged.
    EXPECT_EQ(UPDTRollBack(nullptr, 8), -1);
    EXPECT_TRUE(Logged("UPDTRollBack(")) << Log();
}

// A directory entry that cannot be put back leaves its partition as the
// write step finished it: never the old bytes under the new data length.
TEST_F(ApplianceTest, EntryThatCannotBeRestoredKeepsTheNewImage) {
    std::string kernel = Image(0x9000, 'e');
    Put("zImage", kernel);
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), 0);
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0);
    long erases = Counter("erase", 1);
    // Every entry modification on the directory device fails during the roll-back.
    Fault("fail modifyentry /dev/mtd7 *");
    EXPECT_EQ(UPDTRollBack(entries_.data(), Count()), -1);
    EXPECT_EQ(Window(1).substr(0, kernel.size()), kernel);
    EXPECT_EQ(Counter("erase", 1), erases);
    int32_t used = 0;
    std::vector<FIS_ENTRY> now(8);
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd7", now.data(), 8 * FIS_ENTRY_SIZE, &used), 8);
    EXPECT_EQ(now[1].ulDataLength, kernel.size());
    EXPECT_TRUE(Logged("Roll back incomplete! Not restored: zImage.")) << Log();
}

// The write step failed at the first partition of the table: the others
// were never erased, written or moved, and the roll-back leaves them alone.
TEST_F(ApplianceTest, RollBackLeavesUntouchedPartitionsAlone) {
    // One image per partition from mtd0 to mtd5, so the plan would write them all.
    for (const char* file : {"RedBoot.msys", "zImage", "rd.bin", "AllLib.tgz", "vendor", "velqcfg"})
        Put(file, Image(300, 'u'));
    ASSERT_EQ(Plan(), 0);
    std::string before = Chip();
    ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), 0);
    // All three erase attempts on mtd0 fail, so the step stops at the table's first partition.
    for (int n = 1; n <= 3; ++n) Fault("fail erase /dev/mtd0 " + std::to_string(n));
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), -1);
    ASSERT_EQ(UPDTRollBack(entries_.data(), Count()), 0) << Log();
    EXPECT_EQ(Chip(), before);
    // mtd0 sees the three failed erases plus the one made by its restore.
    EXPECT_EQ(Counter("erase", 0), 4) << "three failed attempts, then the restore";
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(Counter("erase", i), 0) << i;
        EXPECT_EQ(Counter("setgeometry", i), 0) << i;
    }
    EXPECT_TRUE(Logged("UPDTRollBack: skip recoverying [zImage]")) << Log();
}

// ---- unlock and lock -------------------------------------------------------------------------

TEST_F(ApplianceTest, UnlockStopsAtTheFirstFailure) {
    // Unlocking goes in table order and stops at mtd2. mtd0 and mtd1 end up unlocked, while mtd3
    // stays locked.
    Fault("fail unlock /dev/mtd2 1");
    EXPECT_EQ(UPDTUnlockAllPartition(), -1);
    EXPECT_TRUE(Logged("UPDTLockAll: VELQMTDUnlockPartition(/dev/mtd2) fail")) << Log();
    FlashState state = State();
    EXPECT_FALSE(state.Find(0)->locked);
    EXPECT_FALSE(state.Find(1)->locked);
    EXPECT_TRUE(state.Find(3)->locked);

    // The fault was for the first attempt only, so a second call unlocks everything.
    ASSERT_EQ(UPDTUnlockAllPartition(), 0);
    Fault("fail lock /dev/mtd5 1");
    EXPECT_EQ(UPDTLockAllPartition(), -1);
    EXPECT_TRUE(Logged("UPDTLockAll: VELQMTDLockPartition(/dev/mtd5) fail")) << Log();
    ASSERT_EQ(UPDTLockAllPartition(), 0);
    // Neither call touches partitions 6 and 7: no lock of 6 and no unlock of 6 or 7 is counted.
    EXPECT_EQ(Counter("lock", 6) + Counter("unlock", 6) + Counter("unlock", 7), 0);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(State().Find(i)->locked) << i;
}

// ---- the junior board: a resize that would overlap is refused ---------------------------------

class JuniorApplianceTest : public ApplianceTest {
protected:
    // The same fixture on the junior board's tables and flash.
    JuniorApplianceTest() : ApplianceTest("junior") {}
};

TEST_F(JuniorApplianceTest, OverlappingPlanIsRefusedBeforeAnyErase) {
    Put("zImage", Image(14 * kBlock, 'j'));  // one block more than its partition
    Put("rd.bin", Image(10 * kBlock, 'r'));  // leaves rd.gz one spare block
    ASSERT_EQ(Plan(), 0);
    std::string before = Chip();
    ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), 0) << Log();
    EXPECT_EQ(UPDTDoPatch(entries_.data(), Count()), -1);
    // 0xFFE00000..0xFFEE0000 spans 0xE0000 bytes, the 14 blocks of the new zImage.
    EXPECT_TRUE(Logged("): partition [zImage] at 0xFFE00000..0xFFEE0000 overlaps [vendor]")) << Log();
    EXPECT_TRUE(Logged("): fail to resize")) << Log();
    // The overlap is found before partitions 0 through 5 see any erase or geometry change.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Counter("erase", i), 0) << i;
        EXPECT_EQ(Counter("setgeometry", i), 0) << i;
    }
    EXPECT_EQ(Chip(), before);

    // What the run does next is harmless: the same bytes go back.
    ASSERT_EQ(UPDTRollBack(entries_.data(), Count()), 0) << Log();
    EXPECT_EQ(Chip(), before);
    EXPECT_EQ(box_.Problems(), std::vector<std::string>{});
}

// ---- copy and verify on plain files -----------------------------------------------------------

struct FileCase {
    // One plain-file copy or verify. source and destination are the file contents before the call,
    // chunk is the buffer size, and expected is the byte count asked for.
    const char* name;
    bool verify;
    const char* source;       // nullptr: no such file
    const char* destination;  // initial content
    uint64_t expected;
    int32_t chunk;
    int result;
    const char* message;  // nullptr: nothing logged
    const char* after;    // destination afterwards (copy)
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileStepTest : public testing::TestWithParam<FileCase> {};

// VELQ_ROOT points at a fresh temp folder, so the log lands in that folder's var/log/messages.
// Each case starts with an empty log.
TEST_P(FileStepTest, CopiesAndComparesInChunks) {
    const FileCase& c = GetParam();
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    std::string src = root.File("image");
    std::string dst = root.File("device");
    if (c.source != nullptr) WriteFile(src, c.source);
    WriteFile(dst, c.destination);
    int result = c.verify ? UPDTVerifyFile(src.c_str(), dst.c_str(), c.expected, c.chunk)
                          : UPDTCopyFile(src.c_str(), dst.c_str(), c.expected, c.chunk);
    EXPECT_EQ(result, c.result);
    std::string log = ReadFile(root.File("var/log/messages"));
    if (c.message == nullptr) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // Every logged line carries the module tag "updater/patch:".
        EXPECT_NE(log.find("updater/patch:"), std::string::npos) << log;
    }
    if (c.after != nullptr) {
        EXPECT_EQ(ReadFile(dst), c.after);
    }
}

// CopyInSmallChunks writes chunks of 3, 3, 3 and 1 bytes and keeps the destination's trailing
// "xy". VerifyDiffersInThirdChunk reports offset 0x8, the start of the four-byte chunk that holds
// byte 9, not the byte itself. A short source is logged but passes. Zero bytes expected, a zero
// chunk, or a missing source returns -1.
const FileCase kFiles[] = {
    {.name = "CopyInSmallChunks",
     .verify = false,
     .source = "0123456789",
     .destination = "..........xy",
     .expected = 10,
     .chunk = 3,
     .result = 0,
     .message = nullptr,
     .after = "0123456789xy"},
    {.name = "CopyShorterThanPlanned",
     .verify = false,
     .source = "abc",
     .destination = "",
     .expected = 5,
     .chunk = 2,
     .result = 0,
     .message = ") read file [",
     .after = "abc"},
    {.name = "CopyNothingExpected",
     .verify = false,
     .source = "abc",
     .destination = "",
     .expected = 0,
     .chunk = 2,
     .result = -1,
     .message = nullptr,
     .after = ""},
    {.name = "CopyNoBuffer",
     .verify = false,
     .source = "abc",
     .destination = "",
     .expected = 3,
     .chunk = 0,
     .result = -1,
     .message = nullptr,
     .after = ""},
    {.name = "CopyMissingSource",
     .verify = false,
     .source = nullptr,
     .destination = "keep",
     .expected = 3,
     .chunk = 2,
     .result = -1,
     .message = "(UPDTCopyFile) open [",
     .after = "keep"},
    {.name = "VerifyEqual",
     .verify = true,
     .source = "same bytes",
     .destination = "same bytes and more",
     .expected = 10,
     .chunk = 4,
     .result = 0,
     .message = nullptr,
     .after = nullptr},
    {.name = "VerifyDiffersInThirdChunk",
     .verify = true,
     .source = "aaaabbbbccccdd",
     .destination = "aaaabbbbcCccdd",
     .expected = 14,
     .chunk = 4,
     .result = -1,
     .message = "error at offset 0x8",
     .after = nullptr},
    {.name = "VerifyDeviceTooShort",
     .verify = true,
     .source = "aaaabbbb",
     .destination = "aaaab",
     .expected = 8,
     .chunk = 4,
     .result = -1,
     .message = "(UPDTVerifyFile) read file [",
     .after = nullptr},
    {.name = "VerifyLongerThanPlanned",
     .verify = true,
     .source = "aaaabbbb",
     .destination = "aaaabbbb",
     .expected = 4,
     .chunk = 4,
     .result = 0,
     .message = "only 8 bytes, 4 bytes needed",
     .after = nullptr},
};
// Plain-file cases use the same naming as the appliance suites.
INSTANTIATE_TEST_SUITE_P(Patch, FileStepTest, testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
