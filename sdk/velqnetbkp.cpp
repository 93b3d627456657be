// The rsync server's accounts: its "auth users" line, its secrets file, the
// restart around an edit, and the two halves of a secret.
#include <crypt.h>
#include <fcntl.h>
#include <nettle/md5.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/full_io.hpp"
#include "base/scope_guard.hpp"
#include "base/text.hpp"
#include "lib/c_boundary.hpp"
#include "platform/fs.hpp"
#include "platform/replace.hpp"
#include "platform/root.hpp"
#include "platform/sleep.hpp"
#include "sdk/netbkp_restart.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/netbkp.h"
#include "velq/proc.h"
#include "velq/syslog.h"

namespace velq::netbkp {
namespace {

constexpr const char* kSource = "sdk/velqnetbkp";
constexpr const char* kSecretsKeyLine = "secrets file = /etc/rsyncd.secrets";
constexpr const char* kAuthUsersKey = "auth users =";
constexpr const char* kAuthUsersPrefix = "auth users = ";
constexpr size_t kAuthUsersSize = 128;
// The placeholder of an otherwise empty list, as in the group files.
constexpr const char* kNoServerAccount = "nobody";
constexpr size_t kSecretLineSize = 146;
constexpr size_t kConfLineSize = 1024;
constexpr mode_t kSecretsMode = 0640;
constexpr uid_t kSecretsOwner = 0;
constexpr gid_t kSecretsGroup = 25;  // smmsp, whose members are the server users
constexpr auto kRestartPause = std::chrono::seconds(2);
constexpr const char* kServerPasswd = "VELQZavUdarurSetServerPasswd";

// crypt's alphabet: the scrambler writes its bytes six bits a character in
// it, so the text never holds ':', '|', blanks or line ends.
constexpr std::string_view kAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kKeyMax = 63;

// A setting of the factory settings file, or the default when the file or
// the key is missing; nothing when the value does not fit.
std::optional<std::string> Setting(const char* key, const char* fallback) {
    std::array<char, 256> value{};
    int got = VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, key, value.data(), static_cast<int>(value.size()), 0);
    if (got > 0) return std::string(value.data());
    if (got == 0 || VLIBErrGet() == ERR_OPEN_FAILED) return std::string(fallback);
    return std::nullopt;
}

bool IsSaltText(std::string_view salt) {
    return salt.size() == 4 && salt.find_first_not_of(kAlphabet) == std::string_view::npos;
}

std::optional<std::string> ScrambleKey() {
    std::optional<std::string> key = Setting(SZK_NETBKP_SCRAMBLE_KEY, SZ_NETBKP_SCRAMBLE_KEY_DEFAULT);
    if (!key || key->empty() || key->size() > kKeyMax) {
        VELQSysLog(LOG_ERR, "%s %s(%d): the setting %s of %s is missing or not 1 to %zu bytes", kSource, "VELQStrCrypt",
                   __LINE__, SZK_NETBKP_SCRAMBLE_KEY, SZF_VELQ_INFO_DEFAULT, kKeyMax);
        return std::nullopt;
    }
    return key;
}

// The key stream: MD5 of the key followed by the block number, block after
// block. Both directions XOR with it, so the same call undoes itself.
void ApplyKeyStream(std::string_view key, std::string& bytes) {
    std::array<uint8_t, MD5_DIGEST_SIZE> block{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % block.size() == 0) {
            md5_ctx context;
            md5_init(&context);
            md5_update(&context, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
            const uint8_t number = static_cast<uint8_t>(i / block.size());
            md5_update(&context, 1, &number);
            md5_digest(&context, block.size(), block.data());
        }
        bytes[i] = static_cast<char>(static_cast<uint8_t>(bytes[i]) ^ block[i % block.size()]);
    }
}

// Three bytes to four characters, the last group shorter (no padding).
std::string Encode(std::string_view bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        for (size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
        }
        for (size_t k = 0; k <= n; ++k) text.push_back(kAlphabet[(group >> (18 - 6 * k)) & 0x3F]);
    }
    return text;
}

