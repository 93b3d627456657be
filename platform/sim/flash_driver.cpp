#include "platform/sim/flash_driver.hpp"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_order.hpp"
#include "base/fd.hpp"
#include "base/full_io.hpp"
#include "platform/root.hpp"
#include "platform/sim/device_time.hpp"
#include "platform/sim/power_cut.hpp"
#include "platform/sim/session.hpp"
#include "platform/sim/state_file.hpp"
#include "velq/mtd.h"

namespace velq::platform::flashsim {
namespace {

using base::Fd;

constexpr unsigned long kPpcGetInfo = VELQ_PPC_IOC(VELQ_PPC_IOC_READ, 'M', 0x01, 32);
constexpr unsigned long kPpcErase = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x02, 8);
constexpr unsigned long kPpcLock = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x05, 8);
constexpr unsigned long kPpcUnlock = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x06, 8);

int Fail(int error) {
    errno = error;
    return -1;
}

bool NameMatches(const unsigned char* raw, const char* name) {
    return strncasecmp(reinterpret_cast<const char*>(raw), name, FIS_NAME_SIZE) == 0;
}

int GetInfo(Session& s, Window& w, void* arg) {
    const Config& c = s.config();
    mtd_info_user info{};
    info.type = c.kind == Kind::Nor ? MTD_NORFLASH : MTD_NANDFLASH;
    info.flags = MTD_CAP_NORFLASH;
    info.size = w.size;
    info.erasesize = c.eraseSize;
    info.writesize = 1;
    std::memcpy(arg, &info, sizeof info);
    return 0;
}

// The region of an erase, lock or unlock: whole erase blocks of the window.
bool ReadRegion(const Config& c, const Window& w, void* arg, erase_info_user* region) {
    std::memcpy(region, arg, sizeof *region);
    uint64_t end = uint64_t{region->start} + region->length;
    return !(end > w.size || region->length == 0 || c.eraseSize == 0 || region->start % c.eraseSize != 0 ||
             region->length % c.eraseSize != 0);
}

int Erase(Session& s, Window& w, void* arg) {
    Config& c = s.config();
    erase_info_user region{};
    if (!ReadRegion(c, w, arg, &region)) return Fail(EINVAL);
    if (!c.OnChip(w)) return Fail(EINVAL);
    if (w.locked) {
        AppendFinding(s.root(), "erase of locked partition " + Label(w) + " refused");
        return Fail(EROFS);
    }
    uint64_t end = uint64_t{region.start} + region.length;
    if (!s.chip().Fill(s.ChipOffset(w) + region.start, region.length, '\xFF')) return Fail(EIO);
    s.ChipChanged(uint64_t{w.start} + region.start, uint64_t{w.start} + end);
    s.Clobber(w, uint64_t{w.start} + region.start, uint64_t{w.start} + end);
    ChargeErase(s, w, region.start, region.length);
    w.state = WindowState::Ok;
    w.dataLength = 0;
    return 0;
}

int Lock(Session& s, Window& w, void* arg) {
    erase_info_user region{};
    if (!ReadRegion(s.config(), w, arg, &region)) return Fail(EINVAL);
    w.locked = true;
    return 0;
}

int Unlock(Session& s, Window& w, void* arg) {
    erase_info_user region{};
    if (!ReadRegion(s.config(), w, arg, &region)) return Fail(EINVAL);
    w.locked = false;
    return 0;
}

int SetGeometry(Session& s, Window& w, void* arg) {
    MTD_GEOMETRY geometry{};
    std::memcpy(&geometry, arg, sizeof geometry);
    if (geometry.ulFlashBase != w.start || geometry.ulSize != w.size) w.state = WindowState::Moved;
    const uint32_t oldStart = w.start, oldSize = w.size;
    w.start = geometry.ulFlashBase;
    w.size = geometry.ulSize;
    LogGeometry(s, w, oldStart, oldSize);
    return 0;
}

