// Device time of the simulated NOR chip: what each operation is charged in
// the run log under the flash.conf settings, which run a line belongs to,
// and what velq-sim timing makes of whole runs of the updater.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/sim/device_time.hpp"
#include "platform/sim/flash_state.hpp"
#include "sim/board_minimum.hpp"
#include "sim/timing_report.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/process.hpp"
#include "velq/mtd.h"

namespace {

namespace fs = velq::platform::flashsim;
namespace timing = velq::sim::timing;
using velq::test::Appliance;
using velq::test::Contains;
using velq::test::FlashOnly;
using velq::test::ReadFile;
using velq::test::WriteFile;

// Splits text at each newline and keeps the pieces without it; a last piece with no newline after
// it is dropped, so "a\nb" gives {"a"} and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

// The simulator's run log, as the flash layer left it after the operations the test has done so
// far.
std::string RunLog(const Appliance& box) { return box.Read("/sim/run.log"); }

// Replaces a KEY line of flash.conf, as a person edits it.
void SetConfigLine(const Appliance& box, const std::string& key, const std::string& value) {
    // The key is only found on a line that has a newline before it, so a key on the first line of
    // flash.conf fails the assertion; the space after the key keeps one key from matching a longer
    // one that starts with it.
    std::string text = box.Read("/sim/flash.conf");
    size_t at = text.find("\n" + key + " ");
    ASSERT_NE(at, std::string::npos) << key;
    // The search starts one past the newline that was found, so end is the newline that closes the
    // key's own line.
    size_t end = text.find('\n', at + 1);
    // Keeps everything up to and including the newline before the key, then the new line, then the
    // rest from the old line's closing newline on; only the first line with this key is replaced.
    box.Write("/sim/flash.conf", text.substr(0, at + 1) + key + " " + value + text.substr(end));
}

// Round figures: 1 ms per block, 1 byte per microsecond programmed, 2 read.
void RoundTiming(const Appliance& box) {
    // With these figures the charges in kCharges are easy to check by hand: one erase block costs
    // 1000 µs, 300 bytes programmed cost 300 µs, and 0x10000 bytes read cost 65536 / 2 = 32768 µs.
    SetConfigLine(box, "erasetime", "1000");
    SetConfigLine(box, "programrate", "1000000");
    SetConfigLine(box, "readrate", "2000000");
}

// ---- the charge of each operation --------------------------------------------

struct ChargeCase {
    const char* name;
    const char* board;
    // Performs the operation under test on the fresh appliance.
    std::function<void(const Appliance&)> act;
    const char* line;  // the run log's last line after it
};

// Makes gtest show a case by its name rather than by the bytes of the struct, including the
// std::function.
void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }

class ChargeTest : public testing::TestWithParam<ChargeCase> {};

// Each case starts from a flash-only appliance of its board and compares the final run-log line
// with the expected "kind device address size micros name" line.
TEST_P(ChargeTest, LogsTheOperationWithItsDeviceTime) {
    const ChargeCase& c = GetParam();
    Appliance box(FlashOnly{c.board});
    // The msys board keeps its own flash.conf; its case expects a charge of 0, so round timing
    // would change nothing the test checks.
    if (std::string(c.board) != "msys") RoundTiming(box);
    c.act(box);
    auto lines = Lines(RunLog(box));
    ASSERT_GE(lines.size(), 2u) << RunLog(box);
    // Whatever the operation, the log opens with the run header before any charged line.
    EXPECT_TRUE(lines.front().starts_with("run ")) << lines.front();
    // A dd's copy of a device also names the file it went to.
    if (lines.back().starts_with("saved ")) lines.pop_back();
    EXPECT_EQ(lines.back(), c.line);
}