// The inverse of Encode; nothing for text Encode cannot have written.
std::optional<std::string> Decode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 4) {
        const size_t n = std::min<size_t>(4, text.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t digit = 0;
            if (k < n && (digit = kAlphabet.find(text[i + k])) == std::string_view::npos) return std::nullopt;
            group = (group << 6) | static_cast<uint32_t>(digit);
        }
        const size_t count = n - 1;
        // Bits below the last byte stay zero in what Encode writes.
        if ((group & ((1u << (8 * (3 - count))) - 1)) != 0) return std::nullopt;
        for (size_t k = 0; k < count; ++k) bytes.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xFF));
    }
    return bytes;
}

int CopyOut(const std::string& text, char* buffer, int size) {
    if (text.size() + 1 > static_cast<size_t>(size)) {
        VLIBErrSet(ERR_BUF_TOO_SMALL);
        return -1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

bool FitsName(const char* name) {
    return name != nullptr && *name != '\0' && std::strpbrk(name, ":, \t\r\n") == nullptr;
}

bool FitsSecret(const char* secret) { return secret != nullptr && std::strpbrk(secret, "\r\n") == nullptr; }

// The secrets file is root's and its group's: a path that is not a plain
// file (a link planted there) is never read, written or given away.
enum class Existing { kRegular, kMissing, kOther };

Existing Inspect(const char* path, const char* operation, int line) {
    struct stat st {};
    if (platform::Lstat(path, &st) != 0) {
        if (errno == ENOENT) return Existing::kMissing;
        VELQSysLog(LOG_ERR, "%s %s(%d): stat(%s) failed! error_code[%d]=[%m]", kSource, operation, line, path, errno);
        return Existing::kOther;
    }
    if (S_ISREG(st.st_mode)) return Existing::kRegular;
    errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
    VELQSysLog(LOG_ERR, "%s %s(%d): %s is not a regular file, left as it is", kSource, operation, line, path);
    return Existing::kOther;
}

// Mode 0640, owner 0, group 25, through a descriptor that never follows a
// link. Under a simulation root a program that is not root cannot give the
// file away; the mode is still set and the owner left.
bool SecureSecrets(const char* operation, int line) {
    base::Fd fd(platform::OpenRegular(SZF_RSYNCD_SECRETS, O_RDONLY));
    if (!fd) {
        VELQSysLog(LOG_ERR, "%s %s(%d): open(%s) failed! error_code[%d]=[%m]", kSource, operation, line,
                   SZF_RSYNCD_SECRETS, errno);
        return false;
    }
    if (::fchmod(fd.Get(), kSecretsMode) != 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): chmod(%s) failed! error_code[%d]=[%m]", kSource, operation, line,
                   SZF_RSYNCD_SECRETS, errno);
        return false;
    }
    if (::fchown(fd.Get(), kSecretsOwner, kSecretsGroup) != 0) {
        const bool simulated = !platform::Root().empty() && ::geteuid() != 0 && errno == EPERM;
        if (!simulated) {
            VELQSysLog(LOG_ERR, "%s %s(%d): chown(%s) failed! error_code[%d]=[%m]", kSource, operation, line,
                       SZF_RSYNCD_SECRETS, errno);
            return false;
        }
    }
    return true;
}

// The rewrites keep the secrets' mode and make a missing file 0600 whatever
// the umask; anything else made on the way stays private too.
template <typename F>
int WithPrivateFiles(F edit) {
    const mode_t previous = ::umask(077);
    base::ScopeGuard restore([previous] { ::umask(previous); });
    return edit();
}

