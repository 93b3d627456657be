// Creating, modifying and renaming local users, several in one request. The
// request is checked as a whole first; passwd, shadow and the Windows
// password file are rewritten into temporaries, the files that list users
// follow, and the temporaries are renamed over the live files last.
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/malloc_owner.hpp"
#include "base/text.hpp"
#include "lib/c_boundary.hpp"
#include "lib/rewrite.hpp"
#include "platform/accounts.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/root.hpp"
#include "sdk/account_files.hpp"
#include "sdk/netbkp_restart.hpp"
#include "sdk/step_points.hpp"
#include "sdk/user_commit.hpp"
#include "sdk/user_sets.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/netbkp.h"
#include "velq/password.h"
#include "velq/proc.h"
#include "velq/syslog.h"
#include "velq/unicode.h"
#include "velq/user_set.h"

namespace velq::account::userset {

// Test hook. When VELQ_SIM_USERSET_KILL names this point and platform::Root() is non-empty, the
// process kills itself with SIGKILL here, leaving whatever temporaries the request has written so
// far. Otherwise it returns at once.
void StepReached(const char* point) {
    const char* wanted = std::getenv("VELQ_SIM_USERSET_KILL");
    if (wanted == nullptr || std::strcmp(wanted, point) != 0 || platform::Root().empty()) return;
    ::raise(SIGKILL);
}

// Test hook. When VELQ_SIM_USERSET_FAIL names this point and platform::Root() is non-empty, it
// returns true with errno set to EIO, and the caller treats the step as failed. Otherwise it
// returns false and leaves errno alone.
bool StepFails(const char* point) {
    const char* wanted = std::getenv("VELQ_SIM_USERSET_FAIL");
    if (wanted == nullptr || std::strcmp(wanted, point) != 0 || platform::Root().empty()) return false;
    errno = EIO;
    return true;
}

namespace {

// kSource prefixes the log lines of Fail; kSetSize and kListSize are the starting capacities
// passed to the hash and list allocators.
constexpr const char* kSource = "sdk/velquser";
constexpr int kSetSize = 1024;
constexpr int kListSize = 1024;
// kDescSize bounds a colon-encoded description, NUL included.
constexpr size_t kDescSize = 1004;
constexpr long kFirstUid = 1024;
constexpr long kLastUid = 2048;
constexpr long kUidTries = 1024;
// Every passwd line this code writes for a user of the request, modified or new, gets this gid.
constexpr uint32_t kUsersGid = 100;

// Logs the source line and message and returns -1. A code of 0 keeps the error code the failed
// callee already set.
int Fail(unsigned int code, int line, const char* what) {
    if (code != 0) VLIBErrSet(code);
    VELQSysLog(LOG_ERR, "%s(%d): %s", kSource, line, what);
    return -1;
}

// Lets a unique_ptr own a list that must be freed with VLIBSzListFree.
struct ListFree {
    void operator()(VLIB_SZLIST* list) const { VLIBSzListFree(list); }
};
using ListPtr = std::unique_ptr<VLIB_SZLIST, ListFree>;

// A set that a library call may reallocate: handed out as PVLIB_SZHASH*.
class WorkingSet {
public:
    // Must succeed before Address or Get is used; Run allocates all six sets before anything else.
    bool Allocate() {
        hash_ = PshVLIBSzHashAlloc(kSetSize);
        return hash_ != nullptr;
    }
    ~WorkingSet() {
        if (hash_ != nullptr) VLIBSzHashFree(hash_);
    }
    // The address is handed out because a library call may replace hash_ with a reallocated set.
    // The destructor then frees whichever set hash_ holds last.
    PVLIB_SZHASH* Address() { return &hash_; }
    PVLIB_SZHASH Get() const { return hash_; }

private:
    PVLIB_SZHASH hash_ = nullptr;
};

// The keys of a set in its enumeration order (the order every rewrite adds
// new users in).
std::optional<std::vector<std::string>> Keys(PVLIB_SZHASH set) {
    // The list is released while VLIBSzHashEnumKey may reallocate it through its address, then
    // owned again, so whichever pointer comes back is freed once.
    base::MallocPtr<VLIB_SZLIST> keys(PslVLIBSzListAlloc(kListSize));
    if (!keys) return std::nullopt;
    PVLIB_SZLIST list = keys.release();
    int count = VLIBSzHashEnumKey(set, &list);
    keys.reset(list);
    if (count < 0) return std::nullopt;
    std::vector<std::string> result;
    // The keys are copied out as strings, so the result outlives the list freed on return.
    for (int i = 0; i < keys->nItem; ++i) result.emplace_back(keys->pszItem[i]);
    return result;
}

// A null text has no line break, and a CR counts as one just like an LF.
bool HasLineBreak(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

// Strips any number of trailing CR and LF bytes, so "bob:x\r\n" becomes "bob:x".
std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Whole days since the Unix epoch, the unit of shadow's last-change field: 1,728,000,000 seconds
// gives day 20000.
long Today() { return static_cast<long>(std::time(nullptr) / 86400); }

// lstat does not follow a symbolic link, so a link counts as present even when its target is gone.
bool Exists(const char* path) {
    struct stat st {};
    return platform::Lstat(path, &st) == 0;
}

}  // namespace

// ---- passwd lines and the existing users ----

struct PasswdFields {
    std::string name;
    std::string password;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // desc keeps the field as stored in passwd, colons still encoded.
    std::string desc;
    std::string home;
    std::string shell;
};

// Splits a trimmed passwd line into its seven fields. It accepts only numeric uid and gid in
// 0..UINT32_MAX, a non-empty name, no NUL anywhere, and uid 0 for a line named root. Any other
// line is logged and gives ERR_SYSTEM_FAILURE with nullopt.
std::optional<PasswdFields> GetUserPasswd(std::string_view line) {
    std::vector<std::string_view> fields = SplitFields(line, ':');
    std::optional<int64_t> uid;
    std::optional<int64_t> gid;
    if (fields.size() == 7) {
        uid = ParseDecimal(fields[2], 0, UINT32_MAX);
        gid = ParseDecimal(fields[3], 0, UINT32_MAX);
    }
    // A NUL inside the line would cut every later use of it short.
    const bool hasNul = line.find('\0') != std::string_view::npos;
    // The root rule catches a line that names root with another uid: "root:x:5:0:..." is refused.
    if (fields.size() != 7 || !uid || !gid || hasNul || fields[0].empty() || (fields[0] == "root" && *uid != 0)) {
        std::string name(fields.empty() ? std::string_view() : fields[0].substr(0, fields[0].find('\0')));
        VELQSysLog(LOG_ERR, "velquser: SDKIGetUserPasswd(): master.passwd corrupt; [user name] = [%s]\n", name.c_str());
        VLIBErrSet(ERR_SYSTEM_FAILURE);
        return std::nullopt;
    }
    return PasswdFields{std::string(fields[0]),      std::string(fields[1]), static_cast<uint32_t>(*uid),
                        static_cast<uint32_t>(*gid), std::string(fields[4]), std::string(fields[5]),
                        std::string(fields[6])};
}

namespace {

// Only a line that is empty, starts with a line feed or starts with '#' is passed through
// unparsed; a line of spaces must still parse as a user.
bool IsSkippedLine(std::string_view bytes) { return bytes.empty() || bytes[0] == '\n' || bytes[0] == '#'; }

}  // namespace

// Empties existing, then maps every passwd user to its uid as text. It returns the user count, or
// -1 at the first bad line or I/O failure, with the set as far as it got. Run calls it once before
// Check, and ReWriteMstPasswd later adds the request's new users to the same set.
int GetPwdInfo(PVLIB_SZHASH* existing) {
    VLIBSzHashRemoveAll(*existing);
    platform::File input = file::OpenExisting(SZF_PASSWD);
    if (!input) {
        VLIBErrSet(ERR_OPEN_FAILED);
        VELQSysLog(LOG_ERR, "velquser: SDKIGetPwdInfo(): VELQFOpen(SZF_PASSWD, \"r\") failed\n");
        return -1;
    }
    file::LineBuffer buffer(file::kLineGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    file::LineSource source(input.Get(), buffer);
    int users = 0;
    file::ReadResult read;
    while ((read = source.Next()) == file::ReadResult::kLine) {
        if (IsSkippedLine(source.Bytes())) continue;
        std::string_view trimmed = base::Trim(source.Bytes());
        std::optional<PasswdFields> fields = GetUserPasswd(trimmed);
        if (!fields) {
            VELQSysLog(LOG_ERR, "velquser: SDKIGetPwdInfo(): SDKIGetUserPasswd() failed; [szBuf] = [%s]\n",
                       source.Text());
            return -1;
        }
        const std::string uid = std::to_string(fields->uid);
        // A name that UserKey rejects fails the whole read with ERR_INVALID_USER rather than being
        // skipped.
        if (!UserKey(fields->name.c_str())) {
            VLIBErrSet(ERR_INVALID_USER);
            VELQSysLog(LOG_ERR,
                       "velquser: SDKIGetPwdInfo(): VLIBUnicodeUTF8StrUpper() failed; "
                       "[usrpwdInfo.pwdUnixInfo.pw_name] = [%s]\n",
                       fields->name.c_str());
            return -1;
        }
        if (SetUserText(existing, fields->name.c_str(), uid.c_str()) != 0) {
            VELQSysLog(LOG_ERR,
                       "velquser: SDKIGetPwdInfo(): SDKIUserHashSet(pshMstPwdUids, szNameUpper, szUid) failed; "
                       "[szUid] == [%s]\n",
                       uid.c_str());
            return -1;
        }
        ++users;
    }
    if (read == file::ReadResult::kNoMemory) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    if (read != file::ReadResult::kEnd) {
        VLIBErrSet(ERR_READ_FAILED);
        return -1;
    }
    return users;
}

// ---- uids and the user limit ----

namespace {

// Uids handed out earlier in this request: not yet in the live passwd file.
std::set<long>* gUidsOfRequest = nullptr;

}  // namespace

// Starts after the stored counter and walks upward through kFirstUid..kLastUid, wrapping at the
// top. A candidate is skipped when this request already holds it or the system knows it. Each
// chosen uid is saved as the new counter, and after kUidTries candidates the call gives up with
// ERR_USER_LIMIT.
int GetUid() {
    char text[64] = {};
    long last = kFirstUid;
    if (VLIBFileGetKeyValue(SZF_CUR_UID, "UID", text, sizeof text, 0) > 0) {
        // A counter that is no uid of the range starts the search afresh.
        std::optional<int64_t> value = ParseDecimal(text, kFirstUid, kLastUid);
        if (value) last = static_cast<long>(*value);
    }
    long uid = last;
    for (long tries = 0;; ++tries) {
        if (tries >= kUidTries) {
            VELQSysLog(LOG_ERR, "(%d) Out of UID, counts=%d\n", __LINE__, static_cast<int>(tries));
            VLIBErrSet(ERR_USER_LIMIT);
            return -1;
        }
        // Counter 1500 makes 1501 the first candidate; counter 2048 wraps to 1024.
        uid = uid + 1 > kLastUid ? kFirstUid : uid + 1;
        if (gUidsOfRequest != nullptr && gUidsOfRequest->count(uid) != 0) continue;
        // A uid already known to the system is taken, so the search moves on; the first unknown
        // one ends the loop.
        if (!platform::SystemUserById(static_cast<uid_t>(uid))) break;
    }
    const std::string value = std::to_string(uid);
    // The counter is saved before the uid is returned, so the next call starts after it even if
    // this request fails later.
    if (VLIBFileSetKeyValue(SZF_CUR_UID, "UID", value.c_str(), "%s=%s\n") < 0) {
        return Fail(0, __LINE__, "write " SZF_CUR_UID " failed");
    }
    if (gUidsOfRequest != nullptr) gUidsOfRequest->insert(uid);
    return static_cast<int>(uid);
}

// VELQUserCount is called with nonzero flags, so domain users are not part of the count the limit
// is measured against.
int GetUserLimit() {
    int count = VELQUserCount(7);
    if (count < 0) return -1;
    char text[33] = {};
    int read = VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "maxaccounts", text, sizeof text, 0);
    if (read < 0) {
        // An absent key is no failure; an unreadable file or value is.
        if (VLIBErrGet() != ERR_KEY_NOT_FOUND) return -1;
        return 0;
    }
    // A key with an empty value allows no new users, the same as an absent key.
    if (read == 0 || text[0] == '\0') return 0;
    std::optional<int64_t> limit = ParseDecimal(text, INT32_MIN, INT32_MAX);
    if (!limit) {
        VLIBErrSet(ERR_KEY_UNEXPECTED);
        VELQSysLog(LOG_ERR, "%s(%d): maxaccounts is not a number: [%s]", kSource, __LINE__, text);
        return -1;
    }
    // maxaccounts=50 with 48 counted users allows 2. With 52 counted users the result is -1 with
    // ERR_USER_LIMIT.
    int64_t allowed = *limit - count;
    if (allowed < 0) {
        VLIBErrSet(ERR_USER_LIMIT);
        VELQSysLog(LOG_ERR, "%s(%d): maxaccounts [%s] is below the number of users [%d]", kSource, __LINE__, text,
                   count);
        return -1;
    }
    return static_cast<int>(allowed);
}

// Empties failed, then looks up the new name of each user in modify among the names in add. Every
// match puts the modify key, the old name's key, into failed. Returns 1 when any key was listed, 0
// when none was, and -1 on bad arguments or a failed lookup.
int CheckCrossDupName(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZLIST* failed) {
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
        // Each key came from modify's own enumeration, so a miss means the set and its key list
        // disagree.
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

// ---- the rewrites into temporaries ----

namespace {

// "/bin/sh" for the server users, whatever their case.
const char* ShellOf(const char* name) {
    // Matched without regard to ASCII case: "Admin" and "RSYNC" get /bin/sh, and every other name
    // gets /bin/csh.
    for (const char* server : {"root", "admin", "rsync"}) {
        if (::strcasecmp(name, server) == 0) return "/bin/sh";
    }
    return "/bin/csh";
}

// Returns the description colon-encoded for the colon-separated passwd line. A null description
// gives an empty field, and so does an encoding failure, which is logged without failing the
// rewrite.
std::string EncodedDesc(const char* desc) {
    if (desc == nullptr) return {};
    char encoded[kDescSize];
    if (VLIBStrEncodeColon(desc, encoded, sizeof encoded) < 0) {
        VELQSysLog(LOG_ERR, "%s(%d): VLIBStrEncodeColon() failed", kSource, __LINE__);
        return {};
    }
    return encoded;
}

// Sets ERR_WRITE_FAILED, logs the operation and the unwritten line, and returns -1.
int WriteFailed(const char* operation, const std::string& text) {
    VLIBErrSet(ERR_WRITE_FAILED);
    VELQSysLog(LOG_ERR, "velquser: %s(): fputs(szBuf, pfStreamOut) failed; [szBuf] == [%s]\n", operation, text.c_str());
    return -1;
}

// The users of the modify set met in a file: each must have exactly one
// line there, or the rewrite would leave two lines or none for one user.
class SeenUsers {
public:
    // Returns false for a name already seen in this file, compared by its UserKey, and for a name
    // UserKey rejects; both make the caller fail the rewrite.
    bool Mark(const std::string& name) {
        std::optional<std::string> key = UserKey(name.c_str());
        return key && keys_.insert(*key).second;
    }
    int Count() const { return static_cast<int>(keys_.size()); }

private:
    std::set<std::string> keys_;
};

// The step point is tested before writing, so a simulated failure leaves the line unwritten.
bool Write(file::Rewrite& out, std::string_view bytes, const char* point) {
    return !StepFails(point) && out.Write(bytes);
}

}  // namespace

// Copies passwd into its temporary line by line, replacing each line of a user in modify, then
// appends one line for each user of add. A modified user keeps its uid and home and gets the new
// name, "x", gid kUsersGid, the encoded description and the shell from ShellOf. For example, bob
// renamed robert with uid 1030 becomes "robert:x:1030:100:<desc>:/home/bob:/bin/csh". It returns 1
// with the temporary complete and leaves the live file untouched.
int ReWriteMstPasswd(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZHASH* existing) {
    platform::File input = file::OpenExisting(SZF_PASSWD);
    if (!input) return Fail(ERR_OPEN_FAILED, __LINE__, "open " SZF_PASSWD " failed");
    file::Rewrite out(SZF_PASSWD, SZF_PASSWD_TMP, file::Rewrite::OnFailure::kRemoveTemporary);
    if (!out.Create()) return Fail(ERR_OPEN_FAILED, __LINE__, "open " SZF_PASSWD_TMP " failed");
    file::LineBuffer buffer(file::kLineGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    file::LineSource source(input.Get(), buffer);
    SeenUsers seen;
    file::ReadResult read;
    while ((read = source.Next()) == file::ReadResult::kLine) {
        std::string_view bytes = source.Bytes();
        std::string text(bytes);
        // An unparsable line that is not skipped fails the rewrite with ERR_KEY_NOT_FOUND rather
        // than being copied.
        if (!IsSkippedLine(bytes)) {
            std::optional<PasswdFields> fields = GetUserPasswd(base::Trim(bytes));
            if (!fields) {
                VLIBErrSet(ERR_KEY_NOT_FOUND);
                VELQSysLog(LOG_ERR, "velquser: SDKIModifyPasswd(): SDKIGetUserPasswd() failed; [szBuf] == [%s]\n",
                           source.Text());
                return -1;
            }
            const VELQUSERSET* entry = nullptr;
            Lookup found = GetUserPtr(modify, fields->name.c_str(), &entry);
            if (found == Lookup::kFailed) return Fail(0, __LINE__, "SDKIGetUserPtr() failed");
            if (found == Lookup::kFound) {
                // A user of the request with two passwd lines would end as two lines of one name,
                // so a second line fails the rewrite.
                if (!seen.Mark(fields->name)) {
                    return Fail(ERR_BAD_ACCOUNT_LINE, __LINE__, "passwd lists a user twice");
                }
                char line[64];
                std::snprintf(line, sizeof line, ":x:%u:%u:", fields->uid, kUsersGid);
                text = std::string(entry->szName) + line + EncodedDesc(entry->szDesc) + ":" + fields->home + ":" +
                       ShellOf(entry->szName) + "\n";
            }
        }
        if (!Write(out, text, "write-passwd")) return WriteFailed("SDKIModifyPasswd", text);
    }
    if (read == file::ReadResult::kNoMemory) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    if (read != file::ReadResult::kEnd) return Fail(ERR_READ_FAILED, __LINE__, "read " SZF_PASSWD " failed");

    std::optional<std::vector<std::string>> keys = Keys(add);
    if (!keys) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    // StartLine runs once, before the first added line, and only when there is an added line.
    if (!keys->empty() && !out.StartLine()) return Fail(ERR_WRITE_FAILED, __LINE__, "writing SZF_PASSWD failed");
    for (const std::string& key : *keys) {
        const VELQUSERSET* entry = nullptr;
        if (GetUserPtrByKey(add, key.c_str(), &entry) != Lookup::kFound) {
            return Fail(0, __LINE__, "internal error: mismatch in hash and list");
        }
        // Each new user gets its uid only here, while the temporary is written; the UidsOfRequest
        // that Write holds keeps the uids of one request apart.
        int uid = GetUid();
        if (uid < 0) return Fail(0, __LINE__, "USERGetUid() failed");
        const std::string uidText = std::to_string(uid);
        // existing gains the new user's uid here, and the smbpasswd rewrite that follows receives
        // the same set.
        if (SetUserText(existing, entry->szName, uidText.c_str()) != 0) {
            return Fail(ERR_OUT_OF_MEMORY, __LINE__, "SDKIUserHashSet() failed");
        }
        // A new user's line: "carol:x:1031:100:<desc>:/:/bin/csh", with "/" as home.
        std::string text = std::string(entry->szName) + ":x:" + uidText + ":" + std::to_string(kUsersGid) + ":" +
                           EncodedDesc(entry->szDesc) + ":/:" + ShellOf(entry->szName) + "\n";
        if (!Write(out, text, "write-passwd")) return Fail(ERR_WRITE_FAILED, __LINE__, "writing SZF_PASSWD failed");
    }
    // Every failed finish sets ERR_WRITE_FAILED and returns -1.
    switch (out.Finish()) {
        case file::Rewrite::Finished::kDone:
            break;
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
    return 1;
}

// Rewrites shadow into its temporary. A modified user's line gets the new name, possibly a new
// hash, today as last change, fields 3 to 6 as they were, the request's expiry and field 8; every
// other line is copied unchanged. New users are appended with a hash made from a fresh salt. Every
// user in modify must have exactly one nine-field line, or the rewrite fails with
// ERR_BAD_ACCOUNT_LINE.
int ReWriteShadow(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZHASH* changedHash) {
    const long today = Today();
    platform::File input = file::OpenExisting(SZF_SHADOW);
    if (!input) return Fail(ERR_OPEN_FAILED, __LINE__, "open " SZF_SHADOW " failed");
    // The hashes are nobody else's to read: the temporary takes the live
    // file's mode and owner before anything is written into it.
    file::Rewrite out(SZF_SHADOW, SZF_SHADOW_TMP, file::Rewrite::OnFailure::kRemoveTemporary);
    if (!out.Create()) return Fail(ERR_OPEN_FAILED, __LINE__, "open " SZF_SHADOW_TMP " failed");
    file::LineBuffer buffer(file::kLineGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    file::LineSource source(input.Get(), buffer);
    SeenUsers seen;
    file::ReadResult read;
    while ((read = source.Next()) == file::ReadResult::kLine) {
        std::string_view bytes = source.Bytes();
        std::string text(bytes);
        if (!IsSkippedLine(bytes)) {
            std::string_view line = WithoutLineEnd(bytes);
            // The name is everything before the first colon, or the whole line when there is no
            // colon.
            std::string name(line.substr(0, line.find(':')));
            const VELQUSERSET* entry = nullptr;
            // A name that cannot be a key is nobody's line of this request.
            Lookup found =
                name.find('\0') != std::string::npos ? Lookup::kAbsent : GetUserPtr(modify, name.c_str(), &entry);
            if (found == Lookup::kFound) {
                std::vector<std::string_view> fields = SplitFields(line, ':');
                if (fields.size() != 9 || !seen.Mark(name)) {
                    return Fail(ERR_BAD_ACCOUNT_LINE, __LINE__, "shadow file corrupted");
                }
                std::string hash(fields[1]);
                // When szPasswd equals the stored field, the stored hash is kept. Otherwise
                // szPasswd goes through SDKIPasswdCrypt, and the result is recorded under the new
                // name in changedHash, which the smbpasswd step and ChangedHash read.
                if (hash != entry->szPasswd) {
                    // A stored value that is no MD5-crypt hash ("*", "!") lends
                    // no salt: a fresh one is taken.
                    const char* salt = IsPasswdMD5Encrypt(hash.c_str()) == 1 ? hash.c_str() : "";
                    const char* crypted = SDKIPasswdCrypt(entry->szPasswd, salt);
                    if (crypted == nullptr) return Fail(0, __LINE__, "SDKIPasswdCrypt failed");
                    hash = crypted;
                    if (SetUserText(changedHash, entry->szName, hash.c_str()) != 0) {
                        return Fail(ERR_OUT_OF_MEMORY, __LINE__, "SDKIGetUserPtr failed");
                    }
                }
                text = std::string(entry->szName) + ":" + hash + ":" + std::to_string(today);
                for (size_t i = 3; i <= 6; ++i) text += ":" + std::string(fields[i]);
                // An expiry of 0 or below leaves field 7 empty; iExpire 20100 writes ":20100".
                text += entry->iExpire > 0 ? ":" + std::to_string(entry->iExpire) : std::string(":");
                text += ":" + std::string(fields[8]) + "\n";
            }
        }
        if (!Write(out, text, "write-shadow")) return Fail(ERR_WRITE_FAILED, __LINE__, "writing shadow failed");
    }
    if (read == file::ReadResult::kNoMemory) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    if (read != file::ReadResult::kEnd) return Fail(ERR_READ_FAILED, __LINE__, "read " SZF_SHADOW " failed");
    // Compared with modify's key count, so a modified user with no shadow line fails here even
    // when every line seen was valid.
    if (seen.Count() != modify->nKey) return Fail(ERR_BAD_ACCOUNT_LINE, __LINE__, "shadow file corrupted");

    std::optional<std::vector<std::string>> keys = Keys(add);
    if (!keys) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    if (!keys->empty() && !out.StartLine()) return Fail(ERR_WRITE_FAILED, __LINE__, "writing SZF_PASSWD failed");
    for (const std::string& key : *keys) {
        const VELQUSERSET* entry = nullptr;
        if (GetUserPtrByKey(add, key.c_str(), &entry) != Lookup::kFound) {
            return Fail(0, __LINE__, "SDKIGetUserPtr failed");
        }
        const char* crypted = SDKIPasswdCrypt(entry->szPasswd, "");
        if (crypted == nullptr) return Fail(0, __LINE__, "SDKIPasswdCrypt failed");
        // A new line has nine fields, such as "carol:<hash>:20000:0:99999:7::<expiry or empty>:"
        // followed by a newline.
        std::string text = std::string(entry->szName) + ":" + crypted + ":" + std::to_string(today) +
                           ":0:99999:7::" + (entry->iExpire > 0 ? std::to_string(entry->iExpire) : std::string()) +
                           ":\n";
        if (!Write(out, text, "write-shadow")) return Fail(ERR_WRITE_FAILED, __LINE__, "writing SZF_PASSWD failed");
    }
    switch (out.Finish()) {
        case file::Rewrite::Finished::kDone:
            return 1;
        case file::Rewrite::Finished::kFlushFailed:
            return Fail(ERR_WRITE_FAILED, __LINE__, "fflush fail");
        case file::Rewrite::Finished::kSyncFailed:
            return Fail(ERR_WRITE_FAILED, __LINE__, "fsync fail");
        case file::Rewrite::Finished::kCloseFailed:
            return Fail(ERR_WRITE_FAILED, __LINE__, "VELQFClose fail");
    }
    // Reached only when Finish returns a value the switch does not name.
    return -1;
}

// ---- lists of users in other files ----

// The list after the first element, renamed through the map: the new text
// when an element changed, nothing when none did; -1 on a bad list.
int ModUserInList(PVLIB_SZHASH renames, std::string_view list, std::string* changed) {
    if (renames == nullptr || list.empty()) {
        VELQSysLog(LOG_ERR,
                   "velquser: SDKIModUserInList(): Bad arguments: [pshModifyUser] = [%p]; [szUserList] = [%p]\n",
                   static_cast<void*>(renames), static_cast<const void*>(list.data()));
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::vector<std::string_view> elements = SplitFields(list, ',');
    std::vector<std::string> result;
    bool any = false;
    for (std::string_view element : elements) {
        std::string name(element);
        const char* renamed = nullptr;
        // An element that cannot be a key (not UTF-8, too long) is nobody of
        // this request.
        if (!name.empty() && GetUserText(renames, name.c_str(), &renamed) == Lookup::kFound && name != renamed) {
            name = renamed;
            any = true;
        }
        result.push_back(std::move(name));
    }
    // Returning 0 lets the caller copy the original line byte for byte.
    if (!any) return 0;
    changed->clear();
    for (const std::string& name : result) {
        if (name.empty()) continue;
        if (!changed->empty()) *changed += ",";
        *changed += name;
    }
    return 1;
}

namespace {

enum class ListFile { kGroup, kSmbConf };

// In the group file any line with a comma is a list line. In smb.conf only a line that starts with
// a tab and one of the four list settings is.
bool IsListLine(ListFile kind, std::string_view line) {
    if (kind == ListFile::kGroup) return line.find(',') != std::string_view::npos;
    for (std::string_view head : {"\twrite list=", "\tread list=", "\tvalid users=", "\tinvalid users="}) {
        if (line.substr(0, head.size()) == head) return true;
    }
    return false;
}

// Names the operation only for the write-failure log.
const char* OperationOf(ListFile kind) { return kind == ListFile::kGroup ? "SDKIModifyGroup" : "SDKIModifySmbConf"; }

}  // namespace

// Rewrites a group or smb.conf file into temporary, renaming users in each list line. It returns 0
// when the file is absent or no list changed, 1 when the finished temporary holds changes, and -1
// on failure. The temporary is left for the rename at the end of Write.
int ModUserInFile(PVLIB_SZHASH renames, const char* path, const char* temporary, ListFile kind, const char* point) {
    platform::File input = file::OpenExisting(path);
    // A file that is not there lists nobody.
    if (!input && !Exists(path)) return 0;
    if (!input) return Fail(ERR_OPEN_FAILED, __LINE__, "file open failed");
    file::Rewrite out(path, temporary, file::Rewrite::OnFailure::kRemoveTemporary);
    if (!out.Create()) return Fail(ERR_OPEN_FAILED, __LINE__, "file open failed");
    file::LineBuffer buffer(file::kRemoveKeyGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "memory allocation fail");
    file::LineSource source(input.Get(), buffer);
    bool changedAny = false;
    file::ReadResult read;
    while ((read = source.Next()) == file::ReadResult::kLine) {
        std::string_view bytes = source.Bytes();
        std::string text(bytes);
        if (IsListLine(kind, bytes)) {
            // Only the text after the first comma goes through ModUserInList; everything up to and
            // including that comma is copied unchanged.
            size_t comma = bytes.find(',');
            if (comma == std::string_view::npos) {
                VLIBErrSet(ERR_KEY_NOT_FOUND);
                VELQSysLog(LOG_ERR,
                           "velquser: SDKIModifySmbConf(): 1 call to strsep() got [szRest] == NULL; when [szBuf] == "
                           "[%s]\n",
                           source.Text());
                return -1;
            }
            std::string_view rest = bytes.substr(comma + 1);
            std::string end;
            // One trailing whitespace byte is held aside and appended again. For example,
            // "staff:x:100:alice,bob\n" gives rest "bob" and end "\n", so bob renamed robert
            // yields "staff:x:100:alice,robert\n".
            if (!rest.empty() && std::strchr(" \t\r\n\v\f", rest.back()) != nullptr) {
                end = rest.back();
                rest.remove_suffix(1);
            }
            std::string list;
            // A rest that is empty after the held byte, as in a line ending ",\n", makes
            // ModUserInList return -1 and fails the rewrite.
            int result = ModUserInList(renames, rest, &list);
            if (result < 0) {
                VELQSysLog(LOG_ERR,
                           "velquser: SDKIModifySmbConf(): SDKIModUserInList() return -1; when [szBuf] = [%s]\n",
                           source.Text());
                return -1;
            }
            if (result == 1) {
                text = std::string(bytes.substr(0, comma + 1)) + list + end;
                changedAny = true;
            }
        }
        if (!Write(out, text, point)) {
            VLIBErrSet(ERR_WRITE_FAILED);
            VELQSysLog(LOG_ERR, "velquser: %s(): fputs(szBuf, pfStreamOut) failed; [szBuf] == [%s]\n",
                       OperationOf(kind), text.c_str());
            return -1;
        }
    }
    if (read == file::ReadResult::kNoMemory) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "memory allocation fail");
    if (read != file::ReadResult::kEnd) return Fail(ERR_READ_FAILED, __LINE__, "file read error");
    // Nothing renamed: the temporary goes, the live file stays as it is.
    if (!changedAny) return 0;
    switch (out.Finish()) {
        case file::Rewrite::Finished::kDone:
            return 1;
        case file::Rewrite::Finished::kFlushFailed:
            VELQSysLog(LOG_ERR, "velquser: SDKIModifySmbConf(): fflush(pfStreamOut) failed!\n");
            break;
        case file::Rewrite::Finished::kSyncFailed:
            VELQSysLog(LOG_ERR, "velquser: SDKIModifySmbConf(): fsync(fileno(pfStreamOut)) failed!\n");
            break;
        case file::Rewrite::Finished::kCloseFailed:
            VELQSysLog(LOG_ERR, "velquser: SDKIModifySmbConf(): VELQFClose(pfStreamOut) failed!\n");
            break;
    }
    // After a failed finish the temporary is removed here and ERR_WRITE_FAILED is set, whichever
    // finish step failed.
    VLIBSysUnlink(temporary);
    VLIBErrSet(ERR_WRITE_FAILED);
    return -1;
}

// ---- the AFP guest setting ----

int SetGuestAfpd(int enable) {
    // Swaps one AFP module name for the other in every line of SZF_AFPD_CONF and renames the
    // result over the live file itself, apart from the request's temporaries. A missing file gives
    // ERR_NOT_EXIST. When no line contains "-uamlist" nothing is renamed and the result is 0; a
    // successful rename gives 1.
    struct stat st {};
    if (platform::Stat(SZF_AFPD_CONF, &st) != 0) {
        VELQSysLog(LOG_ERR, "velquser: SDKISetGuestAfpd(): %s not found!\n", SZF_AFPD_CONF);
        VLIBErrSet(ERR_NOT_EXIST);
        return -1;
    }
    const std::string_view from = enable != 0 ? "uams_guest.so" : "uams_noguest.so";
    const std::string_view to = enable != 0 ? "uams_noguest.so" : "uams_guest.so";
    platform::File input = file::OpenExisting(SZF_AFPD_CONF);
    file::Rewrite out(SZF_AFPD_CONF, SZF_AFPD_CONF_TMP, file::Rewrite::OnFailure::kRemoveTemporary);
    if (!input || !out.Create()) {
        VELQSysLog(LOG_ERR, "velquser: SDKISetGuestAfpd(): /bin/cp -Rf %s %s failed!\n", SZF_AFPD_CONF,
                   SZF_AFPD_CONF_TMP);
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    file::LineBuffer buffer(file::kLineGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
    file::LineSource source(input.Get(), buffer);
    bool hasUamList = false;
    file::ReadResult read;
    while ((read = source.Next()) == file::ReadResult::kLine) {
        std::string text(source.Bytes());
        if (text.find("-uamlist") != std::string::npos) hasUamList = true;
        // The search resumes right after each inserted text, so every occurrence in the line is
        // replaced once.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        if (!Write(out, text, "afpd")) return Fail(ERR_WRITE_FAILED, __LINE__, "write afpd.conf failed");
    }
    // Every read end other than kEnd, an out-of-memory read included, is reported here as
    // ERR_READ_FAILED.
    if (read != file::ReadResult::kEnd) return Fail(ERR_READ_FAILED, __LINE__, "read afpd.conf failed");
    if (!hasUamList) return 0;
    if (out.Finish() != file::Rewrite::Finished::kDone) {
        VLIBSysUnlink(SZF_AFPD_CONF_TMP);
        return Fail(ERR_WRITE_FAILED, __LINE__, "write afpd.conf failed");
    }
    // The AFP file changes at once, before the request's own temporaries are renamed.
    if (VLIBSysRename(SZF_AFPD_CONF_TMP, SZF_AFPD_CONF) != 0) {
        VLIBSysUnlink(SZF_AFPD_CONF_TMP);
        return Fail(ERR_RENAME_FAILED, __LINE__, "rename afpd.conf failed");
    }
    return 1;
}

// ---- the request ----

namespace {

// A null or empty text counts as not given: such a name skips the entry, and such an old name
// makes it a creation.
bool Given(const char* text) { return text != nullptr && *text != '\0'; }

class RequestLocks {
public:
    // The passwd, group and samba locks are held together as one hold for the whole request.
    RequestLocks() : hold_(LOCK_PW | LOCK_GR | LOCK_SMB) {}
    // Request word 6 (exclusive, not blocking), retried for up to 5 seconds.
    bool Take() { return hold_.Take(VLIB_LOCK_EX | VLIB_LOCK_NB); }
    int Release() { return hold_.Release(); }

private:
    LockHold hold_;
};

// While an instance lives, GetUid records each uid it returns, so later calls of the same request
// skip those uids. Destruction stops the recording, and copying is deleted so one object both sets
// and clears the pointer.
struct UidsOfRequest {
    std::set<long> uids;
    UidsOfRequest() { gUidsOfRequest = &uids; }
    ~UidsOfRequest() { gUidsOfRequest = nullptr; }
    UidsOfRequest(const UidsOfRequest&) = delete;
    UidsOfRequest& operator=(const UidsOfRequest&) = delete;
};

// One request from check to commit. It owns all six sets and frees them with itself. entries_ must
// outlive it, because modify_, add_ and newNames_ keep pointers to the caller's entries.
class Request {
public:
    Request(const VELQUSERSET* entries, int count, PVLIB_SZLIST* failed)
        : entries_(entries), count_(count), failed_(failed) {}

    // Everything between taking and releasing the locks.
    int Run() {
        // Every set is allocated before any is used; on a failure the earlier ones are freed by
        // their destructors.
        for (WorkingSet* set : {&existing_, &modify_, &add_, &renames_, &changedHash_, &newNames_}) {
            if (!set->Allocate()) return Fail(ERR_OUT_OF_MEMORY, __LINE__, "allocate memory failed");
        }
        // Temporaries of a request that never reached its commit would be
        // renamed with this one's.
        if (RecoverStoppedCommit() < 0 || RemoveTmpFiles() < 0) return -1;
        // existing is filled from the live passwd while the locks are held, so Check sees the
        // users as they are now.
        if (GetPwdInfo(existing_.Address()) < 0) return Fail(0, __LINE__, "SDKIGetPwdInfo() failed");
        int checked = Check();
        // A nonzero Check result, -1 or a refusal code, ends the request before any file is
        // written.
        if (checked != 0) return checked;
        return Write();
    }

private:
    // Sorts each named entry into add when no old name is given, or into modify and renames when
    // one is. Bad names, taken names and old names that do not exist are refused. A missing
    // password, a line break in the description or mail, or a lookup failure ends the check at
    // once with -1. Refusals are reported in the order bad name, existing, missing; the cross
    // check and the user limit follow.
    int Check() {
        bool badName = false;
        bool exists = false;
        bool missing = false;
        int accepted = 0;
        // A refused name enters failed only while no refusal of another kind has been met, so
        // failed lists names of the first kind met until a second kind appears.
        auto refuse = [&](bool& flag, bool other1, bool other2, const char* name) {
            if (!other1 && !other2) VLIBSzListPush(failed_, name);
            flag = true;
        };
        for (int i = 0; i < count_; ++i) {
            const VELQUSERSET& entry = entries_[i];
            // Entries without a name are neither accepted nor refused.
            if (!Given(entry.szName)) continue;
            if (!IsUserName(entry.szName)) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): Bad parameter; [i] = [%d], type = [%d], szName = [%s]", i,
                           entry.iType, entry.szName);
                refuse(badName, exists, missing, entry.szName);
                continue;
            }
            // A password is needed to write the user's lines; a line break
            // in a text stored in a line file would start a line of its own.
            if (entry.szPasswd == nullptr || HasLineBreak(entry.szDesc) || HasLineBreak(entry.szMail)) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): Bad parameter; [i] = [%d], type = [%d], szName = [%s]", i,
                           entry.iType, entry.szName);
                VLIBErrSet(ERR_BAD_PARAMETERS);
                return -1;
            }
            const bool renaming = Given(entry.szOldName);
            bool sameName = false;
            if (renaming) {
                // A result of -2 fails the check. A result of 0 marks a rename that changes at
                // most letter case, which skips the existence test, so the user's own current name
                // does not count as taken.
                int compared = VLIBUnicodeUTF8StrCaseCmp(entry.szOldName, entry.szName);
                if (compared == -2) {
                    VELQSysLog(LOG_ERR,
                               "velquser: VELQUserSet(): VLIBUnicodeUTF8StrCaseCmp() returned -2; szName = [%s]\n",
                               entry.szName);
                    return -1;
                }
                sameName = compared == 0;
            }
            if (!sameName) {
                const char* uid = nullptr;
                // For a creation or a real rename, the new name must not belong to a user already
                // in passwd.
                Lookup found = GetUserText(existing_.Get(), entry.szName, &uid);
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
            if (renaming) {
                const char* uid = nullptr;
                // The old name must be a current user; the refusal lists the new name, not the old
                // one.
                if (GetUserText(existing_.Get(), entry.szOldName, &uid) != Lookup::kFound) {
                    VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): user [%s] does not exist", entry.szOldName);
                    refuse(missing, badName, exists, entry.szName);
                    continue;
                }
            }
            // Two modifications that end with the same name would make two
            // lines of one user (creations meet in the add set).
            if (renaming && SetUserPtr(newNames_.Address(), entry.szName, &entry) != 0) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKISetUserPtr() failed; [user name] = [%s]\n",
                           entry.szName);
                return -1;
            }
            if (renaming) {
                if (SetUserPtr(modify_.Address(), entry.szOldName, &entry) != 0) {
                    VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKISetUserPtr() failed; [user name] = [%s]\n",
                               entry.szOldName);
                    return -1;
                }
                // renames maps the old name to the new one for the group and smb.conf lists.
                if (SetUserText(renames_.Address(), entry.szOldName, entry.szName) != 0) {
                    return Fail(ERR_OUT_OF_MEMORY, __LINE__, "SDKIUserHashSet() failed");
                }
                // modifications_ and creations_ decide below whether the cross check runs and how
                // many new users the limit must allow.
                ++modifications_;
            } else {
                if (SetUserPtr(add_.Address(), entry.szName, &entry) != 0) {
                    VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKISetUserPtr() failed; [user name] = [%s]\n",
                               entry.szName);
                    return -1;
                }
                ++creations_;
            }
            ++accepted;
        }
        // When every named entry was refused, the result is -1 rather than a refusal code.
        if (accepted == 0) {
            VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): no one is allowed to set");
            return -1;
        }
        if (badName) return Refused(ERR_INVALID_USER, USERSET_BAD_NAME);
        if (exists) return Refused(ERR_USER_EXISTS, USERSET_USER_EXISTS);
        if (missing) return Refused(ERR_NO_SUCH_USER, USERSET_NO_SUCH_USER);
        // Only a request with both renames and creations can have a rename land on a name that is
        // being created.
        if (modifications_ > 0 && creations_ > 0) {
            int cross = CheckCrossDupName(modify_.Get(), add_.Get(), failed_);
            if (cross < 0) return Fail(0, __LINE__, "SDKICheckCrossDupName() failed");
            if (cross == 1) return Refused(ERR_NAME_CONFLICT, USERSET_NAME_CONFLICT);
        }
        int allowed = GetUserLimit();
        if (allowed < 0) {
            VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKIGetUserLimit() returned < 0");
            return -1;
        }
        // With 2 allowed and 3 creations the request is refused with USERSET_USER_LIMIT; renames
        // do not count against the limit.
        if (allowed < creations_) {
            VELQSysLog(LOG_ERR, "velquser: VELQUserSet():  numNew > numAllowedNewUsers");
            return Refused(ERR_USER_LIMIT, USERSET_USER_LIMIT);
        }
        return 0;
    }

    // A refusal sets the error code and returns the request's own result code instead of -1.
    static int Refused(unsigned int code, int result) {
        VLIBErrSet(code);
        return result;
    }

    // Steps run in order: the passwd, shadow and smbpasswd temporaries; the per-entry side files;
    // the group and smb.conf temporaries, only when the request renames; the admin and guest
    // settings; and last the rename of the temporaries. Passwd comes before smbpasswd because new
    // uids enter existing there. Shadow comes before smbpasswd, admin and guest because changed
    // hashes enter changedHash there. Any failure removes the temporaries and keeps the error
    // code.
    int Write() {
        // Lives for the whole of Write, so every GetUid call of this request sees the uids handed
        // out before it.
        UidsOfRequest uids;
        if (ReWriteMstPasswd(modify_.Get(), add_.Get(), existing_.Address()) < 0) {
            return Failed(__LINE__, "write passwd failed");
        }
        StepReached("write-passwd");
        if (ReWriteShadow(modify_.Get(), add_.Get(), changedHash_.Address()) < 0) {
            return Failed(__LINE__, "write shadow failed");
        }
        StepReached("write-shadow");
        if (SDKISetReWriteSmbPasswd(modify_.Get(), add_.Get(), changedHash_.Get(), existing_.Get()) < 0) {
            return Failed(__LINE__, "write smbpasswd failed");
        }
        StepReached("write-smbpasswd");
        // The side-file step has already logged its failure, so only the clean-up remains.
        if (SideFiles() < 0) return FailedQuietly();
        StepReached("side-files");
        if (modifications_ > 0) {
            if (ModUserInFile(renames_.Get(), SZF_GROUP, SZF_GROUP_TMP, ListFile::kGroup, "write-group") < 0) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKIModifyGroup() returned -1");
                return FailedQuietly();
            }
            StepReached("write-group");
            if (ModUserInFile(renames_.Get(), SZF_SMB_CONF, SZF_SMBCONF_TMP, ListFile::kSmbConf, "write-smbconf") < 0) {
                VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKIModifySmbConf() returned -1");
                return FailedQuietly();
            }
            StepReached("write-smbconf");
        }
        // The admin and guest steps read changedHash, so they must follow the shadow rewrite.
        if (WebAdmin() < 0 || Guest() < 0) return FailedQuietly();
        if (RenameTmpFiles() < 0) {
            VELQSysLog(LOG_ERR, "velquser: VELQUserSet(): SDKIRenameTmpFiles() returned -1");
            return FailedQuietly();
        }
        return 0;
    }

    // For each named entry: moves the mail address to the new name when the spelling changed, sets
    // the mail given, then passes the old name, new name and password to ZavUdarurAuthUserSet. The
    // first failure returns -1.
    int SideFiles() {
        // One restart of the rsync server for every server account the
        // request changes.
        netbkp::ServerRestartHold restart;
        for (int i = 0; i < count_; ++i) {
            const VELQUSERSET& entry = entries_[i];
            if (!Given(entry.szName)) continue;
            // Without a mail file there is no address to remove.
            if (Given(entry.szOldName) && std::strcmp(entry.szOldName, entry.szName) != 0 && Exists(SZF_MAIL) &&
                VLIBFileRemoveKey(SZF_MAIL, entry.szOldName) < 0) {
                VELQSysLog(LOG_ERR, "%s(%d): Remove [%s] Mail failed", kSource, __LINE__, entry.szName);
                return -1;
            }
            // A null mail leaves the stored address as it is; an empty one is stored as an empty
            // value.
            if (entry.szMail != nullptr &&
                VLIBFileSetKeyValue(SZF_MAIL, entry.szName, entry.szMail, "%s=\"%s\"\n") < 0) {
                VELQSysLog(LOG_ERR, "%s(%d): Set [%s] Mail[%s] failed", kSource, __LINE__, entry.szName, entry.szMail);
                return -1;
            }
            StepReached("mail");
            // A creation passes a null old name.
            const char* oldName = Given(entry.szOldName) ? entry.szOldName : nullptr;
            if (ZavUdarurAuthUserSet(oldName, entry.szName, entry.szPasswd) < 0) {
                VELQSysLog(LOG_ERR, "%s %s(%d): ZavUdarurAuthUserSet() failed!!", kSource, "VELQUserSetLocal",
                           __LINE__);
                return -1;
            }
        }
        return 0;
    }

    // The new hash of a modified user, when the request changed it.
    Lookup ChangedHash(const char* oldName, const VELQUSERSET** entry, const char** hash) {
        // The user is looked up by its old name in modify, then by its new name in changedHash.
        // kAbsent means the user is not modified or its hash did not change.
        Lookup found = GetUserPtr(modify_.Get(), oldName, entry);
        if (found != Lookup::kFound) return found;
        return GetUserText(changedHash_.Get(), (*entry)->szName, hash);
    }

    int WebAdmin() {
        const VELQUSERSET* entry = nullptr;
        const char* hash = nullptr;
        Lookup found = ChangedHash("admin", &entry, &hash);
        if (found == Lookup::kFailed) {
            VELQSysLog(LOG_ERR, "%s(%d): SDKIGetUserPtr() failed", kSource, __LINE__);
            return 0;
        }
        if (found != Lookup::kFound) return 0;
        // Only a changed admin hash reaches the web password file, written as "admin:<hash>" over
        // the line found by the "admin" prefix.
        const std::string line = std::string("admin:") + hash;
        if (VLIBFileSetLine(SZF_HTPASSWD, "admin", line.c_str(), OP_FIND_PREFIX) < 0) {
            VELQSysLog(LOG_ERR, "%s(%d): VLIBFileSetLine() write %s failed\n", kSource, __LINE__, SZF_HTPASSWD);
            return -1;
        }
        return 0;
    }

    int Guest() {
        const VELQUSERSET* entry = nullptr;
        const char* hash = nullptr;
        Lookup found = ChangedHash("guest", &entry, &hash);
        if (found != Lookup::kFound) return 0;
        // Only a guest whose hash changed reaches here. A non-empty new password calls
        // SetGuestAfpd with 1, and an empty one calls it with 0.
        if (SetGuestAfpd(*entry->szPasswd != '\0' ? 1 : 0) < 0) {
            VELQSysLog(LOG_ERR, "%s(%d) SDKISetGuestAfpd failed\n", kSource, __LINE__);
            return -1;
        }
        return 0;
    }

    // Logs the step's own message, then removes the temporaries with the callee's error code kept.
    int Failed(int line, const char* what) {
        Fail(0, line, what);
        return FailedQuietly();
    }

    static int FailedQuietly() {
        // The cause stays in the error cell, whatever the clean-up meets.
        unsigned int cause = VLIBErrGet();
        RemoveTmpFiles();
        VLIBErrSet(cause);
        return -1;
    }

    // The caller's array; the sets below keep pointers into it.
    const VELQUSERSET* entries_;
    int count_;
    PVLIB_SZLIST* failed_;
    // existing_ maps every passwd user to its uid text. modify_ maps old names to entries, add_
    // new names to entries, renames_ old names to new names, changedHash_ new names to new hashes,
    // and newNames_ the new names of renames to entries.
    WorkingSet existing_;
    WorkingSet modify_;
    WorkingSet add_;
    WorkingSet renames_;
    WorkingSet changedHash_;
    WorkingSet newNames_;
    int modifications_ = 0;
    int creations_ = 0;
};

}  // namespace

