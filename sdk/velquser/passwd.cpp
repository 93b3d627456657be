// The passwd rewrite of a user request: the lines of the users being
// modified or renamed, and new users with fresh uids, into the temporary.
#include <strings.h>

#include <cstdio>

#include "base/text.hpp"
#include "lib/fail.hpp"
#include "sdk/user_sets.hpp"
#include "sdk/velquser/account_rewrite.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/password.h"
#include "velq/syslog.h"

namespace velq::account::userset {
namespace {

// Size of the fixed buffer that receives the encoded description.
constexpr size_t kDescSize = 1004;

// "/bin/sh" for the server users, whatever their case.
const char* ShellOf(const char* name) {
    // Every other name gets "/bin/csh".
    for (const char* server : {"root", "admin", "rsync"}) {
        if (::strcasecmp(name, server) == 0) return "/bin/sh";
    }
    return "/bin/csh";
}

// A null description and a failed encoding both yield an empty field, so the account line is still
// written.
std::string EncodedDesc(const char* desc) {
    if (desc == nullptr) return {};
    char encoded[kDescSize];
    if (VLIBStrEncodeColon(desc, encoded, sizeof encoded) < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): VLIBStrEncodeColon() failed", kSource, __LINE__);
        return {};
    }
    return encoded;
}

// Supplies the passwd-specific hooks of AccountRewrite: one for existing lines, one for added
// users and one for the finish outcome.
class PasswdRewrite : public AccountRewrite {
public:
    // existing is taken by address so that the uids given to new users can be recorded in it.
    PasswdRewrite(PVLIB_SZHASH modify, PVLIB_SZHASH* existing)
        : AccountRewrite({.live = SZF_PASSWD,
                          .temporary = SZF_PASSWD_TMP,
                          .openFailed = "open " SZF_PASSWD " failed",
                          .createFailed = "open " SZF_PASSWD_TMP " failed",
                          .readFailed = "read " SZF_PASSWD " failed",
                          .missingEntry = "internal error: mismatch in hash and list",
                          .point = "write-passwd"}),
          modify_(modify),
          existing_(existing) {}

private:
    // For a user in the modify set, keeps the old uid and home and takes the name, description and
    // shell from the entry. The gid is always kUsersGid. For example,
    // "bob:x:1001:…:Old:/home/bob:…" renamed to rob gives
    // "rob:x:1001:<kUsersGid>:New:/home/bob:/bin/csh". Other users return 0 without touching text.
    int UserLine(std::string_view bytes, const char* lineText, std::string& text) override {
        // A line that cannot be parsed fails the whole rewrite rather than being copied.
        std::optional<PasswdFields> fields = SDKIGetUserPasswd(base::Trim(bytes));
        if (!fields) {
            VLIBErrSet(ERR_KEY_NOT_FOUND);
            VELQSysLog(LOG_ERR, "velquser: SDKIModifyPasswd(): SDKIGetUserPasswd() failed; [szBuf] == [%s]\n",
                       lineText);
            return -1;
        }
        const VELQUSERSET* entry = nullptr;
        Lookup found = GetUserPtr(modify_, fields->name.c_str(), &entry);
        // A failed lookup is an error. A plain absence just means the line is not part of this
        // request.
        if (found == Lookup::kFailed) return Fail(0, kSource, __LINE__, "SDKIGetUserPtr() failed");
        if (found != Lookup::kFound) return 0;
        // A second line for the same user is treated as a damaged file.
        if (!seen_.Mark(fields->name))
            return Fail(ERR_BAD_ACCOUNT_LINE, kSource, __LINE__, "passwd lists a user twice");
        char ids[64];
        std::snprintf(ids, sizeof ids, ":x:%u:%u:", fields->uid, kUsersGid);
        text = std::string(entry->szName) + ids + EncodedDesc(entry->szDesc) + ":" + fields->home + ":" +
               ShellOf(entry->szName) + "\n";
        return 0;
    }

    int CopyFailed(const std::string& text) override {
        VLIBErrSet(ERR_WRITE_FAILED);
        VELQSysLog(LOG_ERR, "velquser: %s(): fputs(szBuf, pfStreamOut) failed; [szBuf] == [%s]\n", "SDKIModifyPasswd",
                   text.c_str());
        return -1;
    }

    // Each added user gets the next uid from USERGetUid, gid kUsersGid and home "/".
    int NewUserLine(const VELQUSERSET& entry, std::string& text) override {
        int uid = USERGetUid();
        if (uid < 0) return Fail(0, kSource, __LINE__, "USERGetUid() failed");
        const std::string uidText = std::to_string(uid);
        // The uid is stored under the new name in the same set that the request later hands to the
        // smbpasswd step.
        if (SetUserText(existing_, entry.szName, uidText.c_str()) != 0) {
            return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "SDKIUserHashSet() failed");
        }
        text = std::string(entry.szName) + ":x:" + uidText + ":" + std::to_string(kUsersGid) + ":" +
               EncodedDesc(entry.szDesc) + ":/:" + ShellOf(entry.szName) + "\n";
        return 0;
    }

    // Each failure sets ERR_WRITE_FAILED and logs which stage of closing the temporary failed.
    int Finished(file::Rewrite::Finished how) override {
        switch (how) {
            case file::Rewrite::Finished::kDone:
                return 1;
            case file::Rewrite::Finished::kFlushFailed:
                VLIBErrSet(ERR_WRITE_FAILED);
                VELQSysLog(LOG_ERR, "velquser: SDKISetReWriteMstPasswd(): fflush(pfStreamOut) failed!\n");
                return -1;
            case file::Rewrite::Finished::kSyncFailed:
                VLIBErrSet(ERR_WRITE_FAILED);
                VELQSysLog(LOG_ERR, "velquser: SDKISetReWriteMstPasswd(): fsync(fileno(pfStreamOut)) failed!\n");
                return -1;
            case file::Rewrite::Finished::kCloseFailed:
                VLIBErrSet(ERR_WRITE_FAILED);
                VELQSysLog(LOG_ERR, "velquser: SDKISetReWriteMstPasswd(): VELQFClose(pfStreamOut) failed!\n");
                return -1;
        }
        // Reached only for a value outside the four named cases.
        return 1;
    }

    PVLIB_SZHASH modify_;
    PVLIB_SZHASH* existing_;
};

}  // namespace

int SDKISetReWriteMstPasswd(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZHASH* existing) {
    return PasswdRewrite(modify, existing).Run(add);
}

}  // namespace velq::account::userset