// The entry of the directory window `w` that an update names, found by name
// as the driver does (up to the first entry that begins with 0xFF), with the
// update applied to `raw`: its offset within the window. ENOENT when there is
// no such entry.
std::optional<size_t> UpdatedEntry(Session& s, const Window& w, void* arg, unsigned char* raw) {
    FIS_ENTRY_UPDATE update{};
    std::memcpy(&update, arg, sizeof update);
    char name[FIS_NAME_SIZE + 1] = {};
    std::memcpy(name, update.szName, FIS_NAME_SIZE);
    uint64_t offset = s.ChipOffset(w);
    for (size_t at = 0; at + FIS_ENTRY_SIZE <= w.size; at += FIS_ENTRY_SIZE) {
        if (!s.chip().Read(offset + at, reinterpret_cast<char*>(raw), FIS_ENTRY_SIZE)) {
            errno = EIO;
            return std::nullopt;
        }
        if (raw[0] == 0xFF) break;
        if (!NameMatches(raw, name)) continue;
        base::StoreBE32(raw + 16, update.ulFlashBase);
        base::StoreBE32(raw + 24, update.ulSize);
        base::StoreBE32(raw + 32, update.ulDataLength);
        return at;
    }
    errno = ENOENT;
    return std::nullopt;
}

int ModifyEntry(Session& s, Window& w, void* arg) {
    if (!s.config().OnChip(w)) return Fail(EINVAL);
    unsigned char raw[FIS_ENTRY_SIZE];
    auto at = UpdatedEntry(s, w, arg, raw);
    if (!at) return -1;
    if (!s.chip().Write(s.ChipOffset(w) + *at, reinterpret_cast<const char*>(raw), sizeof raw)) return Fail(EIO);
    s.ChipChanged(uint64_t{w.start} + *at, uint64_t{w.start} + *at + FIS_ENTRY_SIZE);
    ChargeEntry(s, w, static_cast<uint32_t>(*at));
    return 0;
}

uint64_t MsysUnits(const Config& c) { return c.size / MSYS_UNIT_SIZE; }

int MsysFormat(Session& s, Window&, void* arg) {
    Config& c = s.config();
    auto count = reinterpret_cast<uintptr_t>(arg);
    if (count == 0 || count > MsysUnits(c)) return Fail(EINVAL);
    if (!s.chip().Fill(0, s.chip().size(), '\xFF')) return Fail(EIO);
    s.ChipChanged();
    // Logged per partition, so that the map and the no-boot windows see
    // what the format erased.
    for (const auto& window : c.windows) {
        if (window.size != 0) ChargeErase(s, window, 0, window.size);
    }
    for (auto& window : c.windows) {
        window.start = c.base;
        window.size = 0;
        window.dataLength = 0;
        window.state = WindowState::Ok;
    }
    return 0;
}

int MsysPartition(Session& s, Window&, void* arg) {
    Config& c = s.config();
    MSYS_PART_PLAN plan{};
    std::memcpy(&plan, arg, sizeof plan);
    uint64_t total = 0;
    for (uint32_t count : plan.ulUnits) total += count;
    if (total > MsysUnits(c)) return Fail(ENOSPC);
    uint64_t at = c.base;
    for (int i = 0; i < MSYS_PARTITIONS; ++i) {
        Window* part = c.Find(i);
        if (part == nullptr) {
            c.windows.push_back(Window{.index = i, .name = "mtd" + std::to_string(i)});
            part = &c.windows.back();
        }
        part->start = static_cast<uint32_t>(at);
        part->size = plan.ulUnits[i] * MSYS_UNIT_SIZE;
        part->dataLength = 0;
        part->state = WindowState::Ok;
        at += part->size;
    }
    std::sort(c.windows.begin(), c.windows.end(), [](const Window& a, const Window& b) { return a.index < b.index; });
    return 0;
}

int MsysReport(Session& s, Window&, void* arg) {
    const Config& c = s.config();
    MSYS_PART_REPORT report{};
    for (int i = 0; i < MSYS_PARTITIONS; ++i) {
        if (const Window* part = c.Find(i)) {
            report.part[i].ulSize = part->size;
            report.part[i].ulDataLength = part->dataLength;
        }
    }
    std::memcpy(arg, &report, sizeof report);
    return 0;
}

