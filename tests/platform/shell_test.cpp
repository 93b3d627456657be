#include "platform/shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "tests/support/temp_dir.hpp"

namespace velq::platform {
namespace {

struct QuoteCase {
    const char* name;
    const char* word;
    const char* quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class ShellQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuoteTest, Quotes) { EXPECT_EQ(ShellQuote(GetParam().word), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(Cases, ShellQuoteTest,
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

// A quoted word placed inside the double quotes of an outer command reaches
// the program that the inner shell runs as exactly one argument, unchanged.
TEST(EscapeInDoubleQuotesTest, SurvivesTwoShells) {
    test::TempDir dir;
    const std::string word = "a b'c\"d$e`f\\g;h|i&j*k?~$(x)";
    std::string out = dir.File("out");
    std::string inner = "printf '%s' " + ShellQuote(word) + " > " + ShellQuote(out);
    std::string command = "sh -c \"" + EscapeInDoubleQuotes(inner) + "\"";
    ASSERT_EQ(WEXITSTATUS(RunShell(command.c_str())), 0);
    EXPECT_EQ(test::ReadFile(out), word);
    EXPECT_EQ(EscapeInDoubleQuotes("/usr/velq/pgsql/bin/psql"), "/usr/velq/pgsql/bin/psql");
}

// Under a root, programs named without a path are the appliance's first,
// then the host's; the exit status comes back as system(3) gives it.
TEST(RunShellTest, ApplianceProgramsComeFirstUnderARoot) {
    test::TempDir dir;
    for (const char* folder : {"bin", "usr", "usr/sbin"}) ::mkdir(dir.File(folder).c_str(), 0755);
    test::WriteFile(dir.File("usr/sbin/velqprobe"), "#!/bin/sh\necho appliance > \"$1\"\nexit 3\n");
    ::chmod(dir.File("usr/sbin/velqprobe").c_str(), 0755);
    test::WriteFile(dir.File("bin/printf"), "#!/bin/sh\nexit 9\n");
    ::chmod(dir.File("bin/printf").c_str(), 0755);
    std::string out = dir.File("out");
    std::string probe = "velqprobe " + ShellQuote(out);
    {
        test::ScopedEnv root("VELQ_ROOT", dir.Path());
        int status = RunShell(probe.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3);
        EXPECT_EQ(test::ReadFile(out), "appliance\n");
        // The host's programs still serve what the appliance lacks.
        EXPECT_EQ(WEXITSTATUS(RunShell("env printf x >/dev/null")), 9) << "appliance's printf first";
        EXPECT_EQ(WEXITSTATUS(RunShell("cat /dev/null")), 0);
    }
    ::unlink(out.c_str());
    EXPECT_EQ(WEXITSTATUS(RunShell(probe.c_str())), 127) << "no root: the host's PATH only";
    EXPECT_FALSE(test::Exists(out));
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
