// The appliance's own programs (dd, rm, mkdir, mv, cp, ps, kill, killall,
// ifconfig, su, psql, dropdb), run as the updater runs them: by their path
// in the appliance's program folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Exists;
using velq::test::PatchFlash;
using velq::test::ProcessResult;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;

// Runs a shell command line in a folder; stderr joined to stdout.
ProcessResult Shell(const std::string& command, const std::string& cwd = "") {
    velq::test::ProcessRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", command};
    request.cwd = cwd;
    return velq::test::RunProcess(request);
}

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// ---- dd's operands and its records lines -------------------------------------

// Run in the appliance's /volume1, which holds "in" (10000 pattern bytes)
// and "out" (3000 bytes 'o'); {dd} is the appliance's dd.
struct DdCase {
    const char* name;
    const char* command;
    int status;
    const char* says;  // the whole of dd's output
    size_t from;       // "out" is then 'o' * before + in[from, from + length) + 'o' * after
    size_t length;
    size_t before = 0;
    size_t after = 0;
    const char* out = nullptr;  // instead, when set
};

void PrintTo(const DdCase& c, std::ostream* os) { *os << c.name; }

const DdCase kDdCases[] = {
    {"DefaultBlocksTruncate", "{dd} if=in of=out status=noxfer", 0, "19+1 records in\n19+1 records out\n", 0, 10000},
    {"BlockSize", "{dd} if=in of=out bs=4096 status=noxfer", 0, "2+1 records in\n2+1 records out\n", 0, 10000},
    {"SuffixAndProduct", "{dd} if=in of=out bs=2x1K status=noxfer", 0, "4+1 records in\n4+1 records out\n", 0, 10000},
    {"InputAndOutputBlocksReblock", "{dd} if=in of=out ibs=1000 obs=3000 status=noxfer", 0,
     "10+0 records in\n3+1 records out\n", 0, 10000},
    {"CountOfBlocks", "{dd} if=in of=out bs=1k count=2 status=none", 0, "", 0, 2048},
    {"SkipInputBlocks", "{dd} if=in of=out bs=4k skip=1 count=1 status=noxfer", 0, "1+0 records in\n1+0 records out\n",
     4096, 4096},
    {"SkipPastTheEnd", "{dd} if=in of=out bs=4k skip=3 status=noxfer", 0,
     "dd: in: cannot skip to specified offset\n0+0 records in\n0+0 records out\n", 0, 0},
    {"NotruncKeepsTheRest", "{dd} if=in of=out bs=512 count=1 conv=notrunc status=none", 0, "", 0, 512, 0, 2488},
    {"SeekWithNotrunc", "{dd} if=in of=out bs=1000 seek=1 count=1 conv=notrunc status=none", 0, "", 0, 1000, 1000,
     1000},
    {"SeekTruncatesAtTheSeek", "{dd} if=in of=out bs=1000 seek=1 count=1 status=none", 0, "", 0, 1000, 1000, 0},
    {"ByteFlags", "{dd} if=in of=out iflag=skip_bytes,count_bytes skip=10 count=20 status=noxfer", 0,
     "0+1 records in\n0+1 records out\n", 10, 20},
    {"SeekBytes", "{dd} if=in of=out oflag=seek_bytes seek=5 bs=10 count=1 conv=notrunc status=none", 0, "", 0, 10, 5,
     2985},
    // A pipe hands out what it has: each read is one record.
    {"PipeRecordsAreReads", "(printf ab; sleep 0.2; printf c) | {dd} of=out bs=2 status=noxfer", 0,
     "1+1 records in\n1+1 records out\n", 0, 0, 0, 0, "abc"},
    {"TransferLine", "{dd} if=in of=out bs=5000", 0,
     "2+0 records in\n2+0 records out\n10000 bytes (10 kB, 9.8 KiB) copied", 0, 10000},
    {"UnknownOperand", "{dd} if=in of=out frob", 1, "dd: unrecognized operand 'frob'\nTry 'dd --help'", 0, 0, 3000},
    {"ZeroBlockSize", "{dd} if=in of=out bs=0", 1, "dd: invalid number: '0'\n", 0, 0, 3000},
    {"BadSuffix", "{dd} if=in of=out count=3q", 1, "dd: invalid number: '3q'\n", 0, 0, 3000},
    {"UnknownConversion", "{dd} if=in of=out conv=notrunc,frob", 1, "dd: invalid conversion: 'frob'\n", 0, 0, 3000},
    {"MissingInput", "{dd} if=nothing of=out status=noxfer", 1,
     "dd: failed to open 'nothing': No such file or directory\n", 0, 0, 3000},
};

