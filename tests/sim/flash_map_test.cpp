// velq-sim map: the drawing of a simulated flash, read back as XML and
// checked element by element against the appliance's own state.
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

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace {

using velq::test::Appliance;
using velq::test::FlashState;
using velq::test::ProcessResult;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;

// ---- a strict reader of the drawing ------------------------------------------------

struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<Element> children;
    std::string text;  // character data directly inside

    std::string Attr(const std::string& key) const {
        auto it = attrs.find(key);
        return it == attrs.end() ? "" : it->second;
    }
    bool HasClass(std::string_view wanted) const {
        std::string classes = " " + Attr("class") + " ";
        return classes.find(" " + std::string(wanted) + " ") != std::string::npos;
    }
    double Number(const std::string& key) const { return std::strtod(Attr(key).c_str(), nullptr); }
    // Every character data below, elements joined by a blank.
    std::string AllText() const {
        std::string all = text;
        for (const auto& child : children) all += " " + child.AllText();
        return all;
    }
    void Walk(const std::function<void(const Element&)>& visit) const {
        visit(*this);
        for (const auto& child : children) child.Walk(visit);
    }
    std::vector<const Element*> FindAll(std::string_view tag, std::string_view cls) const {
        std::vector<const Element*> found;
        Walk([&](const Element& e) {
            if (e.name == tag && (cls.empty() || e.HasClass(cls))) found.push_back(&e);
        });
        return found;
    }
    const Element* Find(std::string_view tag, std::string_view cls) const {
        auto all = FindAll(tag, cls);
        return all.empty() ? nullptr : all.front();
    }
};

// Elements, double-quoted attributes, the five named entities and numeric
// references, an XML declaration, comments. Anything else is an error, so
// text from the appliance that escapes its place fails the parse.
class XmlReader {
public:
    explicit XmlReader(std::string_view in) : in_(in) {}

