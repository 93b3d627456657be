// Whole runs of the `updater` program on fresh simulated appliances: the
// exit status, the final progress record, the update log, and what the flash
// and the settings hold afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/file_faults.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Contains;
using velq::test::FailureLine;
using velq::test::ProgressRecord;
using velq::test::ReadFile;
using velq::test::ServiceActions;

constexpr uint32_t kEraseBlock = 0x10000;
constexpr char kPackage[] = "/volume1/upd@te";

// Settings the migration of an installed build 420 changes.
void WriteOldSettings(const Appliance& box) {
    std::string info = box.Read("/etc/velqinfo.conf");
    box.Write("/etc/velqinfo.conf", info + "ftplowport=\"55536\"\nftphighport=\"65535\"\n");
    box.Write("/etc/crontab", "0 3 * * * root /usr/velq/pgsql/bin/vacuumdb -a\n30 2 * * * root /bin/true\n");
    box.Write("/usr/velq/etc/manutil.conf", "old=1\n");
    box.Write("/etc/rsyncd.conf", "uid = root\nlock file = /var/run/rsyncd.lock\n");
    box.Write("/etc/rsyncd.secrets", "backup:secret\n");
}

// The box the updater runs in: a path it failed to map fails loudly.
TEST(UpdateBoxTest, OnlyTheApplianceIsWritable) {
    Appliance box;
    velq::test::TempDir outside;
    velq::test::ProcessRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", "touch \"$1\"/inside && touch \"$2\"/outside", "sh", box.Root(), outside.Path()};
    request.confineTo = box.Root();

    auto run = velq::test::RunProcess(request);

    EXPECT_TRUE(velq::test::Exists(box.Path("/inside")));
    if (run.status == 0) GTEST_SKIP() << "mount namespaces are not permitted here: runs are not confined";
    EXPECT_FALSE(velq::test::Exists(outside.File("outside")));
    EXPECT_TRUE(Contains(run.output, "Read-only file system")) << run.output;
}

