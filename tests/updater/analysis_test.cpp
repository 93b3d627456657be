// The analysis's version rule: which installed and offered versions and
// models it accepts, with what status and message, and the migration flags
// each installed build sets.
#include "updater/analysis.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/updater/analysis_fixture.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::test::analysis_fixture::AnalysisTest;
using velq::test::analysis_fixture::kModel;
using velq::test::analysis_fixture::kNewModel;
using velq::test::analysis_fixture::kWhole;

// The analysis flags that are set, by short names.
std::string SetFlags() {
    // Pairs a printed name with whether its global is set. The order of the braced list fixes the
    // order of the names, which every expected flags string follows.
    struct Flag {
        const char* name;
        bool set;
    };
    std::string out;
    // gMtdDriverBuffer shows as NoDriverBuffer when 0 and as DriverBufferOther when neither 0 nor
    // 1, so the value 1 prints nothing. gPhotoDBUpdate is split into bit 0, bit 1 and any higher
    // bit.
    for (const Flag& f : {Flag{"Skip", gSkipVersionCheck != 0}, Flag{"RcAtalk", gRemoveRcAtalk != 0},
                          Flag{"PapdConf", gRemovePapdConf != 0}, Flag{"FTPAccounts", gAddFTPAccounts != 0},
                          Flag{"Profile", gRemoveProfile != 0}, Flag{"Jumbo", gRemoveJumboFrameScript != 0},
                          Flag{"SaveWriteable", gSaveWriteableConfig != 0}, Flag{"RecoverFIS", gRecoverFISDir != 0},
                          Flag{"LowerMTU", gLowerJumboMTU != 0}, Flag{"NoDriverBuffer", gMtdDriverBuffer == 0},
                          Flag{"DriverBufferOther", gMtdDriverBuffer != 0 && gMtdDriverBuffer != 1},
                          Flag{"FTPPortRange", gUpdateFTPPortRange != 0}, Flag{"Photo1", (gPhotoDBUpdate & 1) != 0},
                          Flag{"Photo2", (gPhotoDBUpdate & 2) != 0}, Flag{"PhotoOther", (gPhotoDBUpdate & ~3) != 0},
                          Flag{"DropMedia", gDropMediaServerDB != 0}, Flag{"Rsyncd", gUpdateRsyncdConf != 0}}) {
        if (!f.set) continue;
        // Names are separated by single spaces; with nothing set the result is empty, matching a
        // flags value of "".
        if (!out.empty()) out += ' ';
        out += f.name;
    }
    return out;
}

// ------------------------------------------------------------- version rule

struct VersionCase {
    std::string name;
    // Versions are major.minor.phase.build strings, passed to Install and Offer and repeated
    // verbatim in the history line.
    std::string installed = "2.0.3.500";
    std::string package = "2.0.3.501";
    std::string installedModel = kModel;
    std::string packageModel = kModel;
    // Copied into gJunior before the analysis; only the build 284 cases set it.
    bool junior = false;
    int status = 0;
    // Compared with SetFlags() only when status is 0; the flags of a refused case are not checked.
    std::string flags = "";
    std::vector<std::string> messages = {};
    bool logged = false;  // "Upgrade from version <installed> to version <package>"
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionRuleTest : public AnalysisTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionRuleTest, DecidesAndSetsTheFlags) {
    const VersionCase& c = GetParam();
    // Models are compared without regard to case, on their first 32 characters only, and empty
    // models never match. An installed model starting with qor in any case, with major 1, skips
    // the version checks with a message and the Skip flag; models are then compared only above
    // build 42.
    Install(c.installedModel, c.installed);
    Offer(c.packageModel, c.package);
    gJunior = c.junior ? 1 : 0;

    EXPECT_EQ(ErrUPDTIAnalyze(), c.status);
    if (c.status == 0) {
        EXPECT_EQ(SetFlags(), c.flags);
    }
    ExpectMessages(c.messages);
    std::vector<std::string> expected;
    if (c.logged) expected.push_back("Upgrade from version " + c.installed + " to version " + c.package);
    EXPECT_EQ(History(), expected);
}