bool CreateSecrets(const std::string& line, const char* operation) {
    // Put at its name only when whole, and never over anything that came
    // there meanwhile.
    platform::Replacement secrets(SZF_RSYNCD_SECRETS, SZF_RSYNCD_SECRETS ".tmp", platform::ReplaceMode::KeepOr(0600),
                                  platform::Replacement::OnFailure::kRemoveTemporary);
    if (!secrets.Create()) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VELQFOpen(%s, \"w\") failed! error_code[%d]=[%m]", kSource, operation, __LINE__,
                   SZF_RSYNCD_SECRETS, errno);
        return false;
    }
    if (!secrets.Write(line + "\n") || secrets.Finish() != platform::Replacement::Finished::kDone ||
        !secrets.PlaceNew()) {
        VELQSysLog(LOG_ERR, "%s: %s(%d) - writing %s failed! error_code[%d]=[%m]", kSource, operation, __LINE__,
                   SZF_RSYNCD_SECRETS, errno);
        return false;
    }
    return true;
}

// The holds alive and whether an edit under them stopped the server; the
// library serves single-threaded callers.
int gRestartHolds = 0;
bool gServerStopped = false;

void StopServerOnce() {
    if (gServerStopped) return;
    gServerStopped = true;
    if (VLIBExecArgs(SZF_RSYNCD_SCRIPT, "stop", nullptr, nullptr, nullptr) != 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): failed to stop S84rsyncd.sh.", kSource, kServerPasswd, __LINE__);
    }
}

void StartServer() {
    platform::Sleep(kRestartPause);
    if (VLIBExecArgs(SZF_RSYNCD_SCRIPT, "start", nullptr, nullptr, nullptr) != 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s): failed to start S84rsyncd.sh.", kSource, __LINE__, kServerPasswd);
    }
}

}  // namespace

