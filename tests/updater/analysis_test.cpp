#include "updater/analysis.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;
using namespace std::string_literals;

constexpr const char* kModel = "velquard_powerpc_240k+_1hd";
constexpr const char* kNewModel = "velquard_ppc824x_1hd";  // not one of the old models
constexpr const char* kWhole = "ErrUPDTIAnalyze_WholeSystem(#): ";

// "M.m.P.B" as a version file; P may be a text such as beta1.
std::string VersionFile(const std::string& model, const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = version.find('.', start)) != std::string::npos; start = dot + 1) {
        parts.push_back(version.substr(start, dot - start));
    }
    parts.push_back(version.substr(start));
    EXPECT_EQ(parts.size(), 4u) << version;
    parts.resize(4);
    return "unique=\"" + model + "\"\nmajorversion=\"" + parts[0] + "\"\nminorversion=\"" + parts[1] +
           "\"\nbuildphase=\"" + parts[2] + "\"\nbuildnumber=\"" + parts[3] + "\"\n";
}

// A message pattern: '#' stands for the source line.
std::regex Pattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '#') {
            out += "\\d+";
        } else if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return std::regex(out);
}

// A junior appliance (the smallest flash) made by velq-sim, with the
// package folder "upd@te" on its volume and plenty of room on /writeable.
class AnalysisTest : public ::testing::Test {
protected:
    AnalysisTest() : box_({"--board", "junior", "--version", "2.0.3.500"}), root_(box_.Root()) {
        box_.EnterRoot();
        ::mkdir(Path("/volume1/upd@te").c_str(), 0755);
        ::mkdir(Path("/sim").c_str(), 0755);
        SetFreeSpace("104857600");
        ::unlink(Path("/var/log/messages").c_str());
        UPDTIResetRunState();
        std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", Path("/volume1/upd@te").c_str());
    }
    ~AnalysisTest() override { UPDTIResetRunState(); }

    std::string Path(const std::string& appliancePath) const { return box_.Path(appliancePath); }
    std::string Package(const std::string& name) const { return Path("/volume1/upd@te/" + name); }
    void SetFreeSpace(const std::string& answer) const {
        WriteFile(Path("/sim/statfs"), "/writeable " + answer + "\n");
    }

    void Install(const std::string& model, const std::string& version) const {
        WriteFile(Path("/etc.defaults/VERSION"), VersionFile(model, version));
        for (const char* info : {"/etc.defaults/velqinfo.conf", "/etc/velqinfo.conf"}) {
            WriteFile(Path(info), "unique=\"" + model + "\"\ndefaultfs=\"ext3\"\n");
        }
    }
    void Offer(const std::string& model, const std::string& version) const {
        WriteFile(Package("VERSION"), VersionFile(model, version));
    }

    // The analysis's own diagnostics, in order.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        std::string log = ReadFile(Path("/var/log/messages"));
        for (size_t start = 0; start < log.size();) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(start, end - start);
            start = end + 1;
            size_t body = line.find("]: ");
            if (body == std::string::npos) continue;
            line = line.substr(body + 3);
            if (line.starts_with("ErrUPDTIAnalyze") || line.starts_with("updater/analysis")) out.push_back(line);
        }
        return out;
    }
    void ExpectMessages(const std::vector<std::string>& expected) const {
        std::vector<std::string> got = Messages();
        ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(std::regex_match(got[i], Pattern(expected[i]))) << got[i] << "\n vs " << expected[i];
        }
    }

    // The texts of the update log's lines.
    std::vector<std::string> History() const {
        std::vector<std::string> out;
        std::string log = ReadFile(Path("/var/log/velqupdate.log"));
        for (size_t start = 0; start < log.size();) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(start, end - start);
            start = end + 1;
            size_t tab = line.find('\t');
            out.push_back(tab == std::string::npos ? "(no tab) " + line : line.substr(tab + 1));
        }
        return out;
    }

    TempDir dir_;  // files outside the appliance
    velq::test::Appliance box_;
    std::string root_;
};

