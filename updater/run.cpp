// The update run: `updater [-h][-g][-v vol]`, from the first progress
// record to the exit status. Each step either succeeds or ends the run with
// one status; a failure after the flash was changed is rolled back first.
#include "updater/run.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/malloc_owner.hpp"
#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "updater/analysis.hpp"
#include "updater/execute.hpp"
#include "updater/fis_repair.hpp"
#include "updater/journal.hpp"
#include "updater/migration.hpp"
#include "updater/msys.hpp"
#include "updater/package_files.hpp"
#include "updater/patch.hpp"
#include "updater/plan.hpp"
#include "updater/plan_check.hpp"
#include "updater/progress.hpp"
#include "updater/recovery.hpp"
#include "updater/run_lock.hpp"
#include "updater/run_state.hpp"
#include "updater/status.hpp"
#include "updater/stop_signals.hpp"
#include "updater/update_log_lines.hpp"
#include "velq/board.h"
#include "velq/file.h"
#include "velq/mtd.h"
#include "velq/net.h"
#include "velq/proc.h"
#include "velq/service.h"
#include "velq/syslog.h"

namespace {

namespace platform = velq::platform;

// The operation named in the run's diagnostics.
constexpr const char kMain[] = "main";
// Source file named in the one message that carries it.
constexpr const char kSourceFile[] = "run";

using namespace velq::updater::status;

// Longer than this, the uptime says the system must be rebooted first.
constexpr long kMaxUptimeSeconds = 300;
// The kernel lacks the driver buffer call: the run goes on without it.
constexpr int kErrnoNoSysCall = 38;

constexpr const char kBanner[] = "Firmware updater: installs the update package of its folder.\n";
constexpr const char kUsage[] =
    "updater [-h][-g][-v vol]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n";

constexpr const char kRebootMessage[] = "To perform upgrade task, you have to REBOOT your Vaultbox first.";
constexpr const char kDatabaseScript[] = "/usr/velq/etc/rc.d/S20pgsql.sh";
constexpr const char kNotUndoneMessage[] =
    "An earlier update was interrupted and could not be undone. Do not restart the device: it needs service.";

class UpdateRun {
public:
    int Main(int argc, char* argv[]);

private:
    // Steps 5 to 21; the status of the run before the clean-up.
    int Steps(int argc, char* argv[]);
    int EnterPackageFolder(int argc, char* argv[]);
    int DriverBufferOrRebootCheck();
    void CapMtu();
    int RebootCheck();
    int UndoInterruptedUpdate();
    int PreWriteFixUps();
    int ReadDirectoryAndPlan();
    int BackUpAndWrite();
    int WriteImages();
    int Configure();
    void MoveUserArchive();
    bool RollBack();
    int Stopped(int status, int line) const;
    void RemoveBackup();
    void CleanUp(int* status);
    void ReportFailure(int status);

