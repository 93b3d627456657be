// Lock files: taken and refused across real processes, nested within one,
// the bounded wait, and the preparation of /tmp/lock under a simulation root.
#include "velq/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"

namespace {

using velq::test::Exists;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr unsigned kShared = VLIB_LOCK_SH | VLIB_LOCK_NB;
constexpr unsigned kExclusive = VLIB_LOCK_EX | VLIB_LOCK_NB;

// Uses the steady clock, so changes to the wall clock cannot skew the timing checks, and returns
// fractional seconds.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Another process that takes a lock and keeps it until released. It starts
// from a clean table: a forked copy of our holds would only nest on them.
class Holder {
public:
    // The ready pipe carries one byte from the child: 'y' if its single attempt succeeded, else
    // 'n'. The child then blocks on the release pipe until every write end is closed. If fork
    // fails, the parent still closes its copy of ready[1], so the read below sees end of file and
    // took_ stays false.
    explicit Holder(unsigned request) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            VLIBFileLockCloseAll();
            // A timeout of 0 makes a single attempt, so the constructor never waits on a lock
            // another process holds.
            char result = ErrVLIBFileLock(request, 0) == 0 ? 'y' : 'n';
            // Exit status 2 marks a failed report. The parent never reads exit statuses, so it
            // only shows up in a debugger.
            if (write(ready[1], &result, 1) != 1) _exit(2);
            char ignored;
            // read returns 0 only once no write end of the release pipe is open anywhere,
            // including a copy inherited by a timer process from ReleaseAfter.
            while (read(release[0], &ignored, 1) > 0) {
            }
            _exit(ErrVLIBFileUnlock(request) == 0 ? 0 : 1);
        }
        // Closing the unused ends here is required. If the parent kept ready[1], a child that died
        // before writing would leave the read below blocked forever. If it kept release[0],
        // nothing would change, but the descriptor would leak.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char result = 'n';
        // result starts as 'n', so a short or failed read counts as not taken.
        took_ = read(ready[0], &result, 1) == 1 && result == 'y';
        close(ready[0]);
    }
    // Reaps the holder before the test ends, so its lock cannot leak into later tests.
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool Took() const { return took_; }
    // The holder lets go once no copy of the release pipe is left: a timer
    // process keeps the last copy for the given time.
    void ReleaseAfter(int milliseconds) {
        // The timer child inherits release_ from fork. After the parent closes its own copy, the
        // timer's copy is the last one, and the holder sees end of file when the timer exits. If
        // fork fails, timer_ is -1, the parent's close is the last one, and the holder lets go at
        // once.
        timer_ = fork();
        if (timer_ == 0) {
            usleep(static_cast<useconds_t>(milliseconds) * 1000);
            _exit(0);
        }
        close(release_);
        release_ = -1;
    }
    // The order matters. The write end is closed first so the holder can see end of file. Then the
    // timer is reaped, which blocks for the rest of its sleep if ReleaseAfter was used. Only then
    // is the holder reaped. Waiting on the holder before closing would never return.
    void Release() {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (timer_ > 0) waitpid(timer_, nullptr, 0);
        timer_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // -1 in pid_, timer_ or release_ means there is nothing to reap or close, so Release can run
    // more than once.
    pid_t pid_ = -1;
    pid_t timer_ = -1;
    int release_ = -1;
    bool took_ = false;
};

// Whether another process could take the request right now (one attempt).
bool OtherProcessCanTake(unsigned request) {
    // The constructor returns after the one attempt, and the destructor releases and reaps before
    // this returns, so a probe never keeps the lock.
    Holder probe(request);
    return probe.Took();
}

class LockTest : public ::testing::Test {
protected:
    // dir_ is declared before root_, so the directory exists before its path is passed to root_.
    // Only tmp is made here, which leaves tmp/lock for the library to create.
    LockTest() : root_("VELQ_ROOT", dir_.Path()) { mkdir(dir_.File("tmp").c_str(), 0755); }
    // All tests run in one process, so every hold this test left is dropped before the next one
    // starts.
    ~LockTest() override { VLIBFileLockCloseAll(); }

