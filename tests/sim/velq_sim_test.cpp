// The velq-sim tool, run as a user runs it, on temporary appliances.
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
#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal.hpp"
#include "velq/board.h"
#include "velq/eventlog.h"
#include "velq/mtd.h"
#include "velq/service.h"

namespace {

using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

struct Result {
    int status;
    std::string output;
};

// Runs a command line (stderr joined to stdout).
Result Shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

Result Sim(const std::string& args) { return Shell(velq::test::SimProgram() + " " + args); }

TEST(VelqSimTest, HelpNamesEveryCommand) {
    Result r = Sim("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* command : {"init ROOT --board", "fis ROOT", "check ROOT", "fault ROOT", "dump ROOT"}) {
        EXPECT_NE(r.output.find(command), std::string::npos) << command;
    }
    EXPECT_EQ(Sim("").status, 2);
    EXPECT_EQ(Sim("frobnicate /tmp/x").status, 2);
}

struct BoardCase {
    const char* name;
    const char* board;
    int windows;
    const char* fisLine;  // a line of "velq-sim fis"
    int junior;
    int msys;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class InitTest : public testing::TestWithParam<BoardCase> {};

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

    ScopedEnv env("VELQ_ROOT", root);
    EXPECT_EQ(BlVELQIsJunior(), c.junior);
    EXPECT_EQ(BlVELQMTDIsMSys(), c.msys);
    EXPECT_EQ(BlVELQIsPPCPlatform(), 1);

    // A service script records its call.
    ASSERT_EQ(Shell(root + "/usr/velq/etc/rc.d/S99ftpd.sh stop").status, 0);
    EXPECT_EQ(ReadFile(root + "/var/log/rc.calls"), "S99ftpd.sh stop\n");
}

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
INSTANTIATE_TEST_SUITE_P(Sim, InitTest, testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InitTest, JuniorDirectoryIsTheRepairTable) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board junior").status, 0);
    ScopedEnv env("VELQ_ROOT", root);
    FIS_ENTRY entries[6];
    int32_t used = 0;
    ASSERT_EQ(VELQMTDGetPartitionInfo("/dev/mtd5", entries, sizeof entries, &used), 6);
    EXPECT_EQ(used, 1536);
    EXPECT_STREQ(entries[0].szName, "RedBoot");
    EXPECT_EQ(entries[0].ulFlashBase, 0xFFF00000u);
    EXPECT_EQ(entries[2].ulDataLength, 0xAEE2Cu);
    EXPECT_EQ(entries[5].ulDataLength, 0x600u);
}

TEST(InitTest, RefusesBadOptions) {
    TempDir dir;
    std::string root = dir.File("a");
    EXPECT_EQ(Sim("init " + root).status, 2);
    // Values the command line cannot take are usage errors, as everywhere.
    EXPECT_EQ(Sim("init " + root + " --board tiny").status, 2);
    EXPECT_EQ(Sim("init " + root + " --board standard --version 2.0").status, 2);
    EXPECT_EQ(Sim("init " + root + " --board standard --chip-size 0x100000").status, 2);
    EXPECT_FALSE(velq::test::Exists(root)) << "a refused init writes nothing";
    Result big = Sim("init " + root + " --board standard --chip-size 0x1000000 --model velquard_ppc_x --driver");
    ASSERT_EQ(big.status, 0) << big.output;
    EXPECT_NE(Sim("fis " + root).output.find("NOR flash chip at 0xFF000000, size 0x01000000"), std::string::npos);
    ScopedEnv env("VELQ_ROOT", root);
    EXPECT_EQ(VELQMTDSysDriverBuffer(1), 0) << "--driver provides the buffer call";
}

// ---- what check detects ---------------------------------------------------------

struct HarmCase {
    const char* name;
    std::function<void(const std::string& root)> harm;
    const char* report;
};

void PrintTo(const HarmCase& c, std::ostream* os) { *os << c.name; }

class CheckTest : public testing::TestWithParam<HarmCase> {};

TEST_P(CheckTest, ReportsWhatWouldHarmABoard) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    {
        ScopedEnv env("VELQ_ROOT", root);
        GetParam().harm(root);
    }
    Result check = Sim("check " + root);
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_NE(check.output.find(GetParam().report), std::string::npos) << check.output;
}

