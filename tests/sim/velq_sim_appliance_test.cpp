// velq-sim on a fresh appliance, run as a user runs it: faults, dump, the
// appliance's own programs, a whole flash update's steps, events, and init
// again.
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

// ---- faults, dump and the appliance's dd ----------------------------------------

TEST_F(ApplianceTest, FaultCommandScriptsTheNextOperations) {
    // The number is the nth matching operation, so only the second erase of mtd2 fails.
    EXPECT_EQ(Sim("fault " + root + " fail erase /dev/mtd2 2 EIO").status, 0);
    Result bad = Sim("fault " + root + " fail explode /dev/mtd2 1");
    // An unknown operation makes the command exit with 2, and the script is not changed.
    EXPECT_EQ(bad.status, 2) << "a fault the script cannot parse is a usage error";
    EXPECT_NE(bad.output.find("unknown operation: explode"), std::string::npos);
    EXPECT_NE(Sim("fault " + root + " --list").output.find("fail erase /dev/mtd2 2 EIO after=0"), std::string::npos);
    ScopedEnv env("VELQ_ROOT", root);
    // The partition is unlocked first, so the erases below can only fail because of the fault.
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd2"), 0);
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd2"), 0);
    // The second erase returns -1 as the fault scripted; the third succeeds again.
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd2"), -1);
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd2"), 0);
    EXPECT_EQ(Sim("fault " + root + " --clear").status, 0);
    // After --clear no fail line is listed.
    EXPECT_EQ(Sim("fault " + root + " --list").output.find("fail"), std::string::npos);
}

// Clearing replaces the script whole: a link planted at its name is
// replaced, and the file it names is left as it is.
TEST_F(ApplianceTest, FaultClearReplacesTheScriptNotWhatALinkNames) {
    std::string victim = dir.File("victim");
    WriteFile(victim, "keep\n");
    std::string script = root + "/sim/faults";
    // The existing script file is removed so that a link can be put at its name.
    ASSERT_EQ(::unlink(script.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), script.c_str()), 0);
    EXPECT_EQ(Sim("fault " + root + " --clear").status, 0);
    EXPECT_EQ(ReadFile(victim), "keep\n");
    struct stat st {};
    ASSERT_EQ(::lstat(script.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // rfind with position 0 tests that the file starts with the script's header line.
    EXPECT_EQ(ReadFile(script).rfind("# Fault script", 0), 0u);
}

// Every corrupt fault that strikes an open applies, not only the first.
TEST_F(ApplianceTest, CorruptFaultsOnTheSameOpenAllApply) {
    // The first fault names the first open, the second names no count, and the third uses "mtd1"
    // without /dev/ and names the second open.
    ASSERT_EQ(Sim("fault " + root + " corrupt /dev/mtd1 0x10 1").status, 0);
    ASSERT_EQ(Sim("fault " + root + " corrupt /dev/mtd1 0x2000").status, 0);
    ASSERT_EQ(Sim("fault " + root + " corrupt mtd1 0x30 2").status, 0);
    // Read straight from the device file, not through the flash layer, so it shows the bytes
    // without any flip.
    std::string clean = ReadFile(root + "/dev/mtd1");
    ScopedEnv env("VELQ_ROOT", root);
    // Each call opens the device again, so each one is the next open that the faults count.
    auto readBack = [] {
        velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_RDONLY));
        std::string bytes(0x3000, '\0');
        EXPECT_EQ(::read(fd.Get(), bytes.data(), bytes.size()), 0x3000);
        return bytes;
    };
    auto flipped = [&](const std::string& bytes) {
        std::vector<size_t> offsets;
        for (size_t i = 0; i < bytes.size(); ++i) {
            // A corrupted byte is the bitwise inverse of the clean one; every other byte must
            // equal the clean byte.
            if (bytes[i] == static_cast<char>(~clean[i]))
                offsets.push_back(i);
            else
                EXPECT_EQ(bytes[i], clean[i]) << "offset " << i;
        }
        return offsets;
    };
    // Open 1: the fault for open 1 and the fault with no count; open 2: the fault for open 2 and
    // the fault with no count; open 3: only the fault with no count.
    EXPECT_EQ(flipped(readBack()), (std::vector<size_t>{0x10, 0x2000}));
    EXPECT_EQ(flipped(readBack()), (std::vector<size_t>{0x30, 0x2000}));
    EXPECT_EQ(flipped(readBack()), (std::vector<size_t>{0x2000}));
}

