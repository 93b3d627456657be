/*
 * Checks the key=value functions of velq/file.h against real files, each test using a fresh
 * temporary directory. The functions are VLIBFileGetKeyValue, VLIBFileSetKeyValue,
 * VLIBFileRemoveKey and the in-place line test VLIBILineIsKey. Parameterised tables give the file
 * content, the arguments, the expected return, the error code left behind and, for rewrites, the
 * exact bytes afterwards. Fixture tests cover bad arguments, open and write failures, file modes,
 * path-length limits and the system-log trace. A randomised test compares the reader with a
 * literal tokenise-and-trim algorithm, and another bounds memory on 48 MiB lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/keyvalue.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"
#include "velq/file.h"

namespace {

using velq::test::Exists;
using velq::test::FileMode;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;
using namespace std::string_literals;

// Sentinel written with VLIBErrSet before each call, so a test can tell whether the call set a
// code. A case whose expected code keeps this default asserts that the call set no error code at
// all.
constexpr unsigned int kUntouched = 0xBEEFu;

// The case name becomes the gtest instance name, so names must be unique within a table and
// contain only letters, digits and underscores.
std::string CaseName(const std::string& name) { return name; }

// ---------------------------------------------------------------- reading

struct GetCase {
    std::string name;
    std::string content;
    std::string key = "key";
    // Bit 1 selects the last matching line instead of the first; the table shows that other bits,
    // such as 0x100, are ignored.
    int flags = 0;
    // Size passed to the reader; the test buffer holds one byte more, which is a guard NUL.
    int size = 64;
    // Expected return is the value length plus one for the NUL when found, 0 when absent, and -1
    // on error; "value" gives 5 + 1 = 6.
    int result;
    // Compared only when the call returns a positive length.
    std::string value = "";
    // Expected contents of the error slot after the call; the default means untouched.
    unsigned int code = kUntouched;
};

// gtest prints a failing parameter through this overload, so reports show the case name instead of
// the struct's raw bytes.
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class GetKeyValueTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetKeyValueTest, ReadsTheValue) {
    const GetCase& c = GetParam();
    TempDir dir;
    std::string path = dir.File("f.conf");
    WriteFile(path, c.content);
    // The '@' fill lets a failed call be checked for leaving the buffer alone, and the trailing
    // NUL keeps std::string(buffer) bounded.
    std::vector<char> buffer(static_cast<size_t>(c.size) + 1, '@');
    buffer.back() = '\0';
    VLIBErrSet(kUntouched);

    int result = VLIBFileGetKeyValue(path.c_str(), c.key.c_str(), buffer.data(), c.size, c.flags);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(VLIBErrGet(), c.code);
    // Only a positive return promises a NUL-terminated value. A return of 0 (absent) or -1 (error)
    // must leave even the first byte as the '@' fill.
    if (result > 0) {
        EXPECT_EQ(std::string(buffer.data()), c.value);
    } else {
        EXPECT_EQ(buffer[0], '@') << "the buffer must be left alone";
    }
}

// Blanks and tabs around key and value are trimmed, and one pair of enclosing quotes is dropped
// from either, but a lone or leading-only quote stays. "key=" followed by LF or end of file counts
// as absent, while "key=  " is an empty value with result 1. '#' or ';' starts a comment only in
// the first column. Leading '=' are skipped, later ones belong to the value, a CR before LF is
// dropped and a NUL ends the value. The size must cover the value plus NUL: ten digits need 11.
const std::vector<GetCase> kGetCases = {
    {.name = "Plain", .content = "a=1\nkey=value\n", .result = 6, .value = "value"},
    {.name = "BlanksAndTabAroundKey", .content = "  key \t= value \n", .result = 6, .value = "value"},
    {.name = "QuotedKey", .content = "\"key\"=v\n", .result = 2, .value = "v"},
    {.name = "QuotedValueKeepsInnerBlanks", .content = "key= \" a b \" \n", .result = 6, .value = " a b "},
    {.name = "TwoQuotesAreEmpty", .content = "key=\"\"\n", .result = 1, .value = ""},
    {.name = "BlanksAreEmpty", .content = "key=  \n", .result = 1, .value = ""},
    {.name = "EqualsThenLfIsAbsent", .content = "key=\nx=1\n", .result = 0, .code = ERR_KEY_NOT_FOUND},
    {.name = "EqualsAtEndOfFileIsAbsent", .content = "key=", .result = 0, .code = ERR_KEY_NOT_FOUND},
    {.name = "KeyAloneIsAbsent", .content = "key\n", .result = 0, .code = ERR_KEY_NOT_FOUND},
    {.name = "HashComment", .content = "#key=1\n", .result = 0, .code = ERR_KEY_NOT_FOUND},
    {.name = "SemicolonComment", .content = ";key=1\n", .result = 0, .code = ERR_KEY_NOT_FOUND},
    {.name = "HashAfterBlanksIsAKey", .content = "  #key=1\n", .key = "#key", .result = 2, .value = "1"},
    {.name = "CaseSensitive", .content = "KEY=1\n", .result = 0, .code = ERR_KEY_NOT_FOUND},
    {.name = "FirstOfTwo", .content = "key=1\nkey=2\n", .result = 2, .value = "1"},
    {.name = "LastOfTwoWithFlag", .content = "key=1\nkey=2\n", .flags = 1, .result = 2, .value = "2"},
    {.name = "OtherFlagBitsIgnored", .content = "key=1\nkey=2\n", .flags = 0x100, .result = 2, .value = "1"},
    {.name = "FirstMatchWithoutValueEndsTheScan", .content = "key=\nkey=2\n", .result = 0, .code = ERR_KEY_NOT_FOUND},
    {.name = "LaterLineWithoutValueKeepsResult", .content = "key=1\nkey=\n", .flags = 1, .result = 2, .value = "1"},
    {.name = "LeadingEqualsSkipped", .content = "==key=v\n", .result = 2, .value = "v"},
    {.name = "LaterEqualsBelongToValue", .content = "key=a=b\n", .result = 4, .value = "a=b"},
    {.name = "InnerQuotesStay", .content = "key=a\"b\"\n", .result = 5, .value = "a\"b\""},
    {.name = "OneQuoteUnchanged", .content = "key=\"\n", .result = 2, .value = "\""},
    {.name = "QuoteThenLetterUnchanged", .content = "key=\"a\n", .result = 3, .value = "\"a"},
    {.name = "CrLf", .content = "key=v\r\n", .result = 2, .value = "v"},
    {.name = "LastLineWithoutLf", .content = "x=1\nkey=v", .result = 2, .value = "v"},
    {.name = "NulEndsTheValue", .content = "key=ab\0cd\n"s, .result = 3, .value = "ab"},
    {.name = "NulBeforeTheKey", .content = "\0key=1\nkey=2\n"s, .result = 2, .value = "2"},
    {.name = "EmptyFile", .content = "", .result = 0, .code = ERR_KEY_NOT_FOUND},
    {.name = "ValueOfSizeBytesTooSmall",
     .content = "key=0123456789\n",
     .size = 10,
     .result = -1,
     .code = ERR_BUF_TOO_SMALL},
    {.name = "ValueFitsWithNul", .content = "key=0123456789\n", .size = 11, .result = 11, .value = "0123456789"},
    {.name = "LastValueTooSmallWithFlag",
     .content = "key=1\nkey=0123456789\n",
     .flags = 1,
     .size = 4,
     .result = -1,
     .code = ERR_BUF_TOO_SMALL},
};

// Instantiates one test per row of kGetCases, named through CaseName.
INSTANTIATE_TEST_SUITE_P(Cases, GetKeyValueTest, ::testing::ValuesIn(kGetCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// Each test gets its own TempDir; Path names a file inside it, "f.conf" by default.
class KeyValueFileTest : public ::testing::Test {
protected:
    std::string Path(const char* name = "f.conf") const { return dir_.File(name); }
    TempDir dir_;
};

// A null buffer with size 0 only measures: it returns the space needed, "hello" plus NUL = 6, and
// writes nothing.
TEST_F(KeyValueFileTest, MeasuresWithoutBuffer) {
    WriteFile(Path(), "key=hello\n");
    EXPECT_EQ(VLIBFileGetKeyValue(Path().c_str(), "key", nullptr, 0, 0), 6);
}

// Each Call has exactly one bad argument: a null path, a null key, a null buffer with a nonzero
// size, negative flags or a negative size. All must fail with ERR_BAD_PARAMETERS, whereas a null
// buffer with size 0 measures instead.
TEST_F(KeyValueFileTest, RefusesBadArguments) {
    WriteFile(Path(), "key=hello\n");
    char buffer[8];
    const std::string path = Path();
    struct Call {
        const char* path;
        const char* key;
        char* buffer;
        int size;
        int flags;
    };
    for (const Call& call : {Call{nullptr, "key", buffer, 8, 0}, Call{path.c_str(), nullptr, buffer, 8, 0},
                             Call{path.c_str(), "key", nullptr, 8, 0}, Call{path.c_str(), "key", buffer, 8, -1},
                             Call{path.c_str(), "key", buffer, -1, 0}}) {
        VLIBErrSet(kUntouched);
        EXPECT_EQ(VLIBFileGetKeyValue(call.path, call.key, call.buffer, call.size, call.flags), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    }
}

// A missing file and a directory are both reported as ERR_OPEN_FAILED, not as an absent key.
TEST_F(KeyValueFileTest, MissingFileOrDirectoryCannotBeOpened) {
    char buffer[8];
    for (const std::string& path : {Path("missing"), dir_.Path()}) {
        VLIBErrSet(kUntouched);
        EXPECT_EQ(VLIBFileGetKeyValue(path.c_str(), "key", buffer, sizeof buffer, 0), -1) << path;
        EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    }
}

TEST_F(KeyValueFileTest, ReadsLongLinesWhole) {
    // Lines past the first buffer, and a final unterminated line that ends
    // exactly on a step of the shared reader.
    std::string longValue(20000, 'v');
    // "last=" is 5 bytes, so this final line is 256 * 40 = 10240 bytes with no LF. The assertion
    // below catches an edited length that no longer lands on the boundary.
    std::string lastValue(256 * 40 - 5, 'w');
    WriteFile(Path(), "x=" + std::string(30000, 'x') + "\nkey=" + longValue + "\nlast=" + lastValue);
    ASSERT_EQ((5 + lastValue.size()) % 256, 0u);
    std::vector<char> buffer(40000);
    // The 20000-byte value plus its NUL gives 20001; the 30000-byte line before it must be skipped
    // whole.
    EXPECT_EQ(VLIBFileGetKeyValue(Path().c_str(), "key", buffer.data(), 40000, 0), 20001);
    EXPECT_EQ(std::string(buffer.data()), longValue);
    EXPECT_EQ(VLIBFileGetKeyValue(Path().c_str(), "last", buffer.data(), 40000, 0),
              static_cast<int>(lastValue.size() + 1));
    EXPECT_EQ(std::string(buffer.data()), lastValue);
}

// A line of any length costs a key read no more memory than the key and the
// value it keeps: lines that cannot carry the key are skipped, not stored.
struct HugeLineCase {
    std::string name;
    std::string head;  // then kHugeBytes of fill
    // Byte repeated kHugeBytes times between head and tail.
    char fill;
    std::string tail;
    int flags = 0;
    int size = 16;  // 0: measure only
    // "v1" plus its NUL.
    int result = 3;
    std::string value = "v1";
};

// 48u << 20 is 48 MiB of fill, and the bound below is 8 << 10 = 8192 KiB. A reader that held the
// whole line would exceed the bound six times over.
constexpr size_t kHugeBytes = 48u << 20;
// Far below the line, far above what a read holds.
constexpr long kBoundKiB = 8 << 10;

void PrintTo(const HugeLineCase& c, std::ostream* os) { *os << c.name; }

class HugeLineTest : public ::testing::TestWithParam<HugeLineCase> {};

// MeasurePeakGrowth runs the lambda and reports its return together with the peak memory growth in
// KiB; the test stops if no measurement comes back.
TEST_P(HugeLineTest, KeyIsFoundInBoundedMemory) {
    const HugeLineCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("VERSION");
    ASSERT_TRUE(velq::test::WriteHugeFile(path, c.head, kHugeBytes, c.fill, c.tail));
    std::vector<char> buffer(static_cast<size_t>(c.size) + 1, '@');
    std::optional<velq::test::PeakGrowth> growth = velq::test::MeasurePeakGrowth([&] {
        // Size 0 means measure only, so nullptr replaces the buffer; a real buffer with size 0
        // would be refused as too small.
        int result = VLIBFileGetKeyValue(path.c_str(), "key", c.size > 0 ? buffer.data() : nullptr, c.size, c.flags);
        // The value travels back in the result's place when it is wrong.
        if (result > 0 && c.size > 0 && std::string(buffer.data()) != c.value) return -100;
        return result;
    });
    ASSERT_TRUE(growth.has_value());
    EXPECT_EQ(growth->result, c.result);
    // Growth must stay under kBoundKiB even in the measure-only and too-small rows, where the
    // whole wanted value is scanned but not kept.
    EXPECT_LT(growth->grownKiB, kBoundKiB);
}

// Each shape puts the 48 MiB run where a line-buffering reader would have to hold it. It sits
// inside another key's value, in a line without '=', in a comment, in a key prefix that turns out
// not to match, in blanks before or after the key or around a quoted value, or between two key
// lines with the last-match flag. In the final two rows the run is the wanted value itself:
// measuring returns kHugeBytes + 1, and a 16-byte buffer yields -1.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HugeLineTest,
    ::testing::ValuesIn(std::vector<HugeLineCase>{
        {.name = "LongValueOfAnotherKey", .head = "comment=", .fill = 'c', .tail = "\nkey=v1\n"},
        {.name = "LineWithoutEquals", .head = "", .fill = 'x', .tail = "\nkey=v1\n"},
        {.name = "CommentLine", .head = "#", .fill = 'x', .tail = "\nkey=v1\n"},
        {.name = "LongKeyPart", .head = "ke", .fill = 'y', .tail = "=x\nkey=v1\n"},
        {.name = "BlanksBeforeTheKey", .head = "", .fill = ' ', .tail = "key=v1\n"},
        {.name = "BlanksAfterTheKey", .head = "key", .fill = '\t', .tail = "=v1\n"},
        {.name = "BlanksAroundTheValue", .head = "key=\"v1\"", .fill = ' ', .tail = "\n"},
        {.name = "LastOfTwoAfterTheLine", .head = "key=v0\nx=", .fill = 'x', .tail = "\nkey=v1", .flags = 1},
        {.name = "LongWantedValueMeasured",
         .head = "key=",
         .fill = 'v',
         .tail = "\n",
         .size = 0,
         .result = static_cast<int>(kHugeBytes + 1)},
        {.name = "LongWantedValueTooBig", .head = "key=", .fill = 'v', .tail = "\n", .result = -1},
    }),
    [](const auto& info) { return CaseName(info.param.name); });

// The key reader against the literal algorithm (tokenise the line at "=",
// test the key part, tokenise at LF, trim) on lines made of the bytes that
// matter to it.
std::optional<std::string> LiteralValue(const std::string& content, const std::string& key, bool last) {
    // Holds the latest value found; stays empty if no key line carries a value.
    std::optional<std::string> found;
    for (size_t start = 0; start < content.size();) {
        size_t lf = content.find('\n', start);
        // A final line without LF runs to the end of content.
        size_t end = lf == std::string::npos ? content.size() : lf + 1;
        std::string line = content.substr(start, end - start);
        start = end;
        // VLIBILineIsKey writes NULs into the line it tests (see kIsKeyCases). The test therefore
        // runs on a copy, and tokenising uses the untouched original.
        std::string test = line;
        if (VLIBILineIsKey(test.data(), key.c_str()) != 1) continue;
        char* cursor = line.data();
        // Skips the key part up to '=', then takes the rest up to LF. No token means this key line
        // has no value, and found keeps its earlier content.
        VLIBStrTok(&cursor, "=");
        if (char* token = VLIBStrTok(&cursor, "\n")) {
            VLIBStrTrimSpace(token, nullptr);
            found = token;
        }
        // Without the last flag, the first key line ends the search even when it had no value, as
        // in FirstMatchWithoutValueEndsTheScan. With the flag, a later valueless line keeps the
        // earlier result.
        if (!last) break;
    }
    return found;
}

TEST(KeyReaderTest, AgreesWithTheLiteralAlgorithm) {
    TempDir dir;
    const std::string path = dir.File("f.conf");
    // The "s" literal keeps the embedded NUL. '=' appears twice, so it is drawn twice as often as
    // the other bytes.
    const std::string alphabet = "key= \t\"#;\r\n\0a="s;
    // The keys include the empty key, quoted keys, a key with a comment mark and one with an inner
    // blank, to drive the trimming and quoting rules.
    const std::vector<std::string> keys = {"key", "k", "", "\"key\"", "#key", "a", "ke y", "\""};
    // A fixed seed makes every round reproducible, and SCOPED_TRACE prints the failing round's
    // content, key and flags.
    std::mt19937 random(20240611);
    for (int round = 0; round < 400; ++round) {
        std::string content;
        // Files of 0 to 59 bytes.
        const size_t length = random() % 60;
        for (size_t i = 0; i < length; ++i) content += alphabet[random() % alphabet.size()];
        WriteFile(path, content);
        for (const std::string& key : keys) {
            for (int flags : {0, 1}) {
                SCOPED_TRACE(::testing::PrintToString(content) + " key " + ::testing::PrintToString(key) + " flags " +
                             std::to_string(flags));
                std::optional<std::string> expected = LiteralValue(content, key, flags == 1);
                // Measuring returns the value length plus one, or 0 when the key is absent.
                const int needed = expected ? static_cast<int>(expected->size()) + 1 : 0;
                ASSERT_EQ(VLIBFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags), needed);
                if (!expected) continue;
                // Callers that keep a cut of the value get that cut.
                for (size_t keep : {0u, 1u, 2u, 5u}) {
                    velq::file::FoundValue found;
                    ASSERT_EQ(velq::file::FindKeyValue(path.c_str(), key, flags, keep, &found), 1);
                    ASSERT_EQ(found.length, expected->size());
                    ASSERT_EQ(found.kept, expected->substr(0, keep));
                }
                // The buffer is larger than the size passed, so the size argument, not the
                // allocation, is what the call must respect.
                std::vector<char> buffer(expected->size() + 2, '@');
                ASSERT_EQ(VLIBFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(), needed, flags), needed);
                ASSERT_EQ(std::string(buffer.data()), *expected);
                std::fill(buffer.begin(), buffer.end(), '@');
                VLIBErrSet(kUntouched);
                // One byte short must fail with ERR_BUF_TOO_SMALL and leave the buffer untouched.
                // For an empty value this means size 0 with a real buffer, which is refused as too
                // small rather than treated as measuring.
                ASSERT_EQ(VLIBFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(), needed - 1, flags), -1);
                ASSERT_EQ(VLIBErrGet(), ERR_BUF_TOO_SMALL);
                ASSERT_EQ(buffer[0], '@');
            }
        }
    }
}

// ---------------------------------------------------------------- setting

struct SetCase {
    std::string name;
    std::string before;
    std::string key = "key";
    std::string value = "v";
    // Null selects the default format; otherwise it is a printf-style format taking the key, then
    // the value.
    const char* format = nullptr;
    // Exact file bytes expected after the call.
    std::string after;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetKeyValueTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetKeyValueTest, RewritesTheFile) {
    const SetCase& c = GetParam();
    TempDir dir;
    std::string path = dir.File("f.conf");
    WriteFile(path, c.before);

    // Set returns 1 on success, whether it replaced a line or appended one.
    EXPECT_EQ(VLIBFileSetKeyValue(path.c_str(), c.key.c_str(), c.value.c_str(), c.format), 1);

    EXPECT_EQ(ReadFile(path), c.after);
    EXPECT_FALSE(Exists(path + ".tmp"));
}

// Holds comment lines under both markers, a CRLF line, NUL, 0x01 and 0xff bytes, a blank-only line
// and a 20000-byte line. None of them is a line for "key", so a rewrite must copy them unchanged.
const std::string kOddBytes = "#key=1\r\n;key=2\nz=\0\x01\xff\n  \t\nlong="s + std::string(20000, 'L') + "\n";

// Set replaces the first key line and drops every later one. If the key is absent it is appended,
// and an unterminated last line gets an LF first. The replacement ends in LF even where the old
// line had CRLF or no LF at all. With a caller format, the key part as written in the file, blanks
// included, fills the key's %s; the default format writes the key argument. A key line without '='
// or with leading '=' is still replaced.
const std::vector<SetCase> kSetCases = {
    {.name = "ReplacesFirstDropsLater",
     .before = "a=1\nkey=1\nb=2\nkey=2\n",
     .value = "3",
     .after = "a=1\nkey=3\nb=2\n"},
    {.name = "AppendsMissingKey", .before = "a=1\n", .after = "a=1\nkey=v\n"},
    {.name = "EndsUnterminatedLastLineFirst", .before = "a=1", .after = "a=1\nkey=v\n"},
    {.name = "EmptyFile", .before = "", .after = "key=v\n"},
    {.name = "CallerFormatKeepsKeyAsWritten",
     .before = "  key =old\n",
     .format = "%s=\"%s\"\n",
     .after = "  key =\"v\"\n"},
    {.name = "DefaultFormatUsesKeyArgument", .before = "  key =old\n", .after = "key=v\n"},
    {.name = "EventLogFormat", .before = "key=old\n", .format = "%s=\t\"%s\"\n", .after = "key=\t\"v\"\n"},
    {.name = "CallerFormatOnAppendUsesKeyArgument",
     .before = "a=1\n",
     .format = "%s=\"%s\"\n",
     .after = "a=1\nkey=\"v\"\n"},
    {.name = "KeyLineWithoutEquals", .before = "key\nb=2\n", .format = "%s=\"%s\"\n", .after = "key=\"v\"\nb=2\n"},
    {.name = "KeyLineWithLeadingEquals", .before = "==key=1\n", .format = "%s=\"%s\"\n", .after = "key=\"v\"\n"},
    {.name = "UntouchedLinesCopiedByteForByte",
     .before = kOddBytes + "key=1\r\nlast",
     .after = kOddBytes + "key=v\nlast"},
    {.name = "ReplacesUnterminatedLastLine", .before = "a=1\nkey=1", .after = "a=1\nkey=v\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SetKeyValueTest, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// The caller format wraps the value in quotes, so the reader strips them and keeps the inner
// blanks: 14 characters plus NUL give 15.
TEST_F(KeyValueFileTest, SetThenGetRoundTrips) {
    WriteFile(Path(), "a=1\n");
    ASSERT_EQ(VLIBFileSetKeyValue(Path().c_str(), "key", " quoted value ", "%s=\"%s\"\n"), 1);
    char buffer[32];
    EXPECT_EQ(VLIBFileGetKeyValue(Path().c_str(), "key", buffer, sizeof buffer, 0), 15);
    EXPECT_STREQ(buffer, " quoted value ");
}

// A newly created file follows the umask, so with 027 it comes out as 0640, and no temporary
// remains.
TEST_F(KeyValueFileTest, SetCreatesAMissingFileUnderTheUmask) {
    velq::test::ScopedUmask umask(027);
    ASSERT_EQ(VLIBFileSetKeyValue(Path().c_str(), "key", "v", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(Path()), "key=\"v\"\n");
    EXPECT_EQ(FileMode(Path()), 0640u);
    EXPECT_FALSE(Exists(Path() + ".tmp"));
}

// The rewrite must keep the target's 0600 rather than take a mode from umask 022. The stale 0400
// temporary must neither block the rewrite nor lend its mode.
TEST_F(KeyValueFileTest, RewrittenFileKeepsItsModeWhateverTheUmask) {
    velq::test::ScopedUmask umask(022);
    WriteFile(Path(), "key=1\n");
    ASSERT_EQ(::chmod(Path().c_str(), 0600), 0);
    // A temporary left by an earlier failure must not lend its mode either.
    WriteFile(Path() + ".tmp", "stale");
    ASSERT_EQ(::chmod((Path() + ".tmp").c_str(), 0400), 0);

    ASSERT_EQ(VLIBFileSetKeyValue(Path().c_str(), "key", "2", nullptr), 1);
    EXPECT_EQ(ReadFile(Path()), "key=2\n");
    EXPECT_EQ(FileMode(Path()), 0600u);
}

TEST_F(KeyValueFileTest, SetRefusesBadArgumentsAndDirectories) {
    // The directory, "/" and the padding come to 8192 - 4 = 8188 bytes, so ".tmp" and the NUL push
    // the temporary name to 8193.
    std::string longPath = dir_.Path() + "/" + std::string(8192 - 4 - dir_.Path().size() - 1, 'p');
    ASSERT_EQ(longPath.size() + 5, 8193u);  // one byte over the temporary-name buffer
    const std::string path = Path();
    struct Call {
        const char* path;
        const char* key;
        const char* value;
    };
    // A directory target and a path whose temporary name cannot fit are reported as
    // ERR_BAD_PARAMETERS, like the null arguments, and nothing is created.
    for (const Call& call :
         {Call{nullptr, "k", "v"}, Call{path.c_str(), nullptr, "v"}, Call{path.c_str(), "k", nullptr},
          Call{dir_.Path().c_str(), "k", "v"}, Call{longPath.c_str(), "k", "v"}}) {
        VLIBErrSet(kUntouched);
        EXPECT_EQ(VLIBFileSetKeyValue(call.path, call.key, call.value, nullptr), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_FALSE(Exists(path));
}

// A missing parent folder is also reported as ERR_BAD_PARAMETERS rather than as an open failure.
TEST_F(KeyValueFileTest, SetInMissingFolderFailsToCreate) {
    std::string path = dir_.File("no/such/f.conf");
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileSetKeyValue(path.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(KeyValueFileTest, SetNeverTouchesAFileItCannotRead) {
    // MakeUnopenableFile leaves a socket at the path. Set must fail with ERR_OPEN_FAILED, leave
    // the socket in place and create no temporary.
    velq::test::MakeUnopenableFile(Path());
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileSetKeyValue(Path().c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    struct stat st {};
    ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(Exists(Path() + ".tmp"));
}

TEST_F(KeyValueFileTest, SetWithoutReadPermissionFailsWhenNotRoot) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
    WriteFile(Path(), "key=1\n");
    ASSERT_EQ(::chmod(Path().c_str(), 0200), 0);
    EXPECT_EQ(VLIBFileSetKeyValue(Path().c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    ::chmod(Path().c_str(), 0600);
    EXPECT_EQ(ReadFile(Path()), "key=1\n");
}

TEST_F(KeyValueFileTest, TemporaryThatCannotBeCreated) {
    WriteFile(Path(), "key=1\n");
    // A directory occupying "<path>.tmp" makes both set and remove fail with ERR_OPEN_FAILED; the
    // target keeps its content and the directory stays.
    ASSERT_EQ(::mkdir((Path() + ".tmp").c_str(), 0755), 0);
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileSetKeyValue(Path().c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileRemoveKey(Path().c_str(), "key"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(ReadFile(Path()), "key=1\n");
    EXPECT_TRUE(velq::test::IsDirectoryPath(Path() + ".tmp"));
}

// Writes past a file-size limit fail: the target stays, the temporary stays.
TEST_F(KeyValueFileTest, WriteFailureKeepsFileAndTemporary) {
    // About 10 KB of content against the 1000-byte limit below, so copying into the temporary
    // fails partway.
    std::string before = "a=" + std::string(10000, 'a') + "\nkey=1\n";
    for (bool remove : {false, true}) {
        WriteFile(Path(), before);
        ::unlink((Path() + ".tmp").c_str());
        // The file-size limit is applied in the child process, keeping it out of the test process.
        // std::_Exit reports success as exit code 0 without running the child's cleanup.
        EXPECT_EXIT(
            {
                velq::test::LimitFileSize(1000);
                VLIBErrSet(kUntouched);
                int result = remove ? VLIBFileRemoveKey(Path().c_str(), "key")
                                    : VLIBFileSetKeyValue(Path().c_str(), "key", "2", nullptr);
                std::_Exit(result == -1 && VLIBErrGet() == ERR_WRITE_FAILED ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (remove ? "remove" : "set");
        EXPECT_EQ(ReadFile(Path()), before);
        EXPECT_TRUE(Exists(Path() + ".tmp"));
    }
}

TEST_F(KeyValueFileTest, DefaultfsIsTracedToTheSystemLog) {
    // VELQ_ROOT re-roots absolute paths: "/etc/a.conf" lands in the temporary directory's etc
    // folder, and the log in var/log/messages below it. The etc folder is made first because set
    // does not create folders. Only the exact key defaultfs is logged.
    velq::test::ScopedEnv root("VELQ_ROOT", dir_.Path());
    ASSERT_EQ(::mkdir(dir_.File("etc").c_str(), 0755), 0);
    ASSERT_EQ(VLIBFileSetKeyValue("/etc/a.conf", "defaultfs", "ext3", nullptr), 1);
    ASSERT_EQ(VLIBFileSetKeyValue("/etc/a.conf", "defaultfsx", "no", nullptr), 1);
    EXPECT_EQ(ReadFile(dir_.File("etc/a.conf")), "defaultfs=ext3\ndefaultfsx=no\n");
    std::string log = ReadFile(dir_.File("var/log/messages"));
    EXPECT_NE(log.find("szKey=defaultfs, szValue=ext3\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("defaultfsx"), std::string::npos) << log;
}

// ---------------------------------------------------------------- removing

struct RemoveCase {
    std::string name;
    std::string before;
    std::string key = "key";
    // Number of lines removed: 0 if none, -1 on error.
    int result;
    std::string after;
    unsigned int code = kUntouched;
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class RemoveKeyTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveKeyTest, RemovesEveryLineOfTheKey) {
    const RemoveCase& c = GetParam();
    // Umask 022 and mode 0600 make a kept mode distinguishable from the mode a fresh file would
    // get.
    velq::test::ScopedUmask umask(022);
    TempDir dir;
    std::string path = dir.File("f.conf");
    WriteFile(path, c.before);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    VLIBErrSet(kUntouched);

    EXPECT_EQ(VLIBFileRemoveKey(path.c_str(), c.key.c_str()), c.result);

    EXPECT_EQ(VLIBErrGet(), c.code);
    EXPECT_EQ(ReadFile(path), c.after);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file is rewritten even when nothing was removed";
    EXPECT_EQ(after.st_mode & 07777, 0600u) << "the rewrite keeps the file's mode";
    EXPECT_FALSE(Exists(path + ".tmp"));
}

// A key line counts with blanks around the key, with a quoted key or without any '=', but "#key"
// does not. The result counts the lines removed. An absent key still rewrites the file and returns
// 0 with ERR_KEY_NOT_FOUND.
const std::vector<RemoveCase> kRemoveCases = {
    {.name = "AllLines", .before = "key=1\na=2\n key =3\n\"key\"\n", .result = 3, .after = "a=2\n"},
    {.name = "AbsentKey",
     .before = "a=1\n#key=2\nb",
     .result = 0,
     .after = "a=1\n#key=2\nb",
     .code = ERR_KEY_NOT_FOUND},
    {.name = "KeepsOddBytes", .before = kOddBytes + "key=1", .result = 1, .after = kOddBytes},
    {.name = "EmptyFile", .before = "", .result = 0, .after = "", .code = ERR_KEY_NOT_FOUND},
};

INSTANTIATE_TEST_SUITE_P(Cases, RemoveKeyTest, ::testing::ValuesIn(kRemoveCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// With no file, remove returns -1 but leaves the error slot untouched, and it creates neither the
// file nor a temporary.
TEST_F(KeyValueFileTest, RemoveFromMissingFileLeavesTheCode) {
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileRemoveKey(Path().c_str(), "key"), -1);
    EXPECT_EQ(VLIBErrGet(), kUntouched);
    EXPECT_FALSE(Exists(Path()));
    EXPECT_FALSE(Exists(Path() + ".tmp"));
}

// A null file or a null key is refused with ERR_BAD_PARAMETERS.
TEST_F(KeyValueFileTest, RemoveRefusesBadArguments) {
    const std::string path = Path();
    for (const auto& [file, key] :
         std::vector<std::pair<const char*, const char*>>{{nullptr, "key"}, {path.c_str(), nullptr}}) {
        VLIBErrSet(kUntouched);
        EXPECT_EQ(VLIBFileRemoveKey(file, key), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    }
}

// "<path>.tmp" must fit 1024 bytes with its NUL.
TEST_F(KeyValueFileTest, RemoveRefusesAPathTooLongForTheTemporaryName) {
    // 1024 - 5 = 1019 bytes, plus ".tmp" and the NUL, is exactly 1024. One byte more needs 1025
    // and is refused before the file is touched; remove's limit is 1024, while set's is 8192.
    std::string longest = velq::test::PathOfLength(dir_.Path(), 1024 - 5);
    std::string tooLong = velq::test::PathOfLength(dir_.Path(), 1024 - 4);
    WriteFile(longest, "key=1\n");
    WriteFile(tooLong, "key=1\n");
    EXPECT_EQ(VLIBFileRemoveKey(longest.c_str(), "key"), 1);
    // The only line was the key's, so the file ends empty.
    EXPECT_EQ(ReadFile(longest), "");
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileRemoveKey(tooLong.c_str(), "key"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ReadFile(tooLong), "key=1\n");
    EXPECT_FALSE(Exists(tooLong + ".tmp"));
}

// ---------------------------------------------------------------- line test

struct IsKeyCase {
    std::string name;
    std::string line;
    int result;
    // Compared with all its bytes, embedded NULs included.
    std::string after;  // the line's bytes after the call
};

void PrintTo(const IsKeyCase& c, std::ostream* os) { *os << c.name; }

class LineIsKeyTest : public ::testing::TestWithParam<IsKeyCase> {};

// The line is a mutable copy because the function writes into it.
TEST_P(LineIsKeyTest, TestsAndMarksTheKeyPart) {
    const IsKeyCase& c = GetParam();
    std::string line = c.line;
    EXPECT_EQ(VLIBILineIsKey(line.data(), "key"), c.result);
    EXPECT_EQ(line, c.after);
}

// Every leading '=' and the first '=' after the key become NUL, while later '=' stay. A line
// without '=' is left unchanged yet still matches, and blanks and quotes around the key part are
// allowed. The '=' is overwritten even when the key does not match, but a comment line is left
// alone.
const std::vector<IsKeyCase> kIsKeyCases = {
    {.name = "Plain",
     .line = "key=1=2\n",
     .result = 1,
     .after = "key\0"s
              "1=2\n"},
    {.name = "LeadingEquals",
     .line = "==key=1\n",
     .result = 1,
     .after = "\0\0key\0"s
              "1\n"},
    {.name = "Trimmed",
     .line = " \"key\"\t=1\n",
     .result = 1,
     .after = " \"key\"\t\0"s
              "1\n"},
    {.name = "NoEquals", .line = "key\r\n", .result = 1, .after = "key\r\n"},
    {.name = "OtherKey",
     .line = "keys=1\n",
     .result = 0,
     .after = "keys\0"s
              "1\n"},
    {.name = "Comment", .line = "#key=1\n", .result = 0, .after = "#key=1\n"},
    {.name = "OnlyEquals", .line = "==", .result = 0, .after = "\0\0"s},
};

INSTANTIATE_TEST_SUITE_P(Cases, LineIsKeyTest, ::testing::ValuesIn(kIsKeyCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// A null key returns 0 rather than -1, with ERR_BAD_PARAMETERS in the error slot.
TEST(LineIsKeyArgumentsTest, AbsentKeyIsRefused) {
    char line[] = "key=1";
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBILineIsKey(line, nullptr), 0);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
