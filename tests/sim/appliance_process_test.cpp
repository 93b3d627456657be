// Which processes belong to a simulated appliance: the program's signal
// guard and the appliance's own kill ask the same question of a process's
// environment, and get the same answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/process.hpp"

namespace {

using velq::test::Appliance;

struct RootCase {
    const char* name;
    std::vector<std::string> env;  // the process's whole environment; {root} the appliance's folder
    bool belongs;
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

const RootCase kRootCases[] = {
    {.name = "SameFolder", .env = {"VELQ_ROOT={root}"}, .belongs = true},
    {.name = "SameFolderSpelledOtherwise", .env = {"VELQ_ROOT={root}//./"}, .belongs = true},
    {.name = "AnotherFolder", .env = {"VELQ_ROOT={root}x"}, .belongs = false},
    {.name = "AFolderInside", .env = {"VELQ_ROOT={root}/volume1"}, .belongs = false},
    // Its getenv sees the first one only.
    {.name = "FirstOfTwo", .env = {"VELQ_ROOT={root}", "VELQ_ROOT=/elsewhere"}, .belongs = true},
    {.name = "SecondOfTwo", .env = {"VELQ_ROOT=/elsewhere", "VELQ_ROOT={root}"}, .belongs = false},
    // Relative to that process's folder, which is not ours to know.
    {.name = "Relative", .env = {"VELQ_ROOT=.{root}"}, .belongs = false},
    {.name = "NoRoot", .env = {"PATH=/bin"}, .belongs = false},
    {.name = "EmptyRoot", .env = {"VELQ_ROOT="}, .belongs = false},
    {.name = "TheHost", .env = {"VELQ_ROOT=/"}, .belongs = false},
};

class ApplianceProcessTest : public testing::TestWithParam<RootCase> {};

TEST_P(ApplianceProcessTest, BelongsByTheFirstRootOfItsEnvironment) {
    const RootCase& c = GetParam();
    Appliance box;
    std::vector<std::string> env;
    for (std::string entry : c.env) {
        if (size_t at = entry.find("{root}"); at != std::string::npos) entry.replace(at, 6, box.Root());
        env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char sleep[] = "sleep", thirty[] = "30";
    char* argv[] = {sleep, thirty, nullptr};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execve("/bin/sleep", argv, envp.data());
        _exit(127);
    }
    // Its environment is the one given once the kernel has set the new
    // program up: an exec names the process before it places the
    // environment, so /proc shows none for a moment after the name changed.
    std::string given;
    for (const std::string& entry : env) given.append(entry).push_back('\0');
    const std::string environPath = "/proc/" + std::to_string(child) + "/environ";
    while (velq::test::ReadFile(environPath) != given) {
        ASSERT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "sleep did not start";
        ::usleep(1000);
    }
    {
        velq::test::ScopedEnv root("VELQ_ROOT", box.Root());
        EXPECT_EQ(velq::platform::BelongsToAppliance(child), c.belongs) << "the program's signal guard";
    }
    velq::test::ProcessRequest probe;
    probe.program = box.Path("/bin/kill");
    probe.argv = {probe.program, "-0", std::to_string(child)};
    auto kill = velq::test::RunProcess(probe);
    EXPECT_EQ(kill.status, c.belongs ? 0 : 1) << "the appliance's kill: " << kill.output;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Sim, ApplianceProcessTest, testing::ValuesIn(kRootCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
