// The library's Unicode operations as callers use them: the length query
// convention, upper-casing and caseless comparison, bad arguments and bad
// input, counting characters, the code page setting and the conversions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/velqunicode.hpp"
#include "tests/lib/unicode_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"
#include "velq/unicode.h"

namespace {

using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::unicode_fixture::FromCodepage;
using velq::test::unicode_fixture::Hex;
using velq::test::unicode_fixture::Query;
using velq::test::unicode_fixture::ToCodepage;

// Failure messages name a case instead of dumping its bytes.
template <typename T>
requires requires(const T& c) { c.name; }
// GoogleTest looks for PrintTo next to the parameter's type, and every case struct here sits in
// this anonymous namespace, so a failing case prints as its name; the requires clause keeps the
// template to types with a name member.
void PrintTo(const T& c, std::ostream* os) { *os << c.name; }

// Goes through Query, so the second call must report the same length as the first; a negative
// length becomes "<failed>", and a failing conversion shows up as a plain mismatch.
std::string Upper(const char* text) {
    return Query([&](char* dst, int cb) { return VLIBUnicodeUTF8StrUpper(text, dst, cb); }).value_or("<failed>");
}

// ---------------------------------------------------------------------------
// The length query convention, for every operation that fills a buffer.

struct DeliveryCase {
    const char* name;
    // Takes a destination and its size and returns the full output length without the NUL,
    // whatever the size.
    std::function<int(char*, int)> call;
    // The bytes a large enough buffer must hold, without the NUL.
    std::string expected;
};

class LengthQueryTest : public ::testing::TestWithParam<DeliveryCase> {};

// Checks the delivery rule: the return is always the full length, the text is copied only when
// length plus its NUL fits, and a smaller buffer gets only an empty string, never a cut-off copy.
TEST_P(LengthQueryTest, CopiesOnlyWhatFitsWithItsNul) {
    const DeliveryCase& c = GetParam();
    const int length = static_cast<int>(c.expected.size());
    // Keeps the smallest size tried at 1 or more, so a too-small buffer still has room for the
    // lone NUL; size 0 is checked on its own below.
    ASSERT_GT(length, 1);
    struct Size {
        int size;
        bool copied;
    };
    // For the Upper case, "STRASSE" has length 7, so sizes 8 (copied), 7 and 6 (empty string) are
    // tried.
    for (Size s : {Size{length + 1, true}, Size{length, false}, Size{length - 1, false}}) {
        // Eight spare '#' bytes past the largest size let a write beyond the stated size be seen.
        std::string buffer(static_cast<size_t>(length) + 8, '#');
        EXPECT_EQ(c.call(buffer.data(), s.size), length) << "size " << s.size;
        if (s.copied) {
            // c_str stops at the first NUL, so this also shows the NUL landed right after the
            // text.
            EXPECT_EQ(std::string(buffer.c_str()), c.expected) << "size " << s.size;
        } else {
            EXPECT_EQ(buffer[0], '\0') << "size " << s.size;
            // The byte after the NUL still being '#' shows that no part of the text was copied.
            EXPECT_EQ(buffer[1], '#') << "only the empty string is left, size " << s.size;
        }
        // buffer[s.size] is the first byte outside the stated size and must stay untouched.
        EXPECT_EQ(buffer[static_cast<size_t>(s.size)], '#') << "wrote past the buffer, size " << s.size;
    }
    EXPECT_EQ(c.call(nullptr, 0), length);
    std::string untouched(4, '#');
    // A real buffer with size 0 is still only a query: all four bytes stay '#'.
    EXPECT_EQ(c.call(untouched.data(), 0), length);
    EXPECT_EQ(untouched, "####");
}

// Split into two literals because a hex escape eats every hex digit after it, and "e" is one; the
// same split appears in the code page literals below.
const char kStrasse[] =
    "stra\xC3\x9F"
    "e";
// No byte order mark, which the BigEndianByDefault case shows is read as big-endian; the explicit
// \x00\x00 is the zero code unit that ends the string.
const char kUtf16Be[] = "\x00G\x00r\x00\xFC\x00\xDF\x00\x00";

// The last argument names each generated test after its case, since GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Unicode, LengthQueryTest,
                         ::testing::ValuesIn(std::vector<DeliveryCase>{
                             {.name = "Upper",
                              .call = [](char* d, int cb) { return VLIBUnicodeUTF8StrUpper(kStrasse, d, cb); },
                              .expected = "STRASSE"},
                             {.name = "Utf8PassThrough",
                              .call = [](char* d, int cb) { return VLIBUnicodeStrUTF8ToCP(0, kStrasse, d, cb); },
                              .expected = kStrasse},
                             {.name = "Utf8ToCp850",
                              .call = [](char* d, int cb) { return VLIBUnicodeStrUTF8ToCP(3, kStrasse, d, cb); },
                              .expected = "stra\xE1"
                                          "e"},
                             {.name = "Cp850ToUtf8",
                              .call =
                                  [](char* d, int cb) {
                                      return VLIBUnicodeStrCPToUTF8(3,
                                                                    "stra\xE1"
                                                                    "e",
                                                                    d, cb);
                                  },
                              .expected = kStrasse},
                             {.name = "Utf16ToUtf8",
                              .call = [](char* d, int cb) { return VLIBUnicodeStrUTF16ToUTF8(kUtf16Be, d, cb); },
                              .expected = "Gr\xC3\xBC\xC3\x9F"},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty source still gets its NUL written and returns 0; the size query on it also returns 0.
TEST(UnicodeUpperTest, EmptySourceGivesEmptyString) {
    char buffer[4] = "xyz";
    EXPECT_EQ(VLIBUnicodeUTF8StrUpper("", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(VLIBUnicodeUTF8StrUpper("", nullptr, 0), 0);
}

// ---------------------------------------------------------------------------
// Upper-casing and caseless comparison.

struct UpperCase {
    const char* name;
    const char* source;
    const char* upper;
};

class UpperTest : public ::testing::TestWithParam<UpperCase> {};

// Upper turns a failure into "<failed>", so an error and a wrong mapping both fail here as a text
// mismatch.
TEST_P(UpperTest, UsesTheFullRootLocaleMapping) { EXPECT_EQ(Upper(GetParam().source), GetParam().upper); }

INSTANTIATE_TEST_SUITE_P(
    Unicode, UpperTest,
    ::testing::ValuesIn(std::vector<UpperCase>{
        {.name = "Ascii", .source = "Admin-01", .upper = "ADMIN-01"},
        {.name = "SharpS", .source = kStrasse, .upper = "STRASSE"},
        {.name = "DottedINotTurkish", .source = "i", .upper = "I"},
        {.name = "LigatureExpands", .source = "\xEF\xAC\x81le", .upper = "FILE"},
        {.name = "Cyrillic", .source = "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", .upper = "\xD0\x98\xD0\x92\xD0\x90\xD0\x9D"},
        // Each U+0390 becomes three code units: more than twice the source,
        // so the first upper-casing buffer is too small and must grow.
        {.name = "ExpansionBeyondTwice",
         .source = "\xCE\x90\xCE\x90\xCE\x90",
         .upper = "\xCE\x99\xCC\x88\xCC\x81\xCE\x99\xCC\x88\xCC\x81\xCE\x99\xCC\x88\xCC\x81"},
        {.name = "Supplementary", .source = "\xF0\x90\x90\xA8", .upper = "\xF0\x90\x90\x80"},
        {.name = "CjkUnchanged", .source = "\xE6\x97\xA5\xE6\x9C\xAC", .upper = "\xE6\x97\xA5\xE6\x9C\xAC"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct CompareCase {
    const char* name;
    const char* a;
    const char* b;
    // The exact value -1, 0 or 1, not just a sign, because the test compares with EXPECT_EQ;
    // swapping the arguments must give its negation.
    int result;
};

class CaseCmpTest : public ::testing::TestWithParam<CompareCase> {};

// Opens the collator on its own, compares in both orders, then closes it; open and close each
// report success as 1.
TEST_P(CaseCmpTest, IgnoresCaseOnly) {
    const CompareCase& c = GetParam();
    // ASSERT stops the case when the open fails, before comparisons that would mean nothing.
    ASSERT_EQ(VLIBUnicodeOpenCollator(), 1);
    EXPECT_EQ(VLIBUnicodeUTF8StrCaseCmp(c.a, c.b), c.result);
    EXPECT_EQ(VLIBUnicodeUTF8StrCaseCmp(c.b, c.a), -c.result) << "reversed";
    EXPECT_EQ(VLIBUnicodeCloseCollator(), 1);
}

INSTANTIATE_TEST_SUITE_P(Unicode, CaseCmpTest,
                         ::testing::ValuesIn(std::vector<CompareCase>{
                             {.name = "SameLetters", .a = "Admin", .b = "aDMIN", .result = 0},
                             {.name = "SharpSEqualsCapitalSS", .a = kStrasse, .b = "STRASSE", .result = 0},
                             {.name = "LowerAgainstCapitalLater", .a = "abc", .b = "ABD", .result = -1},
                             {.name = "AccentStillDiffers", .a = "resume", .b = "R\xC3\x89SUM\xC3\x89", .result = -1},
                             {.name = "AccentedCaseOnly", .a = "\xC3\xA9mile", .b = "\xC3\x89MILE", .result = 0},
                             {.name = "GreekFinalSigma",
                              .a = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
                              .b = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
                              .result = 0},
                             {.name = "PrefixSortsFirst", .a = "ann", .b = "ANNA", .result = -1},
                             {.name = "EmptyStrings", .a = "", .b = "", .result = 0},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// No open call here: the first comparison has to work without one, and after two resets, each
// returning 1, both comparing and upper-casing must still work; "b" against "A" gives 1, so the
// order ignores case.
TEST(UnicodeCollatorTest, ResetReopensOnNextComparison) {
    EXPECT_EQ(VLIBUnicodeUTF8StrCaseCmp("x", "X"), 0);
    EXPECT_EQ(VLIBUnicodeResetCollator(), 1);
    EXPECT_EQ(VLIBUnicodeResetCollator(), 1) << "resetting twice is harmless";
    EXPECT_EQ(VLIBUnicodeUTF8StrCaseCmp("b", "A"), 1);
    EXPECT_EQ(Upper("a"), "A") << "the locale is checked again after a reset";
}

// ---------------------------------------------------------------------------
// Bad arguments and bad input.

struct FailureCase {
    const char* name;
    // intptr_t holds both the int returns and CharPos's pointer, so one case type covers every
    // function.
    std::function<intptr_t()> call;
    intptr_t result;
    unsigned int code;
};

class UnicodeFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UnicodeFailureTest, FailsWithItsCode) {
    const FailureCase& c = GetParam();
    // Clears the error code first so the code read afterwards can only come from this call.
    VLIBErrSet(0);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(VLIBErrGet(), c.code);
}

// A 16-byte destination shared by the cases, so that only the argument under test is bad; no case
// states a size above 16.
char gSink[16];

// Turns the returned pointer into an integer, so a null result compares equal to the expected 0.
intptr_t CharPosResult(const char* s, int n) { return reinterpret_cast<intptr_t>(VLIBUnicodeUTF8StrCharPos(s, n)); }

// Length-returning calls fail with -1, CaseCmp with -2 because -1 is one of its comparison
// results, and CharPos with null; every case here sets ERR_BAD_PARAMETERS, including the
// out-of-range indexes 34 and -1.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UnicodeFailureTest,
    ::testing::ValuesIn(std::vector<FailureCase>{
        {"UpperNullSource", [] { return VLIBUnicodeUTF8StrUpper(nullptr, gSink, 16); }, -1, ERR_BAD_PARAMETERS},
        {"UpperNullBuffer", [] { return VLIBUnicodeUTF8StrUpper("a", nullptr, 16); }, -1, ERR_BAD_PARAMETERS},
        {"UpperNegativeSize", [] { return VLIBUnicodeUTF8StrUpper("a", gSink, -1); }, -1, ERR_BAD_PARAMETERS},
        {"CaseCmpNullA", [] { return VLIBUnicodeUTF8StrCaseCmp(nullptr, "a"); }, -2, ERR_BAD_PARAMETERS},
        {"CaseCmpNullB", [] { return VLIBUnicodeUTF8StrCaseCmp("a", nullptr); }, -2, ERR_BAD_PARAMETERS},
        {"CountNull", [] { return VLIBUnicodeUTF8StrCountChar(nullptr); }, -1, ERR_BAD_PARAMETERS},
        {"CharPosNull", [] { return CharPosResult(nullptr, 1); }, 0, ERR_BAD_PARAMETERS},
        {"CharPosZero", [] { return CharPosResult("abc", 0); }, 0, ERR_BAD_PARAMETERS},
        {"CharPosNegative", [] { return CharPosResult("abc", -3); }, 0, ERR_BAD_PARAMETERS},
        {"ToCpNullSource", [] { return VLIBUnicodeStrUTF8ToCP(1, nullptr, gSink, 16); }, -1, ERR_BAD_PARAMETERS},
        {"ToCpNullBuffer", [] { return VLIBUnicodeStrUTF8ToCP(0, "a", nullptr, 4); }, -1, ERR_BAD_PARAMETERS},
        {"ToCpIndex34", [] { return VLIBUnicodeStrUTF8ToCP(34, "a", gSink, 16); }, -1, ERR_BAD_PARAMETERS},
        {"ToCpIndexNegative", [] { return VLIBUnicodeStrUTF8ToCP(-1, "a", gSink, 16); }, -1, ERR_BAD_PARAMETERS},
        {"FromCpNegativeSize", [] { return VLIBUnicodeStrCPToUTF8(1, "a", gSink, -5); }, -1, ERR_BAD_PARAMETERS},
        {"FromCpIndex34", [] { return VLIBUnicodeStrCPToUTF8(34, "a", gSink, 16); }, -1, ERR_BAD_PARAMETERS},
        {"Utf16NullSource", [] { return VLIBUnicodeStrUTF16ToUTF8(nullptr, gSink, 16); }, -1, ERR_BAD_PARAMETERS},
        {"CodepageNullOut", [] { return VLIBUnicodeCodepageGet(VLIB_CODEPAGE_SMB, nullptr); }, -1, ERR_BAD_PARAMETERS},
        {"CodepageUnknownKind",
         [] {
             // A valid out pointer, so the only bad argument is kind 2.
             int index = 0;
             return VLIBUnicodeCodepageGet(2, &index);
         },
         -1, ERR_BAD_PARAMETERS},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Malformed UTF-8 returns the same -1 or -2 as a bad argument but sets ERR_GENERIC instead, so
// callers can tell the two apart; index 1 checks its input, unlike index 0 in
// IndexZeroPassesBytesThrough.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, UnicodeFailureTest,
    ::testing::ValuesIn(std::vector<FailureCase>{
        {"UpperTruncated", [] { return VLIBUnicodeUTF8StrUpper("ab\xC3", gSink, 16); }, -1, ERR_GENERIC},
        {"UpperOverlong", [] { return VLIBUnicodeUTF8StrUpper("\xC0\xAF", gSink, 16); }, -1, ERR_GENERIC},
        {"UpperSurrogate", [] { return VLIBUnicodeUTF8StrUpper("\xED\xA0\x80", gSink, 16); }, -1, ERR_GENERIC},
        {"CaseCmpBadA", [] { return VLIBUnicodeUTF8StrCaseCmp("\xFF", "a"); }, -2, ERR_GENERIC},
        {"CaseCmpBadB", [] { return VLIBUnicodeUTF8StrCaseCmp("a", "a\x80"); }, -2, ERR_GENERIC},
        {"CountTruncated", [] { return VLIBUnicodeUTF8StrCountChar("\xE6\x97"); }, -1, ERR_GENERIC},
        {"CountBeyondUnicode", [] { return VLIBUnicodeUTF8StrCountChar("\xF4\x90\x80\x80"); }, -1, ERR_GENERIC},
        {"ToCodepage", [] { return VLIBUnicodeStrUTF8ToCP(1, "\xC3(", gSink, 16); }, -1, ERR_GENERIC},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The buffer is big enough both times, so it stays "keep" because of the failure itself: first bad
// input, then a bad index.
TEST(UnicodeFailureTest, FailureLeavesTheBufferAlone) {
    char buffer[8] = "keep";
    EXPECT_EQ(VLIBUnicodeUTF8StrUpper("\xC3", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(VLIBUnicodeStrUTF8ToCP(34, "a", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "keep");
}

// ---------------------------------------------------------------------------
// Characters: counting and positions.

struct CountCase {
    const char* name;
    const char* text;
    int count;
};

class CountCharTest : public ::testing::TestWithParam<CountCase> {};

// Counts code points, not bytes: the six bytes of TwoAndFourBytes count as 2.
TEST_P(CountCharTest, CountsCodePoints) { EXPECT_EQ(VLIBUnicodeUTF8StrCountChar(GetParam().text), GetParam().count); }

INSTANTIATE_TEST_SUITE_P(Unicode, CountCharTest,
                         ::testing::ValuesIn(std::vector<CountCase>{
                             {.name = "Empty", .text = "", .count = 0},
                             {.name = "Ascii", .text = "admin", .count = 5},
                             {.name = "TwoAndFourBytes", .text = "\xC3\xA9\xF0\x9F\x98\x80", .count = 2},
                             {.name = "Mixed", .text = "a\xE6\x97\xA5\xF0\x9F\x98\x80z", .count = 4},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

struct CharPosCase {
    const char* name;
    const char* text;
    // How many characters to step over from the start.
    int chars;
    // Expected byte distance from text to the returned pointer.
    size_t offset;
};

class CharPosTest : public ::testing::TestWithParam<CharPosCase> {};

// Unlike counting, stepping does not reject malformed input: as the cases show, it stops at the
// terminating NUL (PastTheEnd asks for 10 but ends at offset 3), a cut-short sequence ends at the
// next byte that does not continue it, a stray continuation byte counts as one character, and
// SixByteLead steps six bytes for one character.
TEST_P(CharPosTest, PointsAfterTheCharacters) {
    const CharPosCase& c = GetParam();
    const char* pos = VLIBUnicodeUTF8StrCharPos(c.text, c.chars);
    // A null pointer would make the subtraction below meaningless, so the case stops here.
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(static_cast<size_t>(pos - c.text), c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, CharPosTest,
    ::testing::ValuesIn(std::vector<CharPosCase>{
        {.name = "Ascii", .text = "abcdef", .chars = 2, .offset = 2},
        {.name = "MultiByte", .text = "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z", .chars = 3, .offset = 9},
        {.name = "PastTheEnd", .text = "a\xC3\xA9", .chars = 10, .offset = 3},
        {.name = "Empty", .text = "", .chars = 1, .offset = 0},
        {.name = "TruncatedAtEnd", .text = "a\xF0\x9F\x98", .chars = 2, .offset = 4},
        {.name = "TruncatedThenEnd", .text = "\xE6\x97", .chars = 5, .offset = 2},
        {.name = "TruncatedBeforeAscii", .text = "\xE6\x97z!", .chars = 2, .offset = 3},
        {.name = "TruncatedBeforeLead", .text = "\xF0\x9F\xC3\xA9x", .chars = 2, .offset = 4},
        {.name = "LoneContinuationIsOne", .text = "\x80\x80z", .chars = 2, .offset = 2},
        {.name = "SixByteLead", .text = "\xFD\x80\x80\x80\x80\x80z", .chars = 1, .offset = 6},
        {.name = "InvalidLeadFEIsOne", .text = "\xFE\x80z", .chars = 1, .offset = 1},
        {.name = "SurplusContinuationIsOwnChar", .text = "\xC3\xA9\x80z", .chars = 2, .offset = 3},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Code page setting.

struct CodepageGetCase {
    const char* name;
    // Written as the whole of etc/velqinfo.conf under the temporary root.
    std::string settings;
    int kind;
    int result;
    // The index expected afterwards; failing cases expect the preset -7, which shows the output is
    // left alone.
    int index;
    // Checked only when result is negative; successful cases leave it at 0.
    unsigned int code = 0;
};

class CodepageGetTest : public ::testing::TestWithParam<CodepageGetCase> {
protected:
    // A fresh temporary directory for each case, used as the library's root.
    TempDir root_;
};

TEST_P(CodepageGetTest, ReadsTheSettingOfItsKind) {
    const CodepageGetCase& c = GetParam();
    // The settings file lives in etc, so the directory must exist before the file is written;
    // ASSERT stops the case if it cannot be made.
    ASSERT_EQ(::mkdir(root_.File("etc").c_str(), 0755), 0);
    velq::test::WriteFile(root_.File("etc/velqinfo.conf"), c.settings);
    // Points VELQ_ROOT at the temporary root, which is where the library looks for
    // etc/velqinfo.conf.
    ScopedEnv env("VELQ_ROOT", root_.Path());
    VLIBErrSet(0);
    int index = -7;
    EXPECT_EQ(VLIBUnicodeCodepageGet(c.kind, &index), c.result);
    EXPECT_EQ(index, c.index);
    if (c.result < 0) {
        EXPECT_EQ(VLIBErrGet(), c.code);
    }
}

// One key per kind, so each kind is shown reading its own key and not the others'.
const char kAllSettings[] =
    "codepage=\"437\"\n"
    "codepage_apple=\"11253\"\n"
    "codepage_mediaservice=\"2950\"\n";

// Quoted and bare values are both read (the Utf8 case), a value must match in full
// (NotAPrefixMatch), an unknown, missing or empty value gives ERR_KEY_NOT_FOUND, and a 40-digit
// value gives ERR_BUF_TOO_SMALL.
INSTANTIATE_TEST_SUITE_P(
    Unicode, CodepageGetTest,
    ::testing::ValuesIn(std::vector<CodepageGetCase>{
        {.name = "Dos437", .settings = kAllSettings, .kind = VLIB_CODEPAGE_SMB, .result = 1, .index = 1},
        {.name = "Apple", .settings = kAllSettings, .kind = VLIB_CODEPAGE_APPLE, .result = 1, .index = 28},
        {.name = "Media", .settings = kAllSettings, .kind = VLIB_CODEPAGE_MEDIA, .result = 1, .index = 32},
        {.name = "Utf8", .settings = "codepage=8\n", .kind = VLIB_CODEPAGE_SMB, .result = 1, .index = 0},
        {.name = "Windows1253", .settings = "codepage=\"1253\"\n", .kind = VLIB_CODEPAGE_SMB, .result = 1, .index = 14},
        {.name = "Unknown",
         .settings = "codepage=\"1258\"\n",
         .kind = VLIB_CODEPAGE_SMB,
         .result = -1,
         .index = -7,
         .code = ERR_KEY_NOT_FOUND},
        {.name = "NotAPrefixMatch",
         .settings = "codepage=\"43\"\n",
         .kind = VLIB_CODEPAGE_SMB,
         .result = -1,
         .index = -7,
         .code = ERR_KEY_NOT_FOUND},
        {.name = "MissingKey",
         .settings = "codepage_apple=\"1437\"\n",
         .kind = VLIB_CODEPAGE_SMB,
         .result = -1,
         .index = -7,
         .code = ERR_KEY_NOT_FOUND},
        {.name = "KeyWithoutValue",
         .settings = "codepage=\n",
         .kind = VLIB_CODEPAGE_SMB,
         .result = -1,
         .index = -7,
         .code = ERR_KEY_NOT_FOUND},
        {.name = "ValueTooLong",
         .settings = "codepage=\"" + std::string(40, '4') + "\"\n",
         .kind = VLIB_CODEPAGE_SMB,
         .result = -1,
         .index = -7,
         .code = ERR_BUF_TOO_SMALL},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The root holds no settings file at all: the reader's ERR_OPEN_FAILED is passed on unchanged, and
// the index stays at its preset -7.
TEST(CodepageGetMissingFileTest, ReportsTheReadersCode) {
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    int index = -7;
    EXPECT_EQ(VLIBUnicodeCodepageGet(VLIB_CODEPAGE_SMB, &index), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(index, -7);
}

// ---------------------------------------------------------------------------
// Conversions.

TEST(UnicodeConvertTest, IndexZeroPassesBytesThrough) {
    const std::string bytes = "any \xFF\xFE bytes";
    // Index 0 copies bytes unchanged in both directions, even bytes that are not valid UTF-8.
    EXPECT_EQ(ToCodepage(0, bytes), bytes) << "not even UTF-8 is checked";
    EXPECT_EQ(FromCodepage(0, bytes), bytes);
}

TEST(UnicodeConvertTest, EmptySource) {
    // An empty source gives an empty result, length 0, even for an index that really converts.
    EXPECT_EQ(ToCodepage(7, ""), "");
    EXPECT_EQ(FromCodepage(7, ""), "");
}

TEST(UnicodeConvertTest, UnmappableCharacterIsSubstituted) {
    // ICU's default callbacks substitute rather than fail.
    EXPECT_EQ(ToCodepage(13, "a\xE6\x97\xA5z"), "a\x1Az");
    EXPECT_EQ(FromCodepage(7, "a\x81"), "a\x1A") << "a lead byte without its trail byte";
}

TEST(UnicodeConvertTest, Utf16IndexWritesByteOrderMark) {
    // The stated output size (two bytes per code unit) has no room for the
    // mark; the conversion grows its buffer instead of failing. ICU writes
    // the host's byte order, so only the mark and a round trip are certain.
    std::optional<std::string> out = ToCodepage(VLIB_CODEPAGE_UTF16, "A\xE6\x97\xA5");
    ASSERT_TRUE(out);
    // Six bytes: the two-byte mark plus two code units of two bytes each.
    ASSERT_EQ(out->size(), 6u);
    EXPECT_TRUE(out->starts_with("\xFE\xFF") || out->starts_with("\xFF\xFE")) << Hex(*out);
    *out += std::string(2, '\0');
    std::string back(16, '#');
    // The added zero unit ends the input; the mark lets the reader pick the byte order on either
    // host, and 4 is the UTF-8 length of the source.
    EXPECT_EQ(VLIBUnicodeStrUTF16ToUTF8(out->data(), back.data(), 16), 4);
    EXPECT_STREQ(back.c_str(), "A\xE6\x97\xA5");
}

TEST(UnicodeConvertTest, FailedOpenIsRetriedByTheNextCall) {
    const int index = 12;
    // The override is library state that outlives this test, so it is cleared again below before
    // other tests run.
    velq::unicode::OverrideConverterName(index, "no-such-converter");
    char buffer[16];
    // A second round must fail the same way in both directions, so a failed open leaves nothing
    // behind that changes the next call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        VLIBErrSet(0);
        EXPECT_EQ(VLIBUnicodeStrUTF8ToCP(index, "abc", buffer, sizeof buffer), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
        EXPECT_EQ(VLIBUnicodeStrCPToUTF8(index, "abc", buffer, sizeof buffer), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    }
    velq::unicode::OverrideConverterName(index, nullptr);
    // After clearing the override, the same index converts, so the open is tried again instead of
    // the earlier failure being kept.
    EXPECT_EQ(ToCodepage(index, "\xD0\x96"), "\xC6");
}

struct Utf16Case {
    const char* name;
    std::string source;  // without its terminating zero code unit
    std::string utf8;
};

class Utf16Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Test, ConvertsToUtf8) {
    // The UTF-16 readers stop at a zero code unit, so two zero bytes are added after the case's
    // bytes.
    std::string source = GetParam().source + std::string(2, '\0');
    std::optional<std::string> out =
        Query([&](char* dst, int cb) { return VLIBUnicodeStrUTF16ToUTF8(source.data(), dst, cb); });
    EXPECT_EQ(out, GetParam().utf8);
    EXPECT_EQ(FromCodepage(VLIB_CODEPAGE_UTF16, source), GetParam().utf8) << "index 33 reads the same way";
}

// With no mark the input is big-endian, a mark picks the order and is left out of the output, a
// zero byte inside a unit does not end the string, and a lone surrogate is replaced; the length
// argument to std::string keeps embedded zero bytes that would otherwise cut the literal short.
INSTANTIATE_TEST_SUITE_P(
    Unicode, Utf16Test,
    ::testing::ValuesIn(std::vector<Utf16Case>{
        {.name = "Empty", .source = "", .utf8 = ""},
        {.name = "BigEndianByDefault",
         .source = std::string("\x00"
                               "A\x00\xE9\x65\xE5",
                               6),
         .utf8 = "A\xC3\xA9\xE6\x97\xA5"},
        {.name = "ZeroByteInsideUnit",
         .source = std::string("\x01\x00\x00"
                               "B",
                               4),
         .utf8 = "\xC4\x80"
                 "B"},
        {.name = "BigEndianMark",
         .source = std::string("\xFE\xFF\x00"
                               "A",
                               4),
         .utf8 = "A"},
        {.name = "LittleEndianMark",
         .source = std::string("\xFF\xFE"
                               "A\x00\xE9\x00",
                               6),
         .utf8 = "A\xC3\xA9"},
        {.name = "SurrogatePair", .source = std::string("\xD8\x3D\xDE\x00", 4), .utf8 = "\xF0\x9F\x98\x80"},
        {.name = "LoneSurrogateSubstituted",
         .source = std::string("\xD8\x3D\x00"
                               "A",
                               4),
         .utf8 = "\xEF\xBF\xBD"
                 "A"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