    std::string LockPath(const char* name) const { return dir_.File("tmp/lock/") + name; }

    TempDir dir_;
    ScopedEnv root_;
};

TEST_F(LockTest, PrepareCreatesTheFolderAndEveryLockFile) {
    ASSERT_EQ(VLIBFileLockPrepare(), 0);
    // The mode must be exactly 0755 and each listed lock file must be an empty regular file.
    struct stat st {};
    ASSERT_EQ(stat(dir_.File("tmp/lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const char* name : {"lock_velqinfo", "lock_pw", "lock_gr", "lock_rc", "lock_host", "lock_smb", "lock_exports",
                             "lock_nw", "lock_apple", "lock_snmp", "lock_win", "lock_tapebkp", "lock_connect",
                             "lock_usbidmap", "lock_duseruid", "lock_dusergid", "lock_fstab", "lock_hotswap"}) {
        ASSERT_EQ(stat(LockPath(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_size, 0) << name;
    }
}

TEST_F(LockTest, FirstLockRequestPreparesAndExistingFilesAreKept) {
    // The folder already exists with mode 0700, and one lock file already has content. The request
    // must fill in the missing files around them.
    mkdir(dir_.File("tmp/lock").c_str(), 0700);
    velq::test::WriteFile(LockPath("lock_pw"), "kept");
    // The lock files are created by this lock request itself; VLIBFileLockPrepare is never called
    // directly in this test.
    ASSERT_EQ(ErrVLIBFileLock(LOCK_VELQINFO | kExclusive, 0), 0);
    EXPECT_TRUE(Exists(LockPath("lock_velqinfo")));
    EXPECT_TRUE(Exists(LockPath("lock_hotswap")));
    EXPECT_EQ(velq::test::ReadFile(LockPath("lock_pw")), "kept") << "a regular lock file is never rewritten";
}

// Describes one way to break the tree under the root before preparing. code is the error
// VLIBErrGet must report after the failure.
struct PrepareFailureCase {
    const char* name;
    std::vector<const char*> folders;  // made under the root before preparing
    const char* file;                  // written under the root before preparing
    bool withoutTmp;
    unsigned code;
    // Gives gtest the case name when it prints a failing parameter.
    friend void PrintTo(const PrepareFailureCase& c, std::ostream* os) { *os << c.name; }
};

class PrepareFailureTest : public LockTest, public ::testing::WithParamInterface<PrepareFailureCase> {};

TEST_P(PrepareFailureTest, FailsWithCode) {
    const PrepareFailureCase& c = GetParam();
    if (c.withoutTmp) {
        // Removes the tmp folder the fixture made, so creating tmp/lock has no parent.
        ASSERT_EQ(rmdir(dir_.File("tmp").c_str()), 0);
    }
    for (const char* folder : c.folders) ASSERT_EQ(mkdir(dir_.File(folder).c_str(), 0755), 0);
    if (c.file != nullptr) velq::test::WriteFile(dir_.File(c.file), "");
    // Clears the error before each call, so the check sees the code set by that call rather than a
    // leftover one.
    VLIBErrSet(0);
    EXPECT_EQ(VLIBFileLockPrepare(), -1);
    EXPECT_EQ(VLIBErrGet(), c.code);
    VLIBErrSet(0);
    // Repeats the failure through a lock request, which must fail the same way and leave the same
    // code.
    EXPECT_EQ(ErrVLIBFileLock(LOCK_VELQINFO | kExclusive, 1), -1) << "a lock request prepares first";
    EXPECT_EQ(VLIBErrGet(), c.code);
}

// A plain file where the folder should be, or no parent folder, both fail in mkdir. A folder in
// place of one lock file fails when that file is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareFailureTest,
    ::testing::ValuesIn(std::vector<PrepareFailureCase>{
        {.name = "LockFolderIsAFile", .folders = {}, .file = "tmp/lock", .withoutTmp = false, .code = ERR_MKDIR_FAILED},
        {.name = "NoTmp", .folders = {}, .file = nullptr, .withoutTmp = true, .code = ERR_MKDIR_FAILED},
        {.name = "LockFileIsAFolder",
         .folders = {"tmp/lock", "tmp/lock/lock_smb"},
         .file = nullptr,
         .withoutTmp = false,
         .code = ERR_OPEN_FAILED},
    }),
    [](const auto& info) { return info.param.name; });

// admitted says whether wanted must succeed while another process holds held.
struct CrossCase {
    const char* name;
    unsigned held;  // taken by the other process
    unsigned wanted;
    bool admitted;
    friend void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.name; }
};

class CrossProcessTest : public LockTest, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(CrossProcessTest, OtherProcessDecides) {
    const CrossCase& c = GetParam();
    // The hold sits in another process, so the outcome comes from the lock files themselves, not
    // from this process's own counts.
    Holder other(c.held);
    ASSERT_TRUE(other.Took());
    VLIBErrSet(0);
    // The error must be 0 on success and ERR_LOCK_FAILED on refusal.
    EXPECT_EQ(ErrVLIBFileLock(c.wanted, 0), c.admitted ? 0 : -1);
    EXPECT_EQ(VLIBErrGet(), c.admitted ? 0 : ERR_LOCK_FAILED);
}

// The last cases cover requests for several areas: one area taken by the other process is enough
// to refuse the whole request, including the area at the end of the table.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrossProcessTest,
    ::testing::ValuesIn(std::vector<CrossCase>{
        {.name = "SharedAdmitsShared", .held = 0x805, .wanted = 0x805, .admitted = true},
        {.name = "SharedExcludesExclusive", .held = 0x805, .wanted = 0x806, .admitted = false},
        {.name = "ExclusiveExcludesShared", .held = 0x806, .wanted = 0x805, .admitted = false},
        {.name = "ExclusiveExcludesExclusive", .held = 0x806, .wanted = 0x806, .admitted = false},
        {.name = "OtherAreaIsFree", .held = LOCK_PW | kExclusive, .wanted = 0x806, .admitted = true},
        {.name = "OneOfSeveralTaken", .held = LOCK_SMB | kExclusive, .wanted = 0x1846, .admitted = false},
        {.name = "LastOfTableTaken",
         .held = LOCK_HOTSWAP | kShared,
         .wanted = LOCK_VELQINFO | LOCK_HOTSWAP | kExclusive,
         .admitted = false},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(LockTest, SeveralAreasAreAllHeld) {
    // Each area in the request is locked. Probes for the same areas fail, while LOCK_WIN, which is
    // outside the request, stays free.
    ASSERT_EQ(ErrVLIBFileLock(0x1846, 0), 0);
    EXPECT_FALSE(OtherProcessCanTake(LOCK_VELQINFO | kShared));
    EXPECT_FALSE(OtherProcessCanTake(LOCK_APPLE | kShared));
    EXPECT_FALSE(OtherProcessCanTake(LOCK_SMB | kShared));
    EXPECT_TRUE(OtherProcessCanTake(LOCK_WIN | kExclusive));
    ASSERT_EQ(ErrVLIBFileUnlock(0x1846), 0);
    EXPECT_TRUE(OtherProcessCanTake(0x1846));
}

TEST_F(LockTest, FailedAttemptLeavesNoHoldBehind) {
    // The other process holds an area in the middle of the request, so the areas locked before it
    // must be released again.
    Holder other(LOCK_APPLE | kExclusive);
    ASSERT_TRUE(other.Took());
    ASSERT_EQ(ErrVLIBFileLock(0x1846, 0), -1);
    EXPECT_TRUE(OtherProcessCanTake(LOCK_VELQINFO | LOCK_SMB | kExclusive))
        << "areas taken before the refused one must be given back";
}

TEST_F(LockTest, FailedAttemptRestoresCountsOfHeldAreas) {
    // LOCK_PW is held once. The failing request below raises its count first and must bring it
    // back to one.
    ASSERT_EQ(ErrVLIBFileLock(LOCK_PW | kExclusive, 0), 0);
    {
        // The scope ends the SMB holder before the probes, so only this process's holds decide
        // them.
        Holder other(LOCK_SMB | kExclusive);
        ASSERT_TRUE(other.Took());
        ASSERT_EQ(ErrVLIBFileLock(LOCK_PW | LOCK_SMB | kExclusive, 0), -1);
    }
    EXPECT_FALSE(OtherProcessCanTake(LOCK_PW | kShared)) << "the earlier hold stays";
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_PW), 0);
    EXPECT_TRUE(OtherProcessCanTake(LOCK_PW | kExclusive)) << "one unlock must end the single hold";
}

TEST_F(LockTest, HoldsNestByCount) {
    // A second identical request succeeds without waiting and raises the count, so it takes two
    // unlocks to free the lock.
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO), 0);
    EXPECT_FALSE(OtherProcessCanTake(0x805)) << "one unlock of two holds keeps the lock";
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO), 0);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
    // Unlocking an id that is not held returns 0 and sets no failure.
    EXPECT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO), 0) << "an id not held is ignored";
}

