// The M-Systems flash update on a simulated M-Systems appliance (velq-sim
// init --board msys): its disk driver, its own /bin/dd, rm and mv, the fault
// script and the simulator's operation counters.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/msys.hpp"
#include "updater/patch.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"
#include "updater/run_state.hpp"
#include "velq/mtd.h"

namespace {

using velq::test::Exists;
using velq::test::FlashState;
using velq::test::Image;
using velq::test::ReadFile;
using velq::test::WriteFile;

// Bytes per unit: the erase block size the plan must report (checked with gEraseBlockSize) and the
// factor that turns the simulator's unit counts into byte sizes throughout.
constexpr uint32_t kUnit = 16384;
// Units of data in the factory partitions of the simulated disk (from the
// data lengths it reports), without AllLib.tgz's 232.
constexpr uint32_t kOtherDataUnits = 15 + 50 + 44 + 4 + 8 + 4 + 1;

// A simulated M-Systems appliance with the standard tables selected, as the
// update run leaves them before the flash update, and its /bin/dd wrapped so
// that each copy records the progress it starts at.
class MSysTest : public velq::test::UpdaterRunTest {
protected:
    MSysTest() : UpdaterRunTest({"--board", "msys"}) {
        // The rename has to succeed before the wrapper is written; otherwise the wrapper would
        // replace the only dd and its exec of dd.real would fail.
        EXPECT_EQ(::rename((root_ + "/bin/dd").c_str(), (root_ + "/bin/dd.real").c_str()), 0);
        // cut keeps the first two colon fields of the progress file, so a record reads like
        // "P:60". Errors are silenced so a missing progress file never fails a copy. exec passes
        // dd's arguments and exit status through unchanged, so faults still reach the updater.
        WriteFile(root_ + "/bin/dd",
                  "#!/bin/sh\n"
                  "bin=$(dirname \"$0\")\n"
                  "cut -d: -f1,2 \"$bin/../tmp/update.progress\" >>\"$bin/../tmp/dd.progress\" 2>/dev/null\n"
                  "exec \"$bin/dd.real\" \"$@\"\n");
        ::chmod((root_ + "/bin/dd").c_str(), 0755);
        // Snapshot of the disk before any test changes it; tests compare sizes after a format
        // against it.
        before_ = State();
        // Bytes of each of the eight windows as first seen, the reference for every restored or
        // untouched partition.
        for (int i = 0; i < 8; ++i) windows_.push_back(Window(i));
    }

    // Current window sizes in bytes, in partition order.
    std::vector<uint32_t> Sizes() const { return box_.WindowSizes(); }
    // Progress records at the start of each dd since the last call.
    std::vector<std::string> DdProgress() {
        // The file is deleted after reading, so the next call sees only copies started after this
        // one.
        std::istringstream in(ReadFile(root_ + "/tmp/dd.progress"));
        ::unlink((root_ + "/tmp/dd.progress").c_str());
        std::vector<std::string> seen;
        // One record per line, in the order the copies started.
        for (std::string line; std::getline(in, line);) seen.push_back(line);
        return seen;
    }
    // Zeroes all eight entries first so no field from an earlier read survives. Returns the
    // partition count (8 here) or -1 when the report request fails.
    int Read() {
        entries_.assign(8, FIS_ENTRY{});
        return UPDTMSysGetPartitionInfo(entries_.data());
    }
    // Fills gPatchInfo from entries_, so Read must run first. Returns 0, or -1 when the images
    // exceed the disk.
    int Plan() { return UPDTMSysInitPatchInfo(entries_.data(), 8); }
    // Read, plan and back up, as the update does before it writes.
    void Prepare() {
        // These ASSERTs leave only this helper, not the calling test; the caller's later checks
        // still run.
        ASSERT_EQ(Read(), 8) << Log();
        ASSERT_EQ(Plan(), 0) << Log();
        ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), 8), 0) << Log();
        // Sets progress to P:60, so the write step's first copy records "P:60".
        UPDTSetProgress('P', 60);
        // Drops the records of the backup copies, so later calls see only the write step's copies.
        DdProgress();
    }
    // Reads the backup file named after entry i's szName; entries_ must already be filled.
    std::string Backup(int i) const {
        return ReadFile(package_ + "/b@ckup/mtd_" + entries_[static_cast<size_t>(i)].szName);
    }

    // Flash state before the test ran, per partition size and data length.
    FlashState before_;
    std::vector<std::string> windows_;
    std::vector<FIS_ENTRY> entries_;
};