FIS_ENTRY_UPDATE Update(const char* name, uint32_t base, uint32_t size, uint32_t length) {
    FIS_ENTRY_UPDATE update{};
    std::strncpy(update.szName, name, sizeof update.szName - 1);
    update.ulFlashBase = base;
    update.ulSize = size;
    update.ulDataLength = length;
    return update;
}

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
             auto update = Update("vendor", 0xFFF40000, 0x10000, 0x10001);
             VELQMTDModifyFISEntry("/dev/mtd7", &update);
         },
     .report = "FIS entry [vendor]: data length 0x00010001 beyond its partition size 0x00010000"},
    {.name = "WrittenBeyondTheEnd",
     .harm =
         [](const std::string& root) {
             VELQMTDUnlockPartition("/dev/mtd4");
             WriteFile(root + "/dev/mtd4", std::string(0x10010, 'v'));
         },
     .report = "16 bytes were written beyond the end of /dev/mtd4 (vendor)"},
    {.name = "OverwrittenThroughAnOverlap",
     .harm =
         [](const std::string&) {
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
             std::string full;
             for (int i = 0; i < 256; ++i) full += std::string("x\0", 2) + std::string(254, '\0');
             velq::test::WriteChip(root, 0xFFFF0000, full);
         },
     .report = "the FIS directory on /dev/mtd7 (FIS Directory) has no end mark"},
    {.name = "ErasedKernelThatClaimsData",
     .harm =
         [](const std::string&) {
             VELQMTDUnlockPartition("/dev/mtd1");
             VELQMTDErasePartition("/dev/mtd1");
         },
     .report = "FIS entry [zImage] claims data length 0x000C5EDA but /dev/mtd1 (zImage) is erased there"},
    {.name = "DataLengthShortOfTheImage",
     .harm =
         [](const std::string&) {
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
             VELQMTDUnlockPartition("/dev/mtd6");
             VELQMTDErasePartition("/dev/mtd6");
         },
     .report = "FIS entry [RedBoot Config] claims data length 0x00010000 but /dev/mtd6 (RedBoot Config) is "
               "erased there"},
};
INSTANTIATE_TEST_SUITE_P(Sim, CheckTest, testing::ValuesIn(kHarms),
                         [](const auto& info) { return std::string(info.param.name); });

// States of a real board that check must not take for damage: data lengths
// are judged against what an image is, not against every byte.
struct SoundCase {
    const char* name;
    std::function<void()> change;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class CheckSoundTest : public testing::TestWithParam<SoundCase> {};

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
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd1"), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    if (!image.empty()) {
        velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_WRONLY));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.Get(), image.data(), image.size()), static_cast<ssize_t>(image.size()));
    }
    auto update = Update("zImage", 0xFF840000, 0x100000, length);
    ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
    ASSERT_EQ(VELQMTDLockPartition("/dev/mtd1"), 0);
}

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
             auto update = Update("RedBoot Config", 0xFFFE0000, 0x10000, 0x100);
             ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
         }},
    {.name = "DirectoryLongerThanItsLength",
     .change =
         [] {
             auto update = Update("FIS Directory", 0xFFFF0000, 0x10000, 0x100);
             ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
         }},
};
INSTANTIATE_TEST_SUITE_P(Sim, CheckSoundTest, testing::ValuesIn(kSound),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- faults, dump and the appliance's dd ----------------------------------------

class ApplianceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Sim("init " + root + " --board standard").status, 0); }
    TempDir dir;
    std::string root = dir.File("a");
};

TEST_F(ApplianceTest, FaultCommandScriptsTheNextOperations) {
    EXPECT_EQ(Sim("fault " + root + " fail erase /dev/mtd2 2 EIO").status, 0);
    Result bad = Sim("fault " + root + " fail explode /dev/mtd2 1");
    EXPECT_EQ(bad.status, 2) << "a fault the script cannot parse is a usage error";
    EXPECT_NE(bad.output.find("unknown operation: explode"), std::string::npos);
    EXPECT_NE(Sim("fault " + root + " --list").output.find("fail erase /dev/mtd2 2 EIO after=0"), std::string::npos);
    ScopedEnv env("VELQ_ROOT", root);
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd2"), 0);
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd2"), 0);
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd2"), -1);
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd2"), 0);
    EXPECT_EQ(Sim("fault " + root + " --clear").status, 0);
    EXPECT_EQ(Sim("fault " + root + " --list").output.find("fail"), std::string::npos);
}

