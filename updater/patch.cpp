// Carrying out the plan on RedBoot flash: every partition saved first, then
// each planned partition moved or resized, erased, written and read back
// (three attempts), its directory entry rewritten; the roll-back puts the
// saved partitions back with their old geometry.
#include "updater/patch.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/full_io.hpp"
#include "base/malloc_owner.hpp"
#include "platform/fs.hpp"
#include "platform/shell.hpp"
#include "updater/command.hpp"
#include "updater/execute.hpp"
#include "updater/journal.hpp"
#include "updater/package_check.hpp"
#include "updater/package_files.hpp"
#include "updater/plan.hpp"
#include "updater/plan_check.hpp"
#include "updater/progress.hpp"
#include "updater/run_state.hpp"
#include "updater/stop_signals.hpp"
#include "velq/syslog.h"

namespace velq::updater {
namespace {

constexpr const char* kSource = "updater/patch";
constexpr int kAttempts = 3;
constexpr int32_t kWriteChunk = 16384;
constexpr int32_t kVerifyChunk = 8192;

// Bytes to write and compare in the write step, and bytes done so far.
uint64_t gProgressTotal;
uint64_t gProgressDone;

// 60 at the start of the write step, 100 when every byte is written and
// compared. With nothing to count (every image empty) the step has done
// none of its work yet: 60. A file longer than planned never goes past 100.
int WritePercent() {
    if (gProgressTotal == 0) return 60;
    if (gProgressDone >= gProgressTotal) return 100;
    return static_cast<int>(60 + gProgressDone * 40 / gProgressTotal);
}

void ReportWriteProgress() { UPDTSetProgress('P', WritePercent()); }

using Buffer = base::MallocPtr<unsigned char>;

Buffer Allocate(const char* name, int32_t size) {
    Buffer buffer = base::MallocOwned<unsigned char>(static_cast<size_t>(size));
    if (!buffer) {
        int error = errno;
        VELQSysLog(LOG_ERR, "%s:%d(%s) malloc [%d] fail: (%d) %s.", kSource, __LINE__, name, size, error,
                   std::strerror(error));
    }
    return buffer;
}

// An image or backup file (`regular`) is opened only as a regular file, never
// through a link; a device as it is.
platform::Fd OpenFile(const char* name, const char* path, int flags, bool regular = false) {
    platform::Fd fd(regular ? platform::OpenRegular(path, flags) : platform::Open(path, flags));
    if (!fd) {
        int error = errno;
        VELQSysLog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kSource, __LINE__, name, path, error,
                   std::strerror(error));
    }
    return fd;
}

void LogReadError(const char* name, const char* path) {
    int error = errno;
    VELQSysLog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kSource, __LINE__, name, path, error,
               std::strerror(error));
}

void CheckCount(const char* name, const char* path, uint64_t done, uint64_t expected) {
    if (done == expected) return;
    int error = errno;
    VELQSysLog(LOG_ERR, "%s:%d(%s) read file [%s] only %llu bytes, %llu bytes needed: (%d) %s.", kSource, __LINE__,
               name, path, static_cast<unsigned long long>(done), static_cast<unsigned long long>(expected), error,
               std::strerror(error));
}

// The dd command lines of one partition: device to backup file, and back.
// A command that does not fit its buffer is never run; the backup checks
// both, so that a partition is only saved when it can also be restored.
bool SaveCommand(Command& command, const char* device, const std::string& entryName) {
    return platform::FormatCommand(command, "%s if=%s of=%s bs=16384", platform::ShellPath("/bin/dd").c_str(),
                                   platform::ShellPath(device).c_str(),
                                   platform::ShellPath(BackupFilePath(entryName)).c_str());
}
bool RestoreCommand(Command& command, const char* device, const std::string& entryName) {
    return platform::FormatCommand(command, "%s if=%s of=%s bs=131072", platform::ShellPath("/bin/dd").c_str(),
                                   platform::ShellPath(BackupFilePath(entryName)).c_str(),
                                   platform::ShellPath(device).c_str());
}