TEST(UpdateRunTest, InstallsTheImagesAndShiftsThePartitionsAfterAGrownKernel) {
    Appliance box;
    WriteOldSettings(box);
    std::string folder = box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1", "--hda1"});
    auto before = box.Directory();
    const FIS_ENTRY* oldKernel = box.Entry(before, "zImage");
    const FIS_ENTRY* oldRamdisk = box.Entry(before, "rd.gz");
    const FIS_ENTRY* oldLibs = box.Entry(before, "AllLib.tgz");
    ASSERT_TRUE(oldKernel && oldRamdisk && oldLibs);

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    std::string log = box.UpdateLog();
    EXPECT_TRUE(Contains(log, "\tStart of the update...\n")) << log;
    EXPECT_TRUE(Contains(log, "\tUpgrade from version 2.0.3.420 to version 2.0.3.500\n")) << log;
    EXPECT_TRUE(Contains(log, "\tCongratulation!! The update has been completed!!\n")) << log;
    EXPECT_FALSE(Contains(log, "Failed to accomplish")) << log;

    // The kernel took one block from the ramdisk, which starts one block
    // later; the partitions after it keep their place.
    auto after = box.Directory();
    const FIS_ENTRY* kernel = box.Entry(after, "zImage");
    const FIS_ENTRY* ramdisk = box.Entry(after, "rd.gz");
    const FIS_ENTRY* libs = box.Entry(after, "AllLib.tgz");
    ASSERT_TRUE(kernel && ramdisk && libs);
    std::string kernelImage = ReadFile(folder + "/zImage");
    std::string ramdiskImage = ReadFile(folder + "/rd.bin");
    EXPECT_EQ(kernel->ulFlashBase, oldKernel->ulFlashBase);
    EXPECT_EQ(kernel->ulSize, oldKernel->ulSize + kEraseBlock);
    EXPECT_EQ(kernel->ulDataLength, kernelImage.size());
    EXPECT_EQ(ramdisk->ulFlashBase, oldRamdisk->ulFlashBase + kEraseBlock);
    EXPECT_EQ(ramdisk->ulSize, oldRamdisk->ulSize - kEraseBlock);
    EXPECT_EQ(ramdisk->ulDataLength, ramdiskImage.size());
    EXPECT_EQ(libs->ulFlashBase, oldLibs->ulFlashBase);
    EXPECT_EQ(libs->ulSize, oldLibs->ulSize);

    std::string chip = box.Chip();
    uint32_t base = box.Entry(after, "RedBoot")->ulFlashBase;
    // Compared as truth values: a diff of megabytes would take minutes.
    EXPECT_TRUE(chip.substr(kernel->ulFlashBase - base, kernelImage.size()) == kernelImage);
    EXPECT_TRUE(chip.substr(ramdisk->ulFlashBase - base, ramdiskImage.size()) == ramdiskImage);
    EXPECT_TRUE(chip.substr(libs->ulFlashBase - base, libs->ulDataLength) == ReadFile(folder + "/AllLib.tgz"));
    EXPECT_EQ(box.FlashFindings(), "");

    // Clean-up: the backup is gone, the user archive moved to the volume.
    EXPECT_FALSE(velq::test::Exists(folder + "/b@ckup"));
    EXPECT_FALSE(velq::test::Exists(folder + "/hda1.tgz"));
    EXPECT_TRUE(velq::test::Exists(box.Path("/volume1/VelqUpgrade.tar.gz")));

    // The services stay stopped after a successful run (the database server
    // alone is started, for the photo tables).
    std::string calls = box.ServiceCalls();
    EXPECT_GT(ServiceActions(calls, "stop"), 0) << calls;
    EXPECT_EQ(ServiceActions(calls, "start"), 1) << calls;
    EXPECT_TRUE(Contains(calls, "S20pgsql.sh start\n")) << calls;

    // The migration of build 420.
    std::string info = box.Read("/etc/velqinfo.conf");
    EXPECT_TRUE(Contains(info, "ftphighport=\"56559\"")) << info;
    EXPECT_EQ(box.Read("/etc/crontab"), "30 2 * * * root /bin/true\n");
    EXPECT_FALSE(velq::test::Exists(box.Path("/usr/velq/etc/manutil.conf")));
    EXPECT_TRUE(Contains(box.Read("/etc/rsyncd.conf"), "lock file = /var/run/rsyncd.lock\nuse chroot = no\n"));
    struct stat st {};
    ASSERT_EQ(::stat(box.Path("/etc/rsyncd.secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_gid, 25u);
}

TEST(UpdateRunTest, AFailedWriteRestoresTheFlashByteForByteAndStartsTheServices) {
    Appliance box;
    WriteOldSettings(box);
    std::string folder = box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1"});
    // rd.gz is written after the kernel grew into its first block.
    for (const char* nth : {"1", "2", "3"}) {
        ASSERT_EQ(box.Sim("fault", {"fail", "erase", "/dev/mtd2", nth, "EIO"}).status, 0);
    }
    std::string chipBefore = box.Chip();

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 20) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'P', -20}));
    std::string log = box.UpdateLog();
    EXPECT_TRUE(Contains(log, "\t" + FailureLine(20) + "\n")) << log;
    EXPECT_FALSE(Contains(log, "Congratulation")) << log;
    std::string syslog = box.Syslog();
    EXPECT_TRUE(Contains(syslog, "fail to patch new binaries!!")) << syslog;
    EXPECT_FALSE(Contains(syslog, "UPDTRollBack() fail")) << syslog;

    EXPECT_TRUE(box.Chip() == chipBefore) << "the flash differs from before the update";
    EXPECT_EQ(box.FlashFindings(), "");
    EXPECT_FALSE(velq::test::Exists(folder + "/b@ckup"));

    std::string calls = box.ServiceCalls();
    EXPECT_GT(ServiceActions(calls, "stop"), 0) << calls;
    EXPECT_GT(ServiceActions(calls, "start"), 0) << calls;
    // The configuration migration never ran.
    EXPECT_TRUE(Contains(box.Read("/etc/crontab"), "vacuumdb")) << box.Read("/etc/crontab");
    EXPECT_TRUE(velq::test::Exists(box.Path("/usr/velq/etc/manutil.conf")));
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> package;  // velq-sim package options
    std::string argv0;                 // appliance path; empty: the package's updater
    int status;
    const char* syslog;  // a line the refusal logs
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedRunTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRunTest, EndsBeforeTheFlashWithItsStatus) {
    const RefusedCase& c = GetParam();
    Appliance box;
    box.MakePackage(c.package);
    std::string chipBefore = box.Chip();
    std::string settingsBefore = box.Read("/etc/velqinfo.conf");

    auto run = c.argv0.empty() ? box.RunUpdater() : box.RunUpdater({}, kPackage, box.Path(c.argv0));

    EXPECT_EQ(run.status, c.status) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'A', -c.status}));
    std::string log = box.UpdateLog();
    EXPECT_TRUE(Contains(log, "\tStart of the update...\n")) << log;
    EXPECT_TRUE(Contains(log, "\t" + FailureLine(c.status) + "\n")) << log;
    EXPECT_FALSE(Contains(log, "Upgrade from version")) << log;
    EXPECT_TRUE(Contains(box.Syslog(), c.syslog)) << box.Syslog();
    EXPECT_TRUE(box.Chip() == chipBefore) << "the flash was changed";
    EXPECT_EQ(box.Read("/etc/velqinfo.conf"), settingsBefore);
    EXPECT_EQ(ServiceActions(box.ServiceCalls(), "stop"), 0) << box.ServiceCalls();
}