class DdOperandTest : public testing::TestWithParam<DdCase> {
protected:
    Appliance box_;
};

TEST_P(DdOperandTest, CopiesAndCountsAsTheHostsDd) {
    const DdCase& c = GetParam();
    std::string in = Pattern(10000);
    box_.Write("/volume1/in", in);
    box_.Write("/volume1/out", std::string(3000, 'o'));
    std::string command = c.command;
    command.replace(command.find("{dd}"), 4, box_.Path("/bin/dd"));
    ProcessResult r = Shell(command, box_.Path("/volume1"));
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(r.output.starts_with(c.says)) << r.output;
    std::string expected = c.out != nullptr
                               ? std::string(c.out)
                               : std::string(c.before, 'o') + in.substr(c.from, c.length) + std::string(c.after, 'o');
    EXPECT_EQ(box_.Read("/volume1/out"), expected);
}

INSTANTIATE_TEST_SUITE_P(Sim, DdOperandTest, testing::ValuesIn(kDdCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the guard: nothing outside the appliance -------------------------------------

// {root} is the appliance, {out} a folder beside it holding "victim";
// /volume1/away is a link to {out}, /volume1/file-away a link to its victim.
struct GuardCase {
    const char* name;
    const char* command;
    const char* program;  // named in the refusal
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

const GuardCase kGuardCases[] = {
    {"RmOutside", "{root}/bin/rm -f {out}/victim", "rm"},
    {"RmThroughALink", "{root}/bin/rm -rf {root}/volume1/away/victim", "rm"},
    {"RmALinkedFolderWithSlash", "{root}/bin/rm -rf {root}/volume1/away/", "rm"},
    {"RmDotDot", "{root}/bin/rm -f {root}/../out/victim", "rm"},
    {"MkdirThroughALink", "{root}/bin/mkdir -p {root}/volume1/away/made", "mkdir"},
    {"MvFromOutside", "{root}/bin/mv {out}/victim {root}/volume1/x", "mv"},
    {"MvIntoALinkedFolder", "{root}/bin/mv {root}/volume1/mine {root}/volume1/away", "mv"},
    {"CpIntoALinkedFolder", "{root}/bin/cp {root}/volume1/mine {root}/volume1/away", "cp"},
    {"CpOntoALinkedFile", "{root}/bin/cp {root}/volume1/mine {root}/volume1/file-away", "cp"},
    {"CpTargetOption", "{root}/bin/cp -t {root}/volume1/away {root}/volume1/mine", "cp"},
    {"DdOutside", "{root}/bin/dd if={root}/dev/mtd0 of={out}/victim count=1", "dd"},
    {"DdOntoALinkedFile", "{root}/bin/dd if={root}/volume1/mine of={root}/volume1/file-away", "dd"},
    {"DdThroughALink", "{root}/bin/dd if={root}/volume1/mine of={root}/volume1/away/new", "dd"},
};

class GuardTest : public testing::TestWithParam<GuardCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
        WriteFile(out_ + "/victim", "keep me");
        box_.Write("/volume1/mine", "mine");
        ASSERT_EQ(::symlink(out_.c_str(), box_.Path("/volume1/away").c_str()), 0);
        ASSERT_EQ(::symlink((out_ + "/victim").c_str(), box_.Path("/volume1/file-away").c_str()), 0);
    }
    Appliance box_;
    TempDir outside_;
    std::string out_ = outside_.File("out");
};

TEST_P(GuardTest, RefusesAndLeavesTheOutsideAlone) {
    const GuardCase& c = GetParam();
    std::string command = c.command;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{root}", box_.Root()}, {"{out}", out_}}) {
        for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
    }
    ProcessResult r = Shell(command);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(std::string(c.program) + ": refused"), std::string::npos) << r.output;
    EXPECT_EQ(ReadFile(out_ + "/victim"), "keep me");
    EXPECT_FALSE(Exists(out_ + "/made") || Exists(out_ + "/mine") || Exists(out_ + "/new"));
    EXPECT_TRUE(Exists(box_.Path("/volume1/mine")));
}

