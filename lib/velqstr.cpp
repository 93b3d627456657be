// String and file primitives under the key/value, line and section files:
// trimming, tokenising, the shared line reader, renaming and unlinking.
#include <cstdlib>
#include <cstring>

#include "lib/keyline.hpp"
#include "platform/fs.hpp"
#include "velq/errors.h"
#include "velq/file.h"

namespace {

constexpr size_t kReadLineStep = 256;

// The shared line buffer: kept for the whole process, never freed.
char* gLineBuffer = nullptr;
size_t gLineCapacity = 0;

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
    while ((c = getc_unlocked(fp)) != EOF) {
        if (stored == gLineCapacity) {
            char* grown = static_cast<char*>(std::realloc(gLineBuffer, gLineCapacity + kReadLineStep));
            if (grown == nullptr) {
                std::free(gLineBuffer);
                gLineBuffer = nullptr;
                gLineCapacity = 0;
                return nullptr;
            }
            gLineBuffer = grown;
            gLineCapacity += kReadLineStep;
        }
        gLineBuffer[stored++] = static_cast<char>(c);
        if (c == '\n') break;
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

extern "C" int VLIBSysRename(const char* szFrom, const char* szTo) {
    return velq::platform::Rename(szFrom, szTo);
}

extern "C" int VLIBSysUnlink(const char* szPath) { return velq::platform::Unlink(szPath); }
