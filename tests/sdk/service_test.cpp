// Service stop and start on a simulated appliance: the service scripts and
// daemons are stand-ins that append their name and arguments to one record
// file, so the order of every call and the events written can be checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"
#include "velq/eventlog.h"
#include "velq/lock.h"
#include "velq/service.h"

namespace {

using velq::test::Exists;
using velq::test::HostProgram;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// Runs the service SDK against a throwaway appliance root named by VELQ_ROOT. The fixture builds
// the directory tree and writes the settings. It installs executable scripts that append each
// invocation to the calls file. Each test calls one SDK entry point and then compares the returned
// value, the recorded calls, the event ids and the message log with its expectations.
// Parameterised suites cover stopping and starting everything, VELQNetService masks and actions,
// run flags and the Apple protocol line. Single tests cover reload signalling, locks, the webfm
// share cache, download settings and killing a daemon by name.
constexpr const char* kScripts[] = {
    "S04crond.sh",      "S20pgsql.sh",        "S21mysql.sh",       "S25download.sh", "S55lpd.sh",
    "S66velqindexd.sh", "S77velqmkthumbd.sh", "S81atalk.sh",       "S84rsyncd.sh",   "S85velqnetbkpd.sh",
    "S86velqdms.sh",    "S95sshd.sh",         "S97apache-user.sh", "S99ftpd.sh",     "S99iTunes.sh",
};

// Every service enabled.
constexpr const char* kAllEnabled =
    "runsamba=\"yes\"\nrunftpd=\"yes\"\nrunnetbkp=\"yes\"\nrunafp=\"yes\"\nrunmysql=\"yes\"\n"
    "runmediaservice=\"yes\"\nrunweb=\"yes\"\nrunphoto=\"yes\"\ndownload_enabled=\"yes\"\n";

// Each test gets a fresh temporary root with every service enabled. It has empty recording scripts
// for all of kScripts, smbd, nmbd, killall and kill, and a ps that lists nothing.
class ServiceTest : public ::testing::Test {
protected:
    // root_ is initialised from dir_.Path(), so dir_ must stay declared before root_; members are
    // constructed in declaration order, not initializer order.
    ServiceTest() : root_("VELQ_ROOT", dir_.Path()) {
        // mkdir results are ignored; every path is listed after its parent, so each parent already
        // exists when its child is created.
        for (const char* d :
             {"bin", "etc", "etc.defaults", "tmp", "tmp/lock", "tmp/webfm", "var", "var/log", "var/run", "var/tmp",
              "usr", "usr/bin", "usr/velq", "usr/velq/etc", "usr/velq/etc/rc.d", "usr/velq/sbin"}) {
            ::mkdir(dir_.File(d).c_str(), 0755);
        }
        Settings(kAllEnabled);
        WriteFile(dir_.File("etc.defaults/velqinfo.conf"), "supportssh=\"yes\"\n");
        // With an empty tail, each rc.d script only records its call and exits 0, so by default
        // every stop and start succeeds.
        for (const char* script : kScripts) Program(std::string("usr/velq/etc/rc.d/") + script, "");
        Program("usr/velq/sbin/smbd", "");
        Program("usr/velq/sbin/nmbd", "");
        Program("usr/bin/killall", "");
        Program("bin/kill", "");
        // No appliance process runs unless a test starts one.
        WriteFile(dir_.File("bin/ps"), "#!/bin/sh\nexit 0\n");
        ::chmod(dir_.File("bin/ps").c_str(), 0755);
        // Unlike ps, kill and killall, which only record, grep and cat in the root's bin are the
        // host's real programs.
        for (const char* name : {"grep", "cat"}) {
            ::symlink(HostProgram(name).c_str(), dir_.File(std::string("bin/") + name).c_str());
        }
    }
    // The destructor body runs before members are destroyed, so library locks are closed while the
    // temporary root still exists.
    ~ServiceTest() override { VLIBFileLockCloseAll(); }

    void Settings(const std::string& text) { WriteFile(dir_.File("etc/velqinfo.conf"), text); }

    // A stand-in at an appliance path: records "NAME ARGS", then runs tail.
    void Program(const std::string& path, const std::string& tail) {
        std::string file = dir_.File(path);
        // Removing first means a symlink at the path is replaced, rather than written through to
        // its target.
        std::filesystem::remove(file);
        std::string name = std::filesystem::path(path).filename().string();
        WriteFile(file, "#!/bin/sh\necho \"" + name + " $*\" >> '" + dir_.File("calls") + "'\n" + tail + "\n");
        ::chmod(file.c_str(), 0755);
    }
    void Script(const std::string& name, const std::string& tail) { Program("usr/velq/etc/rc.d/" + name, tail); }

    // Tests expect "" where nothing ran, which relies on ReadFile giving an empty string for a
    // file that was never created.
    std::string Calls() const { return ReadFile(dir_.File("calls")); }
    std::string Messages() const { return ReadFile(dir_.File("var/log/messages")); }

