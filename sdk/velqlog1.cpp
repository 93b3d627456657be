// The event log's record writer: a record made from its texts, placed into
// the circular record area of a log file under the file's lock, the oldest
// records dropped for it, the end mark and the header kept sound.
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

using platform::Fd;

namespace {

constexpr int kRetries = 10;
constexpr uint32_t kFirstRecord = kHeaderSize;
constexpr size_t kUserNameSize = 256;

std::chrono::nanoseconds gRetryPause = std::chrono::seconds(1);
char gUserName[kUserNameSize];

void PauseBeforeRetry() { base::SleepFor(gRetryPause); }

bool IsSameFile(int fd, const char* path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && platform::Stat(path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

Fd OpenWithRetries(const char* path, int flags, mode_t mode) {
    for (int attempt = 0;; ++attempt) {
        Fd fd(platform::OpenRegular(path, flags, mode));
        if (fd || attempt == kRetries) return fd;
        PauseBeforeRetry();
    }
}

bool CreateWithRetries(platform::Replacement& replacement) {
    for (int attempt = 0;; ++attempt) {
        if (replacement.Create()) return true;
        if (attempt == kRetries) return false;
        PauseBeforeRetry();
    }
}

bool LockLog(Fd& fd, const char* path, int openFlags) {
    int replacements = 0;
    for (int attempt = 0; attempt <= kRetries;) {
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            if (++attempt <= kRetries) PauseBeforeRetry();
            continue;
        }
        if (IsSameFile(fd.Get(), path)) return true;
        ::flock(fd.Get(), LOCK_UN);
        if (++replacements > kRetries) return false;
        fd = Fd(platform::OpenRegular(path, openFlags, 0600));
        if (!fd) return false;
    }
    return false;
}

bool WriteAll(int fd, uint64_t offset, std::span<const unsigned char> data) {
    // A write that takes nothing leaves errno alone and is not an error to log.
    errno = 0;
    if (base::PwriteFull(fd, data.data(), data.size(), static_cast<off_t>(offset))) return true;
    if (errno != 0) {
        VELQSysLog(LOG_ERR, "VELQLogWriteByte(): write() error!, input count is [%d]", static_cast<int>(data.size()));
    }
    return false;
}

bool Write32(int fd, uint32_t offset, uint32_t value) {
    unsigned char field[4];
    base::StoreBE32(field, value);
    return WriteAll(fd, offset, field);
}

namespace {

std::string_view SourceName() {
    const char* name = program_invocation_short_name;
    return name != nullptr ? name : "";
}

std::string UidText(uid_t uid) { return std::to_string(static_cast<unsigned long>(uid)); }

// The name of the passwd line whose uid field (three characters after the
// first colon, up to the next colon) is the effective uid.
std::string PasswdName(uid_t uid) {
    platform::File fp(platform::Fopen("/etc/passwd", "r"));
    if (!fp) return {};
    const std::string wanted = UidText(uid);
    size_t length = 0;
    while (const char* raw = VLIBIFileReadLine(fp.Get(), &length)) {
        std::string_view line(raw, length);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon + 3 > line.size()) continue;
        std::string_view rest = line.substr(colon + 3);
        std::string_view uidField = rest.substr(0, rest.find(':'));
        if (uidField != wanted) continue;
        std::string_view copy = line.substr(0, kUserNameSize - 1);
        return std::string(copy.substr(0, copy.find(':')));
    }
    return {};
}

}  // namespace

void SetRetryPause(std::chrono::nanoseconds pause) { gRetryPause = pause; }
std::chrono::nanoseconds RetryPause() { return gRetryPause; }

namespace {

const char* UserName() {
    std::memset(gUserName, 0, sizeof gUserName);
    if (const char* env = std::getenv("USERNAME")) {
        std::strncpy(gUserName, env, sizeof gUserName - 1);
    } else {
        std::string name = PasswdName(::geteuid());
        std::memcpy(gUserName, name.data(), std::min(name.size(), sizeof gUserName - 1));
    }
    if (std::strcmp(gUserName, "root") == 0) std::strcpy(gUserName, "admin");
    return gUserName;
}

// The record as stored, or nothing when it would reach 64 KiB.
std::optional<std::vector<unsigned char>> MakeRecord(int level, uint32_t id, const std::array<const char*, 4>& args) {
    std::string_view source = SourceName();
    std::string_view user = UserName();
    std::array<std::string_view, 6> texts{
        source, user, args[0] ? args[0] : "", args[1] ? args[1] : "", args[2] ? args[2] : "", args[3] ? args[3] : ""};
    size_t total = kFieldsSize;
    for (std::string_view text : texts) total += text.size();
    if (total >= kRecordCeiling) {
        VELQSysLog(LOG_ERR, "%s(%d): record of %zu bytes refused, limit is %u", __func__, __LINE__, total,
                   kRecordCeiling - 1);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return std::nullopt;
    }
    std::vector<unsigned char> record(total, 0);
    unsigned char* p = record.data();
    base::StoreBE16(p, static_cast<uint16_t>(total));
    base::StoreBE16(p + 2, static_cast<uint16_t>(level));
    base::StoreBE32(p + 4, static_cast<uint32_t>(std::time(nullptr)));
    base::StoreBE16(p + 8, static_cast<uint16_t>(source.size()));
    base::StoreBE16(p + 10, static_cast<uint16_t>(user.size()));
    base::StoreBE32(p + 12, id);
    for (size_t i = 0; i < 4; ++i) {
        base::StoreBE16(p + 16 + 2 * i, static_cast<uint16_t>(texts[2 + i].size()));
    }
    size_t at = kFieldsSize;
    for (std::string_view text : texts) {
        if (!text.empty()) std::memcpy(p + at, text.data(), text.size());
        at += text.size();
    }
    return record;
}

// One open, locked log file and what its header says.
class LogFile {
public:
    LogFile(Fd fd, const char* path, uint32_t limit, bool sync)
        : fd_(std::move(fd)), path_(path), limit_(limit), sync_(sync) {}
    ~LogFile() {
        if (fd_) ::flock(fd_.Get(), LOCK_UN);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Makes the header sound: the magic (a file without it starts as an
    // empty log), then head and tail inside both the file and the limit,
    // else the log is damaged and starts anew. A sound log never holds a
    // byte at or past the limit, so a longer file is cut there.
    bool PrepareHeader() {
        if (!UpdateSize()) return false;
        unsigned char magic[4] = {};
        if (ReadAt(fd_.Get(), 0, magic) != 4 || std::memcmp(magic, kMagic, 4) != 0) {
            if (!WriteAll(fd_.Get(), 0, kMagic)) return GiveUp("sdk/velqlog1: line 99");
            if (!Write32(fd_.Get(), kHeadOffset, kFirstRecord)) return GiveUp("sdk/velqlog1: line 104");
            if (!Write32(fd_.Get(), kTailOffset, kFirstRecord)) return GiveUp("sdk/velqlog1: line 110");
            if (size_ > kHeaderSize && ::ftruncate(fd_.Get(), kHeaderSize) != 0) return false;
            if (!UpdateSize()) return false;
        }
        unsigned char fields[8];
        if (ReadAt(fd_.Get(), kHeadOffset, fields) != 8) {
            head_ = tail_ = kFirstRecord;
            if (!StoreHeadAndTail() || !UpdateSize()) return false;
        } else {
            head_ = base::LoadBE32(fields);
            tail_ = base::LoadBE32(fields + 4);
        }
        const uint64_t highest = std::min<uint64_t>(size_, limit_ - kEndMarkSize);
        if (head_ < kFirstRecord || tail_ < kFirstRecord || head_ > highest || tail_ > highest) {
            VELQSysLog(LOG_ERR, "%s(%d): log %s damaged (head %u, tail %u, size %llu), started anew", __func__,
                       __LINE__, path_, head_, tail_, static_cast<unsigned long long>(size_));
            return Reset();
        }
        if (size_ > limit_) {
            if (::ftruncate(fd_.Get(), limit_) != 0) return false;
            size_ = limit_;
        }
        // A record written behind damage would be lost to every reader: the
        // log must walk whole, as the reader walks it, before it takes one.
        if (std::optional<uint64_t> at = FirstDamage()) {
            VELQSysLog(LOG_ERR, "%s(%d): log %s damaged at offset %llu, started anew", __func__, __LINE__, path_,
                       static_cast<unsigned long long>(*at));
            return Reset();
        }
        return true;
    }

    // Places the record, dropping the oldest records as needed.
    bool Place(std::span<const unsigned char> record) {
        const uint32_t len = static_cast<uint32_t>(record.size());
        const uint32_t room = limit_ - kEndMarkSize;  // first byte the end mark may not start past
        if (tail_ >= head_) {
            if (room - tail_ >= len) {
                if (!WriteAll(fd_.Get(), tail_, record)) return GiveUp("sdk/velqlog1 : line 335");
                return Commit(tail_ + len);
            }
            if (!WriteMark(tail_, "sdk/velqlog1 : lline 349")) return false;
            const uint32_t areaEnd = tail_;
            uint32_t freed = 0;
            while (freed <= len) {
                if (head_ == areaEnd) return WriteIntoEmpty(record, false);
                std::optional<uint32_t> dropped = RecordAt(head_, areaEnd);
                // A zero length short of the old tail is damage too.
                if (!dropped) return damaged_ || endMet_ ? WriteIntoEmpty(record, true) : false;
                head_ += *dropped;
                freed += *dropped;
            }
            if (!StoreHead()) return false;
            if (!WriteAll(fd_.Get(), kFirstRecord, record)) return GiveUp("sdk/velqlog1 : line 371");
            return Commit(kFirstRecord + len);
        }

        // Wrapped: the free space is the gap between tail and head.
        uint32_t gap = head_ - tail_;
        bool secondPart = false;
        uint32_t areaEnd = 0;
        while (gap <= len) {
            if (!secondPart) {
                std::optional<uint32_t> dropped = RecordAt(head_, room);
                if (dropped) {
                    head_ += *dropped;
                    gap += *dropped;
                    continue;
                }
                if (!endMet_) return damaged_ ? WriteIntoEmpty(record, true) : false;
                // Every record up to the end mark is gone.
                if (room - tail_ >= len) {
                    head_ = kFirstRecord;
                    if (!StoreHead()) return false;
                    if (!WriteAll(fd_.Get(), tail_, record)) return GiveUp("sdk/velqlog1 : lline 432");
                    return Commit(tail_ + len);
                }
                if (!WriteMark(tail_, "sdk/velqlog1 : lline 410")) return false;
                areaEnd = tail_;
                tail_ = head_ = kFirstRecord;
                gap = 0;
                secondPart = true;
                continue;
            }
            if (head_ == areaEnd) return WriteIntoEmpty(record, false);
            std::optional<uint32_t> dropped = RecordAt(head_, areaEnd);
            if (!dropped) {
                if (!damaged_ && !endMet_) return false;
                VELQSysLog(LOG_ERR, "sdk/velqlog1 : lline %d", __LINE__);
                return WriteIntoEmpty(record, true);
            }
            head_ += *dropped;
            gap += *dropped;
        }
        if (!StoreHead()) return false;
        if (!WriteAll(fd_.Get(), tail_, record)) return GiveUp("sdk/velqlog1 : lline 432");
        return Commit(tail_ + len);
    }

private:
    bool UpdateSize() {
        struct stat st {};
        if (::fstat(fd_.Get(), &st) != 0) return false;
        size_ = static_cast<uint64_t>(st.st_size);
        return true;
    }

    // Where the reader's walk of the log stops short, or a record that
    // leaves no room for the end mark before the limit; nothing for a sound
    // log.
    std::optional<uint64_t> FirstDamage() {
        const uint64_t room = limit_ - kEndMarkSize;
        RecordWalker walker(fd_.Get(), size_, head_, tail_);
        while (std::optional<RecordSpan> span = walker.Next()) {
            if (span->offset + span->length > room) return span->offset;
        }
        if (walker.Damaged()) return walker.DamageOffset();
        return std::nullopt;
    }

    // Logs where the write stopped; the record is not written.
    bool GiveUp(const char* message) {
        VELQSysLog(LOG_ERR, "%s", message);
        return false;
    }

    // Length of the record at pos when it is one that can be dropped: long
    // enough and ending by `end` (and inside the file). Nothing for the end
    // mark or the end of the file (endMet_), a length that leads nowhere
    // (damaged_) or a read error.
    std::optional<uint32_t> RecordAt(uint32_t pos, uint32_t end) {
        endMet_ = damaged_ = false;
        unsigned char field[2];
        ssize_t n = ReadAt(fd_.Get(), pos, field);
        if (n < 0) return std::nullopt;
        uint32_t length = n == 2 ? base::LoadBE16(field) : 0;
        if (length == 0) {
            endMet_ = true;
            return std::nullopt;
        }
        if (length < kFieldsSize || uint64_t{pos} + length > end || uint64_t{pos} + length > size_) {
            damaged_ = true;
            return std::nullopt;
        }
        return length;
    }

    bool WriteMark(uint32_t pos, const char* message) {
        static constexpr unsigned char kMark[kEndMarkSize] = {0, 0};
        if (!WriteAll(fd_.Get(), pos, kMark)) return GiveUp(message);
        size_ = std::max<uint64_t>(size_, pos + kEndMarkSize);
        return true;
    }

    // All records are gone (dropped, or unreadable and given up): the log
    // starts empty and takes the record at the start of its area.
    bool WriteIntoEmpty(std::span<const unsigned char> record, bool damaged) {
        if (damaged) {
            VELQSysLog(LOG_ERR, "%s(%d): log %s damaged at offset %u, started anew", __func__, __LINE__, path_, head_);
            return Reset() && Place(record);
        }
        head_ = tail_ = kFirstRecord;
        if (!StoreHeadAndTail()) return false;
        if (!WriteAll(fd_.Get(), kFirstRecord, record)) return GiveUp("sdk/velqlog1 : line 371");
        return Commit(kFirstRecord + static_cast<uint32_t>(record.size()));
    }

    bool Reset() {
        head_ = tail_ = kFirstRecord;
        if (!StoreHeadAndTail()) return false;
        if (::ftruncate(fd_.Get(), kHeaderSize) != 0) return false;
        size_ = kHeaderSize;
        return true;
    }

    bool Sync() { return !sync_ || ::fsync(fd_.Get()) == 0; }

    // The dropped records' space is given up before the record overwrites it.
    bool StoreHead() {
        if (!Write32(fd_.Get(), kHeadOffset, head_)) return GiveUp("sdk/velqlog1: line 160");
        return Sync();
    }

    bool StoreHeadAndTail() {
        unsigned char fields[8];
        base::StoreBE32(fields, head_);
        base::StoreBE32(fields + 4, tail_);
        if (!WriteAll(fd_.Get(), kHeadOffset, fields)) return GiveUp("sdk/velqlog1: line 160");
        return Sync();
    }

    // The record's bytes reach the disk before the tail that shows them.
    bool Commit(uint32_t tail) {
        if (!Sync()) return false;
        tail_ = tail;
        if (!Write32(fd_.Get(), kTailOffset, tail_)) return GiveUp("sdk/velqlog1: line 138");
        return true;
    }

    Fd fd_;
    const char* path_;
    uint32_t limit_;
    bool sync_;
    uint64_t size_ = 0;
    uint32_t head_ = kFirstRecord;
    uint32_t tail_ = kFirstRecord;
    bool endMet_ = false;
    bool damaged_ = false;
};

}  // namespace

int WriteEvent(const char* path, int level, uint32_t id, const std::array<const char*, 4>& args, bool syncEachRecord) {
    if (path == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::optional<std::vector<unsigned char>> record = MakeRecord(level, id, args);
    if (!record) return -1;
    // A record that cannot fit into an empty log is refused before the
    // file is touched.
    const int64_t limit = SizeLimit();
    if (limit < int64_t{kHeaderSize + kEndMarkSize} ||
        static_cast<int64_t>(record->size()) > limit - kHeaderSize - kEndMarkSize) {
        VELQSysLog(LOG_ERR, "%s(%d): record of %zu bytes does not fit the limit %d of %s", __func__, __LINE__,
                   record->size(), SizeLimit(), path);
        return -1;
    }

    constexpr int kOpenFlags = O_RDWR | O_CREAT | O_NONBLOCK;
    Fd fd = OpenWithRetries(path, kOpenFlags, 0600);
    if (!fd) {
        VELQSysLog(LOG_ERR, "logfile %s open error while writing!", path);
        return -1;
    }
    if (!LockLog(fd, path, kOpenFlags)) {
        VELQSysLog(LOG_ERR, "%s(%d): logfile %s is locked by another process, event not written", __func__, __LINE__,
                   path);
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    int raw = fd.Get();
    bool written = false;
    {
        LogFile log(std::move(fd), path, static_cast<uint32_t>(limit), syncEachRecord);
        written = log.PrepareHeader() && log.Place(*record);
        if (written) ::fchmod(raw, 0600);
    }
    return written ? 0 : -1;
}

}  // namespace velq::eventlog

using namespace velq::eventlog;

extern "C" int VELQLogWrite(const char* szPath, int level, unsigned int id, const char* szArg1, const char* szArg2,
                            const char* szArg3, const char* szArg4) {
    return velq::CatchOutOfMemory(-1, [&] {
        return WriteEvent(szPath, level, id, {szArg1, szArg2, szArg3, szArg4}, true);
    });
}

namespace {

int LogMakeRecord(char** ppRecord, int level, unsigned int id, const char* szArg1, const char* szArg2,
                  const char* szArg3, const char* szArg4) {
    if (ppRecord == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return 0;
    }
    *ppRecord = nullptr;
    std::optional<std::vector<unsigned char>> record = MakeRecord(level, id, {szArg1, szArg2, szArg3, szArg4});
    if (!record) return 0;
    auto* block = static_cast<char*>(std::malloc(record->size()));
    if (block == nullptr) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return 0;
    }
    std::memcpy(block, record->data(), record->size());
    *ppRecord = block;
    return static_cast<int>(record->size());
}

}  // namespace

extern "C" int VELQLogMakeRecord(char** ppRecord, int level, unsigned int id, const char* szArg1, const char* szArg2,
                                 const char* szArg3, const char* szArg4) {
    return velq::CatchOutOfMemory(0,
                                  [&] { return LogMakeRecord(ppRecord, level, id, szArg1, szArg2, szArg3, szArg4); });
}

extern "C" const char* VELQLogGetUserName(void) {
    return velq::CatchOutOfMemory("", [&] { return UserName(); });
}

extern "C" int VELQLogWriteByte(int fd, const void* pBuffer, int cbCount) {
    if (cbCount < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = ::write(fd, pBuffer, static_cast<size_t>(cbCount));
    if (n == -1) {
        VELQSysLog(LOG_ERR, "VELQLogWriteByte(): write() error!, input count is [%d]", cbCount);
    }
    return static_cast<int>(n);
}