// Clearing replaces the script whole: a link planted at its name is
// replaced, and the file it names is left as it is.
TEST_F(ApplianceTest, FaultClearReplacesTheScriptNotWhatALinkNames) {
    std::string victim = dir.File("victim");
    WriteFile(victim, "keep\n");
    std::string script = root + "/sim/faults";
    ASSERT_EQ(::unlink(script.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), script.c_str()), 0);
    EXPECT_EQ(Sim("fault " + root + " --clear").status, 0);
    EXPECT_EQ(ReadFile(victim), "keep\n");
    struct stat st {};
    ASSERT_EQ(::lstat(script.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(script).rfind("# Fault script", 0), 0u);
}

// Every corrupt fault that strikes an open applies, not only the first.
TEST_F(ApplianceTest, CorruptFaultsOnTheSameOpenAllApply) {
    ASSERT_EQ(Sim("fault " + root + " corrupt /dev/mtd1 0x10 1").status, 0);
    ASSERT_EQ(Sim("fault " + root + " corrupt /dev/mtd1 0x2000").status, 0);
    ASSERT_EQ(Sim("fault " + root + " corrupt mtd1 0x30 2").status, 0);
    std::string clean = ReadFile(root + "/dev/mtd1");
    ScopedEnv env("VELQ_ROOT", root);
    auto readBack = [] {
        velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_RDONLY));
        std::string bytes(0x3000, '\0');
        EXPECT_EQ(::read(fd.Get(), bytes.data(), bytes.size()), 0x3000);
        return bytes;
    };
    auto flipped = [&](const std::string& bytes) {
        std::vector<size_t> offsets;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == static_cast<char>(~clean[i]))
                offsets.push_back(i);
            else
                EXPECT_EQ(bytes[i], clean[i]) << "offset " << i;
        }
        return offsets;
    };
    EXPECT_EQ(flipped(readBack()), (std::vector<size_t>{0x10, 0x2000}));
    EXPECT_EQ(flipped(readBack()), (std::vector<size_t>{0x30, 0x2000}));
    EXPECT_EQ(flipped(readBack()), (std::vector<size_t>{0x2000}));
}

TEST_F(ApplianceTest, DumpIsTheChipThatTheWindowsShow) {
    std::string image = dir.File("chip.img");
    ASSERT_EQ(Sim("dump " + root + " " + image).status, 0);
    std::string chip = ReadFile(image);
    ASSERT_EQ(chip.size(), 0x800000u);
    EXPECT_EQ(chip.substr(0x40000, 0x100000), ReadFile(root + "/dev/mtd1"));
    EXPECT_EQ(chip.substr(0x7F0000), ReadFile(root + "/dev/mtd7"));
}

TEST_F(ApplianceTest, DdWritesThroughToTheChipAndCanBeMadeToFail) {
    WriteFile(dir.File("image"), "fresh vendor image");
    {
        ScopedEnv env("VELQ_ROOT", root);
        ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd4"), 0);
    }
    ASSERT_EQ(Sim("fault " + root + " fail dd /dev/mtd4 1 EIO").status, 0);
    std::string dd = root + "/bin/dd if=" + dir.File("image") + " of=" + root + "/dev/mtd4 bs=16384";
    Result failed = Shell(dd);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("simulated failure on /dev/mtd4"), std::string::npos) << failed.output;
    EXPECT_EQ(ReadFile(root + "/dev/mtd4").find("fresh"), std::string::npos);

    Result ok = Shell(dd);
    ASSERT_EQ(ok.status, 0) << ok.output;
    std::string image = dir.File("chip.img");
    ASSERT_EQ(Sim("dump " + root + " " + image).status, 0);
    EXPECT_EQ(ReadFile(image).substr(0x740000, 18), "fresh vendor image");
    EXPECT_EQ(ReadFile(root + "/dev/mtd4").size(), 0x10000u) << "a device is never truncated";
    EXPECT_EQ(Sim("check " + root).status, 0);
}

