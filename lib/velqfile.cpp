// Key/value configuration files: read one key, set one key, remove a key;
// and the whole-file appends and truncation of the logs.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/keyline.hpp"
#include "lib/rewrite.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/syslog.h"

namespace velq::file {
namespace {

constexpr size_t kTemporaryNameSize = 8192;
constexpr size_t kRemoveKeyTemporaryNameSize = 1024;
constexpr const char* kDefaultFormat = "%s=%s\n";

int Fail(unsigned int code) {
    VLIBErrSet(code);
    return -1;
}

// Maps how a copy loop ended to the code of a key/value rewrite.
int FailCopy(ReadResult result) {
    return Fail(result == ReadResult::kNoMemory ? ERR_OUT_OF_MEMORY : ERR_WRITE_FAILED);
}

int GetKeyValue(const char* path, std::string_view key, char* buffer, int size, int flags) {
    platform::File file = OpenExisting(path);
    if (!file) return Fail(ERR_OPEN_FAILED);
    LineBuffer line(kLineGrowth);
    if (!line.Allocate()) return Fail(ERR_OUT_OF_MEMORY);

    const bool keepScanning = (flags & VLIB_KEYVALUE_LAST) != 0;
    // The value that decides; copied out only at the end, so that a buffer
    // too small for it stays untouched even when an earlier value fitted.
    std::optional<std::string> found;
    LineSource source(file.Get(), line);
    ReadResult result;
    // A read error ends the scan like end of file.
    while ((result = source.Next()) == ReadResult::kLine) {
        std::string_view bytes = source.Bytes();
        std::optional<KeyLine> parts = SplitKeyLine(bytes);
        if (!CarriesKey(parts, bytes, key)) continue;
        if (std::optional<std::string_view> value = ValueOf(*parts))
            found.emplace(TrimView(*value));
        if (!keepScanning) break;
    }
    if (result == ReadResult::kNoMemory) return Fail(ERR_OUT_OF_MEMORY);
    if (!found) {
        VLIBErrSet(ERR_KEY_NOT_FOUND);
        return 0;
    }
    size_t needed = found->size() + 1;
    if (needed > static_cast<size_t>(INT_MAX)) return Fail(ERR_BUF_TOO_SMALL);
    if (buffer != nullptr) {
        if (needed > static_cast<size_t>(size)) return Fail(ERR_BUF_TOO_SMALL);
        std::memcpy(buffer, found->c_str(), needed);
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
            CreateIfMissing(path, FormatLine(lineFormat, key, value), ERR_WRITE_FAILED)) {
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
    platform::File file(platform::Fopen(path, "a+"));
    if (!file) return Fail(ERR_OPEN_FAILED);
    // The bytes reach the file at the flush, so its failure is the write's.
    if (std::fputs(text, file.Get()) == EOF || std::fputc('\n', file.Get()) == EOF ||
        std::fflush(file.Get()) != 0) {
        return Fail(ERR_WRITE_FAILED);
    }
    ::fsync(::fileno(file.Get()));
    return 0;
}

void Truncate(const char* path) {
    platform::File file(platform::Fopen(path, "w"));
    if (!file) return;
    std::fflush(file.Get());
    ::fsync(::fileno(file.Get()));
}

}  // namespace
}  // namespace velq::file

extern "C" int VLIBFileGetKeyValue(const char* szPath, const char* szKey, char* szBuf, int cbBuf,
                                   int flags) {
    if (szPath == nullptr || szKey == nullptr || (szBuf == nullptr && cbBuf != 0) || cbBuf < 0 ||
        flags < 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::file::CatchOutOfMemory(
        -1, [&] { return velq::file::GetKeyValue(szPath, szKey, szBuf, cbBuf, flags); });
}

extern "C" int VLIBFileSetKeyValue(const char* szPath, const char* szKey, const char* szValue,
                                   const char* szFormat) {
    if (szPath == nullptr || szKey == nullptr || szValue == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::file::CatchOutOfMemory(
        -1, [&] { return velq::file::SetKeyValue(szPath, szKey, szValue, szFormat); });
}

extern "C" int VLIBFileRemoveKey(const char* szPath, const char* szKey) {
    if (szPath == nullptr || szKey == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::file::CatchOutOfMemory(-1, [&] { return velq::file::RemoveKey(szPath, szKey); });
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

extern "C" int VLIBFileAppendLine(const char* szPath, const char* szText) {
    if (szPath == nullptr || szText == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return velq::file::AppendLine(szPath, szText);
}

extern "C" void VLIBFileTruncate(const char* szPath) {
    if (szPath == nullptr) return;
    velq::file::Truncate(szPath);
}
