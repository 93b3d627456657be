// The velq-sim tool, run as a user runs it, on temporary appliances: its
// help, init, check, and its answers to mistakes.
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

// The help must name the synopsis of the first five commands, and a command line with no command
// or with an unknown one must end with status 2, the status every usage error gets.
TEST(VelqSimTest, HelpNamesEveryCommand) {
    Result r = Sim("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* command : {"init ROOT --board", "fis ROOT", "check ROOT", "fault ROOT", "dump ROOT"}) {
        EXPECT_NE(r.output.find(command), std::string::npos) << command;
    }
    EXPECT_EQ(Sim("").status, 2);
    EXPECT_EQ(Sim("frobnicate /tmp/x").status, 2);
}

// One board layout per case: the --board value, how many MTD windows the saved flash state holds,
// a line "velq-sim fis" must print, and what the board queries must answer once VELQ_ROOT points
// at the appliance.
struct BoardCase {
    const char* name;
    const char* board;
    int windows;
    const char* fisLine;  // a line of "velq-sim fis"
    int junior;
    int msys;
};

// gtest prints a failing parameter with this, so a failure names the board and not the struct's
// bytes.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class InitTest : public testing::TestWithParam<BoardCase> {};

// Builds an appliance of the case's board, then checks it from every side: check and fis through
// the tool, the saved window table against the device files, the files an appliance carries, the
// library's board queries, and a service script.
TEST_P(InitTest, CreatesASoundApplianceOfTheBoard) {
    const BoardCase& c = GetParam();
    TempDir dir;
    std::string root = dir.File("appliance");
    Result init = Sim("init " + root + " --board " + c.board + " --version 2.0.3.420");
    ASSERT_EQ(init.status, 0) << init.output;

    Result check = Sim("check " + root);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("the flash is sound"), std::string::npos);
    Result fis = Sim("fis " + root);
    EXPECT_EQ(fis.status, 0);
    EXPECT_NE(fis.output.find(c.fisLine), std::string::npos) << fis.output;

    // Each window in the saved flash state has a device file of exactly its size; a window count
    // or size that disagrees with the files fails here.
    velq::test::FlashState config;
    ASSERT_TRUE(velq::test::LoadFlashState(root, &config));
    EXPECT_EQ(static_cast<int>(config.windows.size()), c.windows);
    for (const auto& w : config.windows) {
        EXPECT_EQ(ReadFile(root + "/dev/mtd" + std::to_string(w.index)).size(), w.size);
    }
    EXPECT_NE(ReadFile(root + "/etc.defaults/VERSION").find("buildnumber=\"420\""), std::string::npos);
    EXPECT_NE(ReadFile(root + "/etc.defaults/velqinfo.conf").find("unique=\""), std::string::npos);
    EXPECT_NE(ReadFile(root + "/etc/passwd").find("admin:"), std::string::npos);
    EXPECT_NE(ReadFile(root + "/dev/mtd1").find("velq-sim"), std::string::npos) << "recognisable content";

    // The library calls below look at the appliance named by VELQ_ROOT, so they answer for this
    // board for the rest of the test.
    ScopedEnv env("VELQ_ROOT", root);
    EXPECT_EQ(BlVELQIsJunior(), c.junior);
    EXPECT_EQ(BlVELQMTDIsMSys(), c.msys);
    EXPECT_EQ(BlVELQIsPPCPlatform(), 1);

    // A service script records its call.
    ASSERT_EQ(Shell(root + "/usr/velq/etc/rc.d/S99ftpd.sh stop").status, 0);
    // The stop call must be the script's only record, with the script's name and its argument on
    // one line.
    EXPECT_EQ(ReadFile(root + "/var/log/rc.calls"), "S99ftpd.sh stop\n");
}

