/*
 * Makes and checks the files of a signed package: key pairs, copies of public keys, and a
 * signature over a checksum list of the package folder. SignPackage reads and checks the secret
 * key, lists the folder with PackageFiles, hashes each file in ChecksumList, and replaces the
 * signature file with the list embedded. Key files are read through ReadKeyFile, which caps their
 * size. New key files are placed so that an existing file is not overwritten. Failures return
 * false or nullopt, with the reason in error.
 */
#include "sim/package_signing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/fd.hpp"
#include "lib/checksum_list.hpp"
#include "lib/package_check.hpp"
#include "lib/signify.hpp"
#include "platform/replace.hpp"

namespace velq::sim::signing {
namespace {

using velq::platform::ReplaceMode;

const std::string kKeysFolder(velq::checksum::kKeysFolder);

// The caller must call this right after the failing call, before anything else changes errno.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

constexpr size_t kKeyFileLimit = velq::signify::kMaxKeyFileSize;

std::optional<std::string> ReadKeyFile(const std::string& path, std::string* error) {
    // O_NONBLOCK keeps open from hanging on a FIFO at the path. fstat on the open descriptor then
    // refuses anything that is not a regular file.
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        *error = Reason(path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kKeyFileLimit) {
        *error = path + ": not a key file (a regular file of a few hundred bytes)";
        return std::nullopt;
    }
    // A single read of at most the limit plus one byte; the text is cut to what was actually read.
    std::string text(kKeyFileLimit + 1, '\0');
    ssize_t got = ::read(fd.Get(), text.data(), text.size());
    if (got < 0) {
        *error = Reason(path);
        return std::nullopt;
    }
    text.resize(static_cast<size_t>(got));
    return text;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The regular files of one folder level, named relative to the package
// folder with `prefix`; refuses every other kind of entry.
bool ListLevel(const std::string& folder, const std::string& prefix, std::vector<std::string>* files, bool* keyFolder,
               std::string* error) {
    // The folder is opened by path, but each entry is examined with fstatat relative to it without
    // following links. A link in the package is therefore seen as a link and refused.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((folder + "/" + prefix).c_str()), ::closedir);
    if (!dir) {
        *error = Reason(folder + "/" + prefix);
        return false;
    }
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string relative = prefix + name;
        struct stat st {};
        if (::fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = Reason(folder + "/" + relative);
            return false;
        }
        bool topLevel = prefix.empty();
        // At the top level the signature file is skipped, and a real key folder is noted for a
        // second pass instead of being listed. A link named like the key folder is not a folder to
        // lstat, so the regular-file test refuses it.
        if (topLevel && name == velq::package::kSignatureFile) continue;
        if (topLevel && name == kKeysFolder && S_ISDIR(st.st_mode)) {
            *keyFolder = true;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = "the package holds " + relative + ", which is not a regular file; only files are signed";
            return false;
        }
        // Inside the key folder only regular files whose names end in the key suffix are accepted.
        if (!topLevel && !IsKeyFileName(name)) {
            *error = "the package's key folder holds " + relative + ", which is not a public key (*.pub)";
            return false;
        }
        files->push_back(relative);
    }
    return true;
}

std::optional<checksum::Sha256> Digest(const std::string& path, std::string* error) {
    // The file is opened without following links and checked as regular on that descriptor, so the
    // bytes hashed belong to the file that was checked.
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        *error = Reason(path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file";
        return std::nullopt;
    }
    std::optional<checksum::FileDigest> hashed = checksum::HashToEnd(fd.Get());
    if (!hashed) {
        *error = Reason(path);
        return std::nullopt;
    }
    return hashed->digest;
}

bool Random(uint8_t* bytes, size_t size, std::string* error) {
    // getrandom may fill fewer bytes than asked, so the loop continues until all are filled. It
    // retries only on EINTR; any other failure, or a return of 0, stops.
    while (size > 0) {
        ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *error = Reason("no random bytes");
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// A new file, never over one that is there (nor through a link at its name).
bool PlaceNew(const std::string& path, const std::string& content, mode_t mode, std::string* error) {
    // Content goes to a temporary file, which is removed on failure, and is then placed under the
    // name. An EEXIST errno is reported as the file being there already.
    velq::platform::Replacement file(path, "", ReplaceMode::Exactly(mode),
                                     velq::platform::Replacement::OnFailure::kRemoveTemporary,
                                     velq::platform::PathKind::kHost);
    if (!file.Create() || !file.Write(content) || file.Finish() != velq::platform::Replacement::Finished::kDone ||
        !file.PlaceNew()) {
        *error = errno == EEXIST ? path + " is there already; a key is never replaced" : Reason(path);
        return false;
    }
    return true;
}

}  // namespace

bool IsKeyFileName(std::string_view name) {
    // The name must be longer than the suffix, so a file named only the suffix is not a key.
    return name.size() > checksum::kKeySuffix.size() && name.ends_with(checksum::kKeySuffix);
}

std::optional<std::vector<std::string>> PackageFiles(const std::string& folder, std::string* error) {
    std::vector<std::string> files;
    bool keyFolder = false;
    if (!ListLevel(folder, "", &files, &keyFolder, error)) return std::nullopt;
    // The key folder is listed only when the top level holds one, with names prefixed by its
    // folder. The sort then orders both levels together by their list names.
    if (keyFolder && !ListLevel(folder, kKeysFolder + "/", &files, &keyFolder, error)) {
        return std::nullopt;
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<std::string> ChecksumList(const std::string& folder, const std::vector<std::string>& files,
                                        std::string* error) {
    std::string list;
    for (const auto& name : files) {
        // Each file is opened anew in Digest, so one replaced by a link since listing is refused
        // here.
        auto digest = Digest(folder + "/" + name, error);
        if (!digest) return std::nullopt;
        list += checksum::FormatLine(name, *digest);
    }
    // Only a list the appliance reads back names the files it was made of
    // (a name with a ')' or a line break in it would not).
    std::string why;
    if (!checksum::ParseList(list, &why)) {
        *error = "the package's files cannot be listed: " + why;
        return std::nullopt;
    }
    return list;
}

namespace {

std::optional<signify::SecretKey> ReadSecretKey(const std::string& path, std::string* error) {
    auto text = ReadKeyFile(path, error);
    if (!text) return std::nullopt;
    // The parser's reason is kept and prefixed with the path.
    auto key = signify::ParseSecretKey(*text, error);
    if (!key) {
        *error = path + " is not a secret key for signing: " + *error;
        return std::nullopt;
    }
    // A key whose public half is not its seed's would sign what no public
    // key verifies.
    if (signify::SecretKeyFromSeed(key->seed, key->keyNumber).publicKey != key->publicKey) {
        *error = path + ": the secret key's public half does not belong to it";
        return std::nullopt;
    }
    return key;
}

}  // namespace

bool CheckSecretKeyFile(const std::string& path, std::string* error) { return ReadSecretKey(path, error).has_value(); }

bool SignPackage(const std::string& folder, const std::string& secretKeyFile, std::string* error) {
    auto key = ReadSecretKey(secretKeyFile, error);
    if (!key) return false;
    auto files = PackageFiles(folder, error);
    if (!files) return false;
    auto list = ChecksumList(folder, *files, error);
    if (!list) return false;
    // What signify -S says of its signatures: the public key's name.
    std::string name = BaseName(secretKeyFile);
    // The comment names the matching public key: "keys/release.sec" gives "verify with
    // release.pub". A name without .sec is used whole.
    if (name.ends_with(".sec")) name.resize(name.size() - 4);
    std::string signature =
        signify::FormatSignedMessage(signify::Sign(*key, *list), "verify with " + name + ".pub", *list);
    if (!velq::platform::ReplaceWhole(folder + "/" + velq::package::kSignatureFile, signature,
                                      ReplaceMode::Exactly(0644), velq::platform::PathKind::kHost)) {
        *error = Reason(folder + "/" + velq::package::kSignatureFile);
        return false;
    }
    return true;
}

bool MakeKeyPair(const std::string& prefix, std::string* error) {
    std::array<uint8_t, signify::kSeedSize> seed{};
    signify::KeyNumber number{};
    // Seed and key number come from two getrandom fills. Either failing stops before any file
    // exists.
    if (!Random(seed.data(), seed.size(), error) || !Random(number.data(), number.size(), error)) return false;
    signify::SecretKey key = signify::SecretKeyFromSeed(seed, number);
    std::string name = BaseName(prefix);
    struct stat st {};
    for (const char* suffix : {".sec", ".pub"}) {
        // Both names are checked with lstat first, so even a dangling link counts as taken, and
        // nothing is written if either name exists.
        if (::lstat((prefix + suffix).c_str(), &st) == 0) {
            *error = prefix + suffix + " is there already; a key is never replaced";
            return false;
        }
    }
    // The secret half is placed first, readable only by its owner, with the prefix's base name in
    // its comment.
    if (!PlaceNew(prefix + ".sec", signify::FormatSecretKey(key, name + " secret key"), 0600, error)) return false;
    if (!PlaceNew(prefix + ".pub", signify::FormatPublicKey(signify::PublicKeyOf(key), name + " public key"), 0644,
                  error)) {
        // Half a pair would only be refused by the next keygen.
        ::unlink((prefix + ".sec").c_str());
        return false;
    }
    return true;
}

std::optional<std::string> ReadPublicKeyFile(const std::string& path, std::string* error) {
    auto text = ReadKeyFile(path, error);
    if (!text) return std::nullopt;
    if (!signify::ParsePublicKey(*text, error)) {
        *error = path + " is not a signify public key: " + *error;
        return std::nullopt;
    }
    // The file's text is returned exactly as read once it parses, so the copy placed in a package
    // is byte-identical.
    return text;
}

std::optional<std::vector<std::string>> PublicKeysIn(const std::string& folder, std::string* error) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        *error = Reason(folder);
        return std::nullopt;
    }
    std::vector<std::string> keys;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        // Each entry named *.pub is taken without a type check here, joined to the folder path.
        // The sort fixes the order in which keys are placed.
        if (IsKeyFileName(name)) keys.push_back(folder + "/" + name);
    }
    if (keys.empty()) {
        *error = folder + " holds no public key (*.pub)";
        return std::nullopt;
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool PlacePublicKey(const std::string& keyFile, const std::string& folder, std::string* error) {
    std::string name = BaseName(keyFile);
    // The key keeps its own file name in the folder; a name not ending in .pub is refused before
    // any read.
    if (!IsKeyFileName(name)) {
        *error = keyFile + ": a public key file's name ends in .pub";
        return false;
    }
    auto text = ReadPublicKeyFile(keyFile, error);
    if (!text) return false;
    // Only the last folder level is made, and an existing one is accepted. ReplaceWhole then
    // replaces any key of the same name.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = Reason(folder);
        return false;
    }
    if (!velq::platform::ReplaceWhole(folder + "/" + name, *text, ReplaceMode::Exactly(0644),
                                      velq::platform::PathKind::kHost, velq::platform::Durability::kNotSynced)) {
        *error = Reason(folder + "/" + name);
        return false;
    }
    return true;
}

}  // namespace velq::sim::signing
