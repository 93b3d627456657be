// The start's recovery of an update cut short, on simulated appliances: the
// run's backup and write steps leave the flash as a cut would (the process
// gone, nothing rolled back), then RecoverInterruptedUpdate acts on the
// journal they wrote.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "updater/journal.hpp"
#include "updater/msys.hpp"
#include "updater/patch.hpp"
#include "updater/plan.hpp"
#include "updater/recovery.hpp"
#include "updater/run_state.hpp"
#include "updater/update_log_lines.hpp"
#include "velq/mtd.h"

namespace {

using velq::test::Contains;
using velq::test::Exists;
using velq::test::FlashState;
using velq::test::Image;
using velq::test::ReadFile;
using velq::test::WriteFile;
using velq::updater::Recovery;
namespace journal = velq::updater::journal;

constexpr uint32_t kBlock = 0x10000;

class CutTest : public velq::test::UpdaterRunTest {
public:
    explicit CutTest(const char* board = "standard") : UpdaterRunTest({"--board", board}) {
        config_ = State();
        before_ = Chip();
        // A flash disk has no directory; its partitions come from its driver.
        if (std::strcmp(board, "msys") == 0) return;
        int32_t used = 0;
        int count = VELQMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &used);
        EXPECT_GT(count, 0);
        entries_.resize(static_cast<size_t>(count));
        EXPECT_EQ(VELQMTDGetPartitionInfo(gszDevMtdPartition, entries_.data(), used, &used), count);
    }

    int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
    std::string Chip() const { return box_.Chip(config_.base, config_.size); }
    std::string JournalPath() const { return package_ + "/b@ckup.journal"; }
    std::string Backup() const { return package_ + "/b@ckup"; }
    const velq::test::Appliance& Box() const { return box_; }
    const std::string& Package() const { return package_; }
    std::string Syslog() const { return Log(); }

    // A grown kernel that pushes the ramdisk along, planned and backed up
    // under a journal, as the run does it.
    void PlanAndBackUp() {
        Put("zImage", Image(16 * kBlock + 1, 'n'));
        Put("rd.bin", Image(2 * kBlock, 'd'));
        ASSERT_EQ(UPDTInitPatchInfo(entries_.data(), Count()), 0) << Log();
        ASSERT_TRUE(journal::Start(journal::Board::kNor)) << Log();
        ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), 0) << Log();
    }

    // The power is gone: nothing of the process survives but the disk.
    void Cut() {
        journal::Leave();
        UPDTIResetWriteLedger();
        UPDTISelectBoardTables(0);
    }

    Recovery Recover() {
        std::string why;
        Recovery result = velq::updater::RecoverInterruptedUpdate(&why);
        why_ = why;
        return result;
    }

    std::vector<FIS_ENTRY> entries_;
    FlashState config_;
    std::string before_;
    std::string why_;
};

void ExpectUndone(const velq::test::Appliance& box, const FlashState& config, const std::string& before,
                  const std::string& package) {
    EXPECT_TRUE(box.Chip(config.base, config.size) == before) << "the chip is not as before the run";
    FlashState state = box.State();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(state.Find(i)->start, config.Find(i)->start) << i;
        EXPECT_EQ(state.Find(i)->size, config.Find(i)->size) << i;
    }
    EXPECT_EQ(box.Problems(), std::vector<std::string>{});
    EXPECT_FALSE(Exists(package + "/b@ckup.journal"));
    EXPECT_FALSE(Exists(package + "/b@ckup"));
    EXPECT_FALSE(Exists(box.Path("/etc/velqupdate.pending")));
    std::string log = box.UpdateLog();
    EXPECT_TRUE(Contains(log, velq::updatelog::FailureLine(20) + "\n")) << log;
    EXPECT_TRUE(Contains(log, velq::updatelog::kInterruptedUndone)) << log;
    EXPECT_EQ(box.ProgressText(), "P:-20");
}

// ---- undone byte for byte -----------------------------------------------------------

struct UndoCase {
    const char* name;
    // Leaves the flash as the cut found it, after the backup.
    std::function<void(CutTest&)> cut;
};

void PrintTo(const UndoCase& c, std::ostream* os) { *os << c.name; }

class UndoCutTest : public CutTest, public testing::WithParamInterface<UndoCase> {};