// The appliance's own /bin/dd, as the updater runs it (linked in first when
// the appliance is a flash alone).
velq::test::ProcessResult ApplianceDd(const Appliance& box, const std::vector<std::string>& operands) {
    // The link is made only when /bin/dd is missing, and mkdir must then succeed, so an appliance
    // that has /bin but no /bin/dd fails here.
    if (!velq::test::Exists(box.Path("/bin/dd"))) {
        std::string sim = velq::test::SimProgram();
        // appliance-command is looked for in the same directory as the simulator program.
        std::string program = sim.substr(0, sim.rfind('/')) + "/appliance-command";
        EXPECT_EQ(::mkdir(box.Path("/bin").c_str(), 0755), 0);
        EXPECT_EQ(::symlink(program.c_str(), box.Path("/bin/dd").c_str()), 0);
    }
    velq::test::ProcessRequest request;
    request.program = box.Path("/bin/dd");
    // argv[0] is the full path of /bin/dd in the appliance, the way a caller that names the
    // program by its path would start it.
    request.argv = {box.Path("/bin/dd")};
    request.argv.insert(request.argv.end(), operands.begin(), operands.end());
    return velq::test::RunProcess(request);
}

void Erase(const Appliance& box, int device) {
    // A locked partition cannot be erased, so it is unlocked first; only this device is unlocked,
    // and every other device stays locked.
    box.Unlock(device);
    ASSERT_EQ(VELQMTDErasePartition(("/dev/mtd" + std::to_string(device)).c_str()), 0);
}

// 300 bytes unlike the flash's written at 0x1000 of /dev/mtd1, taken in.
void WriteThrough(const Appliance& box) {
    // The bytes are taken from window 1 as it is now, so after an Erase they are all 0xFF and
    // their inverses are all 0x00, which NOR programming can reach.
    std::string window = box.Window(1);
    std::string bytes = window.substr(0x1000, 300);
    // Inverting every byte makes all 300 differ from what the chip holds, so the whole range
    // counts as changed.
    for (char& b : bytes) b = static_cast<char>(~b);
    int fd = ::open(box.WindowPath(1).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The write goes to offset 0x1000 of the window; on the chip that is 0xFF840000 + 0x1000 =
    // 0xFF841000, the address in the expected program line.
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0x1000), 300);
    ::close(fd);
    // The test asserts that Sync succeeds before the log is read.
    ASSERT_TRUE(box.Sync());
}

