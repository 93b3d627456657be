// The simulator runs inside the program it serves, so what it holds of the
// chip counts as that program's memory: a pass over a partition of a large
// chip must cost a bounded amount, not the partition's size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/fs.hpp"
#include "platform/sim/flash_state.hpp"
#include "sim/flash_tools.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace {

namespace flashsim = velq::platform::flashsim;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;

constexpr uint32_t kChipSize = 64u << 20;
constexpr uint32_t kBase = 0u - kChipSize;
constexpr uint32_t kBigSize = 32u << 20;
constexpr uint32_t kDirectory = kBase + kChipSize - 0x10000;
// What a pass may add to the process at its peak, far below the partition
// it walks: a few chunks, and the code the forked child runs (its pages are
// counted again when the child first touches them). Under AddressSanitizer
// its shadow of every page touched and its quarantine of freed chunks come
// on top, still far below the partition.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELQ_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VELQ_TEST_UNDER_ASAN)
constexpr long kBoundKiB = 16384;
#else
constexpr long kBoundKiB = 4096;
#endif

// A 64 MiB chip: one unlocked 32 MiB partition from the chip's start, half
// of it filled, and the directory in the last block.
flashsim::Config BigChip() {
    flashsim::Config c;
    c.board = "big";
    c.base = kBase;
    c.size = kChipSize;
    c.eraseSize = 0x10000;
    c.fisDevice = 1;
    c.windows = {{.index = 0, .start = kBase, .size = kBigSize, .name = "big"},
                 {.index = 1, .start = kDirectory, .size = 0x10000, .locked = true, .name = "FIS Directory"}};
    return c;
}

struct PassCase {
    const char* name;
    // Runs in the test before the measured call.
    std::function<void(const std::string& root)> prepare;
    // The measured call: 0 when it did what it should.
    std::function<int(const std::string& root)> call;
    // What the chip or the partition file must show afterwards.
    std::function<void(const std::string& root)> verify;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

std::string Big(const std::string& root) { return root + "/dev/mtd0"; }

std::string ChipBytes(const std::string& root, uint32_t address, uint32_t length) {
    std::string bytes;
    EXPECT_TRUE(velq::sim::flash::ReadChip(root, address, length, &bytes));
    return bytes;
}

int OpenAndClose(const char* device) {
    int fd = velq::platform::Open(device, O_RDONLY);
    return fd < 0 ? -1 : ::close(fd);
}

const PassCase kPasses[] = {
    {.name = "WholePartitionWrittenIsTakenOntoTheChip",
     .prepare =
         [](const std::string& root) {
             // NOR programming only clears bits: a writer erases first.
             ASSERT_EQ(VELQMTDErasePartition("/dev/mtd0"), 0);
             ASSERT_TRUE(velq::test::WriteHugeFile(Big(root), "head", kBigSize - 8, 'w', "tail"));
         },
     .call = [](const std::string&) { return OpenAndClose("/dev/mtd0"); },
     .verify =
         [](const std::string& root) {
             EXPECT_EQ(ChipBytes(root, kBase, 5), "headw");
             EXPECT_EQ(ChipBytes(root, kBase + (24u << 20), 4), "wwww");
             EXPECT_EQ(ChipBytes(root, kBase + kBigSize - 5, 5), "wtail");
         }},
    {.name = "EraseOfThePartition",
     .prepare = [](const std::string&) {},
     .call = [](const std::string&) { return VELQMTDErasePartition("/dev/mtd0"); },
     .verify =
         [](const std::string& root) {
             EXPECT_EQ(ChipBytes(root, kBase, 16), std::string(16, '\xFF'));
             EXPECT_EQ(ChipBytes(root, kBase + kBigSize - 16, 16), std::string(16, '\xFF'));
             EXPECT_EQ(ReadFile(Big(root)), std::string(kBigSize, '\xFF'));
         }},
    {.name = "LostPartitionFileIsRewrittenFromTheChip",
     .prepare = [](const std::string& root) { ASSERT_EQ(::unlink(Big(root).c_str()), 0); },
     .call = [](const std::string&) { return OpenAndClose("/dev/mtd1"); },
     .verify =
         [](const std::string& root) {
             std::string file = ReadFile(Big(root));
             ASSERT_EQ(file.size(), kBigSize);
             EXPECT_EQ(file, ChipBytes(root, kBase, kBigSize));
             EXPECT_EQ(file.substr(0, 9), "velq-sim ");
         }},
    {.name = "CheckOfTheWholeChip",
     .prepare = [](const std::string&) {},
     .call = [](const std::string& root) { return static_cast<int>(velq::sim::flash::Check(root).size()); },
     .verify =
         [](const std::string& root) {
             // The check reads what it must: a byte written past the
             // entry's data length is found.
             ASSERT_TRUE(velq::sim::flash::WriteChip(root, kBase + kBigSize - 1, "x", nullptr));
             auto problems = velq::sim::flash::Check(root);
             ASSERT_EQ(problems.size(), 1u);
             EXPECT_NE(problems[0].find("ends before the byte written at offset 0x01FFFFFF"), std::string::npos)
                 << problems[0];
         }},
};

class ChipPassMemoryTest : public testing::TestWithParam<PassCase> {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(velq::sim::flash::Create(root_, BigChip(), &error)) << error;
        ASSERT_TRUE(velq::sim::flash::Populate(root_, "test", &error)) << error;
    }
    TempDir dir_;
    std::string root_ = dir_.File("appliance");
    ScopedEnv env_{"VELQ_ROOT", root_};
};

TEST_P(ChipPassMemoryTest, StaysWithinABoundFarBelowThePartition) {
    const PassCase& pass = GetParam();
    pass.prepare(root_);
    auto growth = velq::test::MeasurePeakGrowth([&] { return pass.call(root_); });
    ASSERT_TRUE(growth);
    EXPECT_EQ(growth->result, 0);
    EXPECT_LT(growth->grownKiB, kBoundKiB);
    pass.verify(root_);
}

INSTANTIATE_TEST_SUITE_P(Flash, ChipPassMemoryTest, testing::ValuesIn(kPasses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
