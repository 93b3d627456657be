// The updater's own check of its package, before anything is stopped or
// written, for an appliance whose installed system predates the checker as
// much as for one started through it; and what the later steps need of it:
// the signed checksums of the images (against what reached the flash) and
// the keys the appliance trusts after a successful update.
#pragma once

#include <cstdint>

#include "lib/checksum_list.hpp"

// 0, or the status kPackageRefused with the reason logged (system log and
// update log): the package check, then every image of the board's plan
// (gPatchInfo, selected) that the package holds must be able to be written:
// not empty, not larger than the flash.
int UPDTICheckPackage();

namespace velq::updater {

// The listed checksum and size of a package file, when the package was
// verified against a signed list that names it; nullptr otherwise.
const checksum::Sha256* ListedDigest(const char* file, uint64_t* size);

// What reached the flash differs from the signed list: a run that saw it
// ends with kPackageRefused (after its roll-back), never with success.
void NotePackageChanged();
bool PackageChanged();

// Hashes the first `size` bytes of a device and compares them with the
// listed checksum of `file` (for a write that has no read-back of its own).
// True when the package was not verified or the file is not listed.
bool FlashMatchesList(const char* file, const char* device);

// After a successful update from a package that carries update-keys/: the
// appliance trusts exactly those keys. A failure is logged; the update
// stands and the old keys stay.
void InstallPackageKeys();

// Forgets the check of a previous run (tests run several in one process).
void ResetPackageCheck();

}  // namespace velq::updater