// Standard and MSystems have 8 windows and Junior has 6. Standard's directory entry reads at
// 0xFFFF0000, 0x10000 in size, with 0x800 bytes of data. Junior's zImage reads at 0xFFE00000,
// 0xD0000 in size, with 0xC5EDA bytes.
const BoardCase kBoards[] = {
    {.name = "Standard",
     .board = "standard",
     .windows = 8,
     .fisLine = "  7  FIS Directory    0xFFFF0000  0xFFFF0000  0x00010000  0x00000800",
     .junior = 0,
     .msys = 0},
    {.name = "Junior",
     .board = "junior",
     .windows = 6,
     .fisLine = "  1  zImage           0xFFE00000  0xFFE00000  0x000D0000  0x000C5EDA",
     .junior = 1,
     .msys = 0},
    {.name = "MSystems",
     .board = "msys",
     .windows = 8,
     .fisLine = "M-Systems disk at 0x00000000",
     .junior = 0,
     .msys = 1},
};
// The name lambda makes test names like Sim/InitTest.CreatesASoundApplianceOfTheBoard/Junior.
INSTANTIATE_TEST_SUITE_P(Sim, InitTest, testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

// On a junior board the last of its six windows, /dev/mtd5, holds the FIS directory. Its 6 entries
// of 256 bytes use 6 × 256 = 1536 bytes, and that is also the data length the directory's own
// entry, entries[5], records: 0x600.
TEST(InitTest, JuniorDirectoryIsTheRepairTable) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board junior").status, 0);
    ScopedEnv env("VELQ_ROOT", root);
    FIS_ENTRY entries[6];
    int32_t used = 0;
    // The buffer's size goes in bytes, and the call returns the number of entries it filled, here
    // all 6.
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd5", entries, sizeof entries, &used), 6);
    EXPECT_EQ(used, 1536);
    EXPECT_STREQ(entries[0].szName, "RedBoot");
    EXPECT_EQ(entries[0].ulFlashBase, 0xFFF00000u);
    EXPECT_EQ(entries[2].ulDataLength, 0xAEE2Cu);
    EXPECT_EQ(entries[5].ulDataLength, 0x600u);
}

// Each refused init must end with status 2 and create nothing: no --board, an unknown board, a
// two-part version and a 1 MiB chip. A 16 MiB chip is accepted.
TEST(InitTest, RefusesBadOptions) {
    TempDir dir;
    std::string root = dir.File("a");
    EXPECT_EQ(Sim("init " + root).status, 2);
    // Values the command line cannot take are usage errors, as everywhere.
    EXPECT_EQ(Sim("init " + root + " --board tiny").status, 2);
    EXPECT_EQ(Sim("init " + root + " --board standard --version 2.0").status, 2);
    EXPECT_EQ(Sim("init " + root + " --board standard --chip-size 0x100000").status, 2);
    // The refusals above all used this root, so it must still not exist after them.
    EXPECT_FALSE(velq::test::Exists(root)) << "a refused init writes nothing";
    // A 16 MiB chip ends at the top of the address space, so it starts at 0x100000000 − 0x1000000
    // = 0xFF000000, and fis reports exactly that.
    Result big = Sim("init " + root + " --board standard --chip-size 0x1000000 --model velquard_ppc_x --driver");
    ASSERT_EQ(big.status, 0) << big.output;
    EXPECT_NE(Sim("fis " + root).output.find("NOR flash chip at 0xFF000000, size 0x01000000"), std::string::npos);
    ScopedEnv env("VELQ_ROOT", root);
    // The driver buffer call answers 0 on this appliance because it was made with --driver.
    EXPECT_EQ(VELQMTDSysDriverBuffer(1), 0) << "--driver provides the buffer call";
}

// ---- what check detects ---------------------------------------------------------

struct HarmCase {
    // Used in the name of the generated test.
    const char* name;
    // Damages a freshly made standard appliance. It runs with VELQ_ROOT set, so its library calls
    // act on that appliance, and it gets the root for writing files directly.
    std::function<void(const std::string& root)> harm;
    // A part of the message check must print about the damage.
    const char* report;
};