FIS_ENTRY_UPDATE EntryUpdate(std::string_view name, uint32_t flashBase, uint32_t size, uint32_t dataLength) {
    FIS_ENTRY_UPDATE update{};
    std::memcpy(update.szName, name.data(), std::min(name.size(), sizeof update.szName - 1));
    update.ulFlashBase = flashBase;
    update.ulSize = size;
    update.ulDataLength = dataLength;
    return update;
}

uint64_t BytesBefore(int32_t record) {
    uint64_t bytes = 0;
    for (int32_t i = 0; i < record; ++i) {
        if (gPatchInfo[i].fneedupdate == 1) bytes += 2ull * gPatchInfo[i].datalen;
    }
    return bytes;
}

// What the write step did, for the roll-back: the flash it erased or wrote
// (an attempt counts: a failed erase may have erased part of its range), the
// partitions it gave a new geometry or a new directory entry. A partition
// none of this reached is left alone by the roll-back.
struct WriteLedger {
    bool valid = false;  // UPDTDoPatch ran in this process
    std::vector<Extent> touched;
    bool geometrySet[kMaxPatchInfo] = {};
    bool entryRewritten[kMaxPatchInfo] = {};
};
WriteLedger gLedger;

bool Touched(const Extent& place) {
    return std::any_of(gLedger.touched.begin(), gLedger.touched.end(),
                       [&](const Extent& t) { return t.start < place.end && place.start < t.end; });
}

// Copies up to `limit` bytes of a file onto a device in chunks, counting
// them into *copied and the progress.
int CopyBytes(const char* name, const char* szSrc, const char* szDst, uint64_t cbExpected, int32_t cbBuf,
              uint64_t limit, uint64_t* copied) {
    *copied = 0;
    if (szSrc == nullptr || szDst == nullptr || cbExpected == 0 || cbBuf <= 0) return -1;
    platform::Fd src = OpenFile(name, szSrc, O_RDONLY, true);
    if (!src) return -1;
    platform::Fd dst = OpenFile(name, szDst, O_WRONLY);
    if (!dst) return -1;
    Buffer buffer = Allocate(name, cbBuf);
    if (!buffer) return -1;
    while (*copied < limit) {
        errno = 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(cbBuf), limit - *copied));
        ssize_t got = ::read(src.Get(), buffer.get(), want);
        if (got == 0) break;
        if (got < 0) {
            LogReadError(name, szSrc);
            return -1;
        }
        if (::write(dst.Get(), buffer.get(), static_cast<size_t>(got)) != got) {
            int error = errno;
            VELQSysLog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", kSource, __LINE__, name, szDst, error,
                       std::strerror(error));
            return -1;
        }
        *copied += static_cast<uint64_t>(got);
        gProgressDone += static_cast<uint64_t>(got);
        ReportWriteProgress();
    }
    CheckCount(name, szSrc, *copied, cbExpected);
    return 0;
}