    std::optional<Element> Read(std::string* error) {
        Element root;
        if (in_.starts_with("<?xml")) {
            size_t end = in_.find("?>");
            if (end == std::string_view::npos) return Fail(error, "unterminated declaration");
            at_ = end + 2;
        }
        SkipBlanks();
        if (!ReadElement(&root)) return Fail(error, why_);
        SkipBlanks();
        if (at_ != in_.size()) return Fail(error, "text after the root element");
        return root;
    }

private:
    std::optional<Element> Fail(std::string* error, const std::string& why) {
        *error = why + " at byte " + std::to_string(at_);
        return std::nullopt;
    }
    bool Error(const std::string& why) {
        why_ = why;
        return false;
    }
    void SkipBlanks() {
        while (at_ < in_.size() && std::strchr(" \t\r\n", in_[at_]) != nullptr) ++at_;
    }
    std::string Name() {
        size_t start = at_;
        while (at_ < in_.size() && (std::isalnum(static_cast<unsigned char>(in_[at_])) || in_[at_] == '-' ||
                                    in_[at_] == '_' || in_[at_] == ':' || in_[at_] == '.')) {
            ++at_;
        }
        return std::string(in_.substr(start, at_ - start));
    }
    bool Decode(std::string_view raw, std::string* out) {
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '<') return Error("'<' in text or value");
            if (raw[i] != '&') {
                *out += raw[i];
                continue;
            }
            size_t end = raw.find(';', i);
            if (end == std::string_view::npos) return Error("'&' without ';'");
            std::string_view ref = raw.substr(i + 1, end - i - 1);
            static const std::map<std::string_view, char> kNamed = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            if (auto it = kNamed.find(ref); it != kNamed.end()) {
                *out += it->second;
            } else if (ref.starts_with("#")) {
                long code = ref.starts_with("#x") ? std::strtol(std::string(ref.substr(2)).c_str(), nullptr, 16)
                                                  : std::strtol(std::string(ref.substr(1)).c_str(), nullptr, 10);
                if (code <= 0 || code > 0x7F) return Error("numeric reference this reader does not decode");
                *out += static_cast<char>(code);
            } else {
                return Error("unknown entity &" + std::string(ref) + ";");
            }
            i = end;
        }
        return true;
    }
    bool ReadElement(Element* e) {
        if (at_ >= in_.size() || in_[at_] != '<') return Error("expected an element");
        ++at_;
        e->name = Name();
        if (e->name.empty()) return Error("element without a name");
        for (;;) {
            SkipBlanks();
            if (in_.substr(at_).starts_with("/>")) {
                at_ += 2;
                return true;
            }
            if (in_.substr(at_).starts_with(">")) {
                ++at_;
                break;
            }
            std::string key = Name();
            if (key.empty() || !in_.substr(at_).starts_with("=\"")) return Error("malformed attribute");
            at_ += 2;
            size_t end = in_.find('"', at_);
            if (end == std::string_view::npos) return Error("unterminated attribute value");
            std::string value;
            if (!Decode(in_.substr(at_, end - at_), &value)) return false;
            if (!e->attrs.emplace(key, value).second) return Error("attribute " + key + " twice");
            at_ = end + 1;
        }
        for (;;) {
            if (at_ >= in_.size()) return Error("</" + e->name + "> missing");
            std::string_view rest = in_.substr(at_);
            if (rest.starts_with("</")) {
                at_ += 2;
                if (Name() != e->name) return Error("</...> does not close <" + e->name + ">");
                SkipBlanks();
                if (at_ >= in_.size() || in_[at_] != '>') return Error("malformed end tag");
                ++at_;
                return true;
            }
            if (rest.starts_with("<!--")) {
                size_t end = rest.find("-->");
                if (end == std::string_view::npos) return Error("unterminated comment");
                at_ += end + 3;
                continue;
            }
            if (rest.starts_with("<")) {
                e->children.emplace_back();
                if (!ReadElement(&e->children.back())) return false;
                continue;
            }
            size_t end = rest.find('<');
            if (end == std::string_view::npos) end = rest.size();
            if (rest.substr(0, end).find("]]>") != std::string_view::npos) return Error("']]>' in text");
            if (!Decode(rest.substr(0, end), &e->text)) return false;
            at_ += end;
        }
    }

    std::string_view in_;
    size_t at_ = 0;
    std::string why_;
};

