// velq-sim map: the drawing of a simulated flash, read back as XML and
// checked element by element against the appliance's own state: fresh
// boards, check's findings, overlapping and odd windows.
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

// ---- fresh boards ----------------------------------------------------------------------

struct BoardCase {
    // Case label, shown by PrintTo and used as the generated test name, so it must stay a valid
    // identifier.
    const char* name;
    // Arguments for the Appliance constructor, which builds the simulated board before anything is
    // drawn.
    std::vector<std::string> init;
    // Chip space no partition covers: start and size.
    std::vector<std::pair<const char*, const char*>> unused;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class FreshMapTest : public testing::TestWithParam<BoardCase> {};

TEST_P(FreshMapTest, DrawsEveryPartitionToScaleWithItsFacts) {
    const BoardCase& c = GetParam();
    Appliance box(c.init);
    FlashState flash;
    // The appliance's own view of its flash, the reference the drawing is checked against element
    // by element.
    ASSERT_TRUE(velq::test::LoadFlashState(box.Root(), &flash));
    TempDir out;
    Map map;
    // DrawMap can fail assertions inside itself, so this guard stops the test instead of reading
    // an empty map.
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("flash.svg"), &map));

    // One partition group per window, with no extras and none missing.
    ASSERT_EQ(map.partitions.size(), flash.windows.size());
    // Output of velq-sim fis, captured once so each window's data length can be looked for in it.
    std::string fis = box.Sim("fis").output;
    for (const auto& w : flash.windows) {
        SCOPED_TRACE(w.name);
        const Element& g = map.Partition(w.index);
        EXPECT_EQ(g.Attr("data-name"), w.name);
        EXPECT_EQ(g.Attr("data-start"), HexWord(w.start));
        EXPECT_EQ(g.Attr("data-size"), HexWord(w.size));
        EXPECT_EQ(g.HasClass("locked"), w.locked);
        EXPECT_FALSE(IsMarkedChanged(g)) << "nothing ran";
        EXPECT_FALSE(g.HasClass("finding"));
        uint32_t length = w.dataLength;
        // The length must appear in fis output as well as in the map, so both agree with the
        // loaded state.
        EXPECT_NE(fis.find(HexWord(length)), std::string::npos) << "data length as velq-sim fis shows it";
        EXPECT_EQ(g.Attr("data-length"), HexWord(length));

        const Element* box = g.Find("rect", "window");
        const Element* data = g.Find("rect", "data");
        ASSERT_TRUE(box && data);
        // Boxes are to scale. On an 8 MiB chip (0x800000), a 0x100000 window is kBarWidth *
        // 0x100000 / 0x800000 = kBarWidth / 8 wide.
        EXPECT_NEAR(box->Number("width"), kBarWidth * w.size / flash.size, 0.01);
        const Element* first = map.Partition(flash.windows.front().index).Find("rect", "window");
        // Offsets are measured from the first window's box, so the bar's left margin does not
        // matter. Only the distance in chip bytes, scaled the same way, counts.
        EXPECT_NEAR(box->Number("x") - first->Number("x"),
                    kBarWidth * (double(w.start) - double(flash.windows.front().start)) / flash.size, 0.02);
        // The data bar fills the share of the window its data length covers. std::min caps a
        // length beyond the window at the full box width.
        EXPECT_NEAR(data->Number("width"), box->Number("width") * std::min(length, w.size) / w.size, 0.02);
        // The data bar starts exactly at its window's left edge.
        EXPECT_EQ(data->Number("x"), box->Number("x"));
        // Every partition's facts can be read, in the table.
        std::string text = g.AllText();
        EXPECT_NE(text.find(w.name), std::string::npos) << text;
        EXPECT_NE(text.find(HexWord(w.start)), std::string::npos) << text;
    }
    // Free spans are compared in document order against the case's list, pairwise by index.
    auto unused = map.root.FindAll("g", "free");
    ASSERT_EQ(unused.size(), c.unused.size());
    for (size_t i = 0; i < unused.size(); ++i) {
        EXPECT_EQ(unused[i]->Attr("data-start"), c.unused[i].first);
        EXPECT_EQ(unused[i]->Attr("data-size"), c.unused[i].second);
    }
    // A fresh board has no findings and no run log, so both of these summary lines must be
    // present.
    EXPECT_NE(map.root.AllText().find("the flash is sound"), std::string::npos);
    EXPECT_NE(map.root.AllText().find("No update run recorded"), std::string::npos);
    // The command's own output names the file it wrote.
    EXPECT_NE(map.result.output.find(out.File("flash.svg")), std::string::npos) << "says where the map is";
}