// Compares up to `limit` bytes of a file with a device, counting the bytes
// found equal into *compared and the progress; what the device gave is
// hashed into *flashHash when one is given.
int CompareBytes(const char* name, const char* szFile, const char* szDevice, uint64_t cbExpected, int32_t cbBuf,
                 uint64_t limit, uint64_t* compared, checksum::Sha256Stream* flashHash = nullptr) {
    *compared = 0;
    if (szFile == nullptr || szDevice == nullptr || cbExpected == 0 || cbBuf <= 0) return -1;
    platform::Fd file = OpenFile(name, szFile, O_RDONLY, true);
    if (!file) return -1;
    platform::Fd device = OpenFile(name, szDevice, O_RDONLY);
    if (!device) return -1;
    Buffer image = Allocate(name, cbBuf);
    if (!image) return -1;
    Buffer flash = Allocate(name, cbBuf);
    if (!flash) return -1;
    while (*compared < limit) {
        errno = 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(cbBuf), limit - *compared));
        ssize_t got = ::read(file.Get(), image.get(), want);
        if (got == 0) break;
        if (got < 0) {
            LogReadError(name, szFile);
            return -1;
        }
        errno = 0;
        // A device may hand out less than asked in one read.
        if (base::ReadFull(device.Get(), flash.get(), static_cast<size_t>(got)) != got) {
            LogReadError(name, szDevice);
            return -1;
        }
        if (std::memcmp(image.get(), flash.get(), static_cast<size_t>(got)) != 0) {
            VELQSysLog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%llX", kSource, __LINE__, name,
                       szFile, szDevice, static_cast<unsigned long long>(*compared));
            return -1;
        }
        if (flashHash != nullptr) flashHash->Update({flash.get(), static_cast<size_t>(got)});
        *compared += static_cast<uint64_t>(got);
        gProgressDone += static_cast<uint64_t>(got);
        ReportWriteProgress();
    }
    CheckCount(name, szFile, *compared, cbExpected);
    return 0;
}

int EraseBlocks(const char* name, const char* device, uint32_t offset, uint32_t length) {
    platform::Fd fd = OpenFile(name, device, O_RDWR);
    if (!fd) return -1;
    erase_info_user region{offset, length};
    if (VELQMTDIoctl(fd.Get(), MEMERASE, &region) != 0) {
        int error = errno;
        VELQSysLog(LOG_ERR, "%s:%d(%s) erase of %s at 0x%X error: (%d) %s.", kSource, __LINE__, name, device, offset,
                   error, std::strerror(error));
        return -1;
    }
    return 0;
}

// Copies `length` bytes of the image from `offset` onto the device at the
// same offset, through a descriptor of its own, so that the driver takes in
// (and the board's time counts) each run of blocks by itself.
int ProgramBytes(const char* name, const char* szSrc, const char* device, uint32_t offset, uint64_t length) {
    platform::Fd src = OpenFile(name, szSrc, O_RDONLY, true);
    if (!src) return -1;
    platform::Fd dst = OpenFile(name, device, O_WRONLY);
    if (!dst) return -1;
    Buffer buffer = Allocate(name, kWriteChunk);
    if (!buffer) return -1;
    for (uint64_t done = 0; done < length;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kWriteChunk, length - done));
        errno = 0;
        if (base::PreadFull(src.Get(), buffer.get(), want, static_cast<off_t>(offset + done)) !=
            static_cast<ssize_t>(want)) {
            LogReadError(name, szSrc);
            return -1;
        }
        if (!base::PwriteFull(dst.Get(), buffer.get(), want, static_cast<off_t>(offset + done))) {
            int error = errno;
            VELQSysLog(LOG_ERR, "%s:%d(%s) write file [%s] at 0x%llX error: (%d) %s.", kSource, __LINE__, name, device,
                       static_cast<unsigned long long>(offset + done), error, std::strerror(error));
            return -1;
        }
        done += want;
    }
    return 0;
}

enum class BlockWork : unsigned char { kNone, kProgram, kEraseProgram, kErase };

