// Update runs that end in each of the program's statuses, the directory
// repair of the junior board, group updates, and bad input in the package
// and in the flash: one fresh simulated appliance per case, the real
// program, and what the run left in the flash, the settings and the logs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/appliance.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Contains;
using velq::test::EncodedEntry;
using velq::test::Exists;
using velq::test::FailedLogLine;
using velq::test::PatchFlash;
using velq::test::ProgressRecord;
using velq::test::ReadFile;
using velq::test::Region;
using velq::test::ServiceActions;

// The package folder inside the appliance; the runs put their backup in its b@ckup subfolder,
// which the tests look for on the host through box.Path.
constexpr char kPackage[] = "/volume1/upd@te";
// Each FIS directory entry takes 256 bytes, so entry n starts at kDirectoryAddress + n * 256:
// entry 6 at 0xFFFF0600, entry 8 at 0xFFFF0800.
constexpr uint32_t kEntrySize = 256;
// The FIS Directory partition, at the same place on both boards.
constexpr uint32_t kDirectoryAddress = 0xFFFF0000;
// One 64 KiB block: the bad-directory cases copy exactly this span out of the chip image, damage
// it and write it back in place.
constexpr uint32_t kDirectorySize = 0x10000;
// Flash address of the first byte of the standard board's chip image: a flash address minus this
// is its offset into Chip(), e.g. the directory at 0xFFFF0000 - 0xFF800000 = 0x7F0000.
constexpr uint32_t kStandardBase = 0xFF800000;
const std::vector<std::string> kStandard420{"--board", "standard", "--version", "2.0.3.420"};
// The junior board with this model and build 284 is the combination whose directory the run
// replaces with the repair table, as DirectoryRepairTest shows.
const std::vector<std::string> kJunior284{"--board",   "junior",   "--model", "velquard_powerpc_240k+_1hd",
                                          "--version", "2.0.3.284"};

// The key=value file with one key's line replaced (value nullopt: removed).
void SetKey(const Appliance& box, std::string_view path, const std::string& key, std::optional<std::string> value) {
    // Reads the whole file and builds the new text in `out`, line by line.
    std::string text = box.Read(path), out;
    // `end` is set at the top of each pass before use; stepping to end + 1 skips the newline. A
    // last line without a newline gets end = size, so `at` becomes size + 1 and the loop stops; an
    // empty file runs no pass.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // The prefix includes "=", so "buildnumber" never matches a key such as "buildnumberx";
        // every line of the key is dropped, duplicates included. Each kept line gets a newline,
        // even a last line that had none.
        if (!line.starts_with(key + "=")) out += line + "\n";
    }
    // The new line goes at the end, its value quoted: an empty string writes key="", which the
    // cases tell apart from a removed key (InstalledBuildNumberEmpty and
    // InstalledBuildNumberMissing end on different syslog lines).
    if (value) out += key + "=\"" + *value + "\"\n";
    // The file is rewritten whole with the kept lines and the new one.
    box.Write(path, out);
}

// An appliance path: box.Write and box.Read take it as it is, and box.Path turns it into the host
// path.
std::string PackagePath(std::string_view file) { return std::string(kPackage) + "/" + std::string(file); }

// Flash state compared whole, by truth value: a diff of megabytes helps no one.
void ExpectSameChip(const std::string& after, const std::string& before) {
    // Comparing inside EXPECT_TRUE prints only the message on failure, never the two images.
    EXPECT_TRUE(after == before) << "the flash differs from before the run";
}

// ---------------------------------------------------------------------------
// Runs that end before anything is written.

struct EndCase {
    // The test's name suffix, given by the instantiation below, and what PrintTo shows.
    const char* name;
    // Arguments of the Appliance constructor: board, installed version and, for the junior cases,
    // the model.
    std::vector<std::string> init = kStandard420;
    // Arguments of MakePackage; the cases that damage the package do it in `setup` after it is
    // made.
    std::vector<std::string> package = {"--version", "2.0.3.500"};
    // Runs after the package is made and before the state is recorded; empty for the cases that
    // only change the package's arguments.
    std::function<void(const Appliance&)> setup = {};
    // Exit status of the run; the progress record and the logs must carry it too.
    int status;
    // Letter the progress record must show; 'A' for cases that end before the flash phase, 'P' for
    // those that end in it.
    char phase = 'A';
    // Each is checked as a substring of the syslog, so a prefix such as "the file [" is enough.
    std::vector<const char*> syslog;  // lines the run logs
    // False means the run must not call a service script at all; true means it must both stop and
    // start them.
    bool servicesStopped = false;
    // Whether b@ckup must still be in the package folder after the run; checked both ways.
    bool backupLeft = false;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndBeforeWriteTest : public testing::TestWithParam<EndCase> {};

// The chip, the flash findings and the settings are recorded after setup, so only the run's own
// changes are seen.
TEST_P(EndBeforeWriteTest, EndsWithItsStatusAndLeavesTheFlash) {
    const EndCase& c = GetParam();
    Appliance box(c.init);
    box.MakePackage(c.package);
    // An empty std::function is false, so cases without setup skip it.
    if (c.setup) c.setup(box);
    std::string chipBefore = box.Chip();
    // Compared with what was there before, not with "", since a case's state may already have
    // findings.
    std::string findingsBefore = box.FlashFindings();
    std::string settingsBefore = box.Read("/etc/velqinfo.conf");

    auto run = box.RunUpdater();

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, c.status) << run.output << syslog;
    // The record holds the phase and the negated status: a status 6 ending in phase A is {'A',
    // -6}.
    EXPECT_EQ(box.Progress(), (ProgressRecord{c.phase, -c.status}));
    std::string log = box.UpdateLog();
    EXPECT_TRUE(Contains(log, "\tStart of the update...\n")) << log;
    EXPECT_TRUE(Contains(log, FailedLogLine(c.status))) << log;
    EXPECT_FALSE(Contains(log, "Congratulation")) << log;
    // Every listed line must appear; a failure prints the line and then the whole syslog.
    for (const char* line : c.syslog) EXPECT_TRUE(Contains(syslog, line)) << line << "\n" << syslog;
    // The failure line names the same status as the exit: errno = 6 for status 6.
    EXPECT_TRUE(Contains(syslog, "Failed to accomplish the update! (errno = " + std::to_string(c.status) + ")"));

