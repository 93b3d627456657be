// The event log's shrink: the oldest records of a log dropped by copying
// the others into a compact new file that replaces it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/c_boundary.hpp"
#include "base/byte_order.hpp"
#include "base/full_io.hpp"
#include "base/scope_guard.hpp"
#include "base/sleep.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/replace.hpp"
#include "sdk/eventlog_format.hpp"
#include "sdk/eventlog_io.hpp"
#include "sdk/eventlog_internal.hpp"
#include "velq/errors.h"
#include "velq/eventlog.h"
#include "velq/file.h"
#include "velq/syslog.h"

namespace velq::eventlog {
namespace {

using platform::Fd;

constexpr size_t kShrinkCopyBuffer = 256;

int gShrinkCounter = 0;

// Copies the records after those skipped into a compact new file.
class Shrinker {
public:
    Shrinker(const char* path) : path_(path) {}

    int Run(int excess) {
        struct stat st {};
        if (platform::Stat(path_, &st) != 0) return -1;
        Fd log = OpenWithRetries(path_, O_RDONLY | O_NONBLOCK, 0);
        if (!log) return -1;
        // Writers are kept out while the copy is made; they open the new
        // file once it is in place.
        if (!LockLog(log, path_, O_RDONLY | O_NONBLOCK)) return -1;
        base::ScopeGuard unlock([fd = log.Get()] { ::flock(fd, LOCK_UN); });
        if (::fstat(log.Get(), &st) != 0) return -1;

        uint32_t head = kHeaderSize;
        uint32_t tail = kHeaderSize;
        unsigned char header[kHeaderSize];
        if (ReadAt(log.Get(), 0, header) == kHeaderSize && std::memcmp(header, kMagic, 4) == 0) {
            head = base::LoadBE32(header + kHeadOffset);
            tail = base::LoadBE32(header + kTailOffset);
        }
        RecordWalker walker(log.Get(), static_cast<uint64_t>(st.st_size), head, tail);
        int64_t skipped = 0;
        uint64_t headAfterSkip = head;
        std::optional<RecordSpan> next = walker.Next();
        while (next && skipped < excess) {
            skipped += next->length;
            headAfterSkip = next->offset + next->length;
            next = walker.Next();
        }
        const bool remainingWrap = headAfterSkip > tail;

        char temporary[1024];
        int n = std::snprintf(temporary, sizeof temporary, "%s%d-%d", path_, static_cast<int>(::getpid()),
                              gShrinkCounter++);
        if (n < 0 || static_cast<size_t>(n) >= sizeof temporary) return -1;
        // A log is its owner's alone, whatever mode it was given.
        platform::Replacement compact(path_, temporary, platform::ReplaceMode::Exactly(0600),
                                      platform::Replacement::OnFailure::kRemoveTemporary);
        if (!CreateWithRetries(compact)) return -1;
        const int out = compact.Descriptor();

        unsigned char fresh[kHeaderSize] = {};
        std::memcpy(fresh, kMagic, 4);
        base::StoreBE32(fresh + kHeadOffset, kHeaderSize);
        base::StoreBE32(fresh + kTailOffset, kHeaderSize);
        if (!WriteAll(out, 0, fresh)) return -1;

        uint32_t end = kHeaderSize;
        // Records travel through a fixed buffer: longer ones cannot be
        // copied; they are left out of a wrapping rest and end a plain one.
        unsigned char buffer[kShrinkCopyBuffer];
        for (; next; next = walker.Next()) {
            if (next->length >= kShrinkCopyBuffer) {
                if (remainingWrap) continue;
                break;
            }
            std::span<unsigned char> body(buffer, next->length);
            if (ReadAt(log.Get(), next->offset, body) != static_cast<ssize_t>(body.size())) continue;
            if (!WriteAll(out, end, body)) {
                if (remainingWrap) {
                    VELQSysLog(LOG_ERR, "sdk/velqlog1 : line 533");
                } else {
                    VELQSysLog(LOG_ERR, "sdk/velqlog1 : line %d", __LINE__);
                }
                return -1;
            }
            end += next->length;
        }
        if (!Write32(out, kTailOffset, end) || compact.Finish() != platform::Replacement::Finished::kDone) {
            return -1;
        }
        // A failed rename leaves the old log, and the copy too.
        return compact.Rename() ? 0 : -1;
    }

private:
    const char* path_;
};

}  // namespace

}  // namespace velq::eventlog

using namespace velq::eventlog;

namespace {

int LogShrink(int cbExcess, const char* szPath) {
    if (szPath == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return Shrinker(szPath).Run(cbExcess);
}

}  // namespace

extern "C" int VELQLogShrink(int cbExcess, const char* szPath) {
    return velq::CatchOutOfMemory(-1, [&] { return LogShrink(cbExcess, szPath); });
}