// Makes the partition hold the image (at most `limit` bytes of it), then
// 0xFF to its end, touching only the erase blocks that differ: a block that
// already holds those bytes is left alone, a blank one is only programmed,
// any other is erased (and programmed where the image reaches). An erase
// costs a NOR block most of a second and wears it; reading the block to
// decide costs a few milliseconds. Neighbouring blocks are erased, and
// programmed, with one request. *copied counts the image bytes in place.
int WriteChangedBlocks(const char* szSrc, const char* szDevice, uint64_t cbExpected, uint64_t limit, uint64_t* copied) {
    static constexpr char kName[] = "UPDTWriteBlocks";
    *copied = 0;
    if (limit != 0 && cbExpected == 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) [%s] is empty: nothing to write to %s", kSource, __LINE__, kName, szSrc,
                   szDevice);
        return -1;
    }
    // One open of the device reads it whole: the driver's information
    // comes through the same descriptor.
    platform::Fd flash = OpenFile(kName, szDevice, O_RDONLY);
    if (!flash) return -1;
    mtd_info_user info{};
    if (VELQMTDIoctl(flash.Get(), MEMGETINFO, &info) != 0) {
        int error = errno;
        VELQSysLog(LOG_ERR, "%s:%d(%s) no device information for %s: (%d) %s.", kSource, __LINE__, kName, szDevice,
                   error, std::strerror(error));
        return -1;
    }
    if (info.erasesize == 0 || info.erasesize > (1u << 24) || info.size % info.erasesize != 0) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) %s has no usable erase block size (%u of %u bytes)", kSource, __LINE__, kName,
                   szDevice, info.erasesize, info.size);
        errno = EINVAL;
        return -1;
    }
    const uint32_t block = info.erasesize;
    const uint64_t progressAt = gProgressDone;
    std::vector<BlockWork> work(info.size / block, BlockWork::kNone);
    uint64_t imageBytes = 0;
    {
        platform::Fd src;
        if (limit != 0) {
            src = OpenFile(kName, szSrc, O_RDONLY, true);
            if (!src) return -1;
        }
        Buffer image = Allocate(kName, static_cast<int32_t>(block));
        if (!image) return -1;
        Buffer held = Allocate(kName, static_cast<int32_t>(block));
        if (!held) return -1;
        bool ended = limit == 0;
        for (size_t b = 0; b < work.size(); ++b) {
            size_t got = 0;
            if (!ended) {
                errno = 0;
                size_t want = static_cast<size_t>(std::min<uint64_t>(block, limit - imageBytes));
                ssize_t read = base::ReadFull(src.Get(), image.get(), want);
                if (read < 0) {
                    LogReadError(kName, szSrc);
                    return -1;
                }
                got = static_cast<size_t>(read);
                imageBytes += got;
                if (got < want || imageBytes == limit) ended = true;
            }
            std::memset(image.get() + got, 0xFF, block - got);
            errno = 0;
            if (base::ReadFull(flash.Get(), held.get(), block) != static_cast<ssize_t>(block)) {
                LogReadError(kName, szDevice);
                return -1;
            }
            if (std::memcmp(image.get(), held.get(), block) == 0) continue;
            const bool blank = std::all_of(held.get(), held.get() + block, [](unsigned char c) { return c == 0xFF; });
            work[b] = blank ? BlockWork::kProgram : got != 0 ? BlockWork::kEraseProgram : BlockWork::kErase;
        }
        unsigned char more = 0;
        if (!ended && base::ReadFull(src.Get(), &more, 1) != 0) {
            VELQSysLog(LOG_ERR, "%s:%d(%s) [%s] is larger than %s", kSource, __LINE__, kName, szSrc, szDevice);
            errno = EFBIG;
            return -1;
        }
    }
    auto erases = [](BlockWork w) { return w == BlockWork::kEraseProgram || w == BlockWork::kErase; };
    auto programs = [](BlockWork w) { return w == BlockWork::kEraseProgram || w == BlockWork::kProgram; };
    // Every erase before any program: a run of blocks is then programmed in
    // one pass, whatever each of them needed first.
    for (size_t b = 0; b < work.size();) {
        size_t e = b;
        while (e < work.size() && erases(work[e])) ++e;
        if (e == b) {
            ++b;
            continue;
        }
        if (EraseBlocks(kName, szDevice, static_cast<uint32_t>(b * block), static_cast<uint32_t>((e - b) * block)) !=
            0) {
            return -1;
        }
        b = e;
    }
    for (size_t b = 0; b < work.size();) {
        size_t e = b;
        while (e < work.size() && programs(work[e])) ++e;
        if (e == b) {
            ++b;
            continue;
        }
        const uint64_t from = uint64_t{b} * block;
        const uint64_t to = std::min<uint64_t>(uint64_t{e} * block, imageBytes);
        if (ProgramBytes(kName, szSrc, szDevice, static_cast<uint32_t>(from), to - from) != 0) return -1;
        gProgressDone += to - from;
        ReportWriteProgress();
        b = e;
    }
    *copied = imageBytes;
    gProgressDone = progressAt + imageBytes;
    ReportWriteProgress();
    if (limit != 0) CheckCount(kName, szSrc, imageBytes, cbExpected);
    return 0;
}