// Worked charges at round timing: 0x100000 is 16 blocks of 0x10000, so 16 × 1000 = 16000; 0x40000
// is 4 blocks, so 4000; 300 bytes programmed cost 300; 0x10000 read cost 32768; and an entry
// rewrite is 32768 to read the directory block, 1000 to erase it and 65536 to program it, 99304 in
// all.
const ChargeCase kCharges[] = {
    {"EraseOfSixteenBlocks", "standard", [](const Appliance& box) { Erase(box, 1); },
     "erase 1 0xFF840000 0x00100000 16000 zImage"},
    {"EraseOfFourBlocks", "standard", [](const Appliance& box) { Erase(box, 0); },
     "erase 0 0xFF800000 0x00040000 4000 RedBoot"},
    {"ProgramOfTheChangedRangeOnly", "standard",
     [](const Appliance& box) {
         Erase(box, 1);  // NOR programming only clears bits
         WriteThrough(box);
     },
     "program 1 0xFF841000 0x0000012C 300 zImage"},
    // Not taken by the chip, so not programmed: the erase before it is last.
    {"WriteToALockedWindowCostsNothing", "standard",
     [](const Appliance& box) {
         // Only mtd4 is unlocked by this erase; the write that follows goes to mtd1, which is
         // still locked.
         Erase(box, 4);
         WriteThrough(box);
     },
     "erase 4 0xFFF40000 0x00010000 1000 vendor"},
    {"DdReadsTheWholeDevice", "standard",
     [](const Appliance& box) {
         // The read line charges the device's whole size, 0x10000, not the 4096-byte blocks dd
         // copies.
         auto run = ApplianceDd(box, {"if=" + box.WindowPath(4), "of=" + box.Path("/copy"), "bs=4096"});
         ASSERT_EQ(run.status, 0) << run.output;
     },
     "read 4 0xFFF40000 0x00010000 32768 vendor"},
    // The data length: what a verify reads back.
    {"ReadOnlyOpenReadsTheDataLength", "standard",
     [](const Appliance& box) {
         Erase(box, 4);
         // The 8 bytes written after the erase are the data length that the read-only open below
         // is charged for.
         int fd = velq::platform::Open("/dev/mtd4", O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "12345678", 8), 8);
         ::close(fd);
         // A read-only open alone, with no read call, is charged the read of the data length: 8
         // bytes at 2 per µs is 4 µs.
         fd = velq::platform::Open("/dev/mtd4", O_RDONLY);
         ASSERT_GE(fd, 0);
         ::close(fd);
     },
     "read 4 0xFFF40000 0x00000008 4 vendor"},
    // Read the directory's block, erase it, program it back.
    {"ModifyEntryRewritesTheDirectoryBlock", "standard",
     [](const Appliance&) {
         // The update names partition 4's entry, but the charge falls on device 7, whose directory
         // block is rewritten whole.
         FIS_ENTRY_UPDATE update{};
         std::strcpy(update.szName, "vendor");
         update.ulFlashBase = 0xFFF40000;
         update.ulSize = 0x10000;
         update.ulDataLength = 0x100;
         // The last field of the expected line names the partition that holds the directory, not
         // the entry that was changed.
         ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
     },
     "entry 7 0xFFFF0000 0x00010000 99304 FIS Directory"},
    {"GeometryCostsNothingButIsLogged", "standard",
     [](const Appliance&) { ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd4", 0xFFF50000, 0x20000), 0); },
     "geometry 4 0xFFF50000 0x00020000 0xFFF40000 0x00010000 vendor"},
    {"FlashDiskHasNoTimingModel", "msys", [](const Appliance& box) { Erase(box, 1); },
     "erase 1 0x00040000 0x00100000 0 zImage"},
};
// Each instance is named after its case, so a failure names the operation.
INSTANTIATE_TEST_SUITE_P(DeviceTime, ChargeTest, testing::ValuesIn(kCharges),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the settings --------------------------------------------------------------

TEST(TimingSettingsTest, AFlashConfWithoutThemGetsTheDefaults) {
    Appliance box(FlashOnly{});
    std::string text;
    // Drops every line that starts with one of the three timing keys and keeps the rest unchanged.
    for (const auto& line : Lines(box.Read("/sim/flash.conf"))) {
        if (!line.starts_with("erasetime") && !line.starts_with("programrate") && !line.starts_with("readrate")) {
            text += line + "\n";
        }
    }
    box.Write("/sim/flash.conf", text);
    fs::Config config;
    std::string error;
    ASSERT_TRUE(fs::LoadConfig(box.Root(), &config, &error)) << error;
    // The erase default equals the 700000 µs that the hand-written log in TimingCommandTest
    // charges for one block.
    EXPECT_EQ(config.eraseTime, 700000u);
    EXPECT_EQ(config.programRate, 1500000u);
    EXPECT_EQ(config.readRate, 5000000u);
}

struct BadSetting {
    const char* name;
    const char* key;
    const char* value;
};
void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.name; }
class BadSettingTest : public testing::TestWithParam<BadSetting> {};

// Setting one key to a bad value is enough to make the whole load fail, and the error names the
// key.
TEST_P(BadSettingTest, IsABadLine) {
    Appliance box(FlashOnly{});
    SetConfigLine(box, GetParam().key, GetParam().value);
    fs::Config config;
    std::string error;
    EXPECT_FALSE(fs::LoadConfig(box.Root(), &config, &error));
    EXPECT_TRUE(Contains(error, std::string("bad line: ") + GetParam().key)) << error;
}