// Every byte sequence a well-formed UTF-8 character, none a control
// character XML forbids.
bool ValidXmlUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        size_t n = byte < 0x80                    ? 1
                   : byte >= 0xC2 && byte <= 0xDF ? 2
                   : byte >= 0xE0 && byte <= 0xEF ? 3
                   : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                  : 0;
        if (n == 0 || i + n > text.size()) return false;
        if (n == 1 && byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// ---- drawing a map ---------------------------------------------------------------------

// The map's scale: the chip spans this many pixels.
constexpr double kBarWidth = 1160;

struct Map {
    ProcessResult result;
    std::string svg;
    Element root;
    std::map<int, const Element*> partitions;  // by data-device

    const Element& Partition(int device) const {
        auto it = partitions.find(device);
        if (it == partitions.end()) {
            ADD_FAILURE() << "no partition " << device;
            static const Element kNone;
            return kNone;
        }
        return *it->second;
    }
};

// velq-sim map ROOT -o FILE; the drawing read back (failing the test when
// the command fails or the drawing is not well-formed SVG).
void DrawMap(const Appliance& box, const std::string& file, Map* map) {
    map->result = box.Sim("map", {"-o", file});
    ASSERT_EQ(map->result.status, 0) << map->result.output;
    map->svg = ReadFile(file);
    ASSERT_TRUE(ValidXmlUtf8(map->svg));
    std::string error;
    auto root = XmlReader(map->svg).Read(&error);
    ASSERT_TRUE(root.has_value()) << error << "\n" << map->svg;
    map->root = std::move(*root);
    ASSERT_EQ(map->root.name, "svg");
    EXPECT_EQ(map->root.Attr("xmlns"), "http://www.w3.org/2000/svg");
    EXPECT_EQ(map->root.Attr("version"), "1.1");
    // Plain drawing: no script, no reference outside the file.
    map->root.Walk([](const Element& e) {
        EXPECT_NE(e.name, "script");
        EXPECT_NE(e.name, "foreignObject");
        for (const auto& [key, value] : e.attrs) {
            EXPECT_FALSE(key.starts_with("on")) << key;
            if (key.ends_with("href")) {
                EXPECT_TRUE(value.starts_with("#")) << value;
            }
            EXPECT_EQ(value.find("url("), value.find("url(#")) << value;
        }
    });
    for (const Element* g : map->root.FindAll("g", "partition")) {
        int device = std::atoi(g->Attr("data-device").c_str());
        EXPECT_TRUE(map->partitions.emplace(device, g).second) << "partition " << device << " twice";
    }
}

std::string HexWord(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

bool IsMarkedChanged(const Element& g) {
    return g.HasClass("moved") || g.HasClass("resized") || g.HasClass("written") || g.Find("rect", "changed");
}

// ---- fresh boards ----------------------------------------------------------------------

struct BoardCase {
    const char* name;
    std::vector<std::string> init;
    // Chip space no partition covers: start and size.
    std::vector<std::pair<const char*, const char*>> unused;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class FreshMapTest : public testing::TestWithParam<BoardCase> {};

TEST_P(FreshMapTest, DrawsEveryPartitionToScaleWithItsFacts) {
    const BoardCase& c = GetParam();
    Appliance box(c.init);
    FlashState flash;
    ASSERT_TRUE(velq::test::LoadFlashState(box.Root(), &flash));
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("flash.svg"), &map));

    ASSERT_EQ(map.partitions.size(), flash.windows.size());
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
        EXPECT_NE(fis.find(HexWord(length)), std::string::npos) << "data length as velq-sim fis shows it";
        EXPECT_EQ(g.Attr("data-length"), HexWord(length));

        const Element* box = g.Find("rect", "window");
        const Element* data = g.Find("rect", "data");
        ASSERT_TRUE(box && data);
        EXPECT_NEAR(box->Number("width"), kBarWidth * w.size / flash.size, 0.01);
        const Element* first = map.Partition(flash.windows.front().index).Find("rect", "window");
        EXPECT_NEAR(box->Number("x") - first->Number("x"),
                    kBarWidth * (double(w.start) - double(flash.windows.front().start)) / flash.size, 0.02);
        EXPECT_NEAR(data->Number("width"), box->Number("width") * std::min(length, w.size) / w.size, 0.02);
        EXPECT_EQ(data->Number("x"), box->Number("x"));
        // Every partition's facts can be read, in the table.
        std::string text = g.AllText();
        EXPECT_NE(text.find(w.name), std::string::npos) << text;
        EXPECT_NE(text.find(HexWord(w.start)), std::string::npos) << text;
    }
    auto unused = map.root.FindAll("g", "free");
    ASSERT_EQ(unused.size(), c.unused.size());
    for (size_t i = 0; i < unused.size(); ++i) {
        EXPECT_EQ(unused[i]->Attr("data-start"), c.unused[i].first);
        EXPECT_EQ(unused[i]->Attr("data-size"), c.unused[i].second);
    }
    EXPECT_NE(map.root.AllText().find("the flash is sound"), std::string::npos);
    EXPECT_NE(map.root.AllText().find("No update run recorded"), std::string::npos);
    EXPECT_NE(map.result.output.find(out.File("flash.svg")), std::string::npos) << "says where the map is";
}