// Checks the arguments, empties failed, takes the locks and runs the request. It returns 0 on
// success, -1 on failure, or a USERSET_ refusal code with the refused names in failed.
// USERSET_UNLOCK_FAILED replaces the request's result whenever the locks cannot be released.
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
    // The temporary Request and its sets are destroyed before the locks are released.
    int result = Request(entries, count, failed).Run();
    if (locks.Release() != 0) return USERSET_UNLOCK_FAILED;
    return result;
}

namespace {

// The download scheduler reads the users at start; a signal makes it read
// them again. The pid file is read as a number: no shell.
void ReloadScheduler() {
    char text[4] = {};
    // Only a support_download value of "yes", in any ASCII case, and a positive pid from the pid
    // file lead to the signal.
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "support_download", text, sizeof text, 0) <= 0) return;
    if (::strcasecmp(text, "yes") != 0) return;
    int pid = VLIBPidFileRead(SZF_SCHEDULER_PID);
    if (pid <= 0) return;
    platform::SendSignal(static_cast<pid_t>(pid), SIGUSR1);
}

}  // namespace

// Runs the local request with its own failed list and reports how many entries were set. Any
// nonzero local result, refusal codes included, becomes -1 with the error code left as set. On
// success failed is always empty, so the result is count, entries without a name included.
int UserSet(int kind, const VELQUSERSET* entries, int count) {
    if (kind != VELQ_KIND_RECORD || entries == nullptr || count <= 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    ListPtr failed(PslVLIBSzListAlloc(kListSize));
    if (!failed) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The list is released while UserSetLocal may reallocate it through its address, then owned
    // again, so it is freed once.
    PVLIB_SZLIST list = failed.release();
    int result = UserSetLocal(entries, count, &list);
    failed.reset(list);
    if (result != 0) return -1;
    // The scheduler is signalled only after a successful request.
    ReloadScheduler();
    return count - failed->nItem;
}

}  // namespace velq::account::userset

