// Whole runs that must never lose the board: damaged directories refused
// before anything is erased, a roll-back that cannot restore everything,
// stop signals, a parent that ignores SIGCHLD, two runs at once, and the
// behaviours around the flash phase that a run must keep.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/appliance.hpp"

namespace {

using velq::test::Appliance;
using velq::test::BigEndianWord;
using velq::test::Contains;
using velq::test::Exists;
using velq::test::FailedLogLine;
using velq::test::PatchFlash;
using velq::test::ProgressRecord;
using velq::test::ReadFile;
using velq::test::ServiceActions;

constexpr char kPackage[] = "/volume1/upd@te";
constexpr uint32_t kDirectoryAddress = 0xFFFF0000;
constexpr uint32_t kEntrySize = 256;
constexpr uint32_t kBlock = 0x10000;
// Offsets of the words of a directory entry.
constexpr uint32_t kFlashBase = 16;
constexpr uint32_t kSize = 24;

// Rewrites one word of directory entry `index` (table order on the
// standard board) as the boot loader stores it, big-endian.
void SetEntryWord(const Appliance& box, int index, uint32_t field, uint32_t value) {
    PatchFlash(box, kDirectoryAddress + static_cast<uint32_t>(index) * kEntrySize + field, BigEndianWord(value));
}

std::string PackagePath(std::string_view file) { return std::string(kPackage) + "/" + std::string(file); }

// ---------------------------------------------------------------------------
// A plan that cannot be carried out ends the run with 19 before the backup:
// the flash, the directory and the settings are as they were.

struct PlanCase {
    const char* name;
    std::vector<std::string> package = {"--version", "2.0.3.500"};
    std::function<void(const Appliance&)> damage;
    std::vector<std::string> options = {};
    const char* syslog;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class RefusedPlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(RefusedPlanTest, EndsWith19BeforeAnythingIsErased) {
    const PlanCase& c = GetParam();
    Appliance box;
    box.MakePackage(c.package);
    c.damage(box);
    std::string chipBefore = box.Chip();

    auto run = box.RunUpdater(c.options);

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, 19) << run.output << syslog;
    EXPECT_EQ(box.Progress(), (ProgressRecord{'P', -19}));
    EXPECT_TRUE(Contains(syslog, c.syslog)) << c.syslog << "\n" << syslog;
    EXPECT_TRUE(Contains(syslog, "the partition plan does not fit the flash; nothing was changed")) << syslog;
    EXPECT_TRUE(Contains(box.UpdateLog(), FailedLogLine(19))) << box.UpdateLog();
    EXPECT_FALSE(Contains(syslog, "Try to Erase")) << syslog;
    EXPECT_FALSE(Exists(box.Path(PackagePath("b@ckup"))));
    EXPECT_TRUE(box.Chip() == chipBefore) << "the flash was changed";
    if (c.options.empty()) {
        EXPECT_GT(ServiceActions(box.ServiceCalls(), "start"), 0) << box.ServiceCalls();
    }
}

const PlanCase kPlanCases[] = {
    // Below the chip: the run used to erase the boot loader.
    {.name = "KernelEntryOffTheChip",
     .damage = [](const Appliance& box) { SetEntryWord(box, 1, kFlashBase, 0x00100000); },
     .syslog = "UPDTICheckPlan("},
    // Onto the ramdisk: the run used to succeed and overwrite it.
    {.name = "KernelEntryOverlapsTheRamdisk",
     .damage = [](const Appliance& box) { SetEntryWord(box, 1, kFlashBase, 0xFF940000 - kBlock); },
     .syslog = "): partition [zImage] at 0xFF930000..0xFFA30000 overlaps [rd.gz] at 0xFF940000..0xFFB40000"},
    {.name = "KernelEntryNotOnAnEraseBlock",
     .damage = [](const Appliance& box) { SetEntryWord(box, 1, kFlashBase, 0xFF840800); },
     .syslog = "): partition [zImage] now at 0xFF840800..0xFF940800 is not made of whole erase blocks of 0x10000"},
    // A partition off the grid, then one the resize moves to a sound place:
    // the later verdict must not cover the earlier one.
    {.name = "BootLoaderEntryOffTheGridBeforeAMovedPartition",
     .package = {"--version", "2.0.3.500", "--grow", "zImage=1"},
     .damage = [](const Appliance& box) { SetEntryWord(box, 0, kSize, 0x3F800); },
     .syslog = "): partition [RedBoot] now at 0xFF800000..0xFF83F800 is not made of whole erase blocks of 0x10000"},
    {.name = "KernelSizeDisagreesWithItsDevice",
     .damage = [](const Appliance& box) { SetEntryWord(box, 1, kSize, 0xF0000); },
     .syslog = "): partition [zImage] is 0xF0000 bytes in the directory, its device /dev/mtd1 covers 0x100000"},
    {.name = "FixedPartitionImageTooLarge",
     .package = {"--version", "2.0.3.500", "--size", "vendor=65537"},
     .damage = [](const Appliance&) {},
     .syslog = "): image [vendor] of 65537 bytes does not fit the fixed partition [vendor] of 65536 bytes"},
    {.name = "ImageForTheBootLoaderConfiguration",
     .damage = [](const Appliance& box) { velq::test::WriteFile(box.Path(PackagePath("RedBoot Config")), "x"); },
     .syslog = "): the package carries [RedBoot Config] for partition [RedBoot Config], which the update never writes"},
    // No backup in a group update: a moved partition has nothing to be
    // written from.
    {.name = "GroupUpdateMovesAPartitionWithoutImage",
     .package = {"--version", "2.0.3.420", "--images", "zImage", "--grow", "zImage=1"},
     .damage = [](const Appliance&) {},
     .options = {"-g"},
     .syslog = "): failed to update. [rd.bin] does not exist"},
};

INSTANTIATE_TEST_SUITE_P(Plans, RefusedPlanTest, testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A package that carries only the grown kernel: the ramdisk it pushes along
// is written at its new place from the backup.
TEST(MovedPartitionTest, GrownKernelAloneIsEnough) {
    Appliance box;
    std::string folder = box.MakePackage({"--version", "2.0.3.500", "--images", "zImage", "--grow", "zImage=1"});
    auto before = box.Directory();
    const FIS_ENTRY* ramdisk = box.Entry(before, "rd.gz");
    ASSERT_NE(ramdisk, nullptr);
    std::string ramdiskBytes = box.Chip().substr(ramdisk->ulFlashBase - 0xFF800000, ramdisk->ulDataLength);

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    auto after = box.Directory();
    const FIS_ENTRY* moved = box.Entry(after, "rd.gz");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->ulFlashBase, ramdisk->ulFlashBase + kBlock);
    EXPECT_EQ(moved->ulDataLength, ramdisk->ulDataLength);
    EXPECT_TRUE(box.Chip().substr(moved->ulFlashBase - 0xFF800000, moved->ulDataLength) == ramdiskBytes);
    EXPECT_EQ(box.FlashFindings(), "");
}

// ---------------------------------------------------------------------------
// A roll-back that cannot restore a partition restores the others, keeps
// the backup and says so where the person at the web page looks.

TEST(IncompleteRollBackTest, KeepsTheBackupAndSaysWhatIsMissing) {
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1"});
    auto before = box.Directory();
    // AllLib.tgz cannot be erased: zImage and rd.gz are written by then.
    for (const char* nth : {"1", "2", "3"}) box.SimFault({"fail", "erase", "/dev/mtd3", nth});
    // The backup's dd of rd.gz is the first; every copy back fails.
    for (const char* nth : {"2", "3", "4"}) box.SimFault({"fail", "dd", "/dev/mtd2", nth});

    auto run = box.RunUpdater();

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, 20) << run.output << syslog;
    EXPECT_EQ(box.Progress(), (ProgressRecord{'P', -20}));
    std::string log = box.UpdateLog();
    EXPECT_TRUE(Contains(
        log, "\tRoll back incomplete! Not restored: rd.gz. The backup is kept in " + box.Path(kPackage) + "/b@ckup\n"))
        << log;
    EXPECT_TRUE(Contains(log, FailedLogLine(20))) << log;
    EXPECT_TRUE(Contains(box.Read("/tmp/update.message"), "extramsg=\"The update failed and the previous system"));
    EXPECT_TRUE(Contains(syslog, "UPDTRollBack() fail")) << syslog;
    EXPECT_TRUE(Exists(box.Path(PackagePath("b@ckup/mtd_rd.gz"))));
    EXPECT_GT(ServiceActions(box.ServiceCalls(), "start"), 0) << box.ServiceCalls();
    // The kernel got its old place, size and bytes back.
    auto after = box.Directory();
    const FIS_ENTRY* kernelBefore = box.Entry(before, "zImage");
    const FIS_ENTRY* kernelAfter = box.Entry(after, "zImage");
    ASSERT_TRUE(kernelBefore != nullptr && kernelAfter != nullptr);
    EXPECT_EQ(kernelAfter->ulSize, kernelBefore->ulSize);
    EXPECT_EQ(kernelAfter->ulDataLength, kernelBefore->ulDataLength);
}