// 4294967296 is one more than the largest 32-bit unsigned value; 0x10 fails because only decimal
// figures are accepted.
const BadSetting kBadSettings[] = {
    {"ZeroProgramRate", "programrate", "0"},
    {"ZeroReadRate", "readrate", "0"},
    {"NegativeRate", "readrate", "-5"},
    {"HexadecimalTime", "erasetime", "0x10"},
    {"BeyondThirtyTwoBits", "erasetime", "4294967296"},
    {"Words", "programrate", "fast"},
};
INSTANTIATE_TEST_SUITE_P(DeviceTime, BadSettingTest, testing::ValuesIn(kBadSettings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- which run a line belongs to -----------------------------------------------

TEST(RunIdentityTest, AnotherRunStartsTheLogAnewAndInitRemovesIt) {
    Appliance box;
    auto dd = [&](int device) {
        // Without a bs operand, so the copy uses dd's own block size.
        auto run = ApplianceDd(box, {"if=" + box.WindowPath(device), "of=" + box.Path("/copy")});
        ASSERT_EQ(run.status, 0) << run.output;
    };
    dd(4);
    auto first = Lines(RunLog(box));
    // A dd on its own writes a header, its read and the saved line naming the copy.
    ASSERT_EQ(first.size(), 3u) << RunLog(box);  // run, read, saved
    EXPECT_EQ(first[2], "saved 4 " + box.Path("/copy"));
    dd(5);
    auto second = Lines(RunLog(box));
    // The second dd starts the log anew rather than adding lines to the first one's.
    ASSERT_EQ(second.size(), 3u) << "each dd started on its own is a run of its own:\n" << RunLog(box);
    // A different header line is how the test tells the two runs apart.
    EXPECT_NE(second[0], first[0]);
    EXPECT_TRUE(second[1].starts_with("read 5 ")) << second[1];

    // Under a process named updater, everything its commands do is one run.
    box.Write("/updater",
              "#!/bin/sh\necho $$\n\"$1/bin/dd\" if=\"$1/dev/mtd4\" of=\"$1/a\"\n"
              "\"$1/bin/dd\" if=\"$1/dev/mtd5\" of=\"$1/b\"\n");
    ASSERT_EQ(::chmod(box.Path("/updater").c_str(), 0755), 0);
    velq::test::ProcessRequest request;
    request.program = box.Path("/updater");
    // argv[0] is "updater", which is what puts both of the script's dd calls into a single run.
    request.argv = {"updater", box.Root()};
    // Stderr is kept apart so that the first line of output is the script's echoed $$, its process
    // id.
    request.separateStderr = true;
    auto run = velq::test::RunProcess(request);
    ASSERT_EQ(run.status, 0) << run.output;
    auto one = Lines(RunLog(box));
    ASSERT_EQ(one.size(), 5u) << RunLog(box);  // run, read, saved, read, saved
    // The run header carries the id of the updater process, here the shell that ran the script.
    EXPECT_TRUE(one[0].starts_with("run " + run.output.substr(0, run.output.find('\n')) + " ")) << one[0];
    EXPECT_TRUE(one[1].starts_with("read 4 ")) << one[1];
    EXPECT_TRUE(one[3].starts_with("read 5 ")) << one[3];

    // Init on the same root removes the run log, so the next run starts without it.
    ASSERT_EQ(box.Sim("init", {"--board", "standard"}).status, 0);
    EXPECT_FALSE(velq::test::Exists(box.Path("/sim/run.log")));
}

// ---- velq-sim timing on logs written by hand -----------------------------------

TEST(TimingPhaseTest, OrderOfOperationsGivesThePhases) {
    timing::RunLog log;
    // KindNamed is dereferenced without a check, so only known kind names can be used; every
    // operation gets the same partition name.
    auto op = [&](const char* kind, int device, uint64_t micros) {
        log.operations.push_back(
            {.kind = *fs::runlog::KindNamed(kind), .device = device, .micros = micros, .name = "p"});
    };
    // Each operation costs a different power of ten or two, so every sum checked below shows
    // exactly which operations went into a phase.
    op("read", 1, 1);         // backup
    op("erase", 1, 10);       // erase
    op("program", 1, 100);    // program
    op("read", 1, 1000);      // verify
    op("entry", 7, 10000);    // directory
    op("geometry", 2, 0);     // the next partition's write step
    op("erase", 2, 100000);   // erase: of another device than the restore's
    op("entry", 7, 1 << 21);  // roll-back: the entry put back first,
    op("geometry", 1, 0);     // then the geometry,
    op("erase", 1, 1 << 22);  // then the erase before the restore
    op("restore", 1, 1 << 24);
    op("read", 1, 1 << 25);
    // The log is analysed with default settings; the phases depend only on the order, kinds and
    // devices of the operations.
    auto report = timing::Analyse(log, fs::Config{});
    using P = timing::Phase;
    EXPECT_EQ(report.phases,
              (std::vector<P>{P::Backup, P::Erase, P::Program, P::Verify, P::Directory, P::Directory, P::Erase,
                              P::RollBack, P::RollBack, P::RollBack, P::RollBack, P::RollBack}));
    // The two erases outside the roll-back: 10 + 100000 = 100010.
    EXPECT_EQ(report.phaseMicros[size_t(P::Erase)], 100010u);
    // The geometry classed as Directory costs 0, so the phase holds only the entry's 10000.
    EXPECT_EQ(report.phaseMicros[size_t(P::Directory)], 10000u);
    // The roll-back covers the entry, geometry, erase, restore and final read: 2^21 + 0 + 2^22 +
    // 2^24 + 2^25.
    EXPECT_EQ(report.phaseMicros[size_t(P::RollBack)], (1u << 21) + (1 << 22) + (1 << 24) + (1 << 25));
}

TEST(TimingCommandTest, SkipsADamagedLineWithAMessageAndNeedsARunLog) {
    Appliance box(FlashOnly{});
    auto none = box.Sim("timing");
    // Without a run log the command exits with 1 and says so.
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(Contains(none.output, "no run log")) << none.output;

    box.Write("/sim/run.log",
              "run 1 2\n"
              "erase 1 0xFF840000 0x00010000 700000 zImage\n"
              "erase 1 0xFF85 oops\n"
              "program 1 0xFF840000 0x00000100 171 zImage\n");
    // The damaged third line is reported with its file and line number and skipped, and the
    // command still exits with 0.
    auto run = box.Sim("timing");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "run.log:3: erase 1 0xFF85 oops: damaged line skipped")) << run.output;
    // 700000 µs for the erase plus 171 µs for the program gives 700171 µs, shown as 0.7 s.
    EXPECT_TRUE(Contains(run.output, "projected board time: 0.7 s\n")) << run.output;
    // Only zImage lines appear, so the kernel's window is shown and the ramdisk is reported as not
    // written.
    EXPECT_TRUE(Contains(run.output, "no-boot window: kernel 0.7 s, ramdisk not written (power lost then"))
        << run.output;
}

