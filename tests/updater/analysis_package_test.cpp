// What the analysis asks of the package and the version files: a partial
// package refused, bad or missing version files, the kinds of path that
// lead to them, and how they are read.
#include "updater/analysis.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/updater/analysis_fixture.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::test::WriteFile;
using velq::test::analysis_fixture::AnalysisTest;
using velq::test::analysis_fixture::kModel;
using velq::test::analysis_fixture::kWhole;
using velq::test::analysis_fixture::VersionFile;
using namespace std::string_literals;

// --------------------------------------------------------- partial packages

struct PartialCase {
    // Test-name suffix through the instantiation lambda; it must be a valid gtest name and unique
    // in the table.
    std::string name;
    // The exact text "<dir>" makes the test create a folder at this path instead of a file.
    std::optional<std::string> list = std::nullopt;        // UPDATELIST; nullopt: missing
    std::optional<std::string> dependency = std::nullopt;  // DEPENDENCY
    // Applied with chmod only after writing, since a mode without owner write permission could
    // stop WriteFile. It is ignored for missing files and folders.
    mode_t listMode = 0644;
    mode_t dependencyMode = 0644;
    // No default: every case must state its expected ErrUPDTIAnalyze result.
    int status;
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialPackageTest : public AnalysisTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialPackageTest, IsRefused) {
    const PartialCase& c = GetParam();
    // Going from 500 to 501 is an accepted step (the whole-package cases expect 0 and a history
    // line), so any refusal here comes from the list and dependency files.
    Install(kModel, "2.0.3.500");
    Offer(kModel, "2.0.3.501");
    // Both files are handled alike through (name, content, mode) tuples; a nullopt content means
    // the loop creates nothing for that file.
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
    // Status 13 must come with exactly the one generic message and status 6 with none. Messages
    // are not checked for other statuses.
    if (c.status == 13) {
        ExpectMessages({"ErrUPDTIAnalyze(#)"});
    } else if (c.status == 6) {
        ExpectMessages({});
    }
    EXPECT_EQ(History().size(), c.status == 0 ? 1u : 0u);
}

// Together: an UPDATELIST that is a non-empty regular file its owner may read marks a partial
// package. Such a package is refused with 6 when DEPENDENCY is likewise a non-empty,
// owner-readable regular file, and with 13 otherwise. An empty, folder or owner-unreadable list,
// or no list at all, means a whole package. Only the owner read bit decides: a 0400 list with a
// 0777 dependency still gives 6.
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

// A symbolic link to a readable list file is followed, so the package counts as partial and, with
// a dependency file present, gives 6.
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
    // Written as the whole of /etc.defaults/velqinfo.conf, replacing what Install put there.
    // Without a unique line the installed model cannot be read, and the result is 8.
    std::string installedModelLine = "unique=\""s + kModel + "\"\n";  // of /etc.defaults/velqinfo.conf
    int status;
    // The test adds the kWhole prefix to each entry. The exact text "the file" is expanded to "the
    // file [<package VERSION path>]", because that path is known only at run time.
    std::vector<std::string> messages = {};
    // The one expected history line, or empty when none is expected.
    std::string history = "";
};

// Base files for the cases, each edited one key at a time through With.
const std::string kInstalled = VersionFile(kModel, "2.0.3.500");
const std::string kOffered = VersionFile(kModel, "2.0.3.501");

// The version file with one key's line replaced (or removed when empty).
std::string With(const std::string& file, const std::string& key, const std::string& line) {
    // Replaces everything from the first "key=" through its newline, so line must carry its own
    // newline, and "" drops the line. For example, With(kOffered, "buildnumber", "buildnumber=\n")
    // keeps the key but gives it no value. Callers build line with s-literals so embedded NUL
    // bytes survive.
    size_t at = file.find(key + "=");
    size_t end = file.find('\n', at) + 1;
    return file.substr(0, at) + line + file.substr(end);
}

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadVersionFileTest : public AnalysisTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadVersionFileTest, GivesItsStatus) {
    const BadFileCase& c = GetParam();
    Install(kModel, "2.0.3.500");
    // Overwrites the model file that Install wrote, so each case controls the installed model
    // line.
    WriteFile(Path("/etc.defaults/velqinfo.conf"), c.installedModelLine);
    if (c.installed) {
        WriteFile(Path("/etc.defaults/VERSION"), *c.installed);
    } else {
        ::unlink(Path("/etc.defaults/VERSION").c_str());
    }
    // There is no Offer call in this test, so the package VERSION exists only when the case
    // supplies it.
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

// Package VERSION missing or empty gives 7, package model missing 9, installed model missing 8,
// installed fields missing or zero 6, older 10, foreign model 12. Values are cut before parsing:
// build to 8 characters, phase to 16, major to 4 (so 00002 becomes 0 and fails), model to 32. A
// number is its leading signed digits after spaces, the trimmed text goes to the history, and a
// NUL ends a value. Installed checks run before the package model check.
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
        // The file inside keeps the folder from being empty; the folder is still refused with 7.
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
    // Only the failing kinds are checked for the message that names the VERSION path.
    if (c.status == 7) ExpectMessages({std::string(kWhole) + "the file [" + version + "]"});
}