// Every request the simulated driver knows. The board's numbers of the
// common requests differ from the host's (another ioctl encoding); the
// driver's own requests share one number.
struct RequestEntry {
    unsigned long host;
    unsigned long board;
    Operation op;
    int (*handle)(Session&, Window&, void*);
    bool needsChip;
    bool msysOnly;
    bool argIsValue;  // the argument is a number, not a pointer
};
const RequestEntry kRequests[] = {
    {MEMGETINFO, kPpcGetInfo, Operation::GetInfo, GetInfo, false, false, false},
    {MEMERASE, kPpcErase, Operation::Erase, Erase, true, false, false},
    {MEMLOCK, kPpcLock, Operation::Lock, Lock, false, false, false},
    {MEMUNLOCK, kPpcUnlock, Operation::Unlock, Unlock, false, false, false},
    {MTD_SET_PARTITION_GEOMETRY, MTD_SET_PARTITION_GEOMETRY, Operation::SetGeometry, SetGeometry, false, false, false},
    {MTD_MODIFY_FIS_ENTRY, MTD_MODIFY_FIS_ENTRY, Operation::ModifyEntry, ModifyEntry, true, false, false},
    {MTD_MSYS_FORMAT, MTD_MSYS_FORMAT, Operation::MsysFormat, MsysFormat, true, true, true},
    {MTD_MSYS_PARTITION, MTD_MSYS_PARTITION, Operation::MsysPartition, MsysPartition, false, true, false},
    {MTD_MSYS_PART_REPORT, MTD_MSYS_PART_REPORT, Operation::MsysReport, MsysReport, false, true, false},
};

const RequestEntry* FindRequest(unsigned long request) {
    for (const auto& entry : kRequests) {
        if (request == entry.host || request == entry.board) return &entry;
    }
    return nullptr;
}

int HandleRequest(Session& s, Window& w, const RequestEntry& entry, void* arg) {
    if (arg == nullptr && !entry.argIsValue) return Fail(EFAULT);
    if (entry.needsChip && !s.LoadChip()) return -1;
    if (entry.msysOnly && s.config().kind != Kind::MSys) return Fail(ENOTTY);
    return entry.handle(s, w, arg);
}

// ---- What a request leaves when the power fails in its middle.

// The driver erases block after block, and a block's erase can stop half
// way: the first half of the blocks erased, the next block half erased, the
// rest as it was.
void TearErase(Session& s, Window& w, void* arg) {
    const Config& c = s.config();
    erase_info_user region{};
    if (!ReadRegion(c, w, arg, &region) || !c.OnChip(w) || w.locked) return;
    const uint64_t blocks = region.length / c.eraseSize;
    const uint64_t torn = blocks / 2 * c.eraseSize + c.eraseSize / 2;
    if (!s.chip().Fill(s.ChipOffset(w) + region.start, torn, '\xFF')) return;
    s.ChipChanged(uint64_t{w.start} + region.start, uint64_t{w.start} + region.start + torn);
    s.Clobber(w, uint64_t{w.start} + region.start, uint64_t{w.start} + region.start + torn);
    ChargeErase(s, w, region.start, static_cast<uint32_t>(torn));
}

// The driver rewrites an entry by erasing its block and programming the
// block back: torn, the block is erased and holds the first half of what
// was to be programmed (its bytes up to the last one not erased).
void TearEntry(Session& s, Window& w, void* arg) {
    const Config& c = s.config();
    unsigned char raw[FIS_ENTRY_SIZE];
    if (!c.OnChip(w)) return;
    auto at = UpdatedEntry(s, w, arg, raw);
    if (!at) return;
    const size_t blockAt = *at - *at % c.eraseSize;
    const size_t blockSize = std::min<size_t>(c.eraseSize, w.size - blockAt);
    std::string block(blockSize, '\xFF');
    if (!s.chip().Read(s.ChipOffset(w) + blockAt, block.data(), block.size())) return;
    std::memcpy(block.data() + (*at - blockAt), raw, sizeof raw);
    const size_t used = block.find_last_not_of('\xFF') + 1;
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(used / 2), block.end(), '\xFF');
    if (!s.chip().Write(s.ChipOffset(w) + blockAt, block)) return;
    s.ChipChanged(uint64_t{w.start} + blockAt, uint64_t{w.start} + blockAt + blockSize);
    ChargeEntry(s, w, static_cast<uint32_t>(*at));
}

