// A power cut of the simulated appliance: the fault's grammar, what each
// operation leaves on the flash when the power fails before, in or after
// it, that the cut ends every process of that appliance and no other, and
// the NOR rule that programming only clears bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/mtd.hpp"
#include "platform/process.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/power_cut.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/process.hpp"
#include "velq/mtd.h"

namespace {

namespace fs = velq::platform::flashsim;
using velq::test::Appliance;
using velq::test::Contains;
using velq::test::EncodedEntry;
using velq::test::FlashOnly;
using velq::test::WriteFile;

// ---- the fault line ----------------------------------------------------------

struct GrammarCase {
    const char* name;
    const char* line;
    bool valid;
    fs::Operation op = fs::Operation::Erase;
    fs::CutMoment moment = fs::CutMoment::NotBegun;
    long nth = 0;
};
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }
class CutGrammarTest : public testing::TestWithParam<GrammarCase> {};

TEST_P(CutGrammarTest, ParsesOrRefuses) {
    const GrammarCase& c = GetParam();
    std::string why;
    auto fault = fs::ParseFault(c.line, &why);
    ASSERT_EQ(fault.has_value(), c.valid) << why;
    if (!c.valid) {
        EXPECT_FALSE(why.empty());
        return;
    }
    EXPECT_EQ(fault->kind, fs::FaultKind::Cut);
    EXPECT_EQ(fault->op, c.op);
    EXPECT_EQ(fault->moment, c.moment);
    EXPECT_EQ(fault->nth, c.nth);
}

const GrammarCase kGrammar[] = {
    {"TornErase", "cut erase /dev/mtd1 2 torn", true, fs::Operation::Erase, fs::CutMoment::Torn, 2},
    {"WriteNotBegun", "cut write mtd3 1 notbegun", true, fs::Operation::Write, fs::CutMoment::NotBegun, 1},
    {"DoneEntryCounted", "cut modifyentry mtd7 4 done after=6", true, fs::Operation::ModifyEntry, fs::CutMoment::Done,
     4},
    {"MsysFormat", "cut msysformat mtd0 1 torn", true, fs::Operation::MsysFormat, fs::CutMoment::Torn, 1},
    {"DdDone", "cut dd mtd2 3 done", true, fs::Operation::Dd, fs::CutMoment::Done, 3},
    {"EveryTimeMeansNothing", "cut erase mtd1 * torn", false},
    {"NoMoment", "cut erase mtd1 1", false},
    {"UnknownMoment", "cut erase mtd1 1 half", false},
    {"OpenIsNoFlashOperation", "cut open mtd1 1 done", false},
    {"WriteCannotFail", "fail write mtd1 1", false},
};
INSTANTIATE_TEST_SUITE_P(PowerCut, CutGrammarTest, testing::ValuesIn(kGrammar),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what an operation leaves ------------------------------------------------

// zImage of the standard board: 16 blocks of 64 KiB at 0xFF840000.
constexpr uint32_t kKernel = 0xFF840000;
constexpr uint32_t kKernelSize = 0x100000;
constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kDirectory = 0xFFFF0000;

enum class Step { Erase, Write, Entry };

struct LeftCase {
    const char* name;
    Step step;
    const char* cut;
    // The bytes of zImage (or of the directory block, for Entry) that hold
    // the new content afterwards, as [from, to) offsets.
    uint32_t changedTo;
    bool callSucceeds;
};
void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

class CutLeavesTest : public testing::TestWithParam<LeftCase> {
protected:
    Appliance flash{FlashOnly{"standard"}};
};

std::string Erased(size_t n) { return std::string(n, '\xFF'); }

TEST_P(CutLeavesTest, TheFlashHoldsWhatThePowerLeft) {
    const LeftCase& c = GetParam();
    flash.Unlock(1);
    flash.Unlock(7);
    if (c.step == Step::Write) {
        ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    }
    const std::string before =
        c.step == Step::Entry ? flash.Chip(kDirectory, kBlock) : flash.Chip(kKernel, kKernelSize);
    flash.Fault(c.cut);

    std::string wanted;  // the content the operation puts there when done
    int result = 0;
    switch (c.step) {
        case Step::Erase:
            wanted = Erased(kKernelSize);
            result = VELQMTDErasePartition("/dev/mtd1");
            break;
        case Step::Write: {
            wanted = velq::test::Image(0x40000, 'k') + Erased(kKernelSize - 0x40000);
            velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_WRONLY));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::write(fd.Get(), wanted.data(), 0x40000), 0x40000);
            fd.Reset();
            result = flash.Sync() ? 0 : -1;  // the next synchronisation takes the write in
            break;
        }
        case Step::Entry: {
            FIS_ENTRY_UPDATE update{};
            std::strcpy(update.szName, "zImage");
            update.ulFlashBase = kKernel;
            update.ulSize = kKernelSize;
            update.ulDataLength = 0x1234;
            wanted = before;
            wanted.replace(FIS_ENTRY_SIZE, FIS_ENTRY_SIZE, EncodedEntry("zImage", kKernel, kKernelSize, 0x1234));
            wanted.replace(FIS_ENTRY_SIZE + 20, 4, before.substr(FIS_ENTRY_SIZE + 20, 4));  // mem base kept
            result = VELQMTDModifyFISEntry("/dev/mtd7", &update);
            break;
        }
    }
    if (c.step != Step::Write) EXPECT_EQ(result == 0, c.callSucceeds);

    const std::string after = c.step == Step::Entry ? flash.Chip(kDirectory, kBlock) : flash.Chip(kKernel, kKernelSize);
    std::string expected = wanted.substr(0, c.changedTo) + before.substr(c.changedTo);
    if (c.step == Step::Entry && std::string(c.name).find("Torn") != std::string::npos) {
        // The block was erased before it was programmed again.
        expected = wanted.substr(0, c.changedTo) + Erased(kBlock - c.changedTo);
    }
    EXPECT_EQ(after, expected);
    auto reason = fs::PowerOffReason(flash.Root());
    ASSERT_TRUE(reason.has_value()) << "the cut is recorded";
    EXPECT_TRUE(Contains(*reason, std::strchr(c.cut, ' ') + 1) || Contains(*reason, "the 1st")) << *reason;
}