// What a partition is written from: the package's image, or, for a
// partition that the resize moves and the package has no image for, the
// old data from the backup (its old data length: the rest of the backup is
// the erased tail of the old, larger partition).
struct Source {
    std::string path;
    uint64_t limit = UINT64_MAX;
    bool fromPackage = true;
};

Source SourceOf(const PATCH_INFO& record, const FIS_ENTRY* oldEntry) {
    uint64_t size = 0;
    if (ImageSize(record.file, &size) || oldEntry == nullptr) {
        return {std::string(gszUpdateDir) + "/" + record.file, UINT64_MAX, true};
    }
    return {BackupFilePath(EntryName(*oldEntry)), record.datalen, false};
}

// One partition of the plan: geometry, then erase, write and verify with up
// to three attempts, then its directory entry with the bytes verified.
int WritePartition(int32_t index, const FIS_ENTRY* oldEntry) {
    static constexpr char kName[] = "UPDTDoPatch";
    const PATCH_INFO& record = gPatchInfo[index];
    const char* device = SzUPDTGetDeviceByName(record.part);
    if (device == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get device path", kName, __LINE__);
        return -1;
    }
    gLedger.geometrySet[index] = true;
    if (!journal::Begin(index, journal::Step::kGeometry, record.start, record.size)) return -1;
    if (VELQMTDModifyPartitionSize(device, record.start, record.size) != 0) {
        VELQSysLog(LOG_ERR, "%s: VELQMTDModifyPartitionSize() fail", kName);
        return -1;
    }
    if (!journal::End(index, journal::Step::kGeometry)) return -1;
    const Source source = SourceOf(record, oldEntry);
    // A moved partition that held no data only needs its new place erased.
    const bool nothingToWrite = source.limit == 0;
    gLedger.touched.push_back(ExtentOf(record.start, record.size));
    bool written = false;
    uint64_t verified = 0;
    for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
        gProgressDone = BytesBefore(index);
        ReportWriteProgress();
        VELQSysLog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%d/%d]...", kSource, __LINE__, kName, device,
                   attempt, kAttempts);
        uint64_t copied = 0;
        // The pass erases and programs block by block: both steps at once.
        if (!journal::Begin(index, journal::Step::kWrite, record.start, record.size)) return -1;
        if (WriteChangedBlocks(source.path.c_str(), device, record.datalen, source.limit, &copied) != 0) continue;
        if (!journal::End(index, journal::Step::kWrite)) return -1;
        if (nothingToWrite) {
            written = true;
            break;
        }
        if (!journal::Begin(index, journal::Step::kVerify, record.start, record.size)) return -1;
        VELQSysLog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%d/%d]...", kSource, __LINE__, kName, device,
                   attempt, kAttempts);
        checksum::Sha256Stream flashHash;
        written = CompareBytes("UPDTVerifyFile", source.path.c_str(), device, record.datalen, kVerifyChunk,
                               source.limit, &verified, &flashHash) == 0 &&
                  verified == copied;
        // The read-back is what the flash holds: it must be what was signed.
        uint64_t listedSize = 0;
        const checksum::Sha256* listed = source.fromPackage ? ListedDigest(record.file, &listedSize) : nullptr;
        if (written && listed != nullptr && (verified != listedSize || flashHash.Finish() != *listed)) {
            VELQSysLog(LOG_ERR, "%s:%d(%s) the image [%s] read back from %s is not the one the signed list names",
                       kSource, __LINE__, kName, record.file, device);
            NotePackageChanged();
            written = false;
            break;
        }
    }
    if (!written) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %d counts failed ...", kSource, __LINE__, kName, device,
                   kAttempts);
        return -1;
    }
    if (!nothingToWrite && !journal::End(index, journal::Step::kVerify)) return -1;
    // The directory gets what is in the flash now, not what the file
    // measured when the plan was made.
    gLedger.entryRewritten[index] = true;
    FIS_ENTRY_UPDATE update = EntryUpdate(record.part, record.start, record.size,
                                          static_cast<uint32_t>(std::min<uint64_t>(verified, UINT32_MAX)));
    if (!journal::Begin(index, journal::Step::kEntry, record.start, record.size)) return -1;
    if (VELQMTDModifyFISEntry(gszDevMtdPartition, &update) != 0) {
        VELQSysLog(LOG_ERR, "%s: VELQMTDModifyFISEntry() fail", kName);
        return -1;
    }
    if (!journal::End(index, journal::Step::kEntry)) return -1;
    VELQSysLog(LOG_ERR, "%s: Finish updating [%s]", kName, record.part);
    return 0;
}

