#include "platform/shell.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>

#include "tests/support/temp_dir.hpp"

namespace velq::platform {
namespace {

struct QuoteCase {
    const char* name;
    const char* word;
    const char* quoted;
};

class ShellQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuoteTest, Quotes) { EXPECT_EQ(ShellQuote(GetParam().word), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellQuoteTest,
    ::testing::ValuesIn(std::vector<QuoteCase>{
        {.name = "SafeStaysBare", .word = "/volume1/upd@te", .quoted = "/volume1/upd@te"},
        {.name = "Blank", .word = "/volume 1", .quoted = "'/volume 1'"},
        {.name = "Quote", .word = "it's", .quoted = "'it'\\''s'"},
        {.name = "Metachars", .word = "$(rm -rf /);`x`|&>", .quoted = "'$(rm -rf /);`x`|&>'"},
        {.name = "Empty", .word = "", .quoted = "''"},
    }),
    [](const auto& info) { return info.param.name; });

// The quoted word reaches a program as exactly one argument, unchanged.
TEST(ShellQuoteTest, RoundTripsThroughTheShell) {
    test::TempDir dir;
    const std::string word = "a b'c\"d$e`f\\g;h|i&j*k?\n~";
    std::string out = dir.File("out");
    std::string command = "printf '%s' " + ShellQuote(word) + " > " + ShellQuote(out);
    ASSERT_EQ(WEXITSTATUS(RunShell(command.c_str())), 0);
    EXPECT_EQ(test::ReadFile(out), word);
}

TEST(FormatCommandTest, RefusesCommandsThatDoNotFit) {
    std::array<char, 16> buffer{};
    EXPECT_TRUE(FormatCommand(buffer, "/bin/rm %s", "-rf x"));
    EXPECT_STREQ(buffer.data(), "/bin/rm -rf x");
    EXPECT_FALSE(FormatCommand(buffer, "/bin/rm -rf %s", "/volume1/b@ckup"));
    EXPECT_STREQ(buffer.data(), "") << "a cut command must never be left to run";
    // Exactly filling the buffer with its NUL fits; one more byte does not.
    EXPECT_TRUE(FormatCommand(buffer, "%s", "123456789012345"));
    EXPECT_FALSE(FormatCommand(buffer, "%s", "1234567890123456"));
}

}  // namespace
}  // namespace velq::platform