const LeftCase kLeft[] = {
    {"EraseNotBegun", Step::Erase, "cut erase mtd1 1 notbegun", 0, false},
    // 16 blocks: the first 8 erased and half of the 9th.
    {"EraseTorn", Step::Erase, "cut erase mtd1 1 torn", 8 * kBlock + kBlock / 2, false},
    {"EraseDone", Step::Erase, "cut erase mtd1 1 done", kKernelSize, true},
    {"WriteNotBegun", Step::Write, "cut write mtd1 1 notbegun", 0, true},
    // The written range is 0x40000 bytes: its first half reached the flash.
    {"WriteTorn", Step::Write, "cut write mtd1 1 torn", 0x20000, true},
    {"WriteDone", Step::Write, "cut write mtd1 1 done", 0x40000, true},
    {"EntryNotBegun", Step::Entry, "cut modifyentry mtd7 1 notbegun", 0, false},
    // Eight entries programmed back in order: the first four made it, the
    // directory's own entry (the last) did not.
    {"EntryTorn", Step::Entry, "cut modifyentry mtd7 1 torn", 4 * FIS_ENTRY_SIZE, false},
    {"EntryDone", Step::Entry, "cut modifyentry mtd7 1 done", kBlock, true},
};
INSTANTIATE_TEST_SUITE_P(PowerCut, CutLeavesTest, testing::ValuesIn(kLeft),
                         [](const auto& info) { return std::string(info.param.name); });

// A cut strikes its own operation once: the next one runs as usual.
TEST(CutOnceTest, TheNextOperationRunsWithPower) {
    Appliance flash{FlashOnly{"standard"}};
    flash.Unlock(1);
    flash.Fault("cut erase mtd1 1 notbegun");
    EXPECT_NE(VELQMTDErasePartition("/dev/mtd1"), 0);
    ASSERT_TRUE(fs::PowerOn(flash.Root()));
    EXPECT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    EXPECT_EQ(flash.Chip(kKernel, kKernelSize), Erased(kKernelSize));
    EXPECT_FALSE(fs::PowerOffReason(flash.Root()).has_value());
}

// ---- NOR programming ---------------------------------------------------------

TEST(NorProgramTest, AWriteOverUnerasedBytesLeavesTheAndAndIsReported) {
    Appliance flash{FlashOnly{"standard"}};
    flash.Unlock(1);
    const std::string old = flash.Chip(kKernel, 0x100);
    std::string mine(0x100, '\0');
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<char>(i);
    velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_WRONLY));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.Get(), mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
    fd.Reset();
    ASSERT_TRUE(flash.Sync());

    std::string expected(old.size(), '\0');
    size_t needsErase = 0, first = 0;
    for (size_t i = 0; i < old.size(); ++i) {
        const auto o = static_cast<unsigned char>(old[i]), m = static_cast<unsigned char>(mine[i]);
        expected[i] = static_cast<char>(o & m);
        if (o != m && (m & ~o) != 0 && needsErase++ == 0) first = i;
    }
    ASSERT_GT(needsErase, 0u);
    EXPECT_EQ(flash.Chip(kKernel, 0x100), expected);
    EXPECT_EQ(flash.Window(1).substr(0, 0x100), expected) << "the partition reads what the chip holds";
    const std::string findings = flash.FlashFindings();
    char offset[16], line[64];
    std::snprintf(offset, sizeof offset, "0x%08zX", first);
    std::snprintf(line, sizeof line, "unerased 1 0x%08zX 0x%08zX 0 zImage", kKernel + first, needsErase);
    EXPECT_TRUE(Contains(findings, std::string("write to /dev/mtd1 (zImage) at offset ") + offset + " programmed " +
                                       std::to_string(needsErase) + " bytes that were not erased"))
        << findings;
    EXPECT_TRUE(Contains(flash.Read("/sim/run.log"), line)) << flash.Read("/sim/run.log");
}