TEST_F(LockTest, UnlockIgnoresTheModeBits) {
    // Unlock takes only the area bits into account, so passing the full request value works too.
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrVLIBFileUnlock(0x806), 0);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
}

TEST_F(LockTest, ExclusiveHoldSatisfiesSharedRequest) {
    // A shared request on an exclusively held area succeeds and only raises the count; the lock
    // stays exclusive until both unlocks.
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrVLIBFileLock(0x805, 0), 0);
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO), 0);
    EXPECT_FALSE(OtherProcessCanTake(0x805)) << "still held exclusively once";
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO), 0);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
}

TEST_F(LockTest, SharedHoldIsNotUpgradedAndNotRetried) {
    // Upgrading a shared hold to exclusive is refused at once, with no retries, even when a
    // timeout is given.
    ASSERT_EQ(ErrVLIBFileLock(0x805, 0), 0);
    VLIBErrSet(0);
    auto start = Clock::now();
    EXPECT_EQ(ErrVLIBFileLock(0x806, 5), -1);
    EXPECT_LT(SecondsSince(start), 2.5) << "a refused upgrade must fail at once, not wait out 5 s";
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    // The refused request gave its count back: one unlock ends the hold.
    EXPECT_TRUE(OtherProcessCanTake(0x805)) << "still held shared";
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO), 0);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
}

