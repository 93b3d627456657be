#include "updater/migration.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "lib/rewrite.hpp"
#include "platform/fs.hpp"
#include "platform/shell.hpp"
#include "updater/ftp_accounts.hpp"
#include "updater/run_state.hpp"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/syslog.h"

namespace {

namespace platform = velq::platform;

constexpr const char* kFile = "updater/migration";
constexpr const char* kConfig = "UPDTUpdateConfig";
constexpr const char* kRsyncdConf = "/etc/rsyncd.conf";
constexpr const char* kCrontab = "/etc/crontab";

using SaveCommand = std::array<char, 1024>;
using PhotoCommand = std::array<char, 512>;

// Unlinks an appliance file; one that is already gone is no failure. On
// failure errno tells why.
bool Remove(const char* path) { return platform::Unlink(path) == 0 || errno == ENOENT; }

// Formats and runs a command of the saved-configuration step; any status but
// 0 (a command too long for its buffer included) fails and is logged.
template <typename... Args>
bool RunSaveCommand(int line, const char* format, Args... args) {
    SaveCommand command{};
    int status = -1;
    if (platform::FormatCommand(command, format, args...)) {
        status = platform::RunShell(command.data());
    } else {
        errno = E2BIG;
    }
    if (status == 0) return true;
    int error = errno;
    VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to execute szCmd=[%s], errno=(%d)[%s]", kFile, line, kConfig, command.data(),
               error, std::strerror(error));
    return false;
}

// The copy's source pattern for a folder of "/writeable", or nothing when
// the pattern would match no entry: the shell hands an unmatched "*" to cp
// as a name, and cp fails on it. A folder that cannot be read keeps its
// pattern, so that cp says what is wrong with it.
std::optional<std::string> CopySource(const char* folder) {
    const std::string pattern = platform::ShellPath(folder) + "/*";
    platform::Dir dir(platform::Opendir(folder));
    if (!dir) return pattern;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        // The shell's "*" does not match a name that starts with a dot.
        if (entry->d_name[0] != '.') return pattern;
    }
    if (errno != 0) return pattern;
    return std::nullopt;
}

// Copies what "/writeable" holds to "s@vedconfig" on the volume. Both parts
// are tried; returns the failures. Empty folders have nothing to save and
// are no failure.
int SaveWriteable() {
    int failures = 0;
    const std::string target = platform::ShellPath(std::string(gszVolume) + "/s@vedconfig");
    if (!RunSaveCommand(__LINE__, "%s -p %s", platform::ShellPath("/bin/mkdir").c_str(), target.c_str())) {
        ++failures;
    }
    std::string sources;
    for (const char* folder : {"/writeable/configs", "/writeable/logs"}) {
        if (std::optional<std::string> source = CopySource(folder)) sources += *source + " ";
    }
    // The patterns stay outside the quotes, for the shell to expand.
    if (!sources.empty() && !RunSaveCommand(__LINE__, "%s -a %s%s", platform::ShellPath("/bin/cp").c_str(),
                                            sources.c_str(), target.c_str())) {
        ++failures;
    }
    return failures;
}

// Removes "/etc/rc" and "/etc/fstab", which the old firmware needs to start;
// stops at the first that cannot be removed, so that a run rolled back for
// it leaves the other in place. Returns the failures.
int RemoveOldStartFiles() {
    for (const char* path : {"/etc/rc", "/etc/fstab"}) {
        if (Remove(path)) continue;
        int error = errno;
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to remove %s, errno=(%d)[%s]", kFile, __LINE__, kConfig, path, error,
                   std::strerror(error));
        return 1;
    }
    return 0;
}

enum class CrontabEdit { kDone, kFilterFailed, kMoveFailed };

// Drops every line of the crontab that holds the text (as "grep -v" of a
// fixed text does; a kept last line without LF gets one) and puts the result
// in place by a rename in the crontab's own folder, with the crontab's mode
// and owner: the crontab is always whole, old or new. A crontab that cannot
// be read is left as it is.
CrontabEdit FilterCrontab(std::string_view dropped) {
    platform::File input = velq::file::OpenExisting(kCrontab);
    if (!input) return CrontabEdit::kFilterFailed;
    std::optional<std::string> temporary = velq::file::TemporaryName(kCrontab, PATH_MAX);
    if (!temporary) return CrontabEdit::kFilterFailed;
    velq::file::Rewrite output(kCrontab, *temporary, velq::file::Rewrite::OnFailure::kRemoveTemporary);
    velq::file::LineBuffer buffer(velq::file::kLineGrowth);
    if (!output.Create() || !buffer.Allocate()) return CrontabEdit::kFilterFailed;
    velq::file::LineSource lines(input.Get(), buffer);
    velq::file::ReadResult read;
    while ((read = lines.Next()) == velq::file::ReadResult::kLine) {
        std::string_view line = lines.Bytes();
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.find(dropped) != std::string_view::npos) continue;
        if (!output.Write(line) || !output.Write("\n")) return CrontabEdit::kFilterFailed;
    }
    if (read != velq::file::ReadResult::kEnd) return CrontabEdit::kFilterFailed;
    // Finished, the temporary is ours to rename: the rename's result decides.
    if (output.Finish() != velq::file::Rewrite::Finished::kDone) return CrontabEdit::kFilterFailed;
    if (platform::RenameAndSyncFolder(temporary->c_str(), kCrontab) != 0) {
        platform::Unlink(temporary->c_str());
        return CrontabEdit::kMoveFailed;
    }
    return CrontabEdit::kDone;
}