const BoardCase kFreshBoards[] = {
    {.name = "Standard", .init = {"--board", "standard"}, .unused = {}},
    {.name = "StandardOn64MiB",
     .init = {"--board", "standard", "--chip-size", "0x4000000"},
     .unused = {{"0xFC000000", "0x03800000"}}},
    {.name = "MSystems", .init = {"--board", "msys"}, .unused = {{"0x00C70000", "0x002AC000"}}},
    {.name = "Junior", .init = {"--board", "junior"}, .unused = {{"0xFFEF0000", "0x00010000"}}},
};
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
    for (int device : {1, 3}) {
        double wide = a.Partition(device).Find("rect", "window")->Number("width");
        double narrow = b.Partition(device).Find("rect", "window")->Number("width");
        EXPECT_NEAR(wide / narrow, 8.0, 0.01) << device;
    }
    auto named = [](const Map& map, int device) {
        for (const Element* callout : map.root.FindAll("g", "callout")) {
            if (callout->Attr("data-device") == std::to_string(device)) return true;
        }
        return map.Partition(device).Find("text", "label") != nullptr;
    };
    for (int device = 0; device < 8; ++device) {
        EXPECT_TRUE(named(a, device)) << device;
        EXPECT_TRUE(named(b, device)) << device;
    }
    // vendor (64 KiB of 64 MiB) is about a pixel wide: its name is beside the bar.
    EXPECT_EQ(b.Partition(4).Find("text", "label"), nullptr);
}

// ---- the last run ----------------------------------------------------------------------

// The flash work of an update that grows zImage by a block taken from the
// front of rd.gz, done through the flash layer; its run log as the
// simulator writes it.
void GrowKernel(const Appliance& box) {
    velq::test::ScopedEnv env("VELQ_ROOT", box.Root());
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd1"), 0);
    ASSERT_EQ(VELQMTDUnlockPartition("/dev/mtd2"), 0);
    ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd2", 0xFF950000, 0x1F0000), 0);
    ASSERT_EQ(VELQMTDModifyPartitionSize("/dev/mtd1", 0xFF840000, 0x110000), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd2"), 0);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    WriteFile(box.Path("/dev/mtd2"), std::string(0x1000, 'R'));
    WriteFile(box.Path("/dev/mtd1"), std::string(0x104000, 'K'));
    for (auto [name, base, size, length] : {std::tuple{"zImage", 0xFF840000u, 0x110000u, 0x104000u},
                                            std::tuple{"rd.gz", 0xFF950000u, 0x1F0000u, 0x1000u}}) {
        FIS_ENTRY_UPDATE update{};
        std::strncpy(update.szName, name, sizeof update.szName - 1);
        update.ulFlashBase = base;
        update.ulSize = size;
        update.ulDataLength = length;
        ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
    }
}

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
    ASSERT_EQ(box.Sim("check").status, 0) << box.Sim("check").output;
    WriteFile(box.Path("/sim/run.log"), kGrowKernelLog);
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("after.svg"), &map));

    struct Expect {
        int device;
        bool moved, resized, written;
    };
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
    double pixelsPerBlock = kBarWidth / 128;
    EXPECT_NEAR(now->Number("x") - old->Number("x"), pixelsPerBlock, 0.02);
    EXPECT_NEAR(old->Number("width") - now->Number("width"), pixelsPerBlock, 0.02);
    EXPECT_EQ(map.Partition(1).Find("rect", "old")->Attr("data-size"), "0x00100000");
    auto erased = ramdisk.FindAll("rect", "erase");
    auto programmed = ramdisk.FindAll("rect", "program");
    ASSERT_EQ(erased.size(), 1u);
    ASSERT_EQ(programmed.size(), 1u);
    EXPECT_EQ(erased[0]->Attr("data-length"), "0x001F0000");
    EXPECT_EQ(programmed[0]->Attr("data-start"), "0xFF950000");
    EXPECT_NEAR(programmed[0]->Number("x"), now->Number("x"), 0.02);
    EXPECT_NE(ramdisk.AllText().find("moved+resized from 0xFF940000 2 MiB"), std::string::npos) << ramdisk.AllText();
    EXPECT_EQ(map.Partition(1).Attr("data-length"), "0x00104000") << "the directory's new data length";
    EXPECT_EQ(map.Partition(4).FindAll("rect", "program").size(), 1u) << "a restore programs the flash";
    EXPECT_NE(map.root.AllText().find("process 4242"), std::string::npos);
    EXPECT_EQ(map.root.AllText().find("not understood"), std::string::npos) << "unknown kinds are no damage";
}