TEST_F(LockTest, RefusedUpgradeGivesBackAreasTakenBeforeIt) {
    // The area is held shared, so the exclusive request on it is refused as an upgrade.
    ASSERT_EQ(ErrVLIBFileLock(LOCK_SMB | kShared, 0), 0);
    // LOCK_PW comes before LOCK_SMB in the table and is taken first.
    EXPECT_EQ(ErrVLIBFileLock(LOCK_PW | LOCK_SMB | kExclusive, 0), -1);
    EXPECT_TRUE(OtherProcessCanTake(LOCK_PW | kExclusive));
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_SMB), 0);
    EXPECT_TRUE(OtherProcessCanTake(LOCK_SMB | kExclusive));
}

// The holder lets go half a second after the request starts: one attempt
// misses it, a request with a timeout gets it.
TEST_F(LockTest, TimeoutZeroMakesOneAttempt) {
    // The holder lets go 500 ms after ReleaseAfter, so the one-shot attempt right after it finds
    // the lock taken.
    Holder other(0x806);
    ASSERT_TRUE(other.Took());
    other.ReleaseAfter(500);
    VLIBErrSet(0);
    EXPECT_EQ(ErrVLIBFileLock(0x806, 0), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    // Blocks until the timer has finished and the holder has exited, so the next one-shot attempt
    // finds the lock free.
    other.Release();
    EXPECT_EQ(ErrVLIBFileLock(0x806, 0), 0);
}

TEST_F(LockTest, RequestWaitsForARelease) {
    Holder other(0x806);
    ASSERT_TRUE(other.Took());
    other.ReleaseAfter(500);
    auto start = Clock::now();
    // The 2 s timeout covers the 500 ms release. The 0.4 s lower bound shows the request really
    // waited.
    EXPECT_EQ(ErrVLIBFileLock(0x806, 2), 0);
    EXPECT_GE(SecondsSince(start), 0.4);
    // The lock obtained after waiting is now held by this process.
    EXPECT_FALSE(OtherProcessCanTake(0x805));
}

TEST_F(LockTest, TimeoutBoundsTheWait) {
    Holder other(0x806);
    ASSERT_TRUE(other.Took());
    VLIBErrSet(0);
    auto start = Clock::now();
    // With a 1 s timeout, the request must not give up before the timeout has elapsed. The upper
    // bound only checks that the wait ends.
    EXPECT_EQ(ErrVLIBFileLock(0x805, 1), -1);
    double elapsed = SecondsSince(start);
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    // 21 attempts, 50 ms apart.
    EXPECT_GE(elapsed, 1.0);
    EXPECT_LT(elapsed, 10.0);
}

TEST_F(LockTest, NegativeTimeoutFailsWithoutAttempt) {
    VLIBErrSet(0);
    // A negative timeout fails with ERR_LOCK_FAILED and takes nothing.
    EXPECT_EQ(ErrVLIBFileLock(0x806, -1), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
}

TEST_F(LockTest, IdOutsideTheTableNeverSucceeds) {
    // The bit lies outside every area in the table.
    const unsigned unknown = 0x1000000u;
    VLIBErrSet(0);
    // An unknown id alongside a known area fails as a lock failure, not as bad parameters, and the
    // known area is released.
    EXPECT_EQ(ErrVLIBFileLock(unknown | LOCK_VELQINFO | kExclusive, 0), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    EXPECT_TRUE(OtherProcessCanTake(0x806)) << "the known area is given back";

    auto start = Clock::now();
    // Alone, the unknown id is retried like a busy lock until the timeout runs out.
    EXPECT_EQ(ErrVLIBFileLock(unknown | kExclusive, 1), -1);
    EXPECT_GE(SecondsSince(start), 1.0) << "retried until the timeout";
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
}

// mode replaces the mode bits of a LOCK_VELQINFO request.
struct BadModeCase {
    const char* name;
    unsigned mode;
    friend void PrintTo(const BadModeCase& c, std::ostream* os) { *os << c.name; }
};

class BadModeTest : public LockTest, public ::testing::WithParamInterface<BadModeCase> {};

TEST_P(BadModeTest, IsRefused) {
    VLIBErrSet(0);
    // Every bad mode is rejected with ERR_BAD_PARAMETERS before anything is locked.
    EXPECT_EQ(ErrVLIBFileLock(LOCK_VELQINFO | GetParam().mode, 0), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
}

// Cases: no mode at all, only the non-blocking bit, both modes at once, and an extra bit next to a
// valid mode.
INSTANTIATE_TEST_SUITE_P(Cases, BadModeTest,
                         ::testing::ValuesIn(std::vector<BadModeCase>{
                             {.name = "None", .mode = 0},
                             {.name = "NonBlockingOnly", .mode = VLIB_LOCK_NB},
                             {.name = "SharedAndExclusive", .mode = 7},
                             {.name = "UnlockBit", .mode = 8 | kExclusive},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(LockTest, CloseAllDropsEveryHold) {
    // Two nested holds on one area plus a shared hold on another are all dropped by a single
    // CloseAll.
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrVLIBFileLock(LOCK_PW | kShared, 0), 0);
    ASSERT_EQ(VLIBFileLockCloseAll(), 0);
    EXPECT_TRUE(OtherProcessCanTake(LOCK_VELQINFO | LOCK_PW | kExclusive));
    // After CloseAll nothing is held, so this unlock just returns 0.
    EXPECT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO | LOCK_PW), 0);
    // Counts start again from nothing.
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO), 0);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
}

TEST_F(LockTest, KeepClosesTheOthersAndLeavesOneHold) {
    // LOCK_PW is held twice. Keep closes every other area and leaves LOCK_PW with a count of one,
    // so a single unlock frees it.
    ASSERT_EQ(ErrVLIBFileLock(LOCK_PW | kExclusive, 0), 0);
    ASSERT_EQ(ErrVLIBFileLock(LOCK_PW | kExclusive, 0), 0);
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(VLIBFileLockKeep(LOCK_PW), 0);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
    EXPECT_FALSE(OtherProcessCanTake(LOCK_PW | kShared));
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_PW), 0);
    EXPECT_TRUE(OtherProcessCanTake(LOCK_PW | kExclusive)) << "kept with a count of 1";
}

}  // namespace

