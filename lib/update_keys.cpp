// The appliance's update keys: the folder of "*.pub" files it trusts, read
// for every check, and replaced whole after an update that carries new keys.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/package_check.hpp"
#include "platform/fs.hpp"
#include "platform/replace.hpp"

namespace velq::package {
namespace {

// Removes a folder of plain files that this module wrote (the previous keys,
// or a new folder a failed install left).
void RemoveKeyFolder(const std::string& folder) {
    platform::Dir dir(platform::Opendir(folder.c_str()));
    if (dir) {
        while (const dirent* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            platform::Unlink((folder + "/" + std::string(name)).c_str());
        }
    }
    platform::Rmdir(folder.c_str());
}

}  // namespace

bool LoadTrustedKeys(const std::string& folder, std::vector<TrustedKey>* keys, std::string* error) {
    keys->clear();
    platform::Dir dir(platform::Opendir(folder.c_str()));
    if (!dir && errno == ENOENT && !folder.ends_with(".old")) {
        // A swap without the exchange was cut after the old keys stepped
        // aside: they are still the ones trusted.
        return LoadTrustedKeys(folder + ".old", keys, error);
    }
    if (!dir) {
        if (errno == ENOENT) return true;
        *error = "the update keys folder " + folder + " cannot be read: " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name.size() > checksum::kKeySuffix.size() && name.ends_with(checksum::kKeySuffix) && name[0] != '.') {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        platform::Fd fd(platform::OpenRegular(path.c_str(), O_RDONLY));
        struct stat st {};
        std::string text(signify::kMaxKeyFileSize + 1, '\0');
        ssize_t got = -1;
        if (fd && ::fstat(fd.Get(), &st) == 0 && static_cast<uint64_t>(st.st_size) <= signify::kMaxKeyFileSize) {
            got = ::read(fd.Get(), text.data(), text.size());
        }
        if (got < 0 || static_cast<size_t>(got) > signify::kMaxKeyFileSize) {
            *error = "the update key " + path + " cannot be read as a key file";
            return false;
        }
        text.resize(static_cast<size_t>(got));
        std::string why;
        std::optional<signify::PublicKey> key = signify::ParsePublicKey(text, &why);
        if (!key) {
            *error = "the update key " + path + " is malformed: " + why;
            return false;
        }
        keys->push_back({name, *key});
    }
    return true;
}

bool InstallKeys(const Check& check, const std::string& folder, std::string* error) {
    const std::string fresh = folder + ".new";
    RemoveKeyFolder(fresh);
    if (platform::Mkdir(fresh.c_str(), 0755) != 0) {
        *error = "cannot make " + fresh + ": " + std::strerror(errno);
        return false;
    }
    for (const ListedFile& file : check.files) {
        if (file.keyText.empty()) continue;
        std::string name = file.name.substr(file.name.find('/') + 1);
        platform::Replacement key(fresh + "/" + name, "", platform::ReplaceMode::Exactly(0644),
                                  platform::Replacement::OnFailure::kRemoveTemporary);
        if (!key.Create() || !key.Write(file.keyText) || key.Finish() != platform::Replacement::Finished::kDone ||
            !key.PlaceNew()) {
            *error = "cannot write " + fresh + "/" + name + ": " + std::strerror(errno);
            RemoveKeyFolder(fresh);
            return false;
        }
    }
    platform::SyncFolderOf((fresh + "/.").c_str());
    // Swapped as one step, so that a power cut leaves the old keys or the new.
    struct stat st {};
    bool hadKeys = platform::Lstat(folder.c_str(), &st) == 0;
    int swapped = hadKeys ? platform::Exchange(folder.c_str(), fresh.c_str())
                          : platform::RenameAndSyncFolder(fresh.c_str(), folder.c_str());
    if (swapped != 0 && hadKeys && (errno == EINVAL || errno == ENOSYS)) {
        // A kernel without the exchange: the old folder steps aside first; a
        // cut in between leaves the keys under ".old", and no key trusted.
        const std::string old = folder + ".old";
        RemoveKeyFolder(old);
        swapped = platform::RenameAndSyncFolder(folder.c_str(), old.c_str());
        if (swapped == 0) swapped = platform::RenameAndSyncFolder(fresh.c_str(), folder.c_str());
        if (swapped == 0) RemoveKeyFolder(old);
        hadKeys = false;
    }
    if (swapped != 0) {
        *error = "cannot put the new keys in place of " + folder + ": " + std::strerror(errno);
        RemoveKeyFolder(fresh);
        return false;
    }
    platform::SyncFolderOf(folder.c_str());
    if (hadKeys) RemoveKeyFolder(fresh);
    return true;
}

}  // namespace velq::package