    ExpectSameChip(box.Chip(), chipBefore);
    EXPECT_EQ(box.FlashFindings(), findingsBefore);
    EXPECT_EQ(box.Read("/etc/velqinfo.conf"), settingsBefore);
    // Exists is compared with backupLeft, so a backup left where none is expected fails too.
    EXPECT_EQ(Exists(box.Path(PackagePath("b@ckup"))), c.backupLeft);

    std::string calls = box.ServiceCalls();
    // The start is checked along with the stop: services stopped by a failing run must come back.
    if (c.servicesStopped) {
        EXPECT_GT(ServiceActions(calls, "stop"), 0) << calls;
        EXPECT_GT(ServiceActions(calls, "start"), 0) << calls;
    } else {
        EXPECT_EQ(calls, "");
    }
}

// Ordered as the run meets the checks: installed version, package version, partial packages,
// old-model checks, then steps with the services stopped and the flash phase.
const EndCase kEndCases[] = {
    // The installed version.
    {.name = "InstalledVersionFileMissing",
     .setup = [](const Appliance& box) { std::filesystem::remove(box.Path("/etc.defaults/VERSION")); },
     .status = 6,
     .syslog = {"fail to read major version"}},
    {.name = "InstalledBuildNumberNotANumber",
     .setup = [](const Appliance& box) { SetKey(box, "/etc.defaults/VERSION", "buildnumber", "b420"); },
     .status = 6,
     .syslog = {"buildnumber or major version == 0"}},
    {.name = "InstalledBuildNumberEmpty",
     .setup = [](const Appliance& box) { SetKey(box, "/etc.defaults/VERSION", "buildnumber", ""); },
     .status = 6,
     .syslog = {"fail to analyze, error = 6"}},
    {.name = "InstalledMajorVersionMissing",
     .setup = [](const Appliance& box) { SetKey(box, "/etc.defaults/VERSION", "majorversion", std::nullopt); },
     .status = 6,
     .syslog = {"fail to read major version"}},
    // Only eight characters of a build number are read.
    {.name = "InstalledBuildNumberHuge",
     .setup =
         [](const Appliance& box) { SetKey(box, "/etc.defaults/VERSION", "buildnumber", "99999999999999999999999"); },
     .status = 10,
     .syslog = {"orgBuildNumber = 99999999, newBuildNumber=500"}},
    {.name = "InstalledModelMissing",
     .setup = [](const Appliance& box) { SetKey(box, "/etc.defaults/velqinfo.conf", "unique", std::nullopt); },
     .status = 8,
     .syslog = {"fail to analyze, error = 8"}},
    // The package's version.
    {.name = "PackageVersionMissing",
     .setup = [](const Appliance& box) { std::filesystem::remove(box.Path(PackagePath("VERSION"))); },
     .status = 7,
     .syslog = {"the file ["}},
    {.name = "PackageVersionEmpty",
     .setup = [](const Appliance& box) { box.Write(PackagePath("VERSION"), ""); },
     .status = 7,
     .syslog = {"the file ["}},
    {.name = "PackageVersionIsAFolder",
     .setup =
         [](const Appliance& box) {
             // The file is replaced by a folder with a child in it, so VERSION exists but cannot
             // be read as a file.
             std::filesystem::remove(box.Path(PackagePath("VERSION")));
             std::filesystem::create_directories(box.Path(PackagePath("VERSION/x")));
         },
     .status = 7,
     .syslog = {"the file ["}},
    {.name = "PackageVersionWithoutOwnerRead",
     .setup = [](const Appliance& box) { ::chmod(box.Path(PackagePath("VERSION")).c_str(), 0044); },
     .status = 7,
     .syslog = {"the file ["}},
    {.name = "PackageBuildNumberNotANumber",
     .setup = [](const Appliance& box) { SetKey(box, PackagePath("VERSION"), "buildnumber", "five hundred"); },
     .status = 7,
     .syslog = {"buildnumber or major version == 0"}},
    {.name = "PackageBuildNumberMissing",
     .setup = [](const Appliance& box) { SetKey(box, PackagePath("VERSION"), "buildnumber", std::nullopt); },
     .status = 7,
     .syslog = {"fail to read new build number"}},
    {.name = "PackageModelMissing",
     .setup = [](const Appliance& box) { SetKey(box, PackagePath("VERSION"), "unique", std::nullopt); },
     .status = 9,
     .syslog = {"fail to analyze, error = 9"}},
    {.name = "PackageVersionBinaryGarbage",
     .setup =
         [](const Appliance& box) {
             std::string garbage;
             // Byte i is (i * 7919) mod 256; 7919 is odd, so every run of 256 bytes holds each
             // byte value once, newline and NUL included.
             for (int i = 0; i < 70000; ++i) garbage += static_cast<char>((i * 7919) % 256);
             box.Write(PackagePath("VERSION"), garbage);
         },
     .status = 9,
     .syslog = {"fail to analyze, error = 9"}},
    {.name = "PackageMajorVersion3",
     .package = {"--version", "3.0.3.500"},
     .status = 13,
     .syslog = {"orgMajorVersion=2, newMajorVersion=3"}},
    // Only four characters of a major version are read.
    {.name = "PackageMajorVersionHuge",
     .setup = [](const Appliance& box) { SetKey(box, PackagePath("VERSION"), "majorversion", "2000000000000"); },
     .status = 13,
     .syslog = {"orgMajorVersion=2, newMajorVersion=2000"}},
    {.name = "PackageMinorVersionOther",
     .package = {"--version", "2.1.3.500"},
     .status = 10,
     .syslog = {"orgMinor=0, newMinor=1"}},
    // Partial packages.
    {.name = "UpdateListWithoutDependency",
     .setup = [](const Appliance& box) { box.Write(PackagePath("UPDATELIST"), "zImage\n"); },
     .status = 13,
     .syslog = {"fail to analyze, error = 13"}},
    {.name = "UpdateListWithEmptyDependency",
     .setup =
         [](const Appliance& box) {
             // An UPDATELIST whose DEPENDENCY file is empty ends with 13, like one without any
             // DEPENDENCY.
             box.Write(PackagePath("UPDATELIST"), "zImage\n");
             box.Write(PackagePath("DEPENDENCY"), "");
         },
     .status = 13,
     .syslog = {"fail to analyze, error = 13"}},
    {.name = "PartialPackage",
     .setup =
         [](const Appliance& box) {
             // With a dependency on the installed build the list is accepted past 13; this case
             // still ends the analysis with 6.
             box.Write(PackagePath("UPDATELIST"), "zImage\n");
             box.Write(PackagePath("DEPENDENCY"), "2.0.3.420\n");
         },
     .status = 6,
     .syslog = {"fail to analyze, error = 6"}},
    // The old models' checks of an installed build up to 261.
    {.name = "LessThan2MiBFreeOnWriteable",
     .init = {"--board", "standard", "--version", "2.0.3.250"},
     .setup = [](const Appliance& box) { box.Write("/sim/statfs", "/writeable 1572864\n"); },
     .status = 16,
     .syslog = {"fail to analyze, error = 16"}},
    {.name = "DefaultFsCannotBeWritten",
     .init = {"--board", "standard", "--version", "2.0.3.250"},
     .setup =
         [](const Appliance& box) {
             // With defaultfs removed, the run sets defaultfs=ext3 itself, which the folder below
             // makes fail.
             SetKey(box, "/etc/velqinfo.conf", "defaultfs", std::nullopt);
             // The rewrite goes through the .tmp file, which cannot be made.
             std::filesystem::create_directories(box.Path("/etc/velqinfo.conf.tmp/x"));
         },
     .status = 22,
     .syslog = {"can not set [defaultfs=ext3] to"}},
    // Before the flash phase, with the services stopped.
    {.name = "DriverBufferCannotBeReserved",
     .setup =
         [](const Appliance& box) {
             // Reservation of the driver buffer fails with ENOMEM, logged as error 12; the run
             // still tries to free the buffer.
             box.SimFault({"buffer", "errno", "ENOMEM"});
         },
     .status = 23,
     .syslog = {"fail to malloc mtd driver buffer, error = 12", "fail to free mtd driver buffer"},
     .servicesStopped = true},
    {.name = "FtpPortRangeCannotBeCapped",
     .setup =
         [](const Appliance& box) {
             // The run caps the range at 56559, which is 1023 above the low port 55536, as its
             // syslog line shows.
             SetKey(box, "/etc/velqinfo.conf", "ftplowport", "55536");
             SetKey(box, "/etc/velqinfo.conf", "ftphighport", "65535");
             // A folder at velqinfo.conf.tmp stops the rewrite, so setting the high port fails
             // with 21.
             std::filesystem::create_directories(box.Path("/etc/velqinfo.conf.tmp/x"));
         },
     .status = 21,
     .syslog = {"VELQINFOSetKeyValue(SZK_FTP_HIGH_PORT, szBuf=[56559]) fail"},
     .servicesStopped = true},
    {.name = "DirectoryRepairCannotErase",
     .init = kJunior284,
     .setup =
         [](const Appliance& box) {
             // The first erase of mtd5 fails, which the syslog shows is the directory repair's
             // erase on this junior build.
             box.SimFault({"fail", "erase", "/dev/mtd5", "1"});
         },
     .status = 20,
     .syslog = {"VELQMTDErasePartition(/dev/mtd5) fail"},
     .servicesStopped = true},
    {.name = "DirectoryRepairCannotUnlock",
     .init = kJunior284,
     .setup =
         [](const Appliance& box) {
             // The same repair failing one step earlier, at the unlock of mtd5.
             box.SimFault({"fail", "unlock", "/dev/mtd5", "1"});
         },
     .status = 20,
     .syslog = {"VELQMTDUnlockPartition(/dev/mtd5) fail"},
     .servicesStopped = true},
    {.name = "MSystemsDiskCannotReportItsPartitions",
     .init = {"--board", "msys", "--version", "2.0.3.420"},
     .setup =
         [](const Appliance& box) {
             // The M-Systems disk's first report fails with errno 5; the run has reached the flash
             // phase, so the progress shows 'P'.
             box.SimFault({"fail", "msysreport", "/dev/mtd0", "1"});
         },
     .status = 18,
     .phase = 'P',
     .syslog = {"fail to get partition information, errno = 5"},
     .servicesStopped = true},
    // The flash phase, before the write.
    {.name = "DirectoryDeviceCannotBeOpened",
     .setup =
         [](const Appliance& box) {
             // "*" fails every open of mtd7 with EIO; by the case's name, the device of the
             // directory.
             box.SimFault({"fail", "open", "/dev/mtd7", "*", "EIO"});
         },
     .status = 18,
     .phase = 'P',
     .syslog = {"fail to get partition info"},
     .servicesStopped = true},
    // Smaller than the chip (a larger image is refused before the services
    // stop), larger than the partitions the plan can give it.
    {.name = "ImageLargerThanThePlanCanPlace",
     .package = {"--version", "2.0.3.500", "--size", "AllLib.tgz=7864320"},
     .status = 19,
     .phase = 'P',
     .syslog = {"the binary size exceeds flash size limit", "fail to initialize patch info"},
     .servicesStopped = true},
    {.name = "BackupCannotCopyAPartition",
     .setup =
         [](const Appliance& box) {
             // Only the first dd from mtd3 fails, so the backup is left partway and its folder
             // stays behind.
             box.SimFault({"fail", "dd", "/dev/mtd3", "1"});
         },
     .status = 15,
     .phase = 'P',
     .syslog = {"fail to backup old patch info"},
     .servicesStopped = true,
     .backupLeft = true},
};

