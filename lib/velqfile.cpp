// Key/value configuration files: read one key, set one key, remove a key;
// and the whole-file appends and truncation of the logs.
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fail.hpp"
#include "lib/keyline.hpp"
#include "lib/keyvalue.hpp"
#include "lib/c_boundary.hpp"
#include "lib/rewrite.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/syslog.h"

namespace velq::file {
namespace {

constexpr size_t kTemporaryNameSize = 8192;
constexpr size_t kRemoveKeyTemporaryNameSize = 1024;
constexpr const char* kDefaultFormat = "%s=%s\n";
// What a key read holds of the file at a time, whatever its lines' length.
constexpr size_t kScanChunk = 8192;

// Maps how a copy loop ended to the code of a key/value rewrite.
int FailCopy(ReadResult result) { return Fail(result == ReadResult::kNoMemory ? ERR_OUT_OF_MEMORY : ERR_WRITE_FAILED); }

// Finds the key's line a byte at a time, by the same rules as SplitKeyLine,
// CarriesKey and ValueOf on whole lines, but without holding a line: the key
// part is kept only while it can still trim to the key, the value only as
// far as the caller keeps it, and every other line is skipped unread.
class KeyScanner {
public:
    KeyScanner(std::string_view key, bool keepScanning, size_t keep)
        : key_(key), keepScanning_(keepScanning), keep_(keep) {}

    // false once the scan is over (the first line of the key, unless told
    // to keep scanning).
    bool Feed(std::string_view chunk) {
        size_t i = 0;
        while (i < chunk.size()) {
            if (phase_ == Phase::kSkip) {
                const void* lf = std::memchr(chunk.data() + i, '\n', chunk.size() - i);
                if (lf == nullptr) return true;
                i = static_cast<size_t>(static_cast<const char*>(lf) - chunk.data()) + 1;
                phase_ = Phase::kLineStart;
                continue;
            }
            if (phase_ == Phase::kKey || phase_ == Phase::kValue) {
                // Bytes that cannot end the part go in at once.
                size_t end = i;
                while (end < chunk.size() && !EndsPart(chunk[end])) ++end;
                if (end > i) {
                    AddToPart(chunk.substr(i, end - i));
                    i = end;
                    continue;
                }
            }
            if (!Step(chunk[i++])) return false;
        }
        return true;
    }

    // End of file: an unterminated last line counts as a line.
    void Finish() {
        if (phase_ == Phase::kKey && KeyMatches()) Matched(false);
        if (phase_ == Phase::kValue) Matched(valueBytes_ > 0);
        phase_ = Phase::kLineStart;
    }

    const std::optional<TrimmedPrefix>& Found() const { return found_; }

private:
    enum class Phase { kLineStart, kLeadingEquals, kKey, kValue, kSkip };

    bool Step(char c) {
        switch (phase_) {
            case Phase::kLineStart:
                if (c == '#' || c == ';') return EndLine(c);
                phase_ = Phase::kLeadingEquals;
                [[fallthrough]];
            case Phase::kLeadingEquals:
                if (c == '=') return true;
                if (c == '\0') return EndLine(c);  // no key part
                keyPart_.Reset(key_.size());
                phase_ = Phase::kKey;
                [[fallthrough]];
            case Phase::kKey:
                if (c == '=') {
                    if (!KeyMatches()) return EndLine(c);
                    value_.Reset(keep_);
                    valueBytes_ = 0;
                    phase_ = Phase::kValue;
                    return true;
                }
                if (c == '\0' || c == '\n') {
                    bool more = !KeyMatches() || Matched(false);
                    return EndLine(c) && more;
                }
                AddToPart({&c, 1});
                return true;
            case Phase::kValue:
                // The value ends at the line's end or at a NUL, as a C string.
                if (c == '\0' || c == '\n') {
                    bool more = Matched(valueBytes_ > 0);
                    return EndLine(c) && more;
                }
                AddToPart({&c, 1});
                return true;
            case Phase::kSkip:
                return EndLine(c);
        }
        return true;
    }

    bool EndsPart(char c) const { return c == '\n' || c == '\0' || (c == '=' && phase_ == Phase::kKey); }

    void AddToPart(std::string_view bytes) {
        if (phase_ == Phase::kValue) {
            valueBytes_ += bytes.size();
            value_.Add(bytes);
            return;
        }
        keyPart_.Add(bytes);
        // Trimming drops at most the enclosing quotes.
        if (keyPart_.Core() > key_.size() + 2) phase_ = Phase::kSkip;
    }

