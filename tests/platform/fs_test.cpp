// Opening files in shared folders: only regular files, never through a
// link, never waiting on a FIFO, and a truncation only after the check.
#include "platform/fs.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/file_faults.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;

// ExpectVictimUntouched compares against this text, so any write that went through a link shows
// up.
constexpr const char* kVictimText = "the victim's own line\n";

// What Plant puts at the target path before a call; every kind except kNothing and kRegular is
// something a shared-folder opener must not follow or wait on.
enum class Planted { kNothing, kRegular, kLink, kDanglingLink, kFifo, kFolder };

struct OpenCase {
    const char* name;
    Planted planted;
    int flags;
    // 0 means the open must succeed; otherwise this is the errno expected in the child.
    int error;                 // 0: opens
    // The write of "new" goes at the file's offset, so O_RDWR over "old text\n" leaves "new
    // text\n" and O_APPEND leaves "old text\nnew".
    std::string content = "";  // of the path after a successful open and a write of "new"
};

// Gives each instantiated case a readable name in gtest output.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// The path "target" in a fresh folder, with something planted there; the
// victim is what a link points to.
class SharedFolder : public ::testing::Test {
protected:
    std::string Target() const { return dir_.File("target"); }
    std::string Victim() const { return dir_.File("victim"); }
    void Plant(Planted planted) const {
        // The victim is written first in every case, so every test can check it afterwards, even
        // when no link points to it.
        WriteFile(Victim(), kVictimText);
        switch (planted) {
            case Planted::kNothing:
                break;
            case Planted::kRegular:
                WriteFile(Target(), "old text\n");
                break;
            case Planted::kLink:
                ASSERT_EQ(::symlink(Victim().c_str(), Target().c_str()), 0);
                break;
            case Planted::kDanglingLink:
                // The link points to a name that must never come to exist; ExpectVictimUntouched
                // checks it, which shows O_CREAT did not create a file through the link.
                ASSERT_EQ(::symlink(dir_.File("nowhere").c_str(), Target().c_str()), 0);
                break;
            case Planted::kFifo:
                // A plain open of a FIFO for reading waits for a writer, so this kind checks that
                // the call refuses instead of waiting.
                ASSERT_EQ(::mkfifo(Target().c_str(), 0600), 0);
                break;
            case Planted::kFolder:
                ASSERT_EQ(::mkdir(Target().c_str(), 0755), 0);
                break;
        }
    }
    void ExpectVictimUntouched() const {
        EXPECT_EQ(ReadFile(Victim()), kVictimText);
        // Covers the dangling-link cases: nothing was created where the link points.
        EXPECT_FALSE(Exists(dir_.File("nowhere")));
    }

    TempDir dir_;
};

