// The check of an update package: every file it reads is opened from the
// package folder's own descriptor, never through a link, never blocking on a
// FIFO, only as a regular file, and hashed in chunks from that descriptor,
// each file read once.
#include "lib/package_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "base/fd.hpp"
#include "platform/fs.hpp"

namespace velq::package {
namespace {

using base::Fd;

constexpr std::string_view kRunFiles[] = {
    "VERSION", "UPDATELIST", "DEPENDENCY", "hda1.tgz", "updater",        "RedBoot.msys",  "zImage",
    "rd.bin",  "AllLib.tgz", "vendor",     "velqcfg",  "RedBoot Config", "FIS Directory",
};
// Files the analysis itself tests to be regular files its owner may read,
// refusing them with statuses of their own: here only a link is refused.
constexpr std::string_view kModeTestedFiles[] = {"VERSION", "UPDATELIST", "DEPENDENCY"};

Check Refuse(std::string reason) {
    Check check;
    check.verdict = Verdict::kRefused;
    check.reason = std::move(reason);
    return check;
}

const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// 1 present and regular, 0 absent, -1 anything else (*why says what).
int Kind(int dir, std::string_view name, std::string* why) {
    struct stat st {};
    if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        *why = "the package file " + Quoted(name) + " cannot be examined: " + std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "the package file " + Quoted(name) + " is " + KindOf(st.st_mode) + ", not a regular file";
        return -1;
    }
    return 1;
}

// A regular file of a folder, opened without following a link or blocking
// on a FIFO; the type is checked on the descriptor that is then read. -1
// with *why, or with errno ENOENT and *why empty when it is not there.
int OpenIn(int dir, std::string_view name, struct stat* st, std::string* why) {
    why->clear();
    int kind = Kind(dir, name, why);
    if (kind <= 0) {
        if (kind == 0) errno = ENOENT;
        return -1;
    }
    Fd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd || ::fstat(fd.Get(), st) != 0 || !S_ISREG(st->st_mode)) {
        // Changed since it was looked at: a link or another kind now.
        *why = "the package file " + Quoted(name) + " changed while it was checked";
        return -1;
    }
    return fd.Release();
}

// A file named "FOLDER/NAME" or "NAME" in the package folder; the folder
// itself is opened without following a link too.
int OpenPackageFile(int dir, std::string_view name, struct stat* st, std::string* why) {
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) return OpenIn(dir, name, st, why);
    std::string folder(name.substr(0, slash));
    Fd sub(::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
        if (errno == ENOENT) {
            why->clear();
            return -1;
        }
        *why = "the package folder " + Quoted(folder) + " cannot be opened (a link?): " + std::strerror(errno);
        return -1;
    }
    return OpenIn(sub.Get(), name.substr(slash + 1), st, why);
}

// Reads a file to its end in chunks, hashing it and handing each chunk to
// the sink, if any. False with *why.
bool Hash(int fd, std::string_view name, const checksum::ChunkSink* sink, checksum::Sha256* digest, uint64_t* size,
          std::string* why) {
    std::optional<checksum::FileDigest> hashed = checksum::HashToEnd(fd, sink);
    if (!hashed) {
        *why = errno != 0 ? "the package file " + Quoted(name) + " cannot be read: " + std::strerror(errno)
                          : "the copy of the package file " + Quoted(name) + " could not be made";
        return false;
    }
    *digest = hashed->digest;
    *size = hashed->size;
    return true;
}

// A small file read whole from its descriptor, refused above `limit` bytes
// without reading it.
bool ReadSmall(int fd, const struct stat& st, uint64_t limit, std::string* text) {
    if (static_cast<uint64_t>(st.st_size) > limit) return false;
    text->clear();
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text->append(buffer, static_cast<size_t>(got));
        if (text->size() > limit) return false;
    }
}