// A run log that is missing, empty or damaged leaves a drawing of the flash;
// what could be read of it still counts.
struct RunLogCase {
    const char* name;
    std::optional<std::string> log;
    const char* says;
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
    ASSERT_EQ(map.partitions.size(), 8u);
    EXPECT_NE(map.root.Find("text", "run")->AllText().find(c.says), std::string::npos)
        << map.root.Find("text", "run")->AllText();
    for (const auto& [device, g] : map.partitions) {
        bool written = std::find(c.written.begin(), c.written.end(), device) != c.written.end();
        EXPECT_EQ(IsMarkedChanged(*g), written) << device;
    }
}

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

// ---- findings and overlaps -------------------------------------------------------------

TEST(FlashMapTest, FindingsOfCheckMarkThePartitionsTheyConcern) {
    Appliance box;
    WriteFile(box.Path("/dev/mtd4"), "new vendor block");  // a write to a locked partition
    WriteFile(box.Path("/sim/faults"), ReadFile(box.Path("/sim/faults")) + "frobnicate mtd1\n");
    {
        // A directory entry that claims more data than its partition holds.
        velq::test::ScopedEnv env("VELQ_ROOT", box.Root());
        FIS_ENTRY_UPDATE update{};
        std::strncpy(update.szName, "RD.GZ", sizeof update.szName - 1);
        update.ulFlashBase = 0xFF940000;
        update.ulSize = 0x200000;
        update.ulDataLength = 0x200001;
        ASSERT_EQ(VELQMTDModifyFISEntry("/dev/mtd7", &update), 0);
    }
    std::string check = box.Sim("check").output;
    ASSERT_NE(check.find("write to locked partition /dev/mtd4 (vendor)"), std::string::npos) << check;
    ASSERT_NE(check.find("FIS entry [rd.gz]: data length 0x00200001 beyond"), std::string::npos) << check;
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("map.svg"), &map));

    for (const auto& [device, g] : map.partitions) {
        EXPECT_EQ(g->HasClass("finding"), device == 4 || device == 2) << device;
    }
    ASSERT_NE(map.root.Find("g", "findings"), nullptr);
    auto findings = map.root.Find("g", "findings")->FindAll("g", "finding");
    ASSERT_EQ(findings.size(), 3u);
    std::map<std::string, const Element*> byText;
    for (const Element* f : findings) {
        std::string text = f->AllText();
        byText[text.find("write to locked") != std::string::npos ? "locked"
               : text.find("FIS entry") != std::string::npos     ? "entry"
                                                                 : "fault"] = f;
    }
    ASSERT_TRUE(byText["locked"] && byText["entry"] && byText["fault"]);
    EXPECT_EQ(byText["locked"]->Attr("data-devices"), "4");
    EXPECT_EQ(byText["entry"]->Attr("data-devices"), "2") << "named by its directory entry";
    EXPECT_FALSE(byText["locked"]->HasClass("chip-wide"));
    EXPECT_NE(byText["fault"]->AllText().find("fault script"), std::string::npos);
    EXPECT_TRUE(byText["fault"]->HasClass("chip-wide")) << "a fault line is about no partition";
    // vendor is a sliver: its mark is on its label beside the bar.
    bool marked = false;
    for (const Element* callout : map.root.FindAll("g", "callout")) {
        if (callout->Attr("data-device") == "4") marked = callout->AllText().find('!') != std::string::npos;
    }
    EXPECT_TRUE(marked);
}

