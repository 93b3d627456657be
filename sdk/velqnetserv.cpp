// The service controller: stops, starts, restarts or reloads the appliance's
// services through their start-up scripts, their daemons or SIGHUP, and
// records in the event log which enabled services went down or came up.
#include <dirent.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/c_boundary.hpp"
#include "base/sleep.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/root.hpp"
#include "platform/shell.hpp"
#include "platform/sleep.hpp"
#include "velq/errors.h"
#include "velq/eventlog.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/proc.h"
#include "velq/service.h"
#include "velq/syslog.h"

namespace velq::service {
namespace {

constexpr const char* kScriptDir = "/usr/velq/etc/rc.d/";
// The three locks that Controller takes together, exclusively, for the whole of one run and
// releases together at its end.
constexpr unsigned kServiceLocks = LOCK_APPLE | LOCK_VELQINFO | LOCK_SMB;
// Size of the pid buffer handed to VLIBPsFind in each kill round.
constexpr int kKillCapacity = 256;
// A process that stays listed after SIGKILL (a defunct one, or one stuck in
// the kernel) must not keep the controller searching forever: ten rounds with
// a short pause give a killed daemon about half a second to leave the list.
constexpr int kMaxKillRounds = 10;
constexpr std::chrono::milliseconds kKillRoundPause{50};
// Pause between killing daemons and starting them again on restart, in Samba and Ftp.
constexpr std::chrono::seconds kRestartPause{1};

// Exit status of a service script, or -1 when it could not be run.
int RunScript(const char* script, const char* word) {
    // Script names carry no directory and are appended as they are, so kScriptDir keeps its
    // trailing slash; "S55lpd.sh" becomes "/usr/velq/etc/rc.d/S55lpd.sh".
    std::string path = std::string(kScriptDir) + script;
    // Only the action word is passed; the remaining argument slots are null.
    return VLIBExecArgs(path.c_str(), word, nullptr, nullptr, nullptr);
}

// Runs a fixed command line; appliance paths are mapped and quoted first.
// -1 when it does not fit (never run cut short).
template <typename... Args>
int RunCommand(const char* format, Args... args) {
    // The whole command line, terminator included, must fit in these 512 zeroed bytes.
    std::array<char, 512> command{};
    if (!platform::FormatCommand(command, format, args...)) return -1;
    // RunShell's result is returned unchanged, so each caller decides whether it compares with 0
    // or with -1.
    return platform::RunShell(command.data());
}

// Under a simulation root a signal through a pid file goes only to a process
// of the simulated appliance; an unreadable file makes the command fail on
// its own, but a 0 would signal the whole process group.
bool PidFileIsOurs(const char* pidFile) {
    // With no simulation root every pid file is accepted without being read.
    if (platform::Root().empty()) return true;
    int pid = VLIBPidFileRead(pidFile);
    // Only a positive pid is checked against the appliance; 0 and negative pids other than -1 fall
    // through to the error.
    if (pid == -1 || (pid > 0 && platform::BelongsToAppliance(pid))) return true;
    VELQSysLog(LOG_ERR, "%s(%d): %s names process %d outside the simulated appliance", "VELQNetService", __LINE__,
               pidFile, pid);
    return false;
}

// Any action other than stop and start, reload included, maps to "restart"; callers that must not
// restart on reload check the action first.
const char* ScriptWord(int action) {
    switch (action) {
        case VELQ_SERVICE_STOP:
            return "stop";
        case VELQ_SERVICE_START:
            return "start";
        default:
            return "restart";
    }
}

bool KeyIsYes(const char* key, unsigned lockTimeout) {
    // Shared, non-blocking lock on the info file with the caller's timeout; when it cannot be had
    // the service counts as not enabled.
    if (ErrVLIBFileLock(LOCK_VELQINFO | VLIB_LOCK_SH | VLIB_LOCK_NB, static_cast<int>(lockTimeout)) != 0) {
        return false;
    }
    char value[20] = "";
    // Yes only when a value was read and it equals "yes" in any letter case; the 20-byte buffer
    // bounds the value read.
    bool yes = VLIBFileGetKeyValue(SZF_VELQ_INFO, key, value, sizeof value, 0) > 0 && strcasecmp(value, "yes") == 0;
    // Unlocked on both outcomes, after the read.
    ErrVLIBFileUnlock(LOCK_VELQINFO);
    return yes;
}

// A service script with the same pattern for restart: stop, then start when
// the stop succeeded; reload does nothing.
int StopStartPattern(int action, const char* script, int bit) {
    switch (action) {
        case VELQ_SERVICE_STOP:
        case VELQ_SERVICE_START:
            // A script that ran counts as done whatever its exit status; only -1, not run at all,
            // gives 0.
            return RunScript(script, ScriptWord(action)) >= 0 ? bit : 0;
        case VELQ_SERVICE_RESTART:
            // Start is skipped when the stop script could not be run.
            if (RunScript(script, "stop") < 0) return 0;
            return RunScript(script, "start") >= 0 ? bit : 0;
        default:
            return 0;
    }
}

int AppleTalk(int action) {
    const char* script = "S81atalk.sh";
    switch (action) {
        case VELQ_SERVICE_STOP:
            // Stop counts only on exit status 0, stricter than the scripts handled by
            // StopStartPattern.
            return RunScript(script, "stop") == 0 ? VELQ_SERVICE_DONE_ATALK : 0;
        case VELQ_SERVICE_START:
            // Start reports done whatever the script returns.
            RunScript(script, "start");
            return VELQ_SERVICE_DONE_ATALK;
        case VELQ_SERVICE_RESTART:
            // The stop outcome is ignored; only a zero exit from start marks the restart done.
            RunScript(script, "stop");
            return RunScript(script, "start") == 0 ? VELQ_SERVICE_DONE_ATALK : 0;
        default:
            // Reload sends SIGHUP to afpd, then papd, only when protocols are configured and
            // AppleTalk tests as running; papd is not signalled when the afpd call fails.
            if (VELQAppleIGetProtocols() > 0 && VELQAppleTestAppleRunning() == 1 &&
                VLIBExecArgs("/usr/bin/killall", "-HUP", "afpd", nullptr, nullptr) == 0 &&
                VLIBExecArgs("/usr/bin/killall", "-HUP", "papd", nullptr, nullptr) == 0) {
                return VELQ_SERVICE_DONE_ATALK;
            }
            return 0;
    }
}

int StartSambaDaemons() {
    // nmbd is not launched when smbd could not be.
    if (VLIBExecArgs("/usr/velq/sbin/smbd", "-D", nullptr, nullptr, nullptr) == -1) return 0;
    return VLIBExecArgs("/usr/velq/sbin/nmbd", "-D", nullptr, nullptr, nullptr) == -1 ? 0 : VELQ_SERVICE_DONE_SAMBA;
}

int Samba(int action) {
    int done = 0;
    switch (action) {
        case VELQ_SERVICE_STOP:
            // Done needs KillByName to find no smbd left and the nmbd kill not to fail; nmbd is
            // not touched when the smbd kill fails.
            if (VELQNetIKillByName("smbd") == 0 && VLIBPsKill("nmbd", 0) != -1) done = VELQ_SERVICE_DONE_SAMBA;
            break;
        case VELQ_SERVICE_START:
            if (BlVELQNetISambaEnabled()) done = StartSambaDaemons();
            break;
        case VELQ_SERVICE_RESTART:
            // nmbd is killed only when the smbd kill did not fail; neither outcome stops the start
            // that follows.
            if (VLIBPsKill("smbd", 0) != -1) VLIBPsKill("nmbd", 0);
            if (BlVELQNetISambaEnabled()) {
                // The old daemons get a second to exit before new ones start, and only when Samba
                // is enabled.
                platform::Sleep(kRestartPause);
                done = StartSambaDaemons();
            }
            break;
        default:
            // Reload signals the pid in smbd's pid file through the shell, after PidFileIsOurs has
            // accepted that file.
            if (BlVELQNetISambaEnabled() && PidFileIsOurs("/var/run/smbd.pid") &&
                RunCommand("%s -HUP `%s %s` > /dev/null 2>&1", platform::ShellPath("/bin/kill").c_str(),
                           platform::ShellPath("/bin/cat").c_str(),
                           platform::ShellPath("/var/run/smbd.pid").c_str()) == 0) {
                done = VELQ_SERVICE_DONE_SAMBA;
            }
            break;
    }
    // Runs after every Samba action, successful or not, so cached valid-share entries are dropped
    // whenever Samba was touched.
    VELQWebfmClearValidShare();
    return done;
}

int Ftp(int action) {
    const char* script = "S99ftpd.sh";
    switch (action) {
        case VELQ_SERVICE_STOP:
            // Stop counts only once KillByName finds no ftpd listed.
            return VELQNetIKillByName("ftpd") == 0 ? VELQ_SERVICE_DONE_FTP : 0;
        case VELQ_SERVICE_START:
            // Start runs only when FTP is enabled, which is checked before the script.
            return BlVELQNetIFtpEnabled() && RunScript(script, "start") != -1 ? VELQ_SERVICE_DONE_FTP : 0;
        case VELQ_SERVICE_RESTART:
            // A failed kill or a disabled service ends the restart with nothing started.
            if (VLIBPsKill("ftpd", 0) == -1 || !BlVELQNetIFtpEnabled()) return 0;
            platform::Sleep(kRestartPause);
            return RunScript(script, "start") != -1 ? VELQ_SERVICE_DONE_FTP : 0;
        default:
            // Reload sends SIGHUP to every ftpd by name, only when FTP is enabled, and counts only
            // a zero exit.
            return BlVELQNetIFtpEnabled() && RunCommand("%s -HUP ftpd > /dev/null 2>&1",
                                                        platform::ShellPath("/usr/bin/killall").c_str()) == 0
                       ? VELQ_SERVICE_DONE_FTP
                       : 0;
    }
}

// A group script paired with the done bit it earns when it runs.
struct GroupMember {
    const char* script;
    int bit;
};

int DatabaseGroup(int action) {
    // Stop order is the start order reversed, so the dependants go down before pgsql and mysql.
    static constexpr GroupMember kStopOrder[] = {
        {"S99iTunes.sh", VELQ_SERVICE_DONE_ITUNES},     {"S86velqdms.sh", VELQ_SERVICE_DONE_MEDIASERVER},
        {"S66velqindexd.sh", VELQ_SERVICE_DONE_INDEXD}, {"S25download.sh", VELQ_SERVICE_DONE_DOWNLOAD},
        {"S20pgsql.sh", VELQ_SERVICE_DONE_PGSQL},       {"S21mysql.sh", VELQ_SERVICE_DONE_MYSQL},
    };
    static constexpr GroupMember kStartOrder[] = {
        {"S20pgsql.sh", VELQ_SERVICE_DONE_PGSQL},         {"S21mysql.sh", VELQ_SERVICE_DONE_MYSQL},
        {"S25download.sh", VELQ_SERVICE_DONE_DOWNLOAD},   {"S66velqindexd.sh", VELQ_SERVICE_DONE_INDEXD},
        {"S86velqdms.sh", VELQ_SERVICE_DONE_MEDIASERVER}, {"S99iTunes.sh", VELQ_SERVICE_DONE_ITUNES},
    };
    int done = 0;
    if (action == VELQ_SERVICE_STOP || action == VELQ_SERVICE_START) {
        // Both arrays have the same type, so one reference serves either order.
        const auto& order = action == VELQ_SERVICE_STOP ? kStopOrder : kStartOrder;
        for (const GroupMember& member : order) {
            // Each member runs regardless of earlier failures and adds its own bit.
            if (RunScript(member.script, ScriptWord(action)) >= 0) done |= member.bit;
        }
        return done;
    }
    // Restart and reload: the dependants go down around the two databases.
    for (const char* script : {"S99iTunes.sh", "S86velqdms.sh", "S66velqindexd.sh", "S25download.sh"}) {
        RunScript(script, "stop");
    }
    RunScript("S20pgsql.sh", "restart");
    RunScript("S21mysql.sh", "restart");
    for (const char* script : {"S25download.sh", "S66velqindexd.sh", "S86velqdms.sh", "S99iTunes.sh"}) {
        RunScript(script, "start");
    }
    // Restart and reload report no done bits for the group, whatever the scripts returned.
    return 0;
}

int UserWeb(int action) {
    // Stop, start and restart go through the user web script; any other action takes the reload
    // path.
    if (action != VELQ_SERVICE_RELOAD) {
        return RunScript("S97apache-user.sh", ScriptWord(action)) >= 0 ? VELQ_SERVICE_DONE_USERWEB : 0;
    }
    if (!PidFileIsOurs("/var/run/httpd-user.pid")) return 0;
    // Counted done whenever the shell command ran, not only on a zero exit.
    return RunCommand("%s -HUP `cat %s`", platform::ShellPath("/bin/kill").c_str(),
                      platform::ShellPath("/var/run/httpd-user.pid").c_str()) >= 0
               ? VELQ_SERVICE_DONE_USERWEB
               : 0;
}

int Controller(int mask, int action) {
    // A zero mask selects nothing and is refused before any lock is taken.
    if (mask == 0) {
        VELQSysLog(LOG_ERR, "%s(%d):  bad parameter", "VELQNetService", __LINE__);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A failed lock returns -1 with no service touched and nothing to unlock.
    if (ErrVLIBFileLock(kServiceLocks | VLIB_LOCK_EX | VLIB_LOCK_NB, 5) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): lock failed", "VELQNetService", __LINE__);
        return -1;
    }
    // Read as unsigned so that -1, as passed by AllServices, selects every bit.
    const unsigned selected = static_cast<unsigned>(mask);
    auto has = [selected](unsigned bit) { return (selected & bit) != 0; };
    const bool database = has(VELQ_SERVICE_MASK_DATABASE);
    const bool stopOrStart = action == VELQ_SERVICE_STOP || action == VELQ_SERVICE_START;
    int done = 0;
    // An action outside stop..reload runs nothing; the locks are still released and 0 returned.
    if (action >= VELQ_SERVICE_STOP && action <= VELQ_SERVICE_RELOAD) {
        if (has(VELQ_SERVICE_MASK_ATALK)) done |= AppleTalk(action);
        if (has(VELQ_SERVICE_MASK_SAMBA)) done |= Samba(action);
        if (has(VELQ_SERVICE_MASK_FTP)) done |= Ftp(action);
        // Alone only: with the database group they go down and up with it.
        struct Alone {
            unsigned maskBit;
            const char* script;
            int bit;
        };
        // For example, a mask with both the media server and database bits skips the media script
        // here; DatabaseGroup then runs it and sets its bit.
        for (const Alone& alone : {Alone{VELQ_SERVICE_MASK_MEDIASERVER, "S86velqdms.sh", VELQ_SERVICE_DONE_MEDIASERVER},
                                   Alone{VELQ_SERVICE_MASK_ITUNES, "S99iTunes.sh", VELQ_SERVICE_DONE_ITUNES},
                                   Alone{VELQ_SERVICE_MASK_INDEXD, "S66velqindexd.sh", VELQ_SERVICE_DONE_INDEXD}}) {
            if (has(alone.maskBit) && !database && RunScript(alone.script, ScriptWord(action)) >= 0) {
                done |= alone.bit;
            }
        }
        if (database) done |= DatabaseGroup(action);
        // Network backup is handled only for stop and start, and only when it is enabled.
        if (has(VELQ_SERVICE_MASK_NETBKP) && stopOrStart && BlVELQNetBkpEnabled() &&
            VELQNetBkpIServiceAction(action) == 0) {
            done |= VELQ_SERVICE_DONE_NETBKP;
        }
        if (has(VELQ_SERVICE_MASK_USERWEB)) done |= UserWeb(action);
        // Download follows the same rule as the loop above, and only for stop and start.
        if (has(VELQ_SERVICE_MASK_DOWNLOAD) && !database && stopOrStart &&
            RunScript("S25download.sh", ScriptWord(action)) >= 0) {
            done |= VELQ_SERVICE_DONE_DOWNLOAD;
        }
        if (has(VELQ_SERVICE_MASK_LPD)) done |= StopStartPattern(action, "S55lpd.sh", VELQ_SERVICE_DONE_LPD);
        if (has(VELQ_SERVICE_MASK_CROND)) done |= StopStartPattern(action, "S04crond.sh", VELQ_SERVICE_DONE_CROND);
        if (has(VELQ_SERVICE_MASK_THUMBD)) {
            done |= StopStartPattern(action, "S77velqmkthumbd.sh", VELQ_SERVICE_DONE_THUMBD);
        }
    }
    // Reached on every path after a successful lock, so the locks never stay held.
    ErrVLIBFileUnlock(kServiceLocks);
    return done;
}

int KillByName(const char* name) {
    std::array<pid_t, kKillCapacity> pids{};
    for (int round = 0; round < kMaxKillRounds; ++round) {
        // No pause before the first round, so ten rounds wait nine times, 450 ms in all.
        if (round > 0) base::SleepFor(kKillRoundPause);
        // Each round lists anew, so processes that did not fit the buffer last time are found in a
        // later round.
        int found = VLIBPsFind(name, pids.data(), kKillCapacity);
        // A failed lookup ends at once with -1; an empty list is the only success.
        if (found < 0) return -1;
        if (found == 0) return 0;
        // Clamped so a count above the buffer size never reads past it.
        int listed = found < kKillCapacity ? found : kKillCapacity;
        for (int i = 0; i < listed; ++i) {
            pid_t pid = pids[static_cast<size_t>(i)];
            // The kill runs as a shell command; refuse foreign processes here.
            if (pid <= 0 || !platform::BelongsToAppliance(pid)) continue;
            // The kill's result is not checked; the next round's listing shows whether the process
            // went.
            RunCommand("%s -9 %d > /dev/null 2>&1", platform::ShellPath("/bin/kill").c_str(), static_cast<int>(pid));
        }
    }
    VELQSysLog(LOG_ERR, "%s(%d): %s still listed after %d rounds of SIGKILL", "VELQNetIKillByName", __LINE__, name,
               kMaxKillRounds);
    VLIBErrSet(ERR_GENERIC);
    return -1;
}

int NetBkpAction(int action) {
    // Restart and reload are refused with a parameter error.
    if (action != VELQ_SERVICE_STOP && action != VELQ_SERVICE_START) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char* word = ScriptWord(action);
    // rsyncd first, then the backup daemon, in that order for stop as for start; the first script
    // that cannot run ends with -1.
    if (RunScript("S84rsyncd.sh", word) < 0 || RunScript("S85velqnetbkpd.sh", word) < 0) return -1;
    char ssh[16] = "";
    // supportssh comes from the default info file; a missing key is a read error even though both
    // daemons were already handled.
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "supportssh", ssh, sizeof ssh, 0) <= 0) {
        VLIBErrSet(ERR_READ_FAILED);
        return -1;
    }
    // Exact, case-sensitive "yes" here, unlike KeyIsYes and RunFlag.
    if (std::strcmp(ssh, "yes") == 0 && RunScript("S95sshd.sh", word) < 0) return -1;
    return 0;
}