// ---- whole runs of the updater ---------------------------------------------------

uint64_t Blocks(const fs::Config& c, uint32_t bytes) { return (bytes + c.eraseSize - 1) / c.eraseSize; }

timing::Report ReportOf(const Appliance& box, timing::RunLog* log) {
    // The config the report is analysed with is the box's state when this is called, so after a
    // resize it carries the new geometry.
    EXPECT_TRUE(timing::ReadRunLog(box.Root(), log));
    // A log written by the simulator itself must have no damaged lines.
    EXPECT_TRUE(log->skipped.empty());
    return timing::Analyse(*log, box.State());
}

// The kernel grows by a block: the package writes six partitions.
TEST(TimingRunTest, SuccessfulRunHasNoRollBackAndAKernelWindow) {
    Appliance box;
    std::string package = box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1"});
    // The geometry and chip bytes from before the run are kept to work out what the run must have
    // erased.
    fs::Config before = box.State();
    const std::string chipBefore = box.Chip();
    timing::Minimum minimum;
    std::string error;
    // The minimum is computed before the run, while the partitions still hold the old images.
    ASSERT_TRUE(timing::PackageMinimum(box.Root(), package, &minimum, &error)) << error;
    auto run = box.RunUpdater();
    ASSERT_EQ(run.status, 0) << run.output;
    fs::Config after = box.State();
    timing::RunLog log;
    auto report = ReportOf(box, &log);
    using P = timing::Phase;

    // Only the blocks that held other bytes than they hold now, and not
    // only 0xFF, are erased.
    const std::string chipAfter = box.Chip();
    uint64_t backupReads = 0, erasedBlocks = 0;
    for (const auto& w : before.windows) backupReads += fs::ReadMicros(before, w.size);
    for (const auto& w : after.windows) {
        // These two windows are left out of the block count; the directory's cost is checked
        // separately as the six entry charges.
        if (w.name == "RedBoot Config" || w.name == "FIS Directory") continue;
        // Walks the window's blocks at chip offsets: the window start minus the chip base, one
        // erase block at a time, using the geometry after the run.
        for (uint32_t at = w.start - after.base; at < w.start - after.base + w.size; at += after.eraseSize) {
            std::string_view was = std::string_view(chipBefore).substr(at, after.eraseSize);
            bool blank = was.find_first_not_of('\xFF') == std::string_view::npos;
            // A block counts as erased only if it held something other than 0xFF before and its
            // bytes have changed.
            if (!blank && was != std::string_view(chipAfter).substr(at, after.eraseSize)) ++erasedBlocks;
        }
    }
    // Greater-or-equal, because the backup phase can hold more reads than the whole-partition ones
    // summed here from the old geometry.
    EXPECT_GE(report.phaseMicros[size_t(P::Backup)], backupReads) << "every partition is read whole by its dd";
    EXPECT_EQ(report.phaseMicros[size_t(P::Erase)], fs::EraseMicros(after, erasedBlocks));
    // One entry rewrite for each of the six partitions the package writes.
    EXPECT_EQ(report.phaseMicros[size_t(P::Directory)], 6 * fs::EntryMicros(after));
    EXPECT_GT(report.phaseMicros[size_t(P::Program)], 0u);
    EXPECT_GT(report.phaseMicros[size_t(P::Verify)], 0u);
    EXPECT_EQ(report.phaseMicros[size_t(P::RollBack)], 0u);
    uint64_t sum = 0;
    for (uint64_t micros : report.phaseMicros) sum += micros;
    EXPECT_EQ(report.totalMicros, sum);
    // The minimum leaves out the directory rewrites, which this successful run includes.
    EXPECT_GT(report.totalMicros, minimum.micros) << "the run also rewrites the directory and verifies";

    // The first no-boot window is the kernel's and the second the ramdisk's.
    ASSERT_EQ(report.noBoot.size(), 2u);
    const auto& kernel = report.noBoot[0];
    const auto& ramdisk = report.noBoot[1];
    ASSERT_TRUE(kernel.touched && ramdisk.touched);
    EXPECT_FALSE(kernel.open || ramdisk.open);
    // The kernel's window cannot open before the backup phase's time has passed.
    EXPECT_GE(kernel.from, report.phaseMicros[size_t(P::Backup)]);
    // Each window lasts at least its floor.
    EXPECT_GE(kernel.to - kernel.from, kernel.floorMicros);
    EXPECT_GE(kernel.floorMicros, fs::ProgramMicros(after, 0xC5EDA));
    EXPECT_GE(ramdisk.to - ramdisk.from, ramdisk.floorMicros);
    // The grown kernel takes the ramdisk's first block: the ramdisk's window
    // opens within the kernel's.
    EXPECT_GE(ramdisk.from, kernel.from);
    // The ramdisk's window opens before the kernel's closes and closes after it.
    EXPECT_LT(ramdisk.from, kernel.to);
    EXPECT_GT(ramdisk.to, kernel.to);

    // The printed figures must match the report, formatted by the same Seconds function.
    auto text = box.Sim("timing", {"--package", package});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(
        Contains(text.output, "projected board time: " + timing::Seconds(report.totalMicros) + " (physical minimum "))
        << text.output;
    EXPECT_TRUE(
        Contains(text.output, "no-boot window: kernel " + timing::Seconds(kernel.to - kernel.from) + ", ramdisk "))
        << text.output;
}

