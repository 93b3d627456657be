#include "updater/progress.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/full_io.hpp"
#include "base/sleep.hpp"
#include "platform/fs.hpp"
#include "velq/file.h"

namespace {

constexpr int kLockRetries = 20;
constexpr std::chrono::microseconds kLockPause{337};
constexpr long long kLogLimitBytes = 10000;

// The watcher polls the progress file; a short bounded wait keeps the run
// from ever hanging on a reader that holds the lock.
bool LockWithRetries(int fd, int wait) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (wait == 0) return false;
    for (int i = 0; i < kLockRetries; ++i) {
        velq::base::SleepFor(kLockPause);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    }
    return false;
}

// "%Y/%m/%d %H:%M:%S", or empty when the time has no local form.
std::string LocalTimestamp() {
    char stamp[64] = {};
    std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    return stamp;
}

}  // namespace

int UPDTSetProgress(char phase, int percent) {
    char record[32];
    std::snprintf(record, sizeof record, "%c:%d:      ", phase, percent);
    return UPDTFileWriteLocked(SZF_UPDATE_PROGRESS, record, 1);
}

int UPDTFileWriteLocked(const char* szPath, const char* szText, int wait) {
    if (szPath == nullptr || szText == nullptr) return -1;
    // Never truncated: a shorter record leaves blanks of the longer one behind.
    // Only a regular file of its own: a link or FIFO planted in /tmp is refused.
    velq::platform::Fd fd(velq::platform::OpenRegular(szPath, O_RDWR));
    if (!fd) fd.Reset(velq::platform::OpenRegular(szPath, O_WRONLY | O_CREAT, 0666));
    if (!fd) return -1;
    if (!LockWithRetries(fd.Get(), wait)) return -2;
    int result = velq::base::WriteFull(fd.Get(), szText, std::strlen(szText)) ? 0 : -3;
    ::flock(fd.Get(), LOCK_UN);
    return result;
}

void UPDTLogWrite(const char* szText) {
    if (szText == nullptr) return;
    try {
        std::string line = LocalTimestamp();
        line += '\t';
        line += szText;
        VLIBFileAppendLine(SZF_UPDATE_LOG, line.c_str());
    } catch (const std::bad_alloc&) {
        // Out of memory: the line is lost, as any unwritable log line is.
    }
}

void UPDTLogTruncate() {
    struct stat64 st {};
    if (velq::platform::Stat64(SZF_UPDATE_LOG, &st) != 0) return;
    if (static_cast<long long>(st.st_size) > kLogLimitBytes) VLIBFileTruncate(SZF_UPDATE_LOG);
}

int UPDTSetExtraMessage(const char* szText) {
    // In the sticky /tmp no one else can replace a file of ours afterwards.
    if (velq::platform::KeepOwnRegular(SZF_UPDATE_MESSAGE, 0644) != 0) return -1;
    return VLIBFileSetKeyValue(SZF_UPDATE_MESSAGE, "extramsg", szText, "%s=\"%s\"\n");
}