// ---- reading and planning ------------------------------------------------------------

TEST_F(MSysTest, ReadsEightPartitionsBackToBackWithThePlanNames) {
    // Read returns the number of entries filled.
    ASSERT_EQ(Read(), 8) << Log();
    // Partitions are contiguous. Entry 0 starts at 0 and is 16 units (262144 bytes) long, so entry
    // 1 must start at 0x40000.
    uint32_t base = 0;
    for (int i = 0; i < 8; ++i) {
        const FIS_ENTRY& entry = entries_[static_cast<size_t>(i)];
        const auto& window = *before_.Find(i);
        EXPECT_STREQ(entry.szName, gPatchInfo[i].part);
        EXPECT_EQ(entry.ulFlashBase, base) << i;
        EXPECT_EQ(entry.ulSize, window.size) << i;
        EXPECT_EQ(entry.ulDataLength, window.dataLength) << i;
        // No entry reports a memory base.
        EXPECT_EQ(entry.ulMemBase, 0u);
        base += entry.ulSize;
    }
}

// The fault fails the first report request. errno 5 is EIO, the errno a fault gets when it names
// none; the ENOSPC fault below gives 28.
TEST_F(MSysTest, FailedReportFailsTheRead) {
    Fault("fail msysreport /dev/mtd0 1");
    EXPECT_EQ(Read(), -1);
    EXPECT_TRUE(Logged("UPDTMSysGetPartitionInfo(")) << Log();
    EXPECT_TRUE(Logged("fail to get partition information, errno = 5")) << Log();
}

struct CapacityCase {
    const char* name;
    uint64_t allLibBytes;  // AllLib.tgz's image; the other partitions keep their data
    // Plan's expected return value.
    int result;
};

// Lets gtest print the case name instead of the raw struct bytes.
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class CapacityTest : public MSysTest, public testing::WithParamInterface<CapacityCase> {};

// kOtherDataUnits is 126, so AllLib.tgz may take 967 - 126 = 841 units, 13778944 bytes. One byte
// more rounds up to 842 units, a total of 968, and the plan fails.
TEST_P(CapacityTest, DiskHoldsAtMost967Units) {
    const CapacityCase& c = GetParam();
    Put("AllLib.tgz", std::string(c.allLibBytes, 'L'));
    ASSERT_EQ(Read(), 8);
    EXPECT_EQ(Plan(), c.result) << Log();
    // The plan derives the erase block size from the disk.
    EXPECT_EQ(gEraseBlockSize, kUnit);
    EXPECT_TRUE(Logged("Available flash units = 967 blocks, eraseblock = 16384 bytes")) << Log();
    // The over-limit message appears only in the failing case.
    EXPECT_EQ(Logged("the binary size exceeds flash size limit(total = 968 blocks)"), c.result != 0) << Log();
    // AllLib.tgz is entry 3 and starts after 16 + 64 + 128 = 208 units: 208 × 16384 = 0x340000.
    EXPECT_TRUE(Logged("PATCHINFO: partition[AllLib.tgz] file[AllLib.tgz] start = [0x00340000]")) << Log();
}

// Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(
    MSys, CapacityTest,
    testing::ValuesIn(std::vector<CapacityCase>{
        {.name = "units967", .allLibBytes = uint64_t{967 - kOtherDataUnits} * kUnit, .result = 0},
        {.name = "units968ByOneByte", .allLibBytes = uint64_t{967 - kOtherDataUnits} * kUnit + 1, .result = -1},
    }),
    [](const testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

TEST_F(MSysTest, PlanRecordTakesTheEntryOfItsIndexAndTheImageSize) {
    // 0x10001 bytes is 4 units plus one byte, so 5 units.
    Put("zImage", Image(0x10001, 'z'));
    ASSERT_EQ(Read(), 8);
    ASSERT_EQ(Plan(), 0) << Log();
    const PATCH_INFO& zimage = gPatchInfo[1];
    // zImage follows entry 0's 16 units.
    EXPECT_EQ(zimage.start, 16 * kUnit);
    EXPECT_EQ(zimage.size, 64 * kUnit);
    EXPECT_EQ(zimage.datalen, 0x10001u);
    // Spare units: 64 in the window minus 5 needed gives 59.
    EXPECT_EQ(zimage.balance, 64 - 5);
    EXPECT_EQ(zimage.fneedupdate, 1u);
    const PATCH_INFO& rd = gPatchInfo[2];
    // rd.bin is not in the package, so the length comes from the disk: 0xAEE2C bytes is 716332,
    // which rounds up to 44 units and leaves 84 of 128.
    EXPECT_EQ(rd.datalen, 0xAEE2Cu);
    EXPECT_EQ(rd.balance, 128 - 44);
    EXPECT_EQ(rd.fneedupdate, 0u);
    EXPECT_TRUE(Logged("UPDTMSysInitPatchInfo(")) << Log();
    EXPECT_TRUE(Logged("file [rd.bin] not included in the patch package ")) << Log();
}

TEST_F(MSysTest, JuniorTablesAreRefusedBeforeAnythingChanges) {
    // Selects tables whose plan has 6 partitions, against the disk's 8.
    UPDTISelectBoardTables(1);
    char phase = 'A';
    // The update refuses with 19 and moves the phase from 'A' to 'P', but makes no backup, no
    // format and no write.
    EXPECT_EQ(UPDTMSysUpdate(&phase), 19);
    EXPECT_EQ(phase, 'P');
    EXPECT_TRUE(Logged("the flash disk holds 8 partitions, the partition plan 6")) << Log();
    EXPECT_FALSE(Exists(package_ + "/b@ckup"));
    EXPECT_EQ(Counter("msysformat", 0), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
}

// ---- format -----------------------------------------------------------------------------

TEST_F(MSysTest, FormatLaysThePlanOutAndRefusesBadPlansUntouched) {
    // 100+200+300+300+10+20+30+7 = 967, exactly the capacity.
    MSYS_PART_PLAN plan{{100, 200, 300, 300, 10, 20, 30, 7}};  // 967 units
    // A count other than 8 is refused, as is a null plan on the next line.
    EXPECT_EQ(UPDTMSysFormat(&plan, 7), -1);
    EXPECT_EQ(UPDTMSysFormat(nullptr, 8), -1);
    MSYS_PART_PLAN tooBig = plan;
    tooBig.ulUnits[7] = 8;
    // Raising the last entry to 8 units makes 968, one over the capacity.
    EXPECT_EQ(UPDTMSysFormat(&tooBig, 8), -1);
    // None of the refusals reached the disk: no format request, and the factory layout of 796
    // units still stands.
    EXPECT_EQ(Counter("msysformat", 0), 0);
    EXPECT_EQ(Sizes(), (std::vector<uint32_t>{16 * kUnit, 64 * kUnit, 128 * kUnit, 512 * kUnit, 4 * kUnit, 64 * kUnit,
                                              4 * kUnit, 4 * kUnit}));

    ASSERT_EQ(UPDTMSysFormat(&plan, 8), 0) << Log();
    std::vector<uint32_t> expected;
    for (uint32_t units : plan.ulUnits) expected.push_back(units * kUnit);
    EXPECT_EQ(Sizes(), expected);
    // A freshly laid-out window reads as erased flash, all 0xFF.
    EXPECT_EQ(Window(3), std::string(300 * kUnit, '\xFF'));
}

TEST_F(MSysTest, FormatReportsFailedRequests) {
    MSYS_PART_PLAN plan{{16, 64, 128, 512, 4, 64, 4, 4}};
    // The first format request fails; the call returns -1 and logs errno 5.
    Fault("fail msysformat /dev/mtd0 1");
    EXPECT_EQ(UPDTMSysFormat(&plan, 8), -1);
    EXPECT_TRUE(Logged("UPDTMSysFormat(")) << Log();
    EXPECT_TRUE(Logged("failed to format, errno = 5")) << Log();
    // With ENOSPC named, the failed partition request logs errno 28.
    Fault("fail msyspartition /dev/mtd0 1 ENOSPC");
    EXPECT_EQ(UPDTMSysFormat(&plan, 8), -1);
    EXPECT_TRUE(Logged("failed to partition, errno = 28")) << Log();
}

// ---- write and roll back --------------------------------------------------------------

TEST_F(MSysTest, PlainUpdateWritesOnlyThePackageImages) {
    // 0x30000 bytes is 12 units, well inside rd.gz's 128, so no repartition is needed.
    std::string rd = Image(0x30000, 'r');
    Put("rd.bin", rd);
    Prepare();
    int32_t repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(entries_.data(), 8, &repartitioned), 0) << Log();
    // The out-parameter stays 0 when the layout is kept.
    EXPECT_EQ(repartitioned, 0);
    EXPECT_EQ(Counter("msysformat", 0), 0);
    EXPECT_EQ(Sizes(), [&] {
        std::vector<uint32_t> sizes;
        for (const auto& w : before_.windows) sizes.push_back(w.size);
        return sizes;
    }());
    // Only the image's length is compared; the window may hold other bytes past it.
    EXPECT_EQ(Window(2).substr(0, rd.size()), rd);
    for (int i : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
    // One copy, and the percentage of record 2 although 0 and 1 were skipped.
    EXPECT_EQ(DdProgress(), std::vector<std::string>{"P:60"});
    // The expected values fit a rule of 60 + 5 × (index + 1) after each written record. Record 2
    // gives 75, and skipped records leave the value alone.
    EXPECT_EQ(Progress(), "P:75");
    // zImage has no image in the package, so it is skipped.
    EXPECT_TRUE(Logged("UPDTMSysDoPatch: skip updating [zImage]")) << Log();
    // The log names the partition, rd.gz, not the file rd.bin.
    EXPECT_TRUE(Logged("UPDTMSysDoPatch: Finish updating [rd.gz]")) << Log();
    EXPECT_TRUE(box_.Problems().empty());
}

// zImage grows past its 64 units; AllLib.tgz has the most spare units.
TEST_F(MSysTest, GrownImageRepartitionsAndRewritesAllEight) {
    // 70 units plus 5 bytes needs 71 units, 7 more than zImage's 64.
    std::string zimage = Image(70 * kUnit + 5, 'z');
    Put("zImage", zimage);
    Prepare();
    int32_t repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(entries_.data(), 8, &repartitioned), 0) << Log();
    EXPECT_EQ(repartitioned, 1);
    EXPECT_TRUE(Logged("NEED RE-PARTITION!!")) << Log();
    EXPECT_EQ(Counter("msysformat", 0), 1);
    // The 7 units come out of AllLib.tgz (512 to 505). The total stays 796.
    EXPECT_EQ(Sizes(), (std::vector<uint32_t>{16 * kUnit, 71 * kUnit, 128 * kUnit, 505 * kUnit, 4 * kUnit, 64 * kUnit,
                                              4 * kUnit, 4 * kUnit}));
    EXPECT_EQ(Window(1).substr(0, zimage.size()), zimage);
    // Those without an image come back from the backup, cut to their size.
    for (int i : {0, 2, 4, 5, 6, 7}) EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
    // AllLib.tgz gets its backup back, cut to its new 505 units.
    EXPECT_EQ(Window(3), windows_[3].substr(0, 505 * kUnit));
    // All eight partitions are rewritten after the format. Each copy starts at 60 + 5 × index.
    EXPECT_EQ(DdProgress(), (std::vector<std::string>{"P:60", "P:65", "P:70", "P:75", "P:80", "P:85", "P:90", "P:95"}));
    EXPECT_EQ(Progress(), "P:100");
    EXPECT_TRUE(box_.Problems().empty());
}

TEST_F(MSysTest, RollBackAfterRepartitionRestoresOldSizesAndBytes) {
    // Exactly 70 units forces a repartition; velqcfg's 3 units fit its window.
    Put("zImage", Image(70 * kUnit, 'z'));
    Put("velqcfg", Image(3 * kUnit, 'v'));
    Prepare();
    int32_t repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(entries_.data(), 8, &repartitioned), 0) << Log();
    ASSERT_EQ(repartitioned, 1);
    // Clears the write step's records so only the roll-back's copies are counted.
    DdProgress();
    ASSERT_EQ(UPDTMSysRollBack(entries_.data(), 8, repartitioned), 0) << Log();
    // One format for the update, a second to restore the old layout.
    EXPECT_EQ(Counter("msysformat", 0), 2);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(State().Find(i)->size, before_.Find(i)->size) << i;
        EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
    }
    EXPECT_TRUE(Logged("UPDTMSysRollBack(")) << Log();
    // Roll-back copies move one unit per block.
    EXPECT_TRUE(Logged("bs=16384]")) << Log();
    // The first roll-back copy starts at the P:100 the write step left; the others start at 65 to
    // 95.
    EXPECT_EQ(DdProgress(),
              (std::vector<std::string>{"P:100", "P:65", "P:70", "P:75", "P:80", "P:85", "P:90", "P:95"}));
    EXPECT_TRUE(box_.Problems().empty());
}

