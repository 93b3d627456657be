#include "updater/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace velq::updater {
namespace {

constexpr char kLockFolder[] = "/tmp/lock";
constexpr char kLockFile[] = "/tmp/lock/velqupdate.lock";

}  // namespace

RunLock::Result RunLock::Acquire() {
    struct stat st {};
    if (platform::Lstat(kLockFolder, &st) != 0) {
        if (platform::Mkdir(kLockFolder, 0755) != 0 && errno != EEXIST) {
            failed_ = "cannot make the folder /tmp/lock";
            return Result::kFailed;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        failed_ = "/tmp/lock is not a folder";
        return Result::kFailed;
    }
    // Anything but a lock file of ours planted at the name (a link, a FIFO
    // that would block the open) is replaced, never followed.
    const bool there = platform::Lstat(kLockFile, &st) == 0;
    if (platform::KeepOwnRegular(kLockFile, 0600) != 0) {
        failed_ =
            there ? "cannot replace what is at /tmp/lock/velqupdate.lock" : "cannot create /tmp/lock/velqupdate.lock";
        return Result::kFailed;
    }
    // Not inherited by the commands the run starts (a daemon started at the
    // end would hold it for ever).
    platform::Fd fd(platform::OpenRegular(kLockFile, O_RDWR | O_CREAT, 0600));
    if (!fd) {
        failed_ = "cannot open /tmp/lock/velqupdate.lock";
        return Result::kFailed;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Result::kHeld;
        failed_ = "cannot lock /tmp/lock/velqupdate.lock";
        return Result::kFailed;
    }
    fd_ = std::move(fd);
    return Result::kTaken;
}

}  // namespace velq::updater
