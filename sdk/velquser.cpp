// Password hashes and the Windows password file's share of a user request.
#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "base/malloc_owner.hpp"
#include "lib/c_boundary.hpp"
#include "lib/container_owner.hpp"
#include "lib/fail.hpp"
#include "lib/rewrite.hpp"
#include "sdk/password_hash.hpp"
#include "sdk/smbpasswd_line.hpp"
#include "sdk/user_sets.hpp"
#include "velq/errors.h"
#include "velq/password.h"
#include "velq/syslog.h"

namespace velq::account {
namespace {

// Prefix of the log messages and Fail reports from this file.
constexpr const char* kSource = "sdk/velquser";
// Starting size handed to ListOwner for the list of keys that AddUsers enumerates from the add
// set.
constexpr int kKeyListSize = 1024;
// Room for a 16-byte hash written as 32 hex characters, plus the NUL; the Hashes fields, which
// Compute fills through LmEncrypt and NtEncrypt, are this size.
constexpr size_t kHexSize = 33;

// A field of the file must not carry its separators.
bool FitsField(const char* text) { return text != nullptr && std::strpbrk(text, ":\n") == nullptr; }

// Builds the last-change field: "LCT-" followed by the time cut to its low 32 bits as eight
// upper-case hex digits. For example, 1700000000 gives "LCT-6553F100"; those 12 characters and the
// NUL fit the 16-byte buffer.
std::string LastChange(time_t now) {
    char text[16];
    std::snprintf(text, sizeof text, "LCT-%08X", static_cast<unsigned int>(now));
    return text;
}

struct Hashes {
    char lm[kHexSize];
    char nt[kHexSize];
};

}  // namespace

// Returns 1 when password::IsMd5Crypt accepts the text and 0 otherwise; a null text is logged and
// also gives 0, with no error code set.
int IsMd5Encrypted(const char* text) {
    if (text == nullptr) {
        VELQSysLog(LOG_ERR, "%s %s(%d): bad parameter", kSource, "IsPasswdMD5Encrypt", __LINE__);
        return 0;
    }
    return password::IsMd5Crypt(text) ? 1 : 0;
}

// Hashes plain with crypt under a setting that password::CryptSetting derives from saltSource.
// Every failure returns nullptr: a null argument sets ERR_BAD_PARAMETERS, and a setting that
// cannot be made or a result that is not an MD5-crypt hash sets ERR_SYSTEM_FAILURE.
char* PasswdCrypt(const char* plain, const char* saltSource) {
    if (plain == nullptr || saltSource == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        VELQSysLog(LOG_ERR, "%s(%d): parameter error", kSource, __LINE__);
        return nullptr;
    }
    std::optional<std::string> setting = password::CryptSetting(saltSource);
    if (!setting) {
        VLIBErrSet(ERR_SYSTEM_FAILURE);
        VELQSysLog(LOG_ERR, "%s(%d): no random salt", kSource, __LINE__);
        return nullptr;
    }
    char* hash = ::crypt(plain, setting->c_str());
    // crypt refuses a setting it cannot use with a text starting with '*',
    // and a stored hash with text before its "$1$" would choose another
    // method: only an MD5-crypt hash is one.
    if (hash == nullptr || std::strncmp(hash, "$1$", 3) != 0) {
        VLIBErrSet(ERR_SYSTEM_FAILURE);
        VELQSysLog(LOG_ERR, "%s(%d): crypt failed", kSource, __LINE__);
        return nullptr;
    }
    // The text lives in crypt's static buffer, so the caller must copy it before the next crypt
    // call and must not free it.
    return hash;
}

// Writes the raw 16-byte LM hash into out. The size is checked before the pointers, so a buffer
// smaller than 16 reports ERR_BUF_TOO_SMALL even when an argument is null.
int LmHash(const char* plain, unsigned char* out, int size) {
    if (size < 16) {
        VLIBErrSet(ERR_BUF_TOO_SMALL);
        return -1;
    }
    if (plain == nullptr || out == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::optional<password::Hash16> hash = password::LmHash(plain);
    // password::LmHash gives no hash for some plain texts; -1 is then returned with no error code
    // set here.
    if (!hash) return -1;
    std::memcpy(out, hash->data(), hash->size());
    return 0;
}

// Same contract as LmHash, but the pointers are checked before the size, and every plain text has
// an NT hash, so only the argument checks can fail.
int NtHash(const char* plain, unsigned char* out, int size) {
    if (plain == nullptr || out == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (size < 16) {
        VLIBErrSet(ERR_BUF_TOO_SMALL);
        return -1;
    }
    password::Hash16 hash = password::NtHash(plain);
    std::memcpy(out, hash.data(), hash.size());
    return 0;
}

// Writes the LM field as text with its NUL into out, which must have room for it; Compute passes a
// kHexSize field.
int LmEncrypt(const char* plain, char* out) {
    if (plain == nullptr || out == nullptr) {
        VELQSysLog(LOG_ERR, "velquser: SDKIAPPLEPwdEncrypt(): Bad arguments: [szPlain] == [%p], [szLMPasswd] == [%p]\n",
                   static_cast<const void*>(plain), static_cast<void*>(out));
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Without an LM hash the field that disables LM logins, never a hash of
    // something else.
    std::optional<password::Hash16> hash = password::LmHash(plain);
    std::string hex = hash ? password::Hex(*hash) : std::string(SZ_SMBPASSWD_NO_LM);
    std::memcpy(out, hex.c_str(), hex.size() + 1);
    return 0;
}

// Writes the NT hash as hex text with its NUL. There is no fallback field here, since
// password::NtHash always yields a hash.
int NtEncrypt(const char* plain, char* out) {
    if (plain == nullptr || out == nullptr) {
        VELQSysLog(LOG_ERR, "velquser: SDKIAPPLEPwdEncrypt(): Bad arguments: [szPlain] == [%p], [szNTPasswd] == [%p]\n",
                   static_cast<const void*>(plain), static_cast<void*>(out));
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string hex = password::Hex(password::NtHash(plain));
    std::memcpy(out, hex.c_str(), hex.size() + 1);
    return 0;
}

namespace {

// One rewrite of the Windows password file into its temporary. The
// temporary is removed on every failure; on success the caller renames it
// together with the other files of the request.
class SmbpasswdRewrite {
public:
    // Only stores the sets and stamps the time once, so every record this rewrite touches gets the
    // same last-change field; no file is opened until Run.
    SmbpasswdRewrite(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZHASH changedHash, PVLIB_SZHASH existing)
        : modify_(modify),
          add_(add),
          changedHash_(changedHash),
          existing_(existing),
          lastChange_(LastChange(std::time(nullptr))) {}

    // Returns 1 when something written differs from what was read, 0 when the copy is identical,
    // and Fail's result on any failure.
    int Run() {
        platform::File input = file::OpenExisting(SZF_SMBPASSWD);
        // The input is opened first; if that fails, the temporary is never created.
        if (!input || !output_.Create()) return Fail(ERR_OPEN_FAILED, kSource, __LINE__, "open files failed");
        file::LineBuffer buffer(file::kLineGrowth);
        if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
        file::LineSource source(input.Get(), buffer);
        // With nothing to modify, every line is copied as read and CarryLine is never called.
        const bool modifying = modify_->nKey > 0;
        file::ReadResult read;
        while ((read = source.Next()) == file::ReadResult::kLine) {
            std::string_view bytes = source.Bytes();
            if (!modifying || password::IsSmbpasswdPassThrough(bytes)) {
                if (!output_.Write(bytes)) return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "write file failed");
                continue;
            }
            if (CarryLine(bytes) < 0) return -1;
        }
        // kNoMemory is reported as ERR_OUT_OF_MEMORY; any other result but kEnd is a read failure.
        if (read == file::ReadResult::kNoMemory)
            return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
        if (read != file::ReadResult::kEnd) return Fail(ERR_READ_FAILED, kSource, __LINE__, "read smbpasswd failed");
        // New users are appended only after every existing line has been copied.
        if (AddUsers() < 0) return -1;
        switch (output_.Finish()) {
            case file::Rewrite::Finished::kDone:
                break;
            case file::Rewrite::Finished::kFlushFailed:
                return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "fflush fail");
            case file::Rewrite::Finished::kSyncFailed:
                return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "fsync fail");
            case file::Rewrite::Finished::kCloseFailed:
                return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "VELQFClose fail");
        }
        return changed_ ? 1 : 0;
    }

private:
    // A record line: copied, or rebuilt for a user being modified.
    int CarryLine(std::string_view bytes) {
        // A line that does not split into the smbpasswd fields stops the whole rewrite with
        // ERR_BAD_ACCOUNT_LINE.
        std::optional<password::SmbpasswdLine> fields = password::SplitSmbpasswdLine(bytes);
        if (!fields) return Fail(ERR_BAD_ACCOUNT_LINE, kSource, __LINE__, "smbpasswd format error");
        // modify_ is keyed by the name as it stands in the file, which is a rename's old name; the
        // lookup needs this NUL-terminated copy.
        std::string name(fields->name);
        const VELQUSERSET* entry = nullptr;
        Lookup found = GetUserPtr(modify_, name.c_str(), &entry);
        if (found == Lookup::kFailed) return Fail(0, kSource, __LINE__, "SDKIGetUserPtr() failed");
        if (found == Lookup::kAbsent) {
            return output_.Write(bytes) ? 0 : Fail(ERR_WRITE_FAILED, kSource, __LINE__, "write file failed");
        }
        // The name about to be written must be non-empty and free of ':' and '\n', or it would
        // break the line's fields.
        if (!FitsField(entry->szName) || *entry->szName == '\0') {
            return Fail(ERR_BAD_PARAMETERS, kSource, __LINE__, "parameter error");
        }
        const char* newHash = nullptr;
        // changedHash_ is keyed by the new name. Being found there means the password changes, so
        // both hashes and the flags are rebuilt.
        Lookup changed = GetUserText(changedHash_, entry->szName, &newHash);
        if (changed == Lookup::kFailed) return Fail(0, kSource, __LINE__, "SDKIGetUserPtr() failed");
        Hashes hashes;
        // Starting from the parsed fields keeps the uid, hashes and flags unless they are replaced
        // below.
        password::SmbpasswdLine line = *fields;
        line.name = entry->szName;
        if (changed == Lookup::kFound) {
            if (!Compute(entry->szPasswd, &hashes)) return -1;
            line.lm = hashes.lm;
            line.nt = hashes.nt;
            line.flags = SZ_SMBPASSWD_FLAGS;
        }
        // For example, renaming "ann" to "bob" without a password change keeps the hashes but
        // writes lastChange_.
        if (changed == Lookup::kFound || line.name != fields->name) line.lastChange = lastChange_;
        std::string text = password::FormatSmbpasswdLine(line);
        if (!output_.Write(text)) return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "write smbpasswd failed");
        // A rebuilt line equal to the one read, such as one that changes neither the name nor the
        // password, does not count as a change.
        changed_ = changed_ || text != bytes;
        return 0;
    }

    // Appends one record per key of add_, each with the uid stored for that user in existing_ and
    // freshly computed hashes.
    int AddUsers() {
        // With nothing to add there is no StartLine call, so the file ends exactly as it was
        // copied.
        if (add_->nKey == 0) return 0;
        ListOwner keys(kKeyListSize);
        if (!keys) return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
        if (VLIBSzHashEnumKey(add_, keys.Address()) < 0) {
            return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
        }
        if (!output_.StartLine()) return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "write smbpasswd failed");
        for (int i = 0; i < keys->nItem; ++i) {
            const VELQUSERSET* entry = nullptr;
            if (GetUserPtrByKey(add_, keys->pszItem[i], &entry) != Lookup::kFound) {
                return Fail(0, kSource, __LINE__, "internal error: mismatch in hash and list");
            }
            if (!FitsField(entry->szName) || *entry->szName == '\0') {
                return Fail(ERR_BAD_PARAMETERS, kSource, __LINE__, "parameter error");
            }
            const char* uid = nullptr;
            // An added user must already have a uid text under its name in existing_, and it must
            // fit a field; otherwise ERR_KEY_NOT_FOUND stops the rewrite.
            if (GetUserText(existing_, entry->szName, &uid) != Lookup::kFound || !FitsField(uid)) {
                return Fail(ERR_KEY_NOT_FOUND, kSource, __LINE__, "internal error: mismatch in smbpasswd uid");
            }
            Hashes hashes;
            if (!Compute(entry->szPasswd, &hashes)) return -1;
            std::string text = password::FormatSmbpasswdLine(
                {entry->szName, uid, hashes.lm, hashes.nt, SZ_SMBPASSWD_FLAGS, lastChange_});
            if (!output_.Write(text)) return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "write smbpasswd failed");
            changed_ = true;
        }
        return 0;
    }

    // A null password fails with ERR_BAD_PARAMETERS. NtEncrypt runs only after LmEncrypt has
    // succeeded.
    static bool Compute(const char* plain, Hashes* hashes) {
        if (plain == nullptr) {
            Fail(ERR_BAD_PARAMETERS, kSource, __LINE__, "parameter error");
            return false;
        }
        return LmEncrypt(plain, hashes->lm) == 0 && NtEncrypt(plain, hashes->nt) == 0;
    }

    // Users being modified, keyed by the name in the file.
    PVLIB_SZHASH modify_;
    PVLIB_SZHASH add_;
    PVLIB_SZHASH changedHash_;
    // Uid text of each user, keyed by name.
    PVLIB_SZHASH existing_;
    const std::string lastChange_;
    // The temporary is removed on failure; Run never renames it.
    file::Rewrite output_{SZF_SMBPASSWD, SZF_SMBPASSWD_TMP, file::Rewrite::OnFailure::kRemoveTemporary};
    // Set once a written line differs from its input or a user is appended.
    bool changed_ = false;
};

}  // namespace