TEST_F(ApplianceTest, FileProgramsRefuseOperandsOutsideTheAppliance) {
    std::string outside = dir.File("outside");
    WriteFile(outside, "keep me");
    Result rm = Shell(root + "/bin/rm -f " + outside);
    EXPECT_EQ(rm.status, 1);
    EXPECT_NE(rm.output.find("refused outside the simulated appliance"), std::string::npos) << rm.output;
    Result dd = Shell(root + "/bin/dd if=" + root + "/dev/mtd0 of=" + outside + " count=1");
    EXPECT_EQ(dd.status, 1);
    EXPECT_EQ(Shell(root + "/bin/mv " + outside + " " + root + "/volume1/x").status, 1);
    EXPECT_EQ(ReadFile(outside), "keep me");

    EXPECT_EQ(Shell(root + "/bin/mkdir -p " + root + "/volume1/a/b").status, 0);
    EXPECT_EQ(Shell("cd " + root + "/volume1 && " + root + "/bin/cp -r a c && " + root + "/bin/rm -rf a").status, 0);
    EXPECT_TRUE(velq::test::Exists(root + "/volume1/c/b"));
    EXPECT_FALSE(velq::test::Exists(root + "/volume1/a"));
}

TEST_F(ApplianceTest, KillActsOnlyOnTheAppliancesProcesses) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("VELQ_ROOT", root.c_str(), 1);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::usleep(200000);
    EXPECT_NE(Shell(root + "/bin/ps").output.find("sleep 30"), std::string::npos);
    Result refused = Shell(root + "/bin/kill -9 " + std::to_string(::getpid()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("Operation not permitted"), std::string::npos);
    EXPECT_EQ(Shell(root + "/usr/bin/killall -KILL sleep").status, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(Shell(root + "/usr/bin/killall sleep").status, 1) << "none left";
}

TEST_F(ApplianceTest, IfconfigRecordsAndKeepsTheMtu) {
    EXPECT_EQ(Shell(root + "/sbin/ifconfig eth0 mtu 9000").status, 0);
    EXPECT_NE(Shell(root + "/sbin/ifconfig eth0").output.find("MTU:9000"), std::string::npos);
    EXPECT_EQ(Shell(root + "/sbin/ifconfig eth7 mtu 1500").status, 1);
    EXPECT_EQ(ReadFile(root + "/var/log/ifconfig.calls"),
              "ifconfig eth0 mtu 9000\nifconfig eth0\nifconfig eth7 mtu 1500\n");
}

std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

TEST_F(ApplianceTest, SuRunsCommandsOnlyForTheAppliancesUsers) {
    Result admin = Shell(root + "/bin/su -l admin -c " + Quoted("echo \"$USER $LOGNAME $VELQ_ROOT\"; pwd; exit 7"));
    EXPECT_EQ(admin.status, 7);
    EXPECT_EQ(admin.output, "admin admin " + root + "\n" + root + "\n") << "no home: the appliance's /";
    ::mkdir((root + "/var/services").c_str(), 0755);
    ::mkdir((root + "/var/services/homes").c_str(), 0755);
    ::mkdir((root + "/var/services/homes/admin").c_str(), 0755);
    EXPECT_EQ(Shell(root + "/bin/su - admin -c pwd").output, root + "/var/services/homes/admin\n");
    // Programs named without a path are the appliance's.
    EXPECT_EQ(Shell(root + "/bin/su -l admin -c 'command -v mv'").output, root + "/bin/mv\n");

    Result stranger = Shell(root + "/bin/su -l nosuchuser -c 'touch " + root + "/ran'");
    EXPECT_EQ(stranger.status, 1);
    EXPECT_NE(stranger.output.find("su: user nosuchuser does not exist"), std::string::npos);
    EXPECT_FALSE(velq::test::Exists(root + "/ran"));
    EXPECT_EQ(Shell(root + "/bin/su -l admin --shell=/bin/bash -c true").status, 1) << "unsupported option";
}

TEST_F(ApplianceTest, DatabaseToolsOnlyRecordWithoutAServer) {
    EXPECT_EQ(Shell(root + "/usr/velq/pgsql/bin/psql photo -c 'SELECT 1'").status, 0);
    EXPECT_EQ(Shell(root + "/usr/velq/pgsql/bin/dropdb mediaserver").status, 0);
    EXPECT_EQ(ReadFile(root + "/var/log/programs.calls"), root + "/usr/velq/pgsql/bin/psql photo -c SELECT 1\n" + root +
                                                              "/usr/velq/pgsql/bin/dropdb mediaserver\n");
}

struct OidsCase {
    const char* name;
    const char* sql;
    const char* seen;  // what the server's psql receives
};

void PrintTo(const OidsCase& c, std::ostream* os) { *os << c.name; }

class DatabaseToolTest : public testing::TestWithParam<OidsCase> {};

// The host's tools are stand-ins here that show what they were given.
TEST_P(DatabaseToolTest, ReachesTheConfiguredServerWithoutTheOidsOption) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    ::mkdir(dir.File("hostbin").c_str(), 0755);
    for (const char* tool : {"psql", "dropdb"}) {
        WriteFile(dir.File(std::string("hostbin/") + tool),
                  std::string("#!/bin/sh\necho \"") + tool +
                      " $PGHOST $PGPORT $PGUSER\"\n"
                      "for arg in \"$@\"; do echo \"[$arg]\"; done\nexit 4\n");
        ::chmod(dir.File(std::string("hostbin/") + tool).c_str(), 0755);
    }
    WriteFile(root + "/sim/pgsql.conf", "# server\nhost /run/pg  \nport 6543\nbin " + dir.File("hostbin") + "\n");

    Result psql = Shell("USER=admin " + root + "/usr/velq/pgsql/bin/psql photo -c " + Quoted(GetParam().sql));
    EXPECT_EQ(psql.status, 4) << "the server tool's status";
    EXPECT_EQ(psql.output, std::string("psql /run/pg 6543 admin\n[photo]\n[-c]\n[") + GetParam().seen + "]\n");
    EXPECT_NE(ReadFile(root + "/var/log/programs.calls").find(std::string("psql photo -c ") + GetParam().sql),
              std::string::npos)
        << "recorded as sent";

    WriteFile(root + "/sim/pgsql.conf", "host /run/pg\nuser postgres\nbin " + dir.File("hostbin") + "\n");
    Result dropdb = Shell("USER=admin " + root + "/usr/velq/pgsql/bin/dropdb 'WITH OIDS'");
    EXPECT_EQ(dropdb.output, "dropdb /run/pg  postgres\n[WITH OIDS]\n") << "only psql's SQL is changed";
}