// Retries a step of the roll-back as the write step retries its attempts.
template <typename Step>
bool WithRetries(Step step) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (step(attempt)) return true;
    }
    return false;
}

// Puts one partition back from the backup: its old directory entry first, so
// that a failure never leaves old bytes under a new data length; then its old
// geometry; then, where the write step reached its flash, erase, the backup
// copied back and compared. False when anything of it could not be done.
bool RestorePartition(int32_t index, const FIS_ENTRY& entry, bool data, bool geometry, bool directory) {
    static constexpr char kName[] = "UPDTRollBack";
    const PATCH_INFO& record = gPatchInfo[index];
    const char* device = SzUPDTGetDeviceByName(record.part);
    if (device == nullptr) {
        VELQSysLog(LOG_ERR, "%s(%d): fail to get device path", kName, __LINE__);
        return false;
    }
    std::string name(EntryName(entry));
    std::string backup = BackupFilePath(name);
    // Built before anything is touched: a command that cannot be run must
    // not leave the partition erased.
    Command command;
    if (data && !RestoreCommand(command, device, name)) {
        LogCommandTooLong(kName, __LINE__, name);
        return false;
    }
    if (directory) {
        FIS_ENTRY_UPDATE update = EntryUpdate(name, entry.ulFlashBase, entry.ulSize, entry.ulDataLength);
        if (!WithRetries([&](int) {
                if (VELQMTDModifyFISEntry(gszDevMtdPartition, &update) == 0) return true;
                VELQSysLog(LOG_ERR, "%s: VELQMTDModifyFISEntry() fail", kName);
                return false;
            })) {
            // Its new image and new entry still agree: leave both.
            return false;
        }
    }
    if (!geometry && !data) return true;
    if (!WithRetries([&](int) {
            if (VELQMTDModifyPartitionSize(device, entry.ulFlashBase, entry.ulSize) == 0) return true;
            VELQSysLog(LOG_ERR, "%s: VELQMTDModifyPartitionSize() fail", kName);
            return false;
        })) {
        return false;
    }
    if (!data) return true;
    // Unlocked by the write step already, unless it never got that far; a
    // failure here shows in the erase.
    if (VELQMTDUnlockPartition(device) != 0) {
        VELQSysLog(LOG_ERR, "%s: VELQMTDUnlockPartition(%s) fail", kName, device);
    }
    struct stat st {};
    uint64_t backupSize = platform::Stat(backup.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return WithRetries([&](int attempt) {
        VELQSysLog(LOG_ERR, "%s:%d(%s) VELQMTDErasePartition(%s)...", kSource, __LINE__, kName, device);
        if (VELQMTDErasePartition(device) != 0) {
            VELQSysLog(LOG_ERR, "%s: VELQMTDErasePartition() fail", kName);
            return false;
        }
        VELQSysLog(LOG_ERR, "%s(%d): command=[%s]", kName, __LINE__, command.data());
        if (UPDTExecute(command.data()) != 0) return false;
        uint64_t compared = 0;
        if (backupSize == 0 ||
            CompareBytes(kName, backup.c_str(), device, backupSize, kVerifyChunk, UINT64_MAX, &compared) != 0 ||
            compared != backupSize) {
            VELQSysLog(LOG_ERR, "%s:%d(%s) partition %s not restored, [%d/%d]", kSource, __LINE__, kName, device,
                       attempt, kAttempts);
            return false;
        }
        return true;
    });
}

}  // namespace
}  // namespace velq::updater

