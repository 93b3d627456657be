// The analysis's block for the old models: the default file system setting
// repaired and the free space on /writeable checked.
#include "updater/analysis.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/file_faults.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/updater/analysis_fixture.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::test::ReadFile;
using velq::test::WriteFile;
using velq::test::analysis_fixture::AnalysisTest;
using velq::test::analysis_fixture::kModel;
using velq::test::analysis_fixture::kNewModel;
using namespace std::string_literals;

// ---------------------------------------------------- the old-model block

struct OldModelCase {
    // Also the test-name suffix through the instantiation lambda, so it must stay a valid gtest
    // name of letters, digits and underscores, and be unique in the table.
    std::string name;
    // Model id written into the offered package; the default matches the installed model, which is
    // what lets the block run.
    std::string packageModel = kModel;
    std::optional<std::string> settings = std::nullopt;         // /etc/velqinfo.conf; nullopt: missing
    std::optional<std::string> defaultSettings = std::nullopt;  // /etc.defaults/velqinfo.conf; nullopt: as installed
    // Passed to SetFreeSpace for /writeable: a decimal byte count, or "errno:EIO" to make the
    // query fail. The default 104857600 is 100 MiB, far above the 2097152-byte (2 MiB) border the
    // cases probe.
    std::string freeSpace = "104857600";
    // Expected ErrUPDTIAnalyze result; a 0 also means exactly one history line is expected.
    int status = 0;
    // Expected gSaveWriteableConfig: 1 whenever the block was entered, even when it then fails on
    // free space.
    bool saveWriteable = true;
    std::optional<std::string> settingsAfter = std::nullopt;  // nullopt: unchanged
    // Expected analysis messages, each a kGet line naming a file in which defaultfs was not found.
    std::vector<std::string> messages = {};
};

// gtest prints a failing parameter through this, so the case name appears instead of a byte dump.
void PrintTo(const OldModelCase& c, std::ostream* os) { *os << c.name; }

class OldModelTest : public AnalysisTest, public ::testing::WithParamInterface<OldModelCase> {};

// Each settings text starts with this model line, so the cases can check that the repair is
// appended or edited around it.
const std::string kInfo = "unique=\""s + kModel + "\"\n";
// One such message per file lacking a usable defaultfs: the settings file first, then the defaults
// only when they are consulted, as MissingEverywhereFallsBackToReiserfs shows with two.
const std::string kGet = "updater/analysis:#(ErrUPDTIAnalyze_WholeSystem): can not get [defaultfs] in ";

TEST_P(OldModelTest, RepairsDefaultFsAndChecksFreeSpace) {
    const OldModelCase& c = GetParam();
    Install(kModel, "2.0.3.261");
    Offer(c.packageModel, "2.0.3.500");
    // Unlinking rather than emptying covers the case where the block must create the file, which
    // then holds only the defaultfs line.
    if (c.settings) {
        WriteFile(Path("/etc/velqinfo.conf"), *c.settings);
    } else {
        ::unlink(Path("/etc/velqinfo.conf").c_str());
    }
    // The installed model id is read from the defaults, so they stay.
    if (c.defaultSettings) WriteFile(Path("/etc.defaults/velqinfo.conf"), *c.defaultSettings);
    SetFreeSpace(c.freeSpace);
    // Snapshot after all setup, so a nullopt settingsAfter means the analysis left the file
    // exactly as the test made it.
    std::string before = ReadFile(Path("/etc/velqinfo.conf"));

    EXPECT_EQ(ErrUPDTIAnalyze(), c.status);
    EXPECT_EQ(gSaveWriteableConfig, c.saveWriteable ? 1 : 0);
    EXPECT_EQ(ReadFile(Path("/etc/velqinfo.conf")), c.settingsAfter.value_or(before));
    ExpectMessages(c.messages);
    // The upgrade history line is written only on success; a failing free-space check leaves the
    // history empty.
    EXPECT_EQ(History().size(), c.status == 0 ? 1u : 0u);
}