    char phase_ = 'A';
    platform::Fd startDir_;
    velq::base::MallocPtr<FIS_ENTRY> entries_;
    int32_t nEntries_ = 0;
    bool mtuChanged_ = false;
    char szMtu_[16] = {};
};

// Parses the options; -1 or 0 when the program ends here, else 1.
int ParseOptions(int argc, char* argv[]) {
    // A fresh parse on every run, also when a previous one stopped midway.
#ifdef __GLIBC__
    optind = 0;
#else
    optind = 1;
#endif
    for (int option; (option = ::getopt(argc, argv, "hgv:")) != -1;) {
        switch (option) {
            case 'g':
                gGroupUpdate = 1;
                break;
            case 'h':
                std::fputs(kBanner, stdout);
                std::fputs(kUsage, stdout);
                std::fflush(stdout);
                return 0;
            case 'v':
                if (optarg == nullptr) {
                    VELQSysLog(LOG_ERR, "updater: invalid option for -v [mount_point]\n");
                    return -1;
                }
                std::snprintf(gszVolume, sizeof gszVolume, "%s", optarg);
                break;
            default:
                VELQSysLog(LOG_ERR, "updater: invalid option [%c]\n", option);
                return -1;
        }
    }
    return 1;
}

int UpdateRun::Main(int argc, char* argv[]) {
    UPDTIResetRunState();
    velq::updater::ResetStopRequests();
    velq::updater::InstallStopRequests();
    VELQSysLog(LOG_ERR, "%s(%d): Start of the updater...", kMain, __LINE__);
    UPDTSetProgress(phase_, 0);
    UPDTLogTruncate();
    UPDTLogWrite(velq::updatelog::kStart);
    std::snprintf(gszVolume, sizeof gszVolume, "%s", "/volume1");

    if (int parsed = ParseOptions(argc, argv); parsed <= 0) return parsed;

    gJunior = BlVELQIsJunior() != 0 ? 1 : 0;
    UPDTISelectBoardTables(gJunior);
    if (gJunior) {
        VELQSysLog(LOG_ERR, "This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
    } else {
        VELQSysLog(LOG_ERR, "This is not junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
    }

    int status = kSuccess;
    startDir_ = platform::Fd(platform::Open(".", O_RDONLY));
    if (!startDir_) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to open current directory. errno=%d", kMain, __LINE__, errno);
        status = kOpenCwd;
    } else {
        status = Steps(argc, argv);
        CleanUp(&status);
    }
    ReportFailure(status);
    if (mtuChanged_) VELQNetSetMTUValue(szMtu_);
    UPDTSetProgress(phase_, -status);
    return status;
}

// Until the flash is changed, a request to stop ends the run at the next
// step with this status; 0 when there is none.
int UpdateRun::Stopped(int status, int line) const {
    int signal = velq::updater::StopRequested();
    if (signal == 0) return 0;
    VELQSysLog(LOG_ERR, "%s(%d): stopped by signal %d", kMain, line, signal);
    return status;
}

int UpdateRun::Steps(int argc, char* argv[]) {
    if (int status = EnterPackageFolder(argc, argv); status != 0) return status;
    UPDTSetProgress(phase_, 10);

    if (!gGroupUpdate) {
        if (int status = ErrUPDTIAnalyze(); status != 0) {
            VELQSysLog(LOG_ERR, "%s(%d): fail to analyze, error = %d", kMain, __LINE__, status);
            return status;
        }
        UPDTSetProgress(phase_, 100);
        if (int status = Stopped(kStopped, __LINE__); status != 0) return status;
        if (VELQServiceAllStopStart(VELQ_SERVICE_STOP) == 0) {
            gServicesStopped = 1;
        } else {
            VELQSysLog(LOG_ERR, "%s(%d): all services stop error", kMain, __LINE__);
        }
    }

    if (int status = DriverBufferOrRebootCheck(); status != 0) return status;
    if (int status = Stopped(kStopped, __LINE__); status != 0) return status;
    if (int status = UndoInterruptedUpdate(); status != 0) return status;

    // The flash disk's update does the rest of the run in its own way, the
    // final messages and the removal of the backup included.
    if (BlVELQMTDIsMSys() == 1) {
        velq::updater::HoldStopRequests();
        int status = UPDTMSysUpdate(&phase_);
        velq::updater::ReleaseStopRequests();
        return status;
    }

    if (int status = PreWriteFixUps(); status != 0) return status;
    if (int status = ReadDirectoryAndPlan(); status != 0) return status;
    if (int status = Stopped(kStopped, __LINE__); status != 0) return status;

    // From the backup to the end of the roll-back a stop signal waits for
    // the next safe point; the commands the run starts do not see it.
    velq::updater::HoldStopRequests();
    int status = BackUpAndWrite();
    if (status == kBackup) {
        velq::updater::ReleaseStopRequests();
        return status;
    }
    // Every partition is written and verified: a request to stop now waits
    // for the end of the run, which finishes the update (rolling the flash
    // back under a configuration the migration already changed would leave
    // the old system with the new settings).
    if (status == kSuccess) status = Configure();
    // A failed photo database step ends the run as it stands: the flash is
    // the new one.
    bool keepBackup = false;
    if (status == kFixUp) {
        velq::updater::journal::Close(false);
        velq::updater::journal::Remove("");
        velq::updater::ReleaseStopRequests();
        return status;
    }
    if (status == kSuccess) {
        UPDTSetProgress(phase_, 100);
        MoveUserArchive();
        phase_ = 'R';
        UPDTSetProgress(phase_, 0);
        VELQSysLog(LOG_ERR, "%s", velq::updatelog::kSuccess);
        UPDTLogWrite(velq::updatelog::kSuccess);
        velq::updater::journal::Close(false);
    } else if (!gGroupUpdate) {
        keepBackup = !RollBack();
        if (!keepBackup) velq::updater::journal::Close(true);
    }
    // The backup is the only copy of what the roll-back could not restore;
    // its journal stays with it, for the next start or run.
    if (keepBackup) {
        VELQSysLog(LOG_ERR, "%s(%d): the backup folder is kept", kMain, __LINE__);
        velq::updater::journal::Leave();
    } else {
        RemoveBackup();
        velq::updater::journal::Remove("");
    }
    velq::updater::ReleaseStopRequests();
    return status;
}

int UpdateRun::EnterPackageFolder(int argc, char* argv[]) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    size_t length = std::strlen(program);
    if (length >= sizeof gszUpdateDir) {
        VELQSysLog(LOG_ERR, "%s(%d): the program path is %zu characters long, more than %zu", kMain, __LINE__, length,
                   sizeof gszUpdateDir - 1);
        return kChdir;
    }
    if (const char* slash = std::strrchr(program, '/'); slash != nullptr) {
        std::memcpy(gszUpdateDir, program, static_cast<size_t>(slash - program));
        gszUpdateDir[slash - program] = '\0';
    } else {
        std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s/upd@te", gszVolume);
    }
    if (platform::Chdir(gszUpdateDir) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to chdir, errno = %d", kMain, __LINE__, errno);
        return kChdir;
    }
    // Later steps name the package's files by this path in fixed buffers.
    if (::getcwd(gszUpdateDir, sizeof gszUpdateDir) == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get the package folder, errno = %d", kMain, __LINE__, errno);
        gszUpdateDir[0] = '\0';
        return kChdir;
    }
    return 0;
}

int UpdateRun::DriverBufferOrRebootCheck() {
    if (!gMtdDriverBuffer) return gJunior ? 0 : RebootCheck();
    CapMtu();
    if (VELQMTDSysDriverBuffer(1) != 0) {
        int error = errno;
        VELQSysLog(LOG_ERR, "%s(%d): fail to malloc mtd driver buffer, error = %d", kMain, __LINE__, error);
        if (error != kErrnoNoSysCall) return kDriverBuffer;
    }
    return 0;
}

void UpdateRun::CapMtu() {
    char szSupport[8] = {};
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "supportMTU", szSupport, sizeof szSupport, 0) <= 0 ||
        ::strcasecmp(szSupport, "yes") != 0) {
        return;
    }
    // An empty value is no value: there would be nothing to restore.
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO, "MTUValue", szMtu_, sizeof szMtu_, 0) <= 0 || szMtu_[0] == '\0' ||
        std::strcmp(szMtu_, "1500") == 0) {
        return;
    }
    // A failure may come after the value was stored or applied (an unknown
    // link speed is reported after the store): the owner's value is put back
    // whatever the call returned.
    mtuChanged_ = true;
    if (VELQNetSetMTUValue("1500") < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to set the MTU from %s to 1500", kMain, __LINE__, szMtu_);
    }
}