using namespace velq::updater;

int UPDTBackupOldPartition(const FIS_ENTRY* pEntries, int32_t nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    Command command;
    std::string folder = velq::platform::ShellPath(BackupFolderPath());
    if (!velq::platform::FormatCommand(command, "%s -rf %s && %s -p %s", velq::platform::ShellPath("/bin/rm").c_str(),
                                       folder.c_str(), velq::platform::ShellPath("/bin/mkdir").c_str(),
                                       folder.c_str())) {
        LogCommandTooLong(__func__, __LINE__, BackupFolderPath());
        return -1;
    }
    VELQSysLog(LOG_ERR, "szCmd=[%s]", command.data());
    if (UPDTExecute(command.data()) != 0) return -1;

    for (int32_t i = 0; i < nEntries; ++i) {
        // Nothing is changed yet: a request to stop ends the run here.
        if (int signal = StopRequested(); signal != 0) {
            VELQSysLog(LOG_ERR, "%s(%d): stopped by signal %d", __func__, __LINE__, signal);
            return -1;
        }
        std::string name(EntryName(pEntries[i]));
        const char* device = SzUPDTGetDeviceByName(name.c_str());
        if (device == nullptr) {
            VELQSysLog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        Command restore;
        if (!SaveCommand(command, device, name) || !RestoreCommand(restore, device, name)) {
            LogCommandTooLong(__func__, __LINE__, name);
            return -1;
        }
        VELQSysLog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, command.data());
        if (UPDTExecute(command.data()) != 0) return -1;
        if (!journal::RecordSaved(i, pEntries[i], BackupFilePath(name))) return -1;
        UPDTSetProgress('P', static_cast<int>(30 + 5 * std::min<int32_t>(i, 1000)));
    }
    // From here on the backup is whole and the next start can rely on it.
    if (!journal::Complete(nEntries)) return -1;
    return 0;
}

int UPDTCopyFile(const char* szSrc, const char* szDst, uint64_t cbExpected, int32_t cbBuf) {
    uint64_t copied = 0;
    return CopyBytes(__func__, szSrc, szDst, cbExpected, cbBuf, UINT64_MAX, &copied);
}

int UPDTVerifyFile(const char* szFile, const char* szDevice, uint64_t cbExpected, int32_t cbBuf) {
    uint64_t compared = 0;
    return CompareBytes(__func__, szFile, szDevice, cbExpected, cbBuf, UINT64_MAX, &compared);
}

int UPDTDoPatch(const FIS_ENTRY* pEntries, int32_t nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    gLedger = WriteLedger{};
    gLedger.valid = true;
    if (BlUPDTNeedResize(gPatchInfo, gnPatchInfo)) {
        VELQSysLog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gnPatchInfo) != 0) {
            VELQSysLog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    if (UPDTUnlockAllPartition() != 0) {
        VELQSysLog(LOG_ERR, "%s: UPDTUnlockAllPartition() fail", __func__);
        return -1;
    }
    int32_t count = std::min<int32_t>(gnPatchInfo, kMaxPatchInfo);
    gProgressTotal = BytesBefore(count);
    gProgressDone = 0;
    for (int32_t i = 0; i < count && gPatchInfo[i].part != nullptr; ++i) {
        if (gPatchInfo[i].fneedupdate == 0) {
            VELQSysLog(LOG_ERR, "%s: skip updating [%s]", __func__, gPatchInfo[i].part);
            continue;
        }
        // Between two partitions every written one is whole: the safe point
        // at which a request to stop is honoured (the run rolls back).
        if (int signal = StopRequested(); signal != 0) {
            VELQSysLog(LOG_ERR, "%s(%d): stopped by signal %d before [%s]", __func__, __LINE__, signal,
                       gPatchInfo[i].part);
            return -1;
        }
        int idx = GetIdxByName(gPatchInfo[i].part, pEntries, nEntries);
        if (WritePartition(i, idx >= 0 ? &pEntries[idx] : nullptr) != 0) return -1;
    }
    return 0;
}

