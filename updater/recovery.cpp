// Putting back an update that lost its power. The journal (journal.hpp)
// names the backup and the partitions the run began to change; the run's
// own roll-back (UPDTRollBack, UPDTMSysRollBack) restores them with their
// old geometry, directory entries and, on a flash disk, the old
// partitioning; then every partition is compared with its backup.
//
// Rule for a cut after every partition was written and verified: the
// update is undone like any other. The journal only proves the flash; the
// configuration migration that follows the write needs the package's
// analysis and the database server, which a start cannot give it, so an
// update is finished only by the run itself.
#include "updater/recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fs.hpp"
#include "updater/journal.hpp"
#include "updater/msys.hpp"
#include "updater/package_files.hpp"
#include "updater/patch.hpp"
#include "updater/plan.hpp"
#include "updater/progress.hpp"
#include "updater/run_lock.hpp"
#include "updater/run_state.hpp"
#include "updater/status.hpp"
#include "updater/update_log_lines.hpp"
#include "velq/syslog.h"

namespace velq::updater {
namespace {

// Names the recovery in system log lines and is passed as the caller to RemoveBackupFolder.
constexpr char kName[] = "UPDTRecover";
// Buffer size in bytes that UPDTVerifyFile uses when comparing a backup file with its device.
constexpr int kVerifyChunk = 8192;

// The run state the recovery borrows, given back whatever happens.
class BorrowedRunState {
public:
    // Snapshots every global the recovery overwrites (package folder, device, both board tables,
    // their count, erase block size, board kind), so that RecoverInterruptedUpdate can change them
    // freely and still keep the promise of recovery.hpp.
    BorrowedRunState() {
        std::memcpy(updateDir_, gszUpdateDir, sizeof updateDir_);
        std::memcpy(device_, gszDevMtdPartition, sizeof device_);
        std::copy(std::begin(gPatchInfo), std::end(gPatchInfo), patchInfo_);
        std::copy(std::begin(gPartDevice), std::end(gPartDevice), partDevice_);
        nPatchInfo_ = gnPatchInfo;
        eraseBlock_ = gEraseBlockSize;
        junior_ = gJunior;
    }
    // Besides restoring the snapshot, clears both write ledgers: RollBack fills them from the
    // journal, and a later run in the same process would otherwise roll back what this recovery
    // described.
    ~BorrowedRunState() {
        std::memcpy(gszUpdateDir, updateDir_, sizeof updateDir_);
        std::memcpy(gszDevMtdPartition, device_, sizeof device_);
        std::copy(std::begin(patchInfo_), std::end(patchInfo_), gPatchInfo);
        std::copy(std::begin(partDevice_), std::end(partDevice_), gPartDevice);
        gnPatchInfo = nPatchInfo_;
        gEraseBlockSize = eraseBlock_;
        gJunior = junior_;
        UPDTIResetWriteLedger();
        UPDTMSysResetWriteLedger();
    }
    BorrowedRunState(const BorrowedRunState&) = delete;
    BorrowedRunState& operator=(const BorrowedRunState&) = delete;

private:
    // Sized from the globals themselves, so the memcpy calls move the whole arrays, bytes after
    // the terminator included.
    char updateDir_[sizeof gszUpdateDir];
    char device_[sizeof gszDevMtdPartition];
    PATCH_INFO patchInfo_[kMaxPatchInfo];
    PART_DEVICE partDevice_[kMaxPatchInfo];
    int32_t nPatchInfo_;
    uint32_t eraseBlock_;
    int32_t junior_;
};

// Turns a journal read result into the phrase Refuse appends to the journal path; kMissing and
// kRead are dealt with before this is called, so the default only words what is left.
const char* Reason(journal::ReadResult result) {
    switch (result) {
        case journal::ReadResult::kLink:
            return "is a symbolic link";
        case journal::ReadResult::kNotRegular:
            return "is not a regular file";
        case journal::ReadResult::kUnreadable:
            return "cannot be read";
        case journal::ReadResult::kDamaged:
            return "is damaged";
        default:
            return "is missing";
    }
}

// The backup the journal was written for: its folder (no link) and every
// file it names, of the length and CRC the journal recorded.
bool BackupBelongs(const journal::Contents& c, std::string* why) {
    // For folder "/x" and a saved entry "kernel" the file checked is "/x/b@ckup/mtd_kernel". Lstat
    // makes a link to a folder fail the S_ISDIR test.
    std::string folder = c.folder + "/b@ckup";
    struct stat st {};
    if (platform::Lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "its backup folder " + folder + " is missing or not a folder";
        return false;
    }
    for (const journal::Saved& s : c.saved) {
        std::string file = folder + "/mtd_" + s.name;
        uint64_t bytes = 0;
        uint32_t crc = 0;
        // A file that cannot be hashed, or whose length or CRC differs, refuses the whole journal:
        // the roll-back would otherwise write data the journal never recorded.
        if (!journal::FileCrc(file, &bytes, &crc) || bytes != s.bytes || crc != s.crc) {
            *why = "the backup file " + file + " is not the one it recorded";
            return false;
        }
    }
    return true;
}

// The entry starts zeroed, so a shorter name stays terminated; a name that fills szName keeps no
// terminator, which EntryName allows.
FIS_ENTRY EntryOf(const journal::Saved& s) {
    FIS_ENTRY entry{};
    std::memcpy(entry.szName, s.name.data(), std::min(s.name.size(), sizeof entry.szName));
    entry.ulFlashBase = s.base;
    entry.ulSize = s.size;
    entry.ulDataLength = s.length;
    return entry;
}

// True when any begin record exists for this index and step; the whole-disk format is recorded
// under index -1.
bool Begun(const journal::Contents& c, int index, journal::Step step) {
    return std::any_of(c.changes.begin(), c.changes.end(), [&](const journal::Change& change) {
        return change.begin && change.index == index && change.step == step;
    });
}

// On a flash disk, a begun format means re-partitioned, so UPDTMSysRollBack formats back to the
// old sizes and restores every partition; otherwise only partitions whose copy began. On RedBoot
// flash the begun geometry, entry, erase and write records rebuild the ledger that UPDTRollBack
// restores from, e.g. an erase at start 0x40000 with size 0x20000 becomes the extent [0x40000,
// 0x60000).
bool RollBack(const journal::Contents& c, const std::vector<FIS_ENTRY>& entries) {
    auto count = static_cast<int32_t>(entries.size());
    if (c.board == journal::Board::kMsys) {
        bool started[MSYS_PARTITIONS] = {};
        for (int i = 0; i < MSYS_PARTITIONS; ++i) started[i] = Begun(c, i, journal::Step::kCopy);
        UPDTMSysRestoreWriteLedger(started);
        return UPDTMSysRollBack(entries.data(), count, Begun(c, -1, journal::Step::kFormat) ? 1 : 0) == 0;
    }
    std::vector<Extent> touched;
    bool geometry[kMaxPatchInfo] = {};
    bool entry[kMaxPatchInfo] = {};
    for (const journal::Change& change : c.changes) {
        // Records with a negative index name no plan record and give no extent here.
        if (!change.begin || change.index < 0) continue;
        auto i = static_cast<size_t>(change.index);
        if (change.step == journal::Step::kGeometry) geometry[i] = true;
        if (change.step == journal::Step::kEntry) entry[i] = true;
        if (change.step == journal::Step::kErase || change.step == journal::Step::kWrite) {
            touched.push_back(ExtentOf(change.start, change.size));
        }
    }
    UPDTIRestoreWriteLedger(touched, geometry, entry);
    return UPDTRollBack(entries.data(), count) == 0;
}

// Every partition byte for byte its backup, and on RedBoot flash every
// directory entry as it was.
bool Verify(const journal::Contents& c, std::string* why) {
    // On boards other than kNor the device is "/dev/mtd" plus the saved index (index 3 gives
    // "/dev/mtd3"); on kNor it is looked up by name in the board tables chosen before RollBack. An
    // unknown name or a device that cannot be stat'ed counts as a mismatch.
    for (const journal::Saved& s : c.saved) {
        std::string device = "/dev/mtd" + std::to_string(s.index);
        if (c.board == journal::Board::kNor) {
            const char* named = SzUPDTGetDeviceByName(s.name.c_str());
            device = named != nullptr ? named : "";
        }
        std::string file = c.folder + "/b@ckup/mtd_" + s.name;
        struct stat st {};
        if (device.empty() || platform::Stat(device.c_str(), &st) != 0 ||
            UPDTVerifyFile(file.c_str(), device.c_str(), s.bytes, kVerifyChunk) != 0) {
            *why = "partition " + s.name + " does not match its backup";
            return false;
        }
    }
    if (c.board == journal::Board::kMsys) return true;
    // The first call, with no buffer, only reports the bytes needed; the extra entry covers a
    // remainder of cbNeeded over the entry size.
    int32_t cbNeeded = 0;
    if (VELQMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbNeeded) < 0 || cbNeeded <= 0) {
        *why = "the directory cannot be read";
        return false;
    }
    std::vector<FIS_ENTRY> directory(static_cast<size_t>(cbNeeded) / sizeof(FIS_ENTRY) + 1);
    int32_t cbUsed = 0;
    int count = VELQMTDGetPartitionInfo(gszDevMtdPartition, directory.data(),
                                        static_cast<int32_t>(directory.size() * sizeof(FIS_ENTRY)), &cbUsed);
    // The directory must hold exactly as many entries as were saved, and each saved record is
    // compared with the entry at its own index.
    if (count != static_cast<int>(c.saved.size())) {
        *why = "the directory does not hold the entries it held";
        return false;
    }
    for (const journal::Saved& s : c.saved) {
        const FIS_ENTRY& e = directory[static_cast<size_t>(s.index)];
        if (EntryName(e) != s.name || e.ulFlashBase != s.base || e.ulSize != s.size || e.ulDataLength != s.length) {
            *why = "the directory entry of " + s.name + " is not the one it was";
            return false;
        }
    }
    return true;
}

// Writes the line to both the system log and the update log; __LINE__ is this line, so every
// report carries the same number.
void Report(const std::string& line) {
    VELQSysLog(LOG_ERR, "%s(%d): %s", kName, __LINE__, line.c_str());
    UPDTLogWrite(line.c_str());
}

Recovery Refuse(const std::string& journalPath, const std::string& reason, std::string* why) {
    *why = "the update journal " + journalPath + " " + reason;
    Report(std::string(updatelog::kInterruptedNotUndone) + *why + ". The board needs service.");
    return Recovery::kRefused;
}

}  // namespace

