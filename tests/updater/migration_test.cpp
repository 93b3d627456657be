// The configuration migration's file steps on a simulated appliance: files
// removed, the crontab filtered, and the saved configuration copied to the
// volume.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/updater/migration_fixture.hpp"
#include "updater/migration.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::test::Contains;
using velq::test::Exists;
using velq::test::migration_fixture::Appliance;
using velq::test::migration_fixture::ModeOf;

constexpr const char* kCrontab =
    "0 3 * * * root /usr/velq/pgsql/bin/vacuumdb -a\n"
    "30 2 * * * root /bin/rm -f /var/log/*.html\n"
    "0 0 * * 0 root /usr/velq/bin/velqbackup\n";
// What the filter keeps of kCrontab; it is also the crontab every Appliance writes when it is
// made.
constexpr const char* kFilteredCrontab = "0 0 * * 0 root /usr/velq/bin/velqbackup\n";

// ---------------------------------------------------------------------------
// UPDTUpdateConfig: the removals chosen by flags.

struct RemovalCase {
    const char* name;
    // A run-state flag that the case sets to 1, or nullptr for a file removed without any flag.
    int32_t* flag;
    const char* path;     // appliance path, without the leading slash
    const char* failure;  // the step's message when the removal fails
    bool counts;          // a failure makes the whole call fail
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class RemovalTest : public ::testing::TestWithParam<RemovalCase> {};

// Four appliances per case: the file left alone without its flag, removed with it, no failure when
// it is already absent, and a folder in its place. The folder fails the removal with EISDIR, yet
// every other step still runs.
TEST_P(RemovalTest, RemovesOnlyWhenAskedAndOnlyAbsenceIsForgiven) {
    const RemovalCase& c = GetParam();
    {
        Appliance a;
        a.Write(c.path, "old\n");
        EXPECT_EQ(UPDTUpdateConfig(), 0);
        // A flagged file must survive without its flag, and an always-removed file must be gone.
        EXPECT_EQ(a.Has(c.path), c.flag == nullptr ? false : true) << "left alone without its flag";
    }
    if (c.flag != nullptr) {
        Appliance a;
        a.Write(c.path, "old\n");
        *c.flag = 1;
        EXPECT_EQ(UPDTUpdateConfig(), 0);
        EXPECT_FALSE(a.Has(c.path));
    }
    {
        Appliance a;  // already gone: no failure, no message
        // The flag is set here as well, so the absent-file check covers the removal itself and not
        // a skipped step.
        if (c.flag != nullptr) *c.flag = 1;
        EXPECT_EQ(UPDTUpdateConfig(), 0);
        EXPECT_FALSE(Contains(a.Log(), c.failure)) << a.Log();
    }
    {
        Appliance a;
        // The crontab, php.ini and manutil.conf are set up to show that the other steps ran after
        // this one failed.
        a.Write("etc/crontab", kCrontab);
        a.Write("usr/velq/etc/php.ini", "x");
        a.Write("usr/velq/etc/manutil.conf", "x");
        a.Obstruct(c.path);
        if (c.flag != nullptr) *c.flag = 1;
        // Only a counted removal turns its failure into -1; a failed php.ini removal is only
        // logged.
        EXPECT_EQ(UPDTUpdateConfig(), c.counts ? -1 : 0);
        std::string log = a.Log();
        EXPECT_TRUE(Contains(log, c.failure)) << log;
        EXPECT_TRUE(Contains(log, "errno=(21)[Is a directory]")) << log;
        // Every other step ran all the same.
        EXPECT_EQ(a.Read("etc/crontab"), kFilteredCrontab);
        // php.ini remains only when it was the obstruction, since Has also sees the folder.
        EXPECT_EQ(a.Has("usr/velq/etc/php.ini"), std::strcmp(c.path, "usr/velq/etc/php.ini") == 0);
        EXPECT_EQ(a.Has("usr/velq/etc/manutil.conf"), std::strcmp(c.path, "usr/velq/etc/manutil.conf") == 0);
    }
}

// RcAtalk's message is checked here only by its prefix; RcAtalkMessageNamesFileLineAndOperation
// checks the rest.
INSTANTIATE_TEST_SUITE_P(Steps, RemovalTest,
                         ::testing::ValuesIn(std::vector<RemovalCase>{
                             {.name = "RcAtalk",
                              .flag = &gRemoveRcAtalk,
                              .path = "usr/velq/etc/rc.atalk",
                              .failure = "updater/migration:",
                              .counts = true},
                             {.name = "PapdConf",
                              .flag = &gRemovePapdConf,
                              .path = "usr/velq/etc/papd.conf",
                              .failure = "(UPDTUpdateConfig) Failed to update [/usr/velq/etc/papd.conf], errno=(21)",
                              .counts = true},
                             {.name = "Profile",
                              .flag = &gRemoveProfile,
                              .path = "etc/profile",
                              .failure = "(UPDTUpdateConfig) Failed to remove /etc/profile, errno=(21)",
                              .counts = true},
                             {.name = "JumboFrameScript",
                              .flag = &gRemoveJumboFrameScript,
                              .path = "usr/velq/etc/rc.d/S78JumboFrame.sh",
                              .failure = "(UPDTUpdateConfig) Failed to remove /usr/velq/etc/rc.d, errno=(21)",
                              .counts = true},
                             {.name = "ManutilAlways",
                              .flag = nullptr,
                              .path = "usr/velq/etc/manutil.conf",
                              .failure = "(UPDTUpdateConfig) Failed to update [/usr/velq/etc/manutil.conf], errno=(21)",
                              .counts = true},
                             {.name = "PhpIniAlwaysNotCounted",
                              .flag = nullptr,
                              .path = "usr/velq/etc/php.ini",
                              .failure = "(UPDTUpdateConfig) Failed to remove /usr/velq/etc/php.ini, errno=(21)",
                              .counts = false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateConfigTest, RcAtalkMessageNamesFileLineAndOperation) {
    Appliance a;
    a.Obstruct("usr/velq/etc/rc.atalk");
    gRemoveRcAtalk = 1;
    EXPECT_EQ(UPDTUpdateConfig(), -1);
    std::string log = a.Log();
    // The rc.atalk message starts with "updater/migration:"; the text between that prefix and the
    // step's name is not checked, only how the line ends.
    size_t at = log.find("updater/migration:");
    ASSERT_NE(at, std::string::npos) << log;
    // The line runs from the prefix up to the next newline.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(
        line.ends_with("(UPDTUpdateConfig) Failed to update [/usr/velq/etc/rc.atalk], "
                       "errno=(21)[Is a directory]"))
        << line;
}

// With no flag set, manutil.conf and php.ini are still removed and the crontab is still filtered.
// /etc/profile and /etc/rc stay, nothing is saved to the volume, no temporary is left and nothing
// is logged.
TEST(UpdateConfigTest, WithoutFlagsStillRemovesTheAlwaysFilesAndFiltersTheCrontab) {
    Appliance a;
    a.Write("usr/velq/etc/manutil.conf", "x");
    a.Write("usr/velq/etc/php.ini", "x");
    a.Write("etc/crontab", kCrontab);
    a.Write("etc/profile", "keep");
    a.Write("etc/rc", "keep");
    EXPECT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_FALSE(a.Has("usr/velq/etc/manutil.conf"));
    EXPECT_FALSE(a.Has("usr/velq/etc/php.ini"));
    EXPECT_EQ(a.Read("etc/crontab"), kFilteredCrontab);
    EXPECT_TRUE(a.Has("etc/profile"));
    EXPECT_TRUE(a.Has("etc/rc"));
    EXPECT_FALSE(a.Has("volume1/s@vedconfig"));
    EXPECT_FALSE(a.Has("tmp/crontab_tmp"));
    EXPECT_EQ(a.Log(), "");
}

TEST(UpdateConfigTest, FtpAccountsThatCannotBeAddedCountAsAFailureAndTheRestRuns) {
    Appliance a;
    a.Write("usr/velq/etc/php.ini", "x");
    a.Write("etc/crontab", kCrontab);
    a.Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    a.Write("etc/group", "root:x:0:\n");
    // A shadow file that cannot take the fixed lines.
    std::filesystem::create_directories(a.Path("etc/shadow"));
    gAddFTPAccounts = 1;
    gRemoveProfile = 1;
    a.Write("etc/profile", "x");
    // The failed account lines make the call return -1, yet the profile removal, the php.ini
    // removal and the crontab filter all still run.
    EXPECT_EQ(UPDTUpdateConfig(), -1);
    std::string log = a.Log();
    EXPECT_TRUE(Contains(log, "Failed to VLIBFileAddLine in to /etc/shadow.")) << log;
    // The account failure is matched in two pieces; what lies between them is not checked.
    EXPECT_TRUE(Contains(log, "updater/migration (")) << log;
    EXPECT_TRUE(Contains(log, ") Failed to add ftp user/group.\n")) << log;
    EXPECT_FALSE(a.Has("etc/profile"));
    EXPECT_FALSE(a.Has("usr/velq/etc/php.ini"));
    EXPECT_EQ(a.Read("etc/crontab"), kFilteredCrontab);
}

// ---------------------------------------------------------------------------
// The crontab filters.

struct CrontabCase {
    const char* name;
    std::optional<std::string> crontab;                  // nullopt: none; "DIR": a folder
    std::optional<std::string> obstruct = std::nullopt;  // an appliance path with a folder in the way
    std::optional<std::string> after;                    // nullopt: the crontab is left as it was
    bool logged;                                         // both steps log their failure
};

void PrintTo(const CrontabCase& c, std::ostream* os) { *os << c.name; }

class CrontabTest : public ::testing::TestWithParam<CrontabCase> {};

// Whatever goes wrong here, UPDTUpdateConfig returns 0, the crontab is either the filtered text or
// untouched, and no temporary survives.
TEST_P(CrontabTest, ReplacesTheCrontabOnlyWithWhatTheFilterKept) {
    const CrontabCase& c = GetParam();
    Appliance a;
    // Appliance always writes a crontab, so the case without one must unlink it.
    if (c.crontab == "DIR") {
        a.Obstruct("etc/crontab");
    } else if (c.crontab) {
        a.Write("etc/crontab", *c.crontab);
    } else {
        ::unlink(a.Path("etc/crontab").c_str());
    }
    if (c.obstruct) a.Obstruct(*c.obstruct);

    EXPECT_EQ(UPDTUpdateConfig(), 0) << "the crontab steps never fail the update";
    if (c.after) {
        EXPECT_EQ(a.Read("etc/crontab"), *c.after);
    } else if (c.crontab == "DIR") {
        EXPECT_EQ(a.Read("etc/crontab/keep"), "x");
    } else if (c.crontab) {
        EXPECT_EQ(a.Read("etc/crontab"), *c.crontab);
    } else {
        EXPECT_FALSE(a.Has("etc/crontab"));
    }
    // No temporary is left, and what stood in the way stays as it was.
    for (const char* temporary : {"etc/crontab.tmp", "tmp/crontab_tmp"}) {
        // A temporary may exist only where the case put a folder, and that folder keeps its "keep"
        // file.
        if (c.obstruct == temporary) {
            EXPECT_EQ(a.Read(std::string(temporary) + "/keep"), "x");
        } else {
            EXPECT_FALSE(a.Has(temporary)) << temporary;
        }
    }
    std::string log = a.Log();
    // Both filter steps log a failure together or not at all. Here the second message escapes the
    // '*' as "\*", unlike its message after a failed rename.
    EXPECT_EQ(Contains(log, ") Failed to remove vacuumdb from crontab.\n"), c.logged) << log;
    EXPECT_EQ(Contains(log, ") Failed to remove \"rm -f /var/log/\\*.html\" from crontab.\n"), c.logged) << log;
}

// A line with "*.htmlx" is dropped as well, while the "x.html" line stays. A last line without a
// newline is still filtered, and a kept last line gains its newline. An unreadable or missing
// crontab, or a temporary that cannot be made, leaves the crontab as it was and logs both
// failures.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrontabTest,
    ::testing::ValuesIn(std::vector<CrontabCase>{
        {.name = "DropsBothKinds", .crontab = kCrontab, .after = kFilteredCrontab, .logged = false},
        {.name = "NothingLeftIsAnEmptyCrontab",
         .crontab = "0 3 * * * root vacuumdb\n1 1 * * * root /bin/rm -f /var/log/*.html\n",
         .after = "",
         .logged = false},
        {.name = "OtherRmLinesStay",
         .crontab = "1 1 * * * root /bin/rm -f /var/log/x.html\n1 1 * * * root /bin/rm -f /var/log/*.htmlx\n",
         .after = "1 1 * * * root /bin/rm -f /var/log/x.html\n",
         .logged = false},
        {.name = "LastLineWithoutNewline", .crontab = "a\nb vacuumdb", .after = "a\n", .logged = false},
        {.name = "KeptLastLineGetsItsNewline", .crontab = "b vacuumdb\na", .after = "a\n", .logged = false},
        {.name = "UnreadableCrontabIsKept", .crontab = "DIR", .after = std::nullopt, .logged = true},
        {.name = "MissingCrontabIsNotCreated", .crontab = std::nullopt, .after = std::nullopt, .logged = true},
        {.name = "TemporaryThatCannotBeMadeKeepsTheCrontab",
         .crontab = kCrontab,
         .obstruct = "etc/crontab.tmp",
         .after = std::nullopt,
         .logged = true},
        // The new crontab is made beside the old one: /tmp, which may be a
        // file system of its own, plays no part.
        {.name = "NothingInTmpIsNeeded",
         .crontab = kCrontab,
         .obstruct = "tmp/crontab_tmp",
         .after = kFilteredCrontab,
         .logged = false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Rewritten by root, the crontab keeps who may read it, whatever the umask.
TEST(CrontabTest, KeepsItsModeAndOwner) {
    Appliance a;
    a.Write("etc/crontab", kCrontab);
    ASSERT_EQ(::chmod(a.Path("etc/crontab").c_str(), 0640), 0);
    // The chown to 1234:5678 needs root privileges, and the test asserts that it succeeds.
    ASSERT_EQ(::chown(a.Path("etc/crontab").c_str(), 1234, 5678), 0);
    // Under umask 077 a newly created file would lose its group read bit, yet the rewrite must
    // still end at 0640.
    velq::test::ScopedUmask umask(077);

    EXPECT_EQ(UPDTUpdateConfig(), 0);

    EXPECT_EQ(a.Read("etc/crontab"), kFilteredCrontab);
    struct stat st {};
    ASSERT_EQ(::stat(a.Path("etc/crontab").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
}

// The rename that puts the new crontab in place fails: the old one stays
// whole, the temporary goes, and both steps say they failed, the second
// with its message for a failed move.
TEST(CrontabTest, FailedRenameKeepsTheCrontabAndLeavesNoTemporary) {
    Appliance a;
    a.Write("etc/crontab", kCrontab);
    // The rename fault is installed only in a forked child, so the test process keeps working
    // renames. The child's exit status carries the result, and 77 means the filter could not be
    // installed.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!velq::test::FailRenames(EIO)) ::_exit(77);
        ::_exit(UPDTUpdateConfig() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the kernel refused the seccomp filter";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the crontab steps never fail the update";

    // The old crontab is still whole.
    EXPECT_EQ(a.Read("etc/crontab"), kCrontab);
    EXPECT_FALSE(a.Has("etc/crontab.tmp"));
    EXPECT_FALSE(a.Has("tmp/crontab_tmp"));
    std::string log = a.Log();
    EXPECT_TRUE(Contains(log, ") Failed to remove vacuumdb from crontab.\n")) << log;
    EXPECT_TRUE(Contains(log, ") Failed to remove \"rm -f /var/log/*.html\" from crontab.\n")) << log;
    // No message carries the escaped "\*" form.
    EXPECT_FALSE(Contains(log, "\\*.html")) << log;
}

// ---------------------------------------------------------------------------
// Saving "/writeable" to the volume.

class SaveWriteableTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SaveWriteableTest, CopiesBothFoldersIntoTheVolumeWithModesAndLinks) {
    Appliance a;
    // The volume names in the instantiation hold spaces, quotes, $(...), backticks, ';', '*' and a
    // backslash; each must be used only as a path.
    std::strcpy(gszVolume, GetParam());
    // Dropping the leading slash gives the volume's path under the appliance root.
    std::string volume = std::string(GetParam()).substr(1);
    gSaveWriteableConfig = 1;
    a.Write("etc/rc", "rc");
    a.Write("etc/fstab", "fstab");
    // The 0600 mode set next must survive the copy. The relative link must arrive as a link with
    // the same target, not as a copy of velqinfo.conf.
    a.Write("writeable/configs/velqinfo.conf", "a=\"1\"\n");
    ::chmod(a.Path("writeable/configs/velqinfo.conf").c_str(), 0600);
    ::symlink("velqinfo.conf", a.Path("writeable/configs/link").c_str());
    a.Write("writeable/logs/messages", "log\n");

    EXPECT_EQ(UPDTUpdateConfig(), 0) << a.Log();
    // A save in which nothing failed removes /etc/rc and /etc/fstab.
    EXPECT_FALSE(a.Has("etc/rc"));
    EXPECT_FALSE(a.Has("etc/fstab"));
    // Files from /writeable/configs and /writeable/logs both land in one flat s@vedconfig folder.
    std::string saved = volume + "/s@vedconfig/";
    EXPECT_EQ(a.Read(saved + "velqinfo.conf"), "a=\"1\"\n");
    EXPECT_EQ(ModeOf(a.Path(saved + "velqinfo.conf")), 0600);
    char target[64] = {};
    EXPECT_GT(::readlink(a.Path(saved + "link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "velqinfo.conf");
    EXPECT_EQ(a.Read(saved + "messages"), "log\n");
    // Nothing in the name was taken as a command.
    EXPECT_FALSE(Exists(a.Root() + "/pwned"));
    // A volume name run as a command would create "pwned", either in the root or in the working
    // folder.
    EXPECT_FALSE(Exists("pwned"));
    EXPECT_EQ(a.Log(), "");
}

// Names go by index, since the volume strings are not valid test names.
INSTANTIATE_TEST_SUITE_P(Volumes, SaveWriteableTest,
                         ::testing::Values("/volume1", "/volume 2/new", "/vol'1\"$(touch pwned)`x`;*",
                                           "/v\\ol;touch pwned #"),
                         [](const auto& info) { return "Volume" + std::to_string(info.index); });

// What a folder holds is saved; a folder with nothing in it has nothing to
// save and is no failure.
struct SaveCase {
    const char* name;
    std::vector<std::string> files;  // below /writeable
    std::vector<std::string> saved;  // below s@vedconfig
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveWhatThereIsTest : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveWhatThereIsTest, EmptyFoldersAreNoFailure) {
    const SaveCase& c = GetParam();
    Appliance a;
    gSaveWriteableConfig = 1;
    a.Write("etc/rc", "rc");
    a.Write("etc/fstab", "fstab");
    for (const std::string& file : c.files) a.Write("writeable/" + file, file);

    EXPECT_EQ(UPDTUpdateConfig(), 0) << a.Log();
    EXPECT_EQ(a.Log(), "");
    std::vector<std::string> saved;
    // The iterator throws if s@vedconfig is missing, so even with nothing to copy the folder must
    // be made.
    for (const auto& entry : std::filesystem::directory_iterator(a.Path("volume1/s@vedconfig"))) {
        saved.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, c.saved);
    EXPECT_FALSE(a.Has("etc/rc"));
    EXPECT_FALSE(a.Has("etc/fstab"));
}

INSTANTIATE_TEST_SUITE_P(Folders, SaveWhatThereIsTest,
                         ::testing::ValuesIn(std::vector<SaveCase>{
                             {.name = "BothEmpty", .files = {}, .saved = {}},
                             {.name = "LogsEmpty", .files = {"configs/network.conf"}, .saved = {"network.conf"}},
                             {.name = "ConfigsEmpty", .files = {"logs/install.log"}, .saved = {"install.log"}},
                             // The shell's pattern never took names that start with a dot.
                             {.name = "OnlyHiddenFiles",
                              .files = {"configs/.hidden", "logs/.old", "logs/install.log"},
                              .saved = {"install.log"}},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure anywhere in the counted steps rolls the flash back to the old
// firmware, which needs /etc/rc and /etc/fstab to start: they are removed
// only when nothing failed, the copy included.
struct KeepCase {
    const char* name;
    // Runs after the common setup to make one counted step fail.
    std::function<void(const Appliance&)> spoil;
    const char* failure;  // the failure logged
    bool copied;          // the log file reached the volume
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class OldStartFilesTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(OldStartFilesTest, StayWhenTheRunIsRolledBack) {
    const KeepCase& c = GetParam();
    Appliance a;
    gSaveWriteableConfig = 1;
    a.Write("etc/rc", "rc");
    a.Write("etc/fstab", "fstab");
    a.Write("writeable/logs/messages", "log\n");
    a.Write("usr/velq/etc/php.ini", "x");
    // The common setup gives the copy one log file to carry, and leaves php.ini to show whether
    // later steps ran.
    c.spoil(a);

    EXPECT_EQ(UPDTUpdateConfig(), -1);
    std::string log = a.Log();
    EXPECT_TRUE(Contains(log, c.failure)) << log;
    EXPECT_TRUE(Contains(log, "(UPDTUpdateConfig) /etc/rc and /etc/fstab kept for the old firmware\n")) << log;
    EXPECT_EQ(a.Read("etc/rc"), "rc");
    EXPECT_EQ(a.Read("etc/fstab"), "fstab");
    // What could be copied was, and the steps after it ran.
    EXPECT_EQ(a.Has("volume1/s@vedconfig/messages"), c.copied);
    // php.ini is gone, so the steps after the failure ran.
    EXPECT_FALSE(a.Has("usr/velq/etc/php.ini"));
}

INSTANTIATE_TEST_SUITE_P(Failures, OldStartFilesTest,
                         ::testing::ValuesIn(std::vector<KeepCase>{
                             {.name = "CopyFails",
                              .spoil =
                                  [](const Appliance& a) { std::filesystem::remove_all(a.Path("writeable/configs")); },
                              .failure = "/writeable/configs/* ",
                              .copied = true},
                             {.name = "FolderCannotBeMade",
                              .spoil = [](const Appliance& a) { a.Write("volume1/s@vedconfig", "a file in the way"); },
                              .failure = "/bin/mkdir -p ",
                              .copied = false},
                             {.name = "EarlierStepFails",
                              .spoil = [](const Appliance& a) { a.Obstruct("usr/velq/etc/manutil.conf"); },
                              .failure = "Failed to update [/usr/velq/etc/manutil.conf]",
                              .copied = true},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy that fails still names its sources as the shell received them.
TEST(SaveWriteableTest, FailedCopyIsLoggedWithItsCommand) {
    Appliance a;
    gSaveWriteableConfig = 1;
    std::filesystem::remove_all(a.Path("writeable/configs"));
    a.Write("writeable/logs/messages", "log\n");
    EXPECT_EQ(UPDTUpdateConfig(), -1);
    // Each absolute path in the command is prefixed with the root, and the unmatched pattern
    // appears as written.
    EXPECT_TRUE(Contains(a.Log(), "(UPDTUpdateConfig) Failed to execute szCmd=[" + a.Root() + "/bin/cp -a " + a.Root() +
                                      "/writeable/configs/* " + a.Root() + "/writeable/logs/* " + a.Root() +
                                      "/volume1/s@vedconfig]"))
        << a.Log();
}

// Once the configuration is saved, a start file that cannot be removed
// counts; the removal stops there, so a roll-back for it loses no more.
TEST(SaveWriteableTest, StartFileThatCannotBeRemovedCountsAndStopsTheRemoval) {
    {
        // An obstructed /etc/rc fails first, so /etc/fstab is never touched. An obstructed
        // /etc/fstab fails only after /etc/rc is gone.
        Appliance a;
        gSaveWriteableConfig = 1;
        a.Obstruct("etc/rc");
        a.Write("etc/fstab", "fstab");
        EXPECT_EQ(UPDTUpdateConfig(), -1);
        EXPECT_TRUE(Contains(a.Log(), "(UPDTUpdateConfig) Failed to remove /etc/rc, errno=(21)[Is a directory]"))
            << a.Log();
        EXPECT_EQ(a.Read("etc/fstab"), "fstab");
    }
    {
        Appliance a;
        gSaveWriteableConfig = 1;
        a.Write("etc/rc", "rc");
        a.Obstruct("etc/fstab");
        EXPECT_EQ(UPDTUpdateConfig(), -1);
        EXPECT_TRUE(Contains(a.Log(), "(UPDTUpdateConfig) Failed to remove /etc/fstab, errno=(21)[Is a directory]"))
            << a.Log();
        EXPECT_FALSE(a.Has("etc/rc"));
    }
}

TEST(SaveWriteableTest, FailedFolderCreationCounts) {
    Appliance a;
    gSaveWriteableConfig = 1;
    // A plain file at the target path makes mkdir -p fail, and that failure counts.
    a.Write("volume1/s@vedconfig", "a file in the way");
    EXPECT_EQ(UPDTUpdateConfig(), -1);
    EXPECT_TRUE(Contains(
        a.Log(), "Failed to execute szCmd=[" + a.Root() + "/bin/mkdir -p " + a.Root() + "/volume1/s@vedconfig]"))
        << a.Log();
}

TEST(SaveWriteableTest, CommandTooLongForItsBufferIsNeverRun) {
    // Four mapped paths of a 300-byte root do not fit 1024 bytes; two do.
    std::string nested;
    // Three 90-byte segments joined by '/' give 90*3+2 = 272 bytes; inside the temporary folder
    // that makes a root of about 300 bytes.
    for (int i = 0; i < 3; ++i) nested += (i ? "/" : "") + std::string(90, static_cast<char>('a' + i));
    Appliance a(nested);
    gSaveWriteableConfig = 1;
    a.Write("writeable/configs/x", "x");
    a.Write("writeable/logs/y", "y");
    EXPECT_EQ(UPDTUpdateConfig(), -1);
    // The mkdir command, with its two mapped paths, fitted.
    EXPECT_TRUE(a.Has("volume1/s@vedconfig")) << "the mkdir fitted and ran";
    EXPECT_FALSE(a.Has("volume1/s@vedconfig/x")) << "the cp did not fit and must not run";
    // The command that did not fit is logged as an empty szCmd rather than cut short.
    EXPECT_TRUE(Contains(a.Log(), "Failed to execute szCmd=[], errno=(7)")) << a.Log();
}

}  // namespace