// Only what the write step started to write goes back: rewriting a
// partition it never touched only adds risk.
TEST_F(MSysTest, RollBackWithoutRepartitionRestoresOnlyWhatWasWritten) {
    // Small enough to fit, so the write step writes only rd.gz.
    Put("rd.bin", Image(0x30000, 'r'));
    Prepare();
    int32_t repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(entries_.data(), 8, &repartitioned), 0) << Log();
    DdProgress();
    ASSERT_EQ(UPDTMSysRollBack(entries_.data(), 8, repartitioned), 0) << Log();
    EXPECT_EQ(Counter("msysformat", 0), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
    // A single copy back, for rd.gz, starting at the P:75 the write left.
    EXPECT_EQ(DdProgress(), std::vector<std::string>{"P:75"});
    EXPECT_TRUE(Logged("UPDTMSysRollBack: skip recoverying [zImage]")) << Log();
    EXPECT_FALSE(Logged("UPDTMSysRollBack: Finish updating [zImage]")) << Log();
}

// A roll-back on its own knows nothing of a write step: it restores all.
TEST_F(MSysTest, RollBackOnItsOwnWritesEveryBackupInPlace) {
    // Prepare leaves backups of all eight partitions.
    Prepare();
    ASSERT_EQ(UPDTMSysRollBack(entries_.data(), 8, 0), 0) << Log();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
    // With repartitioned 0 and no write step, all eight backups are copied back.
    EXPECT_EQ(DdProgress().size(), 8u);
}