// Adds an etc folder under the root and points at the settings file that VELQINFOSetKeyValue
// edits.
class VelqInfoTest : public LockTest {
protected:
    VelqInfoTest() { mkdir(dir_.File("etc").c_str(), 0755); }
    std::string Settings() const { return dir_.File("etc/velqinfo.conf"); }
};

TEST_F(VelqInfoTest, WritesQuotedValueUnderTheLock) {
    velq::test::WriteFile(Settings(), "hostname=\"box\"\nMTUValue=\"9000\"\n");
    // Only the matching line changes. The value is written in quotes and the other lines are kept
    // as they were.
    ASSERT_EQ(VELQINFOSetKeyValue("MTUValue", "1500"), 0);
    EXPECT_EQ(velq::test::ReadFile(Settings()), "hostname=\"box\"\nMTUValue=\"1500\"\n");
    EXPECT_TRUE(OtherProcessCanTake(0x806)) << "the lock is released after the write";
}

TEST_F(VelqInfoTest, AbsentKeyOrValueIsRefused) {
    // A null key or null value is refused before any lock is taken or any file is created.
    EXPECT_EQ(VELQINFOSetKeyValue(nullptr, "1"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VELQINFOSetKeyValue("MTUValue", nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_FALSE(Exists(Settings()));
}

TEST_F(VelqInfoTest, WaitsFiveSecondsForAReader) {
    velq::test::WriteFile(Settings(), "MTUValue=\"9000\"\n");
    // A shared hold in another process blocks the write. The call gives up after about five
    // seconds and leaves the file untouched.
    Holder reader(0x805);
    ASSERT_TRUE(reader.Took());
    VLIBErrSet(0);
    auto start = Clock::now();
    EXPECT_EQ(VELQINFOSetKeyValue("MTUValue", "1500"), -1);
    EXPECT_GE(SecondsSince(start), 5.0);
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    EXPECT_EQ(velq::test::ReadFile(Settings()), "MTUValue=\"9000\"\n");
}

TEST_F(VelqInfoTest, FailedWriteReleasesTheLockAndKeepsItsCode) {
    // Without the etc folder the write itself fails. The error code from the write must survive,
    // rather than being replaced by a lock or unlock code, and the lock must still be released.
    ASSERT_EQ(rmdir(dir_.File("etc").c_str()), 0);
    VLIBErrSet(0);
    EXPECT_EQ(VELQINFOSetKeyValue("MTUValue", "1500"), -1);
    unsigned code = VLIBErrGet();
    EXPECT_NE(code, 0u);
    EXPECT_NE(code, ERR_LOCK_FAILED);
    EXPECT_NE(code, ERR_UNLOCK_FAILED);
    EXPECT_TRUE(OtherProcessCanTake(0x806));
}

TEST_F(VelqInfoTest, NestsInsideTheCallersHold) {
    // The caller's hold nests with the lock the write takes, so after the write the caller still
    // holds the lock until its own unlock.
    ASSERT_EQ(ErrVLIBFileLock(0x806, 0), 0);
    ASSERT_EQ(VELQINFOSetKeyValue("MTUValue", "1500"), 0);
    EXPECT_FALSE(OtherProcessCanTake(0x805)) << "the caller's own hold stays";
    ASSERT_EQ(ErrVLIBFileUnlock(LOCK_VELQINFO), 0);
    EXPECT_EQ(velq::test::ReadFile(Settings()), "MTUValue=\"1500\"\n");
}
