/*
 * Exercises the update progress record and the update log on a simulated appliance, with every
 * appliance path rooted in a temporary folder through VELQ_ROOT. The progress writer takes a file
 * lock, so a replacement flock below lets one test act exactly after the writer's first refused
 * non-blocking try. Progress records overwrite the start of the file without truncating it, and a
 * lock held through another open file description makes the writer drop the record with -2. Log
 * lines are stamped in local time and appended, and the log is emptied only when it is larger than
 * 10000 bytes.
 */
#include "updater/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <regex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_faults.hpp"
#include "tests/support/temp_dir.hpp"

// The writer's lock calls pass through here, so that a test can act right
// after the writer's first refused try, without guessing at timing.
namespace {
// A one-shot hook: it is swapped out for nullptr before it runs, so it fires once, and a flock
// call made from inside it cannot re-enter it.
std::function<void()> gAfterRefusedTry;
}  // namespace

// The call goes to the system call directly rather than back through this symbol. The hook runs
// only for a non-blocking try that failed, and errno is saved and restored around it, so the
// writer still sees the refusal's error rather than whatever the hook's pipe calls left behind.
extern "C" int flock(int fd, int operation) noexcept {
    int result = static_cast<int>(::syscall(SYS_flock, fd, operation));
    if (result != 0 && (operation & LOCK_NB) != 0 && gAfterRefusedTry) {
        int error = errno;
        std::exchange(gAfterRefusedTry, nullptr)();
        errno = error;
    }
    return result;
}

namespace {

using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// A simulated appliance with its /tmp and /var/log; every appliance path of
// the writers lands inside it.
class RecordsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir_ exists before root_ reads its path;
    // reordering the two fields would read an unbuilt TempDir.
    RecordsTest() : root_("VELQ_ROOT", dir_.Path()) {
        ::mkdir(dir_.File("tmp").c_str(), 0777);
        ::mkdir(dir_.File("var").c_str(), 0755);
        ::mkdir(dir_.File("var/log").c_str(), 0755);
    }
    // This is where the writer's "/tmp/update.progress" lands under the root; the log's
    // "/var/log/velqupdate.log" lands the same way.
    std::string Progress() const { return dir_.File("tmp/update.progress"); }
    std::string Log() const { return dir_.File("var/log/velqupdate.log"); }

    TempDir dir_;
    ScopedEnv root_;
};

// ------------------------------------------------------------ progress file

struct Record {
    char phase;
    int percent;
};

struct ProgressCase {
    std::string name;
    // An empty string means the test creates no file beforehand.
    std::string before = "";  // no file yet
    std::vector<Record> records;
    std::string after;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressRecordTest : public RecordsTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressRecordTest, OverwritesTheStartOfTheFile) {
    const ProgressCase& c = GetParam();
    if (!c.before.empty()) WriteFile(Progress(), c.before);
    for (const Record& r : c.records) EXPECT_EQ(UPDTSetProgress(r.phase, r.percent), 0);
    EXPECT_EQ(ReadFile(Progress()), c.after);
}

// Judging by these cases, a record is "phase:percent:" followed by six blanks. For example,
// "C:100:      " is 12 bytes and overwrites the first 12 of "R:0:      old tail\n", which leaves
// "d tail\n" in place. In the same way, "R:0:      " written over "A:100:      " keeps two of the
// older blanks.
const std::vector<ProgressCase> kProgressCases = {
    {.name = "MissingFileIsCreated", .records = {{'A', 0}}, .after = "A:0:      "},
    {.name = "ShorterRecordLeavesBlanksOfTheLongerOne", .records = {{'A', 100}, {'A', 10}}, .after = "A:10:       "},
    {.name = "FailedWriteEndsWithNegatedStatus", .records = {{'P', 60}, {'P', -20}}, .after = "P:-20:      "},
    {.name = "ExistingFileIsNotTruncated",
     .before = "R:0:      old tail\n",
     .records = {{'C', 100}},
     .after = "C:100:      d tail\n"},
    {.name = "EveryPhaseInTurn", .records = {{'A', 100}, {'P', 0}, {'C', 0}, {'R', 0}}, .after = "R:0:        "},
};