// Read together: any defaultfs line with a quoted value, even empty or 200 bytes, is kept. A
// missing line is appended from the defaults, and a line without a value is replaced in place and
// quoted. A value from the defaults is cut to 79 bytes, and reiserfs is used when neither file has
// one. Free space below 2097152 bytes gives 16, and the repair is written before that check. A
// package model other than the old one skips the block even at zero free space; the model is
// matched as a whole string without regard to case.
const std::vector<OldModelCase> kOldModelCases = {
    {.name = "PresentDefaultFsIsKept",
     .settings = kInfo + "defaultfs=\"ext2\"\n",
     .defaultSettings = kInfo + "defaultfs=\"ext3\"\n"},
    {.name = "EmptyDefaultFsCountsAsPresent",
     .settings = kInfo + "defaultfs=\"\"\n",
     .defaultSettings = kInfo + "defaultfs=\"ext3\"\n"},
    {.name = "LongDefaultFsIsKept",
     .settings = kInfo + "defaultfs=\"" + std::string(200, 'f') + "\"\n",
     .defaultSettings = kInfo + "defaultfs=\"ext3\"\n"},
    {.name = "MissingDefaultFsIsCopiedFromTheDefaults",
     .settings = kInfo + "# no file system\n",
     .defaultSettings = kInfo + "defaultfs=\"ext3\"\n",
     .settingsAfter = kInfo + "# no file system\ndefaultfs=\"ext3\"\n",
     .messages = {kGet + "[/etc/velqinfo.conf]"}},
    {.name = "DefaultFsWithoutValueIsReplaced",
     .settings = kInfo + "defaultfs=\na=1\n",
     .defaultSettings = kInfo + "defaultfs=ext2\n",
     .settingsAfter = kInfo + "defaultfs=\"ext2\"\na=1\n",
     .messages = {kGet + "[/etc/velqinfo.conf]"}},
    {.name = "MissingEverywhereFallsBackToReiserfs",
     .settings = kInfo,
     .defaultSettings = kInfo,
     .settingsAfter = kInfo + "defaultfs=\"reiserfs\"\n",
     .messages = {kGet + "[/etc/velqinfo.conf]", kGet + "[/etc.defaults/velqinfo.conf]"}},
    {.name = "MissingSettingsFileIsCreated",
     .settings = std::nullopt,
     .defaultSettings = kInfo + "defaultfs=\"ext3\"\n",
     .settingsAfter = "defaultfs=\"ext3\"\n",
     .messages = {kGet + "[/etc/velqinfo.conf]"}},
    {.name = "DefaultValueIsCutAt79Bytes",
     .settings = kInfo,
     .defaultSettings = kInfo + "defaultfs=\"" + std::string(100, 'd') + "\"\n",
     .settingsAfter = kInfo + "defaultfs=\"" + std::string(79, 'd') + "\"\n",
     .messages = {kGet + "[/etc/velqinfo.conf]"}},
    {.name = "OtherPackageModelIsLeftAlone",
     .packageModel = kNewModel,
     .settings = kInfo,
     .defaultSettings = "unique=\""s + kNewModel + "\"\ndefaultfs=\"ext3\"\n",
     .freeSpace = "0",
     .saveWriteable = false},
    {.name = "OldModelNameIsAWholeString",
     .packageModel = "velquard_ixp420_1hd_2",
     .settings = kInfo,
     .defaultSettings = "unique=\"velquard_ixp420_1hd_2\"\n",
     .freeSpace = "0",
     .saveWriteable = false},
    {.name = "OldModelNamesIgnoreCase",
     .packageModel = "Velquard_IXP420_1HD",
     .settings = kInfo + "defaultfs=ext3\n",
     .defaultSettings = "unique=\"velquard_ixp420_1hd\"\n",
     .freeSpace = "0",
     .status = 16},
    {.name = "ExactlyTwoMebibytesPass", .settings = kInfo + "defaultfs=ext3\n", .freeSpace = "2097152"},
    {.name = "OneByteLessIsTooLittle", .settings = kInfo + "defaultfs=ext3\n", .freeSpace = "2097151", .status = 16},
    {.name = "OneAndAHalfMebibytesIsTooLittle",
     .settings = kInfo + "defaultfs=ext3\n",
     .freeSpace = "1572864",
     .status = 16},
    {.name = "FullAfterTheRepairKeepsTheRepair",
     .settings = kInfo,
     .defaultSettings = kInfo + "defaultfs=\"ext3\"\n",
     .freeSpace = "0",
     .status = 16,
     .settingsAfter = kInfo + "defaultfs=\"ext3\"\n",
     .messages = {kGet + "[/etc/velqinfo.conf]"}},
    {.name = "FailedQueryIsIgnored", .settings = kInfo + "defaultfs=ext3\n", .freeSpace = "errno:EIO"},
};

