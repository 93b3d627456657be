// The configuration migration's settings edits on a simulated appliance: a
// jumbo MTU lowered under the settings lock, the FTP passive port range
// capped, and the rsync daemon's chroot line added.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/updater/migration_fixture.hpp"
#include "updater/migration.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::test::Contains;
using velq::test::migration_fixture::Appliance;
using velq::test::migration_fixture::ModeOf;

// ---------------------------------------------------------------------------
// Lowering a jumbo MTU.

struct MtuCase {
    const char* name;
    const char* settings;
    const char* after;
};

void PrintTo(const MtuCase& c, std::ostream* os) { *os << c.name; }

class MtuTest : public ::testing::TestWithParam<MtuCase> {};

// Only 9000 and 4074 count as jumbo and become 8000 and 4000. Every other value stays as written,
// including 8000 itself and 90000, which starts with 9000.
TEST_P(MtuTest, LowersOnlyTheTwoJumboValues) {
    Appliance a;
    a.Write("etc/velqinfo.conf", GetParam().settings);
    // Each Appliance resets the run state when it is made and when it is destroyed, so this flag
    // does not carry into other tests.
    gLowerJumboMTU = 1;
    EXPECT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_EQ(a.Read("etc/velqinfo.conf"), GetParam().after);
    // A successful lowering logs nothing about MTUValue.
    EXPECT_FALSE(Contains(a.Log(), "MTUValue")) << a.Log();
}