// On 64 MiB the chip starts at 0xFC000000, which is 0x100000000 - 0x4000000. The free span of
// 0x03800000 is 0x4000000 - 0x800000, running from the chip's base up to 0xFF800000. Standard has
// no free span.
const BoardCase kFreshBoards[] = {
    {.name = "Standard", .init = {"--board", "standard"}, .unused = {}},
    {.name = "StandardOn64MiB",
     .init = {"--board", "standard", "--chip-size", "0x4000000"},
     .unused = {{"0xFC000000", "0x03800000"}}},
    {.name = "MSystems", .init = {"--board", "msys"}, .unused = {{"0x00C70000", "0x002AC000"}}},
    {.name = "Junior", .init = {"--board", "junior"}, .unused = {{"0xFFEF0000", "0x00010000"}}},
};
// Neighbouring windows of a sound board share the first row: only windows
// that overlap take rows of their own.
TEST_P(FreshMapTest, NeighboursShareOneRow) {
    Appliance box(GetParam().init);
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("flash.svg"), &map));
    ASSERT_FALSE(map.partitions.empty());
    // The first entry's window box gives the reference y for the row.
    const Element* first = map.partitions.begin()->second->Find("rect", "window");
    ASSERT_NE(first, nullptr);
    for (const auto& [device, g] : map.partitions) {
        SCOPED_TRACE(device);
        // On a sound board no two windows overlap, so every group sits on row 0.
        EXPECT_EQ(g->Attr("data-row"), "0");
        const Element* box = g->Find("rect", "window");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->Number("y"), first->Number("y"));
    }
}

// The name generator reuses each case's name, so filters and reports show it.
INSTANTIATE_TEST_SUITE_P(Sim, FreshMapTest, testing::ValuesIn(kFreshBoards),
                         [](const auto& info) { return std::string(info.param.name); });

// The same partition on a chip eight times larger is an eighth as wide, and
// a sliver too narrow for its name is named beside the bar.
TEST(FlashMapTest, ALargerChipShrinksEveryPartitionAndNamesTheSlivers) {
    TempDir out;
    Appliance small({"--board", "standard"});
    Appliance large({"--board", "standard", "--chip-size", "0x4000000"});
    Map a, b;
    ASSERT_NO_FATAL_FAILURE(DrawMap(small, out.File("8.svg"), &a));
    ASSERT_NO_FATAL_FAILURE(DrawMap(large, out.File("64.svg"), &b));
    // 0x4000000 / 0x800000 = 8, so the same partition's box must shrink eightfold.
    for (int device : {1, 3}) {
        double wide = a.Partition(device).Find("rect", "window")->Number("width");
        double narrow = b.Partition(device).Find("rect", "window")->Number("width");
        EXPECT_NEAR(wide / narrow, 8.0, 0.01) << device;
    }
    // A device counts as named if a callout carries its device number or its own group holds a
    // label text.
    auto named = [](const Map& map, int device) {
        for (const Element* callout : map.root.FindAll("g", "callout")) {
            if (callout->Attr("data-device") == std::to_string(device)) return true;
        }
        return map.Partition(device).Find("text", "label") != nullptr;
    };
    // Every one of the standard board's eight devices, 0 to 7, must be named on both chips.
    for (int device = 0; device < 8; ++device) {
        EXPECT_TRUE(named(a, device)) << device;
        EXPECT_TRUE(named(b, device)) << device;
    }
    // vendor (64 KiB of 64 MiB) is about a pixel wide: its name is beside the bar.
    EXPECT_EQ(b.Partition(4).Find("text", "label"), nullptr);
}

// ---- findings and overlaps -------------------------------------------------------------

