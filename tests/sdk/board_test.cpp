/*
 * Runs the board checks under a temporary root named by VELQ_ROOT. Each case writes
 * etc.defaults/velqinfo.conf with an optional unique model line, and optionally
 * proc/sys/kernel/velq_hw_version, then compares BlVELQIsJunior and BlVELQIsPPCPlatform with the
 * expected 0 or 1. In the table, junior follows the kernel file's first line once its last
 * character is dropped: it must end in "-j". The model "sdkdebug_anything" also counts as junior.
 * A missing unique key gives 0 for both checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "velq/board.h"

namespace {

using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

struct BoardCase {
    const char* name;
    std::optional<std::string> unique;     // nullopt: no "unique" line
    std::optional<std::string> hwVersion;  // nullopt: no kernel file
    int junior;
    int ppc;
};

// Prints only the case name, so gtest output names the failing board case.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class BoardTest : public testing::TestWithParam<BoardCase> {};

TEST_P(BoardTest, JuniorAndPowerPcFamily) {
    const BoardCase& c = GetParam();
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    ::mkdir(root.File("etc.defaults").c_str(), 0755);
    // company_title is always written; the unique line only when the case supplies one.
    WriteFile(root.File("etc.defaults/velqinfo.conf"),
              "company_title=\"velq\"\n" + (c.unique ? "unique=\"" + *c.unique + "\"\n" : std::string()));
    // mkdir does not create parents, so the three directories are made one level at a time.
    if (c.hwVersion) {
        ::mkdir(root.File("proc").c_str(), 0755);
        ::mkdir(root.File("proc/sys").c_str(), 0755);
        ::mkdir(root.File("proc/sys/kernel").c_str(), 0755);
        WriteFile(root.File("proc/sys/kernel/velq_hw_version"), *c.hwVersion);
    }
    EXPECT_EQ(BlVELQIsJunior(), c.junior);
    EXPECT_EQ(BlVELQIsPPCPlatform(), c.ppc);
}

const std::string k240 = "velquard_powerpc_240k+_1hd";

// Both "ab-j" (four characters) and "junior" (six) give 0 for junior, even with a "-j" kernel
// line.
const BoardCase kBoards[] = {
    {.name = "KernelSaysJunior", .unique = k240, .hwVersion = "VQ240K+-j\n", .junior = 1, .ppc = 1},
    {.name = "KernelSaysStandard", .unique = k240, .hwVersion = "VQ240K+\n", .junior = 0, .ppc = 1},
    {.name = "JuniorMarkNotAtTheEnd", .unique = k240, .hwVersion = "VQ-j240\n", .junior = 0, .ppc = 1},
    {.name = "NoKernelFile", .unique = k240, .hwVersion = std::nullopt, .junior = 0, .ppc = 1},
    {.name = "EmptyKernelFile", .unique = k240, .hwVersion = "", .junior = 0, .ppc = 1},
    // The last character read is dropped whatever it is.
    {.name = "OnlyDashJWithoutNewline", .unique = k240, .hwVersion = "-j", .junior = 0, .ppc = 1},
    {.name = "DashJWithoutNewlineLosesTheJ", .unique = k240, .hwVersion = "VQ-j", .junior = 0, .ppc = 1},
    {.name = "DashJAndAnyLastCharacter", .unique = k240, .hwVersion = "VQ-jX", .junior = 1, .ppc = 1},
    {.name = "OnlyFirstLineCounts", .unique = k240, .hwVersion = "VQ\nVQ-j\n", .junior = 0, .ppc = 1},
    {.name = "SdkDebug", .unique = "sdkdebug_anything", .hwVersion = "VQ\n", .junior = 1, .ppc = 0},
    {.name = "SdkDebugIsCaseSensitive", .unique = "SDKDEBUG_x", .hwVersion = "VQ\n", .junior = 0, .ppc = 0},
    {.name = "JuniorModelWithoutKernelFile",
     .unique = "velquard_ppc_junior",
     .hwVersion = std::nullopt,
     .junior = 1,
     .ppc = 1},
    {.name = "ShortModelIsNeverJunior", .unique = "ab-j", .hwVersion = "x-j\n", .junior = 0, .ppc = 0},
    {.name = "SixCharactersIsShort", .unique = "junior", .hwVersion = "VQ-j\n", .junior = 0, .ppc = 1},
    {.name = "MissingKey", .unique = std::nullopt, .hwVersion = "VQ-j\n", .junior = 0, .ppc = 0},
    {.name = "Ixp420", .unique = "velquard_ixp420_1hd", .hwVersion = "VQ\n", .junior = 0, .ppc = 0},
    {.name = "Ppc824x", .unique = "velquard_ppc824x_1hd", .hwVersion = "VQ\n", .junior = 0, .ppc = 1},
    {.name = "PowerPcIsCaseSensitive", .unique = "velquard_POWERPC_1hd", .hwVersion = "VQ\n", .junior = 0, .ppc = 0},
};
INSTANTIATE_TEST_SUITE_P(Board, BoardTest, testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

// With no velqinfo.conf at all, both checks give 0 instead of failing.
TEST(BoardTest, NoSettingsFileAtAll) {
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    EXPECT_EQ(BlVELQIsJunior(), 0);
    EXPECT_EQ(BlVELQIsPPCPlatform(), 0);
}

}  // namespace