int RunFlag(const char* key) {
    // Only keys starting with "run" are accepted; null also gives -1.
    if (key == nullptr || std::strncmp(key, "run", 3) != 0) return -1;
    // Room for "yes" or "no" plus the terminator.
    char value[5] = "";
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO, key, value, sizeof value, 0) <= 0) return -1;
    if (strcasecmp(value, "yes") == 0) return 1;
    if (strcasecmp(value, "no") == 0) return 0;
    // Any other value gives -1, which byRunFlag treats like "no".
    return -1;
}

// One service's event ids per outcome, with the done bits that must all be present for it to count
// as carried out.
struct OutcomeEvents {
    const char* runKey;  // nullptr: enabled flag found otherwise
    int bits;
    unsigned startOk, stopOk, startFailed, stopFailed;
};

// Any action other than start picks a stop event; LogResult passes only stop and start.
unsigned EventId(const OutcomeEvents& events, int action, bool ok) {
    if (action == VELQ_SERVICE_START) return ok ? events.startOk : events.startFailed;
    return ok ? events.stopOk : events.stopFailed;
}

int LogResult(int action, int result) {
    // Restart and reload produce no events.
    if (action != VELQ_SERVICE_STOP && action != VELQ_SERVICE_START) return -1;
    static constexpr OutcomeEvents kFtp{"runftpd", 0x8, 0x11B00002, 0x11B00006, 0x11B00000, 0x11B00014};
    static constexpr OutcomeEvents kMysql{"runmysql", 0x10, 0x11B00400, 0x11B00401, 0x11B00402, 0x11B00403};
    static constexpr OutcomeEvents kMedia{"runmediaservice", 0x100 | 0x20, 0x11B00500,
                                          0x11B00501,        0x11B00503,   0x11B00504};
    static constexpr OutcomeEvents kDownload{nullptr, 0x40 | 0x20, 0x12100111, 0x12100112, 0x12100113, 0x12100114};
    static constexpr OutcomeEvents kNetBkp{nullptr, 0x80, 0x12900001, 0x12900002, 0x12900021, 0x12900022};
    static constexpr OutcomeEvents kUserWeb{"runweb", 0x200, 0x11B00300, 0x11B00301, 0x11B00303, 0x11B00304};
    static constexpr OutcomeEvents kPhoto{"runphoto", 0x200 | 0x20, 0x11B00200, 0x11B00201, 0x11B00204, 0x11B00205};
    // All bits are required: kMedia's 0x100 | 0x20 counts only with both set, so a result of 0x100
    // alone logs the failed event.
    auto carriedOut = [result](const OutcomeEvents& events) { return (result & events.bits) == events.bits; };
    auto byRunFlag = [&](const OutcomeEvents& events) {
        // A service whose run flag is not "yes", or cannot be read, logs nothing.
        if (RunFlag(events.runKey) == 1) VELQNetIServiceEvent(EventId(events, action, carriedOut(events)));
    };

    byRunFlag(kFtp);
    byRunFlag(kMysql);
    byRunFlag(kMedia);
    VELQDOWNLOADINFO download{};
    // When the download info is read, only the success event is logged, for an enabled service
    // with both bits done.
    if (VELQDownloadInfoGet(&download) == 0) {
        if (carriedOut(kDownload) && download.fEnabled) VELQNetIServiceEvent(EventId(kDownload, action, true));
    } else if (!carriedOut(kDownload) && download.fEnabled) {
        VELQNetIServiceEvent(EventId(kDownload, action, false));
    }
    // Backup logs by its enabled setting rather than by a run key.
    if (BlVELQNetBkpEnabled()) VELQNetIServiceEvent(EventId(kNetBkp, action, carriedOut(kNetBkp)));
    byRunFlag(kUserWeb);
    byRunFlag(kPhoto);
    return 0;
}

