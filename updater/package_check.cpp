/*
 * Checks an update package before it is applied and keeps the outcome for the rest of the run.
 * UPDTICheckPackage clears any earlier result and stores the verdict of CheckPackage in a
 * file-scope optional. It refuses a refused package, and otherwise checks each planned image's
 * size against the flash. Later calls read that stored result: ListedDigest and FlashMatchesList
 * compare what was written against the signed list only when the verdict is verified, and
 * InstallPackageKeys installs keys carried by a verified package. A mismatch sets a flag that
 * PackageChanged reports until the next reset.
 */
#include "updater/package_check.hpp"

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/malloc_owner.hpp"
#include "lib/package_check.hpp"
#include "platform/fs.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"
#include "updater/run_state.hpp"
#include "updater/status.hpp"
#include "updater/update_log_lines.hpp"
#include "velq/mtd.h"
#include "velq/syslog.h"

namespace velq::updater {
namespace {

constexpr char kName[] = "UPDTICheckPackage";
constexpr size_t kChunk = 16384;

// Empty until UPDTICheckPackage runs, and again after ResetPackageCheck; every reader treats an
// empty result, or a verdict other than verified, as having no list.
std::optional<package::Check> gCheck;
bool gPackageChanged = false;

// Logs the reason, writes it to the update log after the refused prefix, and returns the refused
// status so that a caller can return it directly.
int Refuse(int line, const std::string& reason) {
    VELQSysLog(LOG_ERR, "%s(%d): the package is refused: %s", kName, line, reason.c_str());
    UPDTLogWrite((std::string(updatelog::kPackageRefused) + reason).c_str());
    return status::kPackageRefused;
}

// The most any image can take of this board's flash: the whole disk, or
// every partition of the directory together, when the directory names its
// own partition (one cut short describes less than the flash, and the plan
// reports it). 0 when it cannot be known now (the directory is read again,
// and a failure reported, before the write).
uint64_t FlashBytes() {
    // An M-Systems disk has a fixed size, format units times unit size, so no directory is read.
    if (BlVELQMTDIsMSys() == 1) return uint64_t{MSYS_FORMAT_UNITS} * MSYS_UNIT_SIZE;
    int32_t cbEntries = 0;
    // This first call passes no buffer and only asks how many bytes the entries need.
    if (VELQMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbEntries) < 0 || cbEntries <= 0) return 0;
    base::MallocPtr<FIS_ENTRY> entries = base::MallocOwned<FIS_ENTRY>(static_cast<size_t>(cbEntries));
    int32_t cbUsed = 0;
    // A failed allocation makes count -1, so the loop is skipped and 0 is returned.
    int count = entries ? VELQMTDGetPartitionInfo(gszDevMtdPartition, entries.get(), cbEntries, &cbUsed) : -1;
    uint64_t total = 0;
    bool whole = false;
    for (int i = 0; i < count; ++i) {
        total += entries.get()[i].ulSize;
        // The compare is bounded by the size of the name field, so it never reads past a name that
        // has no terminator.
        whole =
            whole || ::strncasecmp(entries.get()[i].szName, FIS_DIRECTORY_NAME, sizeof entries.get()[i].szName) == 0;
    }
    return whole ? total : 0;
}

// Every image of the plan that the package holds can be written: an empty
// one could never be, and one larger than the flash neither; both are found
// before the services stop, not after the partition is erased.
int CheckImages() {
    uint64_t flash = FlashBytes();
    // Stops at the plan's count, at the table's size, or at the first record with no file,
    // whichever comes first.
    for (int32_t i = 0; i < gnPatchInfo && i < kMaxPatchInfo && gPatchInfo[i].file != nullptr; ++i) {
        const char* file = gPatchInfo[i].file;
        uint64_t size = 0;
        // When ImageSize gives no size for the file, it is not checked.
        if (!ImageSize(file, &size)) continue;
        if (size == 0) return Refuse(__LINE__, "the image \"" + std::string(file) + "\" is empty");
        // The UINT32_MAX bound applies even when the flash size is unknown (0).
        if ((flash != 0 && size > flash) || size > UINT32_MAX) {
            return Refuse(__LINE__, "the image \"" + std::string(file) + "\" of " + std::to_string(size) +
                                        " bytes is larger than the flash (" + std::to_string(flash) + " bytes)");
        }
    }
    return status::kSuccess;
}

}  // namespace

