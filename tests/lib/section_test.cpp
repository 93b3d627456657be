/*
 * Tests for reading an INI-style settings file and its line helpers. Each case writes its text to
 * smb.conf in a temporary folder. VLIBFileGetSection then fills a string hash with the pairs of
 * the first section of a given name, and VLIBFileEnumSection appends every header name to a string
 * list. The line checks VLIBIFileIsSection and VLIBIFileIsSectionName, and the pair splitter
 * VLIBStrKeyValueToList, are tested alone. Contents and Items turn the library's hash and list
 * into standard containers, so results compare whole and in one step.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"
#include "velq/section.h"
#include "velq/strlist.h"

namespace {

using namespace std::string_literals;
using Settings = std::map<std::string, std::string>;

// Walks every slot and skips empty ones, whose key is null; the map makes the hash's slot order
// irrelevant to comparisons.
Settings Contents(PVLIB_SZHASH hash) {
    Settings settings;
    for (int i = 0; i < hash->nSlot; ++i) {
        if (hash->rgSlot[i].szKey != nullptr) settings[hash->rgSlot[i].szKey] = hash->rgSlot[i].szValue;
    }
    return settings;
}

std::vector<std::string> Items(PVLIB_SZLIST list) {
    std::vector<std::string> items;
    // Keeps the list's order, which EnumSectionTest checks.
    for (int i = 0; i < list->nItem; ++i) items.emplace_back(list->pszItem[i]);
    return items;
}

class SectionFileTest : public ::testing::Test {
protected:
    // Runs even after a failed expectation, so the hash and list are freed in every case.
    void TearDown() override {
        VLIBSzHashFree(hash_);
        VLIBSzListFree(list_);
    }
    // Returns a pointer into path_, valid for as long as the fixture lives.
    const char* Write(const std::string& content) {
        velq::test::WriteFile(path_, content);
        return path_.c_str();
    }

    velq::test::TempDir dir_;
    // Built from dir_, which is declared first and so exists by then.
    std::string path_ = dir_.File("smb.conf");
    PVLIB_SZHASH hash_ = PshVLIBSzHashAlloc(0);
    PVLIB_SZLIST list_ = PslVLIBSzListAlloc(0);
};

struct GetCase {
    const char* name;
    std::string content;
    const char* section;
    // The exact expected pairs; their count is also the expected return value, since each case
    // starts from an empty hash.
    Settings settings;
};

void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class GetSectionTest : public SectionFileTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetSectionTest, ReadsTheSectionsSettings) {
    int result = VLIBFileGetSection(Write(GetParam().content), GetParam().section, &hash_);
    EXPECT_EQ(result, static_cast<int>(GetParam().settings.size()));
    EXPECT_EQ(Contents(hash_), GetParam().settings);
}

// The photo section exercises the parser. Double quotes are removed, blank lines and lines without
// an equals sign are skipped, and a line with an empty key is dropped. "#hidden" stays a key, and
// an empty value is kept. The second path with tabs and a carriage return replaces the first
// value.
const std::string kSmbConf =
    "[global]\n"
    "workgroup = WORKGROUP\n"
    "[photo]\n"
    "path = /volume1/photo\n"
    "comment=\"Photo share\"\n"
    "   \n"
    "no setting here\n"
    " = empty key\n"
    "#hidden = yes\n"
    "writeable=\n"
    "path\t=\t/volume2/photo\r\n"
    "[music]\n"
    "path = /volume1/music\n";

// A header may end in blanks and a carriage return, but a blank inside the brackets or text after
// them makes no match. Any line starting with a bracket ends the section, and only the first
// section of the name is read. A NUL ends the line's text, so a value, key or header is cut there.
// Body lines have no length limit (200000 bytes), and 500 keys are all kept.
INSTANTIATE_TEST_SUITE_P(
    Files, GetSectionTest,
    ::testing::ValuesIn(std::vector<GetCase>{
        {.name = "Settings",
         .content = kSmbConf,
         .section = "photo",
         .settings = {{"path", "/volume2/photo"}, {"comment", "Photo share"}, {"#hidden", "yes"}, {"writeable", ""}}},
        {.name = "LastSection", .content = kSmbConf, .section = "music", .settings = {{"path", "/volume1/music"}}},
        {.name = "Absent", .content = kSmbConf, .section = "video", .settings = {}},
        {.name = "CaseSensitive", .content = kSmbConf, .section = "Photo", .settings = {}},
        {.name = "HeaderWithTrailingBlanks",
         .content = "[a]\nx=1\n[photo] \t\r\n path = /volume1/photo \n",
         .section = "photo",
         .settings = {{"path", "/volume1/photo"}}},
        {.name = "BlankInsideBrackets", .content = "[ photo]\npath=/x\n", .section = "photo", .settings = {}},
        {.name = "BracketLineEndsTheSection",
         .content = "[photo]\na=1\n[not a header\nb=2\n",
         .section = "photo",
         .settings = {{"a", "1"}}},
        {.name = "TextAfterTheBracketIsNoHeader",
         .content = "[photo] x\na=1\n[photo]\nb=2\n",
         .section = "photo",
         .settings = {{"b", "2"}}},
        {.name = "FirstOccurrenceOnly",
         .content = "[photo]\na=1\n[other]\n[photo]\nb=2\n",
         .section = "photo",
         .settings = {{"a", "1"}}},
        {.name = "NoFinalLineFeed",
         .content = "[photo]\na=1\nb=2",
         .section = "photo",
         .settings = {{"a", "1"}, {"b", "2"}}},
        {.name = "EmptySection", .content = "[photo]\n[music]\na=1\n", .section = "photo", .settings = {}},
        {.name = "NulEndsTheValue",
         .content = "[photo]\nkey=va\0lue\nnext=ok\n"s,
         .section = "photo",
         .settings = {{"key", "va"}, {"next", "ok"}}},
        {.name = "NulBeforeTheEqualsSign",
         .content = "[photo]\nke\0y=value\nnext=ok\n"s,
         .section = "photo",
         .settings = {{"next", "ok"}}},
        {.name = "NulInsideTheHeader",
         .content = "[pho\0to]\na=1\n[photo]\nb=2\n"s,
         .section = "photo",
         .settings = {{"b", "2"}}},
        {.name = "VeryLongValue",
         .content = "[photo]\nlong=" + std::string(200000, 'v') + "\nshort=s\n",
         .section = "photo",
         .settings = {{"long", std::string(200000, 'v')}, {"short", "s"}}},
        {.name = "ManyKeys",
         .content =
             [] {
                 // Lines of the form "keyN = N" for N from 0 to 499.
                 std::string text = "[photo]\n";
                 for (int i = 0; i < 500; ++i) text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
                 return text;
             }(),
         .section = "photo",
         .settings =
             [] {
                 // The same 500 pairs, trimmed, as expected.
                 Settings settings;
                 for (int i = 0; i < 500; ++i) settings["key" + std::to_string(i)] = std::to_string(i);
                 return settings;
             }()},
    }),
    [](const auto& info) { return info.param.name; });

// The hash already holds one pair. An absent section returns 1 and stores no code, and reading
// global then returns 2, so the result is the hash's total count rather than the section's alone.
TEST_F(SectionFileTest, AbsentSectionGivesTheCountPassedIn) {
    ASSERT_GE(VLIBSzHashSetValue(&hash_, "kept", "1"), 0);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBFileGetSection(Write(kSmbConf), "video", &hash_), 1);
    EXPECT_EQ(VLIBErrGet(), 0u);
    EXPECT_EQ(VLIBFileGetSection(path_.c_str(), "global", &hash_), 2);
}

// The error code is reset before each call, so every check sees only that call's code; the file
// written at the second call is reused for the later ones.
TEST_F(SectionFileTest, Failures) {
    VLIBErrSet(0);
    EXPECT_EQ(VLIBFileGetSection(dir_.File("missing").c_str(), "photo", &hash_), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBFileGetSection(Write(kSmbConf), nullptr, &hash_), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBFileGetSection(path_.c_str(), "photo", nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBFileEnumSection(dir_.File("missing").c_str(), &list_), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBFileEnumSection(path_.c_str(), nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

struct EnumCase {
    const char* name;
    std::string content;
    // The list's item count after the call, including the item placed in it beforehand.
    int result;
    std::vector<std::string> names;  // after the item the list held before
};

void PrintTo(const EnumCase& c, std::ostream* os) { *os << c.name; }

class EnumSectionTest : public SectionFileTest, public ::testing::WithParamInterface<EnumCase> {};

TEST_P(EnumSectionTest, ListsHeadersInFileOrder) {
    // A list that already holds an item shows that names are appended, not put in its place.
    ASSERT_EQ(VLIBSzListPush(&list_, "before"), 0);
    EXPECT_EQ(VLIBFileEnumSection(Write(GetParam().content), &list_), GetParam().result);
    std::vector<std::string> expected{"before"};
    expected.insert(expected.end(), GetParam().names.begin(), GetParam().names.end());
    EXPECT_EQ(Items(list_), expected);
}

// Duplicate names are kept, blanks inside the brackets stay, and blanks after the bracket are
// allowed. A line that opens a bracket without closing it adds nothing, and "[]" gives an empty
// name. A header of 1023 bytes with its line feed is read, but one a byte longer returns -1,
// keeping the names before it and reading nothing after it. Long body lines pass, and empty text
// adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, EnumSectionTest,
    ::testing::ValuesIn(std::vector<EnumCase>{
        {.name = "Shares", .content = kSmbConf, .result = 4, .names = {"global", "photo", "music"}},
        {.name = "Duplicates", .content = "[a]\n[b]\n[a]\n", .result = 4, .names = {"a", "b", "a"}},
        {.name = "BlanksInsideKept",
         .content = "[ photo]\n[two words] \r\n[not a header\n[]\n",
         .result = 4,
         .names = {" photo", "two words", ""}},
        {.name = "NoFinalLineFeed", .content = "x=1\n[last]", .result = 2, .names = {"last"}},
        {.name = "NulEndsTheName", .content = "[ab\0cd]\n[e]\n"s, .result = 3, .names = {"ab", "e"}},
        // 1023 bytes with the line feed is the longest header taken.
        {.name = "LongestHeader",
         .content = "[" + std::string(1020, 'n') + "]\n",
         .result = 2,
         .names = {std::string(1020, 'n')}},
        {.name = "TooLongHeaderEnds",
         .content = "[a]\n[" + std::string(1021, 'n') + "]\n[b]\n",
         .result = -1,
         .names = {"a"}},
        {.name = "LongBodyLinesPass",
         .content = "[a]\nk=" + std::string(100000, 'v') + "\n[b]\n",
         .result = 3,
         .names = {"a", "b"}},
        {.name = "Empty", .content = "", .result = 1, .names = {}},
    }),
    [](const auto& info) { return info.param.name; });

struct LineCase {
    const char* name;
    std::string line;
    int isSection;
    const char* section;
    int isSectionName;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SectionLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(SectionLineTest, RecognisesHeaders) {
    // Bytes past the given length must not count.
    std::string buffer = GetParam().line + "]garbage";
    // The length stops before the appended "]garbage". In Unclosed, "[photo" would look closed if
    // the call read past it.
    EXPECT_EQ(VLIBIFileIsSection(buffer.data(), GetParam().line.size()), GetParam().isSection);
    EXPECT_EQ(VLIBIFileIsSectionName(buffer.data(), GetParam().line.size(), GetParam().section),
              GetParam().isSectionName);
}

// Headers may end in blanks and a carriage return. A leading blank or text after the bracket makes
// no header, and the name match is exact and case-sensitive. "[]" matches the empty name. In
// NulInside the bytes still form a header by length, yet its name does not equal "ph", so the
// compare is not cut at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, SectionLineTest,
    ::testing::ValuesIn(std::vector<LineCase>{
        {.name = "Plain", .line = "[photo]\n", .isSection = 1, .section = "photo", .isSectionName = 1},
        {.name = "TrailingBlanks", .line = "[photo] \t\r\n", .isSection = 1, .section = "photo", .isSectionName = 1},
        {.name = "OtherName", .line = "[photo]\n", .isSection = 1, .section = "phot", .isSectionName = 0},
        {.name = "LongerName", .line = "[photo]\n", .isSection = 1, .section = "photos", .isSectionName = 0},
        {.name = "Case", .line = "[Photo]", .isSection = 1, .section = "photo", .isSectionName = 0},
        {.name = "BlankInside", .line = "[ photo]", .isSection = 1, .section = "photo", .isSectionName = 0},
        {.name = "LeadingBlank", .line = " [photo]", .isSection = 0, .section = "photo", .isSectionName = 0},
        {.name = "Unclosed", .line = "[photo", .isSection = 0, .section = "photo", .isSectionName = 0},
        {.name = "TextAfter", .line = "[photo] x", .isSection = 0, .section = "photo", .isSectionName = 0},
        {.name = "EmptyName", .line = "[]\n", .isSection = 1, .section = "", .isSectionName = 1},
        {.name = "LoneBracket", .line = "[", .isSection = 0, .section = "", .isSectionName = 0},
        {.name = "Nothing", .line = "", .isSection = 0, .section = "", .isSectionName = 0},
        {.name = "NulInside", .line = "[ph\0to]"s, .isSection = 1, .section = "ph", .isSectionName = 0},
    }),
    [](const auto& info) { return info.param.name; });

TEST(SectionLineArgsTest, AbsentArguments) {
    // A null line is simply not a header; its code is not checked.
    EXPECT_EQ(VLIBIFileIsSection(nullptr, 4), 0);
    VLIBErrSet(0);
    // The name check refuses a null line or a null name with -1 and ERR_BAD_PARAMETERS.
    EXPECT_EQ(VLIBIFileIsSectionName(nullptr, 4, "a"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBIFileIsSectionName("[a]", 3, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

struct KeyValueCase {
    const char* name;
    const char* line;
    int result;
    std::vector<std::string> items;
};

void PrintTo(const KeyValueCase& c, std::ostream* os) { *os << c.name; }

class KeyValueTest : public ::testing::TestWithParam<KeyValueCase> {};

// The items are compared even when the call fails, which shows what was pushed before the failure.
TEST_P(KeyValueTest, SplitsAtTheFirstEqualsSign) {
    PVLIB_SZLIST list = PslVLIBSzListAlloc(0);
    ASSERT_NE(list, nullptr);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBStrKeyValueToList(GetParam().line, &list), GetParam().result);
    EXPECT_EQ(VLIBErrGet(), GetParam().result == 0 ? 0u : ERR_BAD_PARAMETERS);
    EXPECT_EQ(Items(list), GetParam().items);
    VLIBSzListFree(list);
}

// Key and value are trimmed of blanks and line ends, double quotes are removed, the split is at
// the first equals sign, and an empty value is kept. With no equals sign the call fails after
// pushing the trimmed key; an empty key or a blank line fails with nothing pushed.
INSTANTIATE_TEST_SUITE_P(
    Lines, KeyValueTest,
    ::testing::ValuesIn(std::vector<KeyValueCase>{
        {.name = "Plain", .line = "a=b", .result = 0, .items = {"a", "b"}},
        {.name = "Trimmed", .line = " path = /volume1/x \r\n", .result = 0, .items = {"path", "/volume1/x"}},
        {.name = "Quoted", .line = "comment = \"a b\"", .result = 0, .items = {"comment", "a b"}},
        {.name = "SecondEquals", .line = "a=b=c", .result = 0, .items = {"a", "b=c"}},
        {.name = "EmptyValue", .line = "a=  ", .result = 0, .items = {"a", ""}},
        {.name = "NoEquals", .line = "  word ", .result = -1, .items = {"word"}},
        {.name = "EmptyKey", .line = "  = v", .result = -1, .items = {}},
        {.name = "Blank", .line = " \t", .result = -1, .items = {}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(KeyValueArgsTest, AbsentArguments) {
    PVLIB_SZLIST list = nullptr;
    VLIBErrSet(0);
    // The list pointer itself is null here, so there is no list to push into and the call refuses.
    EXPECT_EQ(VLIBStrKeyValueToList("a=b", &list), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(0);
    EXPECT_EQ(VLIBStrKeyValueToList(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
