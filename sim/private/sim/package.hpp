// Update packages for a simulated appliance, and the live view of a run's
// progress record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velq/mtd.h"

namespace velq::sim {

struct PackageOptions {
    std::string folder;
    std::string model;    // default: the installed model id
    std::string version;  // default: the installed version, build number + 1
    // Image files to include; empty: every image of the board except the
    // boot loader settings and the FIS directory.
    std::vector<std::string> images;
    // Image file -> erase blocks beyond its partition's size.
    std::map<std::string, uint32_t> grow;
    // Image file -> exact size in bytes.
    std::map<std::string, uint64_t> sizes;
    bool userArchive = false;  // hda1.tgz
    std::string updater;       // default: the updater built next to velq-sim
    std::string updateKeys;    // a folder whose *.pub the package carries
    std::string signKey;       // signify secret key file; empty: unsigned
};

// The FIS directory of a NOR board's simulated flash, as the boot loader
// reads it (up to the end mark). Nothing when the board has none.
std::optional<std::vector<FIS_ENTRY>> ReadFisDirectory(const std::string& root, std::string* error);

// Writes the package folder: VERSION, the images, the updater, optionally
// hda1.tgz. Prints one line per file.
bool BuildPackage(const std::string& root, const PackageOptions& options, std::string* error);

// Follows <root>/tmp/update.progress and update.message and draws the run's
// progress; returns the exit status the final record shows.
struct WatchOptions {
    int pid = 0;  // end when this process has exited
    int intervalMs = 100;
};
int WatchProgress(const std::string& root, const WatchOptions& options);

}  // namespace velq::sim