// Makes a failing case show up under its name.
void PrintTo(const HarmCase& c, std::ostream* os) { *os << c.name; }

class CheckTest : public testing::TestWithParam<HarmCase> {};

// Check tells three answers apart: 0 for a sound flash, 2 for a usage error, and 1 for damage
// found. Every harm here must bring a 1 and its own report.
TEST_P(CheckTest, ReportsWhatWouldHarmABoard) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    {
        // The inner block keeps VELQ_ROOT set only while the harm runs, before check is run as a
        // separate process.
        ScopedEnv env("VELQ_ROOT", root);
        GetParam().harm(root);
    }
    Result check = Sim("check " + root);
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_NE(check.output.find(GetParam().report), std::string::npos) << check.output;
}

// On a standard board zImage (/dev/mtd1) covers 0xFF840000 to 0xFF93FFFF and rd.gz (/dev/mtd2)
// starts at 0xFF940000. Growing zImage to 0x110000 makes it end at 0xFF94FFFF, which gives the
// overlap the first report names. zImage is locked as init leaves it, so a plain write to it is
// ignored and reported. In BytesWrittenAfterTheImage, chip address 0xFF940000 + 0x150000 is offset
// 0x150000 of rd.gz, and its 4 bytes end at 0x150003, well past the data length 0xAEE2C.
const HarmCase kHarms[] = {
    {.name = "OverlappingWindows",
     .harm = [](const std::string&) { VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000); },
     .report = "/dev/mtd1 (zImage) and /dev/mtd2 (rd.gz) overlap from 0xFF940000 to 0xFF94FFFF"},
    {.name = "DirectoryDisagrees",
     .harm = [](const std::string&) { VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0xF0000); },
     .report = "FIS entry [zImage] says 0xFF840000 size 0x00100000 but /dev/mtd1 (zImage) covers"},
    {.name = "WindowOutsideTheChip",
     .harm = [](const std::string&) { VELQMTDModifyPartitionSize("/dev/mtd0", 0x1000, 0x40000); },
     .report = "/dev/mtd0 (RedBoot) at 0x00001000 size 0x00040000 lies outside the chip"},
    {.name = "WriteToALockedPartition",
     .harm = [](const std::string& root) { WriteFile(root + "/dev/mtd1", "new kernel"); },
     .report = "write to locked partition /dev/mtd1 (zImage) at offset 0x00000000 was ignored"},
    {.name = "DataLengthBeyondThePartition",
     .harm =
         [](const std::string&) {
             // The data length 0x10001 is one byte more than the entry's size of 0x10000.
             auto update = Update("vendor", 0xFFF40000, 0x10000, 0x10001);
             VELQMTDModifyFISEntry("/dev/mtd7", &update);
         },
     .report = "FIS entry [vendor]: data length 0x00010001 beyond its partition size 0x00010000"},
    {.name = "WrittenBeyondTheEnd",
     .harm =
         [](const std::string& root) {
             // The unlock makes the write count rather than being ignored. Writing 0x10010 bytes
             // into a 0x10000-byte window leaves 0x10 = 16 bytes beyond its end.
             VELQMTDUnlockPartition("/dev/mtd4");
             WriteFile(root + "/dev/mtd4", std::string(0x10010, 'v'));
         },
     .report = "16 bytes were written beyond the end of /dev/mtd4 (vendor)"},
    {.name = "OverwrittenThroughAnOverlap",
     .harm =
         [](const std::string&) {
             // The window is widened over rd.gz, erased whole and then shrunk back. At the end no
             // window overlaps, so check can only find the damage from what the erase did to
             // rd.gz's first 0x10000 bytes.
             VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000);
             VELQMTDUnlockPartition("/dev/mtd1");
             VELQMTDErasePartition("/dev/mtd1");
             VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x100000);
         },
     .report = "/dev/mtd2 (rd.gz) was overwritten through the overlapping /dev/mtd1"},
    {.name = "MovedButNeverWritten",
     .harm = [](const std::string&) { VELQMTDModifyPartitionSize("/dev/mtd2", 0xFF950000, 0x1F0000); },
     .report = "/dev/mtd2 (rd.gz) was moved or resized and not written since"},
    {.name = "DirectoryWithoutEndMark",
     .harm =
         [](const std::string& root) {
             // 256 entries of 256 bytes, each named "x", fill the whole 0x10000-byte directory
             // window at 0xFFFF0000, so no entry is left over for an end mark.
             std::string full;
             for (int i = 0; i < 256; ++i) full += std::string("x\0", 2) + std::string(254, '\0');
             velq::test::WriteChip(root, 0xFFFF0000, full);
         },
     .report = "the FIS directory on /dev/mtd7 (FIS Directory) has no end mark"},
    {.name = "ErasedKernelThatClaimsData",
     .harm =
         [](const std::string&) {
             // After the erase the directory still records zImage's 0xC5EDA bytes of data over
             // bytes that are now erased.
             VELQMTDUnlockPartition("/dev/mtd1");
             VELQMTDErasePartition("/dev/mtd1");
         },
     .report = "FIS entry [zImage] claims data length 0x000C5EDA but /dev/mtd1 (zImage) is erased there"},
    {.name = "DataLengthShortOfTheImage",
     .harm =
         [](const std::string&) {
             // zImage's last written byte is at 0xC5EDA − 1 = 0xC5ED9, so a recorded length of
             // 0x1000 ends far short of it.
             auto update = Update("zImage", 0xFF840000, 0x100000, 0x1000);
             VELQMTDModifyFISEntry("/dev/mtd7", &update);
         },
     .report = "FIS entry [zImage]: data length 0x00001000 ends before the byte written at offset "
               "0x000C5ED9 of /dev/mtd1 (zImage)"},
    {.name = "BytesWrittenAfterTheImage",
     .harm = [](const std::string& root) { velq::test::WriteChip(root, 0xFF940000 + 0x150000, "tail"); },
     .report = "FIS entry [rd.gz]: data length 0x000AEE2C ends before the byte written at offset "
               "0x00150003 of /dev/mtd2 (rd.gz)"},
    {.name = "ErasedSettingsThatClaimData",
     .harm =
         [](const std::string&) {
             // After the erase the settings entry still claims its whole 0x10000 bytes.
             VELQMTDUnlockPartition("/dev/mtd6");
             VELQMTDErasePartition("/dev/mtd6");
         },
     .report = "FIS entry [RedBoot Config] claims data length 0x00010000 but /dev/mtd6 (RedBoot Config) is "
               "erased there"},
};
// Each case runs as Sim/CheckTest.ReportsWhatWouldHarmABoard/ followed by its name.
INSTANTIATE_TEST_SUITE_P(Sim, CheckTest, testing::ValuesIn(kHarms),
                         [](const auto& info) { return std::string(info.param.name); });