TEST(NorProgramTest, AWriteAfterAnEraseIsTakenWholeAndClean) {
    Appliance flash{FlashOnly{"standard"}};
    flash.Unlock(1);
    ASSERT_EQ(VELQMTDErasePartition("/dev/mtd1"), 0);
    std::string image = velq::test::Image(0x1000, 'z');
    WriteFile(flash.WindowPath(1), image + Erased(kKernelSize - image.size()));
    ASSERT_TRUE(flash.Sync());
    EXPECT_EQ(flash.Chip(kKernel, 0x1000), image);
    EXPECT_FALSE(Contains(flash.Read("/sim/findings"), "not erased"));
    EXPECT_FALSE(Contains(flash.Read("/sim/run.log"), "unerased"));
}

// ---- a corrupted read-back is still the device ---------------------------------

TEST(CorruptedOpenTest, AnswersDeviceRequestsAsTheDevice) {
    Appliance flash{FlashOnly{"standard"}};
    flash.Fault("corrupt /dev/mtd1 0x10 1");
    velq::platform::Fd fd(velq::platform::Open("/dev/mtd1", O_RDONLY));
    ASSERT_TRUE(fd);
    mtd_info_user info{};
    ASSERT_EQ(VELQMTDIoctl(fd.Get(), MEMGETINFO, &info), 0) << std::strerror(errno);
    EXPECT_EQ(info.size, kKernelSize);
    EXPECT_EQ(info.erasesize, kBlock);
    std::string bytes(0x20, '\0');
    ASSERT_EQ(::read(fd.Get(), bytes.data(), bytes.size()), 0x20);
    EXPECT_NE(bytes[0x10], flash.Window(1)[0x10]) << "and its read-back is still corrupted";
}

// ---- the processes a cut ends ------------------------------------------------------

// A process that waits for ever, started with a VELQ_ROOT.
pid_t Sleeper(const std::string& root) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string env = "VELQ_ROOT=" + root;
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        char* const envp[] = {env.data(), nullptr};
        ::execve(velq::test::HostProgram("sleep").c_str(), argv, envp);
        _exit(127);
    }
    return pid;
}

// Waits until the process's environment shows in /proc (the kernel places
// it at the exec).
void AwaitRoot(pid_t pid, const std::string& root) {
    while (!velq::platform::RunsWithRoot(pid, root)) ::sched_yield();
}

TEST(PowerLossTest, EndsEveryProcessOfTheApplianceAndNoOther) {
    Appliance box;
    Appliance other;
    box.MakePackage({"--grow", "zImage=1"});
    pid_t mine = Sleeper(box.Root());
    pid_t theirs = Sleeper(other.Root());
    AwaitRoot(mine, box.Root());
    AwaitRoot(theirs, other.Root());
    box.SimFault({"cut", "erase", "/dev/mtd1", "1", "torn"});

    auto run = box.RunUpdater();
    EXPECT_EQ(run.status, 128 + SIGKILL) << "no handler of the updater runs: " << run.output;
    // The cut ended every process of the appliance before its own.
    const bool noneLeft = velq::platform::ProcessesWithRoot(box.Root()).empty();
    EXPECT_TRUE(noneLeft);
    if (!noneLeft) ::kill(mine, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(mine, &status, 0), mine);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the appliance's other process ended too";
    EXPECT_EQ(::waitpid(theirs, &status, WNOHANG), 0) << "another appliance's process runs on";
    ::kill(theirs, SIGKILL);
    ::waitpid(theirs, &status, 0);

    // The run had no chance to write its end: the log holds no last word.
    EXPECT_FALSE(Contains(box.UpdateLog(), "Congratulation"));
    EXPECT_FALSE(Contains(box.UpdateLog(), "Failed to accomplish"));
    EXPECT_EQ(fs::PowerOffReason(box.Root()).value_or(""), "the 1st erase of /dev/mtd1, torn");
}

// A dd cut in its copy leaves a prefix on the flash and ends the dd itself.
TEST(PowerLossTest, ADdCutInItsCopyLeavesAPrefix) {
    Appliance box;
    box.Unlock(4);
    const std::string vendor = box.Chip(0xFFF40000, kBlock);
    const std::string image = velq::test::Image(kBlock, 'v');
    WriteFile(box.Path("/volume1/vendor.img"), image);
    // Written without an erase: what lands is the AND of old and new.
    box.SimFault({"cut", "dd", "/dev/mtd4", "1", "torn"});
    velq::test::ProcessRequest request;
    request.program = box.Path("/bin/dd");
    request.argv = {box.Path("/bin/dd"), "if=" + box.Path("/volume1/vendor.img"), "of=" + box.Path("/dev/mtd4"),
                    "bs=4096"};
    request.env = {{"VELQ_ROOT", box.Root()}};
    auto dd = velq::test::RunProcess(request);
    EXPECT_EQ(dd.status, 128 + SIGKILL) << dd.output;
    const std::string after = box.Chip(0xFFF40000, kBlock);
    std::string expected = vendor;
    for (size_t i = 0; i < kBlock / 2; ++i) expected[i] = static_cast<char>(vendor[i] & image[i]);
    EXPECT_EQ(after, expected) << "half the copy, programmed over what was there";
}

}  // namespace
