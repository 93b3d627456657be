// The exit statuses of the update run, one name each; every step that ends
// the run returns one of these.
#pragma once

#include "velq/package.h"

namespace velq::updater::status {

constexpr int kSuccess = 0;
constexpr int kOpenCwd = 1;
constexpr int kReturnCwd = 2;
constexpr int kChdir = 3;
constexpr int kBadInstalledVersion = 6;
constexpr int kBadPackageVersion = 7;
constexpr int kNoInstalledModel = 8;
constexpr int kNoPackageModel = 9;
constexpr int kNotNewer = 10;
constexpr int kOtherVendor = 12;
constexpr int kNotUpgradable = 13;
// A stop signal before the flash was changed, or another run in progress.
constexpr int kStopped = 14;
constexpr int kBackup = 15;
constexpr int kMemory = 16;
// Less than 2 MiB free on /writeable: the same status as kMemory.
constexpr int kNoFreeSpace = 16;
constexpr int kConfig = 17;
constexpr int kReadDirectory = 18;
constexpr int kPlan = 19;
constexpr int kWrite = 20;
constexpr int kFixUp = 21;
constexpr int kDefaultFsNotSet = 22;
constexpr int kDriverBuffer = 23;
constexpr int kReboot = 24;
// The package check refused the package (unsigned on an appliance with an
// update key, an unknown key, a malformed signature or list, a file missing,
// unlisted or differing, a package file that is not a regular file or an
// image the run cannot write); nothing was stopped or written. Also when an
// image read back from the flash is not the one the list names (rolled back).
constexpr int kPackageRefused = VLIB_PACKAGE_REFUSED;

// The message key the user interface shows for each status of the original
// table, indexed by the status (0 to 24).
constexpr const char* kMessageKeys[25] = {
    "upgrade_success",      "error_dirop",          "error_dirop",          "error_dirop",
    "error_bootmediaop",    "error_bootmediaop",    "error_read_ver",       "error_read_patch_ver",
    "error_read_mod",       "error_read_patch_mod", "error_version",        "error_model",
    "error_company",        "error_patch",          "error_update_unknown", "error_update_unknown",
    "error_update_unknown", "error_update_unknown", "error_update_unknown", "error_update_unknown",
    "error_update_unknown", "error_update_unknown", "error_update_unknown", "error_memory",
    "error_reboot",
};
// Beside that table: the key of status 25.
constexpr const char* kPackageRefusedMessageKey = "error_package_refused";

// The message key of any status the run ends with; nullptr for none.
constexpr const char* MessageKey(int status) {
    if (status >= 0 && status < 25) return kMessageKeys[status];
    if (status == kPackageRefused) return kPackageRefusedMessageKey;
    return nullptr;
}

}  // namespace velq::updater::status