// Each case's name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Statuses, EndBeforeWriteTest, testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures after the flash was changed: every planned partition, moved ones
// included, is written back with its old directory entry.

std::string Bytes(const std::vector<FIS_ENTRY>& directory) {
    // The entries end to end, so two directories compare equal only with the same count and every
    // field alike.
    return std::string(reinterpret_cast<const char*>(directory.data()), directory.size() * sizeof(FIS_ENTRY));
}

// The roll-back cases: the run fails after writing, and the flash must be as before.
struct RollBackCase {
    const char* name;
    std::vector<std::string> package;
    std::function<void(const Appliance&)> setup = {};
    int status;
    // 'P' for a failed write, 'C' for a failure in the configuration migration.
    char phase;
    const char* syslog;
};

void PrintTo(const RollBackCase& c, std::ostream* os) { *os << c.name; }

class RollBackTest : public testing::TestWithParam<RollBackCase> {};

// The directory is compared on its own as well as inside the chip, so a restored partition with an
// old entry is reported as such.
TEST_P(RollBackTest, RestoresTheFlashByteForByte) {
    const RollBackCase& c = GetParam();
    Appliance box;
    box.MakePackage(c.package);
    if (c.setup) c.setup(box);
    std::string chipBefore = box.Chip();
    // Parsed before the run, so moved entries are compared with their places before the resize.
    std::string directoryBefore = Bytes(box.Directory());

    auto run = box.RunUpdater();

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, c.status) << run.output << syslog;
    EXPECT_EQ(box.Progress(), (ProgressRecord{c.phase, -c.status}));
    std::string log = box.UpdateLog();
    // The upgrade line shows the run passed the analysis and reached the flash before failing.
    EXPECT_TRUE(Contains(log, "\tUpgrade from version 2.0.3.420 to version 2.0.3.500\n")) << log;
    EXPECT_TRUE(Contains(log, FailedLogLine(c.status))) << log;
    EXPECT_FALSE(Contains(log, "Congratulation")) << log;
    EXPECT_TRUE(Contains(syslog, c.syslog)) << syslog;
    // A roll-back that failed would log this; these cases need a complete one.
    EXPECT_FALSE(Contains(syslog, "UPDTRollBack() fail")) << syslog;

    EXPECT_TRUE(Bytes(box.Directory()) == directoryBefore) << "the directory was not restored";
    ExpectSameChip(box.Chip(), chipBefore);
    EXPECT_EQ(box.FlashFindings(), "");
    // After a complete roll-back the backup folder is removed.
    EXPECT_FALSE(Exists(box.Path(PackagePath("b@ckup"))));
    std::string calls = box.ServiceCalls();
    EXPECT_GT(ServiceActions(calls, "stop"), 0) << calls;
    EXPECT_GT(ServiceActions(calls, "start"), 0) << calls;
}

