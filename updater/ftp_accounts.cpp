#include "updater/ftp_accounts.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "base/malloc_owner.hpp"
#include "velq/account.h"
#include "velq/eventlog.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/syslog.h"
#include "velq/user_set.h"

namespace {

constexpr const char* kFile = "updater/ftp_accounts";
// Accounts at or below this id are the system's own and stay as they are.
constexpr unsigned long kLastSystemId = 1024;

constexpr unsigned int kGroupRenamedEvent = 0x11800602;
constexpr unsigned int kUserRenamedEvent = 0x11800E02;

constexpr const char* kGroupLine = "ftp:x:21:nobody,ftp,nobody";
constexpr const char* kAnonymousPasswdLine = "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin";
constexpr const char* kAnonymousShadowLine = "anonymous:*:10933:0:99999:7:::";
constexpr const char* kFtpPasswdLine = "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin";
constexpr const char* kFtpShadowLine = "ftp:*:10933:0:99999:7:::";

// An account as the account files hold it. Names are looked up as the
// account library compares them, without regard to case: an owner's "FTP"
// is the "ftp" these accounts need.
struct Account {
    std::string name;  // its own spelling
    unsigned long id;
};

std::optional<Account> LocalGroup(const char* name) {
    const VLIB_GROUP* group = PgrpVLIBGetLocalGrName(name);
    if (group == nullptr) return std::nullopt;
    return Account{group->gr_name, static_cast<unsigned long>(group->gr_gid)};
}

std::optional<Account> LocalUser(const char* name) {
    const struct passwd* user = PpwdVLIBGetLocalPwName(name);
    if (user == nullptr) return std::nullopt;
    return Account{user->pw_name, static_cast<unsigned long>(user->pw_uid)};
}

bool GroupExists(const char* name) { return LocalGroup(name).has_value(); }
bool UserExists(const char* name) { return LocalUser(name).has_value(); }

// The locks a user request takes, held across the step's lookups and line
// additions; the account library's own calls inside take them again, which
// the lock table counts. A request that was stopped half-way is finished
// (or put back) before anything is read.
class AccountFiles {
public:
    static constexpr unsigned int kLocks = LOCK_PW | LOCK_GR | LOCK_SMB;
    AccountFiles() = default;
    AccountFiles(const AccountFiles&) = delete;
    AccountFiles& operator=(const AccountFiles&) = delete;
    ~AccountFiles() {
        if (held_) ErrVLIBFileUnlock(kLocks);
    }
    // Waits for a hold elsewhere as a user request does.
    bool Take() {
        if (ErrVLIBFileLock(kLocks | VLIB_LOCK_EX | VLIB_LOCK_NB, 5) != 0) {
            VELQSysLog(LOG_ERR, "%s (%d) Failed to lock the account files.", kFile, __LINE__);
            return false;
        }
        held_ = true;
        return SDKIRecoverStoppedCommit() == 0;
    }

private:
    bool held_ = false;
};

// The first of STEM1 .. STEMlast that `taken` does not know, as the fixed
// buffer of `size` bytes holds it.
template <typename Taken>
std::optional<std::string> FreeName(const char* stem, int last, size_t size, Taken taken) {
    std::string buffer(size, '\0');
    for (int n = 1; n <= last; ++n) {
        std::snprintf(buffer.data(), size, "%s%d", stem, n);
        std::string candidate = buffer.c_str();
        if (!taken(candidate.c_str())) return candidate;
    }
    return std::nullopt;
}

// The account files' own "insert as first line" call; true when it was added.
bool InsertFirstLine(const char* path, const char* line) { return VLIBFileAddLine(path, nullptr, line, 0) > 0; }

void LogRename(unsigned int event, const char* oldName, const char* newName) {
    VELQLogSet(2, 1, event, oldName, newName, "", "");
}

// A group "ftp" of the owner's moves to ftp1 .. ftp63 with its members.
int RenameConflictGroup() {
    std::optional<Account> group = LocalGroup("ftp");
    if (!group || group->id <= kLastSystemId) return 0;
    std::optional<std::string> newName = FreeName("ftp", 63, 8, GroupExists);
    if (!newName) return -1;

    int needed = 0;
    if (VELQGroupGet(1, 1, group->name.c_str(), nullptr, 0, &needed) < 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to VELQGroupGet() group [ftp].", kFile, __LINE__);
        return -1;
    }
    auto record = velq::base::MallocOwned<VELQGROUP>(static_cast<size_t>(needed));
    if (!record) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed VELQMalloc(%d).", kFile, __LINE__, needed);
        return -1;
    }
    if (VELQGroupGet(1, 1, group->name.c_str(), record.get(), needed, &needed) < 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to VELQGroupGet() group [ftp].", kFile, __LINE__);
        return -1;
    }
    record->szName = newName->data();
    // A rename the account library refuses leaves "ftp" in place; the fixed
    // group is then not added, which is no failure of this step.
    if (VELQGroupSet(1, 1, group->name.c_str(), record.get()) > 0) {
        LogRename(kGroupRenamedEvent, group->name.c_str(), newName->c_str());
    }
    return 0;
}

}  // namespace

