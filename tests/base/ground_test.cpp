// The ground toolkit's pieces that the library, the system functions and the
// updater took over from their own copies: the atoi-style number, full
// writes through a given write call, full positioned reads, and the C
// boundary's out-of-memory barrier.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/full_io.hpp"
#include "base/text.hpp"
#include "lib/c_boundary.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"

namespace {

// The name becomes the test's suffix through the naming lambda at the end of the instantiation,
// and text is the input under test.
struct NumberCase {
    const char* name;
    std::string text;
};

// The readers this replaced were strtol in base 10 held at the int bounds.
int StrtolClamped(const std::string& text) {
    // On overflow strtol saturates at the long bounds, and the two tests below then hold the
    // result to int. Both "2147483648" and "99999999999999999999999" therefore expect INT_MAX.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

class AtoiStyle : public testing::TestWithParam<NumberCase> {};

// The text is printed in brackets on failure, so that empty and blank inputs stay visible.
TEST_P(AtoiStyle, ReadsAsStrtolHeldAtTheIntBounds) {
    const std::string& text = GetParam().text;
    EXPECT_EQ(velq::base::ParseSaturatedOrZero<int>(text), StrtolClamped(text)) << "[" << text << "]";
}

// The expected values all come from the strtol reference. For example, "0x10" stops at the 'x' and
// expects 0, and "- 5" has no digit next to its sign and also expects 0.
INSTANTIATE_TEST_SUITE_P(Texts, AtoiStyle,
                         testing::ValuesIn(std::vector<NumberCase>{
                             {"Plain", "1500"},
                             {"Empty", ""},
                             {"NoDigits", "abc"},
                             {"TrailingJunk", "42abc"},
                             {"LeadingBlanks", " \t\n\v\f\r17"},
                             {"BlankAfterSign", "- 5"},
                             {"Negative", "-300"},
                             {"PlusSign", "+8"},
                             {"SignAlone", "-"},
                             {"IntMax", "2147483647"},
                             {"PastIntMax", "2147483648"},
                             {"FarPastIntMax", "99999999999999999999999"},
                             {"IntMin", "-2147483648"},
                             {"PastIntMin", "-2147483649"},
                             {"FarPastIntMin", "-99999999999999999999999"},
                             {"LeadingZeros", "000123"},
                             {"HexIsNotRead", "0x10"},
                         }),
                         [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// A device that takes at most three bytes a call, and is interrupted once.
std::string gTaken;
// Reset by each test that uses ThreeAtATime. It selects which call fails.
int gCalls = 0;
ssize_t ThreeAtATime(int, const void* data, size_t size) {
    // Only the second call fails with EINTR and takes nothing, so WriteFull must retry an
    // interrupted call rather than give up.
    if (gCalls++ == 1) {
        errno = EINTR;
        return -1;
    }
    // At most three bytes per call: the 15 bytes of "partition table" need five successful calls
    // plus the interrupted one.
    size_t n = size < 3 ? size : 3;
    gTaken.append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
}
// Reports success with no bytes taken. WriteFull is expected to return false instead of looping
// forever.
ssize_t TakesNothing(int, const void*, size_t) { return 0; }

TEST(WriteFull, AGivenWriteCallIsRepeatedUntilAllBytesAreTaken) {
    gTaken.clear();
    gCalls = 0;
    const std::string text = "partition table";
    // The fake write call ignores the descriptor, so -1 is never used.
    EXPECT_TRUE(velq::base::WriteFull(-1, text.data(), text.size(), ThreeAtATime));
    EXPECT_EQ(gTaken, text);
}

TEST(WriteFull, AWriteThatTakesNothingFails) { EXPECT_FALSE(velq::base::WriteFull(-1, "x", 1, TakesNothing)); }

// The file holds "0123456789" and the position is set to 2. Reading 8 at offset 7 returns only the
// 3 bytes left. The position still being 2 afterwards shows that the reads are positioned. The
// descriptor is closed before the last read, which must return -1.
TEST(PreadFull, ReadsAtTheOffsetShortAtTheEndAndLeavesThePosition) {
    velq::test::TempDir dir;
    std::string path = dir.Path() + "/f";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(velq::base::WriteFull(fd, "0123456789", 10));
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    char buffer[8] = {};
    EXPECT_EQ(velq::base::PreadFull(fd, buffer, 4, 3), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(velq::base::PreadFull(fd, buffer, 8, 7), 3);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
    ::close(fd);
    EXPECT_EQ(velq::base::PreadFull(fd, buffer, 1, 0), -1);
}

// Covers all three forms: a throwing body yields the given failure value, the pointer form yields
// nullptr, and the void form yields nothing. Each sets ERR_OUT_OF_MEMORY, and std::length_error
// counts as out of memory as well.
TEST(CatchOutOfMemory, AFailedAllocationIsTheFailureResultWithTheOutOfMemoryCode) {
    VLIBErrSet(0);
    EXPECT_EQ(velq::CatchOutOfMemory(-1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OUT_OF_MEMORY);

    VLIBErrSet(0);
    const char* none =
        velq::CatchOutOfMemory<const char*>(nullptr, []() -> const char* { throw std::length_error("x"); });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_OUT_OF_MEMORY);

    VLIBErrSet(0);
    velq::CatchOutOfMemory([] { throw std::bad_alloc(); });
    EXPECT_EQ(VLIBErrGet(), ERR_OUT_OF_MEMORY);
}

TEST(CatchOutOfMemory, ABodyThatSucceedsKeepsItsResultAndTheErrorCell) {
    VLIBErrSet(ERR_KEY_NOT_FOUND);
    EXPECT_EQ(velq::CatchOutOfMemory(-1, [] { return 7; }), 7);
    EXPECT_EQ(velq::CatchOutOfMemory(0, [] { return true; }), 1);
    EXPECT_EQ(VLIBErrGet(), ERR_KEY_NOT_FOUND);
}

}  // namespace