// Fails the first three calls of `op` on `device`; the run makes three attempts per partition ("3
// counts failed"), so all of them fail.
void FailThreeTimes(const Appliance& box, const std::string& op, const std::string& device) {
    for (const char* nth : {"1", "2", "3"}) box.SimFault({"fail", op, device, nth});
}

// Each case fails at a different step after the flash was first changed.
const RollBackCase kRollBackCases[] = {
    // The grown kernel is written first: the ramdisk it pushed along was
    // never reached, and still gets its old place back.
    {.name = "GrownKernelCannotBeErased",
     .package = {"--version", "2.0.3.500", "--grow", "zImage=1"},
     .setup = [](const Appliance& box) { FailThreeTimes(box, "erase", "/dev/mtd1"); },
     .status = 20,
     .phase = 'P',
     .syslog = "Try to Update [/dev/mtd1] 3 counts failed"},
    {.name = "KernelReadBackDiffers",
     .package = {"--version", "2.0.3.500", "--grow", "zImage=1"},
     .setup =
         [](const Appliance& box) {
             // The plan check's device query is the first read-only open;
             // each attempt then reads the device to decide which blocks
             // to write, and reads it back.
             for (const char* nth : {"3", "5", "7"}) box.SimFault({"corrupt", "/dev/mtd1", "0x2000", nth});
         },
     .status = 20,
     .phase = 'P',
     .syslog = "error at offset 0x2000"},
    // A file that cannot be removed for another reason than its absence.
    {.name = "MigrationFailsAfterAResize",
     .package = {"--version", "2.0.3.500", "--grow", "zImage=1"},
     .setup =
         [](const Appliance& box) { std::filesystem::create_directories(box.Path("/usr/velq/etc/manutil.conf/kept")); },
     .status = 17,
     .phase = 'C',
     .syslog = "Failed to update [/usr/velq/etc/manutil.conf]"},
};

