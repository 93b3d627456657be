// The check of a user request as a whole, before anything is written: the
// names, the users that must or must not exist, a rename onto a user being
// created, and the user limit.
#include <cstring>

#include "lib/c_boundary.hpp"
#include "lib/fail.hpp"
#include "sdk/account_files.hpp"
#include "sdk/user_sets.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/errors.h"
#include "velq/syslog.h"
#include "velq/unicode.h"
#include "velq/user_set.h"

namespace velq::account::userset {
namespace {

// A null text counts as having no line break.
bool HasLineBreak(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

// Sets the error code and returns the given refusal value instead of -1.
int Refused(unsigned int code, int result) {
    VLIBErrSet(code);
    return result;
}

}  // namespace

// Allocates the six sets at kSetSize each, stopping at the first that fails.
bool RequestSets::Allocate() {
    for (HashOwner* set : {&existing, &modify, &add, &renames, &changedHash, &newNames}) {
        if (!set->Allocate(kSetSize)) return false;
    }
    return true;
}

// Finds renames whose new name is also being created: for each key of modify, it looks up the
// entry's new name in add and pushes that modify key into *failed, which is emptied first. Returns
// 1 when any were found, 0 when none were, and -1 on a bad argument or a failed enumeration,
// lookup or push. For example, renaming "ann" to "bob" while creating "bob" pushes the key of
// "ann".
int SDKICheckCrossDupName(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZLIST* failed) {
    if (modify == nullptr || add == nullptr || failed == nullptr || *failed == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    VLIBSzListRemoveAll(*failed);
    std::optional<std::vector<std::string>> keys = Keys(modify);
    if (!keys) {
        VELQSysLog(LOG_ERR, "%s(%d): VLIBSzHashEnumKey() failed", kSource, __LINE__);
        return -1;
    }
    for (const std::string& key : *keys) {
        const VELQUSERSET* entry = nullptr;
        if (GetUserPtrByKey(modify, key.c_str(), &entry) != Lookup::kFound) {
            VELQSysLog(LOG_ERR, "%s(%d): internal error: mismatch in hash and list", kSource, __LINE__);
            return -1;
        }
        const VELQUSERSET* created = nullptr;
        Lookup found = GetUserPtr(add, entry->szName, &created);
        if (found == Lookup::kFailed) {
            VELQSysLog(LOG_ERR, "%s(%d): SDKIGetUserPtr() failed", kSource, __LINE__);
            return -1;
        }
        if (found == Lookup::kFound && VLIBSzListPush(failed, key.c_str()) < 0) {
            VELQSysLog(LOG_ERR, "%s(%d): allocate memory failed", kSource, __LINE__);
            return -1;
        }
    }
    return (*failed)->nItem > 0 ? 1 : 0;
}

// An entry with an old name goes into modify under that old name, with renames mapping old to new;
// an entry without one goes into add. Bad names, taken names and missing old names are gathered
// and refused after the loop, while a null password or a line break in the description or mail
// fails the whole request at once.
int CheckRequest(const VELQUSERSET* entries, int count, PVLIB_SZLIST* failed, RequestSets& sets) {
    bool badName = false;
    bool exists = false;
    bool missing = false;
    int accepted = 0;
    // A name is pushed only while neither of the other two kinds of refusal has been seen, but its
    // own flag is always set.
    auto refuse = [&](bool& flag, bool other1, bool other2, const char* name) {
        if (!other1 && !other2) VLIBSzListPush(failed, name);
        flag = true;
    };
    for (int i = 0; i < count; ++i) {
        const VELQUSERSET& entry = entries[i];
        // Entries without a name are skipped and count for nothing.
        if (!Given(entry.szName)) continue;
        if (!IsUserName(entry.szName)) {
            VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): Bad parameter; [i] = [%d], type = [%d], szName = [%s]", i,
                       entry.iType, entry.szName);
            refuse(badName, exists, missing, entry.szName);
            continue;
        }
        // A password is needed to write the user's lines; a line break in a
        // text stored in a line file would start a line of its own.
        if (entry.szPasswd == nullptr || HasLineBreak(entry.szDesc) || HasLineBreak(entry.szMail)) {
            VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): Bad parameter; [i] = [%d], type = [%d], szName = [%s]", i,
                       entry.iType, entry.szName);
            VLIBErrSet(ERR_BAD_PARAMETERS);
            return -1;
        }
        const bool renaming = Given(entry.szOldName);
        bool sameName = false;
        if (renaming) {
            int compared = VLIBUnicodeUTF8StrCaseCmp(entry.szOldName, entry.szName);
            if (compared == -2) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): VLIBUnicodeUTF8StrCaseCmp() returned -2; szName = [%s]\n",
                           entry.szName);
                return -1;
            }
            // An old name equal to the new one except for case, such as "Ann" to "ann", skips the
            // existence check below, since the only user with that name is the one being changed.
            sameName = compared == 0;
        }
        if (!sameName) {
            const char* uid = nullptr;
            Lookup found = GetUserText(sets.existing.Get(), entry.szName, &uid);
            if (found == Lookup::kFailed) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKICheckUserExist() returned -1; [user name] = [%s]",
                           entry.szName);
                VLIBErrSet(ERR_INVALID_USER);
                return -1;
            }
            if (found == Lookup::kFound) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): user [%s] exists", entry.szName);
                refuse(exists, badName, missing, entry.szName);
                continue;
            }
        }
        // A modification needs its old name to exist; the refusal lists the new name.
        if (renaming) {
            const char* uid = nullptr;
            if (GetUserText(sets.existing.Get(), entry.szOldName, &uid) != Lookup::kFound) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): user [%s] does not exist", entry.szOldName);
                refuse(missing, badName, exists, entry.szName);
                continue;
            }
        }
        // Two modifications that end with the same name would make two lines
        // of one user (creations meet in the add set).
        if (renaming && SetUserPtr(sets.newNames.Address(), entry.szName, &entry) != 0) {
            VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKISetUserPtr() failed; [user name] = [%s]\n", entry.szName);
            return -1;
        }
        if (renaming) {
            if (SetUserPtr(sets.modify.Address(), entry.szOldName, &entry) != 0) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKISetUserPtr() failed; [user name] = [%s]\n",
                           entry.szOldName);
                return -1;
            }
            if (SetUserText(sets.renames.Address(), entry.szOldName, entry.szName) != 0) {
                return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "SDKIUserHashSet() failed");
            }
            ++sets.modifications;
        } else {
            if (SetUserPtr(sets.add.Address(), entry.szName, &entry) != 0) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKISetUserPtr() failed; [user name] = [%s]\n",
                           entry.szName);
                return -1;
            }
            ++sets.creations;
        }
        ++accepted;
    }
    // Refusals are reported only when at least one entry was accepted; with none accepted, -1 is
    // returned whatever was refused.
    if (accepted == 0) {
        VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): no one is allowed to set");
        return -1;
    }
    // Only one refusal is returned, in this order of precedence: bad name, existing user, missing
    // user.
    if (badName) return Refused(ERR_INVALID_USER, USERSET_BAD_NAME);
    if (exists) return Refused(ERR_USER_EXISTS, USERSET_USER_EXISTS);
    if (missing) return Refused(ERR_NO_SUCH_USER, USERSET_NO_SUCH_USER);
    // The cross check runs only when the request both modifies and creates users.
    if (sets.modifications > 0 && sets.creations > 0) {
        // Qualified: the C entry point of the same name is found through the arguments.
        int cross = userset::SDKICheckCrossDupName(sets.modify.Get(), sets.add.Get(), failed);
        if (cross < 0) return Fail(0, kSource, __LINE__, "SDKICheckCrossDupName() failed");
        if (cross == 1) return Refused(ERR_NAME_CONFLICT, USERSET_NAME_CONFLICT);
    }
    int allowed = SDKIGetUserLimit();
    if (allowed < 0) {
        VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKIGetUserLimit() returned < 0");
        return -1;
    }
    // Only creations count against the limit: with an allowed count of 2, three new users are
    // refused with USERSET_USER_LIMIT, while renames never are.
    if (allowed < sets.creations) {
        VELQSysLog(LOG_ERR, "velquser: VELQUserSet():  numNew > numAllowedNewUsers");
        return Refused(ERR_USER_LIMIT, USERSET_USER_LIMIT);
    }
    return 0;
}

}  // namespace velq::account::userset

using velq::CatchOutOfMemory;
namespace account = velq::account::userset;

extern "C" int SDKICheckCrossDupName(PVLIB_SZHASH pshModify, PVLIB_SZHASH pshAdd, PVLIB_SZLIST* ppFailed) {
    return CatchOutOfMemory(-1, [&] { return account::SDKICheckCrossDupName(pshModify, pshAdd, ppFailed); });
}