void LowerJumboMTU() {
    // Read and written under the settings lock, as every writer of the
    // settings does: no other writer's change falls between the two.
    if (ErrVLIBFileLock(LOCK_VELQINFO | VLIB_LOCK_EX | VLIB_LOCK_NB, 5) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d) Failed to update MTUValue in /etc/velqinfo.conf.", kFile, __LINE__);
        return;
    }
    char value[32] = {};
    const char* lowered = nullptr;
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO, "MTUValue", value, sizeof value, 0) > 0) {
        if (std::strcmp(value, "4074") == 0) {
            lowered = "4000";
        } else if (std::strcmp(value, "9000") == 0) {
            lowered = "8000";
        }
    }
    if (lowered != nullptr && VELQINFOSetKeyValue("MTUValue", lowered) < 0) {
        VELQSysLog(LOG_ERR, "%s(%d) Failed to update MTUValue in /etc/velqinfo.conf.", kFile, __LINE__);
    }
    ErrVLIBFileUnlock(LOCK_VELQINFO);
}

// A port setting as a number: base 10, empty or non-numeric text is 0, and
// values beyond int are held at its limits.
int PortNumber(const char* text) { return velq::base::ParseSaturatedOrZero<int>(text); }

// Runs one photo database command; results are not examined, but one that
// does not fit its buffer is never run.
template <typename... Args>
void RunPhotoCommand(int line, const char* format, Args... args) {
    PhotoCommand command{};
    if (!platform::FormatCommand(command, format, args...)) {
        VELQSysLog(LOG_ERR, "%s(%d) command too long, not run: %s", kFile, line, format);
        return;
    }
    platform::RunShell(command.data());
}

}  // namespace

int UPDTUpdateConfig() {
    bool failed = false;

    if (gRemoveRcAtalk && !Remove("/usr/velq/etc/rc.atalk")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to update [%s], errno=(%d)[%s]", kFile, __LINE__, __func__,
                   "/usr/velq/etc/rc.atalk", errno, std::strerror(errno));
        failed = true;
    }
    if (gRemovePapdConf && !Remove("/usr/velq/etc/papd.conf")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to update [%s], errno=(%d)[%s]", kFile, __LINE__, __func__,
                   "/usr/velq/etc/papd.conf", errno, std::strerror(errno));
        failed = true;
    }
    if (gAddFTPAccounts && UPDTAddFTPUserGroup() < 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to add ftp user/group.", kFile, __LINE__);
        failed = true;
    }
    if (gRemoveProfile && !Remove("/etc/profile")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to remove /etc/profile, errno=(%d)[%s]", kFile, __LINE__, __func__, errno,
                   std::strerror(errno));
        failed = true;
    }
    if (gRemoveJumboFrameScript && !Remove("/usr/velq/etc/rc.d/S78JumboFrame.sh")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to remove /usr/velq/etc/rc.d, errno=(%d)[%s]", kFile, __LINE__, __func__,
                   errno, std::strerror(errno));
        failed = true;
    }
    if (!Remove("/usr/velq/etc/manutil.conf")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to update [%s], errno=(%d)[%s]", kFile, __LINE__, __func__,
                   "/usr/velq/etc/manutil.conf", errno, std::strerror(errno));
        failed = true;
    }
    if (gSaveWriteableConfig) {
        if (SaveWriteable() > 0) failed = true;
        // The old start files go only when nothing can roll the flash back
        // any more: a rolled-back run starts the old firmware, which needs
        // them, and the saved configuration is what the new one starts from.
        if (!failed) {
            if (RemoveOldStartFiles() > 0) failed = true;
        } else {
            VELQSysLog(LOG_ERR, "%s:%d(%s) /etc/rc and /etc/fstab kept for the old firmware", kFile, __LINE__, kConfig);
        }
    }

    // From here on failures are logged but do not fail the update.
    if (!Remove("/usr/velq/etc/php.ini")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to remove /usr/velq/etc/php.ini, errno=(%d)[%s]", kFile, __LINE__,
                   __func__, errno, std::strerror(errno));
    }
    if (FilterCrontab("vacuumdb") != CrontabEdit::kDone) {
        VELQSysLog(LOG_ERR, "%s(%d) Failed to remove vacuumdb from crontab.", kFile, __LINE__);
    }
    switch (FilterCrontab("/bin/rm -f /var/log/*.html")) {
        case CrontabEdit::kDone:
            break;
        case CrontabEdit::kFilterFailed:
            VELQSysLog(LOG_ERR, "%s(%d) Failed to remove \"rm -f /var/log/\\*.html\" from crontab.", kFile, __LINE__);
            break;
        case CrontabEdit::kMoveFailed:
            VELQSysLog(LOG_ERR, "%s(%d) Failed to remove \"rm -f /var/log/*.html\" from crontab.", kFile, __LINE__);
            break;
    }
    if (gLowerJumboMTU) LowerJumboMTU();

    return failed ? -1 : 0;
}

