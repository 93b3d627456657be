// The files a user request changes in place before its commit: the mail
// addresses, the network-backup accounts, the web administrator's password
// file and the file service's guest setting.
#include <cstring>

#include "sdk/netbkp_restart.hpp"
#include "sdk/step_points.hpp"
#include "sdk/user_sets.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/account.h"
#include "velq/file.h"
#include "velq/netbkp.h"
#include "velq/password.h"
#include "velq/syslog.h"

namespace velq::account::userset {

int SetSideFiles(const VELQUSERSET* entries, int count) {
    // One restart of the rsync server for every server account the request
    // changes.
    netbkp::ServerRestartHold restart;
    for (int i = 0; i < count; ++i) {
        const VELQUSERSET& entry = entries[i];
        if (!Given(entry.szName)) continue;
        // Without a mail file there is no address to remove.
        if (Given(entry.szOldName) && std::strcmp(entry.szOldName, entry.szName) != 0 && Exists(SZF_MAIL) &&
            VLIBFileRemoveKey(SZF_MAIL, entry.szOldName) < 0) {
            VELQSysLog(LOG_ERR, "%s(%d): Remove [%s] Mail failed", kSource, __LINE__, entry.szName);
            return -1;
        }
        if (entry.szMail != nullptr && VLIBFileSetKeyValue(SZF_MAIL, entry.szName, entry.szMail, "%s=\"%s\"\n") < 0) {
            VELQSysLog(LOG_ERR, "%s(%d): Set [%s] Mail[%s] failed", kSource, __LINE__, entry.szName, entry.szMail);
            return -1;
        }
        StepReached("mail");
        const char* oldName = Given(entry.szOldName) ? entry.szOldName : nullptr;
        if (ZavUdarurAuthUserSet(oldName, entry.szName, entry.szPasswd) < 0) {
            VELQSysLog(LOG_ERR, "%s %s(%d): ZavUdarurAuthUserSet() failed!!", kSource, "VELQUserSetLocal", __LINE__);
            return -1;
        }
    }
    return 0;
}

namespace {

// The new hash of a modified user, when the request changed it.
Lookup ChangedHash(const RequestSets& sets, const char* oldName, const VELQUSERSET** entry, const char** hash) {
    Lookup found = GetUserPtr(sets.modify.Get(), oldName, entry);
    if (found != Lookup::kFound) return found;
    return GetUserText(sets.changedHash.Get(), (*entry)->szName, hash);
}

}  // namespace

int SetWebAdminPassword(const RequestSets& sets) {
    const VELQUSERSET* entry = nullptr;
    const char* hash = nullptr;
    Lookup found = ChangedHash(sets, "admin", &entry, &hash);
    if (found == Lookup::kFailed) {
        VELQSysLog(LOG_ERR, "%s(%d): SDKIGetUserPtr() failed", kSource, __LINE__);
        return 0;
    }
    if (found != Lookup::kFound) return 0;
    const std::string line = std::string("admin:") + hash;
    if (VLIBFileSetLine(SZF_HTPASSWD, "admin", line.c_str(), OP_FIND_PREFIX) < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): VLIBFileSetLine() write %s failed\n", kSource, __LINE__, SZF_HTPASSWD);
        return -1;
    }
    return 0;
}

int SetGuestAccess(const RequestSets& sets) {
    const VELQUSERSET* entry = nullptr;
    const char* hash = nullptr;
    Lookup found = ChangedHash(sets, "guest", &entry, &hash);
    if (found != Lookup::kFound) return 0;
    if (SDKISetGuestAfpd(*entry->szPasswd != '\0' ? 1 : 0) < 0) {
        VELQSysLog(LOG_ERR, "%s(%d) SDKISetGuestAfpd failed\n", kSource, __LINE__);
        return -1;
    }
    return 0;
}

}  // namespace velq::account::userset