// AbsentStaysAbsent: no MTUValue line is added when the file has none.
INSTANTIATE_TEST_SUITE_P(
    Values, MtuTest,
    ::testing::ValuesIn(std::vector<MtuCase>{
        {.name = "Jumbo9000", .settings = "a=\"1\"\nMTUValue=\"9000\"\n", .after = "a=\"1\"\nMTUValue=\"8000\"\n"},
        {.name = "Jumbo4074", .settings = "MTUValue=\"4074\"\n", .after = "MTUValue=\"4000\"\n"},
        {.name = "Standard1500Stays", .settings = "MTUValue=\"1500\"\n", .after = "MTUValue=\"1500\"\n"},
        {.name = "Lowered8000Stays", .settings = "MTUValue=\"8000\"\n", .after = "MTUValue=\"8000\"\n"},
        {.name = "NearMissStays", .settings = "MTUValue=\"90000\"\n", .after = "MTUValue=\"90000\"\n"},
        {.name = "AbsentStaysAbsent", .settings = "a=\"1\"\n", .after = "a=\"1\"\n"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Without gLowerJumboMTU the value stays. With the flag set but the write failing, the file also
// stays and the failure is logged, yet UPDTUpdateConfig still returns 0.
TEST(MtuTest, LeftAloneWithoutItsFlagAndFailureOnlyLogged) {
    {
        Appliance a;
        a.Write("etc/velqinfo.conf", "MTUValue=\"9000\"\n");
        EXPECT_EQ(UPDTUpdateConfig(), 0);
        EXPECT_EQ(a.Read("etc/velqinfo.conf"), "MTUValue=\"9000\"\n");
    }
    {
        Appliance a;
        a.Write("etc/velqinfo.conf", "MTUValue=\"9000\"\n");
        // A folder at the temporary name makes the rewrite fail.
        a.Obstruct("etc/velqinfo.conf.tmp");
        gLowerJumboMTU = 1;
        EXPECT_EQ(UPDTUpdateConfig(), 0);
        EXPECT_EQ(a.Read("etc/velqinfo.conf"), "MTUValue=\"9000\"\n");
        EXPECT_TRUE(Contains(a.Log(), ") Failed to update MTUValue in /etc/velqinfo.conf.\n")) << a.Log();
    }
}

// Another writer of the settings holds their lock while it rewrites them
// from what it read before: the lowered value is written after it, not lost
// under it.
TEST(MtuTest, WaitsForTheSettingsLock) {
    Appliance a;
    a.Write("etc/velqinfo.conf", "MTUValue=\"9000\"\n");
    // The child writes one byte into ready only once it holds the lock, so UPDTUpdateConfig starts
    // while the lock is taken.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // flock blocks until the lock is free; a child that cannot open or take the lock exits 1.
        int lock = ::open(a.Path("tmp/lock/lock_velqinfo").c_str(), O_RDONLY | O_CREAT, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
        // The contents as they were before the update, read while holding the lock.
        const std::string before = a.Read("etc/velqinfo.conf");
        (void)!::write(ready[1], "x", 1);
        ::usleep(300 * 1000);
        // This write comes from the old read. Had the update not waited for the lock, the write
        // would put 9000 back over its 8000.
        a.Write("etc/velqinfo.conf", before + "hostname=\"box\"\n");
        ::_exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent closed its write end, so read returns 0 instead of blocking if the child exits
    // without writing.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other writer never took the lock";
    ::close(ready[0]);
    gLowerJumboMTU = 1;

    EXPECT_EQ(UPDTUpdateConfig(), 0);

    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    // A status of 0 means the child took the lock and wrote its line.
    EXPECT_EQ(status, 0);
    // The update read the file after the child's write, so both the lowered value and the new
    // hostname remain.
    EXPECT_EQ(a.Read("etc/velqinfo.conf"), "MTUValue=\"8000\"\nhostname=\"box\"\n") << a.Log();
}

// ---------------------------------------------------------------------------
// The FTP passive port range.

struct PortCase {
    const char* name;
    const char* settings;
    std::optional<std::string> high;  // the new "ftphighport"; nullopt: file unchanged
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortRangeTest : public ::testing::TestWithParam<PortCase> {};

// The high port may be at most the low port plus 1023. A higher one is rewritten and the low port
// stays where it was; a high port within the cap leaves the file unchanged byte for byte.
TEST_P(PortRangeTest, CapsTheRangeAtTheLowPortPlus1023) {
    const PortCase& c = GetParam();
    Appliance a;
    a.Write("etc/velqinfo.conf", c.settings);
    EXPECT_EQ(UpdateFTPPassivePortRange(), 0) << a.Log();
    std::string after = a.Read("etc/velqinfo.conf");
    if (c.high) {
        EXPECT_TRUE(Contains(after, "ftphighport=\"" + *c.high + "\"\n")) << after;
        // The low port's key is found at the same offset before and after the rewrite.
        EXPECT_EQ(std::string(c.settings).find("ftplowport"), after.find("ftplowport")) << "low port kept";
    } else {
        EXPECT_EQ(after, c.settings);
    }
}

// Worked cases: 5000+1023=6023, so 6023 stays and 6024 becomes 6023; 55536+1023=56559. An absent,
// empty or non-numeric value counts as 0, so a high of 2000 over a low of 0 becomes 1023, and a
// high of 0 over a low of 5000 stays. A huge high is held at the int limit and is cut to
// 10+1023=1033. A negative low gives a negative cap: -5000+1023=-3977.
INSTANTIATE_TEST_SUITE_P(
    Settings, PortRangeTest,
    ::testing::ValuesIn(std::vector<PortCase>{
        {.name = "Exactly1024Ports", .settings = "ftplowport=\"5000\"\nftphighport=\"6023\"\n", .high = std::nullopt},
        {.name = "OneTooMany", .settings = "ftplowport=\"5000\"\nftphighport=\"6024\"\n", .high = "6023"},
        {.name = "Wide", .settings = "ftphighport=\"65535\"\nftplowport=\"55536\"\n", .high = "56559"},
        {.name = "AbsentLowIsZero", .settings = "ftphighport=\"2000\"\n", .high = "1023"},
        {.name = "EmptyValues", .settings = "ftplowport=\"\"\nftphighport=\"\"\n", .high = std::nullopt},
        {.name = "NonNumericLowIsZero", .settings = "ftplowport=\"abc\"\nftphighport=\"3000\"\n", .high = "1023"},
        {.name = "NonNumericHighIsZero", .settings = "ftplowport=\"5000\"\nftphighport=\"x9\"\n", .high = std::nullopt},
        {.name = "BothAbsent", .settings = "runftpd=\"yes\"\n", .high = std::nullopt},
        {.name = "HugeHighHeldAtIntLimit",
         .settings = "ftplowport=\"10\"\nftphighport=\"99999999999999999999\"\n",
         .high = "1033"},
        {.name = "HugeLowGivesEmptyRange",
         .settings = "ftplowport=\"99999999999999999999\"\nftphighport=\"-99999999999999999999\"\n",
         .high = std::nullopt},
        {.name = "NegativeLow", .settings = "ftplowport=\"-5000\"\nftphighport=\"0\"\n", .high = "-3977"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// With no settings file, reading the low port fails: the call returns -1 and the message names
// that read.
TEST(PortRangeTest, UnreadableSettingsFail) {
    Appliance a;
    EXPECT_EQ(UpdateFTPPassivePortRange(), -1);
    EXPECT_TRUE(Contains(a.Log(),
                         "(UpdateFTPPassivePortRange) VLIBFileGetKeyValue(SZF_VELQ_INFO, "
                         "SZK_FTP_LOW_PORT) fail\n"))
        << a.Log();
}

// The cap 5000+1023=6023 is computed but cannot be written past the folder at the temporary name.
// The call fails, the file keeps 9000, and the message names 6023.
TEST(PortRangeTest, FailedWriteFailsAndNamesTheValue) {
    Appliance a;
    a.Write("etc/velqinfo.conf", "ftplowport=\"5000\"\nftphighport=\"9000\"\n");
    a.Obstruct("etc/velqinfo.conf.tmp");
    EXPECT_EQ(UpdateFTPPassivePortRange(), -1);
    EXPECT_EQ(a.Read("etc/velqinfo.conf"), "ftplowport=\"5000\"\nftphighport=\"9000\"\n");
    EXPECT_TRUE(Contains(a.Log(),
                         "(UpdateFTPPassivePortRange) VELQINFOSetKeyValue(SZK_FTP_HIGH_PORT, "
                         "szBuf=[6023]) fail\n"))
        << a.Log();
}

// ---------------------------------------------------------------------------
// The rsync daemon settings.

struct RsyncdCase {
    const char* name;
    std::string before;
    std::string after;
    int result;
};

void PrintTo(const RsyncdCase& c, std::ostream* os) { *os << c.name; }

class RsyncdTest : public ::testing::TestWithParam<RsyncdCase> {};

TEST_P(RsyncdTest, AddsTheChrootLineAfterTheLockFileLine) {
    const RsyncdCase& c = GetParam();
    Appliance a;
    a.Write("etc/rsyncd.conf", c.before);
    ::chmod(a.Path("etc/rsyncd.conf").c_str(), 0600);
    // The file starts at 0600, so the mode tells success from failure: every case that returns 0
    // ends at 0644, even with nothing to add, and a -1 keeps 0600. No case logs anything.
    EXPECT_EQ(UpdateRsyncdConf(), c.result);
    EXPECT_EQ(a.Read("etc/rsyncd.conf"), c.after);
    EXPECT_EQ(ModeOf(a.Path("etc/rsyncd.conf")), c.result == 0 ? 0644 : 0600);
    EXPECT_EQ(a.Log(), "");
}

// Lines of 100000 bytes must pass through whole, before and after the added line.
const std::string kLongLine(100000, 'x');

// An indented "use chroot = no" counts as present, while a commented-out one does not. A last line
// without a newline gets one before the added line. Only the first of two "lock file" lines is
// followed by the addition.
INSTANTIATE_TEST_SUITE_P(Files, RsyncdTest,
                         ::testing::ValuesIn(std::vector<RsyncdCase>{
                             {.name = "Added",
                              .before = "uid = root\nlock file = /var/run/rsyncd.lock\n[share]\n",
                              .after = "uid = root\nlock file = /var/run/rsyncd.lock\nuse chroot = no\n[share]\n",
                              .result = 0},
                             {.name = "AlreadyThere",
                              .before = "lock file = /x\n  use chroot = no\n",
                              .after = "lock file = /x\n  use chroot = no\n",
                              .result = 0},
                             {.name = "NoLockFileLine", .before = "uid = root\n", .after = "uid = root\n", .result = 0},
                             {.name = "NoFinalNewline",
                              .before = "a\nlock file = /x",
                              .after = "a\nlock file = /x\nuse chroot = no\n",
                              .result = 0},
                             {.name = "VeryLongLines",
                              .before = kLongLine + "\nlock file = /x\n" + kLongLine,
                              .after = kLongLine + "\nlock file = /x\nuse chroot = no\n" + kLongLine,
                              .result = 0},
                             {.name = "OnlyTheFirstLockFileLine",
                              .before = "lock file = /a\nlock file = /b\n",
                              .after = "lock file = /a\nuse chroot = no\nlock file = /b\n",
                              .result = 0},
                             {.name = "CommentedOutIsAbsent",
                              .before = "# use chroot = no\nlock file = /x\n",
                              .after = "# use chroot = no\nlock file = /x\nuse chroot = no\n",
                              .result = 0},
                             // The search reads the matching line into 64 bytes; a longer one is
                             // a read failure.
                             {.name = "MatchingLineTooLong",
                              .before = "use chroot = no ; " + std::string(60, 'x') + "\n",
                              .after = "use chroot = no ; " + std::string(60, 'x') + "\n",
                              .result = -1},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing file gives -1, is not created, and logs nothing.
TEST(RsyncdTest, MissingFileFailsQuietly) {
    Appliance a;
    EXPECT_EQ(UpdateRsyncdConf(), -1);
    EXPECT_FALSE(a.Has("etc/rsyncd.conf"));
    EXPECT_EQ(a.Log(), "");
}

TEST(RsyncdTest, FailedAddIsLoggedWithTheFixedText) {
    Appliance a;
    a.Write("etc/rsyncd.conf", "lock file = /x\n");
    // A folder at the temporary name makes the add fail and leaves the file as it was.
    a.Obstruct("etc/rsyncd.conf.tmp");
    EXPECT_EQ(UpdateRsyncdConf(), -1);
    EXPECT_EQ(a.Read("etc/rsyncd.conf"), "lock file = /x\n");
    // The log is matched in two pieces; what lies between them is not checked.
    EXPECT_TRUE(Contains(a.Log(), "updater/migration UpdateRsyncdConf(")) << a.Log();
    EXPECT_TRUE(Contains(a.Log(),
                         ") : VLIBFileAddLine(szFile=[/etc/rsyncd.conf] szKey=[ZavUdarur] "
                         "szLine=[use chroot = no] flag=OP_FIND_PREFIX) fail\n"))
        << a.Log();
}

}  // namespace