int UpdateFTPPassivePortRange() {
    char buffer[128] = {};
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO, "ftplowport", buffer, sizeof buffer, 0) < 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) VLIBFileGetKeyValue(SZF_VELQ_INFO, SZK_FTP_LOW_PORT) fail", kFile, __LINE__,
                   __func__);
        return -1;
    }
    const int low = PortNumber(buffer);

    std::memset(buffer, 0, sizeof buffer);
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO, "ftphighport", buffer, sizeof buffer, 0) < 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) VLIBFileGetKeyValue(SZF_VELQ_INFO, SZK_FTP_HIGH_PORT) fail", kFile, __LINE__,
                   __func__);
        return -1;
    }
    const int high = PortNumber(buffer);

    if (int64_t{high} - low + 1 <= 1024) return 0;
    // low < high - 1023 here, so low + 1023 fits an int.
    std::snprintf(buffer, sizeof buffer, "%d", low + 1023);
    if (VELQINFOSetKeyValue("ftphighport", buffer) < 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) VELQINFOSetKeyValue(SZK_FTP_HIGH_PORT, szBuf=[%s]) fail", kFile, __LINE__,
                   __func__, buffer);
        return -1;
    }
    return 0;
}

int UpdateRsyncdConf() {
    char line[64] = {};
    int found = VLIBFileGetLine(kRsyncdConf, "use chroot = no", line, sizeof line, 0);
    if (found < 0) return -1;
    if (found == 0 && VLIBFileAddLine(kRsyncdConf, "lock file =", "use chroot = no", OP_ADD_AFTER) < 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : VLIBFileAddLine(szFile=[%s] szKey=[%s] szLine=[%s] flag=OP_FIND_PREFIX) fail",
                   kFile, __func__, __LINE__, kRsyncdConf, "ZavUdarur", "use chroot = no");
        return -1;
    }
    platform::Chmod(kRsyncdConf, 0644);
    return 0;
}

int UPDTUpdatePhotoDB() {
    // The tools sit inside the double quotes of "su -c": quoted for the
    // inner shell, escaped for the outer one.
    const std::string psql = platform::EscapeInDoubleQuotes(platform::ShellPath("/usr/velq/pgsql/bin/psql"));
    const std::string dropdb = platform::EscapeInDoubleQuotes(platform::ShellPath("/usr/velq/pgsql/bin/dropdb"));

    if (gPhotoDBUpdate & 1) {
        RunPhotoCommand(__LINE__,
                        "su -l admin -c \"%s photo -c 'ALTER TABLE photo_image ALTER timetaken TYPE varchar(64)'\"",
                        psql.c_str());
        RunPhotoCommand(__LINE__,
                        "su -l admin -c \"%s photo -c 'ALTER TABLE photo_user ADD COLUMN admin bool DEFAULT false'\"",
                        psql.c_str());
    }
    if (gPhotoDBUpdate & 2) {
        VELQSysLog(LOG_ERR, "Update photo db to add video tables");
        RunPhotoCommand(__LINE__,
                        "su -l admin -c \"%s photo -c 'CREATE TABLE video_comment(id serial NOT NULL,path text NOT "
                        "NULL,name varchar(100),email varchar(128),\"comment\" text,date timestamp,updated "
                        "char(1),CONSTRAINT video_comment_pkey PRIMARY KEY (id)) WITH OIDS;ALTER TABLE video_comment "
                        "OWNER TO admin;'\"",
                        psql.c_str());
        RunPhotoCommand(__LINE__,
                        "su -l admin -c \"%s photo -c 'CREATE TABLE video_desc(id serial NOT NULL,path text NOT "
                        "NULL, title text, description text,updated char(1),CONSTRAINT video_pkey PRIMARY KEY "
                        "(id),CONSTRAINT video_path_key UNIQUE (path)) WITH OIDS;ALTER TABLE video_desc OWNER TO "
                        "admin;'\"",
                        psql.c_str());
    }
    if (gDropMediaServerDB == 1) {
        RunPhotoCommand(__LINE__, "su -l admin -c \"%s mediaserver\"", dropdb.c_str());
    }
    RunPhotoCommand(__LINE__, "%s -R all", platform::ShellPath("/usr/velq/bin/velqindex").c_str());
    return 0;
}