// The lambda makes each case name the test suffix, e.g.
// Settings/OldModelTest.RepairsDefaultFsAndChecksFreeSpace/PresentDefaultFsIsKept.
INSTANTIATE_TEST_SUITE_P(Settings, OldModelTest, ::testing::ValuesIn(kOldModelCases),
                         [](const auto& info) { return info.param.name; });

class OldModelBlock : public AnalysisTest {};

TEST_F(OldModelBlock, UnwritableSettingsEndTheAnalysis) {
    Install(kModel, "2.0.3.261");
    Offer(kModel, "2.0.3.500");
    // A socket exists but cannot be read or rewritten, even by root.
    ::unlink(Path("/etc/velqinfo.conf").c_str());
    velq::test::MakeUnopenableFile(Path("/etc/velqinfo.conf"));

    // Status 22 comes after the flag is already set, so gSaveWriteableConfig stays 1. The second
    // message shows the value the block tried to write, and no history is logged.
    EXPECT_EQ(ErrUPDTIAnalyze(), 22);
    EXPECT_EQ(gSaveWriteableConfig, 1);
    ExpectMessages({kGet + "[/etc/velqinfo.conf]",
                    "updater/analysis:#(ErrUPDTIAnalyze_WholeSystem): can not set [defaultfs=ext3] to "
                    "/etc/velqinfo.conf"});
    EXPECT_TRUE(History().empty());
}

TEST_F(OldModelBlock, SettingsFolderInPlaceOfTheFileEndsTheAnalysis) {
    Install(kModel, "2.0.3.200");
    Offer(kModel, "2.0.3.500");
    ::unlink(Path("/etc/velqinfo.conf").c_str());
    ::mkdir(Path("/etc/velqinfo.conf").c_str(), 0755);
    // A folder at the settings path ends the analysis with the same 22 as the unopenable file.
    EXPECT_EQ(ErrUPDTIAnalyze(), 22);
}

TEST_F(OldModelBlock, NoWriteableFolderSkipsTheBlock) {
    Install(kModel, "2.0.3.200");
    Offer(kModel, "2.0.3.500");
    WriteFile(Path("/etc/velqinfo.conf"), kInfo);
    // Without /writeable the block is skipped altogether: zero free space still passes, the flag
    // stays 0, and the settings, which lack defaultfs, are not repaired.
    std::filesystem::remove_all(Path("/writeable"));
    SetFreeSpace("0");

    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(gSaveWriteableConfig, 0);
    EXPECT_EQ(ReadFile(Path("/etc/velqinfo.conf")), kInfo);
}

TEST_F(OldModelBlock, WriteableFileIsNoFolder) {
    Install(kModel, "2.0.3.200");
    Offer(kModel, "2.0.3.500");
    std::filesystem::remove_all(Path("/writeable"));
    // A regular file at /writeable counts as no folder and gives the same skip as its absence.
    WriteFile(Path("/writeable"), "not a folder");
    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(gSaveWriteableConfig, 0);
}

}  // namespace