INSTANTIATE_TEST_SUITE_P(Sim, GuardTest, testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What acts on the link itself, or stays inside, is done.
TEST(GuardInsideTest, ActsOnLinksThemselvesAndInsideTheAppliance) {
    Appliance box;
    TempDir outside;
    std::string out = outside.File("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    WriteFile(out + "/victim", "keep me");
    ASSERT_EQ(::symlink(out.c_str(), box.Path("/volume1/away").c_str()), 0);
    std::string bin = box.Path("/bin/");
    EXPECT_EQ(Shell(bin + "mv " + box.Path("/volume1/away") + " " + box.Path("/volume1/moved")).status, 0);
    EXPECT_EQ(Shell(bin + "rm " + box.Path("/volume1/moved")).status, 0);
    EXPECT_FALSE(Exists(box.Path("/volume1/moved")));
    EXPECT_EQ(ReadFile(out + "/victim"), "keep me");
    ProcessResult made =
        Shell(bin + "mkdir -p a/b && " + bin + "cp -r a c && " + bin + "rm -r a", box.Path("/volume1"));
    EXPECT_EQ(made.status, 0) << made.output;
    EXPECT_TRUE(Exists(box.Path("/volume1/c/b")));
    EXPECT_FALSE(Exists(box.Path("/volume1/a")));
}

// ---- each program finds its appliance from its own link ---------------------------

// Run by the shell in {root}/volume1 of an appliance moved as a whole, with
// VELQ_ROOT={root}, through a path relative to there; a program that took
// the wrong folder for the appliance would read and write elsewhere.
struct FoundCase {
    const char* name;
    const char* command;
    const char* says;  // the whole output, {root} the moved appliance
};

void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.name; }

// A child is only "sleep" to killall once it has started the program, and
// its environment, which tells whose it is, shows in /proc a moment after
// its new name.
#define VELQ_SLEEP_STARTED                                                              \
    "sleep 30 & while [ \"$(cat /proc/$!/comm)\" != sleep ] || [ -z \"$(tr -d '\\000' " \
    "</proc/$!/environ)\" ]; do :; done; "

const FoundCase kFoundCases[] = {
    {"Ps", "../bin/ps | grep -c ' ../bin/ps$'", "1\n"},
    {"Kill", VELQ_SLEEP_STARTED "../bin/kill -0 $! && echo signalled; kill $!", "signalled\n"},
    {"Killall", VELQ_SLEEP_STARTED "../usr/bin/killall sleep && echo signalled || kill $!", "signalled\n"},
    {"Ifconfig", "../sbin/ifconfig eth0 mtu 9000 && ../sbin/ifconfig eth0 | grep -o MTU:9000", "MTU:9000\n"},
    {"Su", "../bin/su -l admin -c 'echo $USER $VELQ_ROOT; pwd'", "admin {root}\n{root}\n"},
    {"Psql", "../usr/velq/pgsql/bin/psql photo && cat {root}/var/log/programs.calls",
     "{root}/usr/velq/pgsql/bin/psql photo\n"},
    {"Dropdb", "../usr/velq/pgsql/bin/dropdb photo && cat {root}/var/log/programs.calls",
     "{root}/usr/velq/pgsql/bin/dropdb photo\n"},
};

class FoundTest : public testing::TestWithParam<FoundCase> {};

TEST_P(FoundTest, AMovedApplianceIsFoundAtEachDepth) {
    Appliance box;
    TempDir elsewhere;
    std::string root = elsewhere.File("moved");
    ASSERT_EQ(::rename(box.Root().c_str(), root.c_str()), 0);
    auto withRoot = [&root](std::string text) {
        for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
        return text;
    };
    velq::test::ProcessRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", withRoot(GetParam().command)};
    request.cwd = root + "/volume1";
    request.env = {{"VELQ_ROOT", root}};
    ProcessResult r = velq::test::RunProcess(request);
    EXPECT_EQ(r.output, withRoot(GetParam().says));
    ASSERT_EQ(::rename(root.c_str(), box.Root().c_str()), 0);  // for the appliance's own clean-up
}

INSTANTIATE_TEST_SUITE_P(Sim, FoundTest, testing::ValuesIn(kFoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- dd on the simulated flash ---------------------------------------------------

class DdFlashTest : public testing::Test {
protected:
    std::string Dd(const std::string& operands) { return box_.Path("/bin/dd") + " " + operands + " status=none"; }
    Appliance box_;
};

// A failing read of a device writes nothing, and a write to a locked
// window is reported and not taken.
TEST_F(DdFlashTest, FaultsAndLockedWindowsAreAnswered) {
    box_.SimFault({"fail", "dd", "/dev/mtd2", "1", "ENOSPC"});
    ProcessResult failed = Shell(Dd("if=" + box_.WindowPath(2) + " of=" + box_.Path("/volume1/backup")));
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("simulated failure on /dev/mtd2: No space left on device"), std::string::npos)
        << failed.output;
    EXPECT_FALSE(Exists(box_.Path("/volume1/backup")));
    ASSERT_EQ(Shell(Dd("if=" + box_.WindowPath(2) + " of=" + box_.Path("/volume1/backup"))).status, 0);
    EXPECT_EQ(box_.Read("/volume1/backup"), box_.Window(2));

    // Both devices of a copy count it, whichever one's fault strikes.
    box_.Unlock(4);
    box_.SimFault({"fail", "dd", "/dev/mtd2", "1"});
    long reads = box_.Counter("dd", 2), writes = box_.Counter("dd", 4);
    std::string vendor = box_.Window(4);
    EXPECT_EQ(Shell(Dd("if=" + box_.WindowPath(2) + " of=" + box_.WindowPath(4) + " conv=notrunc")).status, 1);
    EXPECT_EQ(box_.Counter("dd", 2), reads + 1);
    EXPECT_EQ(box_.Counter("dd", 4), writes + 1);
    EXPECT_EQ(box_.Window(4), vendor);

    std::string before = box_.Window(1);
    box_.Write("/volume1/image", "not for a locked kernel");
    ProcessResult locked = Shell(Dd("if=" + box_.Path("/volume1/image") + " of=" + box_.WindowPath(1) + " bs=16384"));
    EXPECT_EQ(locked.status, 0) << locked.output;
    EXPECT_NE(box_.FlashFindings().find("write to locked partition /dev/mtd1 (zImage)"), std::string::npos)
        << box_.FlashFindings();
    EXPECT_EQ(box_.Window(1), before);
    EXPECT_EQ(box_.Chip(0xFF840000, 0x100000), before);
}

// The link's folder says which appliance: moved as a whole, it still is
// the one its dd writes, also when a shell finds dd through PATH.
TEST(DdMovedTest, AMovedApplianceStillWritesItsOwnFlash) {
    Appliance box;
    box.Unlock(4);
    PatchFlash(box, 0xFFF40000, std::string(0x10000, '\xFF'));  // erased: NOR programming only clears bits
    TempDir elsewhere;
    std::string root = elsewhere.File("moved");
    ASSERT_EQ(::rename(box.Root().c_str(), root.c_str()), 0);
    WriteFile(root + "/volume1/image", "fresh vendor image");
    ASSERT_EQ(Shell(velq::test::SimProgram() + " fault " + root + " fail dd /dev/mtd4 1").status, 0);
    ProcessResult refused = Shell("../bin/dd if=image of=../dev/mtd4 conv=notrunc", root + "/volume1");
    EXPECT_NE(refused.output.find("simulated failure on /dev/mtd4"), std::string::npos) << refused.output;
    ProcessResult ok = Shell("PATH=" + root + "/bin:$PATH; dd if=image of=../dev/mtd4 conv=notrunc", root + "/volume1");
    ASSERT_EQ(ok.status, 0) << ok.output;
    std::string image = elsewhere.File("chip.img");
    ASSERT_EQ(Shell(velq::test::SimProgram() + " dump " + root + " " + image).status, 0);
    EXPECT_EQ(ReadFile(image).substr(0x740000, 18), "fresh vendor image");
    ASSERT_EQ(::rename(root.c_str(), box.Root().c_str()), 0);  // for the appliance's own clean-up
}

// True while some process holds the appliance's simulator lock.
bool LockHeld(const std::string& root) {
    int fd = ::open((root + "/sim/lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// True once a process waits for the lock file's lock.
bool LockWaitedFor(const std::string& root) {
    struct stat st {};
    if (::stat((root + "/sim/lock").c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string suffix = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) return true;
    }
    return false;
}

template <typename Condition>
bool Eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A dd holds the flash from its fault check to the end of its copy: a
// second dd onto the same device waits, and the bytes of both are taken
// (on NOR, where programming only clears bits, as the AND of the two).
TEST_F(DdFlashTest, ConcurrentCopiesAreSerialised) {
    box_.Unlock(4);
    PatchFlash(box_, 0xFFF40000, std::string(0x10000, '\xFF'));
    std::string fifo = box_.Path("/volume1/slow");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    box_.Write("/volume1/second", "second");
    pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::execl("/bin/sh", "sh", "-c", Dd("if=" + fifo + " of=" + box_.WindowPath(4) + " conv=notrunc").c_str(),
                static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(Eventually([&] { return LockHeld(box_.Root()); })) << "the first dd does not hold the flash";
    pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        ::execl("/bin/sh", "sh", "-c",
                Dd("if=" + box_.Path("/volume1/second") + " of=" + box_.WindowPath(4) + " conv=notrunc").c_str(),
                static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_TRUE(Eventually([&] { return LockWaitedFor(box_.Root()); })) << "the second dd does not wait";
    std::ofstream(fifo) << "first!";
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_EQ(status, 0);
    std::string both = "first!";
    for (size_t i = 0; i < both.size(); ++i) both[i] = static_cast<char>(both[i] & "second"[i]);
    EXPECT_EQ(box_.Chip(0xFFF40000, 6), both);
}

// ---- what a call keeps of the state ----------------------------------------------

// A read of the flash changes no window, so flash.conf stays the file it
// was; a device just written is stamped, and a write to it in the same
// clock tick is still taken.
TEST_F(DdFlashTest, ACallRewritesOnlyWhatChangedAndMissesNoWrite) {
    box_.Unlock(4);
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(box_.Path("/sim/flash.conf").c_str(), &before), 0);
    ASSERT_EQ(Shell(Dd("if=" + box_.WindowPath(3) + " of=" + box_.Path("/volume1/backup") + " bs=16384")).status, 0);
    ASSERT_EQ(::stat(box_.Path("/sim/flash.conf").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "flash.conf was rewritten by a read";

    for (int round = 0; round < 20; ++round) {
        std::string mark = "round " + std::to_string(round);
        PatchFlash(box_, 0xFFF40000, std::string(0x10000, '\xFF'));  // NOR programming only clears bits
        box_.Write("/volume1/mark", mark);
        ASSERT_EQ(Shell(Dd("if=" + box_.Path("/volume1/mark") + " of=" + box_.WindowPath(4) + " conv=notrunc")).status,
                  0);
        EXPECT_NE(box_.Read("/sim/stamps").find("\n4 "), std::string::npos) << "mtd4 not stamped after its write";
        // At once, well within the clock tick of the dd's last look.
        int fd = ::open(box_.WindowPath(4).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(mark.size())), 1);
        ::close(fd);
        ASSERT_TRUE(box_.Sync());
        EXPECT_EQ(box_.Chip(0xFFF40000, static_cast<uint32_t>(mark.size() + 1)), mark + "X") << round;
    }
}

}  // namespace