    // Ids of the events in the system class log, oldest first.
    std::vector<std::string> Events() const {
        std::vector<std::string> ids;
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        if (out == nullptr) return ids;
        VELQLogRender(out, "enu", 2);
        // open_memstream only updates text and size on flush or close, so fclose must come before
        // they are read.
        std::fclose(out);
        std::istringstream lines(std::string(text, size));
        // The buffer belongs to the caller once the stream is closed; it is copied into the string
        // stream first.
        std::free(text);
        std::string line;
        while (std::getline(lines, line)) {
            // With no tab in the line, rfind gives npos and npos + 1 wraps to 0, so the whole line
            // is used.
            std::string last = line.substr(line.rfind('\t') + 1);
            ids.push_back(last.substr(0, last.find(' ')));
        }
        return ids;
    }

    TempDir dir_;
    ScopedEnv root_;
};

// One VELQServiceAllStopStart scenario. By default all services are enabled and SSH is supported,
// and calls and events hold the exact expected record.
struct AllCase {
    const char* name;
    int type;  // of VELQServiceAllStopStart
    std::string settings = kAllEnabled;
    std::string defaults = "supportssh=\"yes\"\n";
    std::map<std::string, std::string> scripts = {};  // script -> tail after recording
    std::string calls;
    std::vector<std::string> events;
    // Lets gtest print the case by name instead of dumping its bytes.
    friend void PrintTo(const AllCase& c, std::ostream* os) { *os << c.name; }
};

// Expected stop order with everything enabled. The network backup trio of rsyncd, netbkpd and sshd
// sits between mysql and apache-user.
const std::string kStopAll =
    "S81atalk.sh stop\nS99iTunes.sh stop\nS86velqdms.sh stop\nS66velqindexd.sh stop\nS25download.sh stop\n"
    "S20pgsql.sh stop\nS21mysql.sh stop\nS84rsyncd.sh stop\nS85velqnetbkpd.sh stop\nS95sshd.sh stop\n"
    "S97apache-user.sh stop\nS55lpd.sh stop\nS04crond.sh stop\nS77velqmkthumbd.sh stop\n";
// The same with network backup disabled.
const std::string kStopAllButNetBkp =
    "S81atalk.sh stop\nS99iTunes.sh stop\nS86velqdms.sh stop\nS66velqindexd.sh stop\nS25download.sh stop\n"
    "S20pgsql.sh stop\nS21mysql.sh stop\nS97apache-user.sh stop\nS55lpd.sh stop\nS04crond.sh stop\n"
    "S77velqmkthumbd.sh stop\n";
// The database group starts in the reverse of its stop order: pgsql, mysql, download, indexd, dms,
// iTunes.
const std::string kStartDatabaseAndRest =
    "S20pgsql.sh start\nS21mysql.sh start\nS25download.sh start\nS66velqindexd.sh start\n"
    "S86velqdms.sh start\nS99iTunes.sh start\n";
// Unlike the database group, these four start in the same order in which they stop.
const std::string kStartTail =
    "S97apache-user.sh start\nS55lpd.sh start\nS04crond.sh start\nS77velqmkthumbd.sh start\n";
// Appended only when network backup is enabled; sshd is dropped when the defaults lack SSH
// support.
const std::string kNetBkpStart = "S84rsyncd.sh start\nS85velqnetbkpd.sh start\nS95sshd.sh start\n";

class AllServicesTest : public ServiceTest, public ::testing::WithParamInterface<AllCase> {};

TEST_P(AllServicesTest, OrderOfCallsAndEvents) {
    const AllCase& c = GetParam();
    // The per-case settings and defaults overwrite what the fixture wrote; the per-case scripts
    // then replace the empty ones.
    Settings(c.settings);
    WriteFile(dir_.File("etc.defaults/velqinfo.conf"), c.defaults);
    for (const auto& [script, tail] : c.scripts) Script(script, tail);
    WriteFile(dir_.File("tmp/webfm/a.webfm.domain.validshare.1"), "");
    WriteFile(dir_.File("tmp/webfm/keep"), "");

    // Zero is expected even when scripts exit non-zero or are killed; failures show up only as
    // events.
    EXPECT_EQ(VELQServiceAllStopStart(c.type), 0);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(Events(), c.events);
    // Stopping kills the Windows file service as well, starting cleans up
    // after it: either way its cache of valid shares is gone.
    EXPECT_FALSE(Exists(dir_.File("tmp/webfm/a.webfm.domain.validshare.1")));
    // Only names containing the valid-share pattern are removed; other files in tmp/webfm stay.
    EXPECT_TRUE(Exists(dir_.File("tmp/webfm/keep")));
}

// The stop cases show that netbkp scripts run only when runnetbkp is exactly enabled. In
// NetBkpRsyncFailsToRun, a killed rsyncd stop is followed by neither netbkpd nor sshd. Start
// always runs atalk, the database group and the tail, while smbd, nmbd, ftpd and netbkp depend on
// their flags. "YES" still enables ftpd, and "yesyes" counts as neither yes nor no, so it writes
// no event.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllServicesTest,
    ::testing::ValuesIn(std::vector<AllCase>{
        {.name = "StopAllEnabled",
         .type = 1,
         .calls = kStopAll,
         .events = {"11B00006", "11B00401", "11B00501", "12100112", "12900002", "11B00301", "11B00201"}},
        {.name = "StartAllEnabled",
         .type = 2,
         .calls = "S81atalk.sh start\nsmbd -D\nnmbd -D\nS99ftpd.sh start\n" + kStartDatabaseAndRest + kNetBkpStart +
                  kStartTail,
         .events = {"11B00002", "11B00400", "11B00500", "12100111", "12900001", "11B00300", "11B00200"}},
        {.name = "StartNothingEnabled",
         .type = 2,
         .settings = "runsamba=\"no\"\nrunftpd=\"no\"\nrunnetbkp=\"no\"\nrunmysql=\"no\"\n",
         .calls = "S81atalk.sh start\n" + kStartDatabaseAndRest + kStartTail,
         .events = {}},
        {.name = "MysqlFailsToRun",
         .type = 1,
         .settings = "runmysql=\"yes\"\n",
         .scripts = {{"S21mysql.sh", "kill -KILL $$"}},
         .calls = kStopAllButNetBkp,
         .events = {"11B00403"}},
        {.name = "FailingExitStatusStillCarriedOut",
         .type = 1,
         .settings = "runmysql=\"yes\"\nrunweb=\"yes\"\n",
         .scripts = {{"S21mysql.sh", "exit 1"}, {"S97apache-user.sh", "exit 7"}},
         .calls = kStopAllButNetBkp,
         .events = {"11B00401", "11B00301"}},
        {.name = "FtpEnabledInCapitals",
         .type = 2,
         .settings = "runftpd=\"YES\"\n",
         .calls = "S81atalk.sh start\nS99ftpd.sh start\n" + kStartDatabaseAndRest + kStartTail,
         .events = {"11B00002"}},
        {.name = "LongRunValueIsNeither",
         .type = 1,
         .settings = "runmysql=\"yesyes\"\nrunweb=\"no\"\n",
         .calls = kStopAllButNetBkp,
         .events = {}},
        {.name = "PhotoNeedsDatabaseAndWeb",
         .type = 2,
         .settings = "runphoto=\"yes\"\nrunweb=\"yes\"\n",
         .scripts = {{"S20pgsql.sh", "kill -KILL $$"}},
         .calls = "S81atalk.sh start\n" + kStartDatabaseAndRest + kStartTail,
         .events = {"11B00300", "11B00204"}},
        {.name = "DownloadUnreadableFailed",
         .type = 1,
         .settings = "download_enabled=\"yes\"\ndownload_when=\"00:00-00:00 and more\"\n",
         .scripts = {{"S25download.sh", "kill -KILL $$"}},
         .calls = kStopAllButNetBkp,
         .events = {"12100114"}},
        {.name = "DownloadUnreadableCarriedOut",
         .type = 1,
         .settings = "download_enabled=\"yes\"\ndownload_when=\"00:00-00:00 and more\"\n",
         .calls = kStopAllButNetBkp,
         .events = {}},
        {.name = "DownloadReadableButFailed",
         .type = 1,
         .settings = "download_enabled=\"yes\"\n",
         .scripts = {{"S25download.sh", "kill -KILL $$"}},
         .calls = kStopAllButNetBkp,
         .events = {}},
        {.name = "NetBkpWithoutSsh",
         .type = 2,
         .settings = "runnetbkp=\"yes\"\n",
         .defaults = "supportssh=\"no\"\n",
         .calls = "S81atalk.sh start\n" + kStartDatabaseAndRest + "S84rsyncd.sh start\nS85velqnetbkpd.sh start\n" +
                  kStartTail,
         .events = {"12900001"}},
        {.name = "NetBkpSshSettingMissing",
         .type = 2,
         .settings = "runnetbkp=\"yes\"\n",
         .defaults = "",
         .calls = "S81atalk.sh start\n" + kStartDatabaseAndRest + "S84rsyncd.sh start\nS85velqnetbkpd.sh start\n" +
                  kStartTail,
         .events = {"12900021"}},
        {.name = "NetBkpRsyncFailsToRun",
         .type = 1,
         .settings = "runnetbkp=\"yes\"\n",
         .scripts = {{"S84rsyncd.sh", "kill -KILL $$"}},
         .calls = "S81atalk.sh stop\nS99iTunes.sh stop\nS86velqdms.sh stop\nS66velqindexd.sh stop\n"
                  "S25download.sh stop\nS20pgsql.sh stop\nS21mysql.sh stop\nS84rsyncd.sh stop\n"
                  "S97apache-user.sh stop\nS55lpd.sh stop\nS04crond.sh stop\nS77velqmkthumbd.sh stop\n",
         .events = {"12900022"}},
    }),
    [](const auto& info) { return info.param.name; });