int StrCrypt(const char* plain, char* buffer, int size) {
    if (plain == nullptr || buffer == nullptr || size <= 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string bytes(plain);
    if (bytes.size() > NETBKP_PASSWD_MAX) {
        VELQSysLog(LOG_ERR, "%s %s(%d): a password of %zu bytes is longer than %d", kSource, "VELQStrCrypt", __LINE__,
                   bytes.size(), NETBKP_PASSWD_MAX);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::optional<std::string> key = ScrambleKey();
    if (!key) return -1;
    ApplyKeyStream(*key, bytes);
    return CopyOut(Encode(bytes), buffer, size);
}

int StrDecrypt(const char* scrambled, char* buffer, int size) {
    if (scrambled == nullptr || buffer == nullptr || size <= 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::optional<std::string> bytes = Decode(scrambled);
    std::optional<std::string> key = ScrambleKey();
    if (!key) return -1;
    if (bytes) ApplyKeyStream(*key, *bytes);
    // A NUL would end the password early: only another key writes one.
    if (!bytes || bytes->size() > NETBKP_PASSWD_MAX || bytes->find('\0') != std::string::npos) {
        VELQSysLog(LOG_ERR, "%s %s(%d): not a scrambled password", kSource, "VELQStrDecrypt", __LINE__);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return CopyOut(*bytes, buffer, size);
}

int NetBkpCryptPass(const char* password, char* buffer, int size) {
    constexpr const char* kOperation = "VELQNetBkpCryptPass";
    if (password == nullptr || buffer == nullptr || size < NETBKP_CRYPT_SIZE) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    buffer[0] = '\0';
    std::optional<std::string> salt = Setting(SZK_NETBKP_CRYPT_SALT, SZ_NETBKP_CRYPT_SALT_DEFAULT);
    if (!salt || !IsSaltText(*salt)) {
        VELQSysLog(LOG_ERR, "%s %s(%d): the setting %s of %s is not four characters of [./0-9A-Za-z]", kSource,
                   kOperation, __LINE__, SZK_NETBKP_CRYPT_SALT, SZF_VELQ_INFO_DEFAULT);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_r(password, salt->c_str(), data.get());
    // The failure token of crypt begins with '*', which no hash does.
    if (hashed == nullptr || hashed[0] == '*' || std::strlen(hashed) >= NETBKP_CRYPT_SIZE) {
        VELQSysLog(LOG_ERR, "%s(%d): crypt() failed!!", kOperation, __LINE__);
        return -1;
    }
    std::strcpy(buffer, hashed);
    return 0;
}

int DelSecret(const char* name) {
    constexpr const char* kOperation = "ZavUdarurDelSecret";
    if (!FitsName(name)) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : bad parameters", kSource, kOperation, __LINE__);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    switch (Inspect(SZF_RSYNCD_SECRETS, kOperation, __LINE__)) {
        case Existing::kRegular:
            break;
        case Existing::kMissing:
            VELQSysLog(LOG_ERR, "%s %s(%d): stat(%s) failed! error_code[%d]=[%m]\n", kSource, kOperation, __LINE__,
                       SZF_RSYNCD_SECRETS, errno);
            return -1;
        case Existing::kOther:
            return -1;
    }
    const std::string key = std::string(name) + ":";
    int removed =
        WithPrivateFiles([&] { return VLIBFileSetLine(SZF_RSYNCD_SECRETS, key.c_str(), nullptr, OP_FIND_PREFIX); });
    if (removed < 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VLIBFileSetLine(szFile=[%s], szKey=[%s]) failed (Delete Failed)", kSource,
                   kOperation, __LINE__, SZF_RSYNCD_SECRETS, key.c_str());
        return -1;
    }
    // A rewrite makes the file anew; it gets its mode and owners back.
    return SecureSecrets(kOperation, __LINE__) ? 0 : -1;
}

int SetRsyncdSecrets(const char* oldName, const char* newName, const char* secret) {
    constexpr const char* kOperation = "ZavUdarurSetRsyncdSecrets";
    if ((oldName != nullptr && !FitsName(oldName)) || !FitsName(newName) || !FitsSecret(secret)) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : bad parameters", kSource, kOperation, __LINE__);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string line = std::string(newName) + ":" + secret;
    if (line.size() + 1 > kSecretLineSize) {
        VELQSysLog(LOG_ERR, "%s %s(%d):can not set %s's password", kSource, kOperation, __LINE__, newName);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    switch (Inspect(SZF_RSYNCD_SECRETS, kOperation, __LINE__)) {
        case Existing::kMissing:
            if (!CreateSecrets(line, kOperation)) return -1;
            return SecureSecrets(kOperation, __LINE__) ? 0 : -1;
        case Existing::kOther:
            return -1;
        case Existing::kRegular:
            break;
    }

    // The old name's line, else one the new name already has (a second line
    // for the same name would leave the server reading the stale first one).
    int done = 0;
    for (const char* name : {oldName, newName}) {
        if (name == nullptr) continue;
        const std::string key = std::string(name) + ":";
        done = WithPrivateFiles(
            [&] { return VLIBFileSetLine(SZF_RSYNCD_SECRETS, key.c_str(), line.c_str(), OP_FIND_PREFIX); });
        if (done < 0) {
            VELQSysLog(LOG_ERR, "%s %s(%d):can not set %s's password", kSource, kOperation, __LINE__, newName);
            return -1;
        }
        if (done > 0) break;
    }
    if (done == 0 && VLIBFileAddLine(SZF_RSYNCD_SECRETS, nullptr, line.c_str(), OP_ADD_AFTER) < 1) {
        VELQSysLog(LOG_ERR, "%s %s(%d):can not add %s's password", kSource, kOperation, __LINE__, newName);
        return -1;
    }
    return SecureSecrets(kOperation, __LINE__) ? 0 : -1;
}

int SetAuthUser(const char* oldName, const char* newName, int op) {
    constexpr const char* kOperation = "ZavUdarurSetAuthUser";
    const bool valid = (op == NETBKP_OP_ADD && FitsName(newName)) ||
                       (op == NETBKP_OP_MODIFY && FitsName(oldName) && FitsName(newName)) ||
                       (op == NETBKP_OP_DELETE && FitsName(oldName));
    if (!valid) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : bad parameters", kSource, kOperation, __LINE__);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::array<char, kAuthUsersSize> current{};
    int got = VLIBFileGetLine(SZF_RSYNCD_CONF, kAuthUsersKey, current.data(), static_cast<int>(current.size()), 0);
    // A missing settings file has no such line either; adding one creates it.
    if (got < 0 && !(VLIBErrGet() == ERR_OPEN_FAILED && platform::Access(SZF_RSYNCD_CONF, F_OK) != 0)) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VLIBFileGetLine(szStrFile=[%s], szKey=[auth users]) failed", kSource,
                   kOperation, __LINE__, SZF_RSYNCD_CONF);
        return -1;
    }
    if (got <= 0) {
        if (op == NETBKP_OP_DELETE) return 0;
        const std::string line = std::string(kAuthUsersPrefix) + newName;
        if (line.size() + 1 > kAuthUsersSize) {
            VELQSysLog(LOG_ERR, "%s %s(%d): the line [%s] would be longer than %zu bytes", kSource, kOperation,
                       __LINE__, line.c_str(), kAuthUsersSize - 1);
            return -1;
        }
        if (VLIBFileAddLine(SZF_RSYNCD_CONF, nullptr, line.c_str(), OP_ADD_AFTER) < 1) {
            VELQSysLog(LOG_ERR, "%s %s(%d): VLIBFileAddLine(szStrFile=[%s], szLine=[%s]) failed", kSource, kOperation,
                       __LINE__, SZF_RSYNCD_CONF, line.c_str());
            return -1;
        }
        return 0;
    }

    // The line found is the one rewritten: a line that merely holds the text
    // further in would have its names written over the real one.
    if (std::strncmp(current.data(), kAuthUsersKey, std::strlen(kAuthUsersKey)) != 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): the line [%s] of %s does not begin with [%s], left as it is", kSource,
                   kOperation, __LINE__, current.data(), SZF_RSYNCD_CONF, kAuthUsersKey);
        return -1;
    }
    const char* equals = current.data() + std::strlen(kAuthUsersKey) - 1;
    std::array<char, kAuthUsersSize> value{};
    if (VLIBStrTrimSpace(const_cast<char*>(equals + 1), value.data()) < 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VLIBStrTrimSpace(szInputStr=[%s]) failed", kSource, kOperation, __LINE__,
                   equals + 1);
        return -1;
    }
    // Names as rsync reads them: blanks around a name and empty items are
    // not names.
    std::vector<std::string> names;
    for (std::string_view rest = value.data(); !rest.empty();) {
        const size_t comma = std::min(rest.find(','), rest.size());
        std::string_view item = base::Trim(rest.substr(0, comma));
        if (!item.empty()) names.emplace_back(item);
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    auto same = [](const std::string& listed, const char* name) { return ::strcasecmp(listed.c_str(), name) == 0; };
    auto find = [&](const char* name) -> std::ptrdiff_t {
        const auto at = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return same(n, name); });
        return at == names.end() ? -1 : at - names.begin();
    };
    if (op == NETBKP_OP_ADD) {
        if (find(newName) < 0) names.emplace_back(newName);
    } else {
        // Every listing of the old name goes: one left in another letter case
        // would keep a removed account on the line.
        const std::ptrdiff_t oldAt = find(oldName);
        std::erase_if(names, [&](const std::string& n) { return same(n, oldName); });
        if (op == NETBKP_OP_MODIFY && find(newName) < 0) {
            names.insert(oldAt >= 0 ? names.begin() + oldAt : names.end(), newName);
        }
    }

    // The rsync server reads an empty list as "no login needed": with the
    // last server account gone, the list names a user that has no secret,
    // so the backup modules stay closed.
    if (names.empty()) names.emplace_back(kNoServerAccount);

    std::string line = kAuthUsersPrefix;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) line.push_back(',');
        line += names[i];
    }
    if (line.size() + 1 > kAuthUsersSize) {
        VELQSysLog(LOG_ERR, "%s %s(%d): the line [%s] would be longer than %zu bytes", kSource, kOperation, __LINE__,
                   line.c_str(), kAuthUsersSize - 1);
        return -1;
    }
    if (VLIBFileSetLine(SZF_RSYNCD_CONF, kAuthUsersKey, line.c_str(), OP_FIND_PREFIX) < 1) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VLIBFileSetLine(szFile=[%s], szKey=[auth users]) failed", kSource, kOperation,
                   __LINE__, SZF_RSYNCD_CONF);
        return -1;
    }
    return 0;
}