// A planted link must not lend its target the mode or owner meant for the path.
TEST_F(SharedFolder, ChmodAndChownNeverReachThroughALink) {
    Plant(Planted::kLink);
    // Starting the victim at 0600 makes a leaked 0644 visible below.
    ASSERT_EQ(::chmod(Victim().c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(Victim().c_str(), &before), 0);

    EXPECT_EQ(velq::platform::Chmod(Target().c_str(), 0644), -1);
    EXPECT_EQ(velq::platform::Chown(Target().c_str(), 0, 25), -1);
    // Only the errno left by Chown, the last call, is checked.
    EXPECT_EQ(errno, ELOOP);

    struct stat after {};
    ASSERT_EQ(::stat(Victim().c_str(), &after), 0);
    // 07777 keeps the permission and special bits and drops the file-type bits from st_mode.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(SharedFolder, ChmodAndChownChangeARegularFile) {
    Plant(Planted::kRegular);
    EXPECT_EQ(velq::platform::Chmod(Target().c_str(), 0640), 0);
    // Changing to the caller's own uid and gid needs no privilege, so the call must return 0.
    EXPECT_EQ(velq::platform::Chown(Target().c_str(), ::geteuid(), ::getegid()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(Target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

class OpenRegularTest : public SharedFolder, public ::testing::WithParamInterface<OpenCase> {};

// Each open runs in a child that a stuck open cannot take the test with.
TEST_P(OpenRegularTest, OpensOnlyARegularFileOfItsOwn) {
    const OpenCase& c = GetParam();
    Plant(c.planted);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);
        int fd = velq::platform::OpenRegular(Target().c_str(), c.flags, 0666);
        // Answers: 0 for success, errno on refusal, -1 when O_NONBLOCK differs from what was
        // asked, -2 when the write fails.
        int answer = fd >= 0 ? 0 : errno;
        if (fd >= 0) {
            // The descriptor blocks again unless asked otherwise.
            if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != (c.flags & O_NONBLOCK)) answer = -1;
            // Only descriptors opened for writing get "new"; a read-only open is checked by its
            // flags alone.
            if ((c.flags & O_ACCMODE) != O_RDONLY && ::write(fd, "new", 3) != 3) answer = -2;
        }
        (void)!::write(report[1], &answer, sizeof answer);
        ::_exit(0);
    }
    ::close(report[1]);
    // The sentinel stays if the child dies without reporting, so the equality check below fails as
    // well.
    int answer = -100;
    EXPECT_EQ(::read(report[0], &answer, sizeof answer), static_cast<ssize_t>(sizeof answer)) << "the open hung";
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(answer, c.error);
    if (c.error == 0) {
        struct stat st {};
        // lstat, not stat: a link left at the path would not count as a regular file.
        ASSERT_EQ(::lstat(Target().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadFile(Target()), c.content);
    }
    ExpectVictimUntouched();
}

// DanglingLinkExclusive expects EEXIST, not ELOOP: O_CREAT with O_EXCL refuses any existing name,
// and a dangling link is one. Every FIFO case expects ENXIO whatever the access mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRegularTest,
    ::testing::ValuesIn(std::vector<OpenCase>{
        {.name = "CreatesAMissingFile",
         .planted = Planted::kNothing,
         .flags = O_WRONLY | O_CREAT,
         .error = 0,
         .content = "new"},
        {.name = "MissingWithoutCreate", .planted = Planted::kNothing, .flags = O_RDWR, .error = ENOENT},
        {.name = "OpensARegularFile",
         .planted = Planted::kRegular,
         .flags = O_RDWR,
         .error = 0,
         .content = "new text\n"},
        {.name = "TruncatesARegularFile",
         .planted = Planted::kRegular,
         .flags = O_WRONLY | O_TRUNC,
         .error = 0,
         .content = "new"},
        {.name = "AppendsToARegularFile",
         .planted = Planted::kRegular,
         .flags = O_WRONLY | O_APPEND | O_CREAT,
         .error = 0,
         .content = "old text\nnew"},
        {.name = "KeepsNonBlockingWhenAsked",
         .planted = Planted::kRegular,
         .flags = O_RDWR | O_NONBLOCK,
         .error = 0,
         .content = "new text\n"},
        {.name = "ExclusiveOnAnExistingFile",
         .planted = Planted::kRegular,
         .flags = O_WRONLY | O_CREAT | O_EXCL,
         .error = EEXIST},
        {.name = "LinkForReading", .planted = Planted::kLink, .flags = O_RDONLY, .error = ELOOP},
        {.name = "LinkForWriting", .planted = Planted::kLink, .flags = O_RDWR, .error = ELOOP},
        {.name = "LinkWithTruncation",
         .planted = Planted::kLink,
         .flags = O_WRONLY | O_CREAT | O_TRUNC,
         .error = ELOOP},
        {.name = "LinkForAppending", .planted = Planted::kLink, .flags = O_WRONLY | O_CREAT | O_APPEND, .error = ELOOP},
        {.name = "DanglingLinkIsNotCreatedThrough",
         .planted = Planted::kDanglingLink,
         .flags = O_WRONLY | O_CREAT,
         .error = ELOOP},
        {.name = "DanglingLinkExclusive",
         .planted = Planted::kDanglingLink,
         .flags = O_WRONLY | O_CREAT | O_EXCL,
         .error = EEXIST},
        {.name = "FifoForReading", .planted = Planted::kFifo, .flags = O_RDONLY, .error = ENXIO},
        {.name = "FifoForWriting", .planted = Planted::kFifo, .flags = O_WRONLY | O_CREAT, .error = ENXIO},
        {.name = "FifoForBoth", .planted = Planted::kFifo, .flags = O_RDWR, .error = ENXIO},
        {.name = "Folder", .planted = Planted::kFolder, .flags = O_RDONLY, .error = EISDIR},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedFolder, CreatedFileTakesTheModeUnderTheUmask) {
    // 0666 under umask 027 gives 0666 & ~027 = 0640.
    velq::test::ScopedUmask mask(027);
    velq::platform::Fd fd(velq::platform::OpenRegular(Target().c_str(), O_WRONLY | O_CREAT, 0666));
    ASSERT_TRUE(fd);
    EXPECT_EQ(velq::test::FileMode(Target()), 0640u);
}

struct StreamCase {
    const char* name;
    const char* mode;
    // With nullopt, FopenRegular must return no file.
    std::optional<std::string> after;  // nullopt: refused
    // Cases default to an old regular file holding "old text\n".
    Planted planted = Planted::kRegular;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class FopenRegularTest : public SharedFolder, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(FopenRegularTest, ModesAsFopenOnARegularFileOnly) {
    const StreamCase& c = GetParam();
    Plant(c.planted);
    velq::platform::File file(velq::platform::FopenRegular(Target().c_str(), c.mode));
    if (!c.after) {
        EXPECT_FALSE(file);
    } else {
        ASSERT_TRUE(file);
        // Every mode except plain "r" may write: "r+" has '+' second, and the others do not start
        // with 'r'.
        if (c.mode[0] != 'r' || c.mode[1] == '+') {
            EXPECT_GE(std::fputs("new", file.Get()), 0);
        }
        // The contents are read only after Close returns 0.
        EXPECT_EQ(file.Close(), 0);
        EXPECT_EQ(ReadFile(Target()), *c.after);
    }
    ExpectVictimUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FopenRegularTest,
    ::testing::ValuesIn(std::vector<StreamCase>{
        {.name = "Read", .mode = "r", .after = "old text\n"},
        {.name = "ReadWrite", .mode = "r+", .after = "new text\n"},
        {.name = "Write", .mode = "w", .after = "new"},
        {.name = "Append", .mode = "a", .after = "old text\nnew"},
        {.name = "AppendRead", .mode = "a+", .after = "old text\nnew"},
        {.name = "WriteCreates", .mode = "w", .after = "new", .planted = Planted::kNothing},
        {.name = "WriteThroughLink", .mode = "w", .after = std::nullopt, .planted = Planted::kLink},
        {.name = "AppendThroughLink", .mode = "a+", .after = std::nullopt, .planted = Planted::kLink},
        {.name = "AppendThroughDanglingLink", .mode = "a", .after = std::nullopt, .planted = Planted::kDanglingLink},
        {.name = "UnknownMode", .mode = "x", .after = std::nullopt},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Reuses OpenCase: flags are ignored, and error only decides whether 0 or -1 is expected.
class CreateFreshTest : public SharedFolder, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(CreateFreshTest, LeavesAnEmptyRegularFileOfItsOwn) {
    Plant(GetParam().planted);
    // A link, dangling link or FIFO at the path counts as success, so it must be replaced, not
    // followed; only a folder is refused.
    EXPECT_EQ(velq::platform::CreateFreshRegular(Target().c_str()), GetParam().error == 0 ? 0 : -1);
    struct stat st {};
    // lstat must succeed either way: after success it sees the new empty file, and after the
    // folder case the folder is still there.
    ASSERT_EQ(::lstat(Target().c_str(), &st), 0);
    if (GetParam().error == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        // A shell redirection now writes this file, not what was planted.
        WriteFile(Target(), "output\n");
    }
    // When a link was planted, writing "output\n" to the new file must leave the victim unchanged.
    ExpectVictimUntouched();
}

INSTANTIATE_TEST_SUITE_P(Planted, CreateFreshTest,
                         ::testing::ValuesIn(std::vector<OpenCase>{
                             {.name = "Nothing", .planted = Planted::kNothing, .flags = 0, .error = 0},
                             {.name = "OldFile", .planted = Planted::kRegular, .flags = 0, .error = 0},
                             {.name = "Link", .planted = Planted::kLink, .flags = 0, .error = 0},
                             {.name = "DanglingLink", .planted = Planted::kDanglingLink, .flags = 0, .error = 0},
                             {.name = "Fifo", .planted = Planted::kFifo, .flags = 0, .error = 0},
                             {.name = "Folder", .planted = Planted::kFolder, .flags = 0, .error = EISDIR},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