// Any null set is refused with ERR_BAD_PARAMETERS before a file is touched.
int ReWriteSmbPasswd(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZHASH changedHash, PVLIB_SZHASH existing) {
    if (modify == nullptr || add == nullptr || changedHash == nullptr || existing == nullptr) {
        return Fail(ERR_BAD_PARAMETERS, kSource, __LINE__, "parameter error");
    }
    return SmbpasswdRewrite(modify, add, changedHash, existing).Run();
}

}  // namespace velq::account

using velq::CatchOutOfMemory;
namespace account = velq::account;

// Each C entry point runs its C++ counterpart through CatchOutOfMemory. Its first argument is the
// value the C caller gets if the call is stopped there: 0 here, nullptr for the crypt text, and -1
// for the rest.
extern "C" int IsPasswdMD5Encrypt(const char* szText) {
    return CatchOutOfMemory(0, [&] { return account::IsMd5Encrypted(szText); });
}

extern "C" char* SDKIPasswdCrypt(const char* szPlain, const char* szSalt) {
    return CatchOutOfMemory<char*>(nullptr, [&] { return account::PasswdCrypt(szPlain, szSalt); });
}

extern "C" int SDKILMPwdEncrypt(const char* szPlain, char* szLMPasswd) {
    return CatchOutOfMemory(-1, [&] { return account::LmEncrypt(szPlain, szLMPasswd); });
}

extern "C" int SDKINTPwdEncrypt(const char* szPlain, char* szNTPasswd) {
    return CatchOutOfMemory(-1, [&] { return account::NtEncrypt(szPlain, szNTPasswd); });
}

extern "C" int VELQPwdLMHash(const char* szPlain, unsigned char* pHash, int cbHash) {
    return CatchOutOfMemory(-1, [&] { return account::LmHash(szPlain, pHash, cbHash); });
}

extern "C" int VELQPwdNTHash(const char* szPlain, unsigned char* pHash, int cbHash) {
    return CatchOutOfMemory(-1, [&] { return account::NtHash(szPlain, pHash, cbHash); });
}

extern "C" int SDKISetReWriteSmbPasswd(PVLIB_SZHASH pshModify, PVLIB_SZHASH pshAdd, PVLIB_SZHASH pshChangedHash,
                                       PVLIB_SZHASH pshExisting) {
    return CatchOutOfMemory(-1,
                            [&] { return account::ReWriteSmbPasswd(pshModify, pshAdd, pshChangedHash, pshExisting); });
}
