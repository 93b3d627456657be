/*
 * Builds an update package folder for a simulated appliance from the board's current partition
 * layout. The package holds a VERSION file, one image per partition, an optional user archive, a
 * copy of the updater, public keys and a signature. BuildPackage checks all options before it
 * creates or writes anything in the folder. It then removes an earlier package's signature and
 * keys, writes the files, and signs last so the signature covers them all. Generated images come
 * from ImageWriter, seeded by image name and version, and each is recorded as a known image. The
 * directory and boot-loader configuration images are copied from the chip instead.
 */
#include "sim/package.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "lib/checksum_list.hpp"
#include "lib/package_check.hpp"
#include "platform/sim/flash_state.hpp"
#include "sim/flash_tools.hpp"
#include "sim/known_images.hpp"
#include "sim/package_signing.hpp"
#include "platform/root.hpp"

namespace velq::sim {
namespace {

namespace fs = velq::platform::flashsim;
namespace simflash = velq::sim::flash;

const std::string kKeysFolder(velq::checksum::kKeysFolder);

// Image files of the partitions whose names differ from them.
std::string ImageOfPartition(std::string_view partition) {
    // Only these two partitions have image files with other names. partitionOf in BuildPackage
    // maps an image name back to its partition through this function.
    if (partition == "RedBoot") return "RedBoot.msys";
    if (partition == "rd.gz") return "rd.bin";
    return std::string(partition);
}

bool MakeDirs(const std::string& path) {
    // Each prefix up to a '/' is made in turn, then the whole path. The search starts at index 2,
    // so a leading '/' never yields an empty or root mkdir. For example, "/a/b" makes "/a", then
    // "/a/b". An existing folder is accepted.
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The value of a key in a key="value" file of the appliance ("" when absent).
std::string KeyValue(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // A line matches only when the key is directly followed by '='. With key "buildnumber",
        // neither "build=1" nor "buildnumberX=1" matches. The first matching line wins.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') {
            continue;
        }
        std::string value = line.substr(key.size() + 1);
        // One surrounding pair of double quotes is stripped, so buildnumber="500" gives 500. An
        // unquoted value is taken as it stands.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return "";
}

std::string SelfDir() {
    char path[4096];
    // readlink does not add a terminator, so its returned length builds the string. On failure,
    // "." is returned.
    ssize_t got = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (got <= 0) return ".";
    std::string self(path, static_cast<size_t>(got));
    return self.substr(0, self.rfind('/'));
}

// The installed version with the next build number.
bool DefaultVersion(const std::string& root, std::string* version, std::string* error) {
    std::string file = root + "/etc.defaults/VERSION";
    std::string build = KeyValue(file, "buildnumber");
    char* end = nullptr;
    unsigned long number = std::strtoul(build.c_str(), &end, 10);
    if (build.empty() || *end != '\0') {
        *error = "the installed build number in " + file + " is not a number; give --version";
        return false;
    }
    *version = KeyValue(file, "majorversion") + "." + KeyValue(file, "minorversion") + "." +
               KeyValue(file, "buildphase") + "." + std::to_string(number + 1);
    return true;
}

std::vector<std::string> SplitVersion(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
    return parts;
}

// Recognisable pseudo-random content: a label line, then bytes of a
// generator seeded by the label, so two packages differ and one is
// reproducible.
class ImageWriter {
public:
    // The label is FNV-1a hashed from the same start value as kSeed to seed a xorshift generator.
    // A zero state would make xorshift yield zeros forever, so it becomes 1.
    explicit ImageWriter(std::string label) : label_(std::move(label)) {
        for (char c : label_) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
        if (state_ == 0) state_ = 1;
    }

    bool Write(const std::string& path, uint64_t size) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string chunk;
        uint64_t done = 0;
        std::string head = label_ + "\n";
        while (done < size && out) {
            chunk.clear();
            // The first chunk opens with the label and a newline, cut to size for small images;
            // chunks are then filled up to 64 KiB with generator bytes. For example, size 10 with
            // a 31-byte head writes just the head's first 10 bytes.
            if (done == 0) chunk = head.substr(0, static_cast<size_t>(std::min<uint64_t>(head.size(), size)));
            while (chunk.size() < 65536 && done + chunk.size() < size) chunk += static_cast<char>(Next());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            done += chunk.size();
        }
        out.close();
        // The stream state after close shows whether any write or the close failed.
        return out.good();
    }

private:
    uint8_t Next() {
        // One xorshift64* step: three shift-xors, then a multiply whose top byte is the output.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<uint8_t>((state_ * 0x2545F4914F6CDD1Dull) >> 56);
    }