TEST_F(ApplianceTest, DumpIsTheChipThatTheWindowsShow) {
    std::string image = dir.File("chip.img");
    ASSERT_EQ(Sim("dump " + root + " " + image).status, 0);
    std::string chip = ReadFile(image);
    // The dump is the whole 8 MiB chip, 0x800000 bytes.
    ASSERT_EQ(chip.size(), 0x800000u);
    // mtd1 starts 0x40000 into the chip and is 0x100000 long.
    EXPECT_EQ(chip.substr(0x40000, 0x100000), ReadFile(root + "/dev/mtd1"));
    // mtd7 is the chip's last 0x10000 bytes.
    EXPECT_EQ(chip.substr(0x7F0000), ReadFile(root + "/dev/mtd7"));
}

TEST_F(ApplianceTest, DdWritesThroughToTheChipAndCanBeMadeToFail) {
    WriteFile(dir.File("image"), "fresh vendor image");
    {
        ScopedEnv env("VELQ_ROOT", root);
        ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd4"), 0);
        // The erase is done with VELQ_ROOT set only inside this scope; the shell commands below
        // are given full paths instead.
        ASSERT_EQ(VELQMTDErasePartition("/dev/mtd4"), 0);  // NOR programming only clears bits
    }
    ASSERT_EQ(Sim("fault " + root + " fail dd /dev/mtd4 1 EIO").status, 0);
    std::string dd = root + "/bin/dd if=" + dir.File("image") + " of=" + root + "/dev/mtd4 bs=16384";
    Result failed = Shell(dd);
    // The first dd is the faulted one: it exits with 1, and none of the image reaches the device.
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("simulated failure on /dev/mtd4"), std::string::npos) << failed.output;
    EXPECT_EQ(ReadFile(root + "/dev/mtd4").find("fresh"), std::string::npos);

    Result ok = Shell(dd);
    ASSERT_EQ(ok.status, 0) << ok.output;
    std::string image = dir.File("chip.img");
    ASSERT_EQ(Sim("dump " + root + " " + image).status, 0);
    // 0x740000 is mtd4's chip offset: 0xFFF40000 minus the chip base 0xFF800000.
    EXPECT_EQ(ReadFile(image).substr(0x740000, 18), "fresh vendor image");
    EXPECT_EQ(ReadFile(root + "/dev/mtd4").size(), 0x10000u) << "a device is never truncated";
    // The chip still passes the simulator's check after the write.
    EXPECT_EQ(Sim("check " + root).status, 0);
}

TEST_F(ApplianceTest, FileProgramsRefuseOperandsOutsideTheAppliance) {
    std::string outside = dir.File("outside");
    WriteFile(outside, "keep me");
    // rm refuses a file outside the root and leaves it as it is.
    Result rm = Shell(root + "/bin/rm -f " + outside);
    EXPECT_EQ(rm.status, 1);
    EXPECT_NE(rm.output.find("refused outside the simulated appliance"), std::string::npos) << rm.output;
    // dd refuses an output file outside the root.
    Result dd = Shell(root + "/bin/dd if=" + root + "/dev/mtd0 of=" + outside + " count=1");
    EXPECT_EQ(dd.status, 1);
    // mv refuses a source outside the root, so the file stays where it is.
    EXPECT_EQ(Shell(root + "/bin/mv " + outside + " " + root + "/volume1/x").status, 1);
    EXPECT_EQ(ReadFile(outside), "keep me");

    EXPECT_EQ(Shell(root + "/bin/mkdir -p " + root + "/volume1/a/b").status, 0);
    // Relative operands work once the shell is inside the appliance, and they resolve within it.
    EXPECT_EQ(Shell("cd " + root + "/volume1 && " + root + "/bin/cp -r a c && " + root + "/bin/rm -rf a").status, 0);
    EXPECT_TRUE(velq::test::Exists(root + "/volume1/c/b"));
    EXPECT_FALSE(velq::test::Exists(root + "/volume1/a"));
}