using velq::CatchOutOfMemory;
namespace account = velq::account::userset;

// C entry point: the request runs inside CatchOutOfMemory with -1 as its fallback result.
extern "C" int VELQUserSet(int kind, const VELQUSERSET* pEntries, int count) {
    return CatchOutOfMemory(-1, [&] { return account::UserSet(kind, pEntries, count); });
}

// The caller's failed list must already be allocated; it is emptied and may be reallocated through
// ppFailed.
extern "C" int VELQUserSetLocal(const VELQUSERSET* pEntries, int count, PVLIB_SZLIST* ppFailed) {
    return CatchOutOfMemory(-1, [&] { return account::UserSetLocal(pEntries, count, ppFailed); });
}

// C entry point for one uid outside a request: with no UidsOfRequest alive, only the counter and
// the system's users steer the search.
extern "C" int USERGetUid(void) {
    return CatchOutOfMemory(-1, [&] { return account::GetUid(); });
}

extern "C" int SDKIGetUserLimit(void) {
    return CatchOutOfMemory(-1, [&] { return account::GetUserLimit(); });
}

// The same -1 fallback; on 1 the old-name keys of conflicting renames are in ppFailed.
extern "C" int SDKICheckCrossDupName(PVLIB_SZHASH pshModify, PVLIB_SZHASH pshAdd, PVLIB_SZLIST* ppFailed) {
    return CatchOutOfMemory(-1, [&] { return account::CheckCrossDupName(pshModify, pshAdd, ppFailed); });
}

// The same -1 fallback; the AFP file is renamed over the live one at once, outside any request.
extern "C" int SDKISetGuestAfpd(int fEnable) {
    return CatchOutOfMemory(-1, [&] { return account::SetGuestAfpd(fEnable); });
}