const std::string kOldModelFlags = "SaveWriteable LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd";

// A higher phase is accepted whatever the build, and a lower phase is refused with no message. A
// different minor gives 10 and a different major gives 13. A phase with text is a development
// level; the messages number alpha 1, beta 2, rc 3 and anything else 0, matched without regard to
// case. Level, then sub-level, then build must not go back. Going from beta to rc is accepted at
// once, with no model check, flags or history.
const std::vector<VersionCase> kVersionCases = {
    // Release, phase and build.
    {.name = "NewerBuildOfTheRoadRelease",
     .installed = "2.0.3.420",
     .package = "2.0.3.500",
     .flags = "FTPPortRange Photo1 Photo2 DropMedia Rsyncd",
     .logged = true},
    {.name = "SameBuildIsRefused",
     .installed = "2.0.3.500",
     .package = "2.0.3.500",
     .status = 10,
     .messages = {std::string(kWhole) + "orgBuildNumber = 500, newBuildNumber=500"}},
    {.name = "OlderBuildIsRefused",
     .package = "2.0.3.499",
     .status = 10,
     .messages = {std::string(kWhole) + "orgBuildNumber = 500, newBuildNumber=499"}},
    {.name = "HigherPhaseSkipsTheBuildNumber", .package = "2.0.4.400", .logged = true},
    {.name = "LowerPhaseIsRefusedSilently", .installed = "2.0.4.500", .package = "2.0.3.900", .status = 10},
    {.name = "OtherMinorIsRefused",
     .package = "2.1.3.501",
     .status = 10,
     .messages = {std::string(kWhole) + "orgMinor=0, newMinor=1"}},
    {.name = "OtherMajorIsNotUpgradable",
     .package = "3.0.3.501",
     .status = 13,
     .messages = {std::string(kWhole) + "orgMajorVersion=2, newMajorVersion=3"}},
    {.name = "OldMajorWithoutQorIsNotUpgradable",
     .installed = "1.0.3.500",
     .status = 13,
     .messages = {std::string(kWhole) + "orgMajorVersion=1, newMajorVersion=2"}},
    {.name = "OtherRelease21HasNoFlags", .installed = "2.1.0.100", .package = "2.1.1.50", .logged = true},
    // Development builds (phase number 0).
    {.name = "BetaToRcAcceptedAtOnce",
     .installed = "2.0.beta1.300",
     .package = "2.0.rc1.200",
     .installedModel = "a",
     .packageModel = "b"},
    {.name = "LevelPrefixesIgnoreCase", .installed = "2.0.ALPHA3.300", .package = "2.0.Beta1.1"},
    {.name = "RcToBetaIsRefused",
     .installed = "2.0.rc1.100",
     .package = "2.0.beta3.200",
     .status = 10,
     .messages = {std::string(kWhole) + "orgDevLvl = 3, newDevLvl=2"}},
    {.name = "SameLevelNewerBuild",
     .installed = "2.0.beta2.100",
     .package = "2.0.beta2.101",
     .flags = "RcAtalk PapdConf FTPAccounts Profile Jumbo " + kOldModelFlags,
     .logged = true},
    {.name = "SameLevelHigherSubLevelStillNeedsANewerBuild",
     .installed = "2.0.beta2.100",
     .package = "2.0.beta3.100",
     .status = 10,
     .messages = {std::string(kWhole) + "orgBuildNumber = 100, newBuildNumber=100"}},
    {.name = "LowerSubLevelIsRefused",
     .installed = "2.0.beta2.100",
     .package = "2.0.beta1.900",
     .status = 10,
     .messages = {std::string(kWhole) + "orgSubLvl = 2, newSubLvl=1"}},
    {.name = "UnknownInstalledLevelIsRefused",
     .installed = "2.0.gamma1.100",
     .package = "2.0.rc1.900",
     .status = 10,
     .messages = {std::string(kWhole) + "orgDevLvl = 0, newDevLvl=3"}},
    {.name = "UnknownPackageLevelIsRefused",
     .installed = "2.0.alpha1.100",
     .package = "2.0.gamma1.900",
     .status = 10,
     .messages = {std::string(kWhole) + "orgDevLvl = 1, newDevLvl=0"}},
    {.name = "ReleasePhaseAfterDevelopment",
     .installed = "2.0.rc2.100",
     .package = "2.0.1.50",
     .flags = "RcAtalk PapdConf FTPAccounts Profile Jumbo " + kOldModelFlags,
     .logged = true},
    // The major version 1 models.
    {.name = "QorMajorOneSkipsEveryCheck",
     .installed = "1.7.9.30",
     .package = "2.4.0.1",
     .installedModel = "QoR_ixp420",
     .packageModel = "another",
     .flags = "Skip RcAtalk PapdConf FTPAccounts Profile Jumbo",
     .messages = {std::string(kWhole) + "Skip OS build version checking..."},
     .logged = true},
    {.name = "QorOldModelPackageSavesWriteable",
     .installed = "1.0.0.42",
     .package = "2.0.3.1",
     .installedModel = "qor",
     .packageModel = "BRAMCOR_POWERPC_1HD",
     .flags = "Skip RcAtalk PapdConf FTPAccounts Profile Jumbo SaveWriteable",
     .messages = {std::string(kWhole) + "Skip OS build version checking..."},
     .logged = true},
    {.name = "QorAfterBuild42ComparesModels",
     .installed = "1.0.0.43",
     .package = "2.0.3.1",
     .installedModel = "qor_a",
     .packageModel = "qor_b",
     .status = 12,
     .messages = {std::string(kWhole) + "Skip OS build version checking...",
                  std::string(kWhole) + "szOrgCompany = [qor_a], szNewCompany=[qor_b]"}},
    {.name = "QorAfterBuild42SameModel",
     .installed = "1.0.0.43",
     .package = "2.0.3.1",
     .installedModel = "qor_a",
     .packageModel = "QOR_A",
     .flags = "Skip RcAtalk PapdConf FTPAccounts Profile Jumbo",
     .messages = {std::string(kWhole) + "Skip OS build version checking..."},
     .logged = true},
    // Vendor check.
    {.name = "ModelsDifferingInCaseAreOneVendor", .packageModel = "VELQUARD_PowerPC_240K+_1HD", .logged = true},
    {.name = "The33rdCharacterIsNeverSeen",
     .installedModel = std::string(32, 'm') + "x",
     .packageModel = std::string(32, 'M') + "y",
     .logged = true},
    {.name = "The32ndCharacterCounts",
     .installedModel = std::string(31, 'm') + "x",
     .packageModel = std::string(31, 'm') + "y",
     .status = 12,
     .messages = {std::string(kWhole) + "szOrgCompany = [" + std::string(31, 'm') + "x], szNewCompany=[" +
                  std::string(31, 'm') + "y]"}},
    {.name = "EmptyPackageModelIsForeign",
     .packageModel = "",
     .status = 12,
     .messages = {std::string(kWhole) + "szOrgCompany = [" + kModel + "], szNewCompany=[]"}},
    {.name = "EmptyModelsAreForeign",
     .installedModel = "",
     .packageModel = "",
     .status = 12,
     .messages = {std::string(kWhole) + "szOrgCompany = [], szNewCompany=[]"}},
    // The FIS directory repair.
    {.name = "Build284OnTheJunior240KPlus",
     .installed = "2.0.3.284",
     .package = "2.0.3.500",
     .junior = true,
     .flags = "RecoverFIS LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd",
     .logged = true},
    {.name = "Build284ModelComparedWithoutCase",
     .installed = "2.0.3.284",
     .package = "2.0.3.500",
     .installedModel = "VELQUARD_POWERPC_240K+_1HD",
     .packageModel = "velquard_powerpc_240k+_1hd",
     .junior = true,
     .flags = "RecoverFIS LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd",
     .logged = true},
    {.name = "Build284NotJunior",
     .installed = "2.0.3.284",
     .package = "2.0.3.500",
     .flags = "LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd",
     .logged = true},
    {.name = "Build284OtherJuniorModel",
     .installed = "2.0.3.284",
     .package = "2.0.3.500",
     .installedModel = "velquard_ixp420_1hd",
     .packageModel = "velquard_ixp420_1hd",
     .junior = true,
     .flags = "LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd",
     .logged = true},
    {.name = "Build285OnTheJunior240KPlus",
     .installed = "2.0.3.285",
     .package = "2.0.3.500",
     .junior = true,
     .flags = "LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd",
     .logged = true},
};

