// velq-sim map: text from the appliance's files shown as text, and the
// picture's file: replaced, never followed, its mode kept, and mistakes that
// write no map.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/sim/flash_map_svg.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace {

using namespace velq::test::svg;

using velq::test::Appliance;
using velq::test::FlashState;
using velq::test::ProcessResult;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;

// ---- text from the appliance's files ---------------------------------------------------

TEST(FlashMapTest, HostileNamesAreShownAsTextAndInjectNothing) {
    Appliance box;
    // The name mixes every XML special character with a CDATA end and a comment start, so any
    // unescaped copy either breaks the strict parse in DrawMap or adds an element.
    const std::string hostile = "<script>alert(1)</script> & \"q\" 'a' ]]> <!-- x";
    std::string conf = ReadFile(box.Path("/sim/flash.conf"));
    // Windows are renamed by editing their lines in flash.conf; the newline in the search makes
    // sure the name is the last field, and it is kept since the replaced text stops before it.
    size_t at = conf.find(" ok velqcfg\n");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, std::strlen(" ok velqcfg"), " ok " + hostile);
    at = conf.find(" ok vendor\n");
    ASSERT_NE(at, std::string::npos);
    // 0xFF is never valid UTF-8 and 0x01 is a control character XML forbids; each is expected back
    // as U+FFFD, encoded EF BF BD, as checked below.
    conf.replace(at, std::strlen(" ok vendor"), " ok bad\xff\x01 byte");
    // Markup and an entity in the board name, expected back literally in the title.
    conf.replace(conf.find("board standard"), std::strlen("board standard"), "board <b>&amp;");
    WriteFile(box.Path("/sim/flash.conf"), conf);
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("map.svg"), &map));

    // An empty class matches any element, so this finds a script element anywhere in the drawing.
    EXPECT_EQ(map.root.FindAll("script", "").size(), 0u);
    // The attribute decodes back to the exact name, so it was escaped, not altered.
    EXPECT_EQ(map.Partition(5).Attr("data-name"), hostile);
    // Only the first 16 characters are looked for in the visible text.
    EXPECT_NE(map.Partition(5).AllText().find(hostile.substr(0, 16)), std::string::npos);
    EXPECT_EQ(map.Partition(4).Attr("data-name"), "bad\xEF\xBF\xBD\xEF\xBF\xBD byte");
    EXPECT_NE(map.root.Find("text", "title")->AllText().find("<b>&amp;"), std::string::npos);
    // check names the renamed window in its findings, escaped there too.
    EXPECT_NE(map.root.Find("g", "findings")->AllText().find("/dev/mtd5 (" + hostile + ") has no FIS entry"),
              std::string::npos)
        << map.root.Find("g", "findings")->AllText();
}

// ---- the file ------------------------------------------------------------------------

TEST(FlashMapTest, ALinkPlantedAtTheFileIsReplacedNotFollowed) {
    Appliance box;
    TempDir out;
    std::string victim = out.File("victim");
    WriteFile(victim, "keep me");
    std::string file = out.File("map.svg");
    // The output path is a symlink to a file that must survive, and a second link dangles toward a
    // file that must not be created.
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    std::string dangling = out.File("dangling.svg");
    ASSERT_EQ(::symlink(out.File("created-through-link").c_str(), dangling.c_str()), 0);

    // Both links are written over in turn by the same command.
    for (const std::string& target : {file, dangling}) {
        ProcessResult r = box.Sim("map", {"-o", target});
        ASSERT_EQ(r.status, 0) << r.output;
        struct stat st {};
        // lstat looks at the path itself, so a regular file here means the link was replaced, not
        // written through.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << target;
        EXPECT_NE(ReadFile(target).find("<svg"), std::string::npos);
    }
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_FALSE(velq::test::Exists(out.File("created-through-link")));
    // Nothing left beside it: the temporary became the file.
    int entries = 0;
    // Counts the folder's entries other than . and ..; closedir runs when readdir returns null at
    // the end.
    for (DIR* dir = ::opendir(out.Path().c_str()); dir != nullptr;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ::closedir(dir);
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++entries;
    }
    // victim, map.svg and dangling.svg; a fourth name would be a temporary file left behind.
    EXPECT_EQ(entries, 3);
}

