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

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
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

    struct Case {
        Target target;
        int moment = 0;
        size_t order = 0;  // where in the run the cut fell
        std::string row;
        bool boots = false, recovered = false;
    };
    std::vector<Case> cases;
    for (const Target& target : targets) {
        for (int moment = 0; moment < 3; ++moment) cases.push_back({target, moment});
    }
    // Each cut runs on its own copy: a few at a time, as the runs mostly
    // wait for the disk.
    auto tryCut = [&](Case& c) {
        const char* moment = kMoments[c.moment];
        const std::string cut = c.target.op + " /dev/mtd" + std::to_string(c.target.device) + " " +
                                std::to_string(c.target.nth) + " " + moment;
        SCOPED_TRACE(cut);
        Appliance box{CopyOf{made}};
        std::string error;
        ASSERT_TRUE(velq::sim::flash::AddFault(box.Root(), "cut " + cut, &error)) << error;
        ProcessResult cutRun = box.RunUpdater();
        ASSERT_EQ(cutRun.status, 128 + SIGKILL) << "the cut did not strike: " << cutRun.output;
        ASSERT_TRUE(fs::PowerOffReason(box.Root()).has_value());
        const size_t done = RunLogOperations(box);
        const bool torn = c.moment == 1 && LogsWhenTorn(c.target.op);
        const std::string windows = WindowsOf(report, done, torn);
        c.order = done * 3 + static_cast<size_t>(c.moment);
        if (c.moment == 2 || torn) c.order -= 3;  // the operation's own line is in the log

        const std::string callsBefore = box.ServiceCalls();
        ProcessResult boot = box.Sim("boot");
        c.row = "| " + std::to_string(c.target.nth) + ". " + c.target.op + " /dev/mtd" +
                std::to_string(c.target.device) + " | " + moment + " | ";
        if (boot.status == 1) {
            EXPECT_FALSE(windows.empty()) << "cannot boot outside every no-boot window:\n" << boot.output;
            c.row +=
                "cannot boot (" + Escaped(windows) + " window): " + Escaped(LoaderComplaint(boot.output)) + " | - |";
            return;
        }
        ASSERT_EQ(boot.status, 0) << boot.output;
        c.boots = true;
        EXPECT_TRUE(windows.empty()) << "boots inside the " << windows << " window:\n" << boot.output;
        const std::string chip = box.Chip();
        const bool asBefore = chip == before, asAfter = chip == after;
        EXPECT_TRUE(asBefore || asAfter) << "mixed:\n" << boot.output << box.UpdateLog();
        EXPECT_EQ(box.Problems(), std::vector<std::string>{}) << boot.output;
        const std::string calls = box.ServiceCalls().substr(callsBefore.size());
        EXPECT_EQ(velq::test::ServiceActions(calls, "start"), 16) << calls;
        c.recovered =
            Contains(boot.output, "(nothing to do, or recovered)") && Contains(box.UpdateLog(), "was interrupted");
        const std::string state = asBefore ? "as before the run" : asAfter ? "as after the update" : "MIXED";
        c.row += "boots | " + state + (c.recovered ? ", the interrupted update undone" : "") + " |";
    };
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            for (size_t at; (at = next++) < cases.size();) tryCut(cases[at]);
        });
    }
    for (auto& worker : workers) worker.join();
    std::stable_sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.order < b.order; });

    std::string table = "| operation | cut | boot loader | after the next start |\n|---|---|---|---|\n";
    int tried = 0, boots = 0, recovered = 0, noBoot = 0;
    for (const Case& c : cases) {
        ++tried;
        boots += c.boots ? 1 : 0;
        noBoot += c.boots || c.row.empty() ? 0 : 1;
        recovered += c.recovered ? 1 : 0;
        table += c.row + "\n";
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
