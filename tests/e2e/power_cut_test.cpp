// A power cut at every device operation of the README's update, on each
// board: before the operation, in its middle and after it. For each, what
// the boot loader finds at the next start and what the start leaves: a board
// that boots ends with its flash as before the run (or as after a finished
// update), sound, its services running; the cuts after which it cannot boot
// are exactly those inside the no-boot windows `velq-sim timing` reports
// (the kernel's, the ramdisk's, a directory rewrite), each named.
//
// With VELQ_POWER_CUT_TABLE set to a folder, each board's rows are written
// there as a Markdown table (scripts/power-cut-table.sh makes the docs' page).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/sim/power_cut.hpp"
#include "platform/sim/state_file.hpp"
#include "sim/flash_tools.hpp"
#include "sim/timing_report.hpp"
#include "tests/support/appliance.hpp"

namespace {

namespace fs = velq::platform::flashsim;
namespace timing = velq::sim::timing;
using velq::test::Appliance;
using velq::test::Contains;
using velq::test::CopyOf;
using velq::test::ProcessResult;

struct Board {
    const char* name;
    std::vector<std::string> init;
    std::vector<std::string> package;
};
void PrintTo(const Board& b, std::ostream* os) { *os << b.name; }

// The operations a cut can strike, as the counters file names them.
const char* const kCuttable[] = {"erase",      "write",         "setgeometry", "modifyentry",
                                 "msysformat", "msyspartition", "msysreport",  "dd"};
const char* const kMoments[] = {"notbegun", "torn", "done"};
// Torn, these leave a line of their own in the run log.
bool LogsWhenTorn(const std::string& op) {
    return op == "erase" || op == "write" || op == "modifyentry" || op == "msysformat" || op == "dd";
}

struct Target {
    std::string op;
    int device;
    long nth;
};

// The operations of a run: what the counters grew by.
std::vector<Target> TargetsOf(const std::string& before, const std::string& after) {
    auto parse = [](const std::string& text) {
        std::map<std::pair<std::string, int>, long> counts;
        for (const auto& line : velq::platform::sim::StateLines(text)) {
            auto words = velq::platform::sim::Words(line);
            if (words.size() == 3)
                counts[{std::string(words[0]), std::atoi(std::string(words[1]).c_str())}] =
                    std::atol(std::string(words[2]).c_str());
        }
        return counts;
    };
    auto was = parse(before);
    std::vector<Target> targets;
    for (const auto& [key, count] : parse(after)) {
        if (std::find(std::begin(kCuttable), std::end(kCuttable), key.first) == std::end(kCuttable)) continue;
        for (long n = was[key] + 1; n <= count; ++n) targets.push_back({key.first, key.second, n - was[key]});
    }
    return targets;
}

size_t RunLogOperations(const Appliance& box) {
    timing::RunLog log;
    return timing::ReadRunLog(box.Root(), &log) ? log.operations.size() : 0;
}

// The no-boot windows a cut lies in, named; none when the board boots. The
// run had begun `done` operations when the power went, the last one torn.
std::string WindowsOf(const timing::Report& report, size_t done, bool torn) {
    if (done == 0) return "";
    const size_t k = done - 1;
    auto open = [&](size_t first, size_t last) { return first <= k && (k < last || (k == last && torn)); };
    std::string names;
    for (const auto& w : report.noBoot) {
        if (w.touched && open(w.firstOp, w.lastOp)) names += (names.empty() ? "" : ", ") + w.partition;
    }
    for (const auto& d : report.directoryRewrites) {
        if (open(d.firstOp, d.lastOp)) names += (names.empty() ? "" : ", ") + std::string("directory");
    }
    return names;
}

// What the boot loader said was missing: its first complaint.
std::string LoaderComplaint(const std::string& output) {
    for (const auto& line : velq::platform::sim::StateLines(output)) {
        if (!line.starts_with("boot loader: ") || Contains(line, "FIS directory whole") ||
            Contains(line, "partition table of the disk") || Contains(line, ": complete,") ||
            Contains(line, "cannot boot")) {
            continue;
        }
        return line.substr(13);
    }
    return "";
}

std::string Escaped(std::string text) {
    for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\|");
    return text;
}

class PowerCutTest : public testing::TestWithParam<Board> {};

TEST_P(PowerCutTest, EveryCutEndsWithABoardThatBootsWholeOrIsInANamedWindow) {
    const Board& board = GetParam();
    Appliance made(board.init);
    made.MakePackage(board.package);
    const std::string before = made.Chip();
    const std::string countersBefore = made.Read("/sim/counters");

    // The run without a cut: what a finished update leaves, its operations
    // and its no-boot windows.
    Appliance clean{CopyOf{made}};
    ProcessResult run = clean.RunUpdater();
    ASSERT_EQ(run.status, 0) << run.output << clean.Syslog();
    const std::string after = clean.Chip();
    timing::RunLog log;
    ASSERT_TRUE(timing::ReadRunLog(clean.Root(), &log));
    const timing::Report report = timing::Analyse(log, clean.State());
    const std::vector<Target> targets = TargetsOf(countersBefore, clean.Read("/sim/counters"));
    ASSERT_FALSE(targets.empty());

    std::string table = "| operation | cut | boot loader | after the next start |\n|---|---|---|---|\n";
    int tried = 0, boots = 0, recovered = 0, noBoot = 0;
    for (const Target& target : targets) {
        for (const char* moment : kMoments) {
            const std::string cut = target.op + " /dev/mtd" + std::to_string(target.device) + " " +
                                    std::to_string(target.nth) + " " + moment;
            SCOPED_TRACE(cut);
            Appliance box{CopyOf{made}};
            std::string error;
            ASSERT_TRUE(velq::sim::flash::AddFault(box.Root(), "cut " + cut, &error)) << error;
            ProcessResult cutRun = box.RunUpdater();
            ++tried;
            ASSERT_EQ(cutRun.status, 128 + SIGKILL) << "the cut did not strike: " << cutRun.output;
            ASSERT_TRUE(fs::PowerOffReason(box.Root()).has_value());
            const size_t done = RunLogOperations(box);
            const bool torn = std::string(moment) == "torn" && LogsWhenTorn(target.op);
            const std::string windows = WindowsOf(report, done, torn);

            const std::string callsBefore = box.ServiceCalls();
            ProcessResult boot = box.Sim("boot");
            std::string row = "| " + std::to_string(target.nth) + ". " + target.op + " /dev/mtd" +
                              std::to_string(target.device) + " | " + moment + " | ";
            if (boot.status == 1) {
                ++noBoot;
                EXPECT_FALSE(windows.empty()) << "cannot boot outside every no-boot window:\n" << boot.output;
                table += row + "cannot boot (" + Escaped(windows) +
                         " window): " + Escaped(LoaderComplaint(boot.output)) + " | - |\n";
                continue;
            }
            ASSERT_EQ(boot.status, 0) << boot.output;
            ++boots;
            EXPECT_TRUE(windows.empty()) << "boots inside the " << windows << " window:\n" << boot.output;
            const std::string chip = box.Chip();
            const bool asBefore = chip == before, asAfter = chip == after;
            EXPECT_TRUE(asBefore || asAfter) << "mixed:\n" << boot.output << box.UpdateLog();
            EXPECT_EQ(box.Problems(), std::vector<std::string>{}) << boot.output;
            const std::string calls = box.ServiceCalls().substr(callsBefore.size());
            EXPECT_EQ(velq::test::ServiceActions(calls, "start"), 16) << calls;
            const bool undone =
                Contains(boot.output, "(nothing to do, or recovered)") && Contains(box.UpdateLog(), "was interrupted");
            if (undone) ++recovered;
            std::string state = asBefore ? "as before the run" : asAfter ? "as after the update" : "MIXED";
            table += row + "boots | " + state + (undone ? ", the interrupted update undone" : "") + " |\n";
        }
    }
    const std::string totals = std::to_string(tried) + " cuts tried: " + std::to_string(boots) + " boot (" +
                               std::to_string(recovered) + " of them recovered by the start), " +
                               std::to_string(noBoot) + " cannot boot";
    std::printf("%s board: %s\n", board.name, totals.c_str());
    if (const char* folder = std::getenv("VELQ_POWER_CUT_TABLE")) {
        std::ofstream out(std::string(folder) + "/" + board.name + ".md");
        out << table << "\n" << totals << "\n";
    }
}

const Board kBoards[] = {
    {.name = "standard",
     .init = {"--board", "standard", "--version", "2.0.3.420", "--driver"},
     .package = {"--version", "2.0.3.500", "--grow", "zImage=1"}},
    {.name = "junior",
     .init = {"--board", "junior", "--model", "velquard_powerpc_240k+_1hd", "--version", "2.0.3.284", "--driver"},
     .package = {"--version", "2.0.3.500"}},
    {.name = "msys",
     .init = {"--board", "msys", "--version", "2.0.3.420", "--driver"},
     .package = {"--version", "2.0.3.500", "--grow", "zImage=3"}},
};
INSTANTIATE_TEST_SUITE_P(EveryCut, PowerCutTest, testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