INSTANTIATE_TEST_SUITE_P(Versions, VersionRuleTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ flag borders

struct FlagCase {
    // Installed version; the test derives the package version from it.
    std::string installed;
    std::string flags;
    // Model used for both the installed system and the package.
    std::string model = kModel;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << "Installed " << c.installed << " " << c.model; }

class FlagBorderTest : public AnalysisTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagBorderTest, FlagsFollowTheInstalledRelease) {
    const FlagCase& c = GetParam();
    Install(c.model, c.installed);
    std::string package = c.installed.substr(0, c.installed.rfind('.')) + ".999";
    Offer(c.model, package);
    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(SetFlags(), c.flags);
}

const std::vector<FlagCase> kFlagCases = {
    {"2.0.1.107", "RcAtalk PapdConf FTPAccounts Profile Jumbo " + kOldModelFlags},
    {"2.0.1.108", "PapdConf FTPAccounts Profile Jumbo " + kOldModelFlags},
    {"2.0.2.300", "PapdConf FTPAccounts LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd"},
    {"2.0.3.210", "PapdConf FTPAccounts Profile Jumbo " + kOldModelFlags},
    {"2.0.3.211", "FTPAccounts Profile Jumbo " + kOldModelFlags},
    {"2.0.3.229", "FTPAccounts Profile Jumbo " + kOldModelFlags},
    {"2.0.3.230", "Profile Jumbo " + kOldModelFlags},
    {"2.0.3.250", "Profile Jumbo " + kOldModelFlags},
    {"2.0.3.251", "Jumbo " + kOldModelFlags},
    {"2.0.3.252", kOldModelFlags},
    {"2.0.3.261", kOldModelFlags},
    {"2.0.3.261", "LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd", kNewModel},
    {"2.0.3.262", "LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd"},
    {"2.0.3.308", "LowerMTU NoDriverBuffer FTPPortRange DropMedia Rsyncd"},
    {"2.0.3.309", "NoDriverBuffer FTPPortRange DropMedia Rsyncd"},
    {"2.0.3.350", "NoDriverBuffer FTPPortRange DropMedia Rsyncd"},
    {"2.0.3.351", "FTPPortRange DropMedia Rsyncd"},
    {"2.0.3.400", "FTPPortRange DropMedia Rsyncd"},
    {"2.0.3.401", "FTPPortRange Photo1 Photo2 DropMedia Rsyncd"},
    {"2.0.3.421", "FTPPortRange Photo1 Photo2 DropMedia Rsyncd"},
    {"2.0.3.422", "Photo1 Photo2 DropMedia Rsyncd"},
    {"2.0.3.424", "Photo1 Photo2 DropMedia Rsyncd"},
    {"2.0.3.425", "Photo2 DropMedia Rsyncd"},
    {"2.0.3.481", "Photo2 DropMedia Rsyncd"},
    {"2.0.3.482", "DropMedia Rsyncd"},
    {"2.0.3.483", "DropMedia Rsyncd"},
    {"2.0.3.484", "DropMedia"},
    {"2.0.3.489", "DropMedia"},
    {"2.0.3.490", ""},
    {"2.0.4.100", "Profile Jumbo SaveWriteable FTPPortRange DropMedia Rsyncd"},
};

INSTANTIATE_TEST_SUITE_P(Builds, FlagBorderTest, ::testing::ValuesIn(kFlagCases), [](const auto& info) {
    std::string name = "Installed_" + info.param.installed + (info.param.model == kModel ? "" : "_NewModel");
    for (char& ch : name) {
        if (ch == '.') ch = '_';
    }
    return name;
});

}  // namespace
