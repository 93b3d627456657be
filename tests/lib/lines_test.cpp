/*
 * Checks the line-oriented functions of velq/file.h: VLIBILineMatch on one line, VLIBFileGetLine
 * copying a matching line into a buffer, VLIBFileSetLine replacing or deleting one,
 * VLIBFileAddLine inserting a line before or after one, and VLIBFileReplaceSubStr replacing every
 * occurrence of a substring. Tables give the content, key, flags, expected return, error code and
 * file bytes afterwards. Fixture tests cover bad arguments, unopenable files, temporaries that
 * cannot be created, write failures under a file-size limit, created files and path-length limits.
 * Each call is preceded by a sentinel in the error slot, so a case can check that no code was set.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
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

// Sentinel placed in the error slot before each call; a case that keeps it as its expected code
// asserts the call set none.
constexpr unsigned int kUntouched = 0xBEEFu;

// Lines a rewrite must copy byte for byte.
const std::string kOddBytes = "#target\r\n;target\nz\0\x01\xff\n  \t\nlong"s + std::string(20000, 'L') + "\n";

// ---------------------------------------------------------------- matching

struct MatchCase {
    std::string name;
    // May be null; a null line or key makes the match return 0.
    const char* line;
    const char* key;
    // OP_ flag bits; a negative value returns 0.
    int flags = 0;
    // 1 for a match, 0 otherwise.
    int result;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class LineMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LineMatchTest, Matches) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(VLIBILineMatch(c.line, c.key, c.flags), c.result);
}

// Without flags the key may appear anywhere in the line. OP_FIND_PREFIX anchors it at the start
// and OP_FIND_SUFFIX at the end, before an optional LF; prefix wins when both are set. A line
// starting with '#' or ';' never matches. OP_CASELESS also folds the non-ASCII letters in
// CaselessUnicode. An empty key matches any non-comment line, and unknown bits and OP_ADD_AFTER
// are ignored.
const std::vector<MatchCase> kMatchCases = {
    {.name = "AnywhereInside", .line = "sbin\n", .key = "bin", .result = 1},
    {.name = "AnywhereAtStart", .line = "bin:x\n", .key = "bin", .result = 1},
    {.name = "PrefixRefusesInside", .line = "sbin\n", .key = "bin", .flags = OP_FIND_PREFIX, .result = 0},
    {.name = "Prefix", .line = "bin:x\n", .key = "bin", .flags = OP_FIND_PREFIX, .result = 1},
    {.name = "SuffixBeforeLf", .line = "root:/bin/sh\n", .key = "/bin/sh", .flags = OP_FIND_SUFFIX, .result = 1},
    {.name = "SuffixWithoutLf", .line = "root:/bin/sh", .key = "/bin/sh", .flags = OP_FIND_SUFFIX, .result = 1},
    {.name = "SuffixRefusesInside", .line = "/bin/shx\n", .key = "/bin/sh", .flags = OP_FIND_SUFFIX, .result = 0},
    {.name = "SuffixLineShorterThanKey", .line = "sh\n", .key = "/bin/sh", .flags = OP_FIND_SUFFIX, .result = 0},
    {.name = "SuffixIgnoredWithPrefix",
     .line = "/bin/sh:x\n",
     .key = "/bin/sh",
     .flags = OP_FIND_PREFIX | OP_FIND_SUFFIX,
     .result = 1},
    {.name = "HashComment", .line = "#bin\n", .key = "bin", .result = 0},
    {.name = "SemicolonComment", .line = ";bin\n", .key = "bin", .result = 0},
    {.name = "CaseSensitive", .line = "ROOT:x\n", .key = "root:", .flags = OP_FIND_PREFIX, .result = 0},
    {.name = "Caseless", .line = "ROOT:x\n", .key = "root:", .flags = OP_CASELESS | OP_FIND_PREFIX, .result = 1},
    {.name = "CaselessUnicode",
     .line = "\xc3\xa4rger\n",
     .key = "\xc3\x84R",
     .flags = OP_CASELESS | OP_FIND_PREFIX,
     .result = 1},
    {.name = "NegativeFlags", .line = "bin\n", .key = "bin", .flags = -1, .result = 0},
    {.name = "AbsentLine", .line = nullptr, .key = "bin", .result = 0},
    {.name = "AbsentKey", .line = "bin\n", .key = nullptr, .result = 0},
    {.name = "EmptyKeyMatchesAnyLine", .line = "x\n", .key = "", .result = 1},
    {.name = "OtherBitsIgnored", .line = "bin:x\n", .key = "bin", .flags = 0x1000 | OP_ADD_AFTER, .result = 1},
};

// Instance names come straight from each row's name.
INSTANTIATE_TEST_SUITE_P(Cases, LineMatchTest, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- reading

struct GetLineCase {
    std::string name;
    std::string content;
    std::string key;
    int flags = 0;
    // Size passed to the call; the buffer has exactly this many bytes.
    int size = 64;
    // Line length without its LF, plus one for the NUL; 0 when no line matches, -1 on error.
    int result;
    std::string value = "";
    unsigned int code = kUntouched;
};

void PrintTo(const GetLineCase& c, std::ostream* os) { *os << c.name; }

class GetLineTest : public ::testing::TestWithParam<GetLineCase> {};

TEST_P(GetLineTest, ReadsTheLine) {
    const GetLineCase& c = GetParam();
    TempDir dir;
    std::string path = dir.File("lines");
    WriteFile(path, c.content);
    // Exactly size bytes of '@', so the all-zero check below covers the whole buffer.
    std::vector<char> buffer(static_cast<size_t>(c.size), '@');
    VLIBErrSet(kUntouched);

    EXPECT_EQ(VLIBFileGetLine(path.c_str(), c.key.c_str(), buffer.data(), c.size, c.flags), c.result);

    EXPECT_EQ(VLIBErrGet(), c.code);
    if (c.result > 0) {
        EXPECT_EQ(std::string(buffer.data()), c.value);
    }
    // On -1 every byte must be zero, not just the first, even when an earlier match had already
    // been copied.
    if (c.result == -1) {
        EXPECT_EQ(buffer, std::vector<char>(static_cast<size_t>(c.size), '\0')) << "the buffer is left cleared";
    }
}

// A comment line is never returned. The LF is dropped but a CR stays, so "a:b\r" gives 4 + 1 = 5.
// OP_FIND_LAST returns the last match. Size 1 fits only an empty line; one character needs 2. In
// LastTooLongClearsEarlierCopy, "a" fits but the last match needs 12 bytes, so the call fails and
// the buffer ends all zero.
const std::vector<GetLineCase> kGetLineCases = {
    {.name = "PrefixWholeLineWithoutLf",
     .content = "#root:x\nroot:x:0:0\nroot:y\n",
     .key = "root:",
     .flags = OP_FIND_PREFIX,
     .result = 11,
     .value = "root:x:0:0"},
    {.name = "LastMatch",
     .content = "#root:x\nroot:x:0:0\nroot:y\n",
     .key = "root:",
     .flags = OP_FIND_PREFIX | OP_FIND_LAST,
     .result = 7,
     .value = "root:y"},
    {.name = "CommentNeverReturned",
     .content = "#root:x\n",
     .key = "root:",
     .flags = OP_FIND_PREFIX,
     .result = 0,
     .code = ERR_KEY_NOT_FOUND},
    {.name = "CrStays", .content = "a:b\r\n", .key = "a:", .result = 5, .value = "a:b\r"},
    {.name = "SuffixOnLastLineWithoutLf",
     .content = "x\nroot:/bin/sh",
     .key = "/bin/sh",
     .flags = OP_FIND_SUFFIX,
     .result = 13,
     .value = "root:/bin/sh"},
    {.name = "SizeOneEmptyLine",
     .content = "x\n\n",
     .key = "",
     .flags = OP_FIND_LAST,
     .size = 1,
     .result = 1,
     .value = ""},
    {.name = "SizeOneOneCharacter", .content = "a\n", .key = "a", .size = 1, .result = -1, .code = ERR_BUF_TOO_SMALL},
    {.name = "LastTooLongClearsEarlierCopy",
     .content = "a\na0123456789\n",
     .key = "a",
     .flags = OP_FIND_LAST,
     .size = 8,
     .result = -1,
     .code = ERR_BUF_TOO_SMALL},
    {.name = "NoMatch", .content = "a\nb", .key = "c", .result = 0, .code = ERR_KEY_NOT_FOUND},
};

INSTANTIATE_TEST_SUITE_P(Cases, GetLineTest, ::testing::ValuesIn(kGetLineCases),
                         [](const auto& info) { return info.param.name; });

class LineFileTest : public ::testing::Test {
protected:
    std::string Path(const char* name = "lines") const { return dir_.File(name); }
    TempDir dir_;
};

// The 30000-byte line has no "key" and is skipped. "key" plus 20000 bytes is 20003, and the NUL
// makes 20004.
TEST_F(LineFileTest, GetLineReadsLongLines) {
    std::string longLine = "key" + std::string(20000, 'x');
    WriteFile(Path(), std::string(30000, 'y') + "\n" + longLine + "\n");
    std::vector<char> buffer(30000);
    EXPECT_EQ(VLIBFileGetLine(Path().c_str(), "key", buffer.data(), 30000, OP_FIND_PREFIX), 20004);
    EXPECT_EQ(std::string(buffer.data()), longLine);
}

// Unlike VLIBFileGetKeyValue, size 0 is refused here, as are a null path, key or buffer and
// negative flags; a missing file gives ERR_OPEN_FAILED.
TEST_F(LineFileTest, GetLineRefusesBadArguments) {
    const std::string path = Path();
    WriteFile(path, "a\n");
    char buffer[4];
    struct Call {
        const char* path;
        const char* key;
        char* buffer;
        int size;
        int flags;
    };
    for (const Call& call : {Call{nullptr, "a", buffer, 4, 0}, Call{path.c_str(), nullptr, buffer, 4, 0},
                             Call{path.c_str(), "a", nullptr, 4, 0}, Call{path.c_str(), "a", buffer, 0, 0},
                             Call{path.c_str(), "a", buffer, 4, -1}}) {
        VLIBErrSet(kUntouched);
        EXPECT_EQ(VLIBFileGetLine(call.path, call.key, call.buffer, call.size, call.flags), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileGetLine(Path("missing").c_str(), "a", buffer, 4, 0), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
}

// ---------------------------------------------------------------- rewriting

enum class Op { kSet, kAdd };

struct RewriteCase {
    std::string name;
    Op op;
    std::string before;
    // For add, null means the start of the file, or its end with OP_ADD_AFTER.
    const char* key;
    // For set, null deletes the matched line instead of replacing it.
    const char* line = "new";
    int flags = 0;
    // 1 on success, 0 when no line matched.
    int result = 1;
    std::string after;
    unsigned int code = kUntouched;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class LineRewriteTest : public ::testing::TestWithParam<RewriteCase> {};

// Lets one table drive both operations with the same arguments.
int RunOp(Op op, const std::string& path, const char* key, const char* line, int flags) {
    return op == Op::kSet ? VLIBFileSetLine(path.c_str(), key, line, flags)
                          : VLIBFileAddLine(path.c_str(), key, line, flags);
}

TEST_P(LineRewriteTest, RewritesTheFile) {
    const RewriteCase& c = GetParam();
    TempDir dir;
    std::string path = dir.File("lines");
    WriteFile(path, c.before);
    VLIBErrSet(kUntouched);

    EXPECT_EQ(RunOp(c.op, path, c.key, c.line, c.flags), c.result);

    EXPECT_EQ(VLIBErrGet(), c.code);
    EXPECT_EQ(ReadFile(path), c.after);
    // The temporary beside the target must be gone after the call, whether it matched or not.
    EXPECT_FALSE(Exists(path + ".tmp"));
}

// Set replaces the first match, or the last with OP_FIND_LAST, and a null line deletes it. The new
// line always ends in LF, even when it replaces "target\r\n" or an unterminated last line. Add
// inserts before the first match, after it with OP_ADD_AFTER, or before the last match with
// OP_FIND_LAST. With no key it inserts at the start or end, ending an unterminated last line
// first. No match returns 0 with ERR_KEY_NOT_FOUND and leaves the bytes as they were.
const std::vector<RewriteCase> kRewriteCases = {
    {.name = "SetReplacesFirst",
     .op = Op::kSet,
     .before = "a:1\nb:2\na:3\n",
     .key = "a:",
     .line = "a:9",
     .flags = OP_FIND_PREFIX,
     .after = "a:9\nb:2\na:3\n"},
    {.name = "SetReplacesLast",
     .op = Op::kSet,
     .before = "a:1\nb:2\na:3\n",
     .key = "a:",
     .line = "a:9",
     .flags = OP_FIND_PREFIX | OP_FIND_LAST,
     .after = "a:1\nb:2\na:9\n"},
    {.name = "SetDeletesFirst",
     .op = Op::kSet,
     .before = "a:1\nb:2\na:3\n",
     .key = "a:",
     .line = nullptr,
     .after = "b:2\na:3\n"},
    {.name = "SetDeletesLast",
     .op = Op::kSet,
     .before = "a:1\nb:2\na:3\n",
     .key = "a:",
     .line = nullptr,
     .flags = OP_FIND_LAST,
     .after = "a:1\nb:2\n"},
    {.name = "SetNoMatch",
     .op = Op::kSet,
     .before = "a\nb",
     .key = "c",
     .result = 0,
     .after = "a\nb",
     .code = ERR_KEY_NOT_FOUND},
    {.name = "SetCopiesOddBytes",
     .op = Op::kSet,
     .before = kOddBytes + "target\r\nlast",
     .key = "target",
     .after = kOddBytes + "new\nlast"},
    {.name = "SetReplacesUnterminatedLast", .op = Op::kSet, .before = "a\nb", .key = "b", .after = "a\nnew\n"},
    {.name = "SetDeletesUnterminatedLast",
     .op = Op::kSet,
     .before = "a\nb",
     .key = "b",
     .line = nullptr,
     .after = "a\n"},
    {.name = "SetCaseless",
     .op = Op::kSet,
     .before = "Admin:x\n",
     .key = "ADMIN:",
     .flags = OP_CASELESS | OP_FIND_PREFIX,
     .after = "new\n"},
    {.name = "AddFirstWithoutKey", .op = Op::kAdd, .before = "a\nb\n", .key = nullptr, .after = "new\na\nb\n"},
    {.name = "AddLastWithoutKey",
     .op = Op::kAdd,
     .before = "a\nb\n",
     .key = nullptr,
     .flags = OP_ADD_AFTER,
     .after = "a\nb\nnew\n"},
    {.name = "AddLastEndsUnterminatedLine",
     .op = Op::kAdd,
     .before = "a\nb",
     .key = nullptr,
     .flags = OP_ADD_AFTER,
     .after = "a\nb\nnew\n"},
    {.name = "AddBeforeThird", .op = Op::kAdd, .before = "a\nb\nc\nd\n", .key = "c", .after = "a\nb\nnew\nc\nd\n"},
    {.name = "AddAfterThird",
     .op = Op::kAdd,
     .before = "a\nb\nc\nd\n",
     .key = "c",
     .flags = OP_ADD_AFTER,
     .after = "a\nb\nc\nnew\nd\n"},
    {.name = "AddAfterUnterminatedLast",
     .op = Op::kAdd,
     .before = "a\nb\nc",
     .key = "c",
     .flags = OP_ADD_AFTER,
     .after = "a\nb\nc\nnew\n"},
    {.name = "AddBeforeLastMatch",
     .op = Op::kAdd,
     .before = "x1\nx2\n",
     .key = "x",
     .flags = OP_FIND_LAST,
     .after = "x1\nnew\nx2\n"},
    {.name = "AddNoMatch",
     .op = Op::kAdd,
     .before = "a\nb",
     .key = "c",
     .result = 0,
     .after = "a\nb",
     .code = ERR_KEY_NOT_FOUND},
    {.name = "AddToEmptyFile", .op = Op::kAdd, .before = "", .key = nullptr, .after = "new\n"},
    {.name = "AddAfterToEmptyFile",
     .op = Op::kAdd,
     .before = "",
     .key = nullptr,
     .flags = OP_ADD_AFTER,
     .after = "new\n"},
    {.name = "AddCopiesOddBytes",
     .op = Op::kAdd,
     .before = kOddBytes + "target\nlast",
     .key = "target",
     .after = kOddBytes + "new\ntarget\nlast"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LineRewriteTest, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return info.param.name; });

// A missing file is created under the umask, 0640 with 027, and the call returns 1 even though key
// "k" matched nothing. Set with a null line creates the file empty.
TEST_F(LineFileTest, MissingFileIsCreated) {
    velq::test::ScopedUmask umask(027);
    EXPECT_EQ(VLIBFileSetLine(Path("a").c_str(), "k", "line", 0), 1);
    EXPECT_EQ(ReadFile(Path("a")), "line\n");
    EXPECT_EQ(velq::test::FileMode(Path("a")), 0640u);
    EXPECT_EQ(VLIBFileSetLine(Path("b").c_str(), "k", nullptr, 0), 1);
    EXPECT_TRUE(Exists(Path("b")));
    EXPECT_EQ(ReadFile(Path("b")), "");
    EXPECT_EQ(VLIBFileAddLine(Path("c").c_str(), "k", "line", 0), 1);
    EXPECT_EQ(ReadFile(Path("c")), "line\n");
}

TEST_F(LineFileTest, RewriteRefusesBadArgumentsAndDirectories) {
    const std::string path = Path();
    // 8188 bytes; ".tmp" and the NUL make 8193, one more than the temporary-name limit.
    std::string longPath = dir_.Path() + "/" + std::string(8192 - 4 - dir_.Path().size() - 1, 'p');
    ASSERT_EQ(longPath.size() + 5, 8193u);
    for (Op op : {Op::kSet, Op::kAdd}) {
        struct Call {
            const char* path;
            const char* key;
            const char* line;
            int flags;
        };
        std::vector<Call> calls = {{nullptr, "k", "l", 0},
                                   {path.c_str(), "k", "l", -1},
                                   {dir_.Path().c_str(), "k", "l", 0},
                                   {longPath.c_str(), "k", "l", 0}};
        // Set needs a key and add needs a line, while the other may be null, so each operation
        // gets its own missing-argument call.
        calls.push_back(op == Op::kSet ? Call{path.c_str(), nullptr, "l", 0} : Call{path.c_str(), "k", nullptr, 0});
        for (const Call& call : calls) {
            VLIBErrSet(kUntouched);
            EXPECT_EQ(op == Op::kSet ? VLIBFileSetLine(call.path, call.key, call.line, call.flags)
                                     : VLIBFileAddLine(call.path, call.key, call.line, call.flags),
                      -1);
            EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
        }
    }
    // No refused call may create the target.
    EXPECT_FALSE(Exists(path));
}

TEST_F(LineFileTest, RewriteNeverTouchesAFileItCannotOpen) {
    // MakeUnopenableFile leaves a socket. Set, add in both directions and substring replacement
    // must fail with ERR_OPEN_FAILED, leaving the socket and no temporary; add is called with a
    // null key.
    velq::test::MakeUnopenableFile(Path());
    for (Op op : {Op::kSet, Op::kAdd}) {
        for (int flags : {0, OP_ADD_AFTER}) {
            VLIBErrSet(kUntouched);
            EXPECT_EQ(RunOp(op, Path(), op == Op::kSet ? "k" : nullptr, "l", flags), -1);
            EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
        }
    }
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileReplaceSubStr(Path().c_str(), "a", "b"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    struct stat st {};
    ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(Exists(Path() + ".tmp"));
}

TEST_F(LineFileTest, TemporaryThatCannotBeCreated) {
    WriteFile(Path(), "a\nb\n");
    // A directory at "<path>.tmp" makes set, add and substring replacement fail with
    // ERR_OPEN_FAILED; the file keeps its bytes and the directory stays.
    ASSERT_EQ(::mkdir((Path() + ".tmp").c_str(), 0755), 0);
    for (Op op : {Op::kSet, Op::kAdd}) {
        VLIBErrSet(kUntouched);
        EXPECT_EQ(RunOp(op, Path(), "b", "n", 0), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    }
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileReplaceSubStr(Path().c_str(), "a", "b"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(ReadFile(Path()), "a\nb\n");
    EXPECT_TRUE(velq::test::IsDirectoryPath(Path() + ".tmp"));
}

// Past a file-size limit writes fail. Set and add keep their temporary,
// the substring replacement removes it; the file stays as it was. A failed
// write while copying leaves no code in the set operation.
TEST_F(LineFileTest, WriteFailures) {
    struct Case {
        std::string name;
        std::string before;
        int (*call)(const char* path);
        unsigned int code;
        bool temporaryKept;
    };
    // Over 10000 bytes, far past the 2-byte limit set in the child.
    const std::string big = std::string(10000, 'a') + "\nb\n";
    // With the big file, set returns -1 but leaves the sentinel; with the small file the failure
    // comes with ERR_WRITE_FAILED. Replace is the only case whose temporary is gone afterwards.
    const std::vector<Case> cases = {
        {"SetCopy", big, [](const char* p) { return VLIBFileSetLine(p, "b", "n", 0); }, kUntouched, true},
        {"SetFlush", "a\nb\n", [](const char* p) { return VLIBFileSetLine(p, "b", "n", 0); }, ERR_WRITE_FAILED, true},
        {"Add", big, [](const char* p) { return VLIBFileAddLine(p, "b", "n", 0); }, ERR_WRITE_FAILED, true},
        {"Replace", big, [](const char* p) { return VLIBFileReplaceSubStr(p, "b", "c"); }, ERR_WRITE_FAILED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path(), c.before);
        ::unlink((Path() + ".tmp").c_str());
        // The child process takes the size limit and reports through its exit code; std::_Exit
        // ends it without running cleanup.
        EXPECT_EXIT(
            {
                velq::test::LimitFileSize(2);
                VLIBErrSet(kUntouched);
                int result = c.call(Path().c_str());
                std::_Exit(result == -1 && VLIBErrGet() == c.code ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(ReadFile(Path()), c.before);
        EXPECT_EQ(Exists(Path() + ".tmp"), c.temporaryKept);
    }
}

TEST_F(LineFileTest, DefaultfsKeyIsTraced) {
    // VELQ_ROOT re-roots "/etc/fstab" into the temporary directory. A key that merely contains
    // "defaultfs" is logged with its line. The later call, whose key "new" lacks it, deletes that
    // line without a log entry, and the file ends empty.
    velq::test::ScopedEnv root("VELQ_ROOT", dir_.Path());
    ASSERT_EQ(::mkdir(dir_.File("etc").c_str(), 0755), 0);
    ASSERT_EQ(VLIBFileSetLine("/etc/fstab", "xdefaultfsy", "new", 0), 1);
    ASSERT_EQ(VLIBFileSetLine("/etc/fstab", "new", nullptr, 0), 1);
    EXPECT_EQ(ReadFile(dir_.File("etc/fstab")), "");
    std::string log = ReadFile(dir_.File("var/log/messages"));
    EXPECT_NE(log.find("szKey=xdefaultfsy, szLine=new\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("szKey=new"), std::string::npos) << log;
}

// ---------------------------------------------------------------- substrings

struct ReplaceCase {
    std::string name;
    std::string before;
    std::string oldText;
    std::string newText;
    int result;
    std::string after;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceSubStrTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceSubStrTest, ReplacesEveryOccurrence) {
    const ReplaceCase& c = GetParam();
    // Umask 022 with mode 0600, and a new inode expected even when nothing is replaced.
    velq::test::ScopedUmask umask(022);
    TempDir dir;
    std::string path = dir.File("f");
    WriteFile(path, c.before);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    EXPECT_EQ(VLIBFileReplaceSubStr(path.c_str(), c.oldText.c_str(), c.newText.c_str()), c.result);

    EXPECT_EQ(ReadFile(path), c.after);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten even without a replacement";
    EXPECT_EQ(after.st_mode & 07777, 0600u) << "the rewrite keeps the file's mode";
    EXPECT_FALSE(Exists(path + ".tmp"));
}

// Matches are replaced left to right without overlap, so "aaa" with "aa" gives "ba" and a count of
// 1. Comment lines are not spared, NUL bytes do not stop the scan, and an empty replacement
// deletes the match. The 20000-byte line holds 20000 / 4 = 5000 matches; the result is the number
// of replacements.
const std::vector<ReplaceCase> kReplaceCases = {
    {.name = "NoOverlap", .before = "aaa\n", .oldText = "aa", .newText = "b", .result = 1, .after = "ba\n"},
    {.name = "EveryLine",
     .before = "a a\n#a\nb",
     .oldText = "a",
     .newText = "xyz",
     .result = 3,
     .after = "xyz xyz\n#xyz\nb"},
    {.name = "CaseSensitive", .before = "AA aa\n", .oldText = "aa", .newText = "", .result = 1, .after = "AA \n"},
    {.name = "None", .before = "abc\n", .oldText = "x", .newText = "y", .result = 0, .after = "abc\n"},
    {.name = "PastNulBytes", .before = "x\0x\n"s, .oldText = "x", .newText = "y", .result = 2, .after = "y\0y\n"s},
    {.name = "LongLine",
     .before = std::string(20000, 'a') + "\n",
     .oldText = "aaaa",
     .newText = "b",
     .result = 5000,
     .after = std::string(5000, 'b') + "\n"},
    {.name = "OddBytesKept",
     .before = kOddBytes + "tail",
     .oldText = "tail",
     .newText = "end",
     .result = 1,
     .after = kOddBytes + "end"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceSubStrTest, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return info.param.name; });

// An empty old text is refused like a null one. A missing file gives ERR_OPEN_FAILED without
// leaving a temporary.
TEST_F(LineFileTest, ReplaceRefusesBadArguments) {
    const std::string path = Path();
    WriteFile(path, "a\n");
    for (const auto& [file, oldText, newText] :
         std::vector<std::tuple<const char*, const char*, const char*>>{{nullptr, "a", "b"},
                                                                        {path.c_str(), nullptr, "b"},
                                                                        {path.c_str(), "a", nullptr},
                                                                        {path.c_str(), "", "b"}}) {
        VLIBErrSet(kUntouched);
        EXPECT_EQ(VLIBFileReplaceSubStr(file, oldText, newText), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileReplaceSubStr(Path("missing").c_str(), "a", "b"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_FALSE(Exists(Path("missing.tmp")));
}

// "<path>.tmp" must fit 256 bytes with its NUL.
TEST_F(LineFileTest, ReplaceRefusesAPathTooLongForTheTemporaryName) {
    // 256 - 5 = 251 bytes, plus ".tmp" and the NUL, is exactly 256. 252 would need 257 and is
    // refused with the file untouched; this limit is far below remove's 1024.
    std::string longest = velq::test::PathOfLength(dir_.Path(), 256 - 5);
    std::string tooLong = velq::test::PathOfLength(dir_.Path(), 256 - 4);
    WriteFile(longest, "a\n");
    WriteFile(tooLong, "a\n");
    EXPECT_EQ(VLIBFileReplaceSubStr(longest.c_str(), "a", "b"), 1);
    EXPECT_EQ(ReadFile(longest), "b\n");
    VLIBErrSet(kUntouched);
    EXPECT_EQ(VLIBFileReplaceSubStr(tooLong.c_str(), "a", "b"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ReadFile(tooLong), "a\n");
}

}  // namespace
