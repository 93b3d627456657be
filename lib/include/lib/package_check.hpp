// The check of an unpacked update package against the update keys the
// appliance trusts: which files it holds, that each is a regular file read
// without following a link, and, on an appliance with a key, that its signed
// checksum list covers every file the update reads and matches their bytes.
// The checker program and the updater's analysis both decide through it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/checksum_list.hpp"
#include "lib/signify.hpp"

namespace velq::package {

// The signature with the checksum list embedded, in the package folder.
inline constexpr char kSignatureFile[] = "SHA256.sig";
// Larger signature files are refused unread.
inline constexpr uint64_t kMaxSignatureFileSize = 64 * 1024;
// The keys the appliance trusts: its files "*.pub" (an appliance path).
inline constexpr char kTrustedKeysFolder[] = "/usr/velq/etc/update-keys";
// The package's own program, which the checker starts.
inline constexpr char kUpdaterFile[] = "updater";

// Every file of a package that the update reads or runs (besides the keys
// of update-keys/ and the signature): when present, each must be a regular
// file and, on an appliance with a key, listed.
std::span<const std::string_view> RunFiles();

enum class Verdict {
    kVerified,  // signed by a trusted key; every listed file as listed
    kUnsigned,  // accepted without a check: the appliance has no update key
    kRefused,
};

struct ListedFile {
    std::string name;
    checksum::Sha256 digest{};
    uint64_t size = 0;    // as read by the check
    std::string keyText;  // a key file's contents (update-keys/NAME.pub)
};

struct Check {
    Verdict verdict = Verdict::kRefused;
    // One sentence for the logs: why it was refused, or how it was accepted.
    std::string reason;
    // Verified: every listed file, in the list's order.
    std::vector<ListedFile> files;

    const ListedFile* Find(std::string_view name) const;
    // The package names the keys the appliance is to trust after it.
    bool CarriesKeys() const;
};

struct Options {
    // An appliance path, taken under the simulation root.
    std::string trustedKeysFolder = kTrustedKeysFolder;
    // Receives the bytes of the package's updater as they are hashed (the
    // checker's copy that is run); false from it refuses the package.
    checksum::ChunkSink updaterSink;
};

// `packageFolder` is a host path (already under the root when one is set).
Check CheckPackage(const std::string& packageFolder, const Options& options = {});

// The keys of a trusted keys folder; a key file that cannot be read or
// parsed makes the whole set unusable (false, *error naming the file).
struct TrustedKey {
    std::string file;
    signify::PublicKey key;
};
bool LoadTrustedKeys(const std::string& folder, std::vector<TrustedKey>* keys, std::string* error);

// After a successful update from a package that carries update-keys/: the
// appliance trusts exactly those keys, the folder replaced as one step (a
// new folder written and synced, exchanged with the old one, the parent
// synced). False with *error when the old keys stay.
bool InstallKeys(const Check& check, const std::string& folder, std::string* error);

}  // namespace velq::package