INSTANTIATE_TEST_SUITE_P(
    Sim, DatabaseToolTest,
    testing::ValuesIn(std::vector<OidsCase>{
        {.name = "TableOption",
         .sql = "CREATE TABLE t(id int) WITH OIDS;ALTER TABLE t OWNER TO admin;",
         .seen = "CREATE TABLE t(id int);ALTER TABLE t OWNER TO admin;"},
        {.name = "AnyCase", .sql = "CREATE TABLE t(id int)\twith Oids", .seen = "CREATE TABLE t(id int)"},
        {.name = "Twice",
         .sql = "CREATE TABLE a() WITH OIDS;CREATE TABLE b() WITH OIDS",
         .seen = "CREATE TABLE a();CREATE TABLE b()"},
        {.name = "WithoutOidsKept", .sql = "CREATE TABLE t() WITHOUT OIDS", .seen = "CREATE TABLE t() WITHOUT OIDS"},
        {.name = "LongerWordKept", .sql = "SELECT with_oids, WITH OIDSX", .seen = "SELECT with_oids, WITH OIDSX"},
        {.name = "NoOption",
         .sql = "ALTER TABLE photo_image ALTER timetaken TYPE varchar(64)",
         .seen = "ALTER TABLE photo_image ALTER timetaken TYPE varchar(64)"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The flash work of an update that grows zImage by one block taken from
// rd.gz, done through the flash layer and the appliance's dd: afterwards
// the flash is sound and the directory describes the new layout.
TEST(UpdateFlowTest, ResizeMoveWriteAndRecordLeaveASoundFlash) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    std::string kernel(0x104000, 'K');
    std::string ramdisk(0x120000, 'R');
    WriteFile(dir.File("zImage"), kernel);
    WriteFile(dir.File("rd.bin"), ramdisk);
    ScopedEnv env("VELQ_ROOT", root);

    struct Step {
        const char* device;
        const char* name;
        uint32_t base;
        uint32_t size;
        const char* image;
        uint32_t length;
    };
    for (const Step& step : {Step{"/dev/mtd1", "zImage", 0xFF840000, 0x110000, "zImage", 0x104000},
                             Step{"/dev/mtd2", "rd.gz", 0xFF950000, 0x1F0000, "rd.bin", 0x120000}}) {
        ASSERT_EQ(VELQMTDUnlockPartition(step.device), 0);
        ASSERT_EQ(VELQMTDModifyPartitionSize(step.device, step.base, step.size), 0);
        ASSERT_EQ(VELQMTDErasePartition(step.device), 0);
        Result dd = Shell(root + "/bin/dd if=" + dir.File(step.image) + " of=" + root + step.device + " bs=16384");
        ASSERT_EQ(dd.status, 0) << dd.output;
        FIS_ENTRY_UPDATE update = Update(step.name, step.base, step.size, step.length);
        ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
        ASSERT_EQ(VELQMTDLockPartition(step.device), 0);
    }
    Result check = Sim("check " + root);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(Sim("fis " + root).output.find("  2  rd.gz            0xFF950000  0xFF940000  0x001F0000  0x00120000"),
              std::string::npos);
    std::string chip = dir.File("chip.img");
    ASSERT_EQ(Sim("dump " + root + " " + chip).status, 0);
    EXPECT_EQ(ReadFile(chip).substr(0x40000, 0x104000), kernel);
    EXPECT_EQ(ReadFile(chip).substr(0x150000, 0x120000), ramdisk);
    EXPECT_EQ(ReadFile(root + "/dev/mtd2").substr(0, 0x120000), ramdisk);
}

// ---- answers to mistakes ---------------------------------------------------------

// {appliance} is a fresh appliance, {plain} an empty folder, {missing} a
// folder that does not exist, {gone} a process that has exited.
struct MistakeCase {
    const char* name;
    const char* args;
    int status;
    const char* says;
};

void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.name; }

class MistakeTest : public testing::TestWithParam<MistakeCase> {};

std::string Expand(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

TEST_P(MistakeTest, AnswersClearlyAndChangesNothing) {
    const MistakeCase& c = GetParam();
    TempDir dir;
    std::string appliance = dir.File("appliance");
    ASSERT_EQ(Sim("init " + appliance + " --board standard").status, 0);
    std::string plain = dir.File("plain");
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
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
INSTANTIATE_TEST_SUITE_P(Sim, MistakeTest, testing::ValuesIn(kMistakes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MistakeTest, DumpOfAMissingFolderIsOneSentence) {
    TempDir dir;
    Result r = Sim("dump " + dir.File("missing") + " -");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
}

TEST_F(ApplianceTest, EventsInALanguageWithoutTextsFallBackToEnglish) {
    {
        ScopedEnv env("VELQ_ROOT", root);
        ASSERT_EQ(VELQLogSet(2, 1, 0x11800E02u, "anonymous", "anonymous1", "", ""), 0);
    }
    Result events = Sim("events " + root + " --lang xx");
    EXPECT_EQ(events.status, 0) << events.output;
    EXPECT_NE(events.output.find("no event texts in language xx"), std::string::npos) << events.output;
    EXPECT_NE(events.output.find("User [anonymous] was renamed to [anonymous1].\n"), std::string::npos)
        << events.output;
    EXPECT_EQ(Sim("events " + root + " --lang ../enu").status, 2);
}

// A re-created appliance has no trace of an earlier run, so the next live
// view does not start with the old run's result.
TEST_F(ApplianceTest, InitAgainForgetsThePreviousRun) {
    WriteFile(root + "/tmp/update.progress", "P:-20:      ");
    WriteFile(root + "/tmp/update.message", "extramsg=\"old\"\n");
    WriteFile(root + "/var/log/velqupdate.log", "2024/01/01 10:00:00\tStart of the update...\n");
    Result again = Sim("init " + root + " --board junior");
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_FALSE(velq::test::Exists(root + "/tmp/update.progress"));
    EXPECT_FALSE(velq::test::Exists(root + "/tmp/update.message"));
    EXPECT_FALSE(velq::test::Exists(root + "/var/log/velqupdate.log"));
    EXPECT_TRUE(velq::test::Exists(root + "/tmp/lock")) << "the appliance's folders are still made";
}

// ---- the live view's outcome ------------------------------------------------------

struct OutcomeCase {
    const char* name;
    const char* record;
    std::vector<std::string> log;  // texts of the update log, oldest first
    int status;
    const char* says;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class WatchOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

// The run has written its final record; the view follows a process that
// ends shortly after, as it follows an updater.
Result WatchFinishedRun(const std::string& root, const std::string& record, const std::vector<std::string>& log) {
    WriteFile(root + "/tmp/update.progress", record + ":      ");
    std::string text;
    for (const auto& line : log) text += "2024/05/01 10:00:00\t" + line + "\n";
    WriteFile(root + "/var/log/velqupdate.log", text);
    pid_t run = ::fork();
    if (run == 0) {
        ::usleep(300000);
        _exit(0);
    }
    Result r = Sim("watch " + root + " --pid " + std::to_string(run) + " --interval 20");
    ::waitpid(run, nullptr, 0);
    return r;
}

TEST_P(WatchOutcomeTest, SaysHowTheRunEnded) {
    const OutcomeCase& c = GetParam();
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    Result r = WatchFinishedRun(root, c.record, c.log);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("update log: " + c.log.back() + "\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("\033["), std::string::npos) << "no colour off a terminal";
    if (c.status != 0) {
        EXPECT_EQ(r.output.find("100%"), std::string::npos) << r.output;
    }
}

const std::string kStart = "Start of the update...";
const std::string kUpgrade = "Upgrade from version 2.0.3.420 to version 2.0.3.500";
std::string FailedLine(int status) {
    return "Failed to accomplish the update! (errno = " + std::to_string(status) + ")";
}
const std::string kIncomplete =
    "Roll back incomplete! Not restored: zImage. The backup is kept in /volume1/upd@te/b@ckup";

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
INSTANTIATE_TEST_SUITE_P(Sim, WatchOutcomeTest, testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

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
    auto r = velq::test::RunOnTerminal(request);
    ::waitpid(run, nullptr, 0);
    EXPECT_EQ(r.status, 20) << r.output;
    EXPECT_NE(r.output.find("\033[1;31mfailed and NOT rolled back: the board needs help (exit status 20)\033[0m"),
              std::string::npos)
        << r.output;
}

// What the program records is shown with the appliance's own texts.
TEST_F(ApplianceTest, EventsShowsRecordedEventsWithTheirTexts) {
    {
        ScopedEnv env("VELQ_ROOT", root);
        ASSERT_EQ(VELQLogSet(2, 1, 0x11800E02u, "anonymous", "anonymous1", "", ""), 0);
        ASSERT_EQ(VELQLogSet(2, 3, 0x11B00403u, "", "", "", ""), 0);
    }
    Result events = Sim("events " + root);
    EXPECT_EQ(events.status, 0) << events.output;
    size_t rename = events.output.find("\tInformation\t");
    size_t renameText = events.output.find("User [anonymous] was renamed to [anonymous1].\n");
    size_t failure = events.output.find("3\tError\t");
    EXPECT_NE(rename, std::string::npos) << events.output;
    EXPECT_NE(renameText, std::string::npos) << events.output;
    EXPECT_NE(events.output.find("MySQL service failed to stop.\n"), std::string::npos) << events.output;
    EXPECT_LT(renameText, failure) << "oldest first";

    EXPECT_EQ(Sim("events " + root + " --class 9").status, 2);
    EXPECT_EQ(Sim("events " + root + " --lang").status, 2);
}

// Stopping and starting all services on a fresh simulated appliance runs its
// service scripts and records the outcome events.
TEST_F(ApplianceTest, StopAndStartAllRunTheAppliancesScripts) {
    {
        ScopedEnv env("VELQ_ROOT", root);
        VELQServiceAllStopStart(1);
        VELQServiceAllStopStart(2);
    }
    std::string calls = ReadFile(root + "/var/log/rc.calls");
    // FTP is stopped by killing its daemon and started by its script.
    size_t stop = calls.find("S81atalk.sh stop\n");
    size_t start = calls.find("S99ftpd.sh start\n");
    ASSERT_NE(stop, std::string::npos) << calls;
    ASSERT_NE(start, std::string::npos) << calls;
    EXPECT_LT(stop, start);

    Result events = Sim("events " + root);
    size_t stopped = events.output.find("FTP service stopped.\n");
    size_t started = events.output.find("FTP service started.\n");
    ASSERT_NE(stopped, std::string::npos) << events.output;
    ASSERT_NE(started, std::string::npos) << events.output;
    EXPECT_LT(stopped, started);
    EXPECT_EQ(events.output.find("MySQL"), std::string::npos) << "MySQL is not enabled";
}

}  // namespace
