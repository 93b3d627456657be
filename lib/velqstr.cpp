// String and file primitives under the key/value, line and section files:
// trimming, tokenising, the shared line reader, renaming and unlinking.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/c_boundary.hpp"
#include "lib/keyline.hpp"
#include "platform/fs.hpp"
#include "platform/replace.hpp"
#include "velq/errors.h"
#include "velq/file.h"

namespace {

constexpr size_t kReadLineStep = 256;

// The shared line buffer: kept for the whole process, never freed.
char* gLineBuffer = nullptr;
size_t gLineCapacity = 0;

// Room for n bytes in the shared buffer, grown in steps of 256 bytes. When
// that fails the buffer is freed and forgotten; the next call starts anew.
bool Reserve(size_t n) {
    if (n <= gLineCapacity) return true;
    size_t capacity = (n + kReadLineStep - 1) / kReadLineStep * kReadLineStep;
    char* grown = capacity < n ? nullptr : static_cast<char*>(std::realloc(gLineBuffer, capacity));
    if (grown == nullptr) {
        std::free(gLineBuffer);
        gLineBuffer = nullptr;
        gLineCapacity = 0;
        return false;
    }
    gLineBuffer = grown;
    gLineCapacity = capacity;
    return true;
}

// The bytes the stream has already read ahead, and taking them, so that a
// line costs one memchr and one memcpy rather than a call per byte. glibc's
// stream fields are public (getc_unlocked itself uses them); elsewhere the
// reader falls back to one byte at a time.
#if defined(__GLIBC__)
std::string_view BufferedAhead(FILE* fp) {
    return {fp->_IO_read_ptr, static_cast<size_t>(fp->_IO_read_end - fp->_IO_read_ptr)};
}
void Consume(FILE* fp, size_t n) { fp->_IO_read_ptr += n; }
#else
std::string_view BufferedAhead(FILE*) { return {}; }
void Consume(FILE*, size_t) {}
#endif

}  // namespace

extern "C" int VLIBStrTrimSpace(char* szText, char* szOut) {
    if (szText == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view trimmed = velq::file::TrimView(szText);
    char* target = szOut != nullptr ? szOut : szText;
    std::memmove(target, trimmed.data(), trimmed.size());
    target[trimmed.size()] = '\0';
    return static_cast<int>(trimmed.size());
}

extern "C" char* VLIBStrTok(char** pszCursor, const char* szDelim) {
    if (pszCursor == nullptr || *pszCursor == nullptr || szDelim == nullptr) return nullptr;
    char* token;
    while ((token = strsep(pszCursor, szDelim)) != nullptr) {
        if (*token != '\0') return token;
    }
    return nullptr;
}

extern "C" char* VLIBIFileReadLine(FILE* fp, size_t* pcbLine) {
    if (fp == nullptr || std::feof(fp) || std::ferror(fp)) return nullptr;
    if (gLineBuffer == nullptr) {
        gLineBuffer = static_cast<char*>(std::malloc(kReadLineStep));
        if (gLineBuffer == nullptr) return nullptr;
        gLineCapacity = kReadLineStep;
    }

    size_t stored = 0;
    int c;
    // getc refills the stream's buffer; what it then holds is taken in bulk.
    while ((c = getc_unlocked(fp)) != EOF) {
        if (!Reserve(stored + 1)) return nullptr;
        gLineBuffer[stored++] = static_cast<char>(c);
        if (c == '\n') break;
        std::string_view ahead = BufferedAhead(fp);
        const void* lf = std::memchr(ahead.data(), '\n', ahead.size());
        size_t take =
            lf == nullptr ? ahead.size() : static_cast<size_t>(static_cast<const char*>(lf) - ahead.data()) + 1;
        if (take == 0) continue;
        if (!Reserve(stored + take)) return nullptr;
        std::memcpy(gLineBuffer + stored, ahead.data(), take);
        stored += take;
        Consume(fp, take);
        if (lf != nullptr) break;
    }
    if (stored == 0) return nullptr;
    if (pcbLine != nullptr) *pcbLine = stored;
    return gLineBuffer;
}

extern "C" void* VELQReallocf(void* p, size_t cbSize) {
    if (cbSize == 0) {
        std::free(p);
        return nullptr;
    }
    void* grown = std::realloc(p, cbSize);
    if (grown == nullptr) std::free(p);
    return grown;
}

// Renames are how files are replaced: the new name is synced with its
// folder, so that it survives a power cut; the result is the rename's.
extern "C" int VLIBSysRename(const char* szFrom, const char* szTo) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::platform::RenameAndSyncFolder(szFrom, szTo); });
}

extern "C" int VLIBSysUnlink(const char* szPath) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::platform::Unlink(szPath); });
}
