/*
 * Estimates the least flash work an update package needs on a simulated board. Each package file
 * is mapped to a flash window. A file that is already present at the start of its window on the
 * chip is skipped. Every other file adds its erase blocks, its bytes, and its erase, program and
 * read times. The root overload loads the board's flash config and chip contents, then hands them
 * to the worker, which fills the Minimum only when it succeeds.
 */
#include "sim/board_minimum.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/sim/device_time.hpp"
#include "sim/flash_tools.hpp"

namespace velq::sim::timing {

namespace fs = platform::flashsim;

// Two package file names differ from the partition they are written to; every other name is its
// own partition.
std::string PartitionOfImage(const std::string& image) {
    if (image == "RedBoot.msys") return "RedBoot";
    if (image == "rd.bin") return "rd.gz";
    return image;
}

bool PackageMinimum(const fs::Config& config, const std::string& chip, const std::string& packageDir, Minimum* out,
                    std::string* error) {
    DIR* dir = ::opendir(packageDir.c_str());
    if (dir == nullptr) {
        *error = "cannot read the package " + packageDir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    // Sorting fixes the order of Minimum::images; ".", ".." and files that name no window are
    // skipped below.
    std::sort(names.begin(), names.end());
    Minimum m;
    for (const auto& name : names) {
        std::string partition = PartitionOfImage(name);
        const fs::Window* w = nullptr;
        for (const auto& window : config.windows) {
            // There is no break here, so when several windows share the name the last one wins.
            if (window.name == partition) w = &window;
        }
        std::string path = packageDir + "/" + name;
        struct stat st {};
        if (w == nullptr || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream in(path, std::ios::binary);
        std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && !in.good()) {
            *error = "cannot read " + path;
            return false;
        }
        std::string_view holds;
        // A window that reaches past the chip that was read leaves holds empty, so its image
        // always counts as needed.
        if (config.OnChip(*w) && uint64_t{w->start} - config.base + w->size <= chip.size()) {
            holds = std::string_view(chip).substr(w->start - config.base, w->size);
        }
        if (image.size() <= holds.size() && holds.substr(0, image.size()) == image) continue;
        // Blocks are rounded up: a 70000-byte image with 65536-byte erase blocks needs 2, and an
        // erase size of 0 gives 0.
        uint64_t blocks = config.eraseSize == 0 ? 0 : (image.size() + config.eraseSize - 1) / config.eraseSize;
        m.blocks += blocks;
        m.bytes += image.size();
        m.micros += fs::EraseMicros(config, blocks) + fs::ProgramMicros(config, image.size()) +
                    fs::ReadMicros(config, image.size());
        m.images.push_back(name);
    }
    *out = std::move(m);
    return true;
}

bool PackageMinimum(const std::string& root, const std::string& packageDir, Minimum* out, std::string* error) {
    fs::Config config;
    if (!fs::LoadConfig(root, &config, error)) return false;
    std::string chip;
    if (!flash::ReadChip(root, config.base, config.size, &chip)) {
        *error = "cannot read the chip of " + root + ": " + std::strerror(errno);
        return false;
    }
    return PackageMinimum(config, chip, packageDir, out, error);
}

}  // namespace velq::sim::timing