ServerRestartHold::ServerRestartHold() { ++gRestartHolds; }

ServerRestartHold::~ServerRestartHold() {
    if (--gRestartHolds > 0 || !gServerStopped) return;
    gServerStopped = false;
    StartServer();
}

int SetServerPasswd(const char* oldName, const char* newName, const char* secret, int op) {
    constexpr const char* kOperation = kServerPasswd;
    const bool valid = (op == NETBKP_OP_ADD && FitsName(newName) && FitsSecret(secret)) ||
                       (op == NETBKP_OP_MODIFY && FitsName(oldName) && FitsName(newName) && FitsSecret(secret)) ||
                       (op == NETBKP_OP_DELETE && FitsName(oldName));
    if (!valid) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : bad parameters", kSource, kOperation, __LINE__);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Once stopped, the server runs again whatever became of the edit.
    ServerRestartHold restart;
    StopServerOnce();

    if (SetAuthUser(oldName, newName, op) < 0) return -1;
    std::array<char, kConfLineSize> found{};
    int got = VLIBFileGetLine(SZF_RSYNCD_CONF, kSecretsKeyLine, found.data(), static_cast<int>(found.size()), 0);
    if (got < 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VLIBFileGetLine(szFile=[%s], szKey=[%s]) failed", kSource, kOperation, __LINE__,
                   SZF_RSYNCD_CONF, kSecretsKeyLine);
        return -1;
    }
    if (got == 0 && VLIBFileAddLine(SZF_RSYNCD_CONF, nullptr, kSecretsKeyLine, OP_ADD_AFTER) < 1) {
        VELQSysLog(LOG_ERR, "%s %s(%d): VLIBFileAddLine(szFile=[%s], szLine=[%s]) failed", kSource, kOperation,
                   __LINE__, SZF_RSYNCD_CONF, kSecretsKeyLine);
        return -1;
    }
    const int edited = op == NETBKP_OP_DELETE
                           ? DelSecret(oldName)
                           : SetRsyncdSecrets(op == NETBKP_OP_ADD ? nullptr : oldName, newName, secret);
    return edited < 0 ? -1 : 0;
}

}  // namespace velq::netbkp

