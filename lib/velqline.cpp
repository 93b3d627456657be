// Line operations on files that are not key=value files (account files,
// crontab, rsync settings): find a line by a search text, replace or delete
// it, insert a line, replace a substring throughout.
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/c_boundary.hpp"
#include "lib/fail.hpp"
#include "lib/keyline.hpp"
#include "lib/rewrite.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/syslog.h"
#include "velq/unicode.h"

namespace velq::file {
namespace {

// Finds, reads and edits single lines of a text file by a search text that must occur in the line,
// start it or end it, optionally ignoring case through UTF-8 upper-casing; lines that
// IsCommentLine accepts never match. GetLine copies the first or last matching line into the
// caller's buffer. SetLine and AddLine read the file twice: FindLine first fixes the line number,
// then the source is rewound and copied through a Rewrite with that line replaced, dropped or
// preceded by the new one. ReplaceSubStr copies every line with each occurrence of a text
// replaced. The extern "C" entry points check their arguments before any file is opened.
constexpr size_t kTemporaryNameSize = 8192;
constexpr size_t kReplaceTemporaryNameSize = 256;

// The upper-cased form, or nothing when the text cannot be upper-cased.
std::optional<std::string> Upper(const char* text) {
    // An empty text is returned as is, without calling the converter.
    if (*text == '\0') return std::string();
    // A null buffer of size 0 only asks for the length of the upper-cased text.
    int length = VLIBUnicodeUTF8StrUpper(text, nullptr, 0);
    // INT_MAX is refused because the buffer size passed below, length + 1, would overflow.
    if (length < 0 || length == INT_MAX) return std::nullopt;
    std::string upper(static_cast<size_t>(length), '\0');
    // The std::string holds length characters plus its own terminator, so writing length + 1 bytes
    // fits; a different result length means the conversion failed.
    if (VLIBUnicodeUTF8StrUpper(text, upper.data(), length + 1) != length) return std::nullopt;
    return upper;
}

// OP_FIND_PREFIX wins over OP_FIND_SUFFIX, and with neither the key may occur anywhere. An empty
// key matches every line.
bool MatchView(std::string_view line, std::string_view key, int flags) {
    if ((flags & OP_FIND_PREFIX) != 0) return line.starts_with(key);
    if ((flags & OP_FIND_SUFFIX) != 0) {
        // The suffix is tested before the first LF. For "PATH=/bin\n" and key "/bin", end is 9 and
        // substr(5, 4) is "/bin", so it matches.
        size_t end = std::min(line.find('\n'), line.size());
        return end >= key.size() && line.substr(end - key.size(), key.size()) == key;
    }
    return line.find(key) != std::string_view::npos;
}

bool LineMatch(const char* line, const char* key, int flags) {
    if (line == nullptr || key == nullptr || flags < 0) return false;
    if (IsCommentLine(line)) return false;
    if ((flags & OP_CASELESS) == 0) return MatchView(line, key, flags);
    std::optional<std::string> upperLine = Upper(line);
    // When either text cannot be upper-cased, the line counts as not matching.
    if (!upperLine) return false;
    std::optional<std::string> upperKey = Upper(key);
    return upperKey && MatchView(*upperLine, *upperKey, flags);
}

// Number of the first matching line (the last with OP_FIND_LAST); 0 when
// none matches.
struct Found {
    // A result of kLine from an early stop is turned into kEnd by FindLine, so callers test only
    // for kEnd.
    ReadResult result;
    long number = 0;
};

// Without OP_FIND_LAST it stops at the first match, leaving the source partway through the file;
// with it, every match overwrites number, so the last one remains.
Found FindLine(LineSource& source, const char* key, int flags) {
    Found found{};
    while ((found.result = source.Next()) == ReadResult::kLine) {
        if (!LineMatch(source.Text(), key, flags)) continue;
        found.number = source.Number();
        if ((flags & OP_FIND_LAST) == 0) break;
    }
    if (found.result == ReadResult::kLine) found.result = ReadResult::kEnd;
    return found;
}

// Codes of the line operations for a copy or search that did not reach the
// end of the file.
int FailRead(ReadResult result) { return Fail(result == ReadResult::kNoMemory ? ERR_OUT_OF_MEMORY : ERR_READ_FAILED); }

// New lines are given without their LF and written with "%s\n".
std::string NewLine(const char* line) { return std::string(line) + "\n"; }

// Returns the matching line's length plus one for its NUL, without the trailing LF; for "a=1\n"
// that is 4, when size is at least 4.
int GetLine(const char* path, const char* key, char* buffer, int size, int flags) {
    platform::File file = OpenExisting(path);
    if (!file) return Fail(ERR_OPEN_FAILED);
    LineBuffer line(kLineGrowth);
    if (!line.Allocate()) return Fail(ERR_OUT_OF_MEMORY);

    size_t needed = 0;  // length + 1 of the last match; 0 while none
    LineSource source(file.Get(), line);
    ReadResult result;
    while ((result = source.Next()) == ReadResult::kLine) {
        if (!LineMatch(source.Text(), key, flags)) continue;
        // The buffer is cleared at each match, so with OP_FIND_LAST nothing from a longer earlier
        // match remains, and a last match too long to copy leaves it all zero.
        std::memset(buffer, 0, static_cast<size_t>(size));
        std::string_view text = CText(source.Bytes());
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        // needed follows the last match even when it is not copied, so the size error reflects the
        // line actually chosen.
        needed = text.size() + 1;
        if (needed <= static_cast<size_t>(size)) std::memcpy(buffer, text.data(), text.size());
        if ((flags & OP_FIND_LAST) == 0) break;
    }
    // kLine is accepted because the loop breaks at a first match before reaching the end.
    if (result != ReadResult::kEnd && result != ReadResult::kLine) return FailRead(result);
    if (needed == 0) {
        VLIBErrSet(ERR_KEY_NOT_FOUND);
        return 0;
    }
    if (needed > static_cast<size_t>(size)) return Fail(ERR_BUF_TOO_SMALL);
    return static_cast<int>(needed);
}

int SetLine(const char* path, const char* key, const char* newLine, int flags) {
    // Any key containing "defaultfs" is also written to the system log along with the new line.
    if (std::strstr(key, "defaultfs") != nullptr) {
        VELQSysLog(LOG_ERR, "szKey=%s, szLine=%s", key, newLine != nullptr ? newLine : "(null)");
    }
    std::optional<std::string> temporary = TemporaryName(path, kTemporaryNameSize);
    if (!temporary || IsDirectory(path)) return Fail(ERR_BAD_PARAMETERS);
    // A write failure here leaves no code.
    if (std::optional<int> created =
            CreateIfMissing(path, *temporary, newLine != nullptr ? NewLine(newLine) : std::string(), 0)) {
        return *created;
    }

    platform::File file = OpenExisting(path);
    if (!file) return Fail(ERR_OPEN_FAILED);
    LineBuffer line(kLineGrowth);
    if (!line.Allocate()) return Fail(ERR_OUT_OF_MEMORY);
    LineSource source(file.Get(), line);
    Found found = FindLine(source, key, flags);
    if (found.result != ReadResult::kEnd) return FailRead(found.result);
    // No temporary file has been created yet, so the file is left untouched.
    if (found.number == 0) {
        VLIBErrSet(ERR_KEY_NOT_FOUND);
        return 0;
    }

    Rewrite rewrite(path, std::move(*temporary), Rewrite::OnFailure::kKeepTemporary);
    if (!rewrite.Create()) return Fail(ERR_OPEN_FAILED);
    if (!source.Rewind()) return Fail(ERR_READ_FAILED);
    // A null newLine gives an empty replacement, so the matching line is deleted.
    const std::string replacement = newLine != nullptr ? NewLine(newLine) : std::string();
    ReadResult result;
    while ((result = source.Next()) == ReadResult::kLine) {
        // Only the line whose number FindLine recorded is replaced; every other line is copied
        // byte for byte.
        bool replaced = source.Number() == found.number;
        if (!rewrite.Write(replaced ? std::string_view(replacement) : source.Bytes())) return -1;
    }
    if (result != ReadResult::kEnd) return FailRead(result);
    if (!rewrite.Commit()) return Fail(ERR_WRITE_FAILED);
    return 1;
}

int AddLine(const char* path, const char* key, const char* newLine, int flags) {
    std::optional<std::string> temporary = TemporaryName(path, kTemporaryNameSize);
    if (!temporary || IsDirectory(path)) return Fail(ERR_BAD_PARAMETERS);
    const std::string added = NewLine(newLine);
    if (std::optional<int> created = CreateIfMissing(path, *temporary, added, ERR_WRITE_FAILED)) {
        return *created;
    }

    platform::File file = OpenExisting(path, "r+");
    if (!file) return Fail(ERR_OPEN_FAILED);
    const bool after = (flags & OP_ADD_AFTER) != 0;
    // With no key and OP_ADD_AFTER the line is appended to the open file directly, without a
    // temporary copy.
    if (key == nullptr && after) {
        return AppendInPlace(file, added) ? 1 : Fail(ERR_WRITE_FAILED);
    }

    LineBuffer line(kLineGrowth);
    if (!line.Allocate()) return Fail(ERR_OUT_OF_MEMORY);
    LineSource source(file.Get(), line);
    long insertAt = 1;
    if (key != nullptr) {
        Found found = FindLine(source, key, flags);
        if (found.result != ReadResult::kEnd) return FailRead(found.result);
        if (found.number == 0) {
            VLIBErrSet(ERR_KEY_NOT_FOUND);
            return 0;
        }
        insertAt = after ? found.number + 1 : found.number;
    }

    Rewrite rewrite(path, std::move(*temporary), Rewrite::OnFailure::kKeepTemporary);
    if (!rewrite.Create()) return Fail(ERR_OPEN_FAILED);
    if (!source.Rewind()) return Fail(ERR_READ_FAILED);
    bool inserted = false;
    ReadResult result;
    while ((result = source.Next()) == ReadResult::kLine) {
        if (source.Number() == insertAt) {
            inserted = true;
            if (!rewrite.Write(added)) return Fail(ERR_WRITE_FAILED);
        }
        if (!rewrite.Write(source.Bytes())) return Fail(ERR_WRITE_FAILED);
    }
    if (result != ReadResult::kEnd) return FailRead(result);
    // Past the last line: the new line goes at the end, on a line of its own.
    if (!inserted && !(rewrite.StartLine() && rewrite.Write(added))) {
        return Fail(ERR_WRITE_FAILED);
    }
    if (!rewrite.Commit()) return Fail(ERR_WRITE_FAILED);
    return 1;
}

int ReplaceSubStr(const char* path, std::string_view oldText, std::string_view newText) {
    std::optional<std::string> temporary = TemporaryName(path, kReplaceTemporaryNameSize);
    if (!temporary) return Fail(ERR_BAD_PARAMETERS);
    platform::File file = OpenExisting(path);
    if (!file) return Fail(ERR_OPEN_FAILED);
    Rewrite rewrite(path, std::move(*temporary), Rewrite::OnFailure::kRemoveTemporary);
    if (!rewrite.Create()) return Fail(ERR_OPEN_FAILED);
    // Each line is processed on its own, so occurrences that cross a line break are not replaced.
    LineBuffer line(kExactGrowth);
    if (!line.Allocate()) return Fail(ERR_OUT_OF_MEMORY);

    int count = 0;
    LineSource source(file.Get(), line);
    ReadResult result;
    while ((result = source.Next()) == ReadResult::kLine) {
        // The whole line, NUL bytes included, so that nothing after one is lost.
        std::string_view bytes = source.Bytes();
        size_t from = 0;
        // Matches are taken left to right without overlap: "aaaa" with old text "aa" hits at 0 and
        // 2, giving 2 replacements. An empty old text is refused at entry, since each find would
        // hit at from and never advance.
        for (size_t hit; (hit = bytes.find(oldText, from)) != std::string_view::npos; from = hit + oldText.size()) {
            if (!rewrite.Write(bytes.substr(from, hit - from)) || !rewrite.Write(newText)) {
                return Fail(ERR_WRITE_FAILED);
            }
            // The count stops at INT_MAX so that it cannot overflow.
            if (count < INT_MAX) ++count;
        }
        if (!rewrite.Write(bytes.substr(from))) return Fail(ERR_WRITE_FAILED);
    }
    if (result != ReadResult::kEnd) return FailRead(result);
    if (!rewrite.Commit()) return Fail(ERR_WRITE_FAILED);
    // The file is rewritten even when nothing matched, and 0 is returned then.
    return count;
}

}  // namespace
}  // namespace velq::file