Recovery RecoverInterruptedUpdate(std::string* why) {
    why->clear();
    std::string refusal;
    // A non-empty refusal wins even when a folder was also returned.
    std::optional<std::string> folder = journal::PendingFolder(&refusal);
    if (!refusal.empty()) return Refuse(journal::kPendingFile, "cannot be used: " + refusal, why);
    if (!folder) return Recovery::kNothing;
    const std::string path = journal::PathIn(*folder);
    journal::Contents c;
    int line = 0;
    journal::ReadResult read = journal::Read(path, &c, &line);
    if (read == journal::ReadResult::kMissing) {
        // The run removes its journal before the pending file: a cut in
        // between leaves only this.
        journal::Remove(*folder);
        return Recovery::kNothing;
    }
    if (read != journal::ReadResult::kRead) {
        std::string reason = Reason(read);
        if (read == journal::ReadResult::kDamaged) reason += " (line " + std::to_string(line) + ")";
        return Refuse(path, reason, why);
    }
    // A journal naming another folder would pair this backup check and roll-back with the wrong
    // package folder.
    if (c.folder != *folder) return Refuse(path, "names another package folder, " + c.folder, why);

    // Run state is borrowed only from here; the earlier returns change no global. gszUpdateDir is
    // set so BackupFolderPath and RemoveBackupFolder act on the journal's folder.
    BorrowedRunState borrowed;
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", folder->c_str());
    // The run had ended, or never changed the flash: only its leftovers go.
    if (c.finished || c.undone || !c.complete) {
        VELQSysLog(LOG_ERR, "%s(%d): the update journal %s needs no recovery; removing it", kName, __LINE__,
                   path.c_str());
        RemoveBackupFolder(kName);
        journal::Remove(*folder);
        return Recovery::kCleanedUp;
    }
    if (std::string reason; !BackupBelongs(c, &reason)) return Refuse(path, "belongs to no backup: " + reason, why);

    // The board kind comes from the journal so that gPatchInfo, gPartDevice and gszDevMtdPartition
    // match the board that ran; Verify's device lookup and directory read depend on them.
    gJunior = c.junior ? 1 : 0;
    UPDTISelectBoardTables(gJunior);
    std::vector<FIS_ENTRY> entries;
    for (const journal::Saved& s : c.saved) entries.push_back(EntryOf(s));
    VELQSysLog(LOG_ERR, "%s(%d): an update was interrupted (journal %s): putting the board back", kName, __LINE__,
               path.c_str());
    std::string reason;
    // Verify runs only after a successful RollBack; after a failed roll-back reason stays empty
    // and *why gets no ": " part.
    if (!RollBack(c, entries) || !Verify(c, &reason)) {
        *why = "the interrupted update could not be undone" + (reason.empty() ? "" : ": " + reason);
        Report(std::string(updatelog::kInterruptedNotUndone) + *why + ". The backup is kept in " + BackupFolderPath() +
               ". The board needs service.");
        // Neither the backup folder nor the journal is removed on this path.
        journal::Leave();
        return Recovery::kFailed;
    }
    // Logged as a run that failed writing and rolled back; the progress file shows phase 'P' with
    // -20, the negated status.
    Report(velq::updatelog::FailureLine(status::kWrite));
    Report(velq::updatelog::kInterruptedUndone);
    UPDTSetProgress('P', -status::kWrite);
    // Marked first: a cut while the backup goes leaves a journal that asks
    // only for the rest of the clean-up.
    if (journal::Reopen(*folder)) journal::Close(true);
    RemoveBackupFolder(kName);
    journal::Remove(*folder);
    return Recovery::kUndone;
}

}  // namespace velq::updater