using namespace velq::netbkp;

extern "C" int VELQZavUdarurSetServerPasswd(const char* szOldName, const char* szNewName, const char* szSecret,
                                            int op) {
    return velq::CatchOutOfMemory(-1, [&] { return SetServerPasswd(szOldName, szNewName, szSecret, op); });
}

extern "C" int ZavUdarurSetAuthUser(const char* szOldName, const char* szNewName, int op) {
    return velq::CatchOutOfMemory(-1, [&] { return SetAuthUser(szOldName, szNewName, op); });
}

extern "C" int ZavUdarurSetRsyncdSecrets(const char* szOldName, const char* szNewName, const char* szSecret) {
    return velq::CatchOutOfMemory(-1, [&] { return SetRsyncdSecrets(szOldName, szNewName, szSecret); });
}

extern "C" int ZavUdarurDelSecret(const char* szName) {
    return velq::CatchOutOfMemory(-1, [&] { return DelSecret(szName); });
}

extern "C" int VELQNetBkpCryptPass(const char* szPasswd, char* szBuf, int cbBuf) {
    return velq::CatchOutOfMemory(-1, [&] { return NetBkpCryptPass(szPasswd, szBuf, cbBuf); });
}

extern "C" int VELQStrCrypt(const char* szPlain, char* szBuf, int cbBuf) {
    return velq::CatchOutOfMemory(-1, [&] { return StrCrypt(szPlain, szBuf, cbBuf); });
}

extern "C" int VELQStrDecrypt(const char* szScrambled, char* szBuf, int cbBuf) {
    return velq::CatchOutOfMemory(-1, [&] { return StrDecrypt(szScrambled, szBuf, cbBuf); });
}