TEST(FlashMapTest, FindingsOfCheckMarkThePartitionsTheyConcern) {
    Appliance box;
    // A plain write into the locked vendor device file, which check must report.
    WriteFile(box.Path("/dev/mtd4"), "new vendor block");  // a write to a locked partition
    // The fault line mentions mtd1, yet the assertions below expect it chip-wide and device 1
    // unmarked.
    WriteFile(box.Path("/sim/faults"), ReadFile(box.Path("/sim/faults")) + "frobnicate mtd1\n");
    {
        // A directory entry that claims more data than its partition holds.
        velq::test::ScopedEnv env("VELQ_ROOT", box.Root());
        // The struct is zero-initialised, so strncpy with size - 1 leaves the name terminated.
        FIS_ENTRY_UPDATE update{};
        std::strncpy(update.szName, "RD.GZ", sizeof update.szName - 1);
        // Base 0xFF940000 is rd.gz's start. The data length is one byte more than the 0x200000
        // size.
        update.ulFlashBase = 0xFF940000;
        update.ulSize = 0x200000;
        update.ulDataLength = 0x200001;
        // The entry is rewritten through the directory device, mtd7. VELQ_ROOT points the library
        // at this appliance only while env lives.
        ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
    }
    std::string check = box.Sim("check").output;
    ASSERT_NE(check.find("write to locked partition /dev/mtd4 (vendor)"), std::string::npos) << check;
    // Written as RD.GZ, the name is expected back from check as rd.gz.
    ASSERT_NE(check.find("FIS entry [rd.gz]: data length 0x00200001 beyond"), std::string::npos) << check;
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("map.svg"), &map));

    for (const auto& [device, g] : map.partitions) {
        // Only the locked write (4) and the bad entry (2) mark partitions; the fault line marks
        // none.
        EXPECT_EQ(g->HasClass("finding"), device == 4 || device == 2) << device;
    }
    ASSERT_NE(map.root.Find("g", "findings"), nullptr);
    auto findings = map.root.Find("g", "findings")->FindAll("g", "finding");
    ASSERT_EQ(findings.size(), 3u);
    std::map<std::string, const Element*> byText;
    for (const Element* f : findings) {
        std::string text = f->AllText();
        // Each finding is sorted by its text, and anything else counts as the fault. A key seen
        // twice would overwrite the earlier entry.
        byText[text.find("write to locked") != std::string::npos ? "locked"
               : text.find("FIS entry") != std::string::npos     ? "entry"
                                                                 : "fault"] = f;
    }
    // operator[] inserts a null pointer for a missing key, so any absent kind fails here.
    ASSERT_TRUE(byText["locked"] && byText["entry"] && byText["fault"]);
    EXPECT_EQ(byText["locked"]->Attr("data-devices"), "4");
    EXPECT_EQ(byText["entry"]->Attr("data-devices"), "2") << "named by its directory entry";
    EXPECT_FALSE(byText["locked"]->HasClass("chip-wide"));
    EXPECT_NE(byText["fault"]->AllText().find("fault script"), std::string::npos);
    EXPECT_TRUE(byText["fault"]->HasClass("chip-wide")) << "a fault line is about no partition";
    // vendor is a sliver: its mark is on its label beside the bar.
    bool marked = false;
    for (const Element* callout : map.root.FindAll("g", "callout")) {
        // If several callouts match, the last one decides.
        if (callout->Attr("data-device") == "4") marked = callout->AllText().find('!') != std::string::npos;
    }
    EXPECT_TRUE(marked);
}

TEST(FlashMapTest, OverlappingWindowsAreDrawnOnRowsOfTheirOwn) {
    Appliance box;
    {
        velq::test::ScopedEnv env("VELQ_ROOT", box.Root());
        // The start stays 0xFF840000 and the size grows to 0x110000. The window now ends at
        // 0xFF950000, 0x10000 into rd.gz at 0xFF940000.
        ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000), 0);
    }
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("map.svg"), &map));
    const Element& kernel = map.Partition(1);
    const Element& ramdisk = map.Partition(2);
    EXPECT_TRUE(kernel.HasClass("finding") && ramdisk.HasClass("finding")) << "check names both";
    // The run log of this process says what the set-geometry did.
    EXPECT_TRUE(kernel.HasClass("resized")) << "its size changed";
    EXPECT_FALSE(kernel.HasClass("moved")) << "its start did not";
    // No two boxes of one row cover the same pixels.
    std::vector<const Element*> boxes = map.root.FindAll("rect", "window");
    // Boxes are compared pairwise, skipping pairs on different rows. Touching edges count as apart
    // within 0.01.
    for (size_t i = 0; i < boxes.size(); ++i) {
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            const Element& a = *boxes[i];
            const Element& b = *boxes[j];
            if (a.Number("y") != b.Number("y")) continue;
            bool apart = a.Number("x") + a.Number("width") <= b.Number("x") + 0.01 ||
                         b.Number("x") + b.Number("width") <= a.Number("x") + 0.01;
            EXPECT_TRUE(apart) << i << " " << j;
        }
    }
    // The overlap forces kernel and ramdisk onto different rows.
    EXPECT_NE(kernel.Find("rect", "window")->Number("y"), ramdisk.Find("rect", "window")->Number("y"));
}