// A format stopped half way: the first half of the disk erased, its
// partition table as it was.
void TearFormat(Session& s) {
    const Config& c = s.config();
    const uint64_t half = s.chip().size() / 2;
    if (!s.chip().Fill(0, half, '\xFF')) return;
    s.ChipChanged(c.base, c.base + half);
    for (const auto& window : c.windows) {
        const uint64_t at = s.ChipOffset(window);
        if (window.size == 0 || at >= half) continue;
        ChargeErase(s, window, 0, static_cast<uint32_t>(std::min<uint64_t>(window.size, half - at)));
    }
}

// A partition table written half: the first half of the partitions laid out
// anew, the others as they were.
void TearPartition(Session& s, void* arg) {
    MSYS_PART_PLAN plan{};
    std::memcpy(&plan, arg, sizeof plan);
    for (int i = MSYS_PARTITIONS / 2; i < MSYS_PARTITIONS; ++i) {
        if (const Window* part = s.config().Find(i)) plan.ulUnits[i] = part->size / MSYS_UNIT_SIZE;
    }
    Window unused;
    MsysPartition(s, unused, &plan);
}

void Tear(Session& s, Window& w, const RequestEntry& entry, void* arg) {
    if ((arg == nullptr && !entry.argIsValue) || (entry.needsChip && !s.LoadChip())) return;
    if (entry.msysOnly && s.config().kind != Kind::MSys) return;
    switch (entry.op) {
        case Operation::Erase:
            return TearErase(s, w, arg);
        case Operation::ModifyEntry:
            return TearEntry(s, w, arg);
        case Operation::MsysFormat:
            return TearFormat(s);
        case Operation::MsysPartition:
            return TearPartition(s, arg);
        default:
            return;  // nothing of it is on the flash until it is done
    }
}

int KernelAnswer(FaultKind kind, uint32_t* word) {
    std::string root = Root();
    if (root.empty()) return Fail(ENOSYS);
    struct stat st {};
    if (::stat(ConfigPath(root).c_str(), &st) != 0) return Fail(ENOSYS);
    Session s;
    if (!s.Open(root)) return Fail(ENOSYS);
    const bool flashType = kind == FaultKind::FlashType;
    std::string answer = flashType ? s.config().flashType : s.config().buffer;
    if (!flashType) s.CountOnly(word != nullptr && *word ? Operation::BufferReserve : Operation::BufferRelease, 0);
    if (const Fault* fault = s.Answer(kind)) {
        answer = !fault->answerOk ? "errno:" + std::to_string(fault->error) : flashType ? sim::Hex(fault->value) : "ok";
    }
    s.Store();
    if (answer.starts_with("errno:")) return Fail(sim::ParseErrno(std::string_view(answer).substr(6)).value_or(EIO));
    if (flashType) {
        auto value = sim::ParseNumber(answer);
        if (!value) return Fail(EIO);
        *word = *value;
    } else if (answer != "ok") {
        return Fail(EIO);
    }
    return 0;
}

// The read-backs a corrupt fault handed out in this process: a copy of the
// device is no device file, but the program may still ask it what the device
// answers (MEMGETINFO ...). Each is known by its descriptor and the copy's
// inode, so a descriptor number used again for another file is not taken
// for it.
struct CorruptedOpen {
    int fd;
    dev_t dev;
    ino_t ino;
    DeviceRef device;
};
std::mutex gCorruptedMutex;
std::vector<CorruptedOpen> gCorrupted;

bool SameFile(int fd, dev_t dev, ino_t ino) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void RememberCorrupted(int fd, const DeviceRef& device) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(gCorruptedMutex);
    std::erase_if(gCorrupted, [](const CorruptedOpen& open) { return !SameFile(open.fd, open.dev, open.ino); });
    gCorrupted.push_back(CorruptedOpen{fd, st.st_dev, st.st_ino, device});
}

}  // namespace

std::optional<DeviceRef> CorruptedDevice(int fd) {
    std::lock_guard lock(gCorruptedMutex);
    for (const auto& open : gCorrupted) {
        if (open.fd == fd && SameFile(fd, open.dev, open.ino)) return open.device;
    }
    return std::nullopt;
}

