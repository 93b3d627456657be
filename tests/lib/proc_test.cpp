// Program runner, process search and kill by name, pid files, removal. Every
// case runs under a simulation root; processes are ones the test starts.
#include "velq/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"
#include "velq/lock.h"

namespace {

using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// Stored as the error code before a call; when a case expects it afterwards, that call stored no
// code of its own.
constexpr unsigned kSentinel = ERR_GENERIC;

class ProcTest : public ::testing::Test {
protected:
    // dir_ is declared before root_, so the temporary folder exists when VELQ_ROOT is pointed at
    // it; reordering the two fields would hand an unbuilt TempDir to ScopedEnv.
    ProcTest() : root_("VELQ_ROOT", dir_.Path()) {
        mkdir(dir_.File("bin").c_str(), 0755);
        mkdir(dir_.File("tmp").c_str(), 0755);
        // The current SIGCHLD action is saved here and put back in the destructor, so a case that
        // changes it (ChildSignalTest) leaves the next case with the action it found.
        sigaction(SIGCHLD, nullptr, &savedChild_);
    }
    ~ProcTest() override {
        sigaction(SIGCHLD, &savedChild_, nullptr);
        // Called so that lock state taken by one case, such as the hold in
        // ChildRunsDetachedWithoutOurLockFiles, does not carry into the next.
        VLIBFileLockCloseAll();
    }

    // A shell script at the appliance path /bin/<name>.
    void Script(const std::string& name, const std::string& body) {
        std::string path = dir_.File("bin/" + name);
        // Removed first because PsTest makes bin/ps a symlink to the host's /bin/ps; writing
        // without removing would go through the link into the host program.
        std::filesystem::remove(path);
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }

    // Symlinks are resolved so the value matches the working folder the child reports with pwd.
    std::string Root() const { return std::filesystem::canonical(dir_.Path()).string(); }

    TempDir dir_;
    ScopedEnv root_;
    struct sigaction savedChild_ {};
};

struct ExecCase {
    const char* name;
    const char* body;  // nullptr: the program does not exist
    // What VLIBExecArgs is expected to return.
    int result;
    unsigned code;  // kSentinel: nothing stored
    // Gives gtest the case name in failure output instead of the struct's raw bytes.
    friend void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }
};

class ExecResultTest : public ProcTest, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(ExecResultTest, ReturnsExitStatus) {
    const ExecCase& c = GetParam();
    // With no body nothing is written, so /bin/prog does not exist under the root.
    if (c.body != nullptr) Script("prog", c.body);
    VLIBErrSet(kSentinel);
    // The program is named by its appliance path; the script sits at dir_/bin/prog, so the call
    // resolves the path under VELQ_ROOT.
    EXPECT_EQ(VLIBExecArgs("/bin/prog", nullptr, nullptr, nullptr, nullptr), c.result);
    EXPECT_EQ(VLIBErrGet(), c.code);
}

