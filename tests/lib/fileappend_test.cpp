/*
 * Tests appending one line to a file and emptying a file in a temporary directory. Each append
 * case optionally writes a starting file, stores a known code in the error cell, appends, and then
 * compares the whole file. Each failure is checked for its result and its stored code. The
 * full-disk case runs in a child process so that its size limit stays there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/file_faults.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"
#include "velq/file.h"

namespace {

using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;
using namespace std::string_literals;

// Stored before each call, so reading it back afterwards shows whether the call wrote the error
// cell.
constexpr unsigned int kUntouched = 0xBEEFu;

struct AppendCase {
    std::string name;
    std::string before = "";  // empty: no file
    std::string text;
    std::string after;
};

// Lets gtest show a failing parameter by its case name instead of its raw bytes.
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class AppendLineTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendLineTest, AddsTheTextAndANewline) {
    const AppendCase& c = GetParam();
    TempDir dir;
    std::string path = dir.File("f.log");
    if (!c.before.empty()) WriteFile(path, c.before);
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileAppendLine(path.c_str(), c.text.c_str()), 0);
    EXPECT_EQ(ReadFile(path), c.after);
    EXPECT_EQ(VLIBErrGet(), kUntouched) << "success never clears or sets the code";
}

// The s suffix keeps the embedded NUL bytes; a plain literal would end the std::string at the
// first one.
const std::vector<AppendCase> kAppendCases = {
    {.name = "CreatesMissingFile", .text = "first", .after = "first\n"},
    {.name = "AppendsAfterExistingLines", .before = "a\nb\n", .text = "c", .after = "a\nb\nc\n"},
    {.name = "EmptyTextIsAnEmptyLine", .before = "a\n", .text = "", .after = "a\n\n"},
    {.name = "PercentSignsAreNotFormats", .text = "50% %s %n", .after = "50% %s %n\n"},
    {.name = "ExistingTailWithoutNewlineIsKept", .before = "tail", .text = "x", .after = "tailx\n"},
    {.name = "BinaryContentIsKept", .before = "\0\xff\n"s, .text = "\xc3(", .after = "\0\xff\n\xc3(\n"s},
};

// Each case name becomes the test name suffix, so names must stay unique and be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Texts, AppendLineTest, ::testing::ValuesIn(kAppendCases),
                         [](const auto& info) { return info.param.name; });

TEST(AppendLineFailures, StoreTheirCodes) {
    TempDir dir;
    std::string path = dir.File("f.log");

    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileAppendLine(nullptr, "x"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileAppendLine(path.c_str(), nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    // The call with null text must not create the file.
    EXPECT_FALSE(Exists(path));

    std::string socket = dir.File("s");
    // A socket exists at this path but cannot be opened as a file.
    velq::test::MakeUnopenableFile(socket);
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileAppendLine(socket.c_str(), "x"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    VLIBErrSet(kUntouched);
    // Passing the directory itself must also fail at the open.
    EXPECT_EQ(VLIBFileAppendLine(dir.Path().c_str(), "x"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);

    // The text only reaches the file at the flush: a full disk shows there.
    WriteFile(path, "kept\n");
    // The five-byte limit equals the size of "kept\n", so writing "more\n" goes past it; the child
    // exits 0 only if both the result and the code match.
    EXPECT_EXIT(
        {
            velq::test::LimitFileSize(5);
            VLIBErrSet(kUntouched);
            int result = VLIBFileAppendLine(path.c_str(), "more");
            ::_exit(result == -1 && VLIBErrGet() == ERR_WRITE_FAILED ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The failed append leaves the earlier content unchanged.
    EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST(FileTruncate, EmptiesTheFile) {
    TempDir dir;
    std::string path = dir.File("f.log");
    WriteFile(path, std::string(20000, 'x'));
    ::chmod(path.c_str(), 0600);
    VLIBFileTruncate(path.c_str());
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_TRUE(Exists(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file is emptied, not replaced";
}

TEST(FileTruncate, NullOrUnopenablePathDoesNothing) {
    TempDir dir;
    VLIBFileTruncate(nullptr);
    std::string socket = dir.File("s");
    velq::test::MakeUnopenableFile(socket);
    VLIBFileTruncate(socket.c_str());
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    // The socket is still there after the attempted truncation.
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

}  // namespace
