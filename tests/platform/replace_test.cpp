// The one way a file is replaced: the mode and owner the replacement gets
// under each rule and umask, the temporary made afresh beside the file, a
// new file that never lands on something that came to its name, and the
// simulator's state files.
#include "platform/replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "platform/sim/state_file.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/temp_dir.hpp"

namespace velq::platform {
namespace {

using test::FileMode;
using test::ReadFile;
using test::ScopedUmask;
using test::TempDir;
using test::WriteFile;

// Arbitrary ids given to the old file when the test runs as root, so the replacement can be seen
// to take over its owner and group.
constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;

// One rule with its expected outcome. before is the old file's mode; after, when none, is 0666
// less the umask, e.g. 0644 under umask 022 and 0600 under 077.
struct ModeCase {
    const char* name;
    ReplaceMode mode;
    std::optional<mode_t> before;  // none: no file
    std::optional<mode_t> after;   // none: 0666 less the umask
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// KeepOr and KeepOrUmask keep an existing file's mode, the set-group-id bit of 02750 included.
// They differ only for a new file: KeepOr(m) gives m, while KeepOrUmask gives 0666 less the umask.
// Exactly(m) gives m whether or not a file was there.
const ModeCase kModeCases[] = {
    {.name = "KeepOrExistingFile", .mode = ReplaceMode::KeepOr(0600), .before = 0604, .after = 0604},
    {.name = "KeepOrNewFile", .mode = ReplaceMode::KeepOr(0644), .before = std::nullopt, .after = 0644},
    {.name = "KeepOrSetIdBits", .mode = ReplaceMode::KeepOr(0644), .before = 02750, .after = 02750},
    {.name = "KeepOrUmaskExistingFile", .mode = ReplaceMode::KeepOrUmask(), .before = 0640, .after = 0640},
    {.name = "KeepOrUmaskNewFile", .mode = ReplaceMode::KeepOrUmask(), .before = std::nullopt, .after = std::nullopt},
    {.name = "ExactlyExistingFile", .mode = ReplaceMode::Exactly(0600), .before = 0644, .after = 0600},
    {.name = "ExactlyNewFile", .mode = ReplaceMode::Exactly(0640), .before = std::nullopt, .after = 0640},
};

// Each mode case runs once under umask 022 and again under 077.
class ReplaceModeTest : public ::testing::TestWithParam<std::tuple<ModeCase, mode_t>> {};

TEST_P(ReplaceModeTest, ReplacementGetsTheModeAndOwnerOfItsRule) {
    const auto& [c, mask] = GetParam();
    TempDir dir;
    const std::string path = dir.File("file");
    // Only root can chown to other ids, so kOwner and kGroup are expected only for an existing
    // file when run as root. Otherwise the replacement must belong to the effective user and
    // group.
    const bool given = c.before && ::geteuid() == 0;
    if (c.before) {
        WriteFile(path, "old\n");
        if (given) {
            ASSERT_EQ(::chown(path.c_str(), kOwner, kGroup), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
    }

    {
        ScopedUmask umask(mask);
        // The temporary is named path.tmp and is removed if the replacement does not finish; the
        // umask is in force only for Create, Write and Commit.
        Replacement replacement(path, path + ".tmp", c.mode, Replacement::OnFailure::kRemoveTemporary, PathKind::kHost);
        ASSERT_TRUE(replacement.Create());
        // The temporary has its final mode before anything is in it.
        EXPECT_EQ(FileMode(path + ".tmp"), c.after.value_or(0666 & ~mask));
        ASSERT_TRUE(replacement.Write("new\n"));
        ASSERT_TRUE(replacement.Commit());
    }

    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(FileMode(path), c.after.value_or(0666 & ~mask));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, given ? kOwner : ::geteuid());
    EXPECT_EQ(st.st_gid, given ? kGroup : ::getegid());
    // Commit moves the temporary onto the file, so nothing may remain at its name.
    EXPECT_FALSE(test::Exists(path + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Rules, ReplaceModeTest,
                         ::testing::Combine(::testing::ValuesIn(kModeCases), ::testing::Values(022, 077)),
                         [](const auto& info) {
                             mode_t mask = std::get<1>(info.param);
                             // Appends the umask's last two octal digits: 022 names a case
                             // ...Umask022 and 077 names it ...Umask077.
                             return std::string(std::get<0>(info.param).name) + "Umask0" +
                                    std::to_string(mask >> 3 & 7) + std::to_string(mask & 7);
                         });

// With an empty temporary name the Replacement chooses its own, one starting with ".map.svg." in
// the same folder, and leaves an unrelated map.svg.tmp alone.
TEST(ReplacementTest, TemporaryOfItsOwnLeavesNothingBeside) {
    TempDir dir;
    const std::string path = dir.File("map.svg");
    WriteFile(dir.File("map.svg.tmp"), "somebody's\n");
    Replacement replacement(path, "", ReplaceMode::KeepOrUmask(), Replacement::OnFailure::kRemoveTemporary,
                            PathKind::kHost);
    ASSERT_TRUE(replacement.Create());
    // rfind at position 0 is a starts-with test; on failure the stream prints the chosen name.
    EXPECT_EQ(replacement.Temporary().rfind(dir.File(".map.svg."), 0), 0u) << replacement.Temporary();
    ASSERT_TRUE(replacement.Write("<svg/>\n"));
    ASSERT_TRUE(replacement.Commit());
    EXPECT_EQ(ReadFile(path), "<svg/>\n");
    EXPECT_EQ(ReadFile(dir.File("map.svg.tmp")), "somebody's\n");
    size_t entries = 0;
    // Exactly two entries, the file and the unrelated map.svg.tmp, show that the Replacement's own
    // temporary is gone after Commit.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

// A Replacement destroyed after Write but before Commit or Finish leaves the old file as it was,
// and keeps or deletes path.tmp according to its OnFailure choice. The second pass starts with the
// first pass's kept temporary still in place, yet Create succeeds.
TEST(ReplacementTest, UnfinishedTemporaryIsKeptOrRemovedAsAsked) {
    TempDir dir;
    const std::string path = dir.File("f");
    WriteFile(path, "old\n");
    for (auto onFailure : {Replacement::OnFailure::kKeepTemporary, Replacement::OnFailure::kRemoveTemporary}) {
        {
            Replacement replacement(path, path + ".tmp", ReplaceMode::KeepOr(0644), onFailure, PathKind::kHost);
            ASSERT_TRUE(replacement.Create());
            ASSERT_TRUE(replacement.Write("half"));
        }
        EXPECT_EQ(ReadFile(path), "old\n");
        EXPECT_EQ(test::Exists(path + ".tmp"), onFailure == Replacement::OnFailure::kKeepTemporary);
    }
    // A finished temporary waits for its rename, whatever was asked.
    {
        Replacement replacement(path, path + ".tmp", ReplaceMode::KeepOr(0644),
                                Replacement::OnFailure::kRemoveTemporary, PathKind::kHost);
        ASSERT_TRUE(replacement.Create());
        ASSERT_TRUE(replacement.Write("new\n"));
        // Once Finish returns kDone, the destructor keeps the temporary even under
        // kRemoveTemporary.
        ASSERT_EQ(replacement.Finish(), Replacement::Finished::kDone);
    }
    EXPECT_EQ(ReadFile(path + ".tmp"), "new\n");
    // The separate rename does the last step. A second try finds no temporary and fails with
    // ENOENT.
    ASSERT_EQ(RenameAndSyncFolder((path + ".tmp").c_str(), path.c_str(), PathKind::kHost), 0);
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(RenameAndSyncFolder((path + ".tmp").c_str(), path.c_str(), PathKind::kHost), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Something that came to the name after the writer found it free stays,
// a dangling link included (nothing is created where it points).
TEST(ReplacementTest, NewFileIsNeverPlacedOverWhatCameMeanwhile) {
    // The symlink is made only after Finish, taking the name after the writer found it free.
    TempDir dir;
    const std::string path = dir.File("new");
    Replacement replacement(path, path + ".tmp", ReplaceMode::KeepOr(0600), Replacement::OnFailure::kRemoveTemporary,
                            PathKind::kHost);
    ASSERT_TRUE(replacement.Create());
    ASSERT_TRUE(replacement.Write("mine\n"));
    ASSERT_EQ(replacement.Finish(), Replacement::Finished::kDone);
    ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), path.c_str()), 0);

    // PlaceNew refuses with EEXIST and does not follow the link, so nowhere is never created; it
    // still removes its temporary.
    EXPECT_FALSE(replacement.PlaceNew());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(test::Exists(dir.File("nowhere")));
    EXPECT_FALSE(test::Exists(path + ".tmp"));
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // With the name free again, a fresh Replacement places its file with the requested 0600 mode
    // and leaves no temporary.
    Replacement again(path, path + ".tmp", ReplaceMode::KeepOr(0600), Replacement::OnFailure::kRemoveTemporary,
                      PathKind::kHost);
    ASSERT_TRUE(again.Create());
    ASSERT_TRUE(again.Write("mine\n"));
    ASSERT_EQ(again.Finish(), Replacement::Finished::kDone);
    EXPECT_TRUE(again.PlaceNew());
    EXPECT_EQ(ReadFile(path), "mine\n");
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_FALSE(test::Exists(path + ".tmp"));
}

// An appliance path lands under the simulation root, temporary included.
TEST(ReplacementTest, AppliancePathIsTakenUnderTheRoot) {
    // The etc folder is made under the root first, because ReplaceWhole is given only the
    // appliance path /etc/replaced.conf.
    TempDir dir;
    std::filesystem::create_directories(dir.File("etc"));
    test::ScopedEnv root("VELQ_ROOT", dir.Path());
    ASSERT_TRUE(ReplaceWhole("/etc/replaced.conf", "a=1\n", ReplaceMode::KeepOr(0644)));
    EXPECT_EQ(ReadFile(dir.File("etc/replaced.conf")), "a=1\n");
    EXPECT_FALSE(test::Exists(dir.File("etc/replaced.conf.tmp")));
}

// The simulator's state files (the fault script among them): a file there
// keeps its mode; a new one is readable by every tool, whatever the umask.
TEST(StateFileTest, ReplacedWholeWithItsModeKept) {
    // Umask 077 alone would give a new file 0600, yet sim::ReplaceFile makes it 0644; the next
    // replace then keeps the 0640 set by hand.
    TempDir dir;
    ScopedUmask umask(077);
    const std::string path = dir.File("faults");
    ASSERT_TRUE(sim::ReplaceFile(path, "# none\n"));
    EXPECT_EQ(FileMode(path), 0644u);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(sim::ReplaceFile(path, "fail erase /dev/mtd2 1 EIO\n"));
    EXPECT_EQ(ReadFile(path), "fail erase /dev/mtd2 1 EIO\n");
    EXPECT_EQ(FileMode(path), 0640u);
    EXPECT_FALSE(test::Exists(path + ".tmp"));
}

}  // namespace
}  // namespace velq::platform