    std::string label_;
    uint64_t state_ = 0xCBF29CE484222325ull;
};

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    ::unlink(to.c_str());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    // The mode is set after writing, since ofstream creates the file with the default mode less
    // the umask.
    return out.good() && ::chmod(to.c_str(), mode) == 0;
}

// An earlier package's signature and key folder, which would otherwise be
// taken for this one's.
bool RemoveStale(const std::string& folder, std::string* error) {
    std::string signature = folder + "/" + velq::package::kSignatureFile;
    std::string keys = folder + "/" + kKeysFolder;
    // A missing signature is not an error.
    if (::unlink(signature.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + signature + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Nothing exists at the key folder's name, so there is nothing to remove.
    if (::lstat(keys.c_str(), &st) != 0) return true;
    bool removed = true;
    // A key folder is emptied one level deep and then removed. An entry that cannot be unlinked,
    // such as a subfolder, stops the removal with errno's reason. A non-folder at that name is
    // simply unlinked.
    if (S_ISDIR(st.st_mode)) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(keys.c_str()), ::closedir);
        removed = dir != nullptr;
        while (removed) {
            dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) break;
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") removed = ::unlinkat(dirfd(dir.get()), entry->d_name, 0) == 0;
        }
        removed = removed && ::rmdir(keys.c_str()) == 0;
    } else {
        removed = ::unlink(keys.c_str()) == 0;
    }
    if (!removed) *error = "cannot remove " + keys + ": " + std::strerror(errno);
    return removed;
}

// size is the room the partition has; dataLength is the bytes its image takes. Images default to
// dataLength.
struct Partition {
    std::string name;
    uint32_t size = 0;
    uint32_t dataLength = 0;
};

// The partitions as the boot loader (NOR) or the disk report (M-Systems)
// sees them, in directory order.
bool CurrentPartitions(const std::string& root, const fs::Config& config, std::vector<Partition>* parts,
                       std::string* error) {
    // An M-Systems board has no FIS directory, so its configured windows stand for the partitions.
    if (config.kind == fs::Kind::MSys) {
        for (const auto& w : config.windows) parts->push_back({w.name, w.size, w.dataLength});
        return true;
    }
    auto entries = ReadFisDirectory(root, error);
    if (!entries) return false;
    for (const auto& e : *entries) {
        // szName may fill its field without a NUL, so strnlen bounds it by the field's size.
        parts->push_back({std::string(e.szName, strnlen(e.szName, sizeof e.szName)), e.ulSize, e.ulDataLength});
    }
    return true;
}

}  // namespace

std::optional<std::vector<FIS_ENTRY>> ReadFisDirectory(const std::string& root, std::string* error) {
    fs::Config config;
    if (!simflash::Sync(root, error) || !fs::LoadConfig(root, &config, error)) return std::nullopt;
    if (config.kind != fs::Kind::Nor || config.fisDevice < 0) {
        *error = "the board has no FIS directory";
        return std::nullopt;
    }
    // fisDevice names the window that holds the directory. A configuration without that window
    // gets the same error as a failed chip read.
    const fs::Window* dir = config.Find(config.fisDevice);
    std::string bytes;
    if (dir == nullptr || !simflash::ReadChip(root, dir->start, dir->size, &bytes)) {
        *error = "the FIS directory partition is not on the chip";
        return std::nullopt;
    }
    std::vector<FIS_ENTRY> entries;
    // Entries are fixed-size records read in order. The first one whose first byte is 0xFF ends
    // the directory, and a partial record at the end is not read.
    for (size_t at = 0; at + FIS_ENTRY_SIZE <= bytes.size(); at += FIS_ENTRY_SIZE) {
        const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        if (raw[0] == 0xFF) break;
        FIS_ENTRY entry{};
        VELQFISEntryDecode(raw, &entry);
        entries.push_back(entry);
    }
    return entries;
}

