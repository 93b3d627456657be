// velq-sim watch, run as a user runs it: how it says a run ended, and its
// live view.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "tests/sim/velq_sim_shell.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal.hpp"
#include "velq/board.h"
#include "velq/eventlog.h"
#include "velq/mtd.h"
#include "velq/service.h"

namespace {

using namespace velq::test::simtool;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// ---- the live view's outcome ------------------------------------------------------

struct OutcomeCase {
    // Used in the generated test name.
    const char* name;
    // The final progress record, a phase letter, a colon and a value; a negative value is the
    // failure status, so "P:-20" must end watch with status 20.
    const char* record;
    // Each line is given a time stamp and a tab before it is written.
    std::vector<std::string> log;  // texts of the update log, oldest first
    int status;
    const char* says;
};

// Makes a failing case show up under its name.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class WatchOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

// The run has written its final record; the view follows a process that
// ends shortly after, as it follows an updater.
Result WatchFinishedRun(const std::string& root, const std::string& record, const std::vector<std::string>& log) {
    // The record is followed by a colon and padding spaces.
    WriteFile(root + "/tmp/update.progress", record + ":      ");
    std::string text;
    // Every line is written as "stamp TAB text", which is the form the view reads the texts from.
    for (const auto& line : log) text += "2024/05/01 10:00:00\t" + line + "\n";
    WriteFile(root + "/var/log/velqupdate.log", text);
    // The child only lives about 300 ms, and watch follows it by --pid until it is gone; it is
    // reaped after watch has returned.
    pid_t run = ::fork();
    if (run == 0) {
        ::usleep(300000);
        _exit(0);
    }
    Result r = Sim("watch " + root + " --pid " + std::to_string(run) + " --interval 20");
    ::waitpid(run, nullptr, 0);
    return r;
}

// Output goes to a pipe, so no colour codes may appear. A failed run must never show 100%, and the
// log's last line must be echoed after "update log: ".
TEST_P(WatchOutcomeTest, SaysHowTheRunEnded) {
    const OutcomeCase& c = GetParam();
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    Result r = WatchFinishedRun(root, c.record, c.log);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    // In AnEarlierRunsLinesDoNotCount the last line is the second FailedLine(20), not the earlier
    // incomplete roll back.
    EXPECT_NE(r.output.find("update log: " + c.log.back() + "\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("\033["), std::string::npos) << "no colour off a terminal";
    if (c.status != 0) {
        EXPECT_EQ(r.output.find("100%"), std::string::npos) << r.output;
    }
}

// Texts from the update log, shared by the outcome cases and the colour test.
const std::string kStart = "Start of the update...";
const std::string kUpgrade = "Upgrade from version 2.0.3.420 to version 2.0.3.500";
std::string FailedLine(int status) {
    return "Failed to accomplish the update! (errno = " + std::to_string(status) + ")";
}
const std::string kIncomplete =
    "Roll back incomplete! Not restored: zImage. The backup is kept in /volume1/upd@te/b@ckup";

// Which text a failure gets depends on its record and on the log of the latest run. A roll back
// incomplete line gives "NOT rolled back". A run without an upgrade line gives "not rolled back".
// An analysis failure gives "not changed". In the last case the incomplete line comes before the
// last start line, so only "rolled back" is expected.
const OutcomeCase kOutcomes[] = {
    {.name = "Updated",
     .record = "R:0",
     .log = {kStart, kUpgrade, "Congratulation!! The update has been completed!!"},
     .status = 0,
     .says = "R done          [########################################] 100%  updated\n"},
    {.name = "WriteFailedAndRolledBack",
     .record = "P:-20",
     .log = {kStart, kUpgrade, FailedLine(20)},
     .status = 20,
     .says = "P flash         failed and rolled back (exit status 20)\n"},
    {.name = "MigrationFailedAndRolledBack",
     .record = "C:-17",
     .log = {kStart, kUpgrade, FailedLine(17)},
     .status = 17,
     .says = "C configuration failed and rolled back (exit status 17)\n"},
    {.name = "RollBackIncomplete",
     .record = "P:-20",
     .log = {kStart, kUpgrade, kIncomplete, FailedLine(20)},
     .status = 20,
     .says = "failed and NOT rolled back: the board needs help (exit status 20)\n"},
    {.name = "GroupUpdateHasNoBackup",
     .record = "P:-20",
     .log = {kStart, FailedLine(20)},
     .status = 20,
     .says = "failed, not rolled back (exit status 20)\n"},
    {.name = "AnalysisRefused",
     .record = "A:-10",
     .log = {kStart, FailedLine(10)},
     .status = 10,
     .says = "A analysis      failed, the flash was not changed (exit status 10)\n"},
    {.name = "PackageRefusedBeforeAnythingIsStopped",
     .record = "A:-25",
     .log = {kStart, "The package is refused: the file \"zImage\" differs from the signed checksum list",
             FailedLine(25)},
     .status = 25,
     .says = "A analysis      failed, the flash was not changed (exit status 25)\n"},
    {.name = "ImageSwappedAfterTheCheckRolledBack",
     .record = "P:-25",
     .log = {kStart, kUpgrade, FailedLine(25)},
     .status = 25,
     .says = "P flash         failed and rolled back (exit status 25)\n"},
    {.name = "PlanRefusedBeforeTheWrite",
     .record = "P:-19",
     .log = {kStart, kUpgrade, FailedLine(19)},
     .status = 19,
     .says = "failed, the flash was not changed (exit status 19)\n"},
    {.name = "BackupFailed",
     .record = "P:-15",
     .log = {kStart, kUpgrade, FailedLine(15)},
     .status = 15,
     .says = "failed, the flash was not changed (exit status 15)\n"},
    {.name = "DatabaseStepAfterTheWrite",
     .record = "C:-21",
     .log = {kStart, kUpgrade, FailedLine(21)},
     .status = 21,
     .says = "failed, not rolled back (exit status 21)\n"},
    {.name = "AnEarlierRunsLinesDoNotCount",
     .record = "P:-20",
     .log = {kStart, kUpgrade, kIncomplete, FailedLine(20), kStart, kUpgrade, FailedLine(20)},
     .status = 20,
     .says = "failed and rolled back (exit status 20)\n"},
};
// Each case runs as Sim/WatchOutcomeTest.SaysHowTheRunEnded/ followed by its name.
INSTANTIATE_TEST_SUITE_P(Sim, WatchOutcomeTest, testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that stops at "P:100" has no final record, so watch ends with status 1. Its 40-mark bar
// stops at 39 marks and 99%, and 100% never appears anywhere in the output.
TEST(WatchTest, ARunningPhaseNeverShowsComplete) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    // The process ends with the flash phase at its last step and no result.
    Result r = WatchFinishedRun(root, "P:100", {kStart, kUpgrade});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("P flash         [#######################################.]  99%"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("the run ended without a final record (last: P:100)"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("100%"), std::string::npos) << r.output;
}

// The same incomplete roll back as in the outcome table, but the view writes to a terminal, so the
// outcome is wrapped in the bold red code \033[1;31m and the reset code \033[0m. The log's stamps
// are a bare "t".
TEST(WatchTest, ColoursTheOutcomeOnATerminal) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    WriteFile(root + "/tmp/update.progress", "P:-20:      ");
    WriteFile(root + "/var/log/velqupdate.log",
              "t\t" + kStart + "\nt\t" + kUpgrade + "\nt\t" + kIncomplete + "\nt\t" + FailedLine(20) + "\n");
    pid_t run = ::fork();
    if (run == 0) {
        ::usleep(300000);
        _exit(0);
    }
    velq::test::ProcessRequest request;
    request.program = velq::test::SimProgram();
    request.argv = {"velq-sim", "watch", root, "--pid", std::to_string(run), "--interval", "20"};
    // Runs watch with a terminal as its output, so the view takes the colour path that a pipe
    // never shows.
    auto r = velq::test::RunOnTerminal(request);
    ::waitpid(run, nullptr, 0);
    EXPECT_EQ(r.status, 20) << r.output;
    EXPECT_NE(r.output.find("\033[1;31mfailed and NOT rolled back: the board needs help (exit status 20)\033[0m"),
              std::string::npos)
        << r.output;
}

// What the program records is shown with the appliance's own texts.

}  // namespace