TEST_F(ApplianceTest, KillActsOnlyOnTheAppliancesProcesses) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child carries VELQ_ROOT for this root; the test then expects ps to list it and killall
    // to reach it.
    if (child == 0) {
        ::setenv("VELQ_ROOT", root.c_str(), 1);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        // _exit keeps a failed exec from running the parent's test code in the child.
        _exit(127);
    }
    ::usleep(200000);
    EXPECT_NE(Shell(root + "/bin/ps").output.find("sleep 30"), std::string::npos);
    // The test's own process is not one of the appliance's, so kill is refused.
    Result refused = Shell(root + "/bin/kill -9 " + std::to_string(::getpid()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("Operation not permitted"), std::string::npos);
    EXPECT_EQ(Shell(root + "/usr/bin/killall -KILL sleep").status, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have been ended by SIGKILL, as -KILL asked.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // With the sleep gone, killall finds nothing and exits with 1.
    EXPECT_EQ(Shell(root + "/usr/bin/killall sleep").status, 1) << "none left";
}

TEST_F(ApplianceTest, IfconfigRecordsAndKeepsTheMtu) {
    // The MTU that is set is kept and shown by the next query.
    EXPECT_EQ(Shell(root + "/sbin/ifconfig eth0 mtu 9000").status, 0);
    EXPECT_NE(Shell(root + "/sbin/ifconfig eth0").output.find("MTU:9000"), std::string::npos);
    // An interface the appliance does not have is an error.
    EXPECT_EQ(Shell(root + "/sbin/ifconfig eth7 mtu 1500").status, 1);
    // Every call is recorded, the failed one included, in the order made.
    EXPECT_EQ(ReadFile(root + "/var/log/ifconfig.calls"),
              "ifconfig eth0 mtu 9000\nifconfig eth0\nifconfig eth7 mtu 1500\n");
}

std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    // Each single quote becomes '\'' so the word passes through sh unchanged: it's becomes
    // 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

TEST_F(ApplianceTest, SuRunsCommandsOnlyForTheAppliancesUsers) {
    // The command is quoted so that $USER and the others are expanded by su's shell, not by the
    // outer one; the exit status passes through su.
    Result admin = Shell(root + "/bin/su -l admin -c " + Quoted("echo \"$USER $LOGNAME $VELQ_ROOT\"; pwd; exit 7"));
    EXPECT_EQ(admin.status, 7);
    EXPECT_EQ(admin.output, "admin admin " + root + "\n" + root + "\n") << "no home: the appliance's /";
    ::mkdir((root + "/var/services").c_str(), 0755);
    ::mkdir((root + "/var/services/homes").c_str(), 0755);
    ::mkdir((root + "/var/services/homes/admin").c_str(), 0755);
    // Once the user's home exists under the appliance, "su -" starts in it.
    EXPECT_EQ(Shell(root + "/bin/su - admin -c pwd").output, root + "/var/services/homes/admin\n");
    // Programs named without a path are the appliance's.
    EXPECT_EQ(Shell(root + "/bin/su -l admin -c 'command -v mv'").output, root + "/bin/mv\n");

    // An unknown user makes su fail, and the command is never run.
    Result stranger = Shell(root + "/bin/su -l nosuchuser -c 'touch " + root + "/ran'");
    EXPECT_EQ(stranger.status, 1);
    EXPECT_NE(stranger.output.find("su: user nosuchuser does not exist"), std::string::npos);
    EXPECT_FALSE(velq::test::Exists(root + "/ran"));
    // An option su does not support makes it exit with 1.
    EXPECT_EQ(Shell(root + "/bin/su -l admin --shell=/bin/bash -c true").status, 1) << "unsupported option";
}

TEST_F(ApplianceTest, DatabaseToolsOnlyRecordWithoutAServer) {
    // On a fresh appliance the tools exit with 0 and only record their call.
    EXPECT_EQ(Shell(root + "/usr/velq/pgsql/bin/psql photo -c 'SELECT 1'").status, 0);
    EXPECT_EQ(Shell(root + "/usr/velq/pgsql/bin/dropdb mediaserver").status, 0);
    // The arguments are recorded joined by spaces, so the quoting of "SELECT 1" is lost.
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
    // The test makes its own appliance in a fresh directory, so the host tools and pgsql.conf
    // touch no other test's root.
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    ::mkdir(dir.File("hostbin").c_str(), 0755);
    for (const char* tool : {"psql", "dropdb"}) {
        // Each host tool prints PGHOST, PGPORT and PGUSER, then each argument in brackets, and
        // exits with 4.
        WriteFile(dir.File(std::string("hostbin/") + tool),
                  std::string("#!/bin/sh\necho \"") + tool +
                      " $PGHOST $PGPORT $PGUSER\"\n"
                      "for arg in \"$@\"; do echo \"[$arg]\"; done\nexit 4\n");
        ::chmod(dir.File(std::string("hostbin/") + tool).c_str(), 0755);
    }
    // A comment line, trailing spaces after the host and a port: the output below shows the host
    // without its spaces.
    WriteFile(root + "/sim/pgsql.conf", "# server\nhost /run/pg  \nport 6543\nbin " + dir.File("hostbin") + "\n");

    // With no user in pgsql.conf, PGUSER comes from USER.
    Result psql = Shell("USER=admin " + root + "/usr/velq/pgsql/bin/psql photo -c " + Quoted(GetParam().sql));
    EXPECT_EQ(psql.status, 4) << "the server tool's status";
    EXPECT_EQ(psql.output, std::string("psql /run/pg 6543 admin\n[photo]\n[-c]\n[") + GetParam().seen + "]\n");
    // The call is recorded as sent, with the option still in its SQL.
    EXPECT_NE(ReadFile(root + "/var/log/programs.calls").find(std::string("psql photo -c ") + GetParam().sql),
              std::string::npos)
        << "recorded as sent";

    // No port this time, so PGPORT is empty (the two spaces in the output); the user line
    // overrides USER.
    WriteFile(root + "/sim/pgsql.conf", "host /run/pg\nuser postgres\nbin " + dir.File("hostbin") + "\n");
    Result dropdb = Shell("USER=admin " + root + "/usr/velq/pgsql/bin/dropdb 'WITH OIDS'");
    // dropdb's argument reaches the server's tool unchanged.
    EXPECT_EQ(dropdb.output, "dropdb /run/pg  postgres\n[WITH OIDS]\n") << "only psql's SQL is changed";
}

// The option goes together with the whitespace before it, in any case, as often as it appears;
// WITHOUT OIDS and longer words that merely contain it are kept.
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

// The flash work of an update that grows zImage by one block taken from
// rd.gz, done through the flash layer and the appliance's dd: afterwards
// the flash is sound and the directory describes the new layout.
TEST(UpdateFlowTest, ResizeMoveWriteAndRecordLeaveASoundFlash) {
    TempDir dir;
    std::string root = dir.File("a");
    ASSERT_EQ(Sim("init " + root + " --board standard").status, 0);
    // 0x104000 bytes fit in the kernel's new 0x110000, and 0x120000 bytes fit in the ramdisk's new
    // 0x1F0000.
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
        // For each partition: unlock, set the new geometry, erase it at that size, write the
        // image, record the entry and lock it again.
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
    // The directory's line for rd.gz shows the new base, size and data length.
    EXPECT_NE(Sim("fis " + root).output.find("  2  rd.gz            0xFF950000  0xFF940000  0x001F0000  0x00120000"),
              std::string::npos);
    std::string chip = dir.File("chip.img");
    ASSERT_EQ(Sim("dump " + root + " " + chip).status, 0);
    EXPECT_EQ(ReadFile(chip).substr(0x40000, 0x104000), kernel);
    // 0x150000 is the ramdisk's new base, 0xFF950000, minus the chip base.
    EXPECT_EQ(ReadFile(chip).substr(0x150000, 0x120000), ramdisk);
    // Through mtd2's window the data starts at the window's first byte at the new base.
    EXPECT_EQ(ReadFile(root + "/dev/mtd2").substr(0, 0x120000), ramdisk);
}

TEST_F(ApplianceTest, EventsInALanguageWithoutTextsFallBackToEnglish) {
    {
        ScopedEnv env("VELQ_ROOT", root);
        ASSERT_EQ(VELQLogSet(2, 1, 0x11800E02u, "anonymous", "anonymous1", "", ""), 0);
    }
    Result events = Sim("events " + root + " --lang xx");
    EXPECT_EQ(events.status, 0) << events.output;
    // A language without texts is reported, and the texts are then shown in English.
    EXPECT_NE(events.output.find("no event texts in language xx"), std::string::npos) << events.output;
    EXPECT_NE(events.output.find("User [anonymous] was renamed to [anonymous1].\n"), std::string::npos)
        << events.output;
    // A language name containing a path is a usage error.
    EXPECT_EQ(Sim("events " + root + " --lang ../enu").status, 2);
}

// A re-created appliance has no trace of an earlier run, so the next live
// view does not start with the old run's result.
TEST_F(ApplianceTest, InitAgainForgetsThePreviousRun) {
    // Leftovers from an earlier run that init is expected to remove.
    WriteFile(root + "/tmp/update.progress", "P:-20:      ");
    WriteFile(root + "/tmp/update.message", "extramsg=\"old\"\n");
    WriteFile(root + "/var/log/velqupdate.log", "2024/01/01 10:00:00\tStart of the update...\n");
    // Init again, even for another board.
    Result again = Sim("init " + root + " --board junior");
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_FALSE(velq::test::Exists(root + "/tmp/update.progress"));
    EXPECT_FALSE(velq::test::Exists(root + "/tmp/update.message"));
    EXPECT_FALSE(velq::test::Exists(root + "/var/log/velqupdate.log"));
    // Init still makes the appliance's folders, so its removals are limited to the earlier run's
    // leftovers.
    EXPECT_TRUE(velq::test::Exists(root + "/tmp/lock")) << "the appliance's folders are still made";
}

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
    // The output fields are tab-separated and each event's level is written out as a word.
    size_t failure = events.output.find("3\tError\t");
    EXPECT_NE(rename, std::string::npos) << events.output;
    EXPECT_NE(renameText, std::string::npos) << events.output;
    EXPECT_NE(events.output.find("MySQL service failed to stop.\n"), std::string::npos) << events.output;
    // The first event logged comes first.
    EXPECT_LT(renameText, failure) << "oldest first";

    // Options with a bad value, or with no value, are usage errors.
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
    // The service scripts called are recorded in order in rc.calls.
    std::string calls = ReadFile(root + "/var/log/rc.calls");
    // FTP is stopped by killing its daemon and started by its script.
    size_t stop = calls.find("S81atalk.sh stop\n");
    size_t start = calls.find("S99ftpd.sh start\n");
    ASSERT_NE(stop, std::string::npos) << calls;
    ASSERT_NE(start, std::string::npos) << calls;
    // The stop call made first precedes the start call made second.
    EXPECT_LT(stop, start);

    Result events = Sim("events " + root);
    size_t stopped = events.output.find("FTP service stopped.\n");
    size_t started = events.output.find("FTP service started.\n");
    ASSERT_NE(stopped, std::string::npos) << events.output;
    ASSERT_NE(started, std::string::npos) << events.output;
    EXPECT_LT(stopped, started);
    // A service that is not enabled has no events either way.
    EXPECT_EQ(events.output.find("MySQL"), std::string::npos) << "MySQL is not enabled";
}

}  // namespace