// The key files the package carries in update-keys/, read once (they are
// small): name "update-keys/NAME" to text. False with *why for a folder that
// is a link, or an entry that is not a small regular file.
bool ReadPackageKeys(int dir, std::map<std::string, std::string>* keys, bool* present, std::string* why) {
    std::string folder(checksum::kKeysFolder);
    struct stat st {};
    *present = false;
    if (::fstatat(dir, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) {
        *why = "the package's " + Quoted(folder) + " is " + KindOf(st.st_mode) + ", not a folder";
        return false;
    }
    *present = true;
    Fd sub(::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd listing(sub ? ::dup(sub.Get()) : -1);
    DIR* raw = listing ? ::fdopendir(listing.Get()) : nullptr;
    if (raw == nullptr) {
        *why = "the package's " + Quoted(folder) + " cannot be read";
        return false;
    }
    listing.Release();
    platform::Dir entries(raw);
    while (const dirent* entry = ::readdir(entries.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string full = folder + "/" + std::string(name);
        Fd fd(OpenIn(sub.Get(), name, &st, why));
        std::string text;
        if (!fd) return false;
        if (!ReadSmall(fd.Get(), st, signify::kMaxKeyFileSize, &text)) {
            *why = "the package's key file " + Quoted(full) + " is too large or cannot be read";
            return false;
        }
        (*keys)[full] = std::move(text);
    }
    return true;
}

// The signature file: 1 read, 0 absent, -1 refused (*why).
int ReadSignature(int dir, std::string* text, std::string* why) {
    struct stat st {};
    Fd fd(OpenIn(dir, kSignatureFile, &st, why));
    if (!fd) return why->empty() ? 0 : -1;
    if (!ReadSmall(fd.Get(), st, kMaxSignatureFileSize, text)) {
        *why = std::string(kSignatureFile) + " is larger than " + std::to_string(kMaxSignatureFileSize) +
               " bytes or cannot be read";
        return -1;
    }
    return 1;
}

// Without a signature check, the checker still runs only a copy of the
// updater made from a descriptor that followed no link.
Check CopyUpdater(int dir, const Options& options, Check accepted) {
    if (!options.updaterSink) return accepted;
    struct stat st {};
    std::string why;
    Fd fd(OpenIn(dir, kUpdaterFile, &st, &why));
    if (!fd) return Refuse(why.empty() ? "the package holds no updater" : why);
    checksum::Sha256 digest{};
    uint64_t size = 0;
    if (!Hash(fd.Get(), kUpdaterFile, &options.updaterSink, &digest, &size, &why)) return Refuse(why);
    return accepted;
}

}  // namespace

std::span<const std::string_view> RunFiles() { return kRunFiles; }

const ListedFile* Check::Find(std::string_view name) const {
    auto it = std::find_if(files.begin(), files.end(), [&](const ListedFile& f) { return f.name == name; });
    return it == files.end() ? nullptr : &*it;
}

bool Check::CarriesKeys() const {
    return std::any_of(files.begin(), files.end(), [](const ListedFile& f) { return !f.keyText.empty(); });
}

Check CheckPackage(const std::string& packageFolder, const Options& options) {
    Fd dir(platform::Open(packageFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Refuse("the package folder " + Quoted(packageFolder) + " cannot be opened");
    std::string why;
    for (std::string_view name : kRunFiles) {
        if (Kind(dir.Get(), name, &why) >= 0) continue;
        struct stat st {};
        bool modeTested =
            std::find(std::begin(kModeTestedFiles), std::end(kModeTestedFiles), name) != std::end(kModeTestedFiles);
        bool link =
            ::fstatat(dir.Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (!modeTested || link) return Refuse(why);
    }
    std::map<std::string, std::string> packageKeys;
    bool carriesKeys = false;
    if (!ReadPackageKeys(dir.Get(), &packageKeys, &carriesKeys, &why)) return Refuse(why);
    if (carriesKeys && packageKeys.empty()) return Refuse("the package's update-keys folder holds no key");

    std::vector<TrustedKey> trusted;
    if (!LoadTrustedKeys(options.trustedKeysFolder, &trusted, &why)) return Refuse(why);
    std::string signatureText;
    int signedPackage = ReadSignature(dir.Get(), &signatureText, &why);
    if (signedPackage < 0) return Refuse(why);

    if (trusted.empty()) {
        if (!carriesKeys) {
            Check accepted;
            accepted.verdict = Verdict::kUnsigned;
            accepted.reason = signedPackage ? "the package is signed, but this appliance has no update key to check it"
                                            : "the package is not signed; this appliance has no update key";
            return CopyUpdater(dir.Get(), options, std::move(accepted));
        }
        // The first keys of an appliance come with a package they sign.
        if (!signedPackage) return Refuse("the package carries update keys but is not signed");
        for (const auto& [name, text] : packageKeys) {
            std::optional<signify::PublicKey> key = signify::ParsePublicKey(text, &why);
            if (!key) return Refuse("the package's key file " + Quoted(name) + " is malformed: " + why);
            trusted.push_back({name, *key});
        }
    } else if (!signedPackage) {
        return Refuse("the package is not signed (no " + std::string(kSignatureFile) +
                      ") and this appliance has an update key");
    }

    std::optional<signify::SignedMessage> signedMessage = signify::ParseSignedMessage(signatureText, &why);
    if (!signedMessage) return Refuse(std::string(kSignatureFile) + " is malformed: " + why);
    const signify::Signature& signature = signedMessage->signature;
    const TrustedKey* signer = nullptr;
    bool known = false;
    for (const TrustedKey& key : trusted) {
        if (key.key.keyNumber != signature.keyNumber) continue;
        known = true;
        if (signify::Verify(key.key, signature, signedMessage->message)) {
            signer = &key;
            break;
        }
    }
    if (!known) {
        return Refuse("the package is signed by an unknown key (key number " +
                      signify::KeyNumberText(signature.keyNumber) + ")");
    }
    if (signer == nullptr) {
        return Refuse("the signature in " + std::string(kSignatureFile) + " does not match its checksum list");
    }
    std::optional<std::vector<checksum::Entry>> list = checksum::ParseList(signedMessage->message, &why);
    if (!list) return Refuse(std::string(kSignatureFile) + " is malformed: " + why);

    std::set<std::string, std::less<>> listed;
    for (const checksum::Entry& entry : *list) listed.insert(entry.name);
    for (std::string_view name : kRunFiles) {
        if (Kind(dir.Get(), name, &why) == 1 && !listed.contains(name)) {
            return Refuse("the package holds " + Quoted(name) + ", which the signed checksum list does not name");
        }
    }
    for (const auto& [name, text] : packageKeys) {
        if (!listed.contains(name)) {
            return Refuse("the package holds " + Quoted(name) + ", which the signed checksum list does not name");
        }
    }

    Check check;
    for (const checksum::Entry& entry : *list) {
        ListedFile file{entry.name, {}, 0, {}};
        if (auto key = packageKeys.find(entry.name); key != packageKeys.end()) {
            checksum::Sha256Stream sha;
            sha.Update({reinterpret_cast<const uint8_t*>(key->second.data()), key->second.size()});
            file.digest = sha.Finish();
            file.size = key->second.size();
            file.keyText = key->second;
            if (!signify::ParsePublicKey(file.keyText, &why)) {
                return Refuse("the package's key file " + Quoted(entry.name) + " is malformed: " + why);
            }
        } else {
            struct stat st {};
            Fd fd(OpenPackageFile(dir.Get(), entry.name, &st, &why));
            if (!fd) return Refuse(why.empty() ? "the listed file " + Quoted(entry.name) + " is missing" : why);
            const auto* sink = entry.name == kUpdaterFile ? &options.updaterSink : nullptr;
            if (!Hash(fd.Get(), entry.name, sink, &file.digest, &file.size, &why)) return Refuse(why);
        }
        if (file.digest != entry.digest) {
            return Refuse("the file " + Quoted(entry.name) + " differs from the signed checksum list");
        }
        check.files.push_back(std::move(file));
    }
    if (options.updaterSink && !listed.contains(kUpdaterFile)) return Refuse("the package holds no updater");
    check.verdict = Verdict::kVerified;
    check.reason = "the package is signed by the update key " + Quoted(signer->file) + " (key number " +
                   signify::KeyNumberText(signature.keyNumber) + ") and every listed file matches";
    return check;
}

}  // namespace velq::package
