// The exit statuses of the update run, one name each; every step that ends
// the run returns one of these.
#pragma once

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

}  // namespace velq::updater::status