int UPDTRenameConflictUser(const char* name) {
    AccountFiles accounts;
    if (!accounts.Take()) return -1;
    std::optional<Account> user = LocalUser(name);
    if (!user || user->id <= kLastSystemId) return 0;
    std::optional<std::string> newName = FreeName(name, 127, 64, UserExists);
    if (!newName) return -1;

    int needed = 0;
    if (VELQUserGet(1, 1, user->name.c_str(), nullptr, 0, &needed) < 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to run VELQUserGet() for user %s", kFile, __LINE__, name);
        return -1;
    }
    auto record = velq::base::MallocOwned<VELQUSER>(static_cast<size_t>(needed));
    if (!record) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed VELQMalloc(%d).", kFile, __LINE__, needed);
        return -1;
    }
    if (VELQUserGet(1, 1, user->name.c_str(), record.get(), needed, &needed) <= 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to VELQUserGet() user [%s].", kFile, __LINE__, name);
        return -1;
    }
    // The rename keeps everything the user had, the e-mail address included
    // (a request without one would drop it).
    VELQUSERSET entry{};
    entry.iType = 0;
    entry.szOldName = user->name.c_str();
    entry.szName = newName->c_str();
    entry.szPasswd = record->szPasswd;
    entry.szDesc = record->szDesc;
    entry.iExpire = record->iExpire;
    entry.szMail = record->szMail[0] != '\0' ? record->szMail : nullptr;
    if (VELQUserSet(1, &entry, 1) > 0) LogRename(kUserRenamedEvent, user->name.c_str(), newName->c_str());
    return 0;
}

int UPDTAddFTPUserGroup() {
    AccountFiles accounts;
    if (!accounts.Take()) return -1;
    if (RenameConflictGroup() < 0) return -1;
    if (UPDTRenameConflictUser("ftp") < 0 || UPDTRenameConflictUser("anonymous") < 0) return -1;

    if (!GroupExists("ftp") && !InsertFirstLine("/etc/group", kGroupLine)) return -1;
    struct FixedUser {
        const char* name;
        const char* passwdLine;
        const char* shadowLine;
    };
    for (const FixedUser& fixed : {FixedUser{"anonymous", kAnonymousPasswdLine, kAnonymousShadowLine},
                                   FixedUser{"ftp", kFtpPasswdLine, kFtpShadowLine}}) {
        if (UserExists(fixed.name)) continue;
        if (!InsertFirstLine("/etc/passwd", fixed.passwdLine)) return -1;
        if (!InsertFirstLine("/etc/shadow", fixed.shadowLine)) {
            VELQSysLog(LOG_ERR, "%s (%d) Failed to VLIBFileAddLine in to /etc/shadow.", kFile, __LINE__);
            return -1;
        }
    }
    return 0;
}
