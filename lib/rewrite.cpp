/*
 * Rewrites text files through a temporary copy and creates missing ones. A LineSource reads each
 * line of an open stream with VLIBIFileReadLine and copies it, NUL-terminated, into a LineBuffer
 * that grows by its growth rule. A Rewrite writes the kept and new lines to a
 * platform::Replacement and renames it over the file at Commit. CreateIfMissing makes an absent
 * file with the mode ReplaceModeOf picks from the table of known paths. AppendInPlace adds a line
 * to an open stream, supplying a missing final newline first.
 */
#include "lib/rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/root.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/netbkp.h"
#include "velq/password.h"
#include "velq/user_set.h"

namespace velq::file {

// Any earlier block is released; when malloc fails the capacity drops to 0, so the next Fit has to
// allocate.
bool LineBuffer::Allocate() {
    block_.reset(static_cast<char*>(std::malloc(growth_.initial)));
    capacity_ = block_ ? growth_.initial : 0;
    return static_cast<bool>(block_);
}

bool LineBuffer::Fit(size_t n) {
    // Strictly less, because a line of n bytes needs one byte more for the NUL that Next writes
    // after it.
    if (n < capacity_) return true;
    size_t size;
    // With no step the block is sized exactly n + 1; otherwise it is rounded up to the next
    // multiple of step above n, e.g. step 256 gives 512 for n 300 and 768 for n 512. Both branches
    // refuse a size that would overflow size_t.
    if (growth_.step == 0) {
        if (n == SIZE_MAX) return false;
        size = n + 1;
    } else {
        size_t steps = n / growth_.step + 1;
        if (steps > SIZE_MAX / growth_.step) return false;
        size = steps * growth_.step;
    }
    // The block is handed over with release() and the owner takes back whatever comes back; a null
    // result leaves capacity 0.
    block_.reset(static_cast<char*>(VELQReallocf(block_.release(), size)));
    capacity_ = block_ ? size : 0;
    return static_cast<bool>(block_);
}

ReadResult LineSource::Next() {
    size_t length = 0;
    const char* line = VLIBIFileReadLine(fp_, &length);
    // With no line, feof tells end of file from a read error, and the error is reported as
    // kStopped.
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
    // The counters reset even when the seek fails; clearerr runs only after a successful seek,
    // dropping the end-of-file flag so that Next reads from the start again.
    if (std::fseek(fp_, 0, SEEK_SET) != 0) return false;
    std::clearerr(fp_);
    return true;
}

std::optional<std::string> TemporaryName(const char* path, size_t capacity) {
    static constexpr std::string_view kSuffix = ".tmp";
    size_t length = std::strlen(path);
    // The capacity counts a terminating NUL: with capacity 8192, a path of up to 8187 bytes is
    // accepted (8187 + 4 + 1 = 8192).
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
    // The type check is made on the opened descriptor, so the file checked is the file that is
    // read.
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself failed, st is still zeroed, so the result is ENXIO, replacing fstat's
        // own errno.
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return {};
    }
    int status = ::fcntl(fd.Get(), F_GETFL);
    // Blocking mode is restored before the descriptor becomes a stream, so later reads wait for
    // data as on a normal open.
    if (status == -1 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
    platform::File file(::fdopen(fd.Get(), mode));
    // The descriptor passes to the stream only when fdopen succeeds; otherwise fd closes it.
    if (file) fd.Release();
    return file;
}

namespace {

bool Exists(const char* path) {
    struct stat st {};
    return platform::Stat(path, &st) == 0;
}

// flush, error check, fsync, close.
bool FinishStream(platform::File& stream) {
    // Each step runs only if the one before succeeded, but the stream is closed in every case, and
    // the result is true only when the close succeeded too.
    bool ok = std::fflush(stream.Get()) == 0 && !std::ferror(stream.Get()) && ::fsync(fileno(stream.Get())) == 0;
    return stream.Close() == 0 && ok;
}

struct NewFileMode {
    const char* path;
    mode_t mode;
};

// Paths that get a fixed mode when the file is made: 0644 for the first seven, 0600 (owner only)
// for the rest.
constexpr NewFileMode kNewFileModes[] = {
    {SZF_PASSWD, 0644},    {SZF_GROUP, 0644},     {SZF_CUR_UID, 0644},     {SZF_VELQ_INFO, 0644},
    {SZF_SMB_CONF, 0644},  {SZF_AFPD_CONF, 0644}, {SZF_RSYNCD_CONF, 0644}, {SZF_SHADOW, 0600},
    {SZF_SMBPASSWD, 0600}, {SZF_HTPASSWD, 0600},  {SZF_MAIL, 0600},        {SZF_RSYNCD_SECRETS, 0600},
};

}  // namespace

platform::ReplaceMode ReplaceModeOf(const char* path) {
    // Compared as the system sees them, so that a path given under the
    // simulation root is known too.
    const std::string mapped = platform::MapPath(path);
    for (const NewFileMode& entry : kNewFileModes) {
        if (platform::MapPath(entry.path) == mapped) return platform::ReplaceMode::KeepOr(entry.mode);
    }
    return platform::ReplaceMode::KeepOrUmask();
}

std::optional<int> CreateIfMissing(const char* path, const std::string& temporary, std::string_view content,
                                   unsigned int writeFailedCode) {
    // nullopt means the file already exists and the caller must rewrite it instead; otherwise 1
    // means created with the content, and -1 means failed with an error set.
    if (Exists(path)) return std::nullopt;
    platform::Replacement file(path, temporary, ReplaceModeOf(path),
                               platform::Replacement::OnFailure::kRemoveTemporary);
    if (!file.Create()) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!file.Write(content) || file.Finish() != platform::Replacement::Finished::kDone) {
        // A zero code leaves the error cell as it was.
        if (writeFailedCode != 0) VLIBErrSet(writeFailedCode);
        return -1;
    }
    // Whatever came to the name meanwhile, a link included, stays as it is.
    if (!file.PlaceNew()) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return 1;
}

bool AppendInPlace(platform::File& stream, std::string_view line) {
    FILE* fp = stream.Get();
    // The last byte is read back to see whether the file ends without a newline; an empty file
    // gets none.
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
    // Once reached, FinishStream closes the stream whatever happens; the early returns leave it
    // open for its owner.
    return FinishStream(stream);
}

std::string FormatLine(const char* format, const char* first, const char* second) {
    // The line is measured first and then formatted into a string of that size; the second
    // snprintf puts its NUL in the string's terminator slot. A format error or an empty result
    // gives an empty string.
    int length = std::snprintf(nullptr, 0, format, first, second);
    if (length <= 0) return {};
    std::string line(static_cast<size_t>(length), '\0');
    std::snprintf(line.data(), line.size() + 1, format, first, second);
    return line;
}

bool Rewrite::Create() {
    // A fresh rewrite counts as being at a line start, so StartLine adds nothing to empty output.
    atLineStart_ = true;
    return replacement_.Create();
}

bool Rewrite::Write(std::string_view bytes) {
    if (bytes.empty()) return true;
    // An empty write leaves atLineStart_ as it was, because it adds no byte.
    atLineStart_ = bytes.back() == '\n';
    return replacement_.Write(bytes);
}

bool Rewrite::StartLine() { return atLineStart_ || Write("\n"); }

bool Rewrite::Commit() {
    // Rename is reached only when Finish reports kDone; its own result is not checked, and Commit
    // then returns true.
    if (Finish() != Finished::kDone) return false;
    replacement_.Rename();
    return true;
}

}  // namespace velq::file
