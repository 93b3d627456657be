// Updates that end where no handler runs (the process killed at a chosen
// command, as a power cut would end it), then the appliance's recovery
// program, or the next run, finds the journal beside the backup.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "updater/update_log_lines.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Contains;
using velq::test::Exists;
using velq::test::ProgressRecord;

constexpr char kPackage[] = "/volume1/upd@te";

// Replaces an appliance program with a script that, on its NTH call, kills
// the updater outright and fails without doing its work.
void KillOnCall(const Appliance& box, const std::string& program, int nth) {
    std::string path = box.Path(program);
    ASSERT_EQ(std::rename(path.c_str(), (path + ".orig").c_str()), 0);
    velq::test::WriteFile(
        path,
        "#!/bin/sh\n"
        "n=$(( $(cat \"$0.count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$0.count\"\n"
        "if [ $n -eq " +
            std::to_string(nth) +
            " ]; then\n"
            "  p=$PPID\n"
            "  while [ \"$p\" -gt 1 ]; do\n"
            "    if [ \"$(cat /proc/$p/comm 2>/dev/null)\" = updater ]; then kill -KILL $p; exit 1; fi\n"
            "    p=$(cut -d' ' -f4 /proc/$p/stat)\n"
            "  done\n"
            "fi\n"
            "exec \"$0.orig\" \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void Restore(const Appliance& box, const std::string& program) {
    std::string path = box.Path(program);
    ASSERT_EQ(std::rename((path + ".orig").c_str(), path.c_str()), 0);
}

velq::test::ProcessResult RunRecovery(const Appliance& box) {
    velq::test::ProcessRequest request;
    request.program = box.Path("/usr/velq/bin/velq-update-recover");
    request.argv = {request.program};
    request.env = {{"VELQ_ROOT", box.Root()}};
    request.confineTo = box.Root();
    return velq::test::RunProcess(request);
}

std::string PackagePath(const char* file) { return std::string(kPackage) + "/" + file; }

struct KillCase {
    const char* name;
    std::vector<std::string> init;
    std::vector<std::string> faults;  // velq-sim fault lines
    int nthDd;                        // the dd during which the run dies
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledRunTest : public testing::TestWithParam<KillCase> {};

TEST_P(KilledRunTest, RecoveryProgramPutsTheBoardBack) {
    const KillCase& c = GetParam();
    Appliance box(c.init);
    box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1"});
    const std::string before = box.Chip();
    for (const std::string& fault : c.faults) {
        std::vector<std::string> words;
        for (size_t at = 0, next; at <= fault.size(); at = next + 1) {
            next = fault.find(' ', at);
            if (next == std::string::npos) next = fault.size();
            words.push_back(fault.substr(at, next - at));
        }
        box.SimFault(words);
    }
    KillOnCall(box, "/bin/dd", c.nthDd);

    auto run = box.RunUpdater();
    ASSERT_EQ(run.status, 128 + 9) << run.output << box.Syslog();
    Restore(box, "/bin/dd");
    ASSERT_TRUE(Exists(box.Path(PackagePath("b@ckup.journal"))));
    ASSERT_FALSE(box.Chip() == before) << "the run died before it changed the flash";

    auto recovery = RunRecovery(box);

    EXPECT_EQ(recovery.status, 0) << recovery.output << box.Syslog();
    EXPECT_TRUE(Contains(recovery.output, velq::updatelog::kInterruptedUndone)) << recovery.output;
    EXPECT_TRUE(box.Chip() == before) << "the flash is not as before the run";
    EXPECT_EQ(box.FlashFindings(), "");
    EXPECT_FALSE(Exists(box.Path(PackagePath("b@ckup.journal"))));
    EXPECT_FALSE(Exists(box.Path(PackagePath("b@ckup"))));
    EXPECT_FALSE(Exists(box.Path("/etc/velqupdate.pending")));
    EXPECT_TRUE(Contains(box.UpdateLog(), velq::test::FailedLogLine(20))) << box.UpdateLog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'P', -20}));

    // Once done, a second start has nothing to do.
    EXPECT_EQ(RunRecovery(box).status, 0);
    EXPECT_TRUE(box.Chip() == before);
}