TEST(FlashMapTest, OverlappingWindowsAreDrawnOnRowsOfTheirOwn) {
    Appliance box;
    {
        velq::test::ScopedEnv env("VELQ_ROOT", box.Root());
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
    EXPECT_NE(kernel.Find("rect", "window")->Number("y"), ramdisk.Find("rect", "window")->Number("y"));
}

// Windows the bar cannot show whole still have their line in the table.
struct OddWindowCase {
    const char* name;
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
    ASSERT_NO_FATAL_FAILURE(c.make(box));
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("map.svg"), &map));
    const Element& g = map.Partition(c.device);
    EXPECT_TRUE(g.HasClass(c.cls)) << g.Attr("class");
    const Element* window = g.Find("rect", "window");
    if (c.width == 0) {
        EXPECT_EQ(window, nullptr);
    } else {
        ASSERT_NE(window, nullptr);
        EXPECT_NEAR(window->Number("width"), c.width, 0.02);
    }
    EXPECT_NE(g.Find("g", "row")->AllText().find(c.tableSays), std::string::npos) << g.Find("g", "row")->AllText();
}

void SetGeometry(const Appliance& box, const char* device, uint32_t start, uint32_t size) {
    velq::test::ScopedEnv env("VELQ_ROOT", box.Root());
    ASSERT_EQ(VELQMTDModifyPartitionSize(device, start, size), 0);
}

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
INSTANTIATE_TEST_SUITE_P(Sim, OddWindowTest, testing::ValuesIn(kOddWindows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- text from the appliance's files ---------------------------------------------------

TEST(FlashMapTest, HostileNamesAreShownAsTextAndInjectNothing) {
    Appliance box;
    const std::string hostile = "<script>alert(1)</script> & \"q\" 'a' ]]> <!-- x";
    std::string conf = ReadFile(box.Path("/sim/flash.conf"));
    size_t at = conf.find(" ok velqcfg\n");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, std::strlen(" ok velqcfg"), " ok " + hostile);
    at = conf.find(" ok vendor\n");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, std::strlen(" ok vendor"), " ok bad\xff\x01 byte");
    conf.replace(conf.find("board standard"), std::strlen("board standard"), "board <b>&amp;");
    WriteFile(box.Path("/sim/flash.conf"), conf);
    TempDir out;
    Map map;
    ASSERT_NO_FATAL_FAILURE(DrawMap(box, out.File("map.svg"), &map));

    EXPECT_EQ(map.root.FindAll("script", "").size(), 0u);
    EXPECT_EQ(map.Partition(5).Attr("data-name"), hostile);
    EXPECT_NE(map.Partition(5).AllText().find(hostile.substr(0, 16)), std::string::npos);
    EXPECT_EQ(map.Partition(4).Attr("data-name"), "bad\xEF\xBF\xBD\xEF\xBF\xBD byte");
    EXPECT_NE(map.root.Find("text", "title")->AllText().find("<b>&amp;"), std::string::npos);
    // check names the renamed window in its findings, escaped there too.
    EXPECT_NE(map.root.Find("g", "findings")->AllText().find("/dev/mtd5 (" + hostile + ") has no FIS entry"),
              std::string::npos)
        << map.root.Find("g", "findings")->AllText();
}

// ---- the file ------------------------------------------------------------------------

TEST(FlashMapTest, ALinkPlantedAtTheFileIsReplacedNotFollowed) {
    Appliance box;
    TempDir out;
    std::string victim = out.File("victim");
    WriteFile(victim, "keep me");
    std::string file = out.File("map.svg");
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    std::string dangling = out.File("dangling.svg");
    ASSERT_EQ(::symlink(out.File("created-through-link").c_str(), dangling.c_str()), 0);

    for (const std::string& target : {file, dangling}) {
        ProcessResult r = box.Sim("map", {"-o", target});
        ASSERT_EQ(r.status, 0) << r.output;
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << target;
        EXPECT_NE(ReadFile(target).find("<svg"), std::string::npos);
    }
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_FALSE(velq::test::Exists(out.File("created-through-link")));
    // Nothing left beside it: the temporary became the file.
    int entries = 0;
    for (DIR* dir = ::opendir(out.Path().c_str()); dir != nullptr;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ::closedir(dir);
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++entries;
    }
    EXPECT_EQ(entries, 3);
}