// One VELQNetService call. result is the expected returned bit set, and its bits need not match
// the mask bits: 0x10 gives 0x8, 0x40 gives 0x200, 0x200 gives 0x40 and 0x400 gives 0x800. sleeps
// is the expected content of var/log/sleep.calls.
struct MaskCase {
    const char* name;
    int mask;
    int action;
    std::string settings = kAllEnabled;
    std::map<std::string, std::string> programs = {};  // appliance path -> tail
    int result;
    std::string calls;
    std::string sleeps = "";
    friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
};

class MaskTest : public ServiceTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskTest, ResultBitsAndCalls) {
    const MaskCase& c = GetParam();
    Settings(c.settings);
    // Keys are paths under the root, so any recording program, not only rc.d scripts, can be made
    // to fail.
    for (const auto& [path, tail] : c.programs) Program(path, tail);
    EXPECT_EQ(VELQNetService(c.mask, c.action), c.result);
    EXPECT_EQ(Calls(), c.calls);
    // Where sleeps is left empty, this expects that no sleep.calls file was written.
    EXPECT_EQ(ReadFile(dir_.File("var/log/sleep.calls")), c.sleeps);
    EXPECT_EQ(Events(), std::vector<std::string>{}) << "only the stop-all and start-all entries write events";
}