// An exit status 0 to 255 comes back unchanged and stores no code. A missing program also gives
// 255, the same as "exit 255". A death by signal gives -1 with ERR_EXEC_FAILED.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecResultTest,
    ::testing::ValuesIn(std::vector<ExecCase>{
        {.name = "ExitZero", .body = "exit 0", .result = 0, .code = kSentinel},
        {.name = "ExitThree", .body = "exit 3", .result = 3, .code = kSentinel},
        {.name = "Exit255", .body = "exit 255", .result = 255, .code = kSentinel},
        {.name = "MissingProgram", .body = nullptr, .result = 255, .code = kSentinel},
        {.name = "KilledBySignal", .body = "kill -KILL $$", .result = -1, .code = ERR_EXEC_FAILED},
        {.name = "TerminatedBySignal", .body = "kill -TERM $$", .result = -1, .code = ERR_EXEC_FAILED},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcTest, AbsentProgramIsRefused) {
    // The program is null even though an argument is given; the call still refuses.
    EXPECT_EQ(VLIBExecArgs(nullptr, "a", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

struct ArgsCase {
    const char* name;
    const char* args[4];
    const char* recorded;  // "$#" then each argument, one a line
    friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

class ExecArgsTest : public ProcTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ExecArgsTest, PassesArgumentsUpToTheFirstAbsent) {
    const ArgsCase& c = GetParam();
    // The script's own output goes to /dev/null (see ChildRunsDetachedWithoutOurLockFiles), so it
    // writes to a host file; that file is the only way to see what it received.
    Script("record", "printf '%s\\n' \"$#\" \"$@\" > '" + dir_.File("args") + "'");
    ASSERT_EQ(VLIBExecArgs("/bin/record", c.args[0], c.args[1], c.args[2], c.args[3]), 0);
    EXPECT_EQ(ReadFile(dir_.File("args")), c.recorded);
}

// Arguments after the first null are dropped: in ThirdAbsent "d" is never passed, so $# is 2.
// NoShellInBetween shows blanks, $, ; and a quote arriving verbatim, and an empty string still
// counts as an argument (4).
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecArgsTest,
    ::testing::ValuesIn(std::vector<ArgsCase>{
        {.name = "AllFour", .args = {"a", "b", "c", "d"}, .recorded = "4\na\nb\nc\nd\n"},
        {.name = "FirstAbsent", .args = {nullptr, "b", "c", "d"}, .recorded = "0\n"},
        {.name = "ThirdAbsent", .args = {"a", "b", nullptr, "d"}, .recorded = "2\na\nb\n"},
        {.name = "NoShellInBetween", .args = {"a b", "$HOME;x", "'", ""}, .recorded = "4\na b\n$HOME;x\n'\n\n"},
    }),
    [](const auto& info) { return info.param.name; });

// One attempt by another process to take a lock.
bool OtherProcessCanTake(unsigned request) {
    // A forked child makes the attempt, so the lock sees a second process and not this one taking
    // the lock again.
    pid_t child = fork();
    if (child == 0) {
        // Drops the lock state the child inherited from this process, so its request is a fresh
        // one.
        VLIBFileLockCloseAll();
        // _exit skips atexit handlers and static destructors, which belong to the parent test
        // process.
        _exit(ErrVLIBFileLock(request, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that did not exit normally counts as unable to take the lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ProcTest, ChildRunsDetachedWithoutOurLockFiles) {
    ASSERT_EQ(ErrVLIBFileLock(0x1846, 0), 0);
    std::string out = dir_.File("out");
    // The script records pwd, its pid with field 6 of /proc/$$/stat (the session id; cutting by
    // spaces works because the command name has no blank), and each open descriptor with its
    // target, through descriptor 9.
    Script("inspect", "pwd > '" + out +
                          ".pwd'\n"
                          "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > '" +
                          out +
                          ".session'\n"
                          "exec 9> '" +
                          out +
                          ".fds'\n"
                          "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\" >&9; done");
    ASSERT_EQ(VLIBExecArgs("/bin/inspect", nullptr, nullptr, nullptr, nullptr), 0);

    // Root() is the host path of the appliance's /, so the child ran with its working folder
    // there.
    EXPECT_EQ(ReadFile(out + ".pwd"), Root() + "\n") << "working folder is the appliance's /";
    std::istringstream session(ReadFile(out + ".session"));
    std::string pid, sid;
    session >> pid >> sid;
    EXPECT_FALSE(pid.empty());
    // A session id equal to the pid means the child started a new session.
    EXPECT_EQ(pid, sid) << "the child leads its own session";

    std::string fds = ReadFile(out + ".fds");
    // The three standard descriptors must all point at /dev/null, so the child neither reads nor
    // writes the caller's terminal or pipes.
    EXPECT_NE(fds.find("0 /dev/null\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("1 /dev/null\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("2 /dev/null\n"), std::string::npos) << fds;
    // No descriptor refers to a file under /tmp/lock/, so lock files are not left open in the
    // program run.
    EXPECT_EQ(fds.find("/tmp/lock/"), std::string::npos) << fds;

    // Checked after the child has ended, so any copies it held have already been closed.
    EXPECT_FALSE(OtherProcessCanTake(LOCK_VELQINFO | VLIB_LOCK_SH | VLIB_LOCK_NB))
        << "the child closing its copies must not end our hold";
    EXPECT_EQ(ErrVLIBFileUnlock(0x1846), 0);
}

struct ChildSignalCase {
    const char* name;
    void (*handler)(int);
    // Installed as the SIGCHLD flags before the run.
    int flags;
    int result;
    friend void PrintTo(const ChildSignalCase& c, std::ostream* os) { *os << c.name; }
};

class ChildSignalTest : public ProcTest, public ::testing::WithParamInterface<ChildSignalCase> {};

// Installs the case's SIGCHLD action, runs a script that exits 3, then checks both the returned
// status and that the action is unchanged.
TEST_P(ChildSignalTest, ActionIsLeftAsFound) {
    const ChildSignalCase& c = GetParam();
    Script("prog", "exit 3");
    struct sigaction action {};
    action.sa_handler = c.handler;
    action.sa_flags = c.flags;
    // An empty mask, so only the handler and flags differ between cases.
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &action, nullptr), 0);

    EXPECT_EQ(VLIBExecArgs("/bin/prog", nullptr, nullptr, nullptr, nullptr), c.result);

    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, c.handler);
    // Only the SA_NOCLDWAIT bit is compared; it is the only flag the cases vary.
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.flags & SA_NOCLDWAIT);
}

// With SIG_IGN the exit status 3 is lost and 0 comes back; the call keeps the caller's ignored
// action rather than replacing it to see the status.
INSTANTIATE_TEST_SUITE_P(Cases, ChildSignalTest,
                         ::testing::ValuesIn(std::vector<ChildSignalCase>{
                             // Waitable for the run, so the status is seen; the flag comes back.
                             {.name = "NoWaitFlag", .handler = SIG_DFL, .flags = SA_NOCLDWAIT, .result = 3},
                             {.name = "Default", .handler = SIG_DFL, .flags = 0, .result = 3},
                             // Ignored children are reaped by the kernel: no child to wait for.
                             {.name = "Ignored", .handler = SIG_IGN, .flags = 0, .result = 0},
                         }),
                         [](const auto& info) { return info.param.name; });

// A process the test starts, in its own process group so that anything it
// starts ends with it.
class Spawned {
public:
    // The pipe reports whether execv succeeded. The child writes one byte only on failure, and on
    // success close-on-exec shuts its write end, so the parent reads end of file.
    Spawned(const char* program, std::vector<std::string> argv, bool withRoot = true, bool ignoreTerm = false) {
        int ready[2];
        // O_CLOEXEC on both ends is what makes a successful execv close the child's copy.
        if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // A group of its own, so kill(-pid_) in the destructor also reaches anything the
            // program starts, such as the sleep under sh in NameTwiceInOneCommandLineCountsOnce.
            setpgid(0, 0);
            // An ignored disposition survives execv, unlike a handler, so the program started
            // keeps ignoring SIGTERM.
            if (ignoreTerm) signal(SIGTERM, SIG_IGN);
            // Without VELQ_ROOT the process counts as outside the appliance;
            // ProcessOutsideTheApplianceIsNeverSignalled relies on its signals being refused.
            if (!withRoot) unsetenv("VELQ_ROOT");
            std::vector<char*> args;
            // argv is taken by value, so data() gives the writable char pointers execv wants; the
            // strings live until execv replaces the process.
            for (std::string& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            execv(program, args.data());
            char failed = 'x';
            ssize_t ignored = write(ready[1], &failed, 1);
            (void)ignored;
            _exit(127);
        }
        // The parent's own write end must be closed first, or the read below could never see end
        // of file.
        close(ready[1]);
        char failed;
        // End of file: the program replaced the child and its command line is visible.
        started_ = pid_ > 0 && read(ready[0], &failed, 1) == 0;
        close(ready[0]);
    }
    ~Spawned() {
        // Skipped when pid_ is -1: fork failed, or EndingSignal already reaped the process.
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            // Reaps the child so no zombie outlives the case.
            waitpid(pid_, nullptr, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool Started() const { return started_; }
    pid_t Pid() const { return pid_; }
    // waitpid with WNOHANG returns 0 only while the child is still running.
    bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The signal that ended the process, waiting up to a few seconds; 0 if
    // it is still running or ended otherwise.
    int EndingSignal() {
        // 500 polls 10 ms apart allow about five seconds.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process itself is reaped; the group kill ends anything it left behind. pid_
                // becomes -1 so the destructor neither signals a pid that may be reused nor waits
                // again.
                kill(-pid_, SIGKILL);
                pid_ = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            usleep(10 * 1000);
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// Links bin/ps and bin/grep under the root to the host tools, so VLIBPsFind runs the real pipeline
// unless a case swaps ps for a script (Script removes the link first).
class PsTest : public ProcTest {
protected:
    PsTest() {
        symlink("/bin/ps", dir_.File("bin/ps").c_str());
        symlink("/bin/grep", dir_.File("bin/grep").c_str());
    }
    ~PsTest() override {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.File("tmp"))) {
            // rfind with position 0 is a starts-with test; a tempVLIBPs file left in tmp fails the
            // case.
            EXPECT_NE(entry.path().filename().string().rfind("tempVLIBPs", 0), 0u)
                << "temporary file left behind: " << entry.path();
        }
    }

    // A name no other process on the host carries.
    static std::string Unique(const char* what) { return "velqtest-" + std::to_string(getpid()) + "-" + what; }
    static std::unique_ptr<Spawned> Sleeper(const std::string& name, bool withRoot = true, bool ignoreTerm = false) {
        // argv[0] is set to the name, so the name shows in ps's command column while the program
        // is still sleep; 60 seconds outlasts any case.
        auto spawned =
            std::make_unique<Spawned>("/bin/sleep", std::vector<std::string>{name, "60"}, withRoot, ignoreTerm);
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a helper that returns a
        // value.
        EXPECT_TRUE(spawned->Started());
        return spawned;
    }
};

TEST_F(PsTest, FindsOneProcessAndItsId) {
    std::string name = Unique("one");
    auto sleeper = Sleeper(name);
    // -7 marks slots the call must not write.
    pid_t pids[4] = {-7, -7, -7, -7};
    // The pipeline's shell and grep carry the name too and are not counted.
    EXPECT_EQ(VLIBPsFind(name.c_str(), pids, 4), 1);
    EXPECT_EQ(pids[0], sleeper->Pid());
    EXPECT_EQ(pids[1], -7);
}

// Five matches with room for two: the call returns the full count of 5 but writes only two
// distinct pids from those started.
TEST_F(PsTest, CountsBeyondTheCapacity) {
    std::string name = Unique("five");
    std::vector<std::unique_ptr<Spawned>> sleepers;
    std::vector<pid_t> started;
    for (int i = 0; i < 5; ++i) {
        sleepers.push_back(Sleeper(name));
        started.push_back(sleepers.back()->Pid());
    }
    // pids[2] lies past the capacity of 2 and must keep its -7.
    pid_t pids[3] = {0, 0, -7};
    EXPECT_EQ(VLIBPsFind(name.c_str(), pids, 2), 5);
    EXPECT_NE(std::find(started.begin(), started.end(), pids[0]), started.end());
    EXPECT_NE(std::find(started.begin(), started.end(), pids[1]), started.end());
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_EQ(pids[2], -7) << "nothing written past the capacity";
    EXPECT_EQ(VLIBPsFind(name.c_str(), nullptr, 0), 5) << "counting only";
}

TEST_F(PsTest, NameTwiceInOneCommandLineCountsOnce) {
    std::string name = Unique("twice");
    // The command line carries the name twice, as $0 and as the last argument. The "; :" keeps sh
    // from handing over to sleep directly, so the sh process stays, and the sleep it starts does
    // not carry the name.
    Spawned shell("/bin/sh", {name, "-c", "sleep 60; :", name});
    ASSERT_TRUE(shell.Started());
    EXPECT_EQ(VLIBPsFind(name.c_str(), nullptr, 0), 1);
}

// No match returns 0, not -1.
TEST_F(PsTest, NothingFound) { EXPECT_EQ(VLIBPsFind(Unique("absent").c_str(), nullptr, 0), 0); }

struct PsOutputCase {
    const char* name;
    std::string output;  // what ps prints
    int count;
    // The expected first entries of the pid array; later slots are not checked.
    std::vector<pid_t> pids;
    friend void PrintTo(const PsOutputCase& c, std::ostream* os) { *os << c.name; }
};

class PsOutputTest : public PsTest, public ::testing::WithParamInterface<PsOutputCase> {};

// ps prints a prepared list; the real grep filters it for "velqfoo".
TEST_P(PsOutputTest, ParsesLines) {
    const PsOutputCase& c = GetParam();
    WriteFile(dir_.File("ps.out"), c.output);
    Script("ps", "cat '" + dir_.File("ps.out") + "'");
    // Four slots preset to -7; after the call the vector is cut to the expected length, so only
    // the entries that should have been written are compared.
    std::vector<pid_t> pids(4, -7);
    EXPECT_EQ(VLIBPsFind("velqfoo", pids.data(), 4), c.count);
    pids.resize(c.pids.size());
    EXPECT_EQ(pids, c.pids);
}

// A header line and init are dropped by grep, and the pipeline's own grep and sh lines are not
// counted. A line with no usable id (NoPid, HugePid, ControlCharacters) still counts with pid 0. A
// match with no final line feed, or on a line past 1500 bytes, counts once; empty output finds
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsOutputTest,
    ::testing::ValuesIn(std::vector<PsOutputCase>{
        {.name = "Table",
         .output = "  PID TTY STAT TIME COMMAND\n    1 ?  S  0:00 init\n  123 ?  S  0:00 velqfoo -d\n",
         .count = 1,
         .pids = {123}},
        {.name = "OwnGrepBare",
         .output = "  5 ? S 0:00 /bin/grep velqfoo\n 6 ? S 0:00 velqfoo\n",
         .count = 1,
         .pids = {6}},
        {.name = "OwnGrepQuoted",
         .output = "  5 ? S 0:00 sh -c /bin/ps -awx | /bin/grep 'velqfoo' > /tmp/tempVLIBPs5 2>&1\n",
         .count = 0,
         .pids = {}},
        {.name = "NoPid", .output = "velqfoo without an id\n", .count = 1, .pids = {0}},
        {.name = "HugePid", .output = "99999999999 velqfoo\n", .count = 1, .pids = {0}},
        {.name = "NoFinalLineFeed", .output = "  8 ? S 0:00 velqfoo", .count = 1, .pids = {8}},
        {.name = "LongLineCountsOnce",
         .output = "  9 velqfoo " + std::string(1500, 'x') + " velqfoo\n",
         .count = 1,
         .pids = {9}},
        {.name = "ControlCharacters", .output = "\x01\x02 velqfoo \x7f\n", .count = 1, .pids = {0}},
        // grep reports a binary match in its own words, which name no process.
        {.name = "BinaryOutput", .output = std::string("  3 velqfoo\0x\n", 14), .count = 0, .pids = {}},
        {.name = "Empty", .output = "", .count = 0, .pids = {}},
    }),
    [](const auto& info) { return info.param.name; });

struct PsRefusedCase {
    const char* name;
    std::string process;
    bool makeTmp;
    int result;
    unsigned code;
    friend void PrintTo(const PsRefusedCase& c, std::ostream* os) { *os << c.name; }
};

class PsRefusedTest : public PsTest, public ::testing::WithParamInterface<PsRefusedCase> {};

// ps is replaced by a script that touches ps-ran, so if the file is absent the command never ran.
// tmp is made again at the end because the PsTest destructor lists it.
TEST_P(PsRefusedTest, NeverRunsTheCommand) {
    const PsRefusedCase& c = GetParam();
    if (!c.makeTmp) std::filesystem::remove(dir_.File("tmp"));
    Script("ps", "touch '" + dir_.File("ps-ran") + "'");
    VLIBErrSet(kSentinel);
    EXPECT_EQ(VLIBPsFind(c.process.c_str(), nullptr, 0), c.result);
    EXPECT_EQ(VLIBErrGet(), c.code);
    EXPECT_FALSE(Exists(dir_.File("ps-ran")));
    if (!c.makeTmp) mkdir(dir_.File("tmp").c_str(), 0755);
}

// A name of 1000 bytes is refused before running because the command built from it does not fit.
// With tmp missing the call fails with ERR_READ_FAILED, yet ps still never runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsRefusedTest,
    ::testing::ValuesIn(std::vector<PsRefusedCase>{
        // A quote would end the quoted pattern and change the command.
        {.name = "QuoteInName", .process = "a'; touch x; '", .makeTmp = true, .result = -1, .code = ERR_BAD_PARAMETERS},
        {.name = "CommandDoesNotFit",
         .process = std::string(1000, 'n'),
         .makeTmp = true,
         .result = -1,
         .code = ERR_BAD_PARAMETERS},
        {.name = "NoTemporaryFile", .process = "velqfoo", .makeTmp = false, .result = -1, .code = ERR_READ_FAILED},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(PsTest, AbsentNameOrBadCapacityIsRefused) {
    pid_t pids[1];
    // A null name, a null array with a positive capacity and a negative capacity each return -1;
    // the code is checked after the last of the three.
    EXPECT_EQ(VLIBPsFind(nullptr, pids, 1), -1);
    EXPECT_EQ(VLIBPsFind("x", nullptr, 1), -1);
    EXPECT_EQ(VLIBPsFind("x", pids, -1), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBPsKill(nullptr, 1), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

struct KillCase {
    const char* name;
    bool ignoreTerm;
    bool force;
    int endingSignal;
    friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
};

class PsKillTest : public PsTest, public ::testing::WithParamInterface<KillCase> {};

// VLIBPsKill returns the number of processes found, here 1. A polite kill must take at least the
// 100 ms pause, and a process that ignores SIGTERM then ends by SIGKILL.
TEST_P(PsKillTest, EndsTheProcess) {
    const KillCase& c = GetParam();
    std::string name = Unique(c.name);
    auto sleeper = Sleeper(name, true, c.ignoreTerm);
    // Timed from just before the call, so the elapsed time includes any pause inside it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VLIBPsKill(name.c_str(), c.force), 1);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(sleeper->EndingSignal(), c.endingSignal);
    if (!c.force) {
        EXPECT_GE(elapsed, 0.1) << "a polite kill gives the process 100 ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PsKillTest,
                         ::testing::ValuesIn(std::vector<KillCase>{
                             {.name = "Polite", .ignoreTerm = false, .force = false, .endingSignal = SIGTERM},
                             {.name = "Forced", .ignoreTerm = false, .force = true, .endingSignal = SIGKILL},
                             {.name = "IgnoresTerm", .ignoreTerm = true, .force = false, .endingSignal = SIGKILL},
                         }),
                         [](const auto& info) { return info.param.name; });

// The prepared process list notes when each search runs: the second search
// follows the first by the pause given to the process after SIGTERM.
TEST_F(PsTest, PoliteKillPausesBeforeSigkill) {
    std::string name = Unique("pause");
    auto sleeper = Sleeper(name, true, true);
    // The prepared list names the sleeper by its real pid, so the kill reaches it; each ps call
    // appends a nanosecond timestamp.
    WriteFile(dir_.File("ps.out"), std::to_string(sleeper->Pid()) + " ? S 0:00 " + name + " 60\n");
    Script("ps", "date +%s%N >> '" + dir_.File("ps.calls") + "'\ncat '" + dir_.File("ps.out") + "'");
    EXPECT_EQ(VLIBPsKill(name.c_str(), 0), 1);
    EXPECT_EQ(sleeper->EndingSignal(), SIGKILL);
    std::istringstream calls(ReadFile(dir_.File("ps.calls")));
    long long first = 0, second = 0;
    // Needs at least two timestamps: one search before SIGTERM and one after the pause.
    ASSERT_TRUE(calls >> first >> second);
    // 100 ms in nanoseconds.
    EXPECT_GE(second - first, 100'000'000LL);
}

// No match: returns 0 and signals nothing.
TEST_F(PsTest, KillNothingFound) { EXPECT_EQ(VLIBPsKill(Unique("absent").c_str(), 1), 0); }

// Two sleepers share the name, one started without VELQ_ROOT.
TEST_F(PsTest, ProcessOutsideTheApplianceIsNeverSignalled) {
    std::string name = Unique("foreign");
    auto ours = Sleeper(name);
    auto foreign = Sleeper(name, false);
    // The count includes the foreign process, even though it is never signalled.
    EXPECT_EQ(VLIBPsKill(name.c_str(), 0), 2) << "both are found";
    // Ours ended by SIGTERM, so the later SIGKILL round found only the foreign one.
    EXPECT_EQ(ours->EndingSignal(), SIGTERM);
    EXPECT_TRUE(foreign->Alive());
    // The log is the appliance's /var/log/messages under the root. It must show both the SIGTERM
    // (15) and the SIGKILL (9) refused for the foreign pid.
    std::string log = ReadFile(dir_.File("var/log/messages"));
    EXPECT_NE(log.find("refused signal 15 to process " + std::to_string(foreign->Pid())), std::string::npos) << log;
    EXPECT_NE(log.find("refused signal 9 to process " + std::to_string(foreign->Pid())), std::string::npos) << log;
}

struct PidFileCase {
    const char* name;
    const char* content;      // nullptr: no file; "$SELF" / "$GONE" stand for a live / ended pid
    std::optional<int> read;  // unset: the pid substituted
    // Unset: the alive check is not made for that case.
    std::optional<bool> alive;
    friend void PrintTo(const PidFileCase& c, std::ostream* os) { *os << c.name; }
};

class PidFileTest : public ProcTest, public ::testing::WithParamInterface<PidFileCase> {};

TEST_P(PidFileTest, ReadsAndProbes) {
    const PidFileCase& c = GetParam();
    std::string path = dir_.File("tmp/daemon.pid");
    std::string content = c.content != nullptr ? c.content : "";
    pid_t pid = 0;
    // The test's own pid, which is alive for as long as the check runs.
    if (content == "$SELF") pid = getpid();
    if (content == "$GONE") {
        // A child that has exited and been reaped, so its pid no longer names a running process of
        // this test.
        pid = fork();
        if (pid == 0) _exit(0);
        waitpid(pid, nullptr, 0);
    }
    // A placeholder becomes the pid and a line feed, as a daemon would write it.
    if (pid != 0) content = std::to_string(pid) + "\n";
    // No file is written for a null content, which is the Missing case.
    if (c.content != nullptr) WriteFile(path, content);

    VLIBErrSet(kSentinel);
    // For the $SELF and $GONE cases the expected value is the pid substituted above.
    EXPECT_EQ(VLIBPidFileRead("/tmp/daemon.pid"), c.read.value_or(pid));
    if (c.alive) {
        EXPECT_EQ(BlVLIBPidFileAlive("/tmp/daemon.pid") != 0, *c.alive);
    }
    EXPECT_EQ(VLIBErrGet(), kSentinel) << "pid files store no code";
}

// Leading blanks and text after the digits are accepted ("77abc" reads 77). Text, empty, zero,
// negative and out-of-range contents read 0 and are not alive; a missing file reads -1.
INSTANTIATE_TEST_SUITE_P(Cases, PidFileTest,
                         ::testing::ValuesIn(std::vector<PidFileCase>{
                             {.name = "Live", .content = "$SELF", .read = std::nullopt, .alive = true},
                             {.name = "Ended", .content = "$GONE", .read = std::nullopt, .alive = false},
                             {.name = "Number", .content = "  4242 \n", .read = 4242, .alive = std::nullopt},
                             {.name = "TrailingText", .content = "77abc\n", .read = 77, .alive = std::nullopt},
                             {.name = "Text", .content = "running\n", .read = 0, .alive = false},
                             {.name = "Empty", .content = "", .read = 0, .alive = false},
                             {.name = "Zero", .content = "0\n", .read = 0, .alive = false},
                             {.name = "Negative", .content = "-1\n", .read = 0, .alive = false},
                             {.name = "TooLarge", .content = "99999999999\n", .read = 0, .alive = false},
                             {.name = "Missing", .content = nullptr, .read = -1, .alive = false},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProcTest, AbsentPidFilePath) {
    // A null path reads -1 and is reported as not alive.
    EXPECT_EQ(VLIBPidFileRead(nullptr), -1);
    EXPECT_EQ(BlVLIBPidFileAlive(nullptr), 0);
}

struct RemoveCase {
    const char* name;
    const char* folder;  // made under the root
    const char* file;    // written under the root
    // An appliance path, resolved under the root.
    const char* target;
    int result;
    bool gone;
    friend void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }
};

class RemoveTest : public ProcTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveTest, RemovesFilesAndEmptyFolders) {
    const RemoveCase& c = GetParam();
    if (c.folder != nullptr) {
        ASSERT_EQ(mkdir(dir_.File(c.folder).c_str(), 0755), 0);
    }
    if (c.file != nullptr) WriteFile(dir_.File(c.file), "x");
    EXPECT_EQ(VLIBSysRemove(c.target), c.result);
    // The target is checked at its host path under the temporary root.
    EXPECT_EQ(!Exists(dir_.Path() + c.target), c.gone);
}

// A folder that still holds a file is refused with -1 and kept. A missing target also returns -1,
// though nothing is left at that path.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveTest,
    ::testing::ValuesIn(std::vector<RemoveCase>{
        {.name = "File", .folder = nullptr, .file = "tmp/f", .target = "/tmp/f", .result = 0, .gone = true},
        {.name = "EmptyFolder", .folder = "tmp/d", .file = nullptr, .target = "/tmp/d", .result = 0, .gone = true},
        {.name = "FullFolder", .folder = "tmp/d", .file = "tmp/d/f", .target = "/tmp/d", .result = -1, .gone = false},
        {.name = "Missing", .folder = nullptr, .file = nullptr, .target = "/tmp/none", .result = -1, .gone = true},
    }),
    [](const auto& info) { return info.param.name; });

// A null path is refused with -1.
TEST_F(ProcTest, RemoveAbsentPath) { EXPECT_EQ(VLIBSysRemove(nullptr), -1); }

}  // namespace
