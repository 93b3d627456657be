// What a user request reads about the users there are: the passwd lines,
// the existing-user set, the next free uid and the user limit.
#include <cstdint>
#include <set>

#include "base/text.hpp"
#include "lib/c_boundary.hpp"
#include "lib/fail.hpp"
#include "lib/rewrite.hpp"
#include "platform/accounts.hpp"
#include "sdk/account_files.hpp"
#include "sdk/user_sets.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/syslog.h"
#include "velq/user_set.h"

namespace velq::account::userset {
namespace {

// The counter in SZF_CUR_UID and every uid handed out stay within kFirstUid..kLastUid, and
// kUidTries bounds the search so that a full range ends in ERR_USER_LIMIT instead of a loop.
constexpr long kFirstUid = 1024;
constexpr long kLastUid = 2048;
constexpr long kUidTries = 1024;

// Uids handed out earlier in this request: not yet in the live passwd file.
std::set<long>* gUidsOfRequest = nullptr;

}  // namespace

// A line is accepted only when it has seven fields, a uid and gid that parse as decimals in
// 0..UINT32_MAX, a non-empty name and no NUL. A line naming root must carry uid 0, so
// "root:x:5:0:::" gives ERR_SYSTEM_FAILURE and nullopt.
std::optional<PasswdFields> SDKIGetUserPasswd(std::string_view line) {
    std::vector<std::string_view> fields = SplitFields(line, ':');
    std::optional<int64_t> uid;
    std::optional<int64_t> gid;
    if (fields.size() == 7) {
        uid = ParseDecimal(fields[2], 0, UINT32_MAX);
        gid = ParseDecimal(fields[3], 0, UINT32_MAX);
    }
    // A NUL inside the line would cut every later use of it short.
    const bool hasNul = line.find('\0') != std::string_view::npos;
    if (fields.size() != 7 || !uid || !gid || hasNul || fields[0].empty() || (fields[0] == "root" && *uid != 0)) {
        // The logged name is cut at its first NUL, so the %s argument ends where the field's
        // readable text ends.
        std::string name(fields.empty() ? std::string_view() : fields[0].substr(0, fields[0].find('\0')));
        VELQSysLog(LOG_ERR, "velquser: SDKIGetUserPasswd(): master.passwd corrupt; [user name] = [%s]\n", name.c_str());
        VLIBErrSet(ERR_SYSTEM_FAILURE);
        return std::nullopt;
    }
    return PasswdFields{std::string(fields[0]),      std::string(fields[1]), static_cast<uint32_t>(*uid),
                        static_cast<uint32_t>(*gid), std::string(fields[4]), std::string(fields[5]),
                        std::string(fields[6])};
}

// Empties the set, then adds one name-to-uid-text entry for each passwd line, skipping comments
// and empty lines. It returns the number of users added, or -1 at the first unparsable line,
// rejected name, failed insert, allocation failure or read error; on -1 the set keeps the entries
// added so far.
int SDKIGetPwdInfo(PVLIB_SZHASH* existing) {
    VLIBSzHashRemoveAll(*existing);
    platform::File input = file::OpenExisting(SZF_PASSWD);
    if (!input) {
        VLIBErrSet(ERR_OPEN_FAILED);
        VELQSysLog(LOG_ERR, "velquser: SDKIGetPwdInfo(): VELQFOpen(SZF_PASSWD, \"r\") failed\n");
        return -1;
    }
    file::LineBuffer buffer(file::kLineGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
    file::LineSource source(input.Get(), buffer);
    int users = 0;
    file::ReadResult read;
    while ((read = source.Next()) == file::ReadResult::kLine) {
        if (IsSkippedLine(source.Bytes())) continue;
        std::string_view trimmed = base::Trim(source.Bytes());
        std::optional<PasswdFields> fields = SDKIGetUserPasswd(trimmed);
        if (!fields) {
            VELQSysLog(LOG_ERR, "velquser: SDKIGetPwdInfo(): SDKIGetUserPasswd() failed; [szBuf] = [%s]\n",
                       source.Text());
            return -1;
        }
        // The set holds the uid as decimal text, so uid 1030 is stored as "1030".
        const std::string uid = std::to_string(fields->uid);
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
    if (read == file::ReadResult::kNoMemory)
        return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
    if (read != file::ReadResult::kEnd) {
        VLIBErrSet(ERR_READ_FAILED);
        return -1;
    }
    return users;
}

// Starts after the stored counter and walks upward, wrapping past kLastUid back to kFirstUid. With
// UID=2048 stored the first candidate is 1024, and with no counter it is 1025. A candidate is
// skipped when this request already handed it out or the system knows it. The chosen uid is
// written back as the new counter before it is returned.
int USERGetUid() {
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
        uid = uid + 1 > kLastUid ? kFirstUid : uid + 1;
        // Uids handed out earlier in the same request are not yet in the live passwd, so without
        // this set two new users of one request could get the same uid.
        if (gUidsOfRequest != nullptr && gUidsOfRequest->count(uid) != 0) continue;
        if (!platform::SystemUserById(static_cast<uid_t>(uid))) break;
    }
    const std::string value = std::to_string(uid);
    // A counter that cannot be written fails the call, so no uid is returned that the next call
    // could hand out again.
    if (VLIBFileSetKeyValue(SZF_CUR_UID, "UID", value.c_str(), "%s=%s\n") < 0) {
        return Fail(0, kSource, __LINE__, "write " SZF_CUR_UID " failed");
    }
    if (gUidsOfRequest != nullptr) gUidsOfRequest->insert(uid);
    return static_cast<int>(uid);
}

// While an instance lives, USERGetUid records each uid it returns into uids_; the destructor stops
// the recording.
UidsOfRequest::UidsOfRequest() { gUidsOfRequest = &uids_; }

UidsOfRequest::~UidsOfRequest() { gUidsOfRequest = nullptr; }

// Returns how many more users maxaccounts allows, against the users counted by VELQUserCount(7).
// For example, maxaccounts=50 with 48 counted users gives 2. A missing key or an empty value gives
// 0; an unparsable value or a limit below the count gives -1.
int SDKIGetUserLimit() {
    int count = VELQUserCount(7);
    if (count < 0) return -1;
    char text[33] = {};
    int read = VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "maxaccounts", text, sizeof text, 0);
    if (read < 0) {
        // An absent key is no failure; an unreadable file or value is.
        if (VLIBErrGet() != ERR_KEY_NOT_FOUND) return -1;
        return 0;
    }
    if (read == 0 || text[0] == '\0') return 0;
    std::optional<int64_t> limit = ParseDecimal(text, INT32_MIN, INT32_MAX);
    if (!limit) {
        VLIBErrSet(ERR_KEY_UNEXPECTED);
        VELQSysLog(LOG_ERR, "%s(%d): maxaccounts is not a number: [%s]", kSource, __LINE__, text);
        return -1;
    }
    int64_t allowed = *limit - count;
    if (allowed < 0) {
        VLIBErrSet(ERR_USER_LIMIT);
        VELQSysLog(LOG_ERR, "%s(%d): maxaccounts [%s] is below the number of users [%d]", kSource, __LINE__, text,
                   count);
        return -1;
    }
    return static_cast<int>(allowed);
}

}  // namespace velq::account::userset

using velq::CatchOutOfMemory;
namespace account = velq::account::userset;

// C entry point: the call runs inside CatchOutOfMemory with -1 as its fallback result.
extern "C" int USERGetUid(void) {
    return CatchOutOfMemory(-1, [&] { return account::USERGetUid(); });
}

// C entry point with the same -1 fallback; a result of 0 means no further user may be created.
extern "C" int SDKIGetUserLimit(void) {
    return CatchOutOfMemory(-1, [&] { return account::SDKIGetUserLimit(); });
}