const KillCase kKills[] = {
    // The ramdisk's write fails, and the run dies in the roll-back's first
    // copy: the kernel is erased under its new entry.
    {.name = "DuringTheRollBack",
     .init = {"--board", "standard", "--version", "2.0.3.420"},
     .faults = {"fail erase /dev/mtd2 1", "fail erase /dev/mtd2 2", "fail erase /dev/mtd2 3"},
     .nthDd = 9},
    // After the re-partition, in the middle of writing the partitions again.
    {.name = "DuringTheFlashDiskWrite", .init = {"--board", "msys", "--version", "2.0.3.420"}, .nthDd = 11},
};

INSTANTIATE_TEST_SUITE_P(Cut, KilledRunTest, testing::ValuesIn(kKills),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A roll-back that could not restore everything keeps the backup and its
// journal; the next run deals with them before it changes anything.

class KeptBackupTest : public testing::Test {
protected:
    void SetUp() override {
        box_.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1"});
        before_ = box_.Chip();
        // The ramdisk's write fails; the kernel's erase fails in all three
        // attempts of its restore.
        for (const char* n : {"1", "2", "3"}) box_.SimFault({"fail", "erase", "/dev/mtd2", n});
        for (const char* n : {"2", "3", "4"}) box_.SimFault({"fail", "erase", "/dev/mtd1", n});
        auto run = box_.RunUpdater();
        ASSERT_EQ(run.status, 20) << run.output << box_.Syslog();
        ASSERT_TRUE(Contains(box_.UpdateLog(), velq::updatelog::kRollBackIncomplete)) << box_.UpdateLog();
        ASSERT_TRUE(Exists(box_.Path(PackagePath("b@ckup"))));
        ASSERT_TRUE(Exists(box_.Path(PackagePath("b@ckup.journal"))));
    }

    Appliance box_;
    std::string before_;
};

TEST_F(KeptBackupTest, NextRunPutsTheBoardBackFirstThenUpdates) {
    auto run = box_.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box_.Syslog();
    EXPECT_EQ(box_.Progress(), (ProgressRecord{'R', 0}));
    std::string log = box_.UpdateLog();
    size_t undone = log.rfind(velq::updatelog::kInterruptedUndone);
    size_t updated = log.rfind(velq::updatelog::kSuccess);
    EXPECT_NE(undone, std::string::npos) << log;
    EXPECT_NE(updated, std::string::npos) << log;
    EXPECT_LT(undone, updated) << log;
    EXPECT_EQ(box_.FlashFindings(), "");
    EXPECT_FALSE(Exists(box_.Path(PackagePath("b@ckup"))));
    EXPECT_FALSE(Exists(box_.Path(PackagePath("b@ckup.journal"))));
}

TEST_F(KeptBackupTest, RunRefusesWhenTheBackupIsNotTheOneKept) {
    const std::string kernel = box_.Path(PackagePath("b@ckup/mtd_zImage"));
    const std::string altered = velq::test::ReadFile(kernel) + "x";
    velq::test::WriteFile(kernel, altered);
    const std::string chip = box_.Chip();

    auto run = box_.RunUpdater();

    EXPECT_EQ(run.status, 15) << run.output << box_.Syslog();
    EXPECT_TRUE(box_.Chip() == chip) << "the flash was changed";
    EXPECT_EQ(velq::test::ReadFile(kernel), altered);
    EXPECT_TRUE(Exists(box_.Path(PackagePath("b@ckup.journal"))));
    EXPECT_TRUE(Contains(box_.UpdateLog(), velq::updatelog::kInterruptedNotUndone)) << box_.UpdateLog();
    EXPECT_TRUE(Contains(box_.UpdateLog(), velq::test::FailedLogLine(15))) << box_.UpdateLog();
    EXPECT_TRUE(Contains(box_.Read("/tmp/update.message"), "could not be undone")) << box_.Read("/tmp/update.message");
}

}  // namespace