int AllServices(int action, const char* operation) {
    // A mask of -1 runs every service at once.
    int result = Controller(-1, action);
    // Only a controller failure such as the lock is an error here; a single service failing shows
    // only in the events LogResult writes.
    if (result == -1) {
        VELQSysLog(LOG_ERR, "%s(%d): VELQNetService return -1", operation, __LINE__);
        return -1;
    }
    LogResult(action, result);
    return 0;
}

int ClearValidShare() {
    constexpr const char* kCacheDir = "/tmp/webfm";
    // Names are collected first and files deleted only after the directory is closed, so the scan
    // never sees entries vanish under it.
    std::vector<std::string> names;
    {
        DIR* dir = platform::Opendir(kCacheDir);
        // A missing or unreadable cache directory gives -1; an empty one gives 0.
        if (dir == nullptr) return -1;
        while (const dirent* entry = readdir(dir)) {
            // Any name containing the marker matches, not only an exact name.
            if (std::strstr(entry->d_name, "webfm.domain.validshare") != nullptr) names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    for (const std::string& name : names) {
        char path[64];
        // A cut path would name another file; such an entry is left alone.
        int length = std::snprintf(path, sizeof path, "%s/%s", kCacheDir, name.c_str());
        // "/tmp/webfm/" takes 11 of the 64 bytes, so names of up to 52 characters are deleted.
        if (length < 0 || static_cast<size_t>(length) >= sizeof path) continue;
        // The unlink result is ignored; the return stays 0.
        platform::Unlink(path);
    }
    return 0;
}

}  // namespace
}  // namespace velq::service