int UpdateRun::RebootCheck() {
    struct stat st {};
    if (platform::Stat("/initrd", &st) != 0) return 0;
    long uptime = 0;
    if (platform::UptimeSeconds(&uptime) == 0 && uptime <= kMaxUptimeSeconds) return 0;
    VELQSysLog(LOG_ERR, "%s(%d): the system has to be rebooted before the update", kMain, __LINE__);
    UPDTSetExtraMessage(kRebootMessage);
    return kReboot;
}

// A journal left by an update that lost its power (or by a roll-back that
// could not restore everything) is dealt with before this run changes
// anything: the board is put back from its backup, or the run refuses.
int UpdateRun::UndoInterruptedUpdate() {
    std::string why;
    switch (velq::updater::RecoverInterruptedUpdate(&why)) {
        case velq::updater::Recovery::kNothing:
        case velq::updater::Recovery::kCleanedUp:
        case velq::updater::Recovery::kUndone:
            return 0;
        case velq::updater::Recovery::kRefused:
        case velq::updater::Recovery::kFailed:
            break;
    }
    VELQSysLog(LOG_ERR, "%s(%d): %s; nothing was changed", kMain, __LINE__, why.c_str());
    UPDTSetExtraMessage(kNotUndoneMessage);
    return kBackup;
}