std::optional<DeviceRef> Identify(std::string_view hostPath) {
    std::string path = NormalisePath(hostPath);
    size_t dev = path.rfind("/dev/mtd");
    if (dev == std::string::npos) return std::nullopt;
    auto index = ParseDevice(std::string_view(path).substr(dev + 5));
    if (!index) return std::nullopt;
    std::string root = path.substr(0, dev);
    if (root.empty()) return std::nullopt;  // the host's own /dev
    struct stat st {};
    if (::stat(ConfigPath(root).c_str(), &st) != 0) return std::nullopt;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
    return DeviceRef{root, *index};
}

int OpenDevice(const DeviceRef& device, const std::string& hostPath, int flags, mode_t mode) {
    Session s;
    if (!s.Open(device.root)) return -1;
    if (s.config().Find(device.index) == nullptr) {
        s.Store();
        return Fail(ENODEV);
    }
    if (const Fault* fault = s.Count(Operation::Open, device.index)) {
        s.Store();
        return Fail(fault->error);
    }
    if (!s.Reconcile()) return -1;
    std::vector<uint32_t> corrupt;
    if ((flags & O_ACCMODE) == O_RDONLY) {
        corrupt = s.Corruptions(device.index, s.CountOnly(Operation::ReadOpen, device.index));
        // How much the caller reads cannot be seen: charge the window's data
        // length, what a verify reads back after a write.
        const Window* w = s.config().Find(device.index);
        ChargeRead(s, *w, w->dataLength);
    }
    if (!s.Store()) return -1;
    // A device cannot be truncated; dd and the program rely on that.
    flags &= ~O_TRUNC;
    if (corrupt.empty()) return ::open(hostPath.c_str(), flags | O_CLOEXEC, mode);

    // The read-back of this open sees each struck byte inverted (two faults
    // on the same byte cancel, as two flipped bits would). The copy is made
    // a chunk at a time, like every other pass over flash bytes here.
    Fd in(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
    Fd copy(::memfd_create("velq-sim-readback", MFD_CLOEXEC));
    if (!in || !copy) return -1;
    std::string chunk(ChipFile::kChunk, '\0');
    off_t size = 0;
    for (ssize_t got; (got = base::ReadFull(in.Get(), chunk.data(), chunk.size())) != 0; size += got) {
        if (got < 0 || !base::PwriteFull(copy.Get(), chunk.data(), static_cast<size_t>(got), size)) return -1;
    }
    for (uint32_t offset : corrupt) {
        char byte = 0;
        if (offset >= static_cast<uint64_t>(size)) continue;
        if (base::PreadFull(copy.Get(), &byte, 1, offset) != 1) return -1;
        byte = static_cast<char>(~byte);
        if (!base::PwriteFull(copy.Get(), &byte, 1, offset)) return -1;
    }
    RememberCorrupted(copy.Get(), device);
    // The caller reads it from its first byte: pwrite left the position at 0.
    return copy.Release();
}

int Request(const DeviceRef& device, unsigned long request, void* arg) {
    const RequestEntry* entry = FindRequest(request);
    if (entry == nullptr) return Fail(ENOTTY);
    Session s;
    if (!s.Open(device.root)) return -1;
    Window* w = s.config().Find(device.index);
    if (w == nullptr) return Fail(ENODEV);
    if (const Fault* fault = s.Count(entry->op, device.index)) {
        int error = fault->error;
        s.Store();
        return Fail(error);
    }
    const Fault* cut = s.StruckCut(entry->op, device.index);
    if (!s.Reconcile()) return -1;
    if (cut != nullptr && cut->moment != CutMoment::Done) {
        if (cut->moment == CutMoment::Torn) Tear(s, *w, *entry, arg);
        PowerCut(s, *cut);
        return Fail(EIO);  // only a caller outside the appliance gets here
    }
    int result = HandleRequest(s, *w, *entry, arg);
    int error = errno;
    if (!s.Regenerate() || !s.Store()) return Fail(EIO);
    if (cut != nullptr) PowerCut(s, *cut);
    errno = error;
    return result;
}

int FlashType(uint32_t* word) {
    if (word == nullptr) return Fail(EFAULT);
    return KernelAnswer(FaultKind::FlashType, word);
}

int DriverBuffer(int reserve) {
    uint32_t flag = reserve != 0;
    return KernelAnswer(FaultKind::Buffer, &flag);
}

}  // namespace velq::platform::flashsim
