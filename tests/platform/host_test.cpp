/*
 * Checks UptimeSeconds under a simulation root. Each case points VELQ_ROOT at a fresh temporary
 * folder and either writes sim/uptime there or leaves it out. It then expects either 0 with the
 * stored count of seconds, or -1 with errno EIO. Only plain decimal digits followed by blanks or a
 * line end are accepted; signs, text, NUL bytes, overflow, empty content and an over-long digit
 * run all fail, and a missing file means zero seconds. A last test clears the root and reads the
 * host's real uptime.
 */
#include "platform/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace velq::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// One row of the table: the file content (none means neither the sim folder nor the file is made),
// the expected return, and the seconds expected when that return is 0.
struct UptimeCase {
    const char* name;
    std::optional<std::string_view> file;  // content of <root>/sim/uptime; none: no file
    int result;
    long seconds;
};

void PrintTo(const UptimeCase& c, std::ostream* os) { *os << c.name; }

class SimulatedUptimeTest : public ::testing::TestWithParam<UptimeCase> {};

TEST_P(SimulatedUptimeTest, ComesFromTheApplianceState) {
    const UptimeCase& c = GetParam();
    TempDir dir;
    ScopedEnv root("VELQ_ROOT", dir.Path());
    if (c.file) {
        ASSERT_EQ(::mkdir(dir.File("sim").c_str(), 0755), 0);
        test::WriteFile(dir.File("sim/uptime"), *c.file);
    }
    // Starts at -7 so that a success which never writes seconds cannot pass, not even in the
    // zero-seconds case.
    long seconds = -7;
    // Cleared so that the EIO checked on failure can only have come from this call.
    errno = 0;
    EXPECT_EQ(UptimeSeconds(&seconds), c.result);
    if (c.result == 0) {
        EXPECT_EQ(seconds, c.seconds);
    } else {
        EXPECT_EQ(errno, EIO);
    }
}

const UptimeCase kUptimeCases[] = {
    {.name = "NoFileJustBooted", .file = std::nullopt, .result = 0, .seconds = 0},
    {.name = "Seconds", .file = "301\n", .result = 0, .seconds = 301},
    {.name = "BlanksAround", .file = "300 \r\n", .result = 0, .seconds = 300},
    {.name = "Fail", .file = "fail\n", .result = -1, .seconds = 0},
    {.name = "Empty", .file = "", .result = -1, .seconds = 0},
    {.name = "TrailingText", .file = "12 seconds", .result = -1, .seconds = 0},
    {.name = "Negative", .file = "-5", .result = -1, .seconds = 0},
    {.name = "NegativeZero", .file = "-0\n", .result = -1, .seconds = 0},
    {.name = "Plus", .file = "+5", .result = -1, .seconds = 0},
    {.name = "TooLarge", .file = "99999999999999999999999", .result = -1, .seconds = 0},
    {.name = "LongerThanALine",
     .file = std::string_view("0000000000000000000000000000000000000000000000000000000000000000001"),
     .result = -1,
     .seconds = 0},
    {.name = "NulByte",
     .file = std::string_view("3\0"
                              "00",
                              4),
     .result = -1,
     .seconds = 0},
};

INSTANTIATE_TEST_SUITE_P(Files, SimulatedUptimeTest, ::testing::ValuesIn(kUptimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty VELQ_ROOT turns the simulation off, so a real, positive uptime must come back, and a
// null output pointer gives -1.
TEST(UptimeTest, TheKernelAnswersWithoutARoot) {
    ScopedEnv root("VELQ_ROOT", "");
    long seconds = -1;
    ASSERT_EQ(UptimeSeconds(&seconds), 0);
    EXPECT_GT(seconds, 0);
    EXPECT_EQ(UptimeSeconds(nullptr), -1);
}

}  // namespace
}  // namespace velq::platform
