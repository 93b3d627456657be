#include "updater/package_files.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "platform/fs.hpp"
#include "platform/shell.hpp"
#include "updater/execute.hpp"
#include "updater/run_state.hpp"
#include "velq/syslog.h"

namespace velq::updater {
namespace {

constexpr size_t kCommandSize = 256;
constexpr char kArchive[] = "hda1.tgz";
constexpr char kArchiveTarget[] = "VelqUpgrade.tar.gz";

}  // namespace

bool MoveUserArchive(const char* szCaller) {
    std::string source = std::string(gszUpdateDir) + "/" + kArchive;
    struct stat st {};
    if (platform::Stat(source.c_str(), &st) != 0) return true;
    std::string target = std::string(gszVolume) + "/" + kArchiveTarget;
    char szCmd[kCommandSize];
    if (!platform::FormatCommand(szCmd, "%s -f %s %s", platform::ShellPath("/bin/mv").c_str(),
                                 platform::ShellPath(source).c_str(), platform::ShellPath(target).c_str())) {
        VELQSysLog(LOG_ERR, "%s(%d): the command line does not fit %zu bytes; not run", szCaller, __LINE__,
                   kCommandSize);
        return false;
    }
    return UPDTExecute(szCmd) == 0;
}

std::string BackupFolderPath() { return std::string(gszUpdateDir) + "/b@ckup"; }

std::string BackupFilePath(std::string_view entryName) {
    return BackupFolderPath() + "/mtd_" + std::string(entryName);
}

void RemoveBackupFolder(const char* szCaller) {
    std::string backup = BackupFolderPath();
    char szCmd[kCommandSize];
    if (!platform::FormatCommand(szCmd, "%s -rf %s", platform::ShellPath("/bin/rm").c_str(),
                                 platform::ShellPath(backup).c_str())) {
        VELQSysLog(LOG_ERR, "%s(%d): the command to remove %s does not fit %zu bytes; not run", szCaller,
                   __LINE__, backup.c_str(), kCommandSize);
        return;
    }
    VELQSysLog(LOG_ERR, "szCmd=[%s]", szCmd);
    UPDTExecute(szCmd);
}

}  // namespace velq::updater
