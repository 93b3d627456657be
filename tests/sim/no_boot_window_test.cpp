// The no-boot windows of velq-sim timing, on run logs written by hand: when
// the kernel's and the ramdisk's old content is gone and when the boot
// loader can find their new one, the directory's rewrites, and the share of
// the board time a power cut would leave a board that cannot boot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/run_log.hpp"
#include "sim/flash_tools.hpp"
#include "sim/timing_report.hpp"

namespace {

namespace fs = velq::platform::flashsim;
namespace timing = velq::sim::timing;
using Kind = fs::runlog::Kind;

// The standard board: zImage (mtd1) 0xFF840000 + 0x100000, rd.gz (mtd2)
// right after it from 0xFF940000, the directory (mtd7) at 0xFFFF0000.
constexpr uint32_t kKernel = 0xFF840000;
constexpr uint32_t kKernelEnd = 0xFF940000;

struct Op {
    Kind kind;
    int device;
    uint32_t start;
    uint32_t length;
    uint64_t micros;
    const char* name;
    uint32_t oldStart = 0, oldSize = 0;
};

struct WindowCase {
    const char* name;
    std::vector<Op> ops;
    // The kernel's window on the device clock, and the operations that open
    // and close it; the ramdisk's only whether touched.
    uint64_t kernelFrom, kernelTo;
    size_t kernelFirst, kernelLast;
    bool ramdiskTouched;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

timing::Report Analyse(const std::vector<Op>& ops) {
    timing::RunLog log;
    for (const Op& op : ops) {
        log.operations.push_back({.kind = op.kind,
                                  .device = op.device,
                                  .start = op.start,
                                  .length = op.length,
                                  .micros = op.micros,
                                  .name = op.name,
                                  .oldStart = op.oldStart,
                                  .oldSize = op.oldSize});
    }
    return timing::Analyse(log, *velq::sim::flash::BoardLayout("standard"));
}

class NoBootWindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(NoBootWindowTest, OpensAtItsOldFlashAndClosesAtItsNewImage) {
    const WindowCase& c = GetParam();
    auto report = Analyse(c.ops);
    ASSERT_EQ(report.noBoot.size(), 2u);
    const auto& kernel = report.noBoot[0];
    ASSERT_TRUE(kernel.touched);
    EXPECT_EQ(kernel.from, c.kernelFrom);
    EXPECT_EQ(kernel.to, c.kernelTo);
    EXPECT_EQ(kernel.firstOp, c.kernelFirst);
    EXPECT_EQ(kernel.lastOp, c.kernelLast);
    EXPECT_EQ(report.noBoot[1].touched, c.ramdiskTouched);
}

const WindowCase kWindows[] = {
    // The ramdisk's flash begins where the kernel's ends: writing it does
    // not touch the kernel.
    {.name = "AWriteAtTheKernelsOldEndIsNotTheKernels",
     .ops = {{Kind::Erase, 2, kKernelEnd, 0x10000, 10, "rd.gz"},
             {Kind::Program, 2, kKernelEnd, 0x100, 20, "rd.gz"},
             {Kind::Erase, 1, kKernel, 0x10000, 100, "zImage"},
             {Kind::Program, 1, kKernel, 0x100, 1000, "zImage"}},
     .kernelFrom = 30,
     .kernelTo = 1130,
     .kernelFirst = 2,
     .kernelLast = 3,
     .ramdiskTouched = true},
    // The last byte of the kernel's old flash is the kernel's.
    {.name = "AWriteOverTheKernelsLastByteOpensIt",
     .ops = {{Kind::Program, 2, kKernelEnd - 1, 0x100, 10, "rd.gz"},
             {Kind::Erase, 1, kKernel, 0x10000, 100, "zImage"},
             {Kind::Program, 1, kKernel, 0x100, 1000, "zImage"}},
     .kernelFrom = 0,
     .kernelTo = 1110,
     .kernelFirst = 0,
     .kernelLast = 2,
     .ramdiskTouched = true},
    // Grown by a block: the kernel's new image is found once its entry
    // names the new size; the reads of the verify come between.
    {.name = "AMovedKernelClosesWithItsEntry",
     .ops = {{Kind::Geometry, 1, kKernel, 0x110000, 0, "zImage", kKernel, 0x100000},
             {Kind::Erase, 1, kKernel, 0x110000, 100, "zImage"},
             {Kind::Program, 1, kKernel, 0x100, 1000, "zImage"},
             {Kind::Read, 1, kKernel, 0x100, 5, "zImage"},
             {Kind::Entry, 7, 0xFFFF0000, 0x10000, 10000, "FIS Directory"}},
     .kernelFrom = 0,
     .kernelTo = 11105,
     .kernelFirst = 1,
     .kernelLast = 4,
     .ramdiskTouched = true},
    // At its old place and size its old entry already finds the new image.
    {.name = "AKernelInPlaceClosesWithItsWrite",
     .ops = {{Kind::Geometry, 1, kKernel, 0x100000, 0, "zImage", kKernel, 0x100000},
             {Kind::Erase, 1, kKernel, 0x100000, 100, "zImage"},
             {Kind::Program, 1, kKernel, 0x100, 1000, "zImage"},
             {Kind::Read, 1, kKernel, 0x100, 5, "zImage"},
             {Kind::Entry, 7, 0xFFFF0000, 0x10000, 10000, "FIS Directory"}},
     .kernelFrom = 0,
     .kernelTo = 1100,
     .kernelFirst = 1,
     .kernelLast = 2,
     .ramdiskTouched = false},
    // Erased and never written again: without content to the run's end.
    {.name = "AnErasedKernelStaysOpen",
     .ops = {{Kind::Erase, 1, kKernel, 0x10000, 100, "zImage"}, {Kind::Read, 3, 0xFFB40000, 0x100, 7, "AllLib.tgz"}},
     .kernelFrom = 0,
     .kernelTo = 107,
     .kernelFirst = 0,
     .kernelLast = 2,
     .ramdiskTouched = false},
};
INSTANTIATE_TEST_SUITE_P(Timing, NoBootWindowTest, testing::ValuesIn(kWindows),
                         [](const auto& info) { return std::string(info.param.name); });

// Every directory rewrite is a window of its own from the erase after its
// read; the exposure is the union of all windows, counted once where they
// overlap.
TEST(ExposureTest, IsTheUnionOfTheWindowsAndTheDirectoryRewrites) {
    auto layout = *velq::sim::flash::BoardLayout("standard");
    const uint64_t read = 13108;  // the directory block read at 5 MB/s
    auto report = Analyse({{Kind::Read, 1, kKernel, 0x100, 1000, "zImage"},
                           {Kind::Erase, 1, kKernel, 0x10000, 700000, "zImage"},
                           {Kind::Program, 1, kKernel, 0x100, 3000, "zImage"},
                           {Kind::Entry, 7, 0xFFFF0000, 0x10000, 750000, "FIS Directory"},
                           {Kind::Read, 3, 0xFFB40000, 0x100, 2000, "AllLib.tgz"},
                           {Kind::Entry, 7, 0xFFFF0000, 0x10000, 750000, "FIS Directory"},
                           {Kind::Read, 3, 0xFFB40000, 0x100, 4000, "AllLib.tgz"}});
    ASSERT_EQ(layout.readRate, 5000000u);
    ASSERT_EQ(report.directoryRewrites.size(), 2u);
    EXPECT_EQ(report.directoryRewrites[0].from, 704000 + read);
    EXPECT_EQ(report.directoryRewrites[1].from, 1456000 + read);
    EXPECT_EQ(report.totalMicros, 2210000u);
    // The kernel in place: 703000 µs; the first rewrite after it, the second
    // apart from it.
    EXPECT_EQ(report.exposedMicros, 703000 + (750000 - read) + (750000 - read));
    EXPECT_TRUE(timing::ExposureText(report).starts_with("98.5% of the board time (2.2 s of 2.2 s)"))
        << timing::ExposureText(report);
}

// The directory partition erased and written whole (the junior board's
// repair): no image can be found in between; on an M-Systems disk the
// partition of that name holds no table.
TEST(ExposureTest, AWholeDirectoryRewriteIsAWindowOnNorOnly) {
    const std::vector<Op> ops = {{Kind::Erase, 7, 0xFFFF0000, 0x10000, 700000, "FIS Directory"},
                                 {Kind::Program, 7, 0xFFFF0000, 0x600, 300, "FIS Directory"},
                                 {Kind::Read, 3, 0xFFB40000, 0x100, 99700, "AllLib.tgz"}};
    auto report = Analyse(ops);
    ASSERT_EQ(report.directoryRewrites.size(), 1u);
    EXPECT_EQ(report.directoryRewrites[0].firstOp, 0u);
    EXPECT_EQ(report.directoryRewrites[0].lastOp, 1u);
    EXPECT_EQ(report.exposedMicros, 700300u);

    timing::RunLog log;
    for (const Op& op : ops)
        log.operations.push_back({.kind = op.kind, .device = op.device, .micros = op.micros, .name = op.name});
    EXPECT_TRUE(timing::Analyse(log, *velq::sim::flash::BoardLayout("msys")).directoryRewrites.empty());
}

}  // namespace