// The ramdisk's erase fails three times: what was written is restored.
TEST(TimingRunTest, FailedWriteIsRolledBack) {
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1"});
    // Faults on the first, second and third erase of mtd2, so every attempt at the ramdisk's erase
    // fails.
    for (const char* nth : {"1", "2", "3"}) box.SimFault({"fail", "erase", "/dev/mtd2", nth, "EIO"});
    fs::Config before = box.State();
    auto run = box.RunUpdater();
    // A status of 20 is what this test expects from the updater when its write fails and is rolled
    // back.
    ASSERT_EQ(run.status, 20) << run.output;
    timing::RunLog log;
    auto report = ReportOf(box, &log);
    using P = timing::Phase;

    size_t restores = 0;
    for (size_t i = 0; i < log.operations.size(); ++i) {
        // Every restore operation must fall in the roll-back phase.
        if (log.operations[i].kind != fs::runlog::Kind::Restore) continue;
        ++restores;
        EXPECT_EQ(report.phases[i], P::RollBack);
    }
    EXPECT_EQ(restores, 3u) << "boot loader, kernel and ramdisk";
    // Before the failure: the boot loader and the grown kernel, each with
    // its entry (at most their blocks: a blank one is not erased).
    EXPECT_GT(report.phaseMicros[size_t(P::Erase)], 0u);
    // 4 blocks for the boot loader plus 17 for the kernel grown by one block; the bound allows for
    // blank blocks that were not erased.
    EXPECT_LE(report.phaseMicros[size_t(P::Erase)], fs::EraseMicros(before, 4 + 17));
    EXPECT_EQ(report.phaseMicros[size_t(P::Directory)], 2 * fs::EntryMicros(before));
    // Each erased at its old size again.
    EXPECT_GE(report.phaseMicros[size_t(P::RollBack)], fs::EraseMicros(before, 4 + 16 + 32));
    ASSERT_EQ(report.noBoot.size(), 2u);
    EXPECT_FALSE(report.noBoot[0].open) << "the kernel was restored";
    EXPECT_FALSE(report.noBoot[1].open) << "the ramdisk was restored";
}

