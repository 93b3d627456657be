// Every file the run writes in a folder others may write to (/tmp, the logs)
// with a link or FIFO planted at its name: the file the link names is never
// written, created or truncated, nothing hangs, and the writer either fails
// or writes a regular file of its own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/eventlog_internal.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/migration.hpp"
#include "updater/progress.hpp"
#include "updater/run_state.hpp"
#include "velq/eventlog.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/proc.h"

namespace {

using velq::test::Exists;
using velq::test::HostProgram;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// Longer than the update log's limit, so that its truncation is tried.
const std::string kVictimText = "the victim's own line\n" + std::string(12000, 'v') + "\n";
constexpr const char* kCrontab = "0 3 * * * root /usr/velq/pgsql/bin/vacuumdb -a\n0 0 * * 0 root backup\n";

enum class Planted { kLink, kDanglingLink, kFifo };
// What stands at the name afterwards.
enum class After { kPlantedThing, kOwnFile, kNothing, kAnything };

struct PlantedCase {
    std::string name;
    std::string at;                                             // appliance path
    std::function<void(const std::string&)> prepare = nullptr;  // in the child, given the root
    std::function<int()> write;                                 // the writer, run in the child
    std::optional<int> result;                                  // nullopt: not looked at
    After after;
    std::vector<Planted> kinds = {Planted::kLink, Planted::kDanglingLink, Planted::kFifo};
};

struct Param {
    PlantedCase writer;
    Planted kind;
};

std::string KindName(Planted kind) {
    switch (kind) {
        case Planted::kLink:
            return "Link";
        case Planted::kDanglingLink:
            return "DanglingLink";
        case Planted::kFifo:
            return "Fifo";
    }
    return "";
}

void PrintTo(const Param& p, std::ostream* os) { *os << p.writer.name << KindName(p.kind); }

// A simulated appliance with the folders and programs the writers use.
class PlantedLinkTest : public ::testing::TestWithParam<Param> {
protected:
    PlantedLinkTest() : root_(dir_.File("root")), env_("VELQ_ROOT", root_) {
        for (const char* d : {"bin", "etc", "tmp/lock", "var/log", "usr/velq/etc", "volume1"}) {
            std::filesystem::create_directories(Path(d));
        }
        for (const char* name : {"grep", "mv", "ps"}) {
            ::symlink(HostProgram(name).c_str(), Path(std::string("bin/") + name).c_str());
        }
        WriteFile(Path("etc/crontab"), kCrontab);
        WriteFile(Victim(), kVictimText);
    }

    std::string Path(const std::string& appliancePath) const {
        return root_ + (appliancePath.front() == '/' ? "" : "/") + appliancePath;
    }
    std::string Victim() const { return dir_.File("victim"); }
    std::string Nowhere() const { return dir_.File("nowhere"); }

