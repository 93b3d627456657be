/*
 * Helpers around the update directory: they move the user archive out, name the backup folder and
 * its images, move a stray backup aside, remove the backup, and report an incomplete roll-back.
 * Each shell command is built with FormatCommand from the ShellPath forms of its paths and run
 * through UPDTExecute; a command that does not fit is logged and not run.
 */
#include "updater/package_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/fs.hpp"
#include "platform/replace.hpp"
#include "platform/shell.hpp"
#include "updater/command.hpp"
#include "updater/execute.hpp"
#include "updater/progress.hpp"
#include "updater/run_state.hpp"
#include "updater/update_log_lines.hpp"
#include "velq/file.h"
#include "velq/syslog.h"

namespace velq::updater {
namespace {

constexpr char kArchive[] = "hda1.tgz";
constexpr char kArchiveTarget[] = "VelqUpgrade.tar.gz";
constexpr char kRollBackIncompleteMessage[] =
    "The update failed and the previous system could not be fully restored. Do not restart the device: it needs "
    "service.";

}  // namespace

bool MoveUserArchive(const char* szCaller) {
    std::string source = std::string(gszUpdateDir) + "/" + kArchive;
    struct stat st {};
    // No archive in the update directory is not a failure, because there is nothing to move.
    if (platform::Stat(source.c_str(), &st) != 0) return true;
    std::string target = std::string(gszVolume) + "/" + kArchiveTarget;
    Command szCmd;
    // mv -f replaces an archive already at the target without asking.
    if (!platform::FormatCommand(szCmd, "%s -f %s %s", platform::ShellPath("/bin/mv").c_str(),
                                 platform::ShellPath(source).c_str(), platform::ShellPath(target).c_str())) {
        LogCommandTooLong(szCaller, __LINE__, source);
        return false;
    }
    return UPDTExecute(szCmd.data()) == 0;
}

std::string BackupFolderPath() { return std::string(gszUpdateDir) + "/b@ckup"; }

// For example, the entry name kernel gives the update directory followed by /b@ckup/mtd_kernel.
std::string BackupFilePath(std::string_view entryName) { return BackupFolderPath() + "/mtd_" + std::string(entryName); }

bool KeepStrayBackup(const char* szCaller) {
    std::string backup = BackupFolderPath();
    struct stat st {};
    // Lstat does not follow a symbolic link, so a link with the folder's name is moved aside as it
    // is; when nothing has that name, nothing needs keeping.
    if (platform::Lstat(backup.c_str(), &st) != 0) return true;
    std::string kept = backup + ".kept";
    // The rename is asked not to replace an existing target; when it fails, the backup stays where
    // it is and false is returned.
    if (platform::RenameNoReplace(backup.c_str(), kept.c_str()) != 0) {
        int error = errno;
        VELQSysLog(LOG_ERR, "%s(%d): cannot move %s aside to %s: (%d) %s", szCaller, __LINE__, backup.c_str(),
                   kept.c_str(), error, std::strerror(error));
        return false;
    }
    platform::SyncFolderOf(kept.c_str());
    std::string line = std::string(velq::updatelog::kStrayBackupKept) + kept;
    VELQSysLog(LOG_ERR, "%s(%d): %s", szCaller, __LINE__, line.c_str());
    UPDTLogWrite(line.c_str());
    return true;
}

void RemoveBackupFolder(const char* szCaller) {
    std::string backup = BackupFolderPath();
    Command szCmd;
    if (!platform::FormatCommand(szCmd, "%s -rf %s", platform::ShellPath("/bin/rm").c_str(),
                                 platform::ShellPath(backup).c_str())) {
        LogCommandTooLong(szCaller, __LINE__, backup);
        return;
    }
    VELQSysLog(LOG_ERR, "szCmd=[%s]", szCmd.data());
    // The result of rm is not checked, so a failure leaves the folder in place without any error
    // being reported.
    UPDTExecute(szCmd.data());
}

void ReportIncompleteRollBack(const char* szCaller, std::span<const std::string> notRestored) {
    std::string names;
    // The names are joined with commas; an empty list adds no names.
    for (const std::string& name : notRestored) names += (names.empty() ? "" : ", ") + name;
    std::string line =
        std::string(velq::updatelog::kRollBackIncomplete) + names + ". The backup is kept in " + BackupFolderPath();
    VELQSysLog(LOG_ERR, "%s(%d): %s", szCaller, __LINE__, line.c_str());
    UPDTLogWrite(line.c_str());
    // Besides the log lines, this sets an extra message that tells the user not to restart the
    // device.
    UPDTSetExtraMessage(kRollBackIncompleteMessage);
}

}  // namespace velq::updater
