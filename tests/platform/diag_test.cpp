/*
 * Tests VELQSysLog through its two outputs: a line appended to var/log/messages under the folder
 * named by VELQ_ROOT, and an optional copy on standard error. With an empty VELQ_ROOT, no log file
 * may appear. EchoErrorsOnTerminal turns the echo on, but a line is shown only for error severity
 * or worse, and only when standard error is a terminal. LoggedOnStandardError swaps standard error
 * for a pseudo-terminal or a pipe around one call and returns what came out. TerminalEchoTest's
 * TearDown turns the echo off again so one case cannot leak into the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/diag.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/syslog.h"

namespace {

TEST(DiagnosticsTest, AppendsLinesUnderTheRoot) {
    velq::test::TempDir root;
    velq::test::ScopedEnv env("VELQ_ROOT", root.Path());
    // %X gives uppercase hex with no prefix, so 0x2000u must show as "2000".
    VELQSysLog(LOG_ERR, "%s(%d) first %X", "op", 12, 0x2000u);
    // 2000 bytes of payload, so the find below fails if a long message is truncated; comparing the
    // two offsets checks that lines are appended in call order.
    std::string big(2000, 'x');
    VELQSysLog(LOG_ERR, "long %s end", big.c_str());

    std::string log = velq::test::ReadFile(root.File("var/log/messages"));
    size_t first = log.find("op(12) first 2000\n");
    size_t second = log.find("long " + big + " end\n");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << "long messages are never cut";
    EXPECT_LT(first, second);
}

TEST(DiagnosticsTest, NoFileWithoutRoot) {
    velq::test::TempDir dir;
    velq::test::ScopedEnv env("VELQ_ROOT", "");
    VELQSysLog(LOG_ERR, "nothing %d", 1);
    // Nothing pointed logging at this fresh folder; the check shows an empty root writes no file
    // there.
    EXPECT_FALSE(velq::test::Exists(dir.File("var/log/messages")));
}

// ---- failure lines for a person at a terminal ------------------------------------

struct EchoCase {
    const char* name;
    bool echo;      // the program asked for it
    bool terminal;  // standard error is a terminal, else a pipe
    // Passed to VELQSysLog as is, so it may carry facility bits as well as a severity.
    int priority;
    bool shown;
};

// Makes gtest print the case's name instead of the raw bytes of the struct.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class TerminalEchoTest : public testing::TestWithParam<EchoCase> {
protected:
    // The echo setting lasts beyond the test that sets it, so every case resets it to off.
    void TearDown() override { velq::platform::EchoErrorsOnTerminal(false); }
};

// Standard error is swapped for a terminal or a pipe while one message is
// logged; returns what arrived on the other end.
std::string LoggedOnStandardError(bool terminal, int priority, const char* message) {
    int reader = -1, writer = -1;
    if (terminal) {
        reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The master side is the reader; grantpt and unlockpt must succeed before the slave named
        // by ptsname can be opened, and that slave is what standard error becomes. A failure
        // returns a string that no case expects.
        if (reader < 0 || ::grantpt(reader) != 0 || ::unlockpt(reader) != 0) return "no terminal";
        writer = ::open(::ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        int fds[2];
        // A pipe is never a terminal, so echo must stay off even when asked.
        if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        reader = fds[0];
        writer = fds[1];
    }
    // Flushing first keeps anything still buffered for stderr out of the capture.
    std::fflush(stderr);
    // The saved copy restores the real standard error; closing writer afterwards leaves the pipe
    // with no writer, so read reaches end of file.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(writer, STDERR_FILENO);
    VELQSysLog(priority, "%s(%d) %s", "op", 12, message);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(writer);
    ::fcntl(reader, F_SETFL, O_NONBLOCK);
    std::string seen;
    char buffer[512];
    // Stops on 0 (pipe end of file) or -1, which the nonblocking terminal returns once drained
    // instead of waiting.
    for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(got));
    ::close(reader);
    return seen;
}

TEST_P(TerminalEchoTest, ShowsErrorsOnlyToAPersonAtATerminal) {
    const EchoCase& c = GetParam();
    velq::test::TempDir root;
    velq::test::ScopedEnv env("VELQ_ROOT", root.Path());
    velq::platform::EchoErrorsOnTerminal(c.echo);
    // The terminal's output processing turns the message's single "\n" into "\r\n", as the
    // expected line shows.
    std::string seen = LoggedOnStandardError(c.terminal, c.priority, "cannot open /dev/mtd1\n");
    if (c.shown) {
        // One line: the message's own newline is not doubled.
        EXPECT_EQ(seen, std::string(program_invocation_short_name) + ": op(12) cannot open /dev/mtd1\r\n");
    } else {
        EXPECT_EQ(seen, "");
    }
    EXPECT_NE(velq::test::ReadFile(root.File("var/log/messages")).find("op(12) cannot open /dev/mtd1\n"),
              std::string::npos)
        << "the log is written either way";
}

INSTANTIATE_TEST_SUITE_P(
    Diag, TerminalEchoTest,
    testing::ValuesIn(std::vector<EchoCase>{
        {.name = "ErrorOnATerminal", .echo = true, .terminal = true, .priority = LOG_ERR, .shown = true},
        {.name = "CriticalOnATerminal", .echo = true, .terminal = true, .priority = LOG_CRIT, .shown = true},
        {.name = "ErrorWithAFacility", .echo = true, .terminal = true, .priority = LOG_USER | LOG_ERR, .shown = true},
        {.name = "WarningOnATerminal", .echo = true, .terminal = true, .priority = LOG_WARNING, .shown = false},
        {.name = "ErrorIntoAPipe", .echo = true, .terminal = false, .priority = LOG_ERR, .shown = false},
        {.name = "NotAsked", .echo = false, .terminal = true, .priority = LOG_ERR, .shown = false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
