// Lock files in /tmp/lock/: advisory flock holds on one empty file per
// configuration area, nested by count within the process and taken with a
// polled, bounded wait.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "lib/c_boundary.hpp"
#include "base/sleep.hpp"
#include "platform/fs.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"

namespace velq::lock {
namespace {

constexpr const char* kLockDir = "/tmp/lock";
constexpr unsigned kModeBits = 0xFu;
// A retry waits 50 ms, which is 5 of the 10 ms units the budget counts.
constexpr int kUnitsPerSecond = 100;
constexpr int kUnitsPerRetry = 5;
constexpr std::chrono::milliseconds kRetryPause{50};

struct LockEntry {
    LockEntry(const char* lockPath, unsigned lockId) : path(lockPath), id(lockId) {}

    platform::File stream;  // open while this process holds the lock
    const char* path;
    unsigned id;
    int count = 0;
    unsigned mode = 0;  // flock operation the hold was taken with
};

// Table order is the order in which several areas are taken.
std::array<LockEntry, 18> gLocks{{
    {"/tmp/lock/lock_velqinfo", LOCK_VELQINFO},
    {"/tmp/lock/lock_pw", LOCK_PW},
    {"/tmp/lock/lock_gr", LOCK_GR},
    {"/tmp/lock/lock_rc", LOCK_RC},
    {"/tmp/lock/lock_host", LOCK_HOST},
    {"/tmp/lock/lock_smb", LOCK_SMB},
    {"/tmp/lock/lock_exports", LOCK_EXPORTS},
    {"/tmp/lock/lock_nw", LOCK_NW},
    {"/tmp/lock/lock_apple", LOCK_APPLE},
    {"/tmp/lock/lock_snmp", LOCK_SNMP},
    {"/tmp/lock/lock_win", LOCK_WIN},
    {"/tmp/lock/lock_tapebkp", LOCK_TAPEBKP},
    {"/tmp/lock/lock_connect", LOCK_CONNECT},
    {"/tmp/lock/lock_usbidmap", LOCK_USBIDMAP},
    {"/tmp/lock/lock_duseruid", LOCK_DUSERUID},
    {"/tmp/lock/lock_dusergid", LOCK_DUSERGID},
    {"/tmp/lock/lock_fstab", LOCK_FSTAB},
    {"/tmp/lock/lock_hotswap", LOCK_HOTSWAP},
}};

bool IsShared(unsigned mode) { return (mode & (VLIB_LOCK_SH | VLIB_LOCK_EX)) == VLIB_LOCK_SH; }
bool IsExclusive(unsigned mode) { return (mode & (VLIB_LOCK_SH | VLIB_LOCK_EX)) == VLIB_LOCK_EX; }

// Exactly one of shared or exclusive, optionally not blocking. Anything else
// (no kind, both, or the unlock bit) would make flock fail on every attempt
// or, worse, "succeed" without a hold.
bool IsValidMode(unsigned mode) {
    unsigned kind = mode & ~VLIB_LOCK_NB;
    return kind == VLIB_LOCK_SH || kind == VLIB_LOCK_EX;
}

int Prepare() {
    struct stat st {};
    if (platform::Stat(kLockDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (platform::Mkdir(kLockDir, 0700) != 0 || platform::Chmod(kLockDir, 0755) != 0) {
            VLIBErrSet(ERR_MKDIR_FAILED);
            return -1;
        }
    }
    for (const LockEntry& entry : gLocks) {
        if (platform::Lstat(entry.path, &st) == 0 && S_ISREG(st.st_mode)) continue;
        // A link or FIFO in the place of a lock file is refused, never
        // followed or waited on.
        platform::Fd created(platform::OpenRegular(entry.path, O_WRONLY | O_CREAT, 0666));
        if (!created || created.Close() != 0) {
            VLIBErrSet(ERR_OPEN_FAILED);
            return -1;
        }
    }
    return 0;
}

// Releases one nesting level of every held area in ids.
int Unlock(unsigned ids) {
    int result = 0;
    for (LockEntry& entry : gLocks) {
        if (!entry.stream || (entry.id & ids) == 0) continue;
        if (entry.count > 1) {
            --entry.count;
            continue;
        }
        if (flock(fileno(entry.stream.Get()), LOCK_UN) != 0) {
            VLIBErrSet(ERR_UNLOCK_FAILED);
            result = -1;
        }
        if (entry.stream.Close() != 0) {
            VLIBErrSet(ERR_UNLOCK_FAILED);
            result = -1;
        }
        entry.count = 0;
        entry.mode = 0;
    }
    return result;
}

enum class Attempt { kAcquired, kRetry, kRefused };

// One pass over the table. Whatever it took is given back unless every
// requested area is held at its end.
Attempt TryOnce(unsigned ids, unsigned mode) {
    unsigned acquired = 0;
    unsigned touched = 0;
    for (LockEntry& entry : gLocks) {
        if ((entry.id & ids) == 0) continue;
        if (entry.stream) {
            touched |= entry.id;
            ++entry.count;
            // A shared hold is never turned into an exclusive one: another
            // process may be reading under it.
            if (IsShared(entry.mode) && IsExclusive(mode)) {
                Unlock(touched);
                return Attempt::kRefused;
            }
            acquired |= entry.id;
            continue;
        }
        // Close-on-exec (as every stream of FopenRegular) so that no child
        // started by any means keeps the hold; never through a link.
        platform::File stream(platform::FopenRegular(entry.path, "r"));
        if (!stream) continue;
        entry.stream = std::move(stream);
        entry.count = 1;
        touched |= entry.id;
        if (flock(fileno(entry.stream.Get()), static_cast<int>(mode)) != 0) {
            Unlock(touched);
            return Attempt::kRetry;
        }
        entry.mode = mode;
        acquired |= entry.id;
    }
    if (acquired == ids) return Attempt::kAcquired;
    Unlock(acquired);
    return Attempt::kRetry;
}

int Lock(unsigned request, int timeout) {
    unsigned mode = request & kModeBits;
    unsigned ids = request & ~kModeBits;
    if (!IsValidMode(mode)) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (Prepare() != 0) return -1;

    // 64-bit so that a huge timeout cannot overflow the budget.
    const long long budget = static_cast<long long>(timeout) * kUnitsPerSecond;
    for (long long spent = 0; spent <= budget; spent += kUnitsPerRetry) {
        Attempt attempt = TryOnce(ids, mode);
        if (attempt == Attempt::kAcquired) return 0;
        if (attempt == Attempt::kRefused || timeout == 0) break;
        base::SleepFor(kRetryPause);
    }
    VLIBErrSet(ERR_LOCK_FAILED);
    return -1;
}

int CloseAll() {
    int result = 0;
    for (LockEntry& entry : gLocks) {
        entry.count = 0;
        entry.mode = 0;
        if (entry.stream && entry.stream.Close() != 0) result = -1;
    }
    return result;
}

int Keep(unsigned ids) {
    int result = 0;
    for (LockEntry& entry : gLocks) {
        if (!entry.stream) continue;
        if ((entry.id & ids) != 0) {
            entry.count = 1;
            continue;
        }
        entry.count = 0;
        entry.mode = 0;
        if (entry.stream.Close() != 0) result = -1;
    }
    return result;
}

int SetVelqInfo(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (Lock(LOCK_VELQINFO | VLIB_LOCK_EX | VLIB_LOCK_NB, 5) != 0) return -1;
    if (VLIBFileSetKeyValue(SZF_VELQ_INFO, key, value, "%s=\"%s\"\n") <= 0) {
        // The write's cause, not the unlock's, is what the caller reads.
        unsigned cause = VLIBErrGet();
        Unlock(LOCK_VELQINFO);
        VLIBErrSet(cause);
        return -1;
    }
    return Unlock(LOCK_VELQINFO) == 0 ? 0 : -1;
}

}  // namespace
}  // namespace velq::lock

extern "C" int ErrVLIBFileLock(unsigned int request, int timeout) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::lock::Lock(request, timeout); });
}

extern "C" int ErrVLIBFileUnlock(unsigned int ids) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::lock::Unlock(ids & ~velq::lock::kModeBits); });
}

extern "C" int VLIBFileLockPrepare(void) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::lock::Prepare(); });
}

extern "C" int VLIBFileLockCloseAll(void) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::lock::CloseAll(); });
}

extern "C" int VLIBFileLockKeep(unsigned int ids) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::lock::Keep(ids); });
}

extern "C" int VELQINFOSetKeyValue(const char* szKey, const char* szValue) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::lock::SetVelqInfo(szKey, szValue); });
}