extern "C" int VLIBILineMatch(const char* szLine, const char* szKey, int flags) {
    // Returns 1 on a match and 0 otherwise.
    return velq::CatchOutOfMemory(0, [&] { return velq::file::LineMatch(szLine, szKey, flags) ? 1 : 0; });
}

extern "C" int VLIBFileGetLine(const char* szPath, const char* szKey, char* szBuf, int cbBuf, int flags) {
    // cbBuf must be at least 1 so that the buffer can hold a NUL.
    if (szPath == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf < 1 || flags < 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::CatchOutOfMemory(-1, [&] { return velq::file::GetLine(szPath, szKey, szBuf, cbBuf, flags); });
}

extern "C" int VLIBFileSetLine(const char* szPath, const char* szKey, const char* szNewLine, int flags) {
    // szNewLine may be null, which deletes the matching line.
    if (szPath == nullptr || szKey == nullptr || flags < 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::CatchOutOfMemory(-1, [&] { return velq::file::SetLine(szPath, szKey, szNewLine, flags); });
}

extern "C" int VLIBFileAddLine(const char* szPath, const char* szKey, const char* szNewLine, int flags) {
    // szKey may be null, which places the new line at the start, or at the end with OP_ADD_AFTER.
    if (szPath == nullptr || szNewLine == nullptr || flags < 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::CatchOutOfMemory(-1, [&] { return velq::file::AddLine(szPath, szKey, szNewLine, flags); });
}

extern "C" int VLIBFileReplaceSubStr(const char* szPath, const char* szOld, const char* szNew) {
    if (szPath == nullptr || szOld == nullptr || szNew == nullptr || *szOld == '\0') {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::CatchOutOfMemory(-1, [&] { return velq::file::ReplaceSubStr(szPath, szOld, szNew); });
}
