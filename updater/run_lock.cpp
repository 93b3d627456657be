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

bool RunLock::Acquire() {
    struct stat st {};
    if (platform::Lstat(kLockFolder, &st) != 0) {
        if (platform::Mkdir(kLockFolder, 0755) != 0 && errno != EEXIST) return false;
    } else if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Never through a link, and not inherited by the commands the run starts
    // (a daemon started at the end would hold it for ever).
    platform::Fd fd(platform::OpenRegular(kLockFile, O_RDWR | O_CREAT, 0600));
    if (!fd || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    fd_ = std::move(fd);
    return true;
}

}  // namespace velq::updater