// Paths of the two scripts that several cases make fail.
const std::string kAtalk = "usr/velq/etc/rc.d/S81atalk.sh";
const std::string kLpd = "usr/velq/etc/rc.d/S55lpd.sh";

// AloneBitsJoinTheGroup shows the bits combining: 0x1a22 = 0x1000 | 0x800 | 0x200 | 0x20 | 0x2.
// This gives 0x3000 from the iTunes and index bits, 0x100 from media, 0x40 from download and 0x30
// from the database bit, so 0x3170 in all, and the whole database group stops.
// AtalkRestartExitOfStart lets stop exit 0 and start exit 1, and the result 0 follows the start. A
// mask of -1 sets every bit, yet action 5 runs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTest,
    ::testing::ValuesIn(std::vector<MaskCase>{
        {.name = "AtalkStopNeedsExitZero",
         .mask = 0x1,
         .action = 1,
         .programs = {{kAtalk, "exit 1"}},
         .result = 0,
         .calls = "S81atalk.sh stop\n"},
        {.name = "AtalkStopExitZero", .mask = 0x1, .action = 1, .result = 0x1, .calls = "S81atalk.sh stop\n"},
        {.name = "AtalkStartWhateverHappens",
         .mask = 0x1,
         .action = 2,
         .programs = {{kAtalk, "kill -KILL $$"}},
         .result = 0x1,
         .calls = "S81atalk.sh start\n"},
        {.name = "AtalkRestartExitOfStart",
         .mask = 0x1,
         .action = 3,
         .programs = {{kAtalk, "[ \"$1\" = stop ]"}},
         .result = 0,
         .calls = "S81atalk.sh stop\nS81atalk.sh start\n"},
        {.name = "AtalkReloadNotEnabled",
         .mask = 0x1,
         .action = 4,
         .settings = "runafp=\"no\"\n",
         .result = 0,
         .calls = ""},
        {.name = "SambaStartDisabled",
         .mask = 0x4,
         .action = 2,
         .settings = "runsamba=\"no\"\n",
         .result = 0,
         .calls = ""},
        {.name = "SambaStartSmbdNotRun",
         .mask = 0x4,
         .action = 2,
         .programs = {{"usr/velq/sbin/smbd", "kill -KILL $$"}},
         .result = 0,
         .calls = "smbd -D\n"},
        {.name = "SambaStopNothingRunning", .mask = 0x4, .action = 1, .result = 0x4, .calls = ""},
        {.name = "SambaRestart",
         .mask = 0x4,
         .action = 3,
         .result = 0x4,
         .calls = "smbd -D\nnmbd -D\n",
         .sleeps = "sleep 1000\n"},
        {.name = "SambaReload", .mask = 0x4, .action = 4, .result = 0x4, .calls = "kill -HUP\n"},
        {.name = "SambaReloadKillFails",
         .mask = 0x4,
         .action = 4,
         .programs = {{"bin/kill", "exit 1"}},
         .result = 0,
         .calls = "kill -HUP\n"},
        {.name = "FtpStartDisabled",
         .mask = 0x10,
         .action = 2,
         .settings = "runftpd=\"no\"\n",
         .result = 0,
         .calls = ""},
        {.name = "FtpRestart",
         .mask = 0x10,
         .action = 3,
         .result = 0x8,
         .calls = "S99ftpd.sh start\n",
         .sleeps = "sleep 1000\n"},
        {.name = "FtpReload", .mask = 0x10, .action = 4, .result = 0x8, .calls = "killall -HUP ftpd\n"},
        {.name = "MediaAloneReloadRestarts",
         .mask = 0x2,
         .action = 4,
         .result = 0x100,
         .calls = "S86velqdms.sh restart\n"},
        {.name = "ITunesAndIndexAlone",
         .mask = 0x1800,
         .action = 1,
         .result = 0x3000,
         .calls = "S99iTunes.sh stop\nS66velqindexd.sh stop\n"},
        {.name = "AloneBitsJoinTheGroup",
         .mask = 0x1a22,
         .action = 1,
         .result = 0x3170,
         .calls = "S99iTunes.sh stop\nS86velqdms.sh stop\nS66velqindexd.sh stop\nS25download.sh stop\n"
                  "S20pgsql.sh stop\nS21mysql.sh stop\n"},
        {.name = "DatabaseRestart",
         .mask = 0x20,
         .action = 3,
         .result = 0,
         .calls = "S99iTunes.sh stop\nS86velqdms.sh stop\nS66velqindexd.sh stop\nS25download.sh stop\n"
                  "S20pgsql.sh restart\nS21mysql.sh restart\nS25download.sh start\nS66velqindexd.sh start\n"
                  "S86velqdms.sh start\nS99iTunes.sh start\n"},
        {.name = "NetBkpRestartNotHandled", .mask = 0x100, .action = 3, .result = 0, .calls = ""},
        {.name = "NetBkpDisabled",
         .mask = 0x100,
         .action = 1,
         .settings = "runnetbkp=\"no\"\n",
         .result = 0,
         .calls = ""},
        {.name = "UserWebReload",
         .mask = 0x40,
         .action = 4,
         .programs = {{"bin/kill", "exit 1"}},
         .result = 0x200,
         .calls = "kill -HUP\n"},
        {.name = "DownloadAloneStop", .mask = 0x200, .action = 1, .result = 0x40, .calls = "S25download.sh stop\n"},
        {.name = "DownloadAloneRestartNotHandled", .mask = 0x200, .action = 3, .result = 0, .calls = ""},
        {.name = "LpdRestartStopFails",
         .mask = 0x400,
         .action = 3,
         .programs = {{kLpd, "kill -KILL $$"}},
         .result = 0,
         .calls = "S55lpd.sh stop\n"},
        {.name = "LpdRestart",
         .mask = 0x400,
         .action = 3,
         .result = 0x800,
         .calls = "S55lpd.sh stop\nS55lpd.sh start\n"},
        {.name = "LpdReloadNothing", .mask = 0x400, .action = 4, .result = 0, .calls = ""},
        {.name = "CronAndThumbAnyExitStatus",
         .mask = 0x88,
         .action = 2,
         .programs = {{"usr/velq/etc/rc.d/S77velqmkthumbd.sh", "exit 3"}},
         .result = 0xC000,
         .calls = "S04crond.sh start\nS77velqmkthumbd.sh start\n"},
        {.name = "UnknownActionDoesNothing", .mask = -1, .action = 5, .result = 0, .calls = ""},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ServiceTest, AtalkReloadSignalsBothDaemons) {
    // A live atalkd pid (this test's own process), the startapple marker and runafp enabled in the
    // fixture together make Apple count as running. The conf line enables both protocols, so both
    // afpd and papd are signalled.
    WriteFile(dir_.File("usr/velq/etc/afpd.conf"), "afpd -tcp -ddp -uamlist x\n");
    WriteFile(dir_.File("var/run/atalkd.pid"), std::to_string(getpid()) + "\n");
    WriteFile(dir_.File("var/tmp/startapple"), "");
    EXPECT_EQ(VELQNetService(0x1, 4), 0x1);
    EXPECT_EQ(Calls(), "killall -HUP afpd\nkillall -HUP papd\n");

    // killall now fails, so the result drops to 0 and papd is not signalled after the failed afpd.
    Program("usr/bin/killall", "exit 1");
    EXPECT_EQ(VELQNetService(0x1, 4), 0);
    EXPECT_EQ(Calls(), "killall -HUP afpd\nkillall -HUP papd\nkillall -HUP afpd\n") << "papd only after afpd";
}

TEST_F(ServiceTest, ReloadRefusesPidFileOfForeignProcess) {
    // pid 1 and pid 0 are not accepted for samba and user web (mask 0x44 = 0x4 | 0x40). No kill is
    // recorded, and a message is logged instead.
    WriteFile(dir_.File("var/run/smbd.pid"), "1\n");
    WriteFile(dir_.File("var/run/httpd-user.pid"), "0\n");
    EXPECT_EQ(VELQNetService(0x44, 4), 0);
    EXPECT_EQ(Calls(), "");
    EXPECT_NE(Messages().find("outside the simulated appliance"), std::string::npos);
}

TEST_F(ServiceTest, WebfmCacheCleanUp) {
    // Every name containing webfm.domain.validshare is removed, wherever the pattern sits in the
    // name; webfm.domain alone does not match.
    WriteFile(dir_.File("tmp/webfm/webfm.domain.validshare"), "");
    WriteFile(dir_.File("tmp/webfm/x-webfm.domain.validshare-y"), "");
    std::string longName = std::string(60, 'n') + "webfm.domain.validshare";
    WriteFile(dir_.File("tmp/webfm/" + longName), "");
    WriteFile(dir_.File("tmp/webfm/webfm.domain"), "");
    EXPECT_EQ(VELQWebfmClearValidShare(), 0);
    EXPECT_FALSE(Exists(dir_.File("tmp/webfm/webfm.domain.validshare")));
    EXPECT_FALSE(Exists(dir_.File("tmp/webfm/x-webfm.domain.validshare-y")));
    EXPECT_TRUE(Exists(dir_.File("tmp/webfm/" + longName))) << "a path past 63 bytes is never cut and removed";
    EXPECT_TRUE(Exists(dir_.File("tmp/webfm/webfm.domain")));
    // Without the directory the cleanup reports -1 instead of succeeding with nothing to remove.
    std::filesystem::remove_all(dir_.File("tmp/webfm"));
    EXPECT_EQ(VELQWebfmClearValidShare(), -1);
}

TEST_F(ServiceTest, EntryPointOtherTypeDoesNothing) {
    // Only types 1 and 2 act; 3 and 0 return 0 without any call or event.
    EXPECT_EQ(VELQServiceAllStopStart(3), 0);
    EXPECT_EQ(VELQServiceAllStopStart(0), 0);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(ServiceTest, ZeroMaskIsRefused) {
    // A different error is set first, so reading ERR_BAD_PARAMETERS afterwards proves this call
    // set it.
    VLIBErrSet(ERR_GENERIC);
    EXPECT_EQ(VELQNetService(0, 1), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_NE(Messages().find("VELQNetService("), std::string::npos);
    EXPECT_NE(Messages().find("):  bad parameter"), std::string::npos);
    EXPECT_EQ(Calls(), "");
}

// The three areas are taken and given back, also when nothing is done.
TEST_F(ServiceTest, LocksReleasedAfterwards) {
    // Action 5 is one that does nothing, yet the lock files must exist afterwards and be free.
    EXPECT_EQ(VELQNetService(0x10, 5), 0);
    for (const char* lock : {"lock_apple", "lock_velqinfo", "lock_smb"}) {
        std::string path = dir_.File(std::string("tmp/lock/") + lock);
        ASSERT_TRUE(Exists(path)) << lock << " was taken";
        int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // flock locks belong to an open file description, so a lock still held through the
        // library's own descriptor would refuse this new one, even inside the same process.
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << lock;
        ::close(fd);
    }
}

TEST_F(ServiceTest, LockedAreaFailsWithoutEvents) {
    // This lock is taken through the test's own descriptor and is held across the call. The
    // expectations show that a shared lock on lock_smb is enough to make stop-all fail before any
    // script runs.
    int fd = ::open(dir_.File("tmp/lock/lock_smb").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_EQ(VELQServiceAllStopStart(1), -1);
    ::close(fd);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(Events(), std::vector<std::string>{});
    std::string messages = Messages();
    EXPECT_NE(messages.find("): lock failed"), std::string::npos) << messages;
    EXPECT_NE(messages.find("ErrNetServiceStop("), std::string::npos) << messages;
    EXPECT_NE(messages.find("): VELQNetService return -1"), std::string::npos) << messages;
    EXPECT_NE(messages.find("sdk/velqservice("), std::string::npos) << messages;
    // The message chain is checked piece by piece: lock failure, the stop helper, the
    // VELQNetService return of -1 and the final stop error line.
    EXPECT_NE(messages.find(")Failed to stop net  error=1024 ,strerr="), std::string::npos) << messages;
}

// One run-flag lookup: settings text, the key asked for, and the expected 1, 0 or -1.
struct FlagCase {
    const char* name;
    const char* settings;
    const char* key;
    int flag;
    friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
};

class RunFlagTest : public ServiceTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(RunFlagTest, YesNoOrNeither) {
    const FlagCase& c = GetParam();
    Settings(c.settings);
    EXPECT_EQ(VELQNetIServiceRunFlag(c.key), c.flag);
}

// Yes and no match in any letter case. Any other value, an absent key, a key not starting with
// run, or an empty key gives -1.
INSTANTIATE_TEST_SUITE_P(Cases, RunFlagTest,
                         ::testing::ValuesIn(std::vector<FlagCase>{
                             {.name = "Yes", .settings = "runweb=\"yes\"\n", .key = "runweb", .flag = 1},
                             {.name = "YesCapitals", .settings = "runweb=\"yEs\"\n", .key = "runweb", .flag = 1},
                             {.name = "No", .settings = "runweb=\"NO\"\n", .key = "runweb", .flag = 0},
                             {.name = "FourCharacters", .settings = "runweb=\"true\"\n", .key = "runweb", .flag = -1},
                             {.name = "LongerValue", .settings = "runweb=\"yes!!\"\n", .key = "runweb", .flag = -1},
                             {.name = "Absent", .settings = "", .key = "runweb", .flag = -1},
                             {.name = "NotARunKey", .settings = "web=\"yes\"\n", .key = "web", .flag = -1},
                             {.name = "EmptyKey", .settings = "=\"yes\"\n", .key = "", .flag = -1},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServiceTest, EnabledFlags) {
    // "Yes" enables ftpd, but the trailing space in "yes " makes samba not enabled.
    Settings("runftpd=\"Yes\"\nrunsamba=\"yes \"\nrunnetbkp=\"yes\"\n");
    EXPECT_TRUE(BlVELQNetIFtpEnabled());
    EXPECT_FALSE(BlVELQNetISambaEnabled());
    EXPECT_TRUE(BlVELQNetBkpEnabled());
    EXPECT_EQ(VELQNetIServiceRunFlag(nullptr), -1);
    // Restart is refused for network backup, matching NetBkpRestartNotHandled, and sets
    // ERR_BAD_PARAMETERS.
    EXPECT_EQ(VELQNetBkpIServiceAction(3), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    // An unsupported logging type returns -1 and writes no event.
    EXPECT_EQ(VELQNetIServiceLogResult(3, 0), -1);
    EXPECT_EQ(Events(), std::vector<std::string>{});
}

// One afpd.conf content and the protocol bits expected from it.
struct ProtocolCase {
    const char* name;
    const char* afpdConf;  // nullptr: no file
    int result;
    friend void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }
};

class AppleProtocolTest : public ServiceTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(AppleProtocolTest, FirstLineWords) {
    const ProtocolCase& c = GetParam();
    if (c.afpdConf != nullptr) WriteFile(dir_.File("usr/velq/etc/afpd.conf"), c.afpdConf);
    VLIBErrSet(ERR_GENERIC);
    EXPECT_EQ(VELQAppleIGetProtocols(), c.result);
    if (c.afpdConf == nullptr) {
        EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    }
}

// -tcp gives 1 and -ddp gives 2, so both give 3. Words may be split by tabs or several spaces, and
// the line needs no newline. Only the first line counts, so Neither gives 0 despite its second
// line. A first line of two words, an empty file or a missing file gives -1, and the missing file
// also sets ERR_OPEN_FAILED.
INSTANTIATE_TEST_SUITE_P(Cases, AppleProtocolTest,
                         ::testing::ValuesIn(std::vector<ProtocolCase>{
                             {.name = "Both", .afpdConf = "afpd -tcp -ddp -uamlist x\n", .result = 3},
                             {.name = "TcpOnly", .afpdConf = "afpd\t-tcp  -noddp\n", .result = 1},
                             {.name = "DdpOnly", .afpdConf = "afpd -notcp -ddp", .result = 2},
                             {.name = "Neither", .afpdConf = "afpd -notcp -noddp\n-tcp -ddp\n", .result = 0},
                             {.name = "TwoWords", .afpdConf = "afpd -tcp\n-ddp\n", .result = -1},
                             {.name = "Empty", .afpdConf = "", .result = -1},
                             {.name = "Missing", .afpdConf = nullptr, .result = -1},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServiceTest, AppleRunning) {
    const std::string alive = std::to_string(getpid()) + "\n";
    Settings("runafp=\"no\"\n");
    WriteFile(dir_.File("var/run/atalkd.pid"), alive);
    // A live atalkd is not enough while runafp is no.
    EXPECT_EQ(VELQAppleTestAppleRunning(), 0);
    Settings("runafp=\"yes\"\n");
    EXPECT_EQ(VELQAppleTestAppleRunning(), 0) << "afpd not running, no start marker";
    WriteFile(dir_.File("var/run/afpd.pid"), alive);
    // afpd.pid now names a live process, so Apple counts as running.
    EXPECT_EQ(VELQAppleTestAppleRunning(), 1);
    WriteFile(dir_.File("var/run/afpd.pid"), "garbage\n");
    WriteFile(dir_.File("var/tmp/startapple"), "");
    // An unreadable afpd.pid is outweighed by the startapple marker.
    EXPECT_EQ(VELQAppleTestAppleRunning(), 1);
    WriteFile(dir_.File("var/run/atalkd.pid"), "0\n");
    // An atalkd pid of 0 makes it not running, whatever afpd and the marker show.
    EXPECT_EQ(VELQAppleTestAppleRunning(), 0);
    Settings("runafp=\"" + std::string(80, 'y') + "\"\n");
    // A value of 80 characters cannot be read, so the result is -1 with a logged message.
    EXPECT_EQ(VELQAppleTestAppleRunning(), -1);
    EXPECT_NE(Messages().find("sdk/velqatnet:VELQAppleTestAppleRunning("), std::string::npos);
    EXPECT_NE(Messages().find(") Can't read key SZK_RUNAFP. szValue = ["), std::string::npos);
}

TEST_F(ServiceTest, DownloadSettings) {
    Settings(
        "download_enabled=\"yes\"\ndownload_order=\"fifo\"\ndownload_ul_rate=\"20\"\n"
        "download_dl_rate=\"0\"\ndownload_start_port=\"6881\"\ndownload_end_port=\"6889\"\n"
        "download_port_map_enabled=\"no\"\n");
    VELQDOWNLOADINFO info;
    ASSERT_EQ(VELQDownloadInfoGet(&info), 0);
    EXPECT_EQ(info.fEnabled, 1);
    // With download_when absent, the when field gets the default 00:00-00:00.
    EXPECT_STREQ(info.szWhen, "00:00-00:00");
    EXPECT_STREQ(info.szOrder, "fifo");
    EXPECT_STREQ(info.szUploadRate, "20");
    EXPECT_STREQ(info.szDownloadRate, "0");
    EXPECT_STREQ(info.szStartPort, "6881");
    EXPECT_STREQ(info.szEndPort, "6889");
    EXPECT_STREQ(info.szPortMapEnabled, "no");

    // A 20-digit end port makes the read fail, while fields read before it keep their values.
    Settings("download_enabled=\"YES\"\ndownload_when=\"01:00-02:00\"\ndownload_end_port=\"" + std::string(20, '9') +
             "\"\n");
    EXPECT_EQ(VELQDownloadInfoGet(&info), -1);
    // Only lower-case yes enables downloads here, unlike the run flags, which ignore case.
    EXPECT_EQ(info.fEnabled, 0) << "exactly yes";
    EXPECT_STREQ(info.szWhen, "01:00-02:00") << "what was read is kept";
    EXPECT_NE(Messages().find("sdk/velqdownstation ("), std::string::npos);
    // A null info pointer is refused with -1.
    EXPECT_EQ(VELQDownloadInfoGet(nullptr), -1);
}

// Adds a helper that starts a real child process that the root's ps can find by name.
class KillTest : public ServiceTest {
protected:
    // A process of the simulated appliance whose command line names ftpd.
    pid_t StartDaemon() {
        // The host's sleep is linked under the name ftpd, so the child's command line names ftpd
        // while it sleeps for 60 seconds.
        std::string daemon = dir_.File("usr/velq/sbin/ftpd");
        ::symlink(HostProgram("sleep").c_str(), daemon.c_str());
        // The child inherits the environment, including VELQ_ROOT, which is what the ps in the
        // kill test matches on. A fork failure returns -1, which the caller asserts against.
        pid_t pid = fork();
        if (pid == 0) {
            execl(daemon.c_str(), daemon.c_str(), "60", static_cast<char*>(nullptr));
            // If exec fails, the child leaves at once instead of returning into the test runner.
            _exit(127);
        }
        return pid;
    }
};

TEST_F(KillTest, KillsTheApplianceDaemon) {
    // ps of the simulated appliance: only processes running with this root.
    Program("bin/ps",
            "for d in /proc/[0-9]*; do\n"
            "  tr '\\0' '\\n' < \"$d/environ\" 2>/dev/null | grep -qxF 'VELQ_ROOT=" +
                dir_.Path() +
                "' &&\n"
                "  echo \"${d#/proc/} ? S 0:00 $(tr '\\0' ' ' < \"$d/cmdline\" 2>/dev/null)\"\n"
                "done\nexit 0");
    // This kill records its arguments and then signals for real, so the daemon actually dies.
    Program("bin/kill", "kill \"$@\"");
    pid_t daemon = StartDaemon();
    ASSERT_GT(daemon, 0);
    // Wait until the daemon runs its own program.
    for (int i = 0;
         i < 200 && ReadFile("/proc/" + std::to_string(daemon) + "/cmdline").find("ftpd") == std::string::npos; ++i) {
        usleep(10000);
    }
    // Killed, the daemon stays a zombie of this test until reaped; a zombie
    // has no environment, so the appliance's ps no longer lists it.
    int status = 0;
    EXPECT_EQ(VELQNetIKillByName("ftpd"), 0);
    // Reaping after the call confirms that the daemon ended by SIGKILL, matching the kill -9
    // recorded with its pid.
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_NE(Calls().find("kill -9 " + std::to_string(daemon) + "\n"), std::string::npos) << Calls();
}

// A process that stays listed ends the search after a bounded number of
// rounds; one outside the appliance is never signalled.
TEST_F(KillTest, ProcessThatStaysListedEndsTheLoop) {
    // This ps always lists pid 1 as ftpd, so the process never disappears from the search.
    Program("bin/ps", "echo '    1 ?        S      0:00 /usr/velq/sbin/ftpd'");
    EXPECT_EQ(VELQNetIKillByName("ftpd"), -1);
    std::string calls = Calls();
    EXPECT_EQ(calls.find("kill"), std::string::npos) << calls;
    size_t searches = 0;
    // at moves one past each match, so overlapping finds cannot count the same occurrence twice;
    // exactly 10 searches are expected.
    for (size_t at = 0; (at = calls.find("ps -awx", at)) != std::string::npos; ++at) ++searches;
    EXPECT_EQ(searches, 10u);
    EXPECT_NE(Messages().find("still listed after 10 rounds"), std::string::npos);
}

TEST_F(KillTest, SearchFailure) {
    // With the root's tmp tree gone, the name search fails and the call returns -1; a null name is
    // also refused.
    std::filesystem::remove_all(dir_.File("tmp"));
    EXPECT_EQ(VELQNetIKillByName("ftpd"), -1);
    EXPECT_EQ(VELQNetIKillByName(nullptr), -1);
}

}  // namespace
