#include "lib/rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "velq/errors.h"
#include "velq/file.h"

namespace velq::file {

bool LineBuffer::Allocate() {
    block_.reset(static_cast<char*>(std::malloc(growth_.initial)));
    capacity_ = block_ ? growth_.initial : 0;
    return static_cast<bool>(block_);
}

bool LineBuffer::Fit(size_t n) {
    if (n < capacity_) return true;
    size_t size;
    if (growth_.step == 0) {
        if (n == SIZE_MAX) return false;
        size = n + 1;
    } else {
        size_t steps = n / growth_.step + 1;
        if (steps > SIZE_MAX / growth_.step) return false;
        size = steps * growth_.step;
    }
    block_.reset(static_cast<char*>(VELQReallocf(block_.release(), size)));
    capacity_ = block_ ? size : 0;
    return static_cast<bool>(block_);
}

ReadResult LineSource::Next() {
    size_t length = 0;
    const char* line = VLIBIFileReadLine(fp_, &length);
    if (line == nullptr) return std::feof(fp_) ? ReadResult::kEnd : ReadResult::kStopped;
    if (!buffer_.Fit(length)) return ReadResult::kNoMemory;
    std::memcpy(buffer_.Data(), line, length);
    buffer_.Data()[length] = '\0';
    length_ = length;
    ++number_;
    return ReadResult::kLine;
}

bool LineSource::Rewind() {
    number_ = 0;
    length_ = 0;
    if (std::fseek(fp_, 0, SEEK_SET) != 0) return false;
    std::clearerr(fp_);
    return true;
}

std::optional<std::string> TemporaryName(const char* path, size_t capacity) {
    static constexpr std::string_view kSuffix = ".tmp";
    size_t length = std::strlen(path);
    if (length + kSuffix.size() + 1 > capacity) return std::nullopt;
    std::string name;
    name.reserve(length + kSuffix.size());
    name.append(path, length).append(kSuffix);
    return name;
}

bool IsDirectory(const char* path) {
    struct stat st {};
    return platform::Stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

platform::File OpenExisting(const char* path, const char* mode) {
    // Written in place: never through a link.
    if (std::strpbrk(mode, "+wa") != nullptr) return platform::File(platform::FopenRegular(path, mode));
    // Read: a link is followed, but only to a regular file, and a FIFO
    // planted at the path is never waited on.
    platform::Fd fd(platform::Open(path, O_RDONLY | O_NONBLOCK));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return {};
    }
    int status = ::fcntl(fd.Get(), F_GETFL);
    if (status == -1 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
    platform::File file(::fdopen(fd.Get(), mode));
    if (file) fd.Release();
    return file;
}

namespace {

bool Exists(const char* path) {
    struct stat st {};
    return platform::Stat(path, &st) == 0;
}

// A new file of `mode` under the umask; never an existing one, nor
// anything reached through a link.
platform::File CreateNew(const char* path, mode_t mode = 0666) {
    platform::Fd fd(platform::OpenRegular(path, O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!fd) return {};
    FILE* fp = ::fdopen(fd.Get(), "w");
    if (fp == nullptr) return {};
    fd.Release();
    return platform::File(fp);
}

// flush, error check, fsync, close; the first step that failed.
Rewrite::Finished FinishSteps(platform::File& stream) {
    Rewrite::Finished finished = Rewrite::Finished::kDone;
    if (std::fflush(stream.Get()) != 0 || std::ferror(stream.Get())) {
        finished = Rewrite::Finished::kFlushFailed;
    } else if (::fsync(fileno(stream.Get())) != 0) {
        finished = Rewrite::Finished::kSyncFailed;
    }
    if (stream.Close() != 0 && finished == Rewrite::Finished::kDone) finished = Rewrite::Finished::kCloseFailed;
    return finished;
}

bool FinishStream(platform::File& stream) { return FinishSteps(stream) == Rewrite::Finished::kDone; }

}  // namespace

std::optional<int> CreateIfMissing(const char* path, std::string_view content, unsigned int writeFailedCode) {
    if (Exists(path)) return std::nullopt;
    platform::File stream = CreateNew(path);
    if (!stream) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool written = std::fwrite(content.data(), 1, content.size(), stream.Get()) == content.size();
    if (FinishStream(stream) && written) return 1;
    if (writeFailedCode != 0) VLIBErrSet(writeFailedCode);
    return -1;
}

bool AppendInPlace(platform::File& stream, std::string_view line) {
    FILE* fp = stream.Get();
    if (std::fseek(fp, 0, SEEK_END) != 0) return false;
    long size = std::ftell(fp);
    if (size < 0) return false;
    bool endLine = false;
    if (size > 0) {
        if (std::fseek(fp, size - 1, SEEK_SET) != 0) return false;
        endLine = std::fgetc(fp) != '\n';
        if (std::fseek(fp, 0, SEEK_END) != 0) return false;
    }
    if (endLine && std::fputc('\n', fp) == EOF) return false;
    if (std::fwrite(line.data(), 1, line.size(), fp) != line.size()) return false;
    return FinishStream(stream);
}

std::string FormatLine(const char* format, const char* first, const char* second) {
    int length = std::snprintf(nullptr, 0, format, first, second);
    if (length <= 0) return {};
    std::string line(static_cast<size_t>(length), '\0');
    std::snprintf(line.data(), line.size() + 1, format, first, second);
    return line;
}

Rewrite::~Rewrite() {
    if (committed_) return;
    stream_.Reset();
    if (created_ && onFailure_ == OnFailure::kRemoveTemporary) {
        VLIBSysUnlink(temporary_.c_str());
    }
}

bool Rewrite::Create() {
    // A temporary left by an earlier failure would lend the file its mode.
    platform::Unlink(temporary_.c_str());
    if (permissions_ == Permissions::kNewFile) {
        stream_ = CreateNew(temporary_.c_str());
        created_ = static_cast<bool>(stream_);
        return created_;
    }
    stream_ = CreateNew(temporary_.c_str(), 0600);
    created_ = static_cast<bool>(stream_);
    if (!created_) return false;
    struct stat live {};
    if (platform::Stat(path_, &live) != 0 || !S_ISREG(live.st_mode)) return true;
    int fd = fileno(stream_.Get());
    // Owner first: a change of owner may clear set-id bits the mode then restores.
    if ((::fchown(fd, live.st_uid, live.st_gid) != 0 && errno != EPERM) || ::fchmod(fd, live.st_mode & 07777) != 0) {
        return false;
    }
    return true;
}

bool Rewrite::Write(std::string_view bytes) {
    if (bytes.empty()) return true;
    atLineStart_ = bytes.back() == '\n';
    return std::fwrite(bytes.data(), 1, bytes.size(), stream_.Get()) == bytes.size();
}

bool Rewrite::StartLine() { return atLineStart_ || Write("\n"); }

Rewrite::Finished Rewrite::Finish() {
    Finished finished = FinishSteps(stream_);
    committed_ = finished == Finished::kDone;
    return finished;
}

bool Rewrite::Commit() {
    if (Finish() != Finished::kDone) return false;
    VLIBSysRename(temporary_.c_str(), path_);
    return true;
}

}  // namespace velq::file