    // The rest of the line is skipped; at its LF the next one starts.
    bool EndLine(char c) {
        phase_ = c == '\n' ? Phase::kLineStart : Phase::kSkip;
        return true;
    }

    bool KeyMatches() const {
        return keyPart_.Core() <= key_.size() + 2 && keyPart_.Length() == key_.size() && keyPart_.View() == key_;
    }

    // A line of the key: its value (if any) decides unless a later line
    // may still replace it. false when the scan is over.
    bool Matched(bool hasValue) {
        if (hasValue) found_ = value_;
        return keepScanning_;
    }

    std::string_view key_;
    bool keepScanning_;
    size_t keep_;
    Phase phase_ = Phase::kLineStart;
    TrimmedPrefix keyPart_;
    TrimmedPrefix value_;
    size_t valueBytes_ = 0;
    std::optional<TrimmedPrefix> found_;
};

int GetKeyValue(const char* path, std::string_view key, char* buffer, int size, int flags) {
    // The value is copied out only at the end, so that a buffer too small
    // for it stays untouched even when an earlier value fitted.
    FoundValue found;
    int result = FindKeyValue(path, key, flags, buffer != nullptr ? static_cast<size_t>(size) : 0, &found);
    if (result <= 0) return result;
    size_t needed = found.length + 1;
    if (needed > static_cast<size_t>(INT_MAX)) return Fail(ERR_BUF_TOO_SMALL);
    if (buffer != nullptr) {
        if (needed > static_cast<size_t>(size)) return Fail(ERR_BUF_TOO_SMALL);
        std::memcpy(buffer, found.kept.c_str(), needed);
    }
    return static_cast<int>(needed);
}

int SetKeyValue(const char* path, const char* key, const char* value, const char* format) {
    const char* lineFormat = format != nullptr ? format : kDefaultFormat;
    if (std::strcmp(key, "defaultfs") == 0) {
        VELQSysLog(LOG_ERR, "szKey=%s, szValue=%s", key, value);
    }
    std::optional<std::string> temporary = TemporaryName(path, kTemporaryNameSize);
    if (!temporary || IsDirectory(path)) return Fail(ERR_BAD_PARAMETERS);

    if (std::optional<int> created =
            CreateIfMissing(path, *temporary, FormatLine(lineFormat, key, value), ERR_WRITE_FAILED)) {
        return *created;
    }

    // An existing file that cannot be read is left alone, never truncated.
    platform::File file = OpenExisting(path);
    if (!file) return Fail(ERR_OPEN_FAILED);
    LineBuffer line(kLineGrowth);
    if (!line.Allocate()) return Fail(ERR_OUT_OF_MEMORY);
    Rewrite rewrite(path, std::move(*temporary), Rewrite::OnFailure::kKeepTemporary);
    if (!rewrite.Create()) return Fail(ERR_OPEN_FAILED);

    bool written = false;
    LineSource source(file.Get(), line);
    ReadResult result;
    while ((result = source.Next()) == ReadResult::kLine) {
        std::optional<KeyLine> parts = SplitKeyLine(source.Bytes());
        bool ok;
        if (!CarriesKey(parts, source.Bytes(), key)) {
            ok = rewrite.Write(source.Bytes());
        } else if (written) {
            continue;  // later lines of the key are dropped
        } else {
            written = true;
            // A caller's format keeps the key as the file spells it.
            std::string keyText = format != nullptr ? std::string(parts->keyPart) : key;
            ok = rewrite.Write(FormatLine(lineFormat, keyText.c_str(), value));
        }
        if (!ok) return Fail(ERR_WRITE_FAILED);
    }
    if (result != ReadResult::kEnd) return FailCopy(result);
    if (!written && !(rewrite.StartLine() && rewrite.Write(FormatLine(lineFormat, key, value)))) {
        return Fail(ERR_WRITE_FAILED);
    }
    if (!rewrite.Commit()) return Fail(ERR_WRITE_FAILED);
    return 1;
}

int RemoveKey(const char* path, const char* key) {
    std::optional<std::string> temporary = TemporaryName(path, kRemoveKeyTemporaryNameSize);
    if (!temporary) return Fail(ERR_BAD_PARAMETERS);
    platform::File file = OpenExisting(path);
    if (!file) return -1;  // the error cell is left as it was
    LineBuffer line(kRemoveKeyGrowth);
    if (!line.Allocate()) return Fail(ERR_OUT_OF_MEMORY);
    Rewrite rewrite(path, std::move(*temporary), Rewrite::OnFailure::kKeepTemporary);
    if (!rewrite.Create()) return Fail(ERR_OPEN_FAILED);

    int removed = 0;
    LineSource source(file.Get(), line);
    ReadResult result;
    while ((result = source.Next()) == ReadResult::kLine) {
        if (CarriesKey(SplitKeyLine(source.Bytes()), source.Bytes(), key)) {
            if (removed < INT_MAX) ++removed;
        } else if (!rewrite.Write(source.Bytes())) {
            return Fail(ERR_WRITE_FAILED);
        }
    }
    if (result != ReadResult::kEnd) return FailCopy(result);
    if (!rewrite.Commit()) return Fail(ERR_WRITE_FAILED);
    if (removed == 0) VLIBErrSet(ERR_KEY_NOT_FOUND);
    return removed;
}

int AppendLine(const char* path, const char* text) {
    platform::File file(platform::FopenRegular(path, "a+"));
    if (!file) return Fail(ERR_OPEN_FAILED);
    // The bytes reach the file at the flush, so its failure is the write's.
    if (std::fputs(text, file.Get()) == EOF || std::fputc('\n', file.Get()) == EOF || std::fflush(file.Get()) != 0) {
        return Fail(ERR_WRITE_FAILED);
    }
    ::fsync(::fileno(file.Get()));
    return 0;
}

void Truncate(const char* path) {
    platform::File file(platform::FopenRegular(path, "w"));
    if (!file) return;
    std::fflush(file.Get());
    ::fsync(::fileno(file.Get()));
}

}  // namespace

int FindKeyValue(const char* path, std::string_view key, int flags, size_t keep, FoundValue* found) {
    platform::File file = OpenExisting(path);
    if (!file) return Fail(ERR_OPEN_FAILED);
    KeyScanner scanner(key, (flags & VLIB_KEYVALUE_LAST) != 0, keep);
    std::array<char, kScanChunk> chunk;
    for (;;) {
        size_t n = std::fread(chunk.data(), 1, chunk.size(), file.Get());
        if (n > 0 && !scanner.Feed({chunk.data(), n})) break;
        // A read error ends the scan like end of file.
        if (n < chunk.size()) {
            scanner.Finish();
            break;
        }
    }
    if (!scanner.Found()) {
        VLIBErrSet(ERR_KEY_NOT_FOUND);
        return 0;
    }
    found->length = scanner.Found()->Length();
    found->kept = scanner.Found()->Kept();
    return 1;
}

}  // namespace velq::file