INSTANTIATE_TEST_SUITE_P(Records, ProgressRecordTest, ::testing::ValuesIn(kProgressCases),
                         [](const auto& info) { return info.param.name; });

// The writer's requested mode is masked by the process umask: 027 leaves 0640.
TEST_F(RecordsTest, CreatedProgressFileFollowsTheUmask) {
    velq::test::ScopedUmask mask(027);
    ASSERT_EQ(UPDTSetProgress('A', 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(Progress().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The lock is taken through a separate open of the same file, so flock treats it as a conflict
// even though it comes from this process.
TEST_F(RecordsTest, LockHeldElsewhereDropsTheRecordAndTheRunGoesOn) {
    WriteFile(Progress(), "A:10:      ");
    // A second open file description conflicts with ours like another process.
    int holder = ::open(Progress().c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(UPDTSetProgress('A', 100), -2);
    EXPECT_EQ(UPDTFileWriteLocked("/tmp/update.progress", "X", 0), -2);
    EXPECT_EQ(ReadFile(Progress()), "A:10:      ");

    ::close(holder);
    EXPECT_EQ(UPDTSetProgress('P', 0), 0);
    // The 10-byte record overwrites 10 of the 11 bytes, so one blank remains from "A:10:      ".
    EXPECT_EQ(ReadFile(Progress()), "P:0:       ");
}

// The ready pipe makes sure the child holds the lock before the writer tries. The release pipe
// keeps the lock held until the parent has checked the result.
TEST_F(RecordsTest, LockHeldByAnotherProcessDropsTheRecord) {
    WriteFile(Progress(), "A:0:      ");
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(Progress().c_str(), O_RDONLY);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    // The holder never lets go here, so the writer's waiting has to end; it returns -2 and leaves
    // the old record untouched.
    EXPECT_EQ(UPDTSetProgress('A', 10), -2);
    EXPECT_EQ(ReadFile(Progress()), "A:0:      ");

    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(UPDTSetProgress('A', 10), 0);
}

TEST_F(RecordsTest, LockHeldBrieflyByAnotherProcessIsWaitedFor) {
    WriteFile(Progress(), "A:0:      ");
    int ready[2];
    int release[2];
    int released[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(released), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(Progress().c_str(), O_RDONLY);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::flock(fd, LOCK_UN);
        (void)!::write(released[1], "r", 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    // The holder lets go once the writer has been refused, and the writer
    // goes on waiting: its next try finds the lock free.
    bool refused = false;
    // The hook waits for "released" before returning, so the lock is really free when the writer
    // tries again. A success here therefore shows that the writer retried after being refused.
    gAfterRefusedTry = [&] {
        refused = true;
        char answer = 0;
        if (::write(release[1], "x", 1) != 1 || ::read(released[0], &answer, 1) != 1) ADD_FAILURE() << "holder gone";
    };
    EXPECT_EQ(UPDTSetProgress('A', 10), 0);
    // If the hook never fired, it is still set and would fire in a later test, so it is cleared
    // here.
    gAfterRefusedTry = nullptr;
    EXPECT_TRUE(refused) << "the lock was free at the first try";
    EXPECT_EQ(ReadFile(Progress()), "A:10:      ");

    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1], released[0], released[1]}) ::close(fd);
}

// An open that fails, whether the folder is missing or the path is a folder, gives -1, and a
// failing write gives -3. EXPECT_EXIT runs this in a child, so the zero file-size limit stays out
// of the test process. Another open file description then checks that the lock was released.
TEST_F(RecordsTest, WriteLockedReportsOpenAndWriteFailures) {
    EXPECT_EQ(UPDTFileWriteLocked("/no/such/folder/file", "A:0:      ", 1), -1);
    ::mkdir(dir_.File("tmp/folder").c_str(), 0755);
    EXPECT_EQ(UPDTFileWriteLocked("/tmp/folder", "A:0:      ", 1), -1);

    // A write beyond the file size limit fails; the lock must still be let go.
    EXPECT_EXIT(
        {
            velq::test::LimitFileSize(0);
            int result = UPDTFileWriteLocked("/tmp/update.progress", "A:0:      ", 1);
            int other = ::open(Progress().c_str(), O_RDONLY);
            bool unlocked = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) == 0;
            ::_exit(result == -3 && unlocked ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- update log

const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t(.*)\n)");

// The "%s %d %n" line comes back literally, so the message is not used as a format. The empty
// message still gets a stamped line, while nullptr writes nothing: four calls produce three lines.
// A line that fails the pattern is kept whole, so the vector comparison shows it.
TEST_F(RecordsTest, LogLinesAreStampedAndWrittenAsGiven) {
    UPDTLogWrite("Start of the update...");
    UPDTLogWrite("100% done %s %d %n");
    UPDTLogWrite("");
    UPDTLogWrite(nullptr);

    std::string log = ReadFile(Log());
    std::vector<std::string> texts;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        std::smatch match;
        std::string line = log.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, match, kLogLine)) << line;
        texts.push_back(match.size() > 1 ? match[1].str() : line);
        start = end;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Start of the update...", "100% done %s %d %n", ""}));
    EXPECT_EQ(log.back(), '\n');
}

TEST_F(RecordsTest, LogStampIsLocalTime) {
    // Fourteen hours east of UTC: a stamp in UTC could never match.
    ScopedEnv tz("TZ", "<+14>-14");
    ::tzset();
    auto stamp = [] {
        char text[32];
        std::time_t now = std::time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
        return std::string(text);
    };
    // Stamps are taken before and after the write because the second may tick over in between; the
    // written stamp must equal one of them.
    std::string before = stamp();
    UPDTLogWrite("x");
    std::string after = stamp();
    std::string log = ReadFile(Log());
    ASSERT_GE(log.size(), 19u);
    std::string written = log.substr(0, 19);
    EXPECT_TRUE(written == before || written == after) << written << " not in [" << before << ", " << after << "]";
    EXPECT_EQ(log.substr(19), "\tx\n");
}

TEST_F(RecordsTest, LogIsCreatedAndAppended) {
    WriteFile(Log(), "earlier line\n");
    UPDTLogWrite("next");
    std::string log = ReadFile(Log());
    ASSERT_TRUE(log.starts_with("earlier line\n"));
    // 13 is the length of "earlier line\n".
    EXPECT_TRUE(std::regex_match(log.substr(13), kLogLine)) << log;
}

struct TruncateCase {
    std::string name;
    size_t size;  // SIZE_MAX: no log
    bool emptied;
};

void PrintTo(const TruncateCase& c, std::ostream* os) { *os << c.name; }

class LogTruncateTest : public RecordsTest, public ::testing::WithParamInterface<TruncateCase> {};

TEST_P(LogTruncateTest, EmptiesOnlyALogBeyondTheLimit) {
    const TruncateCase& c = GetParam();
    if (c.size != SIZE_MAX) WriteFile(Log(), std::string(c.size, 'x'));
    UPDTLogTruncate();
    if (c.size == SIZE_MAX) {
        EXPECT_FALSE(Exists(Log()));
        return;
    }
    EXPECT_EQ(ReadFile(Log()).size(), c.emptied ? 0 : c.size);
    UPDTLogWrite("Start of the update...");
    // One stamped line adds 43 bytes: 19 for the stamp, a tab, 22 for "Start of the update..." and
    // a newline.
    EXPECT_EQ(ReadFile(Log()).size(), (c.emptied ? 0 : c.size) + 43);
}

// 10001 is emptied but 10000 is kept, so only a log larger than 10000 bytes is emptied; a missing
// log is not created.
const std::vector<TruncateCase> kTruncateCases = {
    {.name = "OverTheLimit", .size = 10001, .emptied = true},
    {.name = "AtTheLimit", .size = 10000, .emptied = false},
    {.name = "Small", .size = 3, .emptied = false},
    {.name = "Missing", .size = SIZE_MAX, .emptied = false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, LogTruncateTest, ::testing::ValuesIn(kTruncateCases),
                         [](const auto& info) { return info.param.name; });

// With a folder at the log's path, both calls return without error and leave the folder where it
// is.
TEST_F(RecordsTest, UnwritableLogIsLostSilently) {
    ::mkdir(Log().c_str(), 0755);  // a folder where the log should be
    UPDTLogWrite("lost");
    UPDTLogTruncate();
    struct stat st {};
    ASSERT_EQ(::stat(Log().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
