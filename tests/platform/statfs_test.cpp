/*
 * Checks Statfs and Statfs64 under a simulation root that holds a free-space table in sim/statfs.
 * Each line names a path and either a byte count or errno: followed by a name or number. A listed
 * path gets that available space or fails with that errno. Any other path, a malformed or
 * overflowing line, or an absent file falls through to the host's statfs. Both calls run for every
 * case, and where the table answers, the 64-bit and plain forms must agree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace velq::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

constexpr long long kHost = -1;  // the host's own answer

struct StatfsCase {
    std::string name;
    std::string state;  // <root>/sim/statfs; empty: no file
    std::string path = "/writeable";
    // Holds one of three outcomes: kHost, a negative errno to fail with, or the bytes that f_bsize
    // times f_bavail must give.
    long long available;  // bytes, kHost, or -errno
};

void PrintTo(const StatfsCase& c, std::ostream* os) { *os << c.name; }

class SimulatedStatfsTest : public ::testing::TestWithParam<StatfsCase> {};

TEST_P(SimulatedStatfsTest, AnswersListedPathsOnly) {
    const StatfsCase& c = GetParam();
    TempDir dir;
    ScopedEnv root("VELQ_ROOT", dir.Path());
    ::mkdir(dir.File("writeable").c_str(), 0755);
    ::mkdir(dir.File("sim").c_str(), 0755);
    // An empty state leaves no file at all, so no case reaches an empty table file.
    if (!c.state.empty()) WriteFile(dir.File("sim/statfs"), c.state);

    struct statfs64 st64 {};
    struct statfs st {};
    errno = 0;
    int result = Statfs64(c.path.c_str(), &st64);
    int result32 = Statfs(c.path.c_str(), &st);
    // Only f_type and f_bsize are compared with a direct statfs64 of the folder, since free space
    // can change between the two calls.
    if (c.available == kHost) {
        ASSERT_EQ(result, 0);
        struct statfs64 host {};
        ASSERT_EQ(::statfs64(dir.File("writeable").c_str(), &host), 0);
        EXPECT_EQ(st64.f_type, host.f_type);
        EXPECT_EQ(st64.f_bsize, host.f_bsize);
    } else if (c.available < 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(result32, -1);
        EXPECT_EQ(errno, -c.available);
    } else {
        ASSERT_EQ(result, 0);
        ASSERT_EQ(result32, 0);
        EXPECT_EQ(static_cast<long long>(st64.f_bsize) * static_cast<long long>(st64.f_bavail), c.available);
        EXPECT_EQ(static_cast<long long>(st.f_bsize) * static_cast<long long>(st.f_bavail), c.available);
        // The simulated total must never be below what is available.
        EXPECT_GE(st64.f_blocks, st64.f_bavail);
    }
}

// Paths are matched after normalising, so "/writeable/./" in the table and "//writeable/" in the
// call both match /writeable. The first valid line for a path decides the answer. Malformed lines
// are skipped: a missing value, -4, 12x, a relative path, 2^64, errno:nope and lines with NUL
// bytes. errno:2 reads as ENOENT.
const std::vector<StatfsCase> kStatfsCases = {
    {.name = "NoStateFile", .state = "", .available = kHost},
    {.name = "Listed", .state = "/writeable 2097152\n", .available = 2097152},
    {.name = "ListedWithCommentsAndBlanks",
     .state = "# free space\n\n  /writeable \t 1572864  # 1.5 MiB\n",
     .available = 1572864},
    {.name = "SpellingOfThePathDoesNotMatter", .state = "/writeable/./ 7\n", .path = "//writeable/", .available = 7},
    {.name = "OtherPathGetsTheHost", .state = "/volume1 1\n", .available = kHost},
    {.name = "FirstLineForThePathDecides", .state = "/writeable 5\n/writeable 6\n", .available = 5},
    {.name = "MalformedLinesAreSkipped",
     .state = "/writeable\n/writeable -4\n/writeable 12x\nwriteable 1\n/writeable 9\n",
     .available = 9},
    {.name = "OverflowingValueIsSkipped", .state = "/writeable 18446744073709551616\n", .available = kHost},
    {.name = "NamedError", .state = "/writeable errno:EIO\n", .available = -EIO},
    {.name = "NumberedError", .state = "/writeable errno:2\n", .available = -ENOENT},
    {.name = "BadErrorIsSkipped", .state = "/writeable errno:nope\n", .available = kHost},
    {.name = "BinaryGarbage", .state = std::string("\0\xff/writeable\0 3\n", 16), .available = kHost},
};

INSTANTIATE_TEST_SUITE_P(States, SimulatedStatfsTest, ::testing::ValuesIn(kStatfsCases),
                         [](const auto& info) { return info.param.name; });

// Without a root, a host folder is answered by the host; a block size above 1 shows that real data
// came back.
TEST(SimulatedStatfs, HostPathsOutsideARootAreNotSimulated) {
    TempDir dir;
    ScopedEnv root("VELQ_ROOT", "");
    struct statfs64 st {};
    EXPECT_EQ(Statfs64(dir.Path().c_str(), &st), 0);
    EXPECT_GT(st.f_bsize, 1);
}

}  // namespace
}  // namespace velq::platform