struct MSysRollBackFaultCase {
    const char* name;
    // Fault script lines, applied in order before the roll-back.
    std::vector<const char*> faults;
    int repartitioned;
    int result;
    const char* notRestored;  // nullptr: everything restored
};

void PrintTo(const MSysRollBackFaultCase& c, std::ostream* os) { *os << c.name; }

class MSysRollBackFaultTest : public MSysTest, public testing::WithParamInterface<MSysRollBackFaultCase> {};

// A failed copy or format is tried again, and a partition that cannot be
// restored does not keep the others from being restored.
TEST_P(MSysRollBackFaultTest, RestoresEveryPartitionItCan) {
    const MSysRollBackFaultCase& c = GetParam();
    Prepare();
    for (const char* fault : c.faults) Fault(fault);
    EXPECT_EQ(UPDTMSysRollBack(entries_.data(), 8, c.repartitioned), c.result) << Log();
    for (int i = 0; i < 8; ++i) {
        // The one partition expected to stay unrestored is not compared.
        if (c.notRestored != nullptr && std::string(entries_[static_cast<size_t>(i)].szName) == c.notRestored) continue;
        EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
    }
    // The outcome is also judged by the persistent update log.
    std::string updateLog = ReadFile(root_ + "/var/log/velqupdate.log");
    if (c.notRestored == nullptr) {
        EXPECT_EQ(updateLog.find("Roll back incomplete"), std::string::npos) << updateLog;
    } else {
        // The message names the unrestored partition and where its backup stays, with the exact
        // tab and newline.
        EXPECT_NE(updateLog.find(std::string("\tRoll back incomplete! Not restored: ") + c.notRestored +
                                 ". The backup is kept in " + package_ + "/b@ckup\n"),
                  std::string::npos)
            << updateLog;
        // The message file for the user starts the failure text.
        EXPECT_NE(ReadFile(root_ + "/tmp/update.message").find("extramsg=\"The update failed"), std::string::npos);
    }
}

