// Unicode helpers over ICU: upper-casing, caseless collation, code point
// counting. Library-wide caches (locale check, collator) live for the process.
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "velq/errors.h"
#include "velq/unicode.h"

namespace {

// Nothing changes the collation locale: ICU's root locale is used.
const char gCollationLocale[] = "";
const char* const kSupportedLocales[] = {"",      "de_DE", "en_US", "es_ES",      "fr_FR",       "it_IT",
                                         "ja_JP", "ko_KR", "pt_BR", "zh__PINYIN", "zh_TW_STROKE"};
bool gLocaleChecked = false;
UCollator* gCollator = nullptr;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using HeapBuffer = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
HeapBuffer<T> Allocate(size_t count) {
    return HeapBuffer<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

bool CheckLocale() {
    if (gLocaleChecked) return true;
    for (const char* supported : kSupportedLocales) {
        if (std::strcmp(gCollationLocale, supported) == 0) {
            gLocaleChecked = true;
            return true;
        }
    }
    VLIBErrSet(ERR_KEY_NOT_FOUND);
    return false;
}

// UTF-8 to UTF-16 in a buffer of 2n+1 code units; ulen receives the units.
HeapBuffer<UChar> ToUtf16(const char* src, int32_t& ulen) {
    size_t n = std::strlen(src);
    size_t capacity = 2 * n + 1;
    auto buffer = Allocate<UChar>(capacity);
    if (!buffer) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buffer.get(), static_cast<int32_t>(capacity), &ulen, src, -1, &status);
    if (U_FAILURE(status)) {
        VLIBErrSet(ERR_GENERIC);
        return nullptr;
    }
    return buffer;
}

// Upper-cases a NUL-terminated UTF-16 string into a buffer of capacity code
// units, growing it once when ICU asks for more. Result: code units, or -1.
int32_t UpperInto(const UChar* src, HeapBuffer<UChar>& dst, int32_t capacity) {
    if (!CheckLocale()) return -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToUpper(dst.get(), capacity, src, -1, gCollationLocale, &status);
    if (U_SUCCESS(status)) return length;
    if (length < capacity) {
        VLIBErrSet(ERR_GENERIC);
        return -1;
    }
    auto grown = Allocate<UChar>(static_cast<size_t>(length) + 1);
    if (!grown) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    dst = std::move(grown);
    status = U_ZERO_ERROR;
    length = u_strToUpper(dst.get(), length + 1, src, -1, gCollationLocale, &status);
    if (U_FAILURE(status)) {
        VLIBErrSet(ERR_GENERIC);
        return -1;
    }
    return length;
}

// UTF-8 source to upper-cased UTF-16. Result: code units, or -1.
int32_t UpperUtf16(const char* src, HeapBuffer<UChar>& upper) {
    int32_t ulen = 0;
    auto utf16 = ToUtf16(src, ulen);
    if (!utf16) return -1;
    int32_t capacity = 2 * ulen + 1;
    upper = Allocate<UChar>(static_cast<size_t>(capacity));
    if (!upper) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    return UpperInto(utf16.get(), upper, capacity);
}

}  // namespace

namespace velq::unicode {

bool CheckBufferArgs(const char* src, const char* dst, int cbDst) {
    if (src == nullptr || cbDst < 0 || (cbDst > 0 && dst == nullptr)) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return false;
    }
    return true;
}

// The length query convention: copy only when the whole result and its NUL
// fit, else leave the empty string; always report the full length.
int Deliver(std::string_view result, char* dst, int cbDst) {
    if (cbDst > 0) {
        if (result.size() < static_cast<size_t>(cbDst)) {
            std::memcpy(dst, result.data(), result.size());
            dst[result.size()] = '\0';
        } else {
            dst[0] = '\0';
        }
    }
    return static_cast<int>(result.size());
}

}  // namespace velq::unicode

extern "C" int VLIBUnicodeUTF8StrUpper(const char* szSrc, char* szDst, int cbDst) {
    using namespace velq::unicode;
    if (!CheckBufferArgs(szSrc, szDst, cbDst)) return -1;
    if (*szSrc == '\0') return Deliver({}, szDst, cbDst);

    HeapBuffer<UChar> upper;
    int32_t m = UpperUtf16(szSrc, upper);
    if (m < 0) return -1;
    size_t capacity = 6 * static_cast<size_t>(m) + 1;
    auto utf8 = Allocate<char>(capacity);
    if (!utf8) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int32_t olen = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(utf8.get(), static_cast<int32_t>(capacity), &olen, upper.get(), m, &status);
    if (U_FAILURE(status)) {
        VLIBErrSet(ERR_GENERIC);
        return -1;
    }
    return Deliver(std::string_view(utf8.get(), static_cast<size_t>(olen)), szDst, cbDst);
}

extern "C" int VLIBUnicodeUTF8StrCaseCmp(const char* szA, const char* szB) {
    if (szA == nullptr || szB == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -2;
    }
    if (gCollator == nullptr) {
        if (!CheckLocale()) return -2;
        UErrorCode status = U_ZERO_ERROR;
        UCollator* collator = ucol_open(gCollationLocale, &status);
        if (collator == nullptr || U_FAILURE(status)) {
            if (collator != nullptr) ucol_close(collator);
            VLIBErrSet(ERR_OPEN_FAILED);
            return -2;
        }
        gCollator = collator;
    }
    HeapBuffer<UChar> upperA;
    HeapBuffer<UChar> upperB;
    int32_t lenA = UpperUtf16(szA, upperA);
    if (lenA < 0) return -2;
    int32_t lenB = UpperUtf16(szB, upperB);
    if (lenB < 0) return -2;
    switch (ucol_strcoll(gCollator, upperA.get(), lenA, upperB.get(), lenB)) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        default:
            return 0;
    }
}

extern "C" int VLIBUnicodeOpenCollator(void) { return 1; }
extern "C" int VLIBUnicodeCloseCollator(void) { return 1; }

extern "C" int VLIBUnicodeResetCollator(void) {
    if (gCollator != nullptr) ucol_close(gCollator);
    gCollator = nullptr;
    gLocaleChecked = false;
    return 1;
}

extern "C" int VLIBUnicodeUTF8StrCountChar(const char* szSrc) {
    if (szSrc == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    int32_t ulen = 0;
    auto utf16 = ToUtf16(szSrc, ulen);
    if (!utf16) return -1;
    return u_countChar32(utf16.get(), ulen);
}