// Takes the run lock first, so recovery never runs beside an update; when the lock is held or
// cannot be taken it returns 1 having changed nothing.
int UPDTRecoverMain() {
    using velq::updater::Recovery;
    velq::updater::RunLock lock;
    if (velq::updater::RunLock::Result locked = lock.Acquire(); locked != velq::updater::RunLock::Result::kTaken) {
        std::string what = locked == velq::updater::RunLock::Result::kHeld
                               ? std::string("an update is running")
                               : lock.Failed() + ": " + std::strerror(errno);
        std::fprintf(stderr, "velq-update-recover: %s; nothing was done\n", what.c_str());
        VELQSysLog(LOG_ERR, "%s(%d): %s; nothing was done", "UPDTRecover", __LINE__, what.c_str());
        return 1;
    }
    std::string why;
    // Nothing to do, a clean-up and a verified undo exit 0; a refusal or failure falls through to
    // the message built from why and exits 1.
    switch (velq::updater::RecoverInterruptedUpdate(&why)) {
        case Recovery::kNothing:
        case Recovery::kCleanedUp:
            return 0;
        case Recovery::kUndone:
            std::fprintf(stderr, "velq-update-recover: %s\n", velq::updatelog::kInterruptedUndone);
            return 0;
        case Recovery::kRefused:
        case Recovery::kFailed:
            break;
    }
    std::fprintf(stderr, "velq-update-recover: %s; the board is left as it is and needs service\n", why.c_str());
    return 1;
}
