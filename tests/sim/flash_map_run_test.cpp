// velq-sim map: what the last update run did (from the run log), drawn and
// listed; a damaged or foreign run log leaves the map drawn.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/sim/flash_map_svg.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace {

using namespace velq::test::svg;

using velq::test::Appliance;
using velq::test::FlashState;
using velq::test::ProcessResult;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;

// ---- the last run ----------------------------------------------------------------------

// The flash work of an update that grows zImage by a block taken from the
// front of rd.gz, done through the flash layer; its run log as the
// simulator writes it.
void GrowKernel(const Appliance& box) {
    // VELQ_ROOT holds the appliance's root while the flash calls below run, the same variable the
    // boot hands the recovery program.
    velq::test::ScopedEnv env("VELQ_ROOT", box.Root());
    // Both windows are unlocked before either changes size.
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd1"), 0);
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd2"), 0);
    // rd.gz shrinks first, its start moved up one block from 0xFF940000 to 0xFF950000 while its
    // end stays at 0xFFB40000 (0xFF950000 + 0x1F0000), freeing the block zImage grows into.
    ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd2", 0xFF950000, 0x1F0000), 0);
    // zImage now ends at 0xFF840000 + 0x110000 = 0xFF950000, exactly where rd.gz starts; growing
    // it before the shrink would reach into the ramdisk's old range.
    ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd2"), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    // 0x1000 bytes for rd.gz and 0x104000 for zImage, the data lengths the directory is given
    // below.
    WriteFile(box.Path("/dev/mtd2"), std::string(0x1000, 'R'));
    WriteFile(box.Path("/dev/mtd1"), std::string(0x104000, 'K'));
    // Each image's directory entry gets its new base, window size and data length.
    for (auto [name, base, size, length] : {std::tuple{"zImage", 0xFF840000u, 0x110000u, 0x104000u},
                                            std::tuple{"rd.gz", 0xFF950000u, 0x1F0000u, 0x1000u}}) {
        FIS_ENTRY_UPDATE update{};
        // Copies at most one byte less than the field, and update was value-initialised, so the
        // name always ends with a zero byte.
        std::strncpy(update.szName, name, sizeof update.szName - 1);
        update.ulFlashBase = base;
        update.ulSize = size;
        update.ulDataLength = length;
        // Entries go through /dev/mtd7, the device the run log lists its entry writes under.
        ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
    }
}

// Each line names an operation, a device number, a start and a length, another number and the
// window's name; geometry lines give the new base and size, then the old. rd.gz is moved in two
// steps, and the map draws its place before the first.
constexpr const char kGrowKernelLog[] =
    "run 4242 1234567\n"
    "read 0 0xFF800000 0x00040000 1000 RedBoot\n"
    "read 1 0xFF840000 0x00100000 1000 zImage\n"
    "geometry 2 0xFF960000 0x001E0000 0xFF940000 0x00200000 rd.gz\n"
    "geometry 2 0xFF950000 0x001F0000 0xFF960000 0x001E0000 rd.gz\n"
    "geometry 1 0xFF840000 0x00110000 0xFF840000 0x00100000 zImage\n"
    "erase 2 0xFF950000 0x001F0000 21700000 rd.gz\n"
    "erase 1 0xFF840000 0x00110000 11900000 zImage\n"
    "program 2 0xFF950000 0x00001000 2700 rd.gz\n"
    "program 1 0xFF840000 0x00104000 710000 zImage\n"
    "read 1 0xFF840000 0x00104000 200000 zImage\n"
    "entry 7 0xFFFF0100 0x00000100 200 FIS Directory\n"
    "entry 7 0xFFFF0200 0x00000100 200 FIS Directory\n"
    "erase 5 0xFFF60000 0x00010000 700000 velqcfg\n"
    "restore 4 0xFFF40000 0x00010000 43691 vendor\n"
    "suspend 3 0xFFB40000 0x00010000 5 AllLib.tgz\n";

