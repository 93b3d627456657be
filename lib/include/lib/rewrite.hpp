// The pieces every reading and rewriting file operation shares: the growing
// line buffer, the line source over the shared reader, the temporary name,
// and the rewrite through "<path>.tmp" (platform/replace.hpp).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/malloc_owner.hpp"
#include "platform/fs.hpp"
#include "platform/replace.hpp"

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

// A missing file is created with its first content through "<path>.tmp"
// (write, flush, fsync), then put at its name unless something came there
// meanwhile: 1, or -1 with ERR_BAD_PARAMETERS when it cannot be created and
// with writeFailedCode (none when 0) when writing fails; the temporary does
// not stay. Nothing when the file exists.
std::optional<int> CreateIfMissing(const char* path, const std::string& temporary, std::string_view content,
                                   unsigned int writeFailedCode);

// Appends a line at the end of a stream opened for reading and writing,
// after ending an unterminated last line; then flush, fsync, close.
bool AppendInPlace(platform::File& stream, std::string_view line);

// Lines written through the formats of the library.
std::string FormatLine(const char* format, const char* first, const char* second);

// The mode a file of the appliance gets when a rewrite has to create it,
// whatever the umask: those the appliance's other programs read (the user
// and group lists, the settings) stay readable by all, those holding secrets
// (password hashes, mail addresses) stay the owner's. A file not listed is
// made 0666 less the umask. An existing file always keeps its mode and owner.
platform::ReplaceMode ReplaceModeOf(const char* path);

// Writes go to the temporary (normally "<path>.tmp"); Commit flushes,
// checks, syncs, closes and renames it over the path, then syncs the folder.
// The temporary has the mode and owner of the file it replaces before the
// first byte goes in. An uncommitted rewrite closes the temporary and keeps
// or removes it as the operation requires.
class Rewrite {
public:
    using OnFailure = platform::Replacement::OnFailure;
    using Finished = platform::Replacement::Finished;

    // A new file gets the mode ReplaceModeOf gives its path.
    Rewrite(const char* path, std::string temporary, OnFailure onFailure)
        : Rewrite(path, std::move(temporary), onFailure, ReplaceModeOf(path)) {}
    Rewrite(const char* path, std::string temporary, OnFailure onFailure, platform::ReplaceMode mode)
        : replacement_(path, std::move(temporary), mode, onFailure) {}

    // Creates the temporary afresh, never through a link.
    bool Create();
    bool Write(std::string_view bytes);
    // Ends an unterminated last line so that the next write starts a line.
    bool StartLine();
    // flush, ferror, fsync, close, then rename and folder sync (the rename's
    // result is not examined). false when any step before the rename fails.
    bool Commit();
    // The same steps without the rename, for a caller that renames several
    // temporaries together (platform::RenameAndSyncFolder, or VLIBSysRename,
    // which syncs the folder too): the temporary stays, and the result names
    // the first step that failed.
    Finished Finish() { return replacement_.Finish(); }

private:
    platform::Replacement replacement_;
    bool atLineStart_ = true;
};

}  // namespace velq::file
