// UPDTExecute: only a command that ran to its end with status 0 succeeded.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.hpp"
#include "updater/execute.hpp"

namespace {

using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;

// One row of the parameter table: the shell command, the value UPDTExecute must return for it, and
// a piece of text the log must contain, or nullptr when the log has to stay empty.
struct ExecuteCase {
    const char* name;
    const char* command;
    int result;
    const char* logged;  // nullptr: nothing
};

// Makes gtest show a failing row by its name rather than as a dump of the struct's bytes.
void PrintTo(const ExecuteCase& c, std::ostream* os) { *os << c.name; }

class ExecuteTest : public testing::TestWithParam<ExecuteCase> {};

TEST_P(ExecuteTest, SucceedsOnlyOnExitStatusZero) {
    const ExecuteCase& c = GetParam();
    // Each row gets its own temporary root with VELQ_ROOT pointed at it, so the var/log/messages
    // read below holds only what this one call logged.
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    EXPECT_EQ(UPDTExecute(c.command), c.result);
    std::string log = ReadFile(root.File("var/log/messages"));
    if (c.logged == nullptr) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

// Each kill row kills the command's own shell ($$), so the command never reaches an exit status
// and the log must name the signal instead of a return code.
const ExecuteCase kExecuteCases[] = {
    {.name = "ExitsZero", .command = "exit 0", .result = 0, .logged = nullptr},
    {.name = "ExitsThree", .command = "exit 3", .result = -1, .logged = "failed to execute cmd=[exit 3], ret = 3"},
    // The wait status of a killed command has a high byte of 0.
    {.name = "KilledBySigkill",
     .command = "kill -KILL $$",
     .result = -1,
     .logged = "failed to execute cmd=[kill -KILL $$], killed by signal 9"},
    {.name = "KilledBySigterm", .command = "kill -TERM $$", .result = -1, .logged = "killed by signal 15"},
};
INSTANTIATE_TEST_SUITE_P(Execute, ExecuteTest, testing::ValuesIn(kExecuteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No VELQ_ROOT is set here, and only the -1 result is checked.
TEST(ExecuteTest, NullCommandFailsSilently) { EXPECT_EQ(UPDTExecute(nullptr), -1); }

}  // namespace
