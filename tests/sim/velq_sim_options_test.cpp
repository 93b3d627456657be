// velq-sim's command line: every command parses its options the same way,
// takes each option its usage names, and answers a mistake with status 2 and
// the usage.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/process.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Contains;
using velq::test::FlashOnly;
using velq::test::ProcessResult;

constexpr const char kUsageStart[] = "\n\nusage: velq-sim COMMAND ROOT";

struct OptionCase {
    const char* name;
    std::vector<std::string> args;  // command, then what follows ROOT
    int status;
    const char* says;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTest : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, AnswersAsEveryCommandDoes) {
    const OptionCase& c = GetParam();
    Appliance box(FlashOnly{});
    ProcessResult r = box.Sim(c.args[0], {c.args.begin() + 1, c.args.end()});
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(Contains(r.output, c.says)) << r.output;
    if (c.status == 2) {
        EXPECT_TRUE(Contains(r.output, kUsageStart)) << "the usage is shown\n" << r.output;
    }
}

const OptionCase kOptionCases[] = {
    {.name = "TimingUnknownOption",
     .args = {"timing", "--frob"},
     .status = 2,
     .says = "velq-sim: unknown option --frob"},
    {.name = "TimingOptionWithoutValue",
     .args = {"timing", "--package"},
     .status = 2,
     .says = "velq-sim: missing value of --package"},
    {.name = "TimingBeforeWithoutPackage",
     .args = {"timing", "--before", "chip"},
     .status = 2,
     .says = "velq-sim: --before needs --package DIR"},
    {.name = "WatchUnknownOption",
     .args = {"watch", "--frob", "1"},
     .status = 2,
     .says = "velq-sim: unknown option --frob"},
    {.name = "EventsUnknownOptionLast", .args = {"events", "--frob"}, .status = 2, .says = "unknown option --frob"},
    {.name = "WatchBadNumber", .args = {"watch", "--pid", "12x"}, .status = 2, .says = "velq-sim: bad --pid 12x"},
    {.name = "InitBadNumber",
     .args = {"init", "--board", "standard", "--chip-size", "-1"},
     .status = 2,
     .says = "velq-sim: bad --chip-size -1"},
    // One number parser: every number option takes 0x hexadecimal.
    {.name = "EventsClassInHexadecimal", .args = {"events", "--class", "0x3"}, .status = 0, .says = ""},
    {.name = "EventsClassOutOfRange", .args = {"events", "--class", "8"}, .status = 2, .says = "bad --class 8"},
    {.name = "PackageSignWithoutKey",
     .args = {"package", "DIR", "--sign"},
     .status = 2,
     .says = "velq-sim: missing value of --sign"},
};
INSTANTIATE_TEST_SUITE_P(Sim, OptionTest, testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each command's lines of the usage: "  NAME ROOT ..." and the lines that
// continue its synopsis.
std::vector<std::pair<std::string, std::set<std::string>>> OptionsOfTheUsage(const std::string& usage) {
    std::vector<std::pair<std::string, std::set<std::string>>> commands;
    std::istringstream in(usage);
    bool synopsis = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        // keygen's first word is the key pair's PREFIX, every other command's ROOT.
        if (line.rfind("  ", 0) == 0 && line[2] != ' ' && (second == "ROOT" || second == "PREFIX")) {
            commands.push_back({first, {}});
            synopsis = true;
        } else if (!synopsis || line.rfind("           [", 0) != 0) {
            synopsis = false;
            continue;
        }
        std::istringstream all(line);
        for (std::string word; all >> word;) {
            size_t at = word.find("--");
            if (at == std::string::npos) continue;
            size_t end = word.find_first_of("] ", at);
            commands.back().second.insert(word.substr(at, end == std::string::npos ? end : end - at));
        }
    }
    return commands;
}

// The usage and the parser come from one table; a name that reaches only
// one of them shows here.
TEST(OptionTest, EveryCommandTakesEachOptionItsUsageNames) {
    Appliance box(FlashOnly{});
    velq::test::ProcessRequest help;
    help.program = velq::test::SimProgram();
    help.argv = {"velq-sim", "--help"};
    ProcessResult usage = velq::test::RunProcess(help);
    ASSERT_EQ(usage.status, 0);
    auto commands = OptionsOfTheUsage(usage.output);
    std::set<std::string> named;
    for (const auto& [command, options] : commands) {
        named.insert(command);
        for (const std::string& option : options) {
            // Alone, without its value: a usage error, but never an unknown option.
            ProcessResult r = box.Sim(command, {option});
            EXPECT_FALSE(Contains(r.output, "unknown option")) << command << " " << option << "\n" << r.output;
        }
    }
    EXPECT_EQ(named, (std::set<std::string>{"init", "fis", "check", "fault", "dump", "sync", "map", "events", "package",
                                            "keygen", "watch", "boot", "timing"}));
    ASSERT_EQ(commands.front().first, "init");
    EXPECT_EQ(commands.front().second, (std::set<std::string>{"--board", "--model", "--version", "--chip-size",
                                                              "--hw-version", "--driver", "--update-key"}));
}

}  // namespace