const RefusedCase kRefusedCases[] = {
    {.name = "PackageFolderMissing",
     .package = {},
     .argv0 = "/volume1/no such folder/updater",
     .status = 3,
     .syslog = "fail to chdir, errno = 2"},
    {.name = "ProgramPathLongerThan255",
     .package = {},
     .argv0 = "/volume1/" + std::string(250, 'p') + "/updater",
     .status = 3,
     .syslog = "the program path is"},
    {.name = "SameBuildAsInstalled",
     .package = {"--version", "2.0.3.420"},
     .argv0 = "",
     .status = 10,
     .syslog = "orgBuildNumber = 420, newBuildNumber=420"},
    {.name = "OtherModel",
     .package = {"--version", "2.0.3.500", "--model", "bramcor_ixp420_1hd"},
     .argv0 = "",
     .status = 12,
     .syslog = "szOrgCompany = [velquard_powerpc_240k+_1hd], szNewCompany=[bramcor_ixp420_1hd]"},
};

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedRunTest, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StoppedCase {
    const char* name;
    std::vector<std::string> fault;  // velq-sim fault arguments
    int status;
    char phase;  // of the final progress record
    const char* syslog;
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class EndsAfterTheServiceStopTest : public testing::TestWithParam<StoppedCase> {};

// Refusals after the services were stopped start them again and leave the
// flash as it was.
TEST_P(EndsAfterTheServiceStopTest, StartsTheServicesAgain) {
    const StoppedCase& c = GetParam();
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500"});
    ASSERT_EQ(box.Sim("fault", c.fault).status, 0);
    std::string chipBefore = box.Chip();

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, c.status) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{c.phase, -c.status}));
    EXPECT_TRUE(Contains(box.UpdateLog(), "\t" + FailureLine(c.status) + "\n")) << box.UpdateLog();
    EXPECT_TRUE(Contains(box.Syslog(), c.syslog)) << box.Syslog();
    EXPECT_GT(ServiceActions(box.ServiceCalls(), "stop"), 0) << box.ServiceCalls();
    EXPECT_GT(ServiceActions(box.ServiceCalls(), "start"), 0) << box.ServiceCalls();
    EXPECT_TRUE(box.Chip() == chipBefore) << "the flash was changed";
}

const StoppedCase kStoppedCases[] = {
    {.name = "DriverBufferRefused",
     .fault = {"buffer", "errno", "ENOMEM"},
     .status = 23,
     .phase = 'A',
     .syslog = "fail to malloc mtd driver buffer, error = 12"},
    // The flash type call says M-Systems, but the flash answers no disk
    // request: the partitions cannot be read.
    {.name = "MSystemsFlashTypeOnRedBootFlash",
     .fault = {"flashtype", "0x1"},
     .status = 18,
     .phase = 'P',
     .syslog = "fail to get partition information, errno = 25"},
};