extern "C" int VLIBFileGetKeyValue(const char* szPath, const char* szKey, char* szBuf, int cbBuf, int flags) {
    if (szPath == nullptr || szKey == nullptr || (szBuf == nullptr && cbBuf != 0) || cbBuf < 0 || flags < 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::CatchOutOfMemory(-1, [&] { return velq::file::GetKeyValue(szPath, szKey, szBuf, cbBuf, flags); });
}

extern "C" int VLIBFileSetKeyValue(const char* szPath, const char* szKey, const char* szValue, const char* szFormat) {
    if (szPath == nullptr || szKey == nullptr || szValue == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::CatchOutOfMemory(-1, [&] { return velq::file::SetKeyValue(szPath, szKey, szValue, szFormat); });
}

extern "C" int VLIBFileRemoveKey(const char* szPath, const char* szKey) {
    if (szPath == nullptr || szKey == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::CatchOutOfMemory(-1, [&] { return velq::file::RemoveKey(szPath, szKey); });
}

extern "C" int VLIBILineIsKey(char* szLine, const char* szKey) {
    if (szKey == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return 0;
    }
    if (szLine == nullptr || szLine[0] == '#' || szLine[0] == ';') return 0;
    // Tokenising writes a NUL over the '=' that ends the key part (and any
    // before it); callers rely on that to find the key text.
    char* cursor = szLine;
    const char* keyPart = VLIBStrTok(&cursor, "=");
    if (keyPart == nullptr) return 0;
    return velq::file::TrimView(keyPart) == szKey ? 1 : 0;
}

namespace {

int CheckedAppendLine(const char* szPath, const char* szText) {
    if (szPath == nullptr || szText == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::file::AppendLine(szPath, szText);
}

}  // namespace

extern "C" int VLIBFileAppendLine(const char* szPath, const char* szText) {
    return velq::CatchOutOfMemory(-1, [&] { return CheckedAppendLine(szPath, szText); });
}

extern "C" void VLIBFileTruncate(const char* szPath) {
    velq::CatchOutOfMemory([&] {
        if (szPath == nullptr) return;
        velq::file::Truncate(szPath);
    });
}
