// velq-sim boot: what the boot loader finds on the flash (a complete image
// the board was given for the kernel and the ramdisk, where the directory
// says, or why not), and the start that follows: the kernel's partitions
// from the directory, /tmp emptied, the recovery program, the services.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/sim/power_cut.hpp"
#include "tests/support/appliance.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Contains;
using velq::test::EncodedEntry;
using velq::test::PatchFlash;

// Flash address of the FIS directory block; the erased-directory case expects the boot loader to
// name this address in its message.
constexpr uint32_t kDirectory = 0xFFFF0000;
// Distance in bytes between directory entries: slot n sits at kDirectory + n * kEntry, so slot 2
// is at 0xFFFF0200 and slot 5 at 0xFFFF0500.
constexpr uint32_t kEntry = 256;

// One boot loader case: the board the appliance is made with, an optional change to its flash
// before booting, the exit status expected from velq-sim boot and a piece of text its output must
// contain.
struct LoaderCase {
    const char* name;
    const char* board;
    // Null leaves the flash as shipped; otherwise it is called once on the fresh appliance before
    // the boot.
    void (*damage)(const Appliance& box);
    int status;
    const char* says;
};
// Lets gtest show a failing case by its name rather than by the bytes of the struct.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class BootLoaderTest : public testing::TestWithParam<LoaderCase> {};

TEST_P(BootLoaderTest, BootsOnlyWithBothImagesWhole) {
    const LoaderCase& c = GetParam();
    // Every expected message quotes this version as the factory image, so the two must change
    // together.
    Appliance box({"--board", c.board, "--version", "2.0.3.420"});
    if (c.damage != nullptr) c.damage(box);
    auto boot = box.Sim("boot");
    EXPECT_EQ(boot.status, c.status) << boot.output;
    EXPECT_TRUE(Contains(boot.output, c.says)) << boot.output;
    // Counts the start actions among the recorded service calls.
    const int services = velq::test::ServiceActions(box.ServiceCalls(), "start");
    // A failed boot must start no service at all, a good one all 16.
    EXPECT_EQ(services, c.status == 0 ? 16 : 0) << "the services start only on a board that boots";
}

const LoaderCase kLoader[] = {
    {"AsShipped", "standard", nullptr, 0,
     "boot loader: kernel (zImage): complete, the factory 2.0.3.420 image (0xFF840000 length 0x000C5EDA)"},
    {"MSystemsAsShipped", "msys", nullptr, 0, "boot loader: ramdisk (rd.gz): complete, the factory 2.0.3.420 image"},
    {"OneByteOfTheKernelChanged", "standard", [](const Appliance& box) { PatchFlash(box, 0xFF840000 + 0x5000, "x"); },
     1,
     "boot loader: kernel (zImage): no complete image at 0xFF840000 length 0x000C5EDA: the bytes are none the "
     "board was given (0 of them erased)"},
    {"TheRamdiskErased", "standard",
     [](const Appliance& box) { PatchFlash(box, 0xFF940000, std::string(0xAEE2C, '\xFF')); }, 1,
     "boot loader: ramdisk (rd.gz): erased at 0xFF940000 length 0x000AEE2C"},
    {"TheRamdisksEntryLonger", "standard",
     [](const Appliance& box) {
         // Rewrites slot 2 (rd.gz) with a data length of 0xAEE2D, one byte more than the 0xAEE2C
         // the ramdisk at 0xFF940000 holds, so the entry promises more than the flash has.
         PatchFlash(box, kDirectory + 2 * kEntry, EncodedEntry("rd.gz", 0xFF940000, 0x200000, 0xAEE2D));
     },
     1, "boot loader: ramdisk (rd.gz): no complete image at 0xFF940000 length 0x000AEE2D"},
    {"NoEntryForTheKernel", "standard",
     [](const Appliance& box) {
         // Renames slot 1, so the directory still lists an image at the kernel's place but none
         // called zImage.
         PatchFlash(box, kDirectory + kEntry, EncodedEntry("zImage.old", 0xFF840000, 0x100000, 0xC5EDA));
     },
     1, "boot loader: kernel (zImage): no entry names it"},
    {"TheDirectoryErased", "standard",
     [](const Appliance& box) { PatchFlash(box, kDirectory, std::string(0x10000, '\xFF')); }, 1,
     "boot loader: no FIS directory: the directory block at 0xFFFF0000 is erased"},
    {"TheDirectoryWithoutItsOwnEntry", "junior",
     [](const Appliance& box) { PatchFlash(box, kDirectory + 5 * kEntry, std::string(kEntry, '\xFF')); }, 1,
     "boot loader: no FIS directory: the directory block at 0xFFFF0000 holds 5 entries and none for the "
     "directory itself"},
};
// Each case is named after its own name field, so it runs and filters as, for example,
// Boot/BootLoaderTest.BootsOnlyWithBothImagesWhole/AsShipped.
INSTANTIATE_TEST_SUITE_P(Boot, BootLoaderTest, testing::ValuesIn(kLoader),
                         [](const auto& info) { return std::string(info.param.name); });