// ---------------------------------------------------------------------------
// Stop signals: never the end of the process where it stands.

// Replaces an appliance program with a script that sends SIGNAL (a name
// kill knows) to the updater on its NTH call (when `when` holds), then runs
// the program.
void SignalOnCall(const Appliance& box, const std::string& program, int nth, const std::string& when = "true",
                  const std::string& signal = "TERM") {
    std::string path = box.Path(program);
    ASSERT_EQ(::rename(path.c_str(), (path + ".orig").c_str()), 0);
    std::string script =
        "#!/bin/sh\n"
        "if " +
        when +
        "; then\n"
        "  n=$(( $(cat \"$0.count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$0.count\"\n"
        "  if [ $n -eq " +
        std::to_string(nth) +
        " ]; then\n"
        "    p=$PPID\n"
        "    while [ \"$p\" -gt 1 ]; do\n"
        "      if [ \"$(cat /proc/$p/comm 2>/dev/null)\" = updater ]; then kill -" +
        signal +
        " $p; break; fi\n"
        "      p=$(cut -d' ' -f4 /proc/$p/stat)\n"
        "    done\n"
        "  fi\n"
        "fi\n"
        "exec \"$0.orig\" \"$@\"\n";
    velq::test::WriteFile(path, script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

struct SignalCase {
    const char* name;
    std::vector<std::string> init = {"--board", "standard", "--version", "2.0.3.420"};
    std::function<void(const Appliance&)> arm;
    int status;
    char phase;
    int signal = 15;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StopSignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(StopSignalTest, EndsThroughTheFailurePath) {
    const SignalCase& c = GetParam();
    Appliance box(c.init);
    box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1"});
    std::string chipBefore = box.Chip();
    c.arm(box);

    auto run = box.RunUpdater();

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, c.status) << run.output << syslog;
    EXPECT_EQ(box.Progress(), (ProgressRecord{c.phase, -c.status}));
    EXPECT_TRUE(Contains(syslog, "stopped by signal " + std::to_string(c.signal))) << syslog;
    EXPECT_TRUE(Contains(box.UpdateLog(), FailedLogLine(c.status))) << box.UpdateLog();
    EXPECT_GT(ServiceActions(box.ServiceCalls(), "start"), 0) << box.ServiceCalls();
    EXPECT_TRUE(box.Chip() == chipBefore) << "the flash was changed";
    EXPECT_EQ(box.FlashFindings(), "");
}

const SignalCase kSignalCases[] = {
    // While the services are being stopped: before the flash, status 14.
    {.name = "DuringTheServiceStop",
     .arm =
         [](const Appliance& box) {
             for (const auto& entry : std::filesystem::directory_iterator(box.Path("/usr/velq/etc/rc.d"))) {
                 std::string name = entry.path().filename().string();
                 if (name.starts_with("S") && name.ends_with(".sh")) {
                     SignalOnCall(box, "/usr/velq/etc/rc.d/" + name, 1, "[ \"$1\" = stop ]");
                     return;
                 }
             }
             FAIL() << "no service script";
         },
     .status = 14,
     .phase = 'A'},
    // During the first partition's backup: held, the backup stops there.
    {.name = "DuringTheBackup",
     .arm = [](const Appliance& box) { SignalOnCall(box, "/bin/dd", 1); },
     .status = 15,
     .phase = 'P'},
    // Every stop signal is one: none of them ends the process where it stands.
    {.name = "HangUpDuringTheBackup",
     .arm = [](const Appliance& box) { SignalOnCall(box, "/bin/dd", 1, "true", "HUP"); },
     .status = 15,
     .phase = 'P',
     .signal = 1},
    {.name = "InterruptDuringTheBackup",
     .arm = [](const Appliance& box) { SignalOnCall(box, "/bin/dd", 1, "true", "INT"); },
     .status = 15,
     .phase = 'P',
     .signal = 2},
    // During the last partition's backup: held until the write step's first
    // safe point, which rolls back.
    {.name = "BeforeTheFirstWrite",
     .arm = [](const Appliance& box) { SignalOnCall(box, "/bin/dd", 8); },
     .status = 20,
     .phase = 'P'},
    // On a flash disk the ninth dd writes the first partition after the
    // re-partition: it is finished, then the disk is put back.
    {.name = "DuringTheFlashDiskWrite",
     .init = {"--board", "msys", "--version", "2.0.3.420"},
     .arm = [](const Appliance& box) { SignalOnCall(box, "/bin/dd", 9); },
     .status = 20,
     .phase = 'P'},
};

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once every partition is written and verified, a stop request waits for
// the end of the run, which finishes the update: rolling the flash back
// after the migration changed the configuration would leave the old system
// under the new settings.
struct LateSignalCase {
    const char* name;
    std::vector<std::string> init;
    const char* program;  // called during the configuration migration
    int nth;
};

void PrintTo(const LateSignalCase& c, std::ostream* os) { *os << c.name; }

class StopAfterTheWriteTest : public testing::TestWithParam<LateSignalCase> {};

TEST_P(StopAfterTheWriteTest, IsHeldUntilTheRunHasFinished) {
    const LateSignalCase& c = GetParam();
    Appliance box(c.init);
    box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1"});
    std::string chipBefore = box.Chip();
    SignalOnCall(box, c.program, c.nth);

    auto run = box.RunUpdater();

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, 0) << run.output << syslog;
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    EXPECT_TRUE(Exists(box.Path(std::string(c.program) + ".count"))) << "the signal was never sent";
    EXPECT_FALSE(Contains(syslog, "stopped by signal")) << syslog;
    EXPECT_FALSE(box.Chip() == chipBefore) << "the update was rolled back";
    EXPECT_EQ(box.FlashFindings(), "");
    EXPECT_FALSE(Exists(box.Path(PackagePath("b@ckup"))));
}

const LateSignalCase kLateSignals[] = {
    // The photo database step's first command.
    {.name = "DuringTheMigration",
     .init = {"--board", "standard", "--version", "2.0.3.420"},
     .program = "/usr/velq/pgsql/bin/psql",
     .nth = 1},
    // An old model saves /writeable in its migration: the second mkdir of
    // the run (the first makes the backup folder).
    {.name = "DuringTheFlashDiskMigration",
     .init = {"--board", "msys", "--version", "2.0.3.420", "--model", "velquard_powerpc_240k+_1hd"},
     .program = "/bin/mkdir",
     .nth = 2},
};

INSTANTIATE_TEST_SUITE_P(Signals, StopAfterTheWriteTest, testing::ValuesIn(kLateSignals),
                         [](const auto& info) { return std::string(info.param.name); });

// A parent that ignores SIGCHLD would cost every command its status.
TEST(SignalDispositionTest, IgnoredSigchldOfTheParentDoesNotFailTheCommands) {
    Appliance box;
    std::string folder = box.MakePackage({"--version", "2.0.3.500"});
    velq::test::ProcessRequest request;
    // bash hands an ignored SIGCHLD on to the program it execs (dash does not).
    request.program = "/bin/bash";
    request.argv = {"bash", "-c", "trap '' CHLD; exec \"$0\"", folder + "/updater"};
    request.cwd = folder;
    request.env = {{"VELQ_ROOT", box.Root()}};
    request.confineTo = box.Root();

    auto run = velq::test::RunProcess(request);

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
}

// ---------------------------------------------------------------------------
// Two runs at once: the second changes nothing, not even the progress.

// Held shared or exclusive, the lock keeps a second run out: a run that
// took it shared would not see one that holds it shared.
class RunLockTest : public testing::TestWithParam<int> {};

TEST_P(RunLockTest, SecondRunRefusesAtOnce) {
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500"});
    std::filesystem::create_directories(box.Path("/tmp/lock"));
    int held = ::open(box.Path("/tmp/lock/velqupdate.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, GetParam()), 0);
    box.Write("/tmp/update.progress", "P:64:      ");
    box.Write("/var/log/velqupdate.log", "2026/12/14 00:00:00\tStart of the update...\n");
    std::string chipBefore = box.Chip();

    auto run = box.RunUpdater();
    ::close(held);

    EXPECT_EQ(run.status, 14) << run.output;
    EXPECT_TRUE(Contains(run.output, "another update is running")) << run.output;
    EXPECT_EQ(box.Read("/tmp/update.progress"), "P:64:      ");
    EXPECT_EQ(box.UpdateLog(), "2026/12/14 00:00:00\tStart of the update...\n");
    EXPECT_EQ(box.ServiceCalls(), "");
    EXPECT_TRUE(box.Chip() == chipBefore);

    // Released, the next run goes ahead.
    EXPECT_EQ(box.RunUpdater().status, 0) << box.Syslog();
}

INSTANTIATE_TEST_SUITE_P(Lock, RunLockTest, testing::Values(LOCK_EX, LOCK_SH),
                         [](const auto& info) { return std::string(info.param == LOCK_EX ? "Exclusive" : "Shared"); });

// Whatever is planted at the lock's name is neither followed nor waited
// on: it is replaced by a lock file of the run's own, and the run goes on.
struct PlantedLockCase {
    const char* name;
    std::function<void(const Appliance&, const std::string&)> plant;
};

void PrintTo(const PlantedLockCase& c, std::ostream* os) { *os << c.name; }

class PlantedLockTest : public testing::TestWithParam<PlantedLockCase> {};

TEST_P(PlantedLockTest, IsReplacedNeverFollowed) {
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500"});
    std::filesystem::create_directories(box.Path("/tmp/lock"));
    box.Write("/etc/victim", "keep\n");
    std::string lock = box.Path("/tmp/lock/velqupdate.lock");
    GetParam().plant(box, lock);

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Read("/etc/victim"), "keep\n");
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

const PlantedLockCase kPlantedLocks[] = {
    {.name = "Link",
     .plant = [](const Appliance& box,
                 const std::string& lock) { std::filesystem::create_symlink(box.Path("/etc/victim"), lock); }},
    // Opened for writing, a FIFO would block every update.
    {.name = "Fifo",
     .plant = [](const Appliance&, const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
};

INSTANTIATE_TEST_SUITE_P(Lock, PlantedLockTest, testing::ValuesIn(kPlantedLocks),
                         [](const auto& info) { return std::string(info.param.name); });

// With /tmp read-only the lock cannot be made: that is what the run says,
// in the update log too, not that another update is running.
struct ReadOnlyTmpCase {
    const char* name;
    bool lockFolder;  // /tmp/lock is there
    const char* said;
};

void PrintTo(const ReadOnlyTmpCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyTmpTest : public testing::TestWithParam<ReadOnlyTmpCase> {};

TEST_P(ReadOnlyTmpTest, IsSaidAsItIs) {
    const ReadOnlyTmpCase& c = GetParam();
    Appliance box;
    std::string folder = box.MakePackage({"--version", "2.0.3.500"});
    if (!c.lockFolder) std::filesystem::remove_all(box.Path("/tmp/lock"));
    velq::test::ProcessRequest request;
    request.env = {{"VELQ_ROOT", box.Root()}};
    request.confineTo = box.Root();
    request.readOnly = box.Path("/tmp");
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", "echo > \"$0\"", box.Path("/tmp/probe")};
    if (velq::test::RunProcess(request).status == 0) GTEST_SKIP() << "no mount namespace here: /tmp stays writable";
    request.program = folder + "/updater";
    request.argv = {request.program};
    request.cwd = folder;

    auto run = velq::test::RunProcess(request);

    EXPECT_EQ(run.status, 14) << run.output;
    EXPECT_FALSE(Contains(run.output, "another update is running")) << run.output;
    const std::string said =
        std::string("The update did not start: ") + c.said + ": Read-only file system. Nothing was changed.";
    EXPECT_TRUE(Contains(run.output, said)) << run.output;
    EXPECT_TRUE(Contains(box.UpdateLog(), said)) << box.UpdateLog();
}

const ReadOnlyTmpCase kReadOnlyTmps[] = {
    {.name = "WithItsLockFolder", .lockFolder = true, .said = "cannot create /tmp/lock/velqupdate.lock"},
    {.name = "WithoutItsLockFolder", .lockFolder = false, .said = "cannot make the folder /tmp/lock"},
};

INSTANTIATE_TEST_SUITE_P(Lock, ReadOnlyTmpTest, testing::ValuesIn(kReadOnlyTmps),
                         [](const auto& info) { return std::string(info.param.name); });

// A lock that cannot be taken for another reason than another run: the run
// says what failed, in the update log too.
TEST(RunLockFailureTest, SaysWhatFailed) {
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500"});
    std::filesystem::remove_all(box.Path("/tmp/lock"));
    box.Write("/tmp/lock", "not a folder\n");

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 14) << run.output;
    EXPECT_FALSE(Contains(run.output, "another update is running")) << run.output;
    const std::string said =
        "The update did not start: /tmp/lock is not a folder: Not a directory. Nothing was changed.";
    EXPECT_TRUE(Contains(run.output, said)) << run.output;
    EXPECT_TRUE(Contains(box.UpdateLog(), said)) << box.UpdateLog();
}

// The message file is rewritten by reading what is there: a link planted
// at its path must not copy the file it names into /tmp.
TEST(MessageFileTest, LinkPlantedAtItIsNeitherReadNorFollowed) {
    Appliance box({"--board", "standard", "--version", "2.0.3.300"});
    box.MakePackage({"--version", "2.0.3.500"});
    ASSERT_EQ(::mkdir(box.Path("/initrd").c_str(), 0755), 0);
    box.Write("/sim/uptime", "301\n");
    box.Write("/etc/secret", "root:$1$secret$hash:0:0\n");
    std::filesystem::remove(box.Path("/tmp/update.message"));
    std::filesystem::create_symlink(box.Path("/etc/secret"), box.Path("/tmp/update.message"));

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 24) << run.output << box.Syslog();
    EXPECT_EQ(box.Read("/etc/secret"), "root:$1$secret$hash:0:0\n");
    EXPECT_FALSE(std::filesystem::is_symlink(box.Path("/tmp/update.message")));
    EXPECT_EQ(box.Read("/tmp/update.message"),
              "extramsg=\"To perform upgrade task, you have to REBOOT your Vaultbox first.\"\n");
}

// ---------------------------------------------------------------------------
// The steps around the flash phase that a run keeps.

// An empty MTU setting is no setting: nothing to lower, nothing to restore.
TEST(MtuTest, EmptySettingIsLikeAbsent) {
    Appliance box;
    box.Write("/etc.defaults/velqinfo.conf", box.Read("/etc.defaults/velqinfo.conf") + "supportMTU=\"yes\"\n");
    box.Write("/etc/velqinfo.conf", box.Read("/etc/velqinfo.conf") + "MTUValue=\"\"\n");
    box.MakePackage({"--version", "2.0.3.500"});

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Read("/var/log/ifconfig.calls"), "");
}

// A group update skips the analysis, so the driver buffer stays wanted:
// a jumbo MTU is lowered for it and the buffer is reserved and released.
TEST(GroupUpdateTest, LowersAJumboMtuAndReservesTheDriverBuffer) {
    Appliance box({"--board", "standard", "--version", "2.0.3.420", "--driver"});
    box.Write("/etc.defaults/velqinfo.conf", box.Read("/etc.defaults/velqinfo.conf") + "supportMTU=\"yes\"\n");
    box.Write("/etc/velqinfo.conf", box.Read("/etc/velqinfo.conf") + "MTUValue=\"9000\"\n");
    box.Write("/sim/eth0.mtu", "9000\n");
    box.MakePackage({"--version", "2.0.3.420"});

    auto run = box.RunUpdater({"-g"});

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Read("/var/log/ifconfig.calls"), "ifconfig eth0 mtu 1500\nifconfig eth0 mtu 9000\n");
    EXPECT_EQ(velq::test::SimCounter(box.Root(), "buffer-reserve"), 1);
    EXPECT_EQ(velq::test::SimCounter(box.Root(), "buffer-release"), 1);
}

TEST(UserArchiveTest, PackageWithoutItLogsNoMoveFailure) {
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500"});

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_FALSE(Contains(box.Syslog(), "hda1.tgz")) << box.Syslog();
    EXPECT_FALSE(Contains(box.Syslog(), "VelqUpgrade.tar.gz")) << box.Syslog();
    EXPECT_FALSE(Exists(box.Path("/volume1/VelqUpgrade.tar.gz")));
}

// An installed build that gets no driver buffer asks for a fresh boot, but
// not on a junior board, and not without /initrd.
struct RebootSkipCase {
    const char* name;
    std::vector<std::string> init;
    bool initrd;
};

void PrintTo(const RebootSkipCase& c, std::ostream* os) { *os << c.name; }

class RebootCheckSkippedTest : public testing::TestWithParam<RebootSkipCase> {};

TEST_P(RebootCheckSkippedTest, LongUptimeDoesNotRefuse) {
    const RebootSkipCase& c = GetParam();
    Appliance box(c.init);
    box.MakePackage({"--version", "2.0.3.500"});
    if (c.initrd) {
        ASSERT_EQ(::mkdir(box.Path("/initrd").c_str(), 0755), 0);
    }
    box.Write("/sim/uptime", "100000\n");

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Read("/tmp/update.message"), "");
}

const RebootSkipCase kRebootSkipCases[] = {
    {.name = "JuniorBoard", .init = {"--board", "junior", "--version", "2.0.3.300"}, .initrd = true},
    {.name = "NoInitrd", .init = {"--board", "standard", "--version", "2.0.3.300"}, .initrd = false},
};

INSTANTIATE_TEST_SUITE_P(Boards, RebootCheckSkippedTest, testing::ValuesIn(kRebootSkipCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