int UpdateRun::PreWriteFixUps() {
    if (gRecoverFISDir && RecoverFISDirTable_240KPlus_V284() < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to recover the FIS directory", kMain, __LINE__);
        return kWrite;
    }
    if (gUpdateFTPPortRange && UpdateFTPPassivePortRange() < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to update the FTP passive port range", kMain, __LINE__);
        return kFixUp;
    }
    if (gUpdateRsyncdConf) {
        UpdateRsyncdConf();
        platform::Chmod("/etc/rsyncd.secrets", 0640);
        platform::Chown("/etc/rsyncd.secrets", 0, 25);
    }
    return 0;
}

int UpdateRun::ReadDirectoryAndPlan() {
    phase_ = 'P';
    UPDTSetProgress(phase_, 0);
    int32_t cbEntries = 0;
    if (VELQMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbEntries) < 0 || cbEntries < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get partition info", kMain, __LINE__);
        return kReadDirectory;
    }
    entries_ = velq::base::MallocOwned<FIS_ENTRY>(static_cast<size_t>(cbEntries));
    if (!entries_) {
        VELQSysLog(LOG_ERR, "%s(%d): malloc fail, errno = %d", kMain, __LINE__, errno);
        return kMemory;
    }
    int32_t cbUsed = 0;
    int count = VELQMTDGetPartitionInfo(gszDevMtdPartition, entries_.get(), cbEntries, &cbUsed);
    if (count < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get partition info", kMain, __LINE__);
        return kReadDirectory;
    }
    nEntries_ = count;
    VELQSysLog(LOG_ERR, "number of partitions = [%d]", nEntries_);
    for (int32_t i = 0; i < nEntries_; ++i) {
        const FIS_ENTRY& e = entries_.get()[i];
        VELQSysLog(LOG_ERR, "[%.*s]  0x%08lX  0x%08lX  0x%08lX\n", FIS_NAME_SIZE, e.szName,
                   static_cast<unsigned long>(e.ulFlashBase), static_cast<unsigned long>(e.ulSize),
                   static_cast<unsigned long>(e.ulDataLength));
    }

    UPDTSetProgress(phase_, 10);
    if (UPDTInitPatchInfo(entries_.get(), nEntries_) < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to initialize patch info ", kMain, __LINE__);
        return kPlan;
    }
    // The directory is outside input: a plan that cannot be carried out is
    // refused while the flash is still whole.
    if (UPDTICheckPlan(entries_.get(), nEntries_) < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): the partition plan does not fit the flash; nothing was changed", kMain, __LINE__);
        return kPlan;
    }
    return 0;
}

int UpdateRun::BackUpAndWrite() {
    UPDTSetProgress(phase_, 20);
    if (!gGroupUpdate && (!velq::updater::journal::Start(velq::updater::journal::Board::kNor) ||
                          UPDTBackupOldPartition(entries_.get(), nEntries_) < 0)) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to backup old patch info ", kMain, __LINE__);
        // The flash is as it was: the journal of an incomplete backup goes.
        velq::updater::journal::Remove("");
        return kBackup;
    }
    return WriteImages();
}