// The start sequence runs the recovery program before the services, with the
// appliance's root, and goes on to the services whatever it answered.
TEST(BootStartTest, RunsTheRecoveryFirstThenTheServices) {
    Appliance box;
    // The shipped recovery program is removed and a script written at the same path, then made
    // executable.
    const std::string recover = box.Path("/usr/velq/bin/velq-update-recover");
    ::unlink(recover.c_str());
    // The script appends its VELQ_ROOT and working directory to rc.calls, complains on stderr and
    // exits 1, so the test sees where the start sequence ran it and that its failure does not stop
    // the services.
    box.Write("/usr/velq/bin/velq-update-recover",
              "#!/bin/sh\necho \"recover $VELQ_ROOT $(pwd)\" >> \"$VELQ_ROOT/var/log/rc.calls\"\n"
              "echo 'left to a person: a test' >&2\nexit 1\n");
    ASSERT_EQ(::chmod(recover.c_str(), 0755), 0);
    // Leftovers of an interrupted update in /tmp, which the boot must clear.
    box.Write("/tmp/update.progress", "P:60:");
    box.Write("/tmp/lock/velqupdate.lock", "");

    auto boot = box.Sim("boot");
    EXPECT_EQ(boot.status, 0) << boot.output;
    EXPECT_TRUE(Contains(boot.output, "start: velq-update-recover ended with 1 (left to a person)")) << boot.output;
    EXPECT_TRUE(Contains(boot.output, "left to a person: a test")) << boot.output;
    const std::string calls = box.ServiceCalls();
    // Both fields equal the root: the recovery ran with VELQ_ROOT set to the appliance and the
    // root as its working directory, and its line comes before the first service, S04crond.sh.
    EXPECT_TRUE(calls.starts_with("recover " + box.Root() + " " + box.Root() + "\nS04crond.sh start\n")) << calls;
    EXPECT_EQ(velq::test::ServiceActions(calls, "start"), 16);
    // /tmp is a RAM disk: what the run left there is gone.
    EXPECT_FALSE(velq::test::Exists(box.Path("/tmp/update.progress")));
    EXPECT_FALSE(velq::test::Exists(box.Path("/tmp/lock/velqupdate.lock")));
    // The lock folder itself survives; only what was in it goes.
    EXPECT_TRUE(velq::test::Exists(box.Path("/tmp/lock")));
}

TEST(BootStartTest, WithoutARecoveryProgramSaysItSkipsTheStep) {
    Appliance box;
    ::unlink(box.Path("/usr/velq/bin/velq-update-recover").c_str());
    auto boot = box.Sim("boot");
    EXPECT_EQ(boot.status, 0) << boot.output;
    EXPECT_TRUE(Contains(boot.output, "start: no velq-update-recover on this appliance: the recovery step is skipped"))
        << boot.output;
}

// What set-geometry did before the power went is gone: the kernel lays the
// partitions out from the directory, each locked; the record of the cut is
// read and cleared.
TEST(BootStartTest, LaysThePartitionsOutFromTheDirectory) {
    Appliance box;
    auto state = box.State();
    // Window 1 is left as a half-done resize would leave it: 0x110000 instead of the 0x100000 the
    // directory gives, unlocked and marked Moved.
    state.Find(1)->size = 0x110000;
    state.Find(1)->locked = false;
    state.Find(1)->state = velq::platform::flashsim::WindowState::Moved;
    box.Save(state);
    // A recorded power cut, which the boot must report and then clear.
    box.Write("/sim/power", "off the 1st erase of /dev/mtd1, torn\n");

    auto boot = box.Sim("boot");
    EXPECT_EQ(boot.status, 0) << boot.output;
    EXPECT_TRUE(Contains(boot.output, "power: on again after a cut at the 1st erase of /dev/mtd1, torn\n"))
        << boot.output;
    // The cut is read once: after this boot no reason is left for the next one.
    EXPECT_FALSE(velq::platform::flashsim::PowerOffReason(box.Root()).has_value());
    auto afterBoot = box.State();
    auto after = afterBoot.Find(1);
    ASSERT_NE(after, nullptr);
    // The size comes back from the directory, not from the saved window.
    EXPECT_EQ(after->size, 0x100000u);
    EXPECT_TRUE(after->locked);
    // No findings means the flash and the directory now agree.
    EXPECT_EQ(box.FlashFindings(), "");
}

TEST(BootCommandTest, RefusesWhatItDoesNotUnderstand) {
    Appliance box;
    // An extra argument after boot is refused with status 2, as the map command refuses arguments
    // it does not take.
    EXPECT_EQ(box.Sim("boot", {"now"}).status, 2);
    velq::test::TempDir empty;
    velq::test::ProcessRequest request;
    request.program = velq::test::SimProgram();
    // An existing but empty folder is no appliance, which is a failure while running, status 1.
    request.argv = {"velq-sim", "boot", empty.Path()};
    auto none = velq::test::RunProcess(request);
    EXPECT_EQ(none.status, 1) << none.output;
}

}  // namespace