// Names each test after its case.
INSTANTIATE_TEST_SUITE_P(Failures, RollBackTest, testing::ValuesIn(kRollBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A group update skips the analysis (a package of the installed build is
// taken), the service stop and the backup; a failed write is not rolled
// back: what was written stays.
TEST(GroupUpdateTest, AFailedWriteIsNotRolledBack) {
    // The default appliance, like the roll-back cases, with build 420 installed.
    Appliance box;
    // A package of the installed build 420: -g skips the analysis, so no newer build is needed.
    std::string folder = box.MakePackage({"--version", "2.0.3.420"});
    // The ramdisk's erase fails on every attempt, after the kernel was written.
    FailThreeTimes(box, "erase", "/dev/mtd2");
    auto before = box.Directory();
    // The ramdisk's first 64 KiB before the run, to show that the failed write left it alone.
    std::string oldRamdisk = Region(box.Chip(), before, box.Entry(before, "rd.gz"), 0x10000);

    // -g runs a group update.
    auto run = box.RunUpdater({"-g"});

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, 20) << run.output << syslog;
    EXPECT_EQ(box.Progress(), (ProgressRecord{'P', -20}));
    EXPECT_TRUE(Contains(box.UpdateLog(), FailedLogLine(20))) << box.UpdateLog();
    EXPECT_FALSE(Contains(box.UpdateLog(), "Upgrade from version"));
    // A group update never calls the service scripts.
    EXPECT_EQ(box.ServiceCalls(), "");
    // A backup or roll-back would log its commands as "command=[".
    EXPECT_FALSE(Contains(syslog, "command=[")) << "a partition was backed up or rolled back";
    EXPECT_FALSE(Contains(syslog, "skip recoverying")) << syslog;
    EXPECT_FALSE(Exists(folder + "/b@ckup"));

    auto after = box.Directory();
    std::string chip = box.Chip();
    // The kernel must still hold the new image: what was written before the failure stays.
    std::string kernel = ReadFile(folder + "/zImage");
    const FIS_ENTRY* kernelEntry = box.Entry(after, "zImage");
    ASSERT_NE(kernelEntry, nullptr);
    EXPECT_EQ(kernelEntry->ulDataLength, kernel.size());
    // Compared by truth value so a mismatch prints only the message.
    EXPECT_TRUE(Region(chip, after, kernelEntry, kernel.size()) == kernel) << "the kernel was rolled back";
    // The ramdisk's erase never succeeded, so its old bytes are all there.
    EXPECT_TRUE(Region(chip, after, box.Entry(after, "rd.gz"), 0x10000) == oldRamdisk);
    EXPECT_EQ(box.FlashFindings(), "");
}

// ---------------------------------------------------------------------------
// The junior 240K+ board of build 284: its directory is replaced by the
// repair table before the plan, then the package's images are written.

TEST(DirectoryRepairTest, JuniorBoardOfBuild284GetsTheRepairTableAndTheImages) {
    // Build 284 on the junior board, the case that gets the repair table.
    Appliance box(kJunior284);
    std::string folder = box.MakePackage({"--version", "2.0.3.500"});
    // A stray seventh entry that only the repair removes.
    PatchFlash(box, kDirectoryAddress + 6 * kEntrySize, EncodedEntry("stray", 0xFFE40000, 0x10000, 0x100));
    // Seven entries before the run; the repair table has six.
    ASSERT_EQ(box.Directory().size(), 7u);

    auto run = box.RunUpdater();

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, 0) << run.output << syslog;
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    EXPECT_TRUE(Contains(box.UpdateLog(), "\tUpgrade from version 2.0.3.284 to version 2.0.3.500\n"));
    EXPECT_TRUE(Contains(box.UpdateLog(), "\tCongratulation!! The update has been completed!!\n"));
    // The run logs the partition count of the repair table.
    EXPECT_TRUE(Contains(syslog, "number of partitions = [6]")) << syslog;

    struct Row {
        const char* name;
        uint32_t base, size, length;
        const char* image;  // the package's file, when it has one
    };
    // The repair table in directory order: place, size and data length, and the image written
    // there.
    const Row table[] = {
        {"RedBoot", 0xFFF00000, 0x40000, 0x3A448, "RedBoot.msys"},
        {"zImage", 0xFFE00000, 0xD0000, 0xC5EDA, "zImage"},
        {"rd.gz", 0xFFF40000, 0xB0000, 0xAEE2C, "rd.bin"},
        {"vendor", 0xFFED0000, 0x10000, 0x10000, "vendor"},
        {"RedBoot Config", 0xFFEE0000, 0x10000, 0x10000, nullptr},
        {"FIS Directory", 0xFFFF0000, 0x10000, 0x600, nullptr},
    };
    auto after = box.Directory();
    ASSERT_EQ(after.size(), std::size(table));
    std::string chip = box.Chip();
    // after[i] must match table[i]: the table fixes the order as well as the values.
    for (size_t i = 0; i < after.size(); ++i) {
        const Row& row = table[i];
        const FIS_ENTRY& entry = after[i];
        SCOPED_TRACE(row.name);
        // Names fill the field up to NUL or its end, so strnlen keeps an unterminated name from
        // running on.
        EXPECT_EQ(std::string(entry.szName, strnlen(entry.szName, sizeof entry.szName)), row.name);
        EXPECT_EQ(entry.ulFlashBase, row.base);
        // The memory base is the flash base for every repair entry.
        EXPECT_EQ(entry.ulMemBase, row.base);
        EXPECT_EQ(entry.ulSize, row.size);
        if (row.image == nullptr) {
            // Entries without an image keep their data length: FIS Directory has 0x600, six
            // entries of 256 bytes.
            EXPECT_EQ(entry.ulDataLength, row.length);
            continue;
        }
        std::string image = ReadFile(folder + "/" + row.image);
        EXPECT_EQ(entry.ulDataLength, image.size());
        // The junior chip image starts at 0xFFE00000: the ramdisk at 0xFFF40000 is at offset
        // 0x140000.
        EXPECT_TRUE(chip.substr(row.base - 0xFFE00000, image.size()) == image) << "image not written";
    }
    // FlashFindings must be empty after the run.
    EXPECT_EQ(box.FlashFindings(), "");
}

// ---------------------------------------------------------------------------
// Bad FIS directories: the run ends with a clear status before anything is
// written.

struct DirectoryCase {
    // Names the test and the instantiation.
    const char* name;
    // Gets a copy of the directory's 64 KiB block and changes it in place.
    std::function<void(std::string&)> damage;  // the 64 KiB directory partition
    // Exit status the damaged directory must cause.
    int status;
    // Substring the syslog must contain.
    const char* syslog;
};

// Prints the case by name.
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class BadDirectoryTest : public testing::TestWithParam<DirectoryCase> {};

// Damage, then record the chip: the check is that the run writes nothing after the damage.
TEST_P(BadDirectoryTest, EndsBeforeTheWrite) {
    const DirectoryCase& c = GetParam();
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500"});
    // Offset 0xFFFF0000 - 0xFF800000 = 0x7F0000 into the standard chip image, 0x10000 bytes long.
    std::string directory = box.Chip().substr(kDirectoryAddress - kStandardBase, kDirectorySize);
    c.damage(directory);
    // The damaged block goes back to where it was read from.
    PatchFlash(box, kDirectoryAddress, directory);
    std::string chipBefore = box.Chip();

    auto run = box.RunUpdater();

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, c.status) << run.output << syslog;
    // Each case ends in the flash phase, after the services were stopped.
    EXPECT_EQ(box.Progress(), (ProgressRecord{'P', -c.status}));
    EXPECT_TRUE(Contains(box.UpdateLog(), FailedLogLine(c.status))) << box.UpdateLog();
    EXPECT_TRUE(Contains(syslog, c.syslog)) << syslog;
    ExpectSameChip(box.Chip(), chipBefore);
    // No erase may be logged: the run must stop before writing.
    EXPECT_FALSE(Contains(syslog, "Try to Erase")) << syslog;
    // The services stopped for the flash phase must be started again.
    EXPECT_GT(ServiceActions(box.ServiceCalls(), "start"), 0) << box.ServiceCalls();
}