// A map drawn again over an earlier one keeps who may read it.
TEST(FlashMapTest, AMapReplacingAFileKeepsItsMode) {
    Appliance box;
    TempDir out;
    std::string file = out.File("map.svg");
    WriteFile(file, "old");
    // The replaced file must come out with this mode, not with whatever a new file would get.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ProcessResult r = box.Sim("map", {"-o", file});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(ReadFile(file).find("<svg"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // 07777 takes the permission, setuid, setgid and sticky bits, so a change in any of them fails
    // the test.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// {appliance} a fresh appliance, {plain} a folder that is none, {missing} a
// folder that does not exist, {file} a regular file, {out} an empty folder.
struct MistakeCase {
    const char* name;
    // Arguments after velq-sim; each may hold one placeholder, replaced by a path made for the
    // run.
    std::vector<std::string> args;
    // 0 for help, 2 for arguments the command refuses, 1 for a failure it meets while running.
    int status;
    const char* says;
};

void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.name; }

class MapMistakeTest : public testing::TestWithParam<MistakeCase> {};

TEST_P(MapMistakeTest, AnswersAndWritesNoMap) {
    const MistakeCase& c = GetParam();
    Appliance box;
    TempDir dir;
    std::string plain = dir.File("plain");
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
    WriteFile(dir.File("file"), "x");
    // {broken} looks like an appliance, but its flash.conf holds a line the simulator cannot read.
    ASSERT_EQ(::mkdir(dir.File("broken").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("broken/sim").c_str(), 0755), 0);
    WriteFile(dir.File("broken/sim/flash.conf"), "window 1 nonsense\n");
    velq::test::ProcessRequest request;
    request.program = velq::test::SimProgram();
    request.argv = {"velq-sim"};
    // Taken by copy, so the replacements leave the case table untouched.
    for (std::string arg : c.args) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"{appliance}", box.Root()},
                                  {"{plain}", plain},
                                  {"{missing}", dir.File("missing")},
                                  {"{file}", dir.File("file")},
                                  {"{out}", dir.File("out")},
                                  {"{broken}", dir.File("broken")}}) {
            // Only the first occurrence of each placeholder is replaced, which suffices since no
            // argument holds one twice.
            if (size_t at = arg.find(key); at != std::string::npos) arg.replace(at, key.size(), value);
        }
        request.argv.push_back(arg);
    }
    ProcessResult r = velq::test::RunProcess(request);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    // A failed run must leave no map and nothing else in out; rmdir succeeds only on an empty
    // folder, so a leftover temporary fails it.
    if (c.status != 0) {
        EXPECT_FALSE(velq::test::Exists(dir.File("out/map.svg")));
        EXPECT_EQ(::rmdir(dir.File("out").c_str()), 0) << "no temporary left behind";
    }
}

// Status 2 goes with every mistake in the arguments themselves; status 1 with a path that exists
// wrongly or not at all, or an appliance that cannot be read.
const MistakeCase kMistakes[] = {
    {.name = "HelpNamesIt", .args = {"--help"}, .status = 0, .says = "map ROOT -o FILE.svg"},
    {.name = "NoOutput", .args = {"map", "{appliance}"}, .status = 2, .says = "map needs -o FILE.svg"},
    {.name = "OutputWithoutFile", .args = {"map", "{appliance}", "-o"}, .status = 2, .says = "map needs -o"},
    {.name = "OtherOption",
     .args = {"map", "{appliance}", "--out", "{out}/map.svg"},
     .status = 2,
     .says = "map needs -o FILE.svg"},
    {.name = "NoRoot", .args = {"map", "-o", "{out}/map.svg"}, .status = 2, .says = "map: ROOT is missing"},
    {.name = "MissingFolder",
     .args = {"map", "{missing}", "-o", "{out}/map.svg"},
     .status = 1,
     .says = "no such folder, so no simulated appliance"},
    {.name = "NotAnAppliance",
     .args = {"map", "{plain}", "-o", "{out}/map.svg"},
     .status = 1,
     .says = "is not a simulated appliance"},
    {.name = "DamagedFlashState",
     .args = {"map", "{broken}", "-o", "{out}/map.svg"},
     .status = 1,
     .says = "bad line: window 1 nonsense"},
    {.name = "FileInAFolderThatIsAFile",
     .args = {"map", "{appliance}", "-o", "{file}/map.svg"},
     .status = 1,
     .says = "map: cannot write "},
    {.name = "FileIsAFolder", .args = {"map", "{appliance}", "-o", "{out}"}, .status = 1, .says = "map: cannot write "},
};
// Named after each case's name field, as in the other parameterised suites.
INSTANTIATE_TEST_SUITE_P(Sim, MapMistakeTest, testing::ValuesIn(kMistakes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