int UPDTRollBack(const FIS_ENTRY* pEntries, int32_t nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        VELQSysLog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // Every partition that can be restored is, whatever happens to another.
    std::vector<std::string> notRestored;
    int32_t count = std::min<int32_t>(gnPatchInfo, kMaxPatchInfo);
    for (int32_t i = 0; i < count && gPatchInfo[i].part != nullptr; ++i) {
        const PATCH_INFO& record = gPatchInfo[i];
        // Without a record of the write step (a roll-back on its own), every
        // planned partition counts as changed.
        const bool planned = record.fneedupdate == 1;
        int idx = GetIdxByName(record.part, pEntries, nEntries);
        bool data =
            gLedger.valid ? idx >= 0 && Touched(ExtentOf(pEntries[idx].ulFlashBase, pEntries[idx].ulSize)) : planned;
        bool geometry = gLedger.valid ? gLedger.geometrySet[i] : planned;
        bool directory = gLedger.valid ? gLedger.entryRewritten[i] : planned;
        if (!data && !geometry && !directory) {
            VELQSysLog(LOG_ERR, "%s: skip recoverying [%s]", __func__, record.part);
            continue;
        }
        if (idx < 0) {
            VELQSysLog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i, record.part);
            notRestored.emplace_back(record.part);
            continue;
        }
        if (!RestorePartition(i, pEntries[idx], data, geometry, directory)) notRestored.emplace_back(record.part);
    }
    if (notRestored.empty()) return 0;
    ReportIncompleteRollBack(__func__, notRestored);
    return -1;
}

int UPDTLockAll(int32_t fLock) {
    for (int i = 0; i < kMaxPatchInfo && gPartDevice[i].szDevice != nullptr; ++i) {
        const char* name = gPartDevice[i].szName;
        // The boot loader's configuration and the directory stay locked.
        if (name != nullptr && IsBootLoaderPartition(name)) {
            continue;
        }
        const char* device = gPartDevice[i].szDevice;
        if (fLock == 1) {
            if (VELQMTDLockPartition(device) != 0) {
                VELQSysLog(LOG_ERR, "%s: VELQMTDLockPartition(%s) fail", "UPDTLockAll", device);
                return -1;
            }
        } else if (VELQMTDUnlockPartition(device) != 0) {
            VELQSysLog(LOG_ERR, "%s: VELQMTDUnlockPartition(%s) fail", "UPDTLockAll", device);
            return -1;
        }
    }
    return 0;
}

int UPDTUnlockAllPartition() { return UPDTLockAll(0); }
int UPDTLockAllPartition() { return UPDTLockAll(1); }

void UPDTIResetWriteLedger() { gLedger = WriteLedger{}; }

void UPDTIRestoreWriteLedger(std::span<const velq::updater::Extent> touched, std::span<const bool> geometrySet,
                             std::span<const bool> entryRewritten) {
    gLedger = WriteLedger{};
    gLedger.valid = true;
    gLedger.touched.assign(touched.begin(), touched.end());
    for (size_t i = 0; i < geometrySet.size() && i < kMaxPatchInfo; ++i) gLedger.geometrySet[i] = geometrySet[i];
    for (size_t i = 0; i < entryRewritten.size() && i < kMaxPatchInfo; ++i) {
        gLedger.entryRewritten[i] = entryRewritten[i];
    }
}