// Positional initialisers follow PathKindCase order (name, kind, status). Only a link to a regular
// file is accepted.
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
    // The link sits inside the sandbox and points at the package folder that Offer filled.
    std::string link = Path("/volume1/package-link");
    ASSERT_EQ(::symlink(Package("").c_str(), link.c_str()), 0);
    // gszUpdateDir is the package folder the analysis reads, and snprintf keeps the copy within
    // its size. Reached through the link, the upgrade is accepted and logged as usual.
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", link.c_str());
    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(History(), std::vector<std::string>{"Upgrade from version 2.0.3.500 to version 2.0.3.501"});
}

TEST_F(AnalysisTest, PackageFolderWithTrailingSlash) {
    Install(kModel, "2.0.3.500");
    Offer(kModel, "2.0.3.501");
    // A trailing slash on the folder path is accepted as well.
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s/", Package("").c_str());
    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
}

// ------------------------------------------------------- reading the files

// Opens of a file while a call runs, as the kernel reports them.
class OpenCounter {
public:
    // IN_NONBLOCK lets Count drain the queue and stop when read finds no events left, instead of
    // blocking. The watch must exist before the analysis runs, or its opens are never queued.
    explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes too: the kernel merges an event with an identical one just
        // before it, so that opens alone would count as one.
        watch_ = fd_ >= 0 ? ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) : -1;
    }
    // Closing the inotify descriptor also drops its watch.
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    // False when inotify or the watch could not be set up. The test asserts on it so that a count
    // of zero cannot pass by accident.
    bool Watching() const { return watch_ >= 0; }
    // Consumes every queued event, so a second call sees only events queued since the first. Each
    // event is a header followed by len name bytes, which is 0 for a watched file itself, so the
    // offset steps over both. Close events are read and skipped.
    int Count() const {
        int opens = 0;
        // Aligned for inotify_event so that the cast at each offset reads a properly aligned
        // header.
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
    // Set to -1 when inotify_init1 fails; Count's read then fails at once and returns 0.
    int fd_;
    int watch_ = -1;
};

TEST_F(AnalysisTest, EachVersionKeyIsReadOnce) {
    Install(kModel, "2.0.3.500");
    Offer(kModel, "2.0.3.501");
    OpenCounter package(Package("VERSION"));
    OpenCounter installed(Path("/etc.defaults/VERSION"));
    ASSERT_TRUE(package.Watching() && installed.Watching());
    // The analysis must succeed, so every key has been read.
    ASSERT_EQ(ErrUPDTIAnalyze(), 0);
    // unique, majorversion, minorversion, buildphase, buildnumber.
    EXPECT_LE(package.Count(), 5);
    // The installed VERSION supplies the four version keys, while the installed model comes from
    // /etc.defaults/velqinfo.conf. Using at-most checks lets a reader take several keys from a
    // single open.
    EXPECT_LE(installed.Count(), 4);
}

// A huge line ahead of the model id costs the analysis no more memory than
// the values it reads.
TEST_F(AnalysisTest, HugeLineInThePackageVersionNeedsLittleMemory) {
    Install(kModel, "2.0.3.500");
    // The file starts with a 48 MiB line (48u << 20 bytes of 'c' after "comment=") followed by a
    // normal VERSION body, so the model id comes only after the huge line.
    ASSERT_TRUE(velq::test::WriteHugeFile(Package("VERSION"), "comment=", 48u << 20, 'c',
                                          "\n" + VersionFile(kModel, "2.0.3.501")));
    std::optional<velq::test::PeakGrowth> growth = velq::test::MeasurePeakGrowth([] { return ErrUPDTIAnalyze(); });
    // nullopt when the peak could not be measured; otherwise result holds the lambda's return
    // value.
    ASSERT_TRUE(growth.has_value());
    EXPECT_EQ(growth->result, 0);
    // 8 << 10 KiB is 8 MiB, a sixth of the line, so the analysis must not hold the whole line in
    // memory.
    EXPECT_LT(growth->grownKiB, 8 << 10);
    EXPECT_EQ(History(), std::vector<std::string>{"Upgrade from version 2.0.3.500 to version 2.0.3.501"});
}

}  // namespace
