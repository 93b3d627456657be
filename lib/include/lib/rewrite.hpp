// The pieces every reading and rewriting file operation shares: the growing
// line buffer, the line source over the shared reader, the temporary name,
// and the rewrite through "<path>.tmp".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/malloc_owner.hpp"
#include "platform/fs.hpp"

namespace velq::file {

// How a line buffer starts and grows. With a step, a line of n bytes that
// does not fit makes the buffer (n / step + 1) * step bytes; without one,
// exactly n + 1.
struct Growth {
    size_t initial;
    size_t step;
};
inline constexpr Growth kLineGrowth{8192, 8192};
inline constexpr Growth kRemoveKeyGrowth{1024, 1024};
inline constexpr Growth kExactGrowth{1024, 0};

class LineBuffer {
public:
    explicit LineBuffer(Growth growth) : growth_(growth) {}
    // The first block; false when out of memory.
    bool Allocate();
    // Room for n bytes and a NUL; false when out of memory (block freed).
    bool Fit(size_t n);
    char* Data() const { return block_.get(); }

private:
    base::MallocPtr<char> block_;
    size_t capacity_ = 0;
    Growth growth_;
};

enum class ReadResult { kLine, kEnd, kStopped, kNoMemory };

// Reads lines with the shared reader and copies each at once, NUL-terminated,
// into the caller's buffer.
class LineSource {
public:
    LineSource(FILE* fp, LineBuffer& buffer) : fp_(fp), buffer_(buffer) {}
    // kStopped: the stream ended before end of file (read error).
    ReadResult Next();
    // The whole line, LF included, NUL bytes kept.
    std::string_view Bytes() const { return {buffer_.Data(), length_}; }
    // The copy, NUL-terminated (a C string view ends at its first NUL).
    char* Text() const { return buffer_.Data(); }
    // 1 for the first line.
    long Number() const { return number_; }
    // Back to the first line.
    bool Rewind();

private:
    FILE* fp_;
    LineBuffer& buffer_;
    size_t length_ = 0;
    long number_ = 0;
};

// "<path>.tmp", or nothing when it would not fit a buffer of the given size.
std::optional<std::string> TemporaryName(const char* path, size_t capacity);

bool IsDirectory(const char* path);

// Opens an existing regular file for reading (or the given mode); a
// directory, FIFO or device counts as a file that cannot be opened, and a
// mode that writes never opens through a link.
platform::File OpenExisting(const char* path, const char* mode = "r");

// A missing file is created directly with its first content (write, flush,
// fsync, close): 1, or -1 with ERR_BAD_PARAMETERS when it cannot be created
// and with writeFailedCode (none when 0) when writing fails. Nothing when the
// file exists.
std::optional<int> CreateIfMissing(const char* path, std::string_view content, unsigned int writeFailedCode);

// Appends a line at the end of a stream opened for reading and writing,
// after ending an unterminated last line; then flush, fsync, close.
bool AppendInPlace(platform::File& stream, std::string_view line);

// Lines written through the formats of the library.
std::string FormatLine(const char* format, const char* first, const char* second);

// Writes go to "<path>.tmp"; Commit flushes, checks, syncs, closes and renames
// it over the path. An uncommitted rewrite closes the temporary and keeps or
// removes it as the operation requires.
class Rewrite {
public:
    enum class OnFailure { kKeepTemporary, kRemoveTemporary };
    // What the rewritten file's mode and owner are: those of a new file, or,
    // for files that hold secrets (shadow, the Windows password file), those
    // of the file it replaces, its temporary readable by no one else on the
    // way (owner-only when there is no file yet).
    enum class Permissions { kNewFile, kKeepLive };

    Rewrite(const char* path, std::string temporary, OnFailure onFailure,
            Permissions permissions = Permissions::kNewFile)
        : path_(path), temporary_(std::move(temporary)), onFailure_(onFailure), permissions_(permissions) {}
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;
    ~Rewrite();

    // Creates the temporary afresh, with the mode its permissions call for.
    bool Create();
    bool Write(std::string_view bytes);
    // Ends an unterminated last line so that the next write starts a line.
    bool StartLine();
    // flush, ferror, fsync, close, then rename (whose result is not
    // examined). false when any step before the rename fails.
    bool Commit();
    // The same steps without the rename, for a caller that renames several
    // temporaries together: the temporary stays, and the result names the
    // first step that failed.
    enum class Finished { kDone, kFlushFailed, kSyncFailed, kCloseFailed };
    Finished Finish();

private:
    const char* path_;
    std::string temporary_;
    OnFailure onFailure_;
    Permissions permissions_;
    platform::File stream_;
    bool created_ = false;
    bool committed_ = false;
    bool atLineStart_ = true;
};

}  // namespace velq::file