int UpdateRun::WriteImages() {
    UPDTSetProgress(phase_, 60);
    if (UPDTDoPatch(entries_.get(), nEntries_) < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to patch new binaries!!", kMain, __LINE__);
        return kWrite;
    }
    VELQSysLog(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", kMain, __LINE__);
    UPDTSetProgress(phase_, 100);
    phase_ = 'C';
    UPDTSetProgress(phase_, 0);
    return 0;
}

int UpdateRun::Configure() {
    if (gGroupUpdate) return 0;
    if (gPhotoDBUpdate > 0 || gDropMediaServerDB == 1) {
        if (gServicesStopped && VLIBExecArgs(kDatabaseScript, "start", nullptr, nullptr, nullptr) != 0) {
            VELQSysLog(LOG_ERR, "%s: %d: failed to start postgre database.", kSourceFile, __LINE__);
        }
        if (UPDTUpdatePhotoDB() < 0) {
            VELQSysLog(LOG_ERR, "%s(%d): fail to update the photo database", kMain, __LINE__);
            return kFixUp;
        }
    }
    if (UPDTUpdateConfig() < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to update the configuration", kMain, __LINE__);
        return kConfig;
    }
    return 0;
}

void UpdateRun::MoveUserArchive() {
    if (!velq::updater::MoveUserArchive(kMain)) {
        VELQSysLog(LOG_ERR, "%s(%d): mv %s to %s/%s fail.", kMain, __LINE__,
                   (std::string(gszUpdateDir) + "/hda1.tgz").c_str(), gszVolume, "VelqUpgrade.tar.gz");
    }
}

bool UpdateRun::RollBack() {
    bool restored = UPDTRollBack(entries_.get(), nEntries_) >= 0;
    if (!restored) VELQSysLog(LOG_ERR, "%s: UPDTRollBack() fail", kMain);
    VELQSysLog(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", kMain, __LINE__);
    return restored;
}

void UpdateRun::RemoveBackup() { velq::updater::RemoveBackupFolder(kMain); }

void UpdateRun::CleanUp(int* status) {
    if (gMtdDriverBuffer && VELQMTDSysDriverBuffer(0) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to free mtd driver buffer, error = %d", kMain, __LINE__, errno);
    }
    entries_.reset();
    nEntries_ = 0;
    if (::fchdir(startDir_.Get()) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to return to the starting directory, errno = %d", kMain, __LINE__, errno);
        *status = kReturnCwd;
    }
    startDir_.Reset();
}

void UpdateRun::ReportFailure(int status) {
    if (status == kSuccess) return;
    const std::string szText = velq::updatelog::FailureLine(status);
    VELQSysLog(LOG_ERR, "%s", szText.c_str());
    UPDTLogWrite(szText.c_str());
    // After a successful run the services stay stopped.
    if (gServicesStopped && VELQServiceAllStopStart(VELQ_SERVICE_START) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): all services start error", kMain, __LINE__);
    }
}

}  // namespace

int UPDTMain(int argc, char* argv[]) {
    // Taken before the first record: a second run changes nothing at all,
    // not even the progress record of the run in progress.
    velq::updater::RunLock lock;
    velq::updater::RunLock::Result locked = lock.Acquire();
    if (locked == velq::updater::RunLock::Result::kHeld) {
        VELQSysLog(LOG_ERR, "%s(%d): another update is running; nothing was changed", kMain, __LINE__);
        std::fprintf(stderr,
                     "updater: another update is running (it holds /tmp/lock/velqupdate.lock); nothing was "
                     "changed\n");
        return kStopped;
    }
    if (locked == velq::updater::RunLock::Result::kFailed) {
        // Not another run: what failed is said where the owner looks.
        const std::string line = std::string(velq::updatelog::kNotStarted) + lock.Failed() + ": " +
                                 std::strerror(errno) + ". Nothing was changed.";
        VELQSysLog(LOG_ERR, "%s(%d): %s", kMain, __LINE__, line.c_str());
        std::fprintf(stderr, "updater: %s\n", line.c_str());
        UPDTLogWrite(line.c_str());
        return kStopped;
    }
    UpdateRun run;
    return run.Main(argc, argv);
}