const checksum::Sha256* ListedDigest(const char* file, uint64_t* size) {
    // Returns null when there is no check, the verdict is not verified, the name is null or the
    // file is not listed; size is written only when a digest is returned.
    if (!gCheck || gCheck->verdict != package::Verdict::kVerified || file == nullptr) return nullptr;
    const package::ListedFile* listed = gCheck->Find(file);
    if (listed == nullptr) return nullptr;
    if (size != nullptr) *size = listed->size;
    return &listed->digest;
}

void NotePackageChanged() { gPackageChanged = true; }
bool PackageChanged() { return gPackageChanged; }

bool FlashMatchesList(const char* file, const char* device) {
    uint64_t size = 0;
    const checksum::Sha256* digest = ListedDigest(file, &size);
    // With no listed digest there is nothing to compare, so the flash counts as matching.
    if (digest == nullptr) return true;
    base::Fd fd(platform::Open(device, O_RDONLY));
    std::vector<uint8_t> buffer(kChunk);
    checksum::Sha256Stream sha;
    uint64_t done = 0;
    // A failed open leaves fd false and the loop never runs, so for a nonzero listed size done
    // stays short and the check fails.
    while (fd && done < size) {
        // Reads at most one chunk and never past the listed size; for example, a listed size of
        // 40000 bytes is read as 16384, 16384, then 7232.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
        ssize_t got = ::read(fd.Get(), buffer.data(), want);
        // End of device or a read error ends the loop; done then falls short of size and the check
        // fails.
        if (got <= 0) break;
        sha.Update({buffer.data(), static_cast<size_t>(got)});
        done += static_cast<uint64_t>(got);
    }
    if (done == size && sha.Finish() == *digest) return true;
    VELQSysLog(LOG_ERR, "%s(%d): the image [%s] read back from %s is not the one the signed list names", __func__,
               __LINE__, file, device);
    NotePackageChanged();
    return false;
}

void InstallPackageKeys() {
    // Only a verified package that carries keys changes the trusted keys.
    if (!gCheck || gCheck->verdict != package::Verdict::kVerified || !gCheck->CarriesKeys()) return;
    std::string error;
    if (!package::InstallKeys(*gCheck, package::kTrustedKeysFolder, &error)) {
        VELQSysLog(LOG_ERR, "%s(%d): the update keys are not replaced: %s", __func__, __LINE__, error.c_str());
        UPDTLogWrite(("The update keys are not replaced (the old ones stay): " + error).c_str());
        return;
    }
    std::string names;
    for (const package::ListedFile& file : gCheck->files) {
        // Each name is logged without its leading folder, as the text after the first slash; a
        // name with no slash is kept whole, because find returns npos and npos + 1 is 0.
        if (!file.keyText.empty()) names += (names.empty() ? "" : ", ") + file.name.substr(file.name.find('/') + 1);
    }
    VELQSysLog(LOG_ERR, "%s(%d): the appliance now trusts the update keys %s", __func__, __LINE__, names.c_str());
    UPDTLogWrite(("The appliance now trusts the update keys " + names).c_str());
}

void ResetPackageCheck() {
    gCheck.reset();
    gPackageChanged = false;
}

}  // namespace velq::updater

int UPDTICheckPackage() {
    using namespace velq::updater;
    ResetPackageCheck();
    // The optional is always filled here, so the dereferences below are defined.
    gCheck = velq::package::CheckPackage(gszUpdateDir);
    if (gCheck->verdict == velq::package::Verdict::kRefused) return Refuse(__LINE__, gCheck->reason);
    VELQSysLog(LOG_ERR, "%s(%d): %s", kName, __LINE__, gCheck->reason.c_str());
    UPDTLogWrite((std::string(velq::updatelog::kPackageAccepted) + gCheck->reason).c_str());
    // An accepted package is still refused when an image is empty or too large.
    return CheckImages();
}
