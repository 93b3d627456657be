#include "updater/migration.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.hpp"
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

// Removes "/etc/rc" and "/etc/fstab" and copies what "/writeable" holds to
// "s@vedconfig" on the volume. Every part is tried; returns the failures.
int SaveWriteableConfig() {
    int failures = 0;
    if (!Remove("/etc/rc")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to remove /etc/rc, errno=(%d)[%s]", kFile, __LINE__, kConfig, errno,
                   std::strerror(errno));
        ++failures;
    }
    if (!Remove("/etc/fstab")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to remove /etc/fstab, errno=(%d)[%s]", kFile, __LINE__, kConfig, errno,
                   std::strerror(errno));
        ++failures;
    }
    const std::string target = platform::ShellPath(std::string(gszVolume) + "/s@vedconfig");
    if (!RunSaveCommand(__LINE__, "%s -p %s", platform::ShellPath("/bin/mkdir").c_str(), target.c_str())) {
        ++failures;
    }
    // The sources' contents are left to the shell's expansion, so the
    // patterns stay outside the quotes.
    if (!RunSaveCommand(__LINE__, "%s -a %s/* %s/* %s", platform::ShellPath("/bin/cp").c_str(),
                        platform::ShellPath("/writeable/configs").c_str(),
                        platform::ShellPath("/writeable/logs").c_str(), target.c_str())) {
        ++failures;
    }
    return failures;
}

enum class CrontabEdit { kDone, kFilterFailed, kMoveFailed };

// Replaces the crontab by its lines that do not match a grep pattern (given
// quoted for the shell).
CrontabEdit FilterCrontab(const char* quotedPattern) {
    const std::string crontab = platform::ShellPath("/etc/crontab");
    const std::string temporary = platform::ShellPath("/tmp/crontab_tmp");
    SaveCommand command{};
    if (!platform::FormatCommand(command, "grep -v %s %s > %s", quotedPattern, crontab.c_str(), temporary.c_str())) {
        return CrontabEdit::kFilterFailed;
    }
    // The shell's redirection follows whatever it finds at the name; it
    // finds a fresh file of ours, which no other user can replace in /tmp.
    if (platform::CreateFreshRegular("/tmp/crontab_tmp") != 0) return CrontabEdit::kFilterFailed;
    int status = platform::RunShell(command.data());
    if (status == -1) {
        platform::Unlink("/tmp/crontab_tmp");
        return CrontabEdit::kFilterFailed;
    }
    // grep's 1 means no line was kept: the empty crontab is what was asked
    // for. 2 and above (an unreadable crontab, a full /tmp) leave output that
    // must not replace the crontab.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        platform::Unlink("/tmp/crontab_tmp");
        return CrontabEdit::kFilterFailed;
    }
    if (!platform::FormatCommand(command, "mv -f %s %s", temporary.c_str(), crontab.c_str()) ||
        platform::RunShell(command.data()) == -1) {
        return CrontabEdit::kMoveFailed;
    }
    return CrontabEdit::kDone;
}

void LowerJumboMTU() {
    char value[32] = {};
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO, "MTUValue", value, sizeof value, 0) <= 0) return;
    const char* lowered = nullptr;
    if (std::strcmp(value, "4074") == 0) {
        lowered = "4000";
    } else if (std::strcmp(value, "9000") == 0) {
        lowered = "8000";
    }
    if (lowered != nullptr && VLIBFileSetKeyValue(SZF_VELQ_INFO, "MTUValue", lowered, "%s=\"%s\"\n") < 0) {
        VELQSysLog(LOG_ERR, "%s(%d) Failed to update MTUValue in /etc/velqinfo.conf.", kFile, __LINE__);
    }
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
    if (gSaveWriteableConfig && SaveWriteableConfig() > 0) failed = true;

    // From here on failures are logged but do not fail the update.
    if (!Remove("/usr/velq/etc/php.ini")) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Failed to remove /usr/velq/etc/php.ini, errno=(%d)[%s]", kFile, __LINE__,
                   __func__, errno, std::strerror(errno));
    }
    if (FilterCrontab("'vacuumdb'") != CrontabEdit::kDone) {
        VELQSysLog(LOG_ERR, "%s(%d) Failed to remove vacuumdb from crontab.", kFile, __LINE__);
    }
    switch (FilterCrontab("'/bin/rm -f /var/log/\\*.html'")) {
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