TEST(FlashMapTest, MarksWhatTheLastRunMovedResizedAndWrote) {
    Appliance box;
    ASSERT_NO_FATAL_FAILURE(GrowKernel(box));
    // The simulator's own check must pass, so the flash state being drawn is consistent; the
    // message reruns check only on failure.
    ASSERT_EQ(box.Sim("check").status, 0) << box.Sim("check").output;
    WriteFile(box.Path("/sim/run.log"), kGrowKernelLog);
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("after.svg"), &map));

    struct Expect {
        int device;
        bool moved, resized, written;
    };
    // Device 6 is left out, since the log never names it.
    for (const Expect& e : {Expect{0, false, false, false},    // read only
                            Expect{1, false, true, true},      // grown in place
                            Expect{2, true, true, true},       // pushed along, shrunk
                            Expect{3, false, false, false},    // an operation kind the map does not know
                            Expect{4, false, false, true},     // its backup copied back
                            Expect{5, false, false, true},     // erased only
                            Expect{7, false, false, true}}) {  // directory entries
        SCOPED_TRACE(e.device);
        const Element& g = map.Partition(e.device);
        EXPECT_EQ(g.HasClass("moved"), e.moved);
        EXPECT_EQ(g.HasClass("resized"), e.resized);
        EXPECT_EQ(g.HasClass("written"), e.written);
        // A changed rect appears exactly when any of the three classes does.
        EXPECT_EQ(g.Find("rect", "changed") != nullptr, e.moved || e.resized || e.written);
    }
    // rd.gz: its place before the run drawn where it was, the new box where it is now,
    // the written ranges where they were written.
    const Element& ramdisk = map.Partition(2);
    const Element* old = ramdisk.Find("rect", "old");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->Attr("data-start"), "0xFF940000");
    EXPECT_EQ(old->Attr("data-size"), "0x00200000");
    const Element* now = ramdisk.Find("rect", "window");
    // The bar spans 128 blocks; rd.gz moved by 0x10000 and shrank by 0x10000, so its x and its
    // width each differ from the old box by one block's pixels, within rounding.
    double pixelsPerBlock = kBarWidth / 128;
    EXPECT_NEAR(now->Number("x") - old->Number("x"), pixelsPerBlock, 0.02);
    EXPECT_NEAR(old->Number("width") - now->Number("width"), pixelsPerBlock, 0.02);
    // zImage did not move, yet its old size 0x100000 is drawn from its geometry line.
    EXPECT_EQ(map.Partition(1).Find("rect", "old")->Attr("data-size"), "0x00100000");
    auto erased = ramdisk.FindAll("rect", "erase");
    auto programmed = ramdisk.FindAll("rect", "program");
    ASSERT_EQ(erased.size(), 1u);
    ASSERT_EQ(programmed.size(), 1u);
    // The erase rect carries the erase length from the log, 0x1F0000 for rd.gz.
    EXPECT_EQ(erased[0]->Attr("data-length"), "0x001F0000");
    EXPECT_EQ(programmed[0]->Attr("data-start"), "0xFF950000");
    // The program started at the window's new base, so its rect lines up with the new box.
    EXPECT_NEAR(programmed[0]->Number("x"), now->Number("x"), 0.02);
    EXPECT_NE(ramdisk.AllText().find("moved+resized from 0xFF940000 2 MiB"), std::string::npos) << ramdisk.AllText();
    EXPECT_EQ(map.Partition(1).Attr("data-length"), "0x00104000") << "the directory's new data length";
    EXPECT_EQ(map.Partition(4).FindAll("rect", "program").size(), 1u) << "a restore programs the flash";
    // The process id comes from the log's run line.
    EXPECT_NE(map.root.AllText().find("process 4242"), std::string::npos);
    // suspend is a kind the map passes over silently, not a damaged line.
    EXPECT_EQ(map.root.AllText().find("not understood"), std::string::npos) << "unknown kinds are no damage";
}

// A run log that is missing, empty or damaged leaves a drawing of the flash;
// what could be read of it still counts.
struct RunLogCase {
    const char* name;
    // nullopt writes no run log at all, which the map reports differently from an empty one.
    std::optional<std::string> log;
    const char* says;
    // Devices whose partitions must be marked changed; every other partition must be unmarked.
    std::vector<int> written;
};

void PrintTo(const RunLogCase& c, std::ostream* os) { *os << c.name; }

class RunLogTest : public testing::TestWithParam<RunLogCase> {};

TEST_P(RunLogTest, MapIsDrawnAnyway) {
    const RunLogCase& c = GetParam();
    Appliance box;
    if (c.log) WriteFile(box.Path("/sim/run.log"), *c.log);
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("map.svg"), &map));
    // A fresh appliance has eight partitions, whatever the log says.
    ASSERT_EQ(map.partitions.size(), 8u);
    EXPECT_NE(map.root.Find("text", "run")->AllText().find(c.says), std::string::npos)
        << map.root.Find("text", "run")->AllText();
    for (const auto& [device, g] : map.partitions) {
        bool written = std::find(c.written.begin(), c.written.end(), device) != c.written.end();
        EXPECT_EQ(IsMarkedChanged(*g), written) << device;
    }
}

// CutShort keeps its complete erase of vendor, so device 4 is marked though the last line is cut;
// Garbage has no line good enough to mark anything.
const RunLogCase kRunLogs[] = {
    {.name = "Missing", .log = std::nullopt, .says = "No update run recorded", .written = {}},
    {.name = "Empty", .log = "", .says = "0 flash operations", .written = {}},
    {.name = "CutShort",
     .log = "run 77 1\nerase 4 0xFFF40000 0x00010000 700000 vendor\nprogram 3 0xFFB4",
     .says = "1 lines not understood",
     .written = {4}},
    {.name = "Garbage",
     .log = std::string("run x y\ngeometry 1 0xFF840000 big 0xFF840000 0x00100000 zImage\n\xff\xfe\x01\n"
                        "erase -1 0xFF840000 0x00010000 1 zImage\nerase 1 0xFF840000 0x00010000 soon zImage\n"),
     .says = "4 lines not understood",
     .written = {}},
};
INSTANTIATE_TEST_SUITE_P(Sim, RunLogTest, testing::ValuesIn(kRunLogs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