bool BuildPackage(const std::string& root, const PackageOptions& o, std::string* error) {
    std::string folder = velq::platform::NormalisePath(o.folder);
    // The prefix is root plus "/", so a sibling such as "/apps2" does not count as inside root
    // "/apps".
    if (!folder.starts_with(root + "/")) {
        // The run keeps its backup in the package folder, and nothing may
        // be written outside the appliance.
        *error = "the package folder must lie inside the appliance " + root;
        return false;
    }
    fs::Config config;
    if (!fs::LoadConfig(root, &config, error)) return false;
    std::vector<Partition> parts;
    if (!CurrentPartitions(root, config, &parts, error)) return false;

    std::string version = o.version;
    if (version.empty() && !DefaultVersion(root, &version, error)) return false;
    std::vector<std::string> v = SplitVersion(version);
    // Exactly four non-empty parts are needed, none holding a quote or a line break, because each
    // is written quoted on its own VERSION line.
    if (v.size() != 4 || std::any_of(v.begin(), v.end(), [](const std::string& p) {
            return p.empty() || p.find_first_of("\"\n\r") != std::string::npos;
        })) {
        *error = "bad version " + version + " (major.minor.phase.build, e.g. 2.0.3.500)";
        return false;
    }
    // The model defaults to the appliance's "unique" value and is written quoted too, so the same
    // characters are refused. An absent key gives an empty model, which passes.
    std::string model = o.model.empty() ? KeyValue(root + "/etc.defaults/velqinfo.conf", "unique") : o.model;
    if (model.find_first_of("\"\n\r") != std::string::npos) {
        *error = "the model id must be one line without double quotes";
        return false;
    }

    std::vector<std::string> images = o.images;
    // Without --image, each partition gets an image except the per-board directory and boot-loader
    // configuration. Those two are included only when named.
    if (images.empty()) {
        for (const auto& p : parts) {
            if (p.name != FIS_DIRECTORY_NAME && p.name != FIS_REDBOOT_CONFIG_NAME) {
                images.push_back(ImageOfPartition(p.name));
            }
        }
    }
    // The returned pointer stays valid because parts is not changed after this point.
    auto partitionOf = [&](const std::string& image) -> const Partition* {
        for (const auto& p : parts) {
            if (ImageOfPartition(p.name) == image) return &p;
        }
        return nullptr;
    };
    auto holds = [&](const std::string& image) {
        return std::find(images.begin(), images.end(), image) != images.end();
    };
    // An image with no partition, or a --grow or --size entry for an image the package lacks,
    // refuses the build before anything is written.
    for (const auto& image : images) {
        if (partitionOf(image) == nullptr) {
            *error = "the board has no partition for the image " + image;
            return false;
        }
    }
    for (const auto& entry : o.grow) {
        if (!holds(entry.first)) {
            *error = "--grow names " + entry.first + ", which the package does not hold";
            return false;
        }
    }
    for (const auto& entry : o.sizes) {
        if (!holds(entry.first)) {
            *error = "--size names " + entry.first + ", which the package does not hold";
            return false;
        }
    }

    std::string updater =
        o.updater.empty() ? velq::platform::NormalisePath(SelfDir() + "/../updater/updater") : o.updater;
    struct stat st {};
    if (::stat(updater.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "no updater program at " + updater + " (give --updater PATH)";
        return false;
    }
    std::vector<std::string> keys;
    // Each key in the given folder is parsed now, so a bad key stops the build before the package
    // folder is touched.
    if (!o.updateKeys.empty()) {
        auto found = signing::PublicKeysIn(o.updateKeys, error);
        if (!found) return false;
        for (const auto& key : *found) {
            if (!signing::ReadPublicKeyFile(key, error)) return false;
        }
        keys = *found;
    }
    // The signing key is checked before building, so a package is not built only to fail at
    // signing.
    if (!o.signKey.empty() && !signing::CheckSecretKeyFile(o.signKey, error)) return false;
    if (!MakeDirs(folder)) {
        *error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Stale files go before anything is written, so an earlier package's signature and keys are
    // never signed or taken for this one's.
    if (!RemoveStale(folder, error)) return false;
    auto fail = [&](const std::string& what) {
        *error = "cannot write " + folder + "/" + what + ": " + std::strerror(errno);
        return false;
    };

    std::ofstream versionFile(folder + "/VERSION", std::ios::trunc);
    // VERSION uses the key="value" format that KeyValue reads, with v's parts in major, minor,
    // phase, build order.
    versionFile << "unique=\"" << model << "\"\nmajorversion=\"" << v[0] << "\"\nminorversion=\"" << v[1]
                << "\"\nbuildphase=\"" << v[2] << "\"\nbuildnumber=\"" << v[3] << "\"\n";
    versionFile.close();
    if (!versionFile.good()) return fail("VERSION");
    std::printf("%-16s %s %s\n", "VERSION", model.c_str(), version.c_str());

    for (const auto& image : images) {
        const Partition* part = partitionOf(image);
        // The size is the partition's data length by default. With --grow it is the partition size
        // plus that many erase blocks, and --size gives it exactly and overrides --grow. For
        // example, size 0x20000, grow 2 and erase size 0x10000 give 0x40000. The values are
        // widened to 64 bits before multiplying.
        uint64_t size = part->dataLength;
        if (auto it = o.grow.find(image); it != o.grow.end()) {
            size = uint64_t{part->size} + uint64_t{it->second} * config.eraseSize;
        }
        if (auto it = o.sizes.find(image); it != o.sizes.end()) size = it->second;
        std::string path = folder + "/" + image;
        bool written = false;
        if (image == FIS_DIRECTORY_NAME || image == FIS_REDBOOT_CONFIG_NAME) {
            // Per-board data: the package carries what the board holds now.
            const fs::Window* w = nullptr;
            for (const auto& window : config.windows) {
                if (window.name == image) w = &window;
            }
            std::string bytes;
            // The per-board image comes from the chip window of the same name. It is cut to the
            // chosen size but never exceeds the window, and the printed size is what was written.
            // It is not recorded as a known image.
            written = w != nullptr && simflash::ReadChip(root, w->start, w->size, &bytes);
            if (written) {
                bytes.resize(static_cast<size_t>(std::min<uint64_t>(size, bytes.size())));
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                out.close();
                written = out.good();
                size = bytes.size();
            }
        } else {
            // The boot loader knows the image by its bytes from now on.
            written = ImageWriter("velq-sim image " + image + " " + version).Write(path, size) &&
                      images::RememberFile(root, part->name, path, "package " + version);
        }
        if (!written) return fail(image);
        std::printf("%-16s %10llu bytes  (partition %s: 0x%08X bytes)%s\n", image.c_str(),
                    static_cast<unsigned long long>(size), part->name.c_str(), part->size,
                    size > part->size ? "  larger than its partition" : "");
    }
    if (o.userArchive) {
        // The user archive is a fixed 4096 bytes of generator content under its own label.
        if (!ImageWriter("velq-sim user archive " + version).Write(folder + "/hda1.tgz", 4096)) {
            return fail("hda1.tgz");
        }
        std::printf("%-16s %10d bytes\n", "hda1.tgz", 4096);
    }
    // A copy, not a link: the program is started from the package folder.
    if (!CopyFile(updater, folder + "/updater", 0755)) return fail("updater");
    std::printf("%-16s copied from %s\n", "updater", updater.c_str());
    for (const auto& key : keys) {
        if (!signing::PlacePublicKey(key, folder + "/" + kKeysFolder, error)) return false;
        std::printf("%-16s %s\n", (kKeysFolder + "/" + key.substr(key.rfind('/') + 1)).c_str(),
                    "a key the appliance trusts after the update");
    }
    // Signing comes last because PackageFiles lists whatever regular files the folder holds at
    // that moment.
    if (!o.signKey.empty()) {
        if (!signing::SignPackage(folder, o.signKey, error)) return false;
        std::printf("%-16s signed with %s\n", velq::package::kSignatureFile, o.signKey.c_str());
    }
    return true;
}

}  // namespace velq::sim