extern "C" {

int VELQNetService(int mask, int action) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::service::Controller(mask, action); });
}
int ErrNetServiceStop(void) {
    return velq::CatchOutOfMemory(-1,
                                  [&] { return velq::service::AllServices(VELQ_SERVICE_STOP, "ErrNetServiceStop"); });
}
int ErrNetServiceStart(void) {
    return velq::CatchOutOfMemory(-1,
                                  [&] { return velq::service::AllServices(VELQ_SERVICE_START, "ErrNetServiceStart"); });
}
int VELQNetIServiceRunFlag(const char* szKey) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::service::RunFlag(szKey); });
}
int BlVELQNetIFtpEnabled(void) {
    // FTP and Samba wait up to 10 for the info lock, backup only 3.
    return velq::CatchOutOfMemory(0, [&] { return velq::service::KeyIsYes("runftpd", 10); });
}
int BlVELQNetISambaEnabled(void) {
    return velq::CatchOutOfMemory(0, [&] { return velq::service::KeyIsYes("runsamba", 10); });
}
int BlVELQNetBkpEnabled(void) {
    return velq::CatchOutOfMemory(0, [&] { return velq::service::KeyIsYes("runnetbkp", 3); });
}
int VELQNetIKillByName(const char* szName) {
    return velq::CatchOutOfMemory(-1, [&]() -> int {
        // A null name is refused here, before KillByName would read it.
        if (szName == nullptr) {
            VLIBErrSet(ERR_BAD_PARAMETERS);
            return -1;
        }
        return velq::service::KillByName(szName);
    });
}
int VELQNetBkpIServiceAction(int action) { return velq::service::NetBkpAction(action); }
int VELQNetIServiceLogResult(int action, int result) { return velq::service::LogResult(action, result); }
int VELQNetIServiceEvent(unsigned int id) { return VELQLogSet(2, 1, id, "", "", "", ""); }
int VELQWebfmClearValidShare(void) { return velq::service::ClearValidShare(); }

}  // extern "C"