// Each case damages a different part of the directory.
const DirectoryCase kDirectoryCases[] = {
    {.name = "ZeroEntries",
     .damage = [](std::string& d) { d.assign(d.size(), '\xFF'); },
     .status = 18,
     .syslog = "fail to get partition info"},
    // An all-0xFF name ends the directory: FIS Directory is never seen.
    {.name = "NameOfOnly0xFF",
     .damage = [](std::string& d) { d.replace(3 * kEntrySize, 16, 16, '\xFF'); },
     .status = 19,
     .syslog = "flashsize == 0"},
    {.name = "UnterminatedName",
     .damage = [](std::string& d) { d.replace(4 * kEntrySize, 16, "vendorvendorvend"); },
     .status = 18,
     .syslog = "fail to get partition info"},
    {.name = "KernelEntryMissing",
     .damage = [](std::string& d) { d.replace(1 * kEntrySize, 16, std::string("zImageOld") + std::string(7, '\0')); },
     .status = 19,
     .syslog = "flashsize == 0"},
};

// Names each test after its case.
INSTANTIATE_TEST_SUITE_P(Directories, BadDirectoryTest, testing::ValuesIn(kDirectoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Of two entries of one name the first is written; the place the second
// names keeps its bytes.
TEST(BadDirectoryTest, DuplicateNameWritesWhereTheFirstEntrySays) {
    // A ninth entry, at index 8, named rd.gz and pointing at the place of RedBoot Config.
    Appliance box;
    std::string folder = box.MakePackage({"--version", "2.0.3.500"});
    auto before = box.Directory();
    const FIS_ENTRY* config = box.Entry(before, "RedBoot Config");
    ASSERT_NE(config, nullptr);
    // Encoded as the directory stores it, then patched into the chip.
    PatchFlash(box, kDirectoryAddress + 8 * kEntrySize,
               EncodedEntry("rd.gz", config->ulFlashBase, config->ulSize, config->ulDataLength));
    // RedBoot Config's bytes before the run, the place the second rd.gz names.
    std::string configBefore = Region(box.Chip(), before, config, config->ulSize);

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    std::string chip = box.Chip();
    auto after = box.Directory();
    // The run keeps both rd.gz entries: nine before and after.
    ASSERT_EQ(after.size(), 9u);
    std::string ramdisk = ReadFile(folder + "/rd.bin");
    // The first rd.gz entry, at index 2, keeps its place and gets the package's ramdisk.
    EXPECT_EQ(after[2].ulFlashBase, before[2].ulFlashBase);
    EXPECT_EQ(after[2].ulDataLength, ramdisk.size());
    EXPECT_TRUE(Region(chip, after, &after[2], ramdisk.size()) == ramdisk);
    // The second entry's place is never written.
    EXPECT_TRUE(Region(chip, after, config, config->ulSize) == configBefore) << "written where the second entry says";
}

// A package folder reached through a symbolic link is worked in under its
// real path: the backup lies there and is removed from there.
TEST(PackageFolderLinkTest, RunsInTheFolderTheLinkNames) {
    // The default board and build.
    Appliance box;
    std::string folder = box.MakePackage({"--version", "2.0.3.500"});
    // The link's target is relative, so it names /volume1/upd@te next to it.
    std::filesystem::create_directory_symlink("upd@te", box.Path("/volume1/link"));

    // The run starts in the package folder given by the link.
    auto run = box.RunUpdater({}, "/volume1/link");

    std::string syslog = box.Syslog();
    EXPECT_EQ(run.status, 0) << run.output << syslog;
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    // The backup's path in the syslog is the real folder's, never the link's.
    EXPECT_TRUE(Contains(syslog, "upd@te/b@ckup")) << syslog;
    EXPECT_FALSE(Contains(syslog, "link/b@ckup")) << syslog;
    EXPECT_FALSE(Exists(folder + "/b@ckup"));
    // The link itself is left as it was.
    EXPECT_TRUE(std::filesystem::is_symlink(box.Path("/volume1/link")));
    auto after = box.Directory();
    std::string kernel = ReadFile(folder + "/zImage");
    // The kernel is written as usual.
    EXPECT_TRUE(Region(box.Chip(), after, box.Entry(after, "zImage"), kernel.size()) == kernel);
    EXPECT_EQ(box.FlashFindings(), "");
}

// ---------------------------------------------------------------------------
// The starting folder, which root can always open and return to: these runs
// are made as the unprivileged user `nobody`, owner of the whole appliance.

class UnprivilegedRunTest : public testing::Test {
protected:
    // Each check runs before the appliance is made; GTEST_SKIP in SetUp skips the test body.
    void SetUp() override {
        const passwd* user = ::getpwnam("nobody");
        // getpwnam returns null when the user does not exist.
        if (user == nullptr) GTEST_SKIP() << "no unprivileged user nobody on this system";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the appliance to nobody";
        // The runs need setpriv to drop to nobody's ids.
        if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " is missing";
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
        // The 2.0.3.490 migration is the one that runs whatever the flags.
        box_.emplace(std::vector<std::string>{"--board", "standard", "--version", "2.0.3.490"});
        folder_ = box_->MakePackage({"--version", "2.0.3.500"});
        // The folder the updater starts in; its mode is set by each run.
        std::filesystem::create_directories(box_->Path("/volume1/start"));
    }

    // Hands the appliance to nobody (its parent only searchable) and runs
    // the package's updater as nobody, started in the given folder.
    velq::test::ProcessResult Run(mode_t startMode) {
        namespace fs = std::filesystem;
        std::string root = box_->Root();
        // 0711 lets nobody pass through the parent to the root without listing it.
        EXPECT_EQ(::chmod(fs::path(root).parent_path().c_str(), 0711), 0);
        // lchown changes a link itself, never the file it names.
        EXPECT_EQ(::lchown(root.c_str(), uid_, gid_), 0);
        // The recursive iterator does not enter linked folders by default, so only the appliance's
        // own files change owner.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            EXPECT_EQ(::lchown(entry.path().c_str(), uid_, gid_), 0) << entry.path();
        }
        std::string start = box_->Path("/volume1/start");
        // The mode under test: the run's first step is opening this folder.
        EXPECT_EQ(::chmod(start.c_str(), startMode), 0);
        velq::test::ProcessRequest request;
        request.program = kSetpriv;
        // setpriv sets the real and effective uid and gid, drops the supplementary groups, and
        // "--" ends its options before the updater's path.
        request.argv = {"setpriv",
                        "--reuid=" + std::to_string(uid_),
                        "--regid=" + std::to_string(gid_),
                        "--clear-groups",
                        "--",
                        folder_ + "/updater"};
        request.cwd = start;
        request.env = {{"VELQ_ROOT", root}};
        request.confineTo = root;
        // Confined to the appliance root like the other runs.
        auto result = velq::test::RunProcess(request);
        // Root reads what the run left; the folder's mode matters no more.
        ::chmod(start.c_str(), 0755);
        return result;
    }

    // Path checked in SetUp and run by Run.
    static constexpr const char* kSetpriv = "/usr/bin/setpriv";
    // Built in SetUp, after the skip checks.
    std::optional<Appliance> box_;
    // Package folder MakePackage returned; holds the updater and the images.
    std::string folder_;
    // nobody's ids, read in SetUp.
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Mode 0311 gives the owner write and search but no read: the folder can be entered but not
// opened, which fails with errno 13.
TEST_F(UnprivilegedRunTest, StartingFolderThatCannotBeOpenedEndsWith1) {
    std::string chipBefore = box_->Chip();

    auto run = Run(0311);

    std::string syslog = box_->Syslog();
    EXPECT_EQ(run.status, 1) << run.output << syslog;
    // The run ends in phase 'A' with status 1, before the analysis.
    EXPECT_EQ(box_->Progress(), (ProgressRecord{'A', -1}));
    EXPECT_TRUE(Contains(syslog, "fail to open current directory. errno=13")) << syslog;
    std::string log = box_->UpdateLog();
    EXPECT_TRUE(Contains(log, "\tStart of the update...\n")) << log;
    EXPECT_TRUE(Contains(log, FailedLogLine(1))) << log;
    // No version line: the run ended before it named the versions.
    EXPECT_FALSE(Contains(log, "Upgrade from version")) << log;
    // No service script is called.
    EXPECT_EQ(box_->ServiceCalls(), "");
    ExpectSameChip(box_->Chip(), chipBefore);
}

// A service script takes the search permission of the starting folder away
// while the run has the services stopped: the update itself succeeds, the
// return fails, and the run ends with 2 and starts the services again.
TEST_F(UnprivilegedRunTest, StartingFolderThatCannotBeReturnedToEndsWith2) {
    std::string start = box_->Path("/volume1/start");
    // The script appends its call to /var/log/rc.calls, and on stop sets the start folder's mode
    // to 0, so nobody can no longer enter it.
    box_->Write("/usr/velq/etc/rc.d/S04crond.sh", "#!/bin/sh\necho \"S04crond.sh $*\" >> '" +
                                                      box_->Path("/var/log/rc.calls") +
                                                      "'\n[ \"$1\" = stop ] && chmod 0 '" + start + "'\nexit 0\n");
    ::chmod(box_->Path("/usr/velq/etc/rc.d/S04crond.sh").c_str(), 0755);

    // 0755 lets the run open the folder at the start.
    auto run = Run(0755);

    std::string syslog = box_->Syslog();
    EXPECT_EQ(run.status, 2) << run.output << syslog;
    // The progress reached 'R' yet carries -2: the update finished and only the return failed.
    EXPECT_EQ(box_->Progress(), (ProgressRecord{'R', -2}));
    // The success message is logged before the failed return.
    EXPECT_TRUE(Contains(syslog, "Congratulation!! The update has been completed!!")) << syslog;
    std::string log = box_->UpdateLog();
    EXPECT_TRUE(Contains(log, "\tCongratulation!! The update has been completed!!\n")) << log;
    EXPECT_TRUE(Contains(log, FailedLogLine(2))) << log;
    std::string calls = box_->ServiceCalls();
    EXPECT_GT(ServiceActions(calls, "stop"), 0) << calls;
    // The services stopped for the update are started again despite status 2.
    EXPECT_GT(ServiceActions(calls, "start"), 0) << calls;
    auto after = box_->Directory();
    std::string kernel = ReadFile(folder_ + "/zImage");
    // The new kernel is in the flash: the failure comes after the write.
    EXPECT_TRUE(Region(box_->Chip(), after, box_->Entry(after, "zImage"), kernel.size()) == kernel);
    EXPECT_EQ(box_->FlashFindings(), "");
}

}  // namespace