    TempDir dir_;
    std::string root_;
    ScopedEnv env_;
};

void Plant(Planted kind, const std::string& at, const std::string& victim, const std::string& nowhere) {
    switch (kind) {
        case Planted::kLink:
            (void)!::symlink(victim.c_str(), at.c_str());
            break;
        case Planted::kDanglingLink:
            (void)!::symlink(nowhere.c_str(), at.c_str());
            break;
        case Planted::kFifo:
            (void)!::mkfifo(at.c_str(), 0666);
            break;
    }
}

// The writer runs in a child that cannot hang the test: it is planted, run
// and reported from there.
TEST_P(PlantedLinkTest, NothingIsWrittenThroughIt) {
    const PlantedCase& c = GetParam().writer;
    const Planted kind = GetParam().kind;
    const std::string at = Path(c.at);
    // Close-on-exec: a command the writer starts must not keep the report
    // open when the writer itself is gone.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its own process group, so that what it leaves stuck can be ended.
        ::setpgid(0, 0);
        ::alarm(20);
        velq::eventlog::SetRetryPause(std::chrono::milliseconds(1));
        if (c.prepare) c.prepare(root_);
        Plant(kind, at, Victim(), Nowhere());
        int result = c.write();
        (void)!::write(report[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    int result = 0;
    bool reported = ::read(report[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::kill(-child, SIGKILL);
    ASSERT_TRUE(reported) << "the writer hung or died";
    if (c.result) {
        EXPECT_EQ(result, *c.result);
    }

    EXPECT_EQ(ReadFile(Victim()), kVictimText) << "written through the link";
    EXPECT_FALSE(Exists(Nowhere())) << "created through the link";
    struct stat st {};
    bool present = ::lstat(at.c_str(), &st) == 0;
    switch (c.after) {
        case After::kPlantedThing:
            ASSERT_TRUE(present);
            EXPECT_EQ(kind == Planted::kFifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode), true);
            break;
        case After::kOwnFile:
            ASSERT_TRUE(present);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            break;
        case After::kNothing:
            EXPECT_FALSE(present);
            break;
        case After::kAnything:
            break;
    }
}

// The migration, whose crontab filter must have worked on a file of its own.
int FilterCrontab() {
    UPDTIResetRunState();
    std::strcpy(gszVolume, "/volume1");
    UPDTUpdateConfig();
    std::string crontab = ReadFile(std::string(std::getenv("VELQ_ROOT")) + "/etc/crontab");
    return crontab == "0 0 * * 0 root backup\n" ? 0 : 1;
}

std::vector<PlantedCase> Writers() {
    return {
        {.name = "ProgressFile",
         .at = SZF_UPDATE_PROGRESS,
         .write = [] { return UPDTSetProgress('A', 10); },
         .result = -1,
         .after = After::kPlantedThing},
        {.name = "UpdateLog",
         .at = SZF_UPDATE_LOG,
         .write =
             [] {
                 UPDTLogWrite("Start of the update...");
                 return VLIBFileAppendLine(SZF_UPDATE_LOG, "x");
             },
         .result = -1,
         .after = After::kPlantedThing},
        {.name = "UpdateLogTruncation",
         .at = SZF_UPDATE_LOG,
         .write =
             [] {
                 UPDTLogTruncate();
                 VLIBFileTruncate(SZF_UPDATE_LOG);
                 return 0;
             },
         .result = std::nullopt,
         .after = After::kPlantedThing},
        // A link at the message file is replaced by the rename of the rewrite.
        {.name = "MessageFile",
         .at = SZF_UPDATE_MESSAGE,
         .write = [] { return VLIBFileSetKeyValue(SZF_UPDATE_MESSAGE, "extramsg", "hi", "%s=\"%s\"\n"); },
         .result = 1,
         .after = After::kOwnFile,
         .kinds = {Planted::kLink}},
        {.name = "MessageFileNotThere",
         .at = SZF_UPDATE_MESSAGE,
         .write = [] { return VLIBFileSetKeyValue(SZF_UPDATE_MESSAGE, "extramsg", "hi", "%s=\"%s\"\n"); },
         .result = -1,
         .after = After::kPlantedThing,
         .kinds = {Planted::kDanglingLink, Planted::kFifo}},
        {.name = "MessageTemporary",
         .at = SZF_UPDATE_MESSAGE ".tmp",
         .prepare = [](const std::string& root) { WriteFile(root + SZF_UPDATE_MESSAGE, "extramsg=\"old\"\n"); },
         .write = [] { return VLIBFileSetKeyValue(SZF_UPDATE_MESSAGE, "extramsg", "hi", "%s=\"%s\"\n"); },
         .result = 1,
         .after = After::kNothing},
        {.name = "LockFile",
         .at = "/tmp/lock/lock_velqinfo",
         .write = [] { return ErrVLIBFileLock(LOCK_VELQINFO | VLIB_LOCK_EX | VLIB_LOCK_NB, 0); },
         .result = -1,
         .after = After::kPlantedThing},
        {.name = "EventLog",
         .at = "/var/log/velqsys.log",
         .write = [] { return VELQLogWrite("/var/log/velqsys.log", 1, 0x11800602, "a", "b", nullptr, nullptr); },
         .result = -1,
         .after = After::kPlantedThing},
        {.name = "EventSettingsTemporary",
         .at = "/etc/velqlog.conf.tmp",
         .write = [] { return VELQLogSet(2, 1, 0x11800602, "a", "b", nullptr, nullptr); },
         .result = 0,
         .after = After::kNothing},
        // Names with this process's id and the first counts of shrinking.
        {.name = "EventLogShrinkTemporary",
         .at = "/var/log/velqsys.log.planted",
         .prepare =
             [](const std::string& root) {
                 // An empty log: the header alone, head and tail at 16.
                 const std::string log = root + "/var/log/velqsys.log";
                 WriteFile(log, std::string("VELQ\0\0\0\0\0\0\0\x10\0\0\0\x10", 16));
                 std::string victim = root + "/../victim";
                 for (int n = 0; n < 64; ++n) {
                     std::string name = log + std::to_string(::getpid()) + "-" + std::to_string(n);
                     (void)!::symlink(victim.c_str(), name.c_str());
                 }
             },
         .write = [] { return VELQLogShrink(1, "/var/log/velqsys.log"); },
         .result = 0,
         .after = After::kAnything,
         .kinds = {Planted::kLink}},
        // The crontab edit needs nothing in /tmp: what is planted there stays.
        {.name = "CrontabInTmp",
         .at = "/tmp/crontab_tmp",
         .write = FilterCrontab,
         .result = 0,
         .after = After::kPlantedThing},
        {.name = "CrontabTemporary",
         .at = "/etc/crontab.tmp",
         .write = FilterCrontab,
         .result = 0,
         .after = After::kNothing},
        {.name = "ProcessListTemporary",
         .at = "/tmp/tempVLIBPs.planted",
         .prepare =
             [](const std::string& root) {
                 std::string name = root + "/tmp/tempVLIBPs" + std::to_string(::getpid());
                 (void)!::symlink((root + "/../victim").c_str(), name.c_str());
             },
         .write =
             [] {
                 pid_t pids[8];
                 return VLIBPsFind("no-such-program-here", pids, 8) >= 0 ? 0 : 1;
             },
         .result = 0,
         .after = After::kAnything,
         .kinds = {Planted::kLink}},
    };
}

std::vector<Param> Params() {
    std::vector<Param> params;
    for (const PlantedCase& writer : Writers()) {
        for (Planted kind : writer.kinds) params.push_back({writer, kind});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Writers, PlantedLinkTest, ::testing::ValuesIn(Params()),
                         [](const auto& info) { return info.param.writer.name + KindName(info.param.kind); });

}  // namespace