TEST_P(UndoCutTest, PutsTheBoardBackAsItWas) {
    PlanAndBackUp();
    GetParam().cut(*this);
    Cut();
    ASSERT_FALSE(Chip() == before_) << "the cut left the flash unchanged: nothing to undo";

    EXPECT_EQ(Recover(), Recovery::kUndone) << why_ << Log();
    ExpectUndone(box_, config_, before_, package_);
    // Whatever the run state was, it is again.
    EXPECT_STREQ(gszUpdateDir, package_.c_str());
}

const UndoCase kUndoCases[] = {
    // The kernel written at its new size, the ramdisk moved and its erase
    // failing: what a cut in the ramdisk's erase leaves.
    {.name = "CutInTheMovedPartitionsErase",
     .cut =
         [](CutTest& t) {
             for (int n = 1; n <= 3; ++n) t.Box().Fault("fail erase /dev/mtd2 " + std::to_string(n));
             EXPECT_EQ(UPDTDoPatch(t.entries_.data(), t.Count()), -1);
         }},
    // The kernel's bytes new, its directory entry still the old one.
    {.name = "CutBeforeTheFirstEntryRewrite",
     .cut =
         [](CutTest& t) {
             t.Box().Fault("fail modifyentry /dev/mtd7 1");
             EXPECT_EQ(UPDTDoPatch(t.entries_.data(), t.Count()), -1);
         }},
    // Every partition written and verified, the run gone before its
    // migration: undone too (the rule: a start never finishes an update).
    {.name = "CutAfterEverythingWasWrittenAndVerified",
     .cut = [](CutTest& t) { EXPECT_EQ(UPDTDoPatch(t.entries_.data(), t.Count()), 0) << t.Syslog(); }},
    // The cut tore the record being written: it is not acted on, the ones
    // before it are.
    {.name = "TornLastRecordIsIgnored",
     .cut =
         [](CutTest& t) {
             EXPECT_EQ(UPDTDoPatch(t.entries_.data(), t.Count()), 0) << t.Syslog();
             int fd = ::open(t.JournalPath().c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "begin 3 erase ffb", 17), 17);
             ::close(fd);
         }},
};
INSTANTIATE_TEST_SUITE_P(Recovery, UndoCutTest, testing::ValuesIn(kUndoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- journals never acted on -----------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::function<void(CutTest&)> damage;
    const char* why;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedJournalTest : public CutTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedJournalTest, LeavesTheBoardToAPerson) {
    const RefusalCase& c = GetParam();
    PlanAndBackUp();
    for (int n = 1; n <= 3; ++n) box_.Fault("fail erase /dev/mtd2 " + std::to_string(n));
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), -1);
    Cut();
    c.damage(*this);
    std::string cutChip = Chip();
    const bool backupThere = Exists(Backup());

    EXPECT_EQ(Recover(), Recovery::kRefused) << Log();
    EXPECT_TRUE(Contains(why_, c.why)) << why_;
    EXPECT_TRUE(Chip() == cutChip) << "the flash was changed";
    EXPECT_EQ(Exists(Backup()), backupThere);
    EXPECT_TRUE(Exists(JournalPath()) || std::filesystem::is_symlink(JournalPath()));
    EXPECT_TRUE(Exists(box_.Path("/etc/velqupdate.pending")));
    EXPECT_TRUE(Contains(box_.UpdateLog(), velq::updatelog::kInterruptedNotUndone)) << box_.UpdateLog();
}

void FlipByteOfLine(const std::string& path, int line) {
    std::string text = ReadFile(path);
    size_t at = 0;
    for (int i = 1; i < line; ++i) at = text.find('\n', at) + 1;
    text[at + 2] = static_cast<char>(text[at + 2] ^ 0x01);
    WriteFile(path, text);
}