// States of a real board that check must not take for damage: data lengths
// are judged against what an image is, not against every byte.
struct SoundCase {
    // Used in the generated test name.
    const char* name;
    // Runs with VELQ_ROOT set on a fresh standard appliance and must leave it in a state check
    // accepts.
    std::function<void()> change;
};

// Makes a failing case show up under its name.
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class CheckSoundTest : public testing::TestWithParam<SoundCase> {};

// The output must be exactly one line, so a warning printed next to a sound verdict also fails.
TEST_P(CheckSoundTest, StaysSound) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    {
        ScopedEnv env("VELQ_ROOT", root);
        GetParam().change();
    }
    Result check = Sim("check " + root);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "the flash is sound\n");
}

// Erases the kernel partition, writes an image through its device and
// records it in the directory with the given data length.
void WriteKernel(std::string_view image, uint32_t length) {
    // zImage is locked after init, and a write to a locked partition is ignored, so it is unlocked
    // before the erase and the write.
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd1"), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    // An empty image leaves the partition erased, so only the directory entry changes.
    if (!image.empty()) {
        velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_WRONLY));
        ASSERT_TRUE(fd);
        // One write must take the whole image, or the bytes on flash would not match the length
        // recorded below.
        ASSERT_EQ(::write(fd.Get(), image.data(), image.size()), static_cast<ssize_t>(image.size()));
    }
    // The base and size stay as on a standard board, 0xFF840000 and 0x100000; only the data length
    // changes.
    auto update = Update("zImage", 0xFF840000, 0x100000, length);
    ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
    // Locks zImage again, as init left it.
    ASSERT_EQ(VELQMTDLockPartition("/dev/mtd1"), 0);
}