const MSysRollBackFaultCase kMSysRollBackFaults[] = {
    {.name = "CopyFailsOnce",
     .faults = {"fail dd /dev/mtd2 1"},
     .repartitioned = 0,
     .result = 0,
     .notRestored = nullptr},
    {.name = "CopyAlwaysFails",
     .faults = {"fail dd /dev/mtd2 *"},
     .repartitioned = 0,
     .result = -1,
     .notRestored = "rd.gz"},
    {.name = "FormatFailsOnce",
     .faults = {"fail msysformat /dev/mtd0 1"},
     .repartitioned = 1,
     .result = 0,
     .notRestored = nullptr},
    {.name = "PartitionRequestFailsTwice",
     .faults = {"fail msyspartition /dev/mtd0 1", "fail msyspartition /dev/mtd0 2"},
     .repartitioned = 1,
     .result = 0,
     .notRestored = nullptr},
};
INSTANTIATE_TEST_SUITE_P(MSys, MSysRollBackFaultTest, testing::ValuesIn(kMSysRollBackFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MSysTest, GroupModeRefusesRepartitionWithMissingImageBeforeFormatting) {
    // Group mode makes no backup, so after a format only package images can refill the disk.
    gGroupUpdate = 1;
    Put("zImage", Image(70 * kUnit, 'z'));
    // One-byte images for six partitions; FIS Directory alone has none.
    for (const char* file : {"RedBoot.msys", "rd.bin", "AllLib.tgz", "vendor", "velqcfg", "RedBoot Config"}) {
        Put(file, "x");
    }
    ASSERT_EQ(Read(), 8);
    ASSERT_EQ(Plan(), 0) << Log();
    int32_t repartitioned = 0;
    // zImage's growth would need a repartition, but FIS Directory would have nothing to write
    // after it, so the call refuses with -1 before any format or copy.
    EXPECT_EQ(UPDTMSysDoPatch(entries_.data(), 8, &repartitioned), -1);
    EXPECT_EQ(repartitioned, 0);
    EXPECT_TRUE(Logged("failed to update. [FIS Directory] does not exist")) << Log();
    EXPECT_EQ(Counter("msysformat", 0), 0);
    EXPECT_TRUE(DdProgress().empty());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
}

TEST_F(MSysTest, RepartitionWithoutBackupOfAnUnpackagedPartitionIsRefusedBeforeFormatting) {
    Put("zImage", Image(70 * kUnit, 'z'));
    Prepare();
    ::unlink((package_ + "/b@ckup/mtd_vendor").c_str());
    int32_t repartitioned = 0;
    EXPECT_EQ(UPDTMSysDoPatch(entries_.data(), 8, &repartitioned), -1);
    EXPECT_TRUE(Logged("b@ckup/mtd_vendor] does not exist")) << Log();
    EXPECT_EQ(Counter("msysformat", 0), 0);
}

// vendor cannot grow (it never moves or resizes): its image must not be cut.
TEST_F(MSysTest, ImageOfAFixedPartitionThatCannotGrowIsRefusedBeforeFormatting) {
    // 5 units is 81920 bytes against vendor's 4-unit window.
    Put("vendor", Image(5 * kUnit, 'v'));
    Prepare();
    int32_t repartitioned = 0;
    EXPECT_EQ(UPDTMSysDoPatch(entries_.data(), 8, &repartitioned), -1);
    EXPECT_TRUE(Logged("image [vendor] of 81920 bytes does not fit partition [vendor] of 4 units")) << Log();
    EXPECT_EQ(Counter("msysformat", 0), 0);
}

// ---- the whole update ---------------------------------------------------------------------

TEST_F(MSysTest, UpdateMovesThePhaseToRAndCleansUp) {
    // Forces a repartition, so the whole update formats the disk once.
    Put("zImage", Image(70 * kUnit, 'z'));
    // Package archive that success must move out of the package.
    WriteFile(package_ + "/hda1.tgz", "archive");
    char phase = 'A';
    ASSERT_EQ(UPDTMSysUpdate(&phase), 0) << Log();
    // Success ends in phase 'R' with progress R:0.
    EXPECT_EQ(phase, 'R');
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_TRUE(Logged("Congratulation!! The update has been completed!!")) << Log();
    EXPECT_NE(ReadFile(root_ + "/var/log/velqupdate.log").find("Congratulation!!"), std::string::npos);
    EXPECT_TRUE(Logged("number of partitions = [8]")) << Log();
    // On success, the backup and the package archive are gone.
    EXPECT_FALSE(Exists(package_ + "/b@ckup"));
    EXPECT_FALSE(Exists(package_ + "/hda1.tgz"));
    // The archive's content ends up under /volume1.
    EXPECT_EQ(ReadFile(root_ + "/volume1/VelqUpgrade.tar.gz"), "archive");
    // zImage keeps its new 70-unit size.
    EXPECT_EQ(State().Find(1)->size, 70 * kUnit);
}

struct FailureCase {
    const char* name;
    const char* fault;    // fault script line, or null
    bool blockMigration;  // a folder where the migration removes a file
    // UPDTMSysUpdate's expected return.
    int status;
    // Phase after the update returns.
    char phase;
    long formats;  // formats the disk saw
    // Whether b@ckup still exists afterwards.
    bool backupLeft;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailureTest : public MSysTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailureTest, EndsWithItsStatusAndOldPartitions) {
    const FailureCase& c = GetParam();
    Put("zImage", Image(70 * kUnit, 'z'));
    if (c.fault != nullptr) Fault(c.fault);
    if (c.blockMigration) {
        ::mkdir((root_ + "/usr/velq/etc/manutil.conf").c_str(), 0755);
        // A file inside makes the directory impossible to remove as a plain file.
        WriteFile(root_ + "/usr/velq/etc/manutil.conf/keep", "x");
    }
    char phase = 'A';
    EXPECT_EQ(UPDTMSysUpdate(&phase), c.status) << Log();
    EXPECT_EQ(phase, c.phase);
    EXPECT_EQ(Counter("msysformat", 0), c.formats);
    EXPECT_EQ(Exists(package_ + "/b@ckup"), c.backupLeft);
    // Each case ends with the old layout and old bytes, whether it failed before writing or was
    // rolled back.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(State().Find(i)->size, before_.Find(i)->size) << i;
        EXPECT_EQ(Window(i), windows_[static_cast<size_t>(i)]) << i;
    }
    EXPECT_FALSE(Logged("Congratulation!!")) << Log();
}

