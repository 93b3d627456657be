// The user request itself: creating, modifying and renaming local users,
// several in one call. Under the account locks the request is checked as a
// whole first; passwd, shadow and the Windows password file are rewritten
// into temporaries, the side files and the files that list users follow,
// and the commit renames the temporaries over the live files last.
#include <signal.h>
#include <strings.h>

#include "lib/c_boundary.hpp"
#include "lib/fail.hpp"
#include "platform/process.hpp"
#include "sdk/account_files.hpp"
#include "sdk/step_points.hpp"
#include "sdk/velquser/commit.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/password.h"
#include "velq/proc.h"
#include "velq/syslog.h"
#include "velq/user_set.h"

namespace velq::account::userset {
namespace {

class RequestLocks {
public:
    RequestLocks() : hold_(LOCK_PW | LOCK_GR | LOCK_SMB) {}
    // Request word 6 (exclusive, not blocking), retried for up to 5 seconds.
    bool Take() { return hold_.Take(VLIB_LOCK_EX | VLIB_LOCK_NB); }
    int Release() { return hold_.Release(); }

private:
    LockHold hold_;
};

class Request {
public:
    Request(const VELQUSERSET* entries, int count, PVLIB_SZLIST* failed)
        : entries_(entries), count_(count), failed_(failed) {}

    // Everything between taking and releasing the locks.
    int Run() {
        if (!sets_.Allocate()) return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
        // Temporaries of a request that never reached its commit would be
        // renamed with this one's.
        if (SDKIRecoverStoppedCommit() < 0 || SDKIRemoveTmpFiles() < 0) return -1;
        if (SDKIGetPwdInfo(sets_.existing.Address()) < 0) return Fail(0, kSource, __LINE__, "SDKIGetPwdInfo() failed");
        int checked = CheckRequest(entries_, count_, failed_, sets_);
        if (checked != 0) return checked;
        return Write();
    }

private:
    int Write() {
        UidsOfRequest uids;
        if (SDKISetReWriteMstPasswd(sets_.modify.Get(), sets_.add.Get(), sets_.existing.Address()) < 0) {
            return Failed(__LINE__, "write passwd failed");
        }
        StepReached("write-passwd");
        if (SDKISetReWriteShadow(sets_.modify.Get(), sets_.add.Get(), sets_.changedHash.Address()) < 0) {
            return Failed(__LINE__, "write shadow failed");
        }
        StepReached("write-shadow");
        if (SDKISetReWriteSmbPasswd(sets_.modify.Get(), sets_.add.Get(), sets_.changedHash.Get(),
                                    sets_.existing.Get()) < 0) {
            return Failed(__LINE__, "write smbpasswd failed");
        }
        StepReached("write-smbpasswd");
        if (SetSideFiles(entries_, count_) < 0) return FailedQuietly();
        StepReached("side-files");
        if (sets_.modifications > 0) {
            if (SDKIModifyGroup(sets_.renames.Get()) < 0) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKIModifyGroup() returned -1");
                return FailedQuietly();
            }
            StepReached("write-group");
            if (SDKIModifySmbConf(sets_.renames.Get()) < 0) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKIModifySmbConf() returned -1");
                return FailedQuietly();
            }
            StepReached("write-smbconf");
        }
        if (SetWebAdminPassword(sets_) < 0 || SetGuestAccess(sets_) < 0) return FailedQuietly();
        if (SDKIRenameTmpFiles() < 0) {
            VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKIRenameTmpFiles() returned -1");
            return FailedQuietly();
        }
        return 0;
    }

    static int Failed(int line, const char* what) {
        Fail(0, kSource, line, what);
        return FailedQuietly();
    }

    static int FailedQuietly() {
        // The cause stays in the error cell, whatever the clean-up meets.
        unsigned int cause = VLIBErrGet();
        SDKIRemoveTmpFiles();
        VLIBErrSet(cause);
        return -1;
    }

    const VELQUSERSET* entries_;
    int count_;
    PVLIB_SZLIST* failed_;
    RequestSets sets_;
};

// The download scheduler reads the users at start; a signal makes it read
// them again. The pid file is read as a number: no shell.
void ReloadScheduler() {
    char text[4] = {};
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "support_download", text, sizeof text, 0) <= 0) return;
    if (::strcasecmp(text, "yes") != 0) return;
    int pid = VLIBPidFileRead(SZF_SCHEDULER_PID);
    if (pid <= 0) return;
    platform::SendSignal(static_cast<pid_t>(pid), SIGUSR1);
}

}  // namespace

int UserSetLocal(const VELQUSERSET* entries, int count, PVLIB_SZLIST* failed) {
    if (entries == nullptr || count <= 0 || failed == nullptr || *failed == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    VLIBSzListRemoveAll(*failed);
    RequestLocks locks;
    if (!locks.Take()) {
        VELQSysLog(LOG_ERR, "%s(%d): lock file failed", kSource, __LINE__);
        return -1;
    }
    int result = Request(entries, count, failed).Run();
    if (locks.Release() != 0) return USERSET_UNLOCK_FAILED;
    return result;
}

int UserSet(int kind, const VELQUSERSET* entries, int count) {
    if (kind != VELQ_KIND_RECORD || entries == nullptr || count <= 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    ListOwner failed(kListSize);
    if (!failed) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (UserSetLocal(entries, count, failed.Address()) != 0) return -1;
    ReloadScheduler();
    return count - failed->nItem;
}

}  // namespace velq::account::userset

using velq::CatchOutOfMemory;
namespace account = velq::account::userset;

extern "C" int VELQUserSet(int kind, const VELQUSERSET* pEntries, int count) {
    return CatchOutOfMemory(-1, [&] { return account::UserSet(kind, pEntries, count); });
}

extern "C" int VELQUserSetLocal(const VELQUSERSET* pEntries, int count, PVLIB_SZLIST* ppFailed) {
    return CatchOutOfMemory(-1, [&] { return account::UserSetLocal(pEntries, count, ppFailed); });
}