// Windows the bar cannot show whole still have their line in the table.
struct OddWindowCase {
    const char* name;
    // Changes the freshly made appliance before it is drawn.
    std::function<void(const Appliance&)> make;
    int device;
    const char* cls;        // a class of its group
    double width;           // of its box on the bar; 0: no box
    const char* tableSays;  // in its line of the table
};

void PrintTo(const OddWindowCase& c, std::ostream* os) { *os << c.name; }

class OddWindowTest : public testing::TestWithParam<OddWindowCase> {};

TEST_P(OddWindowTest, IsListedAndDrawnAsFarAsItIsOnTheChip) {
    const OddWindowCase& c = GetParam();
    Appliance box;
    // make may assert internally, for example in SetGeometry or the Empty case's search.
    ASSERT_NO_FATAL_FAILURE(c.make(box));
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("map.svg"), &map));
    const Element& g = map.Partition(c.device);
    EXPECT_TRUE(g.HasClass(c.cls)) << g.Attr("class");
    const Element* window = g.Find("rect", "window");
    // A width of 0 is exact in the table, so comparing it to 0 selects "no box".
    if (c.width == 0) {
        EXPECT_EQ(window, nullptr);
    } else {
        ASSERT_NE(window, nullptr);
        EXPECT_NEAR(window->Number("width"), c.width, 0.02);
    }
    // Even a window drawn without a box keeps its line in the table row.
    EXPECT_NE(g.Find("g", "row")->AllText().find(c.tableSays), std::string::npos) << g.Find("g", "row")->AllText();
}

// Asserts inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The env guard
// covers the library call only.
void SetGeometry(const Appliance& box, const char* device, uint32_t start, uint32_t size) {
    velq::test::ScopedEnv env("VELQ_ROOT", box.Root());
    ASSERT_EQ(VELQMTDModifyPartitionSize(device, start, size), 0);
}

// OffTheChip starts at 0x1000, far below the chip, so it gets no box. PartlyOffTheChip ends at
// 0x100008000, past 2^32, so only 0x8000 bytes are drawn. Empty sets window 4's size to zero.
const OddWindowCase kOddWindows[] = {
    {.name = "OffTheChip",
     .make = [](const Appliance& box) { SetGeometry(box, "/dev/mtd0", 0x1000, 0x40000); },
     .device = 0,
     .cls = "off-chip",
     .width = 0,
     .tableSays = "off the chip"},
    {.name = "PartlyOffTheChip",
     .make = [](const Appliance& box) { SetGeometry(box, "/dev/mtd7", 0xFFFF8000, 0x10000); },
     .device = 7,
     .cls = "finding",
     .width = kBarWidth * 0x8000 / 0x800000,
     .tableSays = "0xFFFF8000"},
    {.name = "Empty",
     .make =
         [](const Appliance& box) {
             std::string conf = ReadFile(box.Path("/sim/flash.conf"));
             // The exact line must exist in flash.conf; otherwise the case stops before drawing.
             size_t at = conf.find("window 4 0xFFF40000 0x00010000");
             ASSERT_NE(at, std::string::npos);
             conf.replace(at, std::strlen("window 4 0xFFF40000 0x00010000"), "window 4 0xFFF40000 0x00000000");
             WriteFile(box.Path("/sim/flash.conf"), conf);
         },
     .device = 4,
     .cls = "empty",
     .width = 0,
     .tableSays = "empty"},
};
// As above, each case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(Sim, OddWindowTest, testing::ValuesIn(kOddWindows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