INSTANTIATE_TEST_SUITE_P(MSys, UpdateFailureTest,
                         testing::ValuesIn(std::vector<FailureCase>{
                             {.name = "reportFails",
                              .fault = "fail msysreport /dev/mtd0 1",
                              .blockMigration = false,
                              .status = 18,
                              .phase = 'P',
                              .formats = 0,
                              .backupLeft = false},
                             {.name = "backupFails",
                              .fault = "fail dd /dev/mtd3 1",
                              .blockMigration = false,
                              .status = 15,
                              .phase = 'P',
                              .formats = 0,
                              .backupLeft = true},
                             {.name = "writeFailsAfterRepartition",
                              .fault = "fail dd /dev/mtd5 2",
                              .blockMigration = false,
                              .status = 20,
                              .phase = 'P',
                              .formats = 2,
                              .backupLeft = false},
                             {.name = "formatFails",
                              .fault = "fail msyspartition /dev/mtd0 1",
                              .blockMigration = false,
                              .status = 20,
                              .phase = 'P',
                              .formats = 2,
                              .backupLeft = false},
                             {.name = "migrationFails",
                              .fault = nullptr,
                              .blockMigration = true,
                              .status = 17,
                              .phase = 'C',
                              .formats = 2,
                              .backupLeft = false},
                         }),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(MSysTest, GroupUpdateMakesNoBackupAndNoRollBack) {
    // Group mode: no backup, hence nothing to roll back to.
    gGroupUpdate = 1;
    std::string rd = Image(0x30000, 'r');
    Put("rd.bin", rd);
    Put("RedBoot.msys", Image(0x20000, 'b'));
    // The first copy to rd.gz's device fails after RedBoot.msys, record 0, was written.
    Fault("fail dd /dev/mtd2 1");
    char phase = 'A';
    // The failed write gives the same 20 and phase 'P' as in a normal update.
    EXPECT_EQ(UPDTMSysUpdate(&phase), 20);
    EXPECT_EQ(phase, 'P');
    EXPECT_EQ(Counter("dd", 0), 1);  // the write of RedBoot; no backup, no roll-back
    EXPECT_FALSE(Logged("UPDTMSysRollBack")) << Log();
}

}  // namespace