// A length may cover erased bytes, 0xFF, at the image's end or start: 0x1000 written bytes + 0x20
// erased ones = 0x1020. The settings and directory entries may also record less than their
// partitions hold.
const SoundCase kSound[] = {
    {.name = "ErasedWithoutData", .change = [] { WriteKernel("", 0); }},
    {.name = "ImageEndingAtItsLength", .change = [] { WriteKernel(std::string(0x1000, 'K'), 0x1000); }},
    {.name = "ImageEndingInErasedBytes",
     .change = [] { WriteKernel(std::string(0x1000, 'K') + std::string(0x20, '\xFF'), 0x1020); }},
    {.name = "ImageStartingWithErasedBytes",
     .change = [] { WriteKernel(std::string(0x20, '\xFF') + std::string(0x1000, 'K'), 0x1020); }},
    {.name = "SettingsBlockBeyondItsLength",
     .change =
         [] {
             // The settings partition, 0x10000 at 0xFFFE0000, records only 0x100 bytes although
             // init fills more of it.
             auto update = Update("RedBoot Config", 0xFFFE0000, 0x10000, 0x100);
             ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
         }},
    {.name = "DirectoryLongerThanItsLength",
     .change =
         [] {
             // The directory records 0x100 bytes while its entries take more space than that.
             auto update = Update("FIS Directory", 0xFFFF0000, 0x10000, 0x100);
             ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
         }},
};
// Each case runs as Sim/CheckSoundTest.StaysSound/ followed by its name.
INSTANTIATE_TEST_SUITE_P(Sim, CheckSoundTest, testing::ValuesIn(kSound),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- answers to mistakes ---------------------------------------------------------

// {appliance} is a fresh appliance, {plain} an empty folder, {missing} a
// folder that does not exist, {gone} a process that has exited.
struct MistakeCase {
    // Used in the generated test name.
    const char* name;
    // The arguments after the program, with placeholders that Expand fills in.
    const char* args;
    // 2 for a malformed command line, 1 for a well-formed one aimed at something that cannot serve
    // it.
    int status;
    // A part of the message the output must contain.
    const char* says;
};

// Makes a failing case show up under its name.
void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.name; }

class MistakeTest : public testing::TestWithParam<MistakeCase> {};

// For each key in turn it replaces every occurrence, searching again from the start after each
// replacement, so "package {appliance} {appliance}/p" has both of its {appliance} filled in.
std::string Expand(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

// Besides the status and the message, every mistake must leave no trace. No raw "No such file or
// directory" may appear, the missing folder must not be created, the plain folder must get no sim
// directory, and the appliance's fault list must be unchanged.
TEST_P(MistakeTest, AnswersClearlyAndChangesNothing) {
    const MistakeCase& c = GetParam();
    TempDir dir;
    std::string appliance = dir.File("appliance");
    ASSERT_EQ(Sim("init " + appliance + " --board standard").status, 0);
    std::string plain = dir.File("plain");
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    // The child exits at once and is reaped, so its pid names no process, not even a zombie, while
    // watch looks for it.
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // Kept so the end of the test can show that no fault command changed the list.
    std::string faults = ReadFile(appliance + "/sim/faults");

    // A view that waits for ever would hang the suite: it is cut short.
    Result r = Shell("timeout 20 " + velq::test::SimProgram() + " " +
                     Expand(c.args, {{"{appliance}", appliance},
                                     {"{plain}", plain},
                                     {"{missing}", dir.File("missing")},
                                     {"{gone}", std::to_string(gone)}}));
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("No such file or directory"), std::string::npos) << r.output;
    EXPECT_FALSE(velq::test::Exists(dir.File("missing")));
    EXPECT_FALSE(velq::test::Exists(plain + "/sim")) << "nothing written into a folder that is not an appliance";
    EXPECT_EQ(ReadFile(appliance + "/sim/faults"), faults);
}