INSTANTIATE_TEST_SUITE_P(Statuses, EndsAfterTheServiceStopTest, testing::ValuesIn(kStoppedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MtuCase {
    const char* name;
    bool failWrite;
    int status;
    const char* eth = nullptr;  // the driver's answers (sim/eth0.conf); none: a gigabit link
    const char* ifconfig = "ifconfig eth0 mtu 1500\nifconfig eth0 mtu 9000\n";
};

void PrintTo(const MtuCase& c, std::ostream* os) { *os << c.name; }

class JumboMtuTest : public testing::TestWithParam<MtuCase> {};

// A jumbo MTU is brought to 1500 for the flash driver's buffer and set
// back at the end, whether the update succeeded or not, and whatever the
// lowering returned: it reports a link it cannot read after it stored 1500.
TEST_P(JumboMtuTest, IsLoweredForTheRunAndRestored) {
    const MtuCase& c = GetParam();
    Appliance box;
    box.Write("/etc.defaults/velqinfo.conf", box.Read("/etc.defaults/velqinfo.conf") + "supportMTU=\"YES\"\n");
    box.Write("/etc/velqinfo.conf", box.Read("/etc/velqinfo.conf") + "MTUValue=\"9000\"\n");
    box.Write("/sim/eth0.mtu", "9000\n");
    if (c.eth != nullptr) box.Write("/sim/eth0.conf", c.eth);
    box.MakePackage({"--version", "2.0.3.500"});
    if (c.failWrite) {
        for (const char* nth : {"1", "2", "3"}) {
            ASSERT_EQ(box.Sim("fault", {"fail", "erase", "/dev/mtd1", nth}).status, 0);
        }
    }

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, c.status) << run.output << box.Syslog();
    EXPECT_EQ(box.Read("/var/log/ifconfig.calls"), c.ifconfig);
    EXPECT_EQ(box.Read("/sim/eth0.mtu"), "9000\n");
    EXPECT_TRUE(Contains(box.Read("/etc/velqinfo.conf"), "MTUValue=\"9000\"\n")) << box.Read("/etc/velqinfo.conf");
}

const MtuCase kMtuCases[] = {
    {.name = "Success", .failWrite = false, .status = 0},
    {.name = "RolledBack", .failWrite = true, .status = 20},
    // Not gigabit as far as the run can tell: stored, never applied.
    {.name = "SpeedUnknown", .failWrite = false, .status = 0, .eth = "speed 65535\n", .ifconfig = ""},
    {.name = "MtuQueryFails", .failWrite = false, .status = 0, .eth = "mtu errno:EIO\n", .ifconfig = ""},
    {.name = "SpeedUnknownRolledBack", .failWrite = true, .status = 20, .eth = "speed 65535\n", .ifconfig = ""},
};

INSTANTIATE_TEST_SUITE_P(Runs, JumboMtuTest, testing::ValuesIn(kMtuCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RebootCase {
    const char* name;
    const char* uptime;  // content of the simulated uptime
    int status;
};

void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.name; }

class RebootCheckTest : public testing::TestWithParam<RebootCase> {};

// An installed build 300 asks for no driver buffer but for a fresh boot:
// with /initrd present, more than 300 seconds of uptime refuse the update.
TEST_P(RebootCheckTest, UptimeDecides) {
    const RebootCase& c = GetParam();
    Appliance box({"--board", "standard", "--version", "2.0.3.300"});
    box.MakePackage({"--version", "2.0.3.500"});
    ASSERT_EQ(::mkdir(box.Path("/initrd").c_str(), 0755), 0);
    box.Write("/sim/uptime", std::string(c.uptime) + "\n");
    std::string chipBefore = box.Chip();

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, c.status) << run.output << box.Syslog();
    std::string message = box.Read("/tmp/update.message");
    std::string reboot = "extramsg=\"To perform upgrade task, you have to REBOOT your Vaultbox first.\"\n";
    // No driver buffer is reserved, so none is released either.
    EXPECT_FALSE(Contains(box.Syslog(), "mtd driver buffer")) << box.Syslog();
    if (c.status == 24) {
        EXPECT_EQ(box.Progress(), (ProgressRecord{'A', -24}));
        EXPECT_EQ(message, reboot);
        EXPECT_TRUE(Contains(box.UpdateLog(), FailureLine(24)));
        EXPECT_TRUE(box.Chip() == chipBefore) << "the flash was changed";
        EXPECT_GT(ServiceActions(box.ServiceCalls(), "start"), 0) << box.ServiceCalls();
    } else {
        EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
        EXPECT_EQ(message, "");
        EXPECT_EQ(box.FlashFindings(), "");
    }
}

const RebootCase kRebootCases[] = {
    {.name = "FiveMinutes", .uptime = "300", .status = 0},
    {.name = "OneSecondMore", .uptime = "301", .status = 24},
    {.name = "UptimeUnknown", .uptime = "fail", .status = 24},
};

INSTANTIATE_TEST_SUITE_P(Uptime, RebootCheckTest, testing::ValuesIn(kRebootCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OptionCase {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* output;  // on standard output and error
    const char* syslog;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTest : public testing::TestWithParam<OptionCase> {};

// The options are read after the first record and log line, and a run they
// end leaves the flash and the services alone.
TEST_P(OptionTest, EndsAtTheOption) {
    const OptionCase& c = GetParam();
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500"});
    std::string chipBefore = box.Chip();

    auto run = box.RunUpdater(c.options);

    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(Contains(run.output, c.output)) << run.output;
    EXPECT_TRUE(Contains(box.Syslog(), c.syslog)) << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'A', 0}));
    EXPECT_TRUE(Contains(box.UpdateLog(), "\tStart of the update...\n"));
    EXPECT_FALSE(Contains(box.UpdateLog(), "Failed to accomplish"));
    EXPECT_EQ(box.ServiceCalls(), "");
    EXPECT_TRUE(box.Chip() == chipBefore);
}

const OptionCase kOptionCases[] = {
    {.name = "Help",
     .options = {"-h"},
     .status = 0,
     .output = "updater [-h][-g][-v vol]\n -g: for group update\n"
               " -v: specify an avaible volume for upgrade task.\n",
     .syslog = "Start of the updater..."},
    {.name = "HelpAfterGroup",
     .options = {"-g", "-h"},
     .status = 0,
     .output = " -g: for group update\n",
     .syslog = "Start of the updater..."},
    {.name = "VolumeWithoutValue",
     .options = {"-v"},
     .status = 255,
     .output = "",
     .syslog = "updater: invalid option [?]"},
    {.name = "UnknownOption", .options = {"-x"}, .status = 255, .output = "", .syslog = "updater: invalid option [?]"},
};

INSTANTIATE_TEST_SUITE_P(Options, OptionTest, testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An appliance of build 220 predates anonymous FTP's fixed accounts, and its
// owner made a user and a group named ftp: the update renames both aside,
// records the renames, puts the fixed lines first and finishes.
TEST(UpdateRunTest, OldBuildGetsTheFtpAccountsAndTheOwnersFtpIsRenamedAside) {
    Appliance box({"--board", "standard", "--version", "2.0.3.220"});
    WriteOldSettings(box);
    box.Write("/writeable/configs/network.conf", "hostname=\"velq\"\n");
    box.Write("/writeable/logs/install.log", "installed\n");
    box.Write("/etc/passwd", box.Read("/etc/passwd") + "ftp:x:1030:100:Our FTP drop:/:/bin/csh\n");
    box.Write("/etc/shadow", box.Read("/etc/shadow") + "ftp:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:14000:0:99999:7:::\n");
    box.Write("/etc/group", box.Read("/etc/group") + "ftp:x:1025:nobody,ftp,nobody\n");
    box.MakePackage({"--version", "2.0.3.500"});

    auto run = box.RunUpdater();

    ASSERT_EQ(run.status, 0) << run.output << box.Syslog();
    std::string group = box.Read("/etc/group");
    EXPECT_EQ(group.rfind("ftp:x:21:nobody,ftp,nobody\n", 0), 0u) << group;
    EXPECT_TRUE(Contains(group, "\nftp1:x:1025:nobody,ftp1,nobody\n")) << group;
    std::string passwd = box.Read("/etc/passwd");
    EXPECT_EQ(passwd.rfind("ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n"
                           "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n",
                           0),
              0u)
        << passwd;
    EXPECT_TRUE(Contains(passwd, "\nftp1:x:1030:100:Our FTP drop:/:/bin/csh\n")) << passwd;
    std::string shadow = box.Read("/etc/shadow");
    EXPECT_EQ(shadow.rfind("ftp:*:10933:0:99999:7:::\nanonymous:*:10933:0:99999:7:::\n", 0), 0u) << shadow;
    auto events = box.Sim("events");
    EXPECT_TRUE(Contains(events.output, "Group [ftp] was renamed to [ftp1].")) << events.output;
    EXPECT_TRUE(Contains(events.output, "User [ftp] was renamed to [ftp1].")) << events.output;
}

// An appliance as velq-sim makes it is one as shipped: a clean update of it
// logs no failure, neither in the system log nor in the event log, also
// with the network backup service on (which stops the SSH server with its
// own) and on an old build (whose empty /writeable folders have nothing to
// save).
struct CleanCase {
    const char* name;
    std::vector<std::string> init;  // velq-sim init options
    const char* settings;           // added to /etc/velqinfo.conf
    const char* event = nullptr;    // an event the run records
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class CleanRunTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanRunTest, LogsNoFailure) {
    const CleanCase& c = GetParam();
    Appliance box(c.init);
    box.Write("/etc/velqinfo.conf", box.Read("/etc/velqinfo.conf") + c.settings);
    box.MakePackage({"--version", "2.0.3.500"});

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    std::istringstream syslog(box.Syslog());
    for (std::string line; std::getline(syslog, line);) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_FALSE(Contains(lower, "fail") || Contains(lower, "error")) << line;
    }
    auto events = box.Sim("events");
    EXPECT_FALSE(Contains(events.output, "failed")) << events.output;
    if (c.event != nullptr) {
        EXPECT_TRUE(Contains(events.output, c.event)) << events.output;
    }
    // The migration did its part of the shipped files.
    EXPECT_FALSE(Contains(box.Read("/etc/crontab"), "vacuumdb")) << box.Read("/etc/crontab");
    EXPECT_FALSE(Contains(box.Read("/etc/crontab"), "/var/log/*.html")) << box.Read("/etc/crontab");
}

const CleanCase kCleanCases[] = {
    // A board of this build has the driver's buffer call.
    {.name = "Build420", .init = {"--board", "standard", "--version", "2.0.3.420", "--driver"}, .settings = ""},
    {.name = "Build420NetworkBackupOn",
     .init = {"--board", "standard", "--version", "2.0.3.420", "--driver"},
     .settings = "runnetbkp=\"yes\"\n",
     .event = "Network backup service stopped."},
    {.name = "Build220", .init = {"--board", "standard", "--version", "2.0.3.220"}, .settings = ""},
};

INSTANTIATE_TEST_SUITE_P(Appliances, CleanRunTest, testing::ValuesIn(kCleanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An update from build 220: its FTP step adds lines to the password files
// and the rename of the owner's ftp aside rewrites them; each keeps who may
// read it, whatever umask the updater was started with (the hashes stay
// root's, the lists stay readable for the programs that look users up).
class OldBuildModeTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(OldBuildModeTest, PasswordFilesKeepTheirModes) {
    Appliance box({"--board", "standard", "--version", "2.0.3.220"});
    WriteOldSettings(box);
    box.Write("/writeable/configs/network.conf", "hostname=\"velq\"\n");
    box.Write("/writeable/logs/install.log", "installed\n");
    box.Write("/etc/passwd", box.Read("/etc/passwd") + "ftp:x:1030:100:Our FTP drop:/:/bin/csh\n");
    box.Write("/etc/shadow", box.Read("/etc/shadow") + "ftp:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:14000:0:99999:7:::\n");
    box.MakePackage({"--version", "2.0.3.500"});
    const std::pair<const char*, mode_t> modes[] = {{"/etc/passwd", 0644},
                                                    {"/etc/shadow", 0600},
                                                    {"/etc/group", 0644},
                                                    {"/etc/mail", 0600},
                                                    {"/usr/velq/etc/private/smbpasswd", 0600}};
    for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod(box.Path(path).c_str(), mode), 0);

    velq::test::ProcessResult run;
    {
        velq::test::ScopedUmask umask(GetParam());
        run = box.RunUpdater();
    }

    ASSERT_EQ(run.status, 0) << run.output << box.Syslog();
    ASSERT_EQ(box.Read("/etc/shadow").rfind("ftp:*:", 0), 0u) << box.Read("/etc/shadow");
    for (const auto& [path, mode] : modes) EXPECT_EQ(velq::test::FileMode(box.Path(path)), mode) << path;
}

INSTANTIATE_TEST_SUITE_P(Umasks, OldBuildModeTest, testing::Values(022, 077), [](const auto& info) {
    return "Umask0" + std::to_string(info.param >> 3 & 7) + std::to_string(info.param & 7);
});

// A group update skips the analysis (a package of the installed build is
// taken), the service stop and the backup, and still writes the flash.
TEST(UpdateRunTest, GroupUpdateWritesWithoutAnalysisServicesOrBackup) {
    Appliance box;
    std::string folder = box.MakePackage({"--version", "2.0.3.420", "--grow", "zImage=1"});

    auto run = box.RunUpdater({"-g"});

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    EXPECT_FALSE(Contains(box.UpdateLog(), "Upgrade from version"));
    EXPECT_TRUE(Contains(box.UpdateLog(), "Congratulation!!"));
    EXPECT_EQ(box.ServiceCalls(), "");
    EXPECT_FALSE(Contains(box.Syslog(), "command=[")) << "a partition was backed up";
    auto after = box.Directory();
    const FIS_ENTRY* kernel = box.Entry(after, "zImage");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->ulDataLength, ReadFile(folder + "/zImage").size());
    EXPECT_EQ(box.FlashFindings(), "");
}

TEST(UpdateRunTest, JuniorBoardUsesItsSixPartitionTables) {
    Appliance box({"--board", "junior", "--version", "2.0.3.420"});
    std::string folder = box.MakePackage({"--version", "2.0.3.500"});

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    EXPECT_TRUE(Contains(box.Syslog(), "This is junior, gszDevMtdPartition=[/dev/mtd5]")) << box.Syslog();
    auto after = box.Directory();
    std::string chip = box.Chip();
    uint32_t base = 0xFFFFFFFFu;
    for (const auto& entry : after) base = std::min(base, entry.ulFlashBase);
    for (const auto& [partition, image] :
         {std::pair{"zImage", "zImage"}, std::pair{"rd.gz", "rd.bin"}, std::pair{"vendor", "vendor"}}) {
        const FIS_ENTRY* entry = box.Entry(after, partition);
        ASSERT_NE(entry, nullptr);
        std::string bytes = ReadFile(folder + "/" + image);
        EXPECT_TRUE(chip.substr(entry->ulFlashBase - base, bytes.size()) == bytes) << partition;
    }
    EXPECT_EQ(box.FlashFindings(), "");
}

// Command lines are built in 256 bytes: a package folder path of 220
// characters makes the move of the user archive and the removal of the
// backup too long, and neither is run cut short. (A group update: the backup
// would not fit either.)
TEST(UpdateRunTest, CommandLinesThatDoNotFitAreNotRun) {
    Appliance box;
    std::string folderPath = "/volume1/" + std::string(180, 'x');
    std::string folder = box.MakePackage({"--version", "2.0.3.500", "--hda1"}, folderPath);

    auto run = box.RunUpdater({"-g"}, folderPath);

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    std::string syslog = box.Syslog();
    EXPECT_TRUE(Contains(syslog, "does not fit 256 bytes")) << syslog;
    EXPECT_TRUE(Contains(syslog, "/hda1.tgz to /volume1/VelqUpgrade.tar.gz fail.")) << syslog;
    EXPECT_FALSE(Contains(syslog, "szCmd=[")) << syslog;
    EXPECT_TRUE(velq::test::Exists(folder + "/hda1.tgz"));
    EXPECT_FALSE(velq::test::Exists(box.Path("/volume1/VelqUpgrade.tar.gz")));
    EXPECT_EQ(box.FlashFindings(), "");
}

struct FolderCase {
    const char* name;
    std::string volume;  // -v value; empty: none
    std::string folder;  // where the package lies
    bool bareProgram;    // argv[0] is "updater": the folder comes from the volume
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class PackageFolderTest : public testing::TestWithParam<FolderCase> {};

// Paths with blanks and shell characters reach every command line quoted:
// the backup, the write, the move of the user archive and the removal of
// the backup all work, and nothing in a path is run.
TEST_P(PackageFolderTest, WholeUpdateFromTheFolder) {
    const FolderCase& c = GetParam();
    Appliance box;
    std::string volume = c.volume.empty() ? "/volume1" : c.volume.substr(0, 31);
    ASSERT_EQ(::mkdir(box.Path(volume).c_str(), 0755) == 0 || errno == EEXIST, true);
    std::string folder = box.MakePackage({"--version", "2.0.3.500", "--hda1"}, c.folder);
    std::vector<std::string> options;
    if (!c.volume.empty()) options = {"-v", c.volume};

    auto run = box.RunUpdater(options, c.folder, c.bareProgram ? std::optional<std::string>("updater") : std::nullopt);

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    EXPECT_TRUE(Contains(box.Syslog(), "szCmd=[")) << box.Syslog();
    EXPECT_FALSE(velq::test::Exists(folder + "/b@ckup"));
    EXPECT_FALSE(velq::test::Exists(folder + "/hda1.tgz"));
    EXPECT_TRUE(velq::test::Exists(box.Path(volume + "/VelqUpgrade.tar.gz")));
    for (const char* injected : {"INJECTED", "I"}) {
        EXPECT_FALSE(velq::test::Exists(folder + "/" + injected));
        EXPECT_FALSE(velq::test::Exists(box.Path("/") + injected));
        EXPECT_FALSE(velq::test::Exists(box.Path(volume + "/") + injected));
    }
    EXPECT_EQ(box.FlashFindings(), "");
}

const FolderCase kFolderCases[] = {
    {.name = "DefaultFolderOfTheVolume", .volume = "", .folder = "/volume1/upd@te", .bareProgram = true},
    {.name = "VolumeOption", .volume = "/volume2", .folder = "/volume2/upd@te", .bareProgram = true},
    {.name = "VolumeCutTo31Characters",
     .volume = "/volume1/abcdefghijklmnopqrstuvwxyz",
     .folder = "/volume1/abcdefghijklmnopqrstuv/upd@te",
     .bareProgram = true},
    {.name = "VolumeWithBlanksAndShellCharacters",
     .volume = "/vol 'q' $(touch INJECTED)",
     .folder = "/vol 'q' $(touch INJECTED)/upd@te",
     .bareProgram = true},
    {.name = "FolderWithBlanksAndShellCharacters",
     .volume = "",
     // Short: under the simulation root every command holds the root's
     // path too, and the backup's command must still fit 256 bytes.
     .folder = "/volume1/p q;'$(touch I)",
     .bareProgram = false},
};

INSTANTIATE_TEST_SUITE_P(Folders, PackageFolderTest, testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The classes of the map's partition group of one device.
std::vector<std::string> MapClasses(const std::string& svg, int device) {
    std::string marker = "data-device=\"" + std::to_string(device) + "\"";
    for (size_t at = svg.find("<g class=\"partition"); at != std::string::npos;
         at = svg.find("<g class=\"partition", at + 1)) {
        size_t end = svg.find('>', at);
        std::string tag = svg.substr(at, end - at);
        if (tag.find(marker) == std::string::npos) continue;
        size_t from = tag.find('"') + 1;
        std::string classes = tag.substr(from, tag.find('"', from) - from);
        std::vector<std::string> words;
        for (size_t i = 0; i < classes.size();) {
            size_t blank = classes.find(' ', i);
            if (blank == std::string::npos) blank = classes.size();
            words.push_back(classes.substr(i, blank - i));
            i = blank + 1;
        }
        return words;
    }
    return {};
}

bool Has(const std::vector<std::string>& words, const char* word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// The map after a run shows what the run did, from the simulator's own log of
// it: the grown kernel resized and written, the ramdisk moved behind it, the
// partitions after them untouched.
TEST(UpdateRunTest, TheMapAfterARunShowsWhatItMovedResizedAndWrote) {
    Appliance box;
    WriteOldSettings(box);
    box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=1", "--images", "zImage,rd.bin"});
    auto run = box.RunUpdater();
    ASSERT_EQ(run.status, 0) << run.output << box.Syslog();

    auto map = box.Sim("map", {"-o", box.Path("/flash.svg")});
    ASSERT_EQ(map.status, 0) << map.output;
    std::string svg = ReadFile(box.Path("/flash.svg"));
    auto kernel = MapClasses(svg, 1), ramdisk = MapClasses(svg, 2), libs = MapClasses(svg, 3);
    EXPECT_TRUE(Has(kernel, "resized") && Has(kernel, "written") && !Has(kernel, "moved")) << svg;
    EXPECT_TRUE(Has(ramdisk, "moved") && Has(ramdisk, "resized") && Has(ramdisk, "written")) << svg;
    EXPECT_FALSE(libs.empty());
    EXPECT_FALSE(Has(libs, "moved") || Has(libs, "resized") || Has(libs, "written")) << svg;
    EXPECT_FALSE(Has(kernel, "finding") || Has(ramdisk, "finding")) << "the flash is sound";
}
