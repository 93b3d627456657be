// Local users: the passwd and shadow readers, the packed user record, the
// guest setting and the user count.
#include <pwd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/malloc_owner.hpp"
#include "base/scope_guard.hpp"
#include "lib/c_boundary.hpp"
#include "lib/fail.hpp"
#include "lib/keyline.hpp"
#include "lib/rewrite.hpp"
#include "sdk/account_files.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/syslog.h"
#include "velq/unicode.h"

namespace velq::account {
namespace {

// kLineSize bounds the lines FindPrefixLine reads, kKeySize bounds the "name:" key together with
// its NUL, and kMaxNameChars bounds the name in UTF-8 characters rather than in bytes.
constexpr size_t kLineSize = 1024;
constexpr size_t kKeySize = 512;
constexpr int kMaxNameChars = 64;
constexpr size_t kMailSize = 128;
constexpr size_t kDecodeSize = 1024;
// UserCount counts users with a uid of kFirstUserUid and above, and counts the uid kGuestUid only
// while guests are supported.
constexpr uint32_t kGuestUid = 1025;
constexpr uint32_t kFirstUserUid = 1024;

// The library-wide passwd entry: the next lookup overwrites it.
struct PasswdArea {
    // Every string pointer of entry points into the arrays below, so a returned passwd* keeps its
    // texts only until the next lookup fills the arrays again.
    struct passwd entry;
    char name[492];
    char password[1023];
    char description[1023];
    char home[31];
    char shell[255];
};
PasswdArea gPasswd;

// Copies at most N-1 bytes and always ends with a NUL, so a longer field is cut: a 40-byte home
// keeps its first 30 bytes in the 31-byte home array.
template <size_t N>
char* CopyCut(char (&area)[N], std::string_view text) {
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(area, text.data(), n);
    area[n] = '\0';
    return area;
}

}  // namespace

// Finds the line starting with "name:" in SZF_PASSWD and returns the shared entry filled from it.
// A null or empty name, a name with a colon or line feed, or a key longer than kKeySize fails. A
// name of more than kMaxNameChars characters returns nullptr without setting an error code. A
// missing line gives ERR_NO_SUCH_USER; a line without seven fields or numeric ids gives
// ERR_BAD_ACCOUNT_LINE.
passwd* GetLocalPwName(const char* name) {
    if (name == nullptr || *name == '\0') return Fail(ERR_BAD_PARAMETERS, nullptr);
    if (VLIBUnicodeUTF8StrCountChar(name) > kMaxNameChars) return nullptr;
    std::string key = std::string(name) + ":";
    // A colon or LF inside the name would let the key reach into the next
    // fields of another user's line.
    if (key.size() + 1 > kKeySize || std::strpbrk(name, ":\n") != nullptr) {
        return Fail(ERR_NO_SUCH_USER, nullptr);
    }
    FoundLine line = FindPrefixLine(SZF_PASSWD, key, true, kLineSize);
    if (line.result == 0) return Fail(ERR_NO_SUCH_USER, nullptr);
    if (line.result < 0) return nullptr;
    std::vector<std::string_view> fields = SplitFields(line.text, ':');
    if (fields.size() != 7) return Fail(ERR_BAD_ACCOUNT_LINE, nullptr);
    std::optional<int64_t> uid = ParseDecimal(fields[2], 0, UINT32_MAX);
    std::optional<int64_t> gid = ParseDecimal(fields[3], 0, UINT32_MAX);
    if (!uid || !gid) return Fail(ERR_BAD_ACCOUNT_LINE, nullptr);

    // The whole area is zeroed before the copies, so every byte past each field's NUL is zero
    // rather than left over from the previous lookup.
    std::memset(&gPasswd, 0, sizeof gPasswd);
    passwd& pw = gPasswd.entry;
    pw.pw_name = CopyCut(gPasswd.name, fields[0]);
    pw.pw_passwd = CopyCut(gPasswd.password, fields[1]);
    pw.pw_uid = static_cast<uid_t>(*uid);
    pw.pw_gid = static_cast<gid_t>(*gid);
    pw.pw_gecos = CopyCut(gPasswd.description, fields[4]);
    pw.pw_dir = CopyCut(gPasswd.home, fields[5]);
    pw.pw_shell = CopyCut(gPasswd.shell, fields[6]);
    return &pw;
}

// Runs the passwd lookup first, which checks the name and fills the shared entry. It then replaces
// only pw_passwd with the second field of the user's nine-field shadow line. When no shadow line
// is found, it returns nullptr with whatever error code the search left.
passwd* GetLocalSpName(const char* name) {
    if (name == nullptr) return Fail(ERR_BAD_PARAMETERS, nullptr);
    passwd* pw = GetLocalPwName(name);
    if (pw == nullptr) return nullptr;
    std::string key = std::string(name) + ":";
    FoundLine line = FindPrefixLine(SZF_SHADOW, key, true, kLineSize);
    if (line.result <= 0) {
        VELQSysLog(LOG_ERR, "(%d) cant get line by %s(%X)\n", __LINE__, name, VLIBErrGet());
        return nullptr;
    }
    std::vector<std::string_view> fields = SplitFields(line.text, ':');
    if (fields.size() != 9) {
        VELQSysLog(LOG_ERR, "(%d) szLine[%s] has %d entries format error\n", __LINE__, line.text.c_str(),
                   static_cast<int>(fields.size()));
        return Fail(ERR_BAD_ACCOUNT_LINE, nullptr);
    }
    pw->pw_passwd = CopyCut(gPasswd.password, fields[1]);
    return pw;
}

namespace {

// Gathered from passwd, shadow and the mail file before anything is copied, so the needed size is
// known before the caller's buffer is touched.
struct UserFields {
    std::string name;
    std::string hash;
    std::string description;  // still colon-encoded
    int32_t expire = 0;
    std::string mail;
};

// Holds the passwd lock shared for the whole read. With a null record it only reports the needed
// size and returns 0. Otherwise it returns 1 after packing the four strings behind the VELQUSER
// header, with the header's pointers aimed into the caller's own buffer.
int UserGet(const char* name, VELQUSER* record, int size, int* needed) {
    LockHold lock(LOCK_PW);
    if (!lock.Take(VLIB_LOCK_SH)) {
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    passwd* pw = GetLocalPwName(name);
    if (pw == nullptr) {
        VLIBErrSet(ERR_NO_SUCH_USER);
        return -1;
    }
    UserFields user;
    user.name = pw->pw_name;
    user.description = pw->pw_gecos;

    FoundLine line = FindPrefixLine(SZF_SHADOW, user.name + ":", false, kLineSize);
    if (line.result <= 0) {
        VELQSysLog(LOG_ERR, "(%d) cant get line by %s(%X)\n", __LINE__, user.name.c_str(), VLIBErrGet());
        return -1;
    }
    std::vector<std::string_view> fields = SplitFields(line.text, ':');
    if (fields.size() != 9) {
        VELQSysLog(LOG_ERR, "(%d) szLine[%s] has %d entries format error\n", __LINE__, line.text.c_str(),
                   static_cast<int>(fields.size()));
        VLIBErrSet(ERR_BAD_ACCOUNT_LINE);
        return -1;
    }
    user.hash = fields[1];
    // An empty expiry field leaves expire at 0; a non-empty one must parse as a 32-bit number, or
    // the whole read fails.
    if (!fields[7].empty()) {
        std::optional<int64_t> day = ParseDecimal(fields[7], INT32_MIN, INT32_MAX);
        if (!day) {
            VELQSysLog(LOG_ERR, "(%d) szLine[%s] has a bad expiry day\n", __LINE__, line.text.c_str());
            VLIBErrSet(ERR_BAD_ACCOUNT_LINE);
            return -1;
        }
        user.expire = static_cast<int32_t>(*day);
    }

    char mail[kMailSize] = {};
    // A failed mail lookup is logged and the mail taken as empty; it does not fail the read.
    if (VLIBFileGetKeyValue(SZF_MAIL, user.name.c_str(), mail, sizeof mail, 0) == -1) {
        VELQSysLog(LOG_ERR, "%d: get email failed. (%X)", __LINE__, VLIBErrGet());
        std::memset(mail, 0, sizeof mail);
    }
    user.mail = mail;

    // One NUL for each of the four strings plus one byte. A user "bob" with a 34-byte hash, no
    // description and no mail needs sizeof(VELQUSER) + 42.
    size_t total =
        sizeof(VELQUSER) + user.name.size() + user.hash.size() + user.description.size() + user.mail.size() + 5;
    *needed = static_cast<int>(total);
    if (record == nullptr) return 0;
    if (static_cast<size_t>(size) < total) {
        VLIBErrSet(ERR_BUF_TOO_SMALL);
        return -1;
    }

    // Zeroing the whole buffer puts every string's terminating NUL in place before put copies only
    // the string's own bytes.
    std::memset(record, 0, static_cast<size_t>(size));
    char* at = reinterpret_cast<char*>(record) + sizeof(VELQUSER);
    // put copies a string at the cursor, moves the cursor past the string and its NUL, and returns
    // where the string starts.
    auto put = [&at](std::string_view text) {
        char* start = at;
        std::memcpy(at, text.data(), text.size());
        at += text.size() + 1;
        return start;
    };
    record->szName = put(user.name);
    record->szPasswd = put(user.hash);
    char decoded[kDecodeSize] = {};
    if (VLIBStrDecodeColon(user.description.c_str(), decoded, sizeof decoded) < 0) {
        VELQSysLog(LOG_ERR, "%d: VLIBStrDecodeColon failed.(%X)", __LINE__, VLIBErrGet());
        // An undecodable description is stored still colon-encoded rather than failing the read.
        record->szDesc = put(user.description);
    } else {
        // Decoding never lengthens the text, so it fits the raw text's room.
        record->szDesc = put(decoded);
    }
    record->iExpire = user.expire;
    record->szMail = put(user.mail);
    return 1;
}

}  // namespace

// Only the record kind, a non-null name and size arguments that SizeArgumentsValid approves go on.
// Anything else gives ERR_BAD_PARAMETERS before any lock is taken.
int UserGetChecked(int kind, const char* name, VELQUSER* record, int size, int* needed) {
    if (kind != VELQ_KIND_RECORD || name == nullptr || !SizeArgumentsValid(record, size, needed)) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return UserGet(name, record, size, needed);
}

// Only a guestsupport value of exactly "no" gives 0; an absent key, an unreadable file or any
// other value gives 1.
int GuestSupported() {
    char value[8] = {};
    int found = VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "guestsupport", value, sizeof value, 0);
    return found > 0 && std::strcmp(value, "no") == 0 ? 0 : 1;
}

namespace {

// Names of the domain user list, machine accounts left out; nothing when the
// list cannot be read.
std::optional<int> CountDomainUsers() {
    // A domain list that cannot be opened gives nullopt, the same as a read error.
    platform::File file = file::OpenExisting(SZF_DOMAIN_USER);
    if (!file) return std::nullopt;
    int count = 0;
    std::string line;
    int c;
    do {
        line.clear();
        while ((c = std::getc(file.Get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        std::string_view text = file::CText(line);
        // Empty lines and names that contain '$' are left out of the count.
        if (!text.empty() && text.find('$') == std::string_view::npos) ++count;
    } while (c != EOF);
    // A read error discards the count instead of returning a partial one.
    if (std::ferror(file.Get())) return std::nullopt;
    return count;
}

}  // namespace

// A nonzero flags value must set one of its three low bits: 8 is refused and 9 accepted. Only
// flags of 0 add the domain users. The count covers passwd entries with a uid of kFirstUserUid and
// above, leaving out kGuestUid when guests are not supported.
int UserCount(int flags) {
    if (flags != 0 && (flags & 0x7) == 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    LockHold lock(LOCK_PW);
    if (!lock.Take(VLIB_LOCK_SH)) {
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    PasswdWalk walk;
    if (!walk.Opened()) {
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    const bool guests = GuestSupported() == 1;
    int entries = 0;
    int count = 0;
    while (std::optional<PasswdEntry> entry = walk.Next()) {
        // entries counts every passwd entry, system accounts included, for the check after the
        // loop.
        ++entries;
        if (entry->uid < kFirstUserUid) continue;
        if (entry->uid == kGuestUid && !guests) continue;
        ++count;
    }
    if (flags == 0) {
        char joined[8] = {};
        if (VLIBFileGetKeyValue(SZF_VELQ_INFO, "domainjoined", joined, sizeof joined, 0) > 0 &&
            std::strcmp(joined, "yes") == 0) {
            std::optional<int> domain = CountDomainUsers();
            count = domain ? count + *domain : 0;
        }
    }
    // A passwd without the system's own accounts is not a real one.
    if (entries <= 1 || (guests && entries <= 2)) {
        VLIBErrSet(ERR_SYSTEM_FAILURE);
        return -1;
    }
    return count;
}

}  // namespace velq::account

using namespace velq::account;

extern "C" struct passwd* PpwdVLIBGetLocalPwName(const char* szName) {
    // C entry point: the lookup runs inside CatchOutOfMemory with nullptr as its fallback result,
    // and a non-null result is the shared area.
    return velq::CatchOutOfMemory(static_cast<passwd*>(nullptr), [&] { return GetLocalPwName(szName); });
}

extern "C" struct passwd* PpwdVLIBGetLocalSpName(const char* szName) {
    return velq::CatchOutOfMemory(static_cast<passwd*>(nullptr), [&] { return GetLocalSpName(szName); });
}

// The scope argument is ignored; only kind, name and the size arguments reach UserGetChecked.
extern "C" int VELQUserGet(int /*scope*/, int kind, const char* szName, PVELQUSER pUser, int cbUser, int* pcbNeeded) {
    return velq::CatchOutOfMemory(-1, [&] { return UserGetChecked(kind, szName, pUser, cbUser, pcbNeeded); });
}

extern "C" int VELQGuestSupported(void) {
    // The fallback of 1 is the same answer GuestSupported gives when the setting cannot be read.
    return velq::CatchOutOfMemory(1, [&] { return GuestSupported(); });
}

extern "C" int VELQUserCount(int flags) {
    return velq::CatchOutOfMemory(-1, [&] { return UserCount(flags); });
}