const RefusalCase kRefusals[] = {
    {.name = "DamagedRecord",
     .damage = [](CutTest& t) { FlipByteOfLine(t.JournalPath(), 4); },
     .why = "is damaged (line 4)"},
    {.name = "JournalIsALink",
     .damage =
         [](CutTest& t) {
             std::filesystem::rename(t.JournalPath(), t.Package() + "/elsewhere");
             std::filesystem::create_symlink(t.Package() + "/elsewhere", t.JournalPath());
         },
     .why = "is a symbolic link"},
    {.name = "BackupFileIsNotTheOneSaved",
     .damage = [](CutTest& t) { WriteFile(t.Backup() + "/mtd_zImage", ReadFile(t.Backup() + "/mtd_zImage") + "x"); },
     .why = "belongs to no backup: the backup file"},
    {.name = "BackupFolderIsGone",
     .damage = [](CutTest& t) { std::filesystem::rename(t.Backup(), t.Package() + "/moved"); },
     .why = "belongs to no backup: its backup folder"},
};
INSTANTIATE_TEST_SUITE_P(Recovery, RefusedJournalTest, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A pending file planted as a link is not followed to a journal.
TEST_F(CutTest, PendingFileThatIsALinkIsRefused) {
    WriteFile(box_.Path("/etc/elsewhere"), package_ + "\n");
    std::filesystem::create_symlink(box_.Path("/etc/elsewhere"), box_.Path("/etc/velqupdate.pending"));

    EXPECT_EQ(Recover(), Recovery::kRefused);
    EXPECT_TRUE(Contains(why_, "is not a regular file")) << why_;
}

// ---- journals that ask only for a clean-up ---------------------------------------------

TEST_F(CutTest, NoPendingFileIsNothingToDo) {
    EXPECT_EQ(Recover(), Recovery::kNothing);
    EXPECT_EQ(box_.UpdateLog(), "");
}

// The run wrote "finished" and was cut while removing its backup: the new
// system stays, the leftovers go.
TEST_F(CutTest, FinishedRunIsOnlyCleanedUp) {
    PlanAndBackUp();
    ASSERT_EQ(UPDTDoPatch(entries_.data(), Count()), 0) << Log();
    ASSERT_TRUE(journal::Close(false));
    Cut();
    std::string updated = Chip();

    EXPECT_EQ(Recover(), Recovery::kCleanedUp) << why_;
    EXPECT_TRUE(Chip() == updated);
    EXPECT_FALSE(Exists(JournalPath()));
    EXPECT_FALSE(Exists(Backup()));
    EXPECT_FALSE(Exists(box_.Path("/etc/velqupdate.pending")));
}

// Cut during the backup: the flash never changed, the partial backup is
// nobody's only copy.
TEST_F(CutTest, BackupCutShortIsOnlyCleanedUp) {
    Put("zImage", Image(16 * kBlock + 1, 'n'));
    ASSERT_EQ(UPDTInitPatchInfo(entries_.data(), Count()), 0) << Log();
    ASSERT_TRUE(journal::Start(journal::Board::kNor));
    box_.Fault("fail dd /dev/mtd3 1");
    ASSERT_EQ(UPDTBackupOldPartition(entries_.data(), Count()), -1);
    Cut();

    EXPECT_EQ(Recover(), Recovery::kCleanedUp) << why_;
    EXPECT_TRUE(Chip() == before_);
    EXPECT_FALSE(Exists(JournalPath()));
    EXPECT_FALSE(Exists(Backup()));
}

// ---- the flash disk ---------------------------------------------------------------------

class MsysCutTest : public CutTest {
protected:
    MsysCutTest() : CutTest("msys") {}
};

// Cut after the re-partition, in the middle of writing the partitions
// again: the old partitioning and every partition come back.
TEST_F(MsysCutTest, RepartitionedDiskIsPutBack) {
    FIS_ENTRY entries[MSYS_PARTITIONS] = {};
    ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), MSYS_PARTITIONS);
    std::string diskBefore = box_.Window(0);
    const std::string before = box_.Chip();
    Put("zImage", Image(entries[1].ulSize + 1, 'n'));
    ASSERT_EQ(UPDTMSysInitPatchInfo(entries, MSYS_PARTITIONS), 0) << Log();
    ASSERT_TRUE(journal::Start(journal::Board::kMsys));
    ASSERT_EQ(UPDTBackupOldPartition(entries, MSYS_PARTITIONS), 0) << Log();
    box_.Fault("fail dd /dev/mtd3 1");
    int32_t repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(entries, MSYS_PARTITIONS, &repartitioned), -1);
    ASSERT_EQ(repartitioned, 1);
    journal::Leave();
    UPDTMSysResetWriteLedger();
    ASSERT_FALSE(box_.Chip() == before);

    EXPECT_EQ(Recover(), Recovery::kUndone) << why_ << Log();
    EXPECT_TRUE(box_.Chip() == before) << "the disk is not as before the run";
    FIS_ENTRY after[MSYS_PARTITIONS] = {};
    ASSERT_EQ(UPDTMSysGetPartitionInfo(after), MSYS_PARTITIONS);
    for (int i = 0; i < MSYS_PARTITIONS; ++i) EXPECT_EQ(after[i].ulSize, entries[i].ulSize) << i;
    EXPECT_FALSE(Exists(JournalPath()));
    EXPECT_TRUE(Contains(box_.UpdateLog(), velq::updatelog::kInterruptedUndone)) << box_.UpdateLog();
}

}  // namespace
