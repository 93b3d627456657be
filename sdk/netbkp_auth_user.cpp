// A user request's share of the network-backup server accounts: a server
// user (root, admin, rsync) created, renamed away or modified moves the
// smmsp membership, the "auth users" name and the secret with it.
#include <strings.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "lib/c_boundary.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/netbkp.h"
#include "velq/password.h"
#include "velq/syslog.h"

namespace velq::netbkp {
namespace {

constexpr const char* kSource = "sdk/velquser";
constexpr const char* kOperation = "ZavUdarurAuthUserSet";
constexpr size_t kStoredSecretSize = 146;

bool IsServerUser(const char* name) {
    if (name == nullptr) return false;
    for (const char* server : {"root", "admin", "rsync"}) {
        if (::strcasecmp(name, server) == 0) return true;
    }
    return false;
}

// The rsync account a modification applies to: "admin" is served as "root".
const char* ServedAs(const char* name) { return std::strcmp(name, "admin") == 0 ? "root" : name; }

// The secret the file holds for the account, kept when the caller has only
// the password's MD5-crypt hash and so cannot make a new one.
std::optional<std::string> CurrentSecret(const char* account) {
    const std::string key = std::string(account) + ":";
    std::array<char, kStoredSecretSize> line{};
    if (VLIBFileGetLine(SZF_RSYNCD_SECRETS, key.c_str(), line.data(), static_cast<int>(line.size()), OP_FIND_PREFIX) <=
        0) {
        VELQSysLog(LOG_ERR, "%s(%d):can not get rsync server password! ", kOperation, __LINE__);
        return std::nullopt;
    }
    std::string secret(line.data() + key.size());
    // A secret is the crypt half, '|' and the scrambled half.
    const size_t bar = secret.find('|');
    if (bar == std::string::npos || bar == 0) {
        VELQSysLog(LOG_ERR, "%s(%d): %s format error! ", kOperation, __LINE__, SZF_RSYNCD_SECRETS);
        return std::nullopt;
    }
    return secret;
}

std::optional<std::string> NewSecret(const char* password) {
    std::array<char, NETBKP_CRYPT_SIZE> crypted{};
    std::array<char, NETBKP_SCRAMBLED_SIZE> scrambled{};
    if (VELQNetBkpCryptPass(password, crypted.data(), static_cast<int>(crypted.size())) < 0) return std::nullopt;
    if (VELQStrCrypt(password, scrambled.data(), static_cast<int>(scrambled.size())) < 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VELQStrCrypt() failed", kSource, kOperation, __LINE__);
        return std::nullopt;
    }
    std::string secret = std::string(crypted.data()) + "|" + scrambled.data();
    if (secret.size() + 1 > NETBKP_SECRET_SIZE) return std::nullopt;
    return secret;
}

}  // namespace

int AuthUserSet(const char* oldName, const char* newName, const char* password) {
    if (password == nullptr || newName == nullptr) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : bad parameter!!", kSource, kOperation, __LINE__);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    const bool oldIsServer = IsServerUser(oldName);
    const bool newIsServer = IsServerUser(newName);
    if (!oldIsServer && !newIsServer) return 0;

    if (oldIsServer && !newIsServer) {
        if (VELQSmmspGroupSet(oldName, nullptr, VELQ_SMMSP_REMOVE) < 0) {
            VELQSysLog(LOG_ERR, "%s %s(%d): VELQSmmspGroupSet() failed!!", kSource, kOperation, __LINE__);
            return -1;
        }
        if (VELQZavUdarurSetServerPasswd(oldName, nullptr, nullptr, NETBKP_OP_DELETE) < 0) {
            VELQSysLog(LOG_ERR, "%s %s(%d): VELQZavUdarurDelServerPasswd() failed", kSource, kOperation, __LINE__);
            return -1;
        }
        return 0;
    }

    // Only an added or modified account needs a secret.
    std::optional<std::string> secret =
        oldIsServer && IsPasswdMD5Encrypt(password) == 1 ? CurrentSecret(ServedAs(oldName)) : NewSecret(password);
    if (!secret) return -1;

    if (!oldIsServer) {
        if (VELQSmmspGroupSet(nullptr, newName, VELQ_SMMSP_ADD) < 0) {
            VELQSysLog(LOG_ERR, "%s %s(%d): add an auth user failed!!VELQSmmspGroupSe()", kSource, kOperation,
                       __LINE__);
            return -1;
        }
        if (VELQZavUdarurSetServerPasswd(nullptr, newName, secret->c_str(), NETBKP_OP_ADD) < 0) {
            VELQSysLog(LOG_ERR, "%s %s(%d): VELQZavUdarurSetServerPasswd() failed", kSource, kOperation, __LINE__);
            return -1;
        }
        return 0;
    }
    if (std::strcmp(oldName, newName) != 0 && VELQSmmspGroupSet(oldName, newName, VELQ_SMMSP_RENAME) < 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VELQSmmspGroupSet() failed", kSource, kOperation, __LINE__);
        return -1;
    }
    if (VELQZavUdarurSetServerPasswd(ServedAs(oldName), ServedAs(newName), secret->c_str(), NETBKP_OP_MODIFY) < 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VELQZavUdarurSetServerPasswd() failed", kSource, kOperation, __LINE__);
        return -1;
    }
    return 0;
}

}  // namespace velq::netbkp

extern "C" int ZavUdarurAuthUserSet(const char* szOldName, const char* szNewName, const char* szPasswd) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::netbkp::AuthUserSet(szOldName, szNewName, szPasswd); });
}
