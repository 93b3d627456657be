// velq-sim package and velq-sim watch, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Exists;
using velq::test::ReadFile;

// One package run: the options given to velq-sim package, the byte count expected for each named
// image, the files that must be missing from the folder, and the build number VERSION must carry.
struct PackageCase {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, size_t> sizes;  // image -> bytes expected
    std::vector<std::string> absent;      // files the package must not hold
    const char* buildnumber;
};

// Lets gtest print a failing parameter as its case name instead of a byte dump of the struct.
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

class PackageTest : public testing::TestWithParam<PackageCase> {};

TEST_P(PackageTest, WritesTheFolder) {
    const PackageCase& c = GetParam();
    Appliance box;
    std::string folder = box.MakePackage(c.options);

    std::string version = ReadFile(folder + "/VERSION");
    // Each search includes the closing quote and newline, so a longer value such as a build number
    // of 4210 cannot match "421" as a prefix.
    EXPECT_NE(version.find("unique=\"velquard_powerpc_240k+_1hd\"\n"), std::string::npos) << version;
    EXPECT_NE(version.find("majorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"3\"\n"), std::string::npos);
    EXPECT_NE(version.find(std::string("buildnumber=\"") + c.buildnumber + "\"\n"), std::string::npos) << version;
    for (const auto& [image, size] : c.sizes) {
        std::string bytes = ReadFile(folder + "/" + image);
        EXPECT_EQ(bytes.size(), size) << image;
        // An image sized 0 (zImage=0 in ChosenImagesAndSizes) has no header to check, so only its
        // length is compared.
        if (size > 0) {
            EXPECT_TRUE(bytes.starts_with("velq-sim image " + image + " 2.0.3.")) << image;
        }
    }
    for (const auto& file : c.absent) EXPECT_FALSE(Exists(folder + "/" + file)) << file;
    // The updater must be present and executable by this process; access returns 0 only when both
    // hold.
    EXPECT_EQ(::access((folder + "/updater").c_str(), X_OK), 0);
}

// With --grow zImage=1 the kernel image is 0x110000 bytes, one 0x10000 block beyond 0x100000,
// while rd.bin keeps its default length.
const PackageCase kPackageCases[] = {
    {.name = "EveryImageAtItsDataLength",
     .options = {},
     .sizes = {{"RedBoot.msys", 0x3A448},
               {"zImage", 0xC5EDA},
               {"rd.bin", 0xAEE2C},
               {"AllLib.tgz", 0x3A0000},
               {"vendor", 0x10000},
               {"velqcfg", 0x20000}},
     .absent = {"RedBoot Config", "FIS Directory", "hda1.tgz"},
     .buildnumber = "421"},
    {.name = "KernelOneBlockLargerThanItsPartition",
     .options = {"--version", "2.0.3.500", "--grow", "zImage=1", "--hda1"},
     .sizes = {{"zImage", 0x110000}, {"rd.bin", 0xAEE2C}},
     .absent = {},
     .buildnumber = "500"},
    {.name = "ChosenImagesAndSizes",
     .options = {"--images", "zImage,vendor", "--size", "zImage=0", "--size", "vendor=0x123"},
     .sizes = {{"zImage", 0}, {"vendor", 0x123}},
     .absent = {"rd.bin", "RedBoot.msys", "AllLib.tgz", "velqcfg"},
     .buildnumber = "421"},
};