// Unknown commands, options and boards and malformed faults are usage errors with status 2. A
// missing folder, a folder that is no appliance, a device the board lacks and a process that has
// exited get status 1.
const MistakeCase kMistakes[] = {
    {.name = "InitWithoutRoot", .args = "init --board standard", .status = 2, .says = "init: ROOT is missing"},
    {.name = "FisWithoutRoot", .args = "fis", .status = 2, .says = "fis: ROOT is missing"},
    {.name = "UnknownCommand", .args = "frobnicate {appliance}", .status = 2, .says = "unknown command: frobnicate"},
    {.name = "ExtraArgument", .args = "check {appliance} now", .status = 2, .says = "check: wrong number of arguments"},
    {.name = "UnknownOption",
     .args = "package {appliance} {appliance}/p --colour red",
     .status = 2,
     .says = "unknown option --colour"},
    {.name = "UnknownBoard", .args = "init {missing} --board tiny", .status = 2, .says = "unknown board tiny"},
    {.name = "MalformedFault",
     .args = "fault {appliance} fail erase /dev/mtd2",
     .status = 2,
     .says = "usage: fail OP DEVICE NTH [ERRNO]"},
    {.name = "FisOfAMissingFolder",
     .args = "fis {missing}",
     .status = 1,
     .says = "missing: no such folder, so no simulated appliance; make one with: velq-sim init "},
    {.name = "EventsOfAMissingFolder", .args = "events {missing}", .status = 1, .says = "missing: no such folder"},
    {.name = "FaultListOfAMissingFolder",
     .args = "fault {missing} --list",
     .status = 1,
     .says = "missing: no such folder"},
    {.name = "DumpOfAMissingFolder", .args = "dump {missing} -", .status = 1, .says = "missing: no such folder"},
    {.name = "WatchOfAMissingFolder", .args = "watch {missing}", .status = 1, .says = "missing: no such folder"},
    {.name = "WatchOfAProcessThatIsGone", .args = "watch {appliance} --pid {gone}", .status = 1, .says = " is running"},
    {.name = "CheckOfAFolderThatIsNoAppliance",
     .args = "check {plain}",
     .status = 1,
     .says = "plain is not a simulated appliance (it has no sim/flash.conf); make one with: velq-sim init "},
    {.name = "FaultOnADeviceTheBoardLacks",
     .args = "fault {appliance} fail erase /dev/mtd9 1 EIO",
     .status = 1,
     .says = "the board has no /dev/mtd9 (its devices: /dev/mtd0 to /dev/mtd7)"},
    {.name = "CorruptADeviceTheBoardLacks",
     .args = "fault {appliance} corrupt mtd8 0x10",
     .status = 1,
     .says = "the board has no /dev/mtd8"},
};
// Each case runs as Sim/MistakeTest.AnswersClearlyAndChangesNothing/ followed by its name.
INSTANTIATE_TEST_SUITE_P(Sim, MistakeTest, testing::ValuesIn(kMistakes),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer for a missing folder must be a single line, with exactly one newline in the whole
// output.
TEST(MistakeTest, DumpOfAMissingFolderIsOneSentence) {
    TempDir dir;
    Result r = Sim("dump " + dir.File("missing") + " -");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
}

}  // namespace