// A map drawn again over an earlier one keeps who may read it.
TEST(FlashMapTest, AMapReplacingAFileKeepsItsMode) {
    Appliance box;
    TempDir out;
    std::string file = out.File("map.svg");
    WriteFile(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ProcessResult r = box.Sim("map", {"-o", file});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(ReadFile(file).find("<svg"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// {appliance} a fresh appliance, {plain} a folder that is none, {missing} a
// folder that does not exist, {file} a regular file, {out} an empty folder.
struct MistakeCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
};

void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.name; }

class MapMistakeTest : public testing::TestWithParam<MistakeCase> {};

TEST_P(MapMistakeTest, AnswersAndWritesNoMap) {
    const MistakeCase& c = GetParam();
    Appliance box;
    TempDir dir;
    std::string plain = dir.File("plain");
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
    WriteFile(dir.File("file"), "x");
    ASSERT_EQ(::mkdir(dir.File("broken").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("broken/sim").c_str(), 0755), 0);
    WriteFile(dir.File("broken/sim/flash.conf"), "window 1 nonsense\n");
    velq::test::ProcessRequest request;
    request.program = velq::test::SimProgram();
    request.argv = {"velq-sim"};
    for (std::string arg : c.args) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"{appliance}", box.Root()},
                                  {"{plain}", plain},
                                  {"{missing}", dir.File("missing")},
                                  {"{file}", dir.File("file")},
                                  {"{out}", dir.File("out")},
                                  {"{broken}", dir.File("broken")}}) {
            if (size_t at = arg.find(key); at != std::string::npos) arg.replace(at, key.size(), value);
        }
        request.argv.push_back(arg);
    }
    ProcessResult r = velq::test::RunProcess(request);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    if (c.status != 0) {
        EXPECT_FALSE(velq::test::Exists(dir.File("out/map.svg")));
        EXPECT_EQ(::rmdir(dir.File("out").c_str()), 0) << "no temporary left behind";
    }
}

const MistakeCase kMistakes[] = {
    {.name = "HelpNamesIt", .args = {"--help"}, .status = 0, .says = "map ROOT -o FILE.svg"},
    {.name = "NoOutput", .args = {"map", "{appliance}"}, .status = 2, .says = "map needs -o FILE.svg"},
    {.name = "OutputWithoutFile", .args = {"map", "{appliance}", "-o"}, .status = 2, .says = "map needs -o"},
    {.name = "OtherOption",
     .args = {"map", "{appliance}", "--out", "{out}/map.svg"},
     .status = 2,
     .says = "map needs -o FILE.svg"},
    {.name = "NoRoot", .args = {"map", "-o", "{out}/map.svg"}, .status = 2, .says = "map: ROOT is missing"},
    {.name = "MissingFolder",
     .args = {"map", "{missing}", "-o", "{out}/map.svg"},
     .status = 1,
     .says = "no such folder, so no simulated appliance"},
    {.name = "NotAnAppliance",
     .args = {"map", "{plain}", "-o", "{out}/map.svg"},
     .status = 1,
     .says = "is not a simulated appliance"},
    {.name = "DamagedFlashState",
     .args = {"map", "{broken}", "-o", "{out}/map.svg"},
     .status = 1,
     .says = "bad line: window 1 nonsense"},
    {.name = "FileInAFolderThatIsAFile",
     .args = {"map", "{appliance}", "-o", "{file}/map.svg"},
     .status = 1,
     .says = "map: cannot write "},
    {.name = "FileIsAFolder", .args = {"map", "{appliance}", "-o", "{out}"}, .status = 1, .says = "map: cannot write "},
};
INSTANTIATE_TEST_SUITE_P(Sim, MapMistakeTest, testing::ValuesIn(kMistakes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