// The analysis flags that are set, by short names.
std::string SetFlags() {
    struct Flag {
        const char* name;
        bool set;
    };
    std::string out;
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
        if (!out.empty()) out += ' ';
        out += f.name;
    }
    return out;
}

// ------------------------------------------------------------- version rule

struct VersionCase {
    std::string name;
    std::string installed = "2.0.3.500";
    std::string package = "2.0.3.501";
    std::string installedModel = kModel;
    std::string packageModel = kModel;
    bool junior = false;
    int status = 0;
    std::string flags = "";
    std::vector<std::string> messages = {};
    bool logged = false;  // "Upgrade from version <installed> to version <package>"
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionRuleTest : public AnalysisTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionRuleTest, DecidesAndSetsTheFlags) {
    const VersionCase& c = GetParam();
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
    std::string installed;
    std::string flags;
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

// ---------------------------------------------------- the old-model block

struct OldModelCase {
    std::string name;
    std::string packageModel = kModel;
    std::optional<std::string> settings = std::nullopt;         // /etc/velqinfo.conf; nullopt: missing
    std::optional<std::string> defaultSettings = std::nullopt;  // /etc.defaults/velqinfo.conf; nullopt: as installed
    std::string freeSpace = "104857600";
    int status = 0;
    bool saveWriteable = true;
    std::optional<std::string> settingsAfter = std::nullopt;  // nullopt: unchanged
    std::vector<std::string> messages = {};
};

void PrintTo(const OldModelCase& c, std::ostream* os) { *os << c.name; }

class OldModelTest : public AnalysisTest, public ::testing::WithParamInterface<OldModelCase> {};

const std::string kInfo = "unique=\""s + kModel + "\"\n";
const std::string kGet = "updater/analysis:#(ErrUPDTIAnalyze_WholeSystem): can not get [defaultfs] in ";

TEST_P(OldModelTest, RepairsDefaultFsAndChecksFreeSpace) {
    const OldModelCase& c = GetParam();
    Install(kModel, "2.0.3.261");
    Offer(c.packageModel, "2.0.3.500");
    if (c.settings) {
        WriteFile(Path("/etc/velqinfo.conf"), *c.settings);
    } else {
        ::unlink(Path("/etc/velqinfo.conf").c_str());
    }
    // The installed model id is read from the defaults, so they stay.
    if (c.defaultSettings) WriteFile(Path("/etc.defaults/velqinfo.conf"), *c.defaultSettings);
    SetFreeSpace(c.freeSpace);
    std::string before = ReadFile(Path("/etc/velqinfo.conf"));

    EXPECT_EQ(ErrUPDTIAnalyze(), c.status);
    EXPECT_EQ(gSaveWriteableConfig, c.saveWriteable ? 1 : 0);
    EXPECT_EQ(ReadFile(Path("/etc/velqinfo.conf")), c.settingsAfter.value_or(before));
    ExpectMessages(c.messages);
    EXPECT_EQ(History().size(), c.status == 0 ? 1u : 0u);
}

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

INSTANTIATE_TEST_SUITE_P(Settings, OldModelTest, ::testing::ValuesIn(kOldModelCases),
                         [](const auto& info) { return info.param.name; });

class OldModelBlock : public AnalysisTest {};

TEST_F(OldModelBlock, UnwritableSettingsEndTheAnalysis) {
    Install(kModel, "2.0.3.261");
    Offer(kModel, "2.0.3.500");
    // A socket exists but cannot be read or rewritten, even by root.
    ::unlink(Path("/etc/velqinfo.conf").c_str());
    velq::test::MakeUnopenableFile(Path("/etc/velqinfo.conf"));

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
    EXPECT_EQ(ErrUPDTIAnalyze(), 22);
}

TEST_F(OldModelBlock, NoWriteableFolderSkipsTheBlock) {
    Install(kModel, "2.0.3.200");
    Offer(kModel, "2.0.3.500");
    WriteFile(Path("/etc/velqinfo.conf"), kInfo);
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
    WriteFile(Path("/writeable"), "not a folder");
    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(gSaveWriteableConfig, 0);
}

// --------------------------------------------------------- partial packages

struct PartialCase {
    std::string name;
    std::optional<std::string> list = std::nullopt;        // UPDATELIST; nullopt: missing
    std::optional<std::string> dependency = std::nullopt;  // DEPENDENCY
    mode_t listMode = 0644;
    mode_t dependencyMode = 0644;
    int status;
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialPackageTest : public AnalysisTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialPackageTest, IsRefused) {
    const PartialCase& c = GetParam();
    Install(kModel, "2.0.3.500");
    Offer(kModel, "2.0.3.501");
    for (const auto& [name, content, mode] :
         {std::tuple{"UPDATELIST", c.list, c.listMode}, std::tuple{"DEPENDENCY", c.dependency, c.dependencyMode}}) {
        if (!content) continue;
        if (*content == "<dir>") {
            ::mkdir(Package(name).c_str(), 0755);
            continue;
        }
        WriteFile(Package(name), *content);
        ::chmod(Package(name).c_str(), mode);
    }

    EXPECT_EQ(ErrUPDTIAnalyze(), c.status);
    if (c.status == 13) {
        ExpectMessages({"ErrUPDTIAnalyze(#)"});
    } else if (c.status == 6) {
        ExpectMessages({});
    }
    EXPECT_EQ(History().size(), c.status == 0 ? 1u : 0u);
}

const std::vector<PartialCase> kPartialCases = {
    {.name = "ListWithoutDependency", .list = "zImage\n", .status = 13},
    {.name = "ListAndDependency", .list = "zImage\n", .dependency = "2.0.3.500\n", .status = 6},
    {.name = "EmptyDependency", .list = "zImage\n", .dependency = "", .status = 13},
    {.name = "DependencyFolder", .list = "zImage\n", .dependency = "<dir>", .status = 13},
    {.name = "DependencyNotReadableByOwner",
     .list = "zImage\n",
     .dependency = "x",
     .dependencyMode = 0244,
     .status = 13},
    {.name = "OtherPermissionBitsDoNotMatter",
     .list = "zImage\n",
     .dependency = "x",
     .listMode = 0400,
     .dependencyMode = 0777,
     .status = 6},
    {.name = "EmptyListIsAWholePackage", .list = "", .status = 0},
    {.name = "ListFolderIsAWholePackage", .list = "<dir>", .status = 0},
    {.name = "ListNotReadableByOwnerIsAWholePackage", .list = "zImage\n", .listMode = 0044, .status = 0},
    {.name = "NoListIsAWholePackage", .dependency = "x", .status = 0},
};

INSTANTIATE_TEST_SUITE_P(Lists, PartialPackageTest, ::testing::ValuesIn(kPartialCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(AnalysisTest, ListLinkedToAFileIsThatFile) {
    Install(kModel, "2.0.3.500");
    Offer(kModel, "2.0.3.501");
    WriteFile(dir_.File("list"), "zImage\n");
    ASSERT_EQ(::symlink(dir_.File("list").c_str(), Package("UPDATELIST").c_str()), 0);
    WriteFile(Package("DEPENDENCY"), "x");
    EXPECT_EQ(ErrUPDTIAnalyze(), 6);
}

// ------------------------------------------------------- bad version files

struct BadFileCase {
    std::string name;
    std::optional<std::string> installed = std::nullopt;              // /etc.defaults/VERSION; nullopt: missing
    std::optional<std::string> package = std::nullopt;                // package VERSION
    std::string installedModelLine = "unique=\""s + kModel + "\"\n";  // of /etc.defaults/velqinfo.conf
    int status;
    std::vector<std::string> messages = {};
    std::string history = "";
};

const std::string kInstalled = VersionFile(kModel, "2.0.3.500");
const std::string kOffered = VersionFile(kModel, "2.0.3.501");

// The version file with one key's line replaced (or removed when empty).
std::string With(const std::string& file, const std::string& key, const std::string& line) {
    size_t at = file.find(key + "=");
    size_t end = file.find('\n', at) + 1;
    return file.substr(0, at) + line + file.substr(end);
}

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadVersionFileTest : public AnalysisTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadVersionFileTest, GivesItsStatus) {
    const BadFileCase& c = GetParam();
    Install(kModel, "2.0.3.500");
    WriteFile(Path("/etc.defaults/velqinfo.conf"), c.installedModelLine);
    if (c.installed) {
        WriteFile(Path("/etc.defaults/VERSION"), *c.installed);
    } else {
        ::unlink(Path("/etc.defaults/VERSION").c_str());
    }
    if (c.package) WriteFile(Package("VERSION"), *c.package);

    EXPECT_EQ(ErrUPDTIAnalyze(), c.status);
    std::vector<std::string> messages;
    for (const std::string& m : c.messages) {
        messages.push_back(m == "the file" ? std::string(kWhole) + "the file [" + Package("VERSION") + "]"
                                           : std::string(kWhole) + m);
    }
    ExpectMessages(messages);
    std::vector<std::string> history;
    if (!c.history.empty()) history.push_back(c.history);
    EXPECT_EQ(History(), history);
}

const std::vector<BadFileCase> kBadFileCases = {
    // The package's file.
    {.name = "MissingPackageVersion", .installed = kInstalled, .status = 7, .messages = {"the file"}},
    {.name = "EmptyPackageVersion", .installed = kInstalled, .package = "", .status = 7, .messages = {"the file"}},
    {.name = "NoPackageModel", .installed = kInstalled, .package = With(kOffered, "unique", ""), .status = 9},
    {.name = "PackageModelWithoutValue",
     .installed = kInstalled,
     .package = With(kOffered, "unique", "unique=\n"),
     .status = 9},
    {.name = "NoNewMajor",
     .installed = kInstalled,
     .package = With(kOffered, "majorversion", ""),
     .status = 7,
     .messages = {"fail to read new major version"}},
    {.name = "NoNewMinor",
     .installed = kInstalled,
     .package = With(kOffered, "minorversion", ""),
     .status = 7,
     .messages = {"fail to read new minor version"}},
    {.name = "NoNewPhase",
     .installed = kInstalled,
     .package = With(kOffered, "buildphase", ""),
     .status = 7,
     .messages = {"fail to read new build phase"}},
    {.name = "NoNewBuild",
     .installed = kInstalled,
     .package = With(kOffered, "buildnumber", "buildnumber=\n"),
     .status = 7,
     .messages = {"fail to read new build number"}},
    {.name = "NonNumericNewMajorIsZero",
     .installed = kInstalled,
     .package = With(kOffered, "majorversion", "majorversion=\"v2\"\n"),
     .status = 7,
     .messages = {"buildnumber or major version == 0"}},
    {.name = "EmptyNewBuildIsZero",
     .installed = kInstalled,
     .package = With(kOffered, "buildnumber", "buildnumber=\"\"\n"),
     .status = 7,
     .messages = {"buildnumber or major version == 0"}},
    {.name = "HugeNewBuildIsCutAtEightCharacters",
     .installed = kInstalled,
     .package = With(kOffered, "buildnumber", "buildnumber=99999999999\n"),
     .status = 0,
     .history = "Upgrade from version 2.0.3.500 to version 2.0.3.99999999"},
    {.name = "NumberPrefixCountsAndTheTextIsLogged",
     .installed = kInstalled,
     .package = With(With(kOffered, "buildnumber", "buildnumber= 0600x \n"), "majorversion", "majorversion=2b\n"),
     .status = 0,
     .history = "Upgrade from version 2.0.3.500 to version 2b.0.3.0600x"},
    {.name = "NegativeNewBuildIsOlder",
     .installed = kInstalled,
     .package = With(kOffered, "buildnumber", "buildnumber=-501\n"),
     .status = 10,
     .messages = {"orgBuildNumber = 500, newBuildNumber=-501"}},
    {.name = "LongPhaseIsCutAtSixteen",
     .installed = kInstalled,
     .package = With(kOffered, "buildphase", "buildphase=" + std::string(20, '4') + "\n"),
     .status = 0,
     .history = "Upgrade from version 2.0.3.500 to version 2.0." + std::string(16, '4') + ".501"},
    {.name = "LongMajorIsCutAtFour",
     .installed = kInstalled,
     .package = With(kOffered, "majorversion", "majorversion=00002\n"),
     .status = 7,
     .messages = {"buildnumber or major version == 0"}},
    {.name = "LongNewModelIsCutAt32",
     .installed = kInstalled,
     .package = With(kOffered, "unique", "unique=" + std::string(kModel) + std::string(40, 'z') + "\n"),
     .status = 12,
     .messages = {"szOrgCompany = [" + std::string(kModel) + "], szNewCompany=[" + kModel + "zzzzzz]"}},
    {.name = "BinaryPackageVersion",
     .installed = kInstalled,
     .package = "\x7f"
                "ELF\0\0\xff\xfe\n=\n\0unique\n"s,
     .status = 9},
    {.name = "NulInsideAValue",
     .installed = kInstalled,
     .package = With(kOffered, "buildnumber",
                     "buildnumber=6\0"
                     "00\n"s),
     .status = 10,
     .messages = {"orgBuildNumber = 500, newBuildNumber=6"}},
    {.name = "NoFinalNewline",
     .installed = kInstalled,
     .package = kOffered.substr(0, kOffered.size() - 1),
     .status = 0,
     .history = "Upgrade from version 2.0.3.500 to version 2.0.3.501"},
    {.name = "VeryLongLines",
     .installed = kInstalled,
     .package = "comment=" + std::string(100000, 'c') + "\n" + kOffered,
     .status = 0,
     .history = "Upgrade from version 2.0.3.500 to version 2.0.3.501"},
    // The installed system's files.
    {.name = "NoInstalledModel",
     .installed = kInstalled,
     .package = kOffered,
     .installedModelLine = "defaultfs=ext3\n",
     .status = 8},
    {.name = "MissingInstalledVersion", .package = kOffered, .status = 6, .messages = {"fail to read major version"}},
    {.name = "NoInstalledMinor",
     .installed = With(kInstalled, "minorversion", ""),
     .package = kOffered,
     .status = 6,
     .messages = {"fail to read minor version"}},
    {.name = "NoInstalledPhase",
     .installed = With(kInstalled, "buildphase", "buildphase\n"),
     .package = kOffered,
     .status = 6,
     .messages = {"fail to read buildphase"}},
    {.name = "NoInstalledBuild",
     .installed = With(kInstalled, "buildnumber", ""),
     .package = kOffered,
     .status = 6,
     .messages = {"fail to read buildnumber"}},
    {.name = "InstalledBuildZero",
     .installed = With(kInstalled, "buildnumber", "buildnumber=0\n"),
     .package = kOffered,
     .status = 6,
     .messages = {"buildnumber or major version == 0"}},
    {.name = "InstalledMajorEmpty",
     .installed = With(kInstalled, "majorversion", "majorversion=\"\"\n"),
     .package = kOffered,
     .status = 6,
     .messages = {"buildnumber or major version == 0"}},
    {.name = "InstalledChecksComeFirst",
     .installed = With(kInstalled, "buildnumber", "buildnumber=0\n"),
     .package = With(kOffered, "unique", ""),
     .status = 6,
     .messages = {"buildnumber or major version == 0"}},
};

INSTANTIATE_TEST_SUITE_P(Files, BadVersionFileTest, ::testing::ValuesIn(kBadFileCases),
                         [](const auto& info) { return info.param.name; });

struct PathKindCase {
    std::string name;
    std::string kind;  // how the package VERSION is made
    int status;
};

void PrintTo(const PathKindCase& c, std::ostream* os) { *os << c.name; }

class PackageVersionKindTest : public AnalysisTest, public ::testing::WithParamInterface<PathKindCase> {};

TEST_P(PackageVersionKindTest, OnlyAReadableRegularFileCounts) {
    const PathKindCase& c = GetParam();
    Install(kModel, "2.0.3.500");
    std::string version = Package("VERSION");
    std::string elsewhere = dir_.File("elsewhere");
    if (c.kind == "folder") {
        ::mkdir(version.c_str(), 0755);
        WriteFile(version + "/unique", "x");
    } else if (c.kind == "link to folder") {
        ::mkdir(elsewhere.c_str(), 0755);
        ASSERT_EQ(::symlink(elsewhere.c_str(), version.c_str()), 0);
    } else if (c.kind == "link to file") {
        WriteFile(elsewhere, kOffered);
        ASSERT_EQ(::symlink(elsewhere.c_str(), version.c_str()), 0);
    } else if (c.kind == "dangling link") {
        ASSERT_EQ(::symlink(elsewhere.c_str(), version.c_str()), 0);
    } else if (c.kind == "not readable by owner") {
        WriteFile(version, kOffered);
        ::chmod(version.c_str(), 0044);
    }
    EXPECT_EQ(ErrUPDTIAnalyze(), c.status);
    if (c.status == 7) ExpectMessages({std::string(kWhole) + "the file [" + version + "]"});
}

const std::vector<PathKindCase> kPathKinds = {
    {"Folder", "folder", 7},
    {"LinkToFolder", "link to folder", 7},
    {"LinkToFile", "link to file", 0},
    {"DanglingLink", "dangling link", 7},
    {"NotReadableByOwner", "not readable by owner", 7},
};

INSTANTIATE_TEST_SUITE_P(Kinds, PackageVersionKindTest, ::testing::ValuesIn(kPathKinds),
                         [](const auto& info) { return info.param.name; });

TEST_F(AnalysisTest, PackageFolderReachedThroughALink) {
    Install(kModel, "2.0.3.500");
    Offer(kModel, "2.0.3.501");
    std::string link = Path("/volume1/package-link");
    ASSERT_EQ(::symlink(Package("").c_str(), link.c_str()), 0);
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", link.c_str());
    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(History(), std::vector<std::string>{"Upgrade from version 2.0.3.500 to version 2.0.3.501"});
}

TEST_F(AnalysisTest, PackageFolderWithTrailingSlash) {
    Install(kModel, "2.0.3.500");
    Offer(kModel, "2.0.3.501");
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s/", Package("").c_str());
    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
}

// ------------------------------------------------------- reading the files

// Opens of a file while a call runs, as the kernel reports them.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes too: the kernel merges an event with an identical one just
        // before it, so that opens alone would count as one.
        watch_ = fd_ >= 0 ? ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) : -1;
    }
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Watching() const { return watch_ >= 0; }
    int Count() const {
        int opens = 0;
        alignas(inotify_event) char events[4096];
        ssize_t n;
        while ((n = ::read(fd_, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if ((event->mask & IN_OPEN) != 0) ++opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int fd_;
    int watch_ = -1;
};

TEST_F(AnalysisTest, EachVersionKeyIsReadOnce) {
    Install(kModel, "2.0.3.500");
    Offer(kModel, "2.0.3.501");
    OpenCounter package(Package("VERSION"));
    OpenCounter installed(Path("/etc.defaults/VERSION"));
    ASSERT_TRUE(package.Watching() && installed.Watching());
    ASSERT_EQ(ErrUPDTIAnalyze(), 0);
    // unique, majorversion, minorversion, buildphase, buildnumber.
    EXPECT_LE(package.Count(), 5);
    EXPECT_LE(installed.Count(), 4);
}

// A huge line ahead of the model id costs the analysis no more memory than
// the values it reads.
TEST_F(AnalysisTest, HugeLineInThePackageVersionNeedsLittleMemory) {
    Install(kModel, "2.0.3.500");
    ASSERT_TRUE(velq::test::WriteHugeFile(Package("VERSION"), "comment=", 48u << 20, 'c',
                                          "\n" + VersionFile(kModel, "2.0.3.501")));
    std::optional<velq::test::PeakGrowth> growth = velq::test::MeasurePeakGrowth([] { return ErrUPDTIAnalyze(); });
    ASSERT_TRUE(growth.has_value());
    EXPECT_EQ(growth->result, 0);
    EXPECT_LT(growth->grownKiB, 8 << 10);
    EXPECT_EQ(History(), std::vector<std::string>{"Upgrade from version 2.0.3.500 to version 2.0.3.501"});
}

}  // namespace