// The generator names each instance after its case, for example
// Packages/PackageTest.WritesTheFolder/ChosenImagesAndSizes.
INSTANTIATE_TEST_SUITE_P(Packages, PackageTest, testing::ValuesIn(kPackageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackageTest, RefusesWhatCannotBeAPackageOfTheAppliance) {
    Appliance box;
    struct Refusal {
        std::vector<std::string> args;
        const char* error;
    };
    const Refusal refusals[] = {
        {{"/tmp/outside-the-appliance"}, "must lie inside the appliance"},
        {{box.Path("/volume1/upd@te"), "--grow", "junk=1"}, "--grow names junk"},
        {{box.Path("/volume1/upd@te"), "--images", "nothing.bin"}, "no partition for the image nothing.bin"},
        {{box.Path("/volume1/upd@te"), "--version", "2.0.3"}, "bad version"},
        {{box.Path("/volume1/upd@te"), "--updater", box.Path("/no/updater")}, "no updater program"},
    };
    for (const auto& r : refusals) {
        auto result = box.Sim("package", r.args);
        // Every refusal exits with status 1, and its message must appear in the output.
        EXPECT_EQ(result.status, 1) << r.error;
        EXPECT_NE(result.output.find(r.error), std::string::npos) << result.output;
    }
    // A zero growth exits with status 2, unlike the refusals. After all these runs no VERSION
    // exists in the folder.
    EXPECT_EQ(box.Sim("package", {box.Path("/volume1/upd@te"), "--grow", "zImage=0"}).status, 2);
    EXPECT_FALSE(Exists(box.Path("/volume1/upd@te/VERSION")));
}

// A writer standing in for the updater: the records, a pause between them.
velq::test::ProcessRequest Writer(const Appliance& box, const std::vector<std::string>& records) {
    // The script pauses 0.2 s before and after each record. Each record is pasted inside single
    // quotes, so a record must not contain one.
    std::string script = "sleep 0.2";
    for (const auto& record : records) {
        // With conv=notrunc, dd overwrites from offset 0 without truncating. Writing "A:10:      "
        // (11 bytes) over "A:100:      " (12 bytes) leaves the old final space, so the file still
        // reads as A:10.
        script += "; printf '%s' '" + record + "' | dd of='" + box.Path("/tmp/update.progress") +
                  "' conv=notrunc 2>/dev/null; sleep 0.2";
    }
    velq::test::ProcessRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", script};
    return request;
}

// Starts the writer without waiting for it (the watch follows it).
pid_t Start(velq::test::ProcessRequest request) {
    // On fork failure this returns -1, which the callers' ASSERT_GT catches.
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        // The pointers refer to the child's copy of request, which stays alive until execv
        // replaces the process.
        for (auto& arg : request.argv) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(request.program.c_str(), argv.data());
        // Status 127 marks a failed exec. _exit skips the atexit handlers and stream flushes
        // inherited from the test process.
        _exit(127);
    }
    return child;
}

struct WatchCase {
    const char* name;
    std::vector<std::string> records;
    int status;
    const char* last;  // the last line drawn
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class WatchTest : public testing::TestWithParam<WatchCase> {};

// The run's status as its final record shows it, once the process is gone.
TEST_P(WatchTest, EndsWithTheProcessAndReportsTheFinalRecord) {
    const WatchCase& c = GetParam();
    Appliance box;
    pid_t writer = Start(Writer(box, c.records));
    ASSERT_GT(writer, 0);
    // The watch follows the writer's pid and must end once that process ends.
    auto watch = box.Sim("watch", {"--pid", std::to_string(writer), "--interval", "20"});
    int ignored = 0;
    ::waitpid(writer, &ignored, 0);

    EXPECT_EQ(watch.status, c.status) << watch.output;
    std::string output = watch.output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    EXPECT_EQ(output.substr(output.rfind('\n') + 1), c.last) << watch.output;
}

// The final record decides the status: R:0 gives 0, P:-20 gives 20, and a run ending on an A
// record gives 1.
const WatchCase kWatchCases[] = {
    {.name = "Success",
     .records = {"A:0:      ", "P:60:      ", "R:0:      "},
     .status = 0,
     .last = "R done          [########################################] 100%  updated"},
    // Without an update log nothing says that a backup was made and
    // restored: the view does not claim a roll-back.
    {.name = "RolledBack",
     .records = {"A:100:      ", "P:80:      ", "P:-20:      "},
     .status = 20,
     .last = "P flash         failed, not rolled back (exit status 20)"},
    {.name = "ShorterRecordOverALongerOne",
     .records = {"A:100:      ", "A:10:      "},
     .status = 1,
     .last = "the run ended without a final record (last: A:10)"},
};

INSTANTIATE_TEST_SUITE_P(Records, WatchTest, testing::ValuesIn(kWatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a process to follow, the final record of an earlier run does not
// end the watch; the next run's does.
TEST(WatchTest, WaitsForANewRunWithoutAProcess) {
    Appliance box;
    // This is the final record of an earlier failed run, present before the watch begins.
    box.Write("/tmp/update.progress", "P:-20:      ");
    auto request = Writer(box, {"A:0:      ", "R:0:      "});
    // argv[2] is the script. The extra 0.3 s makes the first new record arrive 0.5 s after start.
    request.argv[2] = "sleep 0.3; " + request.argv[2];
    pid_t writer = Start(request);
    ASSERT_GT(writer, 0);
    auto watch = box.Sim("watch", {"--interval", "20"});
    int ignored = 0;
    ::waitpid(writer, &ignored, 0);

    EXPECT_EQ(watch.status, 0) << watch.output;
    // The stale P:-20 must never be reported as this run's result.
    EXPECT_EQ(watch.output.find("exit status 20"), std::string::npos) << watch.output;
    EXPECT_NE(watch.output.find("R done          [########################################] 100%  updated"),
              std::string::npos)
        << watch.output;
}

}  // namespace