// The minimum counts only images whose bytes the partition does not hold.
TEST(PackageMinimumTest, CountsOnlyTheImagesThatChange) {
    Appliance box;
    std::string package = box.MakePackage({"--version", "2.0.3.500", "--images", "zImage,rd.bin,vendor"});
    fs::Config c = box.State();
    const fs::Window* ramdisk = c.Find(2);
    // rd.bin is replaced by the ramdisk's current data, up to its data length, so the partition
    // already holds its bytes and the image is not counted.
    WriteFile(package + "/rd.bin", box.Window(2).substr(0, ramdisk->dataLength));
    timing::Minimum m;
    std::string error;
    ASSERT_TRUE(timing::PackageMinimum(box.Root(), package, &m, &error)) << error;
    EXPECT_EQ(m.images, (std::vector<std::string>{"vendor", "zImage"}));
    uint64_t kernel = ReadFile(package + "/zImage").size(), vendor = ReadFile(package + "/vendor").size();
    // Blocks are counted per image, each rounded up on its own.
    EXPECT_EQ(m.blocks, Blocks(c, uint32_t(kernel)) + Blocks(c, uint32_t(vendor)));
    // Each changed image is erased, programmed and read back once.
    EXPECT_EQ(m.micros, fs::EraseMicros(c, m.blocks) + fs::ProgramMicros(c, kernel) + fs::ProgramMicros(c, vendor) +
                            fs::ReadMicros(c, kernel) + fs::ReadMicros(c, vendor));
}

}  // namespace
