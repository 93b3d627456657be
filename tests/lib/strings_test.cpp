/*
 * Checks small string and file helpers. VLIBStrTrimSpace strips surrounding whitespace and then at
 * most one pair of enclosing double quotes, either in place or into a buffer. VLIBStrTok splits at
 * any delimiter and skips empty tokens. VLIBIFileReadLine returns each line with its length,
 * including the line feed and any inner NUL bytes, and VELQReallocf frees its block when given
 * size zero.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"
#include "velq/file.h"

namespace {

using namespace std::string_literals;

struct TrimCase {
    std::string name;
    std::string text;
    std::string result;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimSpaceTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, InPlaceAndIntoABuffer) {
    const TrimCase& c = GetParam();
    std::string inPlace = c.text;
    // Returns the length of the trimmed text, which must be the same in both modes.
    EXPECT_EQ(VLIBStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(c.result.size()));
    EXPECT_STREQ(inPlace.c_str(), c.result.c_str());

    std::string source = c.text;
    // The buffer is filled with '@', so any byte the trim fails to write or terminate shows up in
    // the comparison.
    std::vector<char> out(c.text.size() + 1, '@');
    EXPECT_EQ(VLIBStrTrimSpace(source.data(), out.data()), static_cast<int>(c.result.size()));
    EXPECT_STREQ(out.data(), c.result.c_str());
    EXPECT_EQ(source, c.text) << "the text itself stays when a buffer is given";
}

// A lone quote is kept because a pair needs two quote characters, as in TwoQuotes, which leaves
// nothing.
const std::vector<TrimCase> kTrimCases = {
    {.name = "QuotedWithBlanksAround", .text = " \"x\" ", .result = "x"},
    {.name = "OneQuote", .text = "\"", .result = "\""},
    {.name = "TwoQuotes", .text = "\"\"", .result = ""},
    {.name = "QuoteThenLetter", .text = "\"a", .result = "\"a"},
    {.name = "OnlyOnePairRemoved", .text = "\"\"a\"\"", .result = "\"a\""},
    {.name = "BlanksInsideQuotesStay", .text = "\t\" a \"\r\n", .result = " a "},
    {.name = "AllBlank", .text = " \t\r\n", .result = ""},
    {.name = "Empty", .text = "", .result = ""},
    {.name = "InnerBlanksStay", .text = "  a b  ", .result = "a b"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TrimSpaceTest, ::testing::ValuesIn(kTrimCases),
                         [](const auto& info) { return info.param.name; });

TEST(TrimSpaceArgumentsTest, AbsentText) {
    VLIBErrSet(0);
    EXPECT_EQ(VLIBStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST(StrTokTest, SkipsEmptyTokens) {
    char text[] = "==a=b==c";
    char* cursor = text;
    std::vector<std::string> tokens;
    while (const char* token = VLIBStrTok(&cursor, "=")) tokens.emplace_back(token);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(VLIBStrTok(&cursor, "="), nullptr);
    // A null cursor pointer yields null rather than a token.
    EXPECT_EQ(VLIBStrTok(nullptr, "="), nullptr);
}

// Lines as the shared reader returns them: every byte, LF included.
TEST(ReadLineTest, ReturnsEveryLineWithItsLength) {
    velq::test::TempDir dir;
    std::string path = dir.File("lines");
    // Covers an empty line, an embedded NUL, one very long line, lengths on each side of 256, and
    // a last line of 768 bytes with no final LF.
    const std::vector<std::string> lines = {"a\n",
                                            "\n",
                                            "with\0nul\n"s,
                                            std::string(20000, 'x') + "\n",
                                            std::string(255, 'y') + "\n",
                                            std::string(256, 'z') + "\n",
                                            std::string(256 * 3, 'u')};
    std::string content;
    for (const auto& line : lines) content += line;
    velq::test::WriteFile(path, content);

    FILE* fp = std::fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::vector<std::string> read;
    size_t length = 0;
    while (const char* line = VLIBIFileReadLine(fp, &length)) read.emplace_back(line, length);
    EXPECT_EQ(VLIBIFileReadLine(fp, &length), nullptr) << "stays at end of file";
    std::fclose(fp);
    EXPECT_EQ(read, lines);
}

TEST(ReallocfTest, SizeZeroFreesAndReturnsNothing) {
    // A null block with a nonzero size allocates a new block.
    void* block = VELQReallocf(nullptr, 16);
    ASSERT_NE(block, nullptr);
    block = VELQReallocf(block, 4096);
    ASSERT_NE(block, nullptr);
    // Size zero frees the block and returns null, so the test does not free it again.
    EXPECT_EQ(VELQReallocf(block, 0), nullptr);
}

}  // namespace
