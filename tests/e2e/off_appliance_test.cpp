// The updater started by hand: on a machine that is not the appliance, and
// by a person at a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal.hpp"
#include "velq/board.h"

namespace {

using velq::test::Contains;
using velq::test::ProcessRequest;
using velq::test::TempDir;

// Size and modification time of a host file, or nothing when it is absent.
std::optional<std::pair<off_t, timespec>> HostFile(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return std::pair{st.st_size, st.st_mtim};
}

bool Same(const std::optional<std::pair<off_t, timespec>>& a, const std::optional<std::pair<off_t, timespec>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a ||
           (a->first == b->first && a->second.tv_sec == b->second.tv_sec && a->second.tv_nsec == b->second.tv_nsec);
}

// VELQ_ROOT as the person left it: unset, empty, or "/" (no root either).
struct NoRootCase {
    const char* name;
    std::optional<std::string> root;
};

void PrintTo(const NoRootCase& c, std::ostream* os) { *os << c.name; }

class OffApplianceTest : public testing::TestWithParam<NoRootCase> {};

// Run confined, so that a refusal that failed would hit a read-only host
// instead of this machine's /tmp and /var/log.
TEST_P(OffApplianceTest, RefusesBeforeWritingAnything) {
    const char* saved = std::getenv("VELQ_ROOT");
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("VELQ_ROOT");
    bool appliance = BlVELQIsPPCPlatform() == 1;
    if (restore) ::setenv("VELQ_ROOT", restore->c_str(), 1);
    if (appliance) GTEST_SKIP() << "this machine identifies itself as the appliance";

    TempDir work, outside;
    ProcessRequest probe;
    probe.program = "/bin/sh";
    probe.argv = {"sh", "-c", "touch \"$1\"/inside && touch \"$2\"/outside", "sh", work.Path(), outside.Path()};
    probe.confineTo = work.Path();
    if (velq::test::RunProcess(probe).status == 0) {
        GTEST_SKIP() << "mount namespaces are not permitted here: the program would run unconfined";
    }
    ::unlink(work.File("inside").c_str());

    const char* hostFiles[] = {"/tmp/update.progress", "/tmp/update.message", "/var/log/velqupdate.log"};
    std::vector<std::optional<std::pair<off_t, timespec>>> before;
    for (const char* path : hostFiles) before.push_back(HostFile(path));

    ProcessRequest request;
    request.program = velq::test::UpdaterProgram();
    // Started as the appliance starts it, from a package folder.
    request.argv = {work.File("updater"), "-h"};
    request.cwd = work.Path();
    request.confineTo = work.Path();
    request.separateStderr = true;
    ::unsetenv("VELQ_ROOT");
    if (GetParam().root) request.env = {{"VELQ_ROOT", *GetParam().root}};
    auto stdoutOnly = velq::test::RunProcess(request);
    request.separateStderr = false;
    auto both = velq::test::RunProcess(request);
    if (restore) ::setenv("VELQ_ROOT", restore->c_str(), 1);

    EXPECT_EQ(both.status, 255) << both.output;
    EXPECT_EQ(stdoutOnly.output, "") << "the refusal goes to standard error, -h prints nothing";
    EXPECT_TRUE(Contains(both.output, "VELQ_ROOT is not set")) << both.output;
    EXPECT_TRUE(Contains(both.output, "README.md, section \"The updater off the\nappliance\"")) << both.output;
    EXPECT_TRUE(Contains(both.output, "Nothing was changed.")) << both.output;
    EXPECT_FALSE(Contains(both.output, "Read-only file system")) << "nothing was even tried: " << both.output;
    EXPECT_TRUE(std::filesystem::is_empty(work.Path())) << "nothing in the package folder";
    for (size_t i = 0; i < std::size(hostFiles); ++i)
        EXPECT_TRUE(Same(before[i], HostFile(hostFiles[i]))) << hostFiles[i];
}

INSTANTIATE_TEST_SUITE_P(E2e, OffApplianceTest,
                         testing::ValuesIn(std::vector<NoRootCase>{
                             {.name = "RootUnset", .root = std::nullopt},
                             {.name = "RootEmpty", .root = ""},
                             {.name = "RootIsTheHost", .root = "/"},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed run started by hand tells the person at the terminal why; the
// same run with standard error in a pipe leaves that to the logs.
TEST(UpdaterOnATerminalTest, PrintsFailureLinesOnlyOnATerminal) {
    velq::test::Appliance box;
    std::string folder = box.MakePackage();
    std::filesystem::remove(folder + "/VERSION");
    ProcessRequest request;
    request.program = folder + "/updater";
    request.argv = {folder + "/updater"};
    request.cwd = folder;
    request.env = {{"VELQ_ROOT", box.Root()}};

    auto terminal = velq::test::RunOnTerminal(request);
    EXPECT_EQ(terminal.status, 7) << terminal.output;
    EXPECT_TRUE(Contains(terminal.output, "updater: Failed to accomplish the update! (errno = 7)\r\n"))
        << terminal.output;
    EXPECT_TRUE(Contains(box.Syslog(), "Failed to accomplish the update! (errno = 7)\n")) << "the log as before";

    request.confineTo = box.Root();
    auto piped = velq::test::RunProcess(request);
    EXPECT_EQ(piped.status, 7) << piped.output;
    EXPECT_FALSE(Contains(piped.output, "Failed to accomplish")) << piped.output;
}

}  // namespace
