// The shadow rewrite of a user request: new hashes for changed passwords
// (recorded for the Windows password file), the new names, and new users,
// into the temporary.
#include <ctime>

#include "lib/fail.hpp"
#include "sdk/account_files.hpp"
#include "sdk/user_sets.hpp"
#include "sdk/velquser/account_rewrite.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/password.h"

namespace velq::account::userset {
namespace {

// Whole days since the Unix epoch, the unit of shadow's last-change field.
long Today() { return static_cast<long>(std::time(nullptr) / 86400); }

// Strips every trailing "\n" and "\r", so the last field carries no line end.
std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

class ShadowRewrite : public AccountRewrite {
public:
    // The hashes are nobody else's to read: the temporary takes the live
    // file's mode and owner before anything is written into it.
    ShadowRewrite(PVLIB_SZHASH modify, PVLIB_SZHASH* changedHash)
        : AccountRewrite({.live = SZF_SHADOW,
                          .temporary = SZF_SHADOW_TMP,
                          .openFailed = "open " SZF_SHADOW " failed",
                          .createFailed = "open " SZF_SHADOW_TMP " failed",
                          .readFailed = "read " SZF_SHADOW " failed",
                          .missingEntry = "SDKIGetUserPtr failed",
                          .point = "write-shadow"}),
          modify_(modify),
          changedHash_(changedHash) {}

private:
    // Rewrites a shadow line of a user in the modify set. The last change becomes today even when
    // the password is unchanged, fields 3 to 6 are kept, the expiry comes from the entry and field
    // 8 is kept.
    int UserLine(std::string_view bytes, const char*, std::string& text) override {
        std::string_view line = WithoutLineEnd(bytes);
        std::string name(line.substr(0, line.find(':')));
        const VELQUSERSET* entry = nullptr;
        // A name that cannot be a key is nobody's line of this request.
        Lookup found =
            name.find('\0') != std::string::npos ? Lookup::kAbsent : GetUserPtr(modify_, name.c_str(), &entry);
        if (found != Lookup::kFound) return 0;
        std::vector<std::string_view> fields = SplitFields(line, ':');
        // Nine colon fields are required, and a user may appear only once.
        if (fields.size() != 9 || !seen_.Mark(name)) {
            return Fail(ERR_BAD_ACCOUNT_LINE, kSource, __LINE__, "shadow file corrupted");
        }
        std::string hash(fields[1]);
        // A requested password equal to the stored field is taken as that hash already. It is kept
        // and recorded nowhere.
        if (hash != entry->szPasswd) {
            // A stored value that is no MD5-crypt hash ("*", "!") lends no
            // salt: a fresh one is taken.
            const char* salt = IsPasswdMD5Encrypt(hash.c_str()) == 1 ? hash.c_str() : "";
            const char* crypted = SDKIPasswdCrypt(entry->szPasswd, salt);
            if (crypted == nullptr) return Fail(0, kSource, __LINE__, "SDKIPasswdCrypt failed");
            hash = crypted;
            // The new hash is stored under the new name. The smbpasswd step and the web
            // administrator's password step read it from this set.
            if (SetUserText(changedHash_, entry->szName, hash.c_str()) != 0) {
                return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "SDKIGetUserPtr failed");
            }
        }
        text = std::string(entry->szName) + ":" + hash + ":" + std::to_string(today_);
        for (size_t i = 3; i <= 6; ++i) text += ":" + std::string(fields[i]);
        // An iExpire of zero or less leaves the expiry field empty.
        text += entry->iExpire > 0 ? ":" + std::to_string(entry->iExpire) : std::string(":");
        text += ":" + std::string(fields[8]) + "\n";
        return 0;
    }

    int CopyFailed(const std::string&) override {
        return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "writing shadow failed");
    }

    // Duplicates were refused line by line, so an equal count means every user to modify appeared
    // exactly once. A user missing from shadow fails the rewrite.
    int AfterLines() override {
        if (seen_.Count() != modify_->nKey)
            return Fail(ERR_BAD_ACCOUNT_LINE, kSource, __LINE__, "shadow file corrupted");
        return 0;
    }

    // An added user gets a fresh salt and the defaults min 0, max 99999 and warn 7. With iExpire 0
    // the line is "ann:<hash>:<today>:0:99999:7:::\n".
    int NewUserLine(const VELQUSERSET& entry, std::string& text) override {
        const char* crypted = SDKIPasswdCrypt(entry.szPasswd, "");
        if (crypted == nullptr) return Fail(0, kSource, __LINE__, "SDKIPasswdCrypt failed");
        text = std::string(entry.szName) + ":" + crypted + ":" + std::to_string(today_) +
               ":0:99999:7::" + (entry.iExpire > 0 ? std::to_string(entry.iExpire) : std::string()) + ":\n";
        return 0;
    }

    int Finished(file::Rewrite::Finished how) override {
        switch (how) {
            case file::Rewrite::Finished::kDone:
                return 1;
            case file::Rewrite::Finished::kFlushFailed:
                return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "fflush fail");
            case file::Rewrite::Finished::kSyncFailed:
                return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "fsync fail");
            case file::Rewrite::Finished::kCloseFailed:
                return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "VELQFClose fail");
        }
        // Reached only for a value outside the four named cases.
        return -1;
    }

    // Computed once at construction, so every line of one rewrite carries the same day.
    const long today_ = Today();
    PVLIB_SZHASH modify_;
    PVLIB_SZHASH* changedHash_;
};

}  // namespace

// On return, changedHash holds the new hash of each user whose password this rewrite changed.
int SDKISetReWriteShadow(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZHASH* changedHash) {
    return ShadowRewrite(modify, changedHash).Run(add);
}

}  // namespace velq::account::userset
