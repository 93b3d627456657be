// Unicode helpers over ICU: upper-casing, caseless collation, code point
// counting, code page conversion. Library-wide caches (locale check, collator,
// converters) live for the process.
#include "lib/velqunicode.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/malloc_owner.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/unicode.h"

namespace {

// Nothing changes the collation locale: ICU's root locale is used.
const char gCollationLocale[] = "";
const char* const kSupportedLocales[] = {"",      "de_DE", "en_US", "es_ES",      "fr_FR",       "it_IT",
                                         "ja_JP", "ko_KR", "pt_BR", "zh__PINYIN", "zh_TW_STROKE"};
bool gLocaleChecked = false;
UCollator* gCollator = nullptr;

// Code page index -> value of the "codepage" settings and converter name.
struct Codepage {
    const char* value;
    const char* converter;
};
constexpr int kCodepageCount = 34;
constexpr int kUtf16Index = VLIB_CODEPAGE_UTF16;
const Codepage kCodepages[kCodepageCount] = {
    {"8", "UTF-8"},
    {"437", "velq_win_english"},
    {"737", "velq_win_greek"},
    {"850", "velq_win_westeuro"},
    {"852", "velq_win_latin2"},
    {"861", "velq_win_icelandic"},
    {"866", "velq_win_cyrillic"},
    {"932", "velq_win_japanese"},
    {"936", "velq_win_chinsimp"},
    {"949", "velq_win_korean"},
    {"950", "velq_win_chintrad"},
    {"1250", "velq_win_easteuro_1250"},
    {"1251", "velq_win_cyrillic_1251"},
    {"1252", "velq_win_westeuro_1252"},
    {"1253", "velq_win_greek_1253"},
    {"1437", "velq_mac_eng_euro"},
    {"1737", "velq_mac_greek"},
    {"1850", "velq_mac_eng_euro"},
    {"1852", "velq_mac_eng_euro"},
    {"1861", "velq_mac_eng_euro"},
    {"1866", "velq_mac_cyrillic"},
    {"1932", "velq_mac_japanese"},
    {"1936", "velq_mac_chinsimp"},
    {"1949", "velq_mac_korean"},
    {"1950", "velq_mac_chintrad"},
    {"11250", "velq_mac_eng_euro"},
    {"11251", "velq_mac_cyrillic"},
    {"11252", "velq_mac_eng_euro"},
    {"11253", "velq_mac_greek"},
    {"2932", "velq_euc_japanese"},
    {"2936", "velq_euc_chinsimp"},
    {"2949", "velq_euc_korean"},
    {"2950", "velq_euc_chintrad"},
    {nullptr, "UTF-16"},
};

// The appliance's converter names as aliases of ICU's standard converters
// (resolved here rather than in ICU's alias data, which would need a rebuilt
// ICU data library). Names are chosen so that ICU resolves them without an
// ambiguous-alias warning.
struct ConverterAlias {
    std::string_view name;
    const char* icuName;
};
const ConverterAlias kConverterAliases[] = {
    {"velq_win_english", "IBM437"},
    {"velq_win_greek", "IBM737"},
    {"velq_win_westeuro", "IBM850"},
    {"velq_win_latin2", "IBM852"},
    {"velq_win_icelandic", "IBM861"},
    {"velq_win_cyrillic", "IBM866"},
    {"velq_win_japanese", "windows-31j"},
    {"velq_win_chinsimp", "windows-936-2000"},
    {"velq_win_korean", "windows-949-2000"},
    {"velq_win_chintrad", "windows-950-2000"},
    {"velq_win_easteuro_1250", "cp1250"},
    {"velq_win_cyrillic_1251", "cp1251"},
    {"velq_win_westeuro_1252", "cp1252"},
    {"velq_win_greek_1253", "cp1253"},
    {"velq_mac_eng_euro", "macintosh"},
    {"velq_mac_greek", "x-mac-greek"},
    {"velq_mac_cyrillic", "x-mac-cyrillic"},
    // ICU has no converters for the Mac CJK code pages; each is built on the
    // encoding named here, which lacks only Apple's own additions.
    {"velq_mac_japanese", "windows-31j"},
    {"velq_mac_chinsimp", "GB2312"},
    {"velq_mac_korean", "EUC-KR"},
    {"velq_mac_chintrad", "Big5"},
    {"velq_euc_japanese", "EUC-JP"},
    {"velq_euc_chinsimp", "EUC-CN"},
    {"velq_euc_korean", "EUC-KR"},
    {"velq_euc_chintrad", "EUC-TW"},
};

UConverter* gConverters[kCodepageCount] = {};
const char* gConverterOverrides[kCodepageCount] = {};

template <typename T>
using HeapBuffer = velq::base::MallocPtr<T[]>;

template <typename T>
HeapBuffer<T> Allocate(size_t count) {
    return HeapBuffer<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

// factor * count + 1 as an ICU capacity; nothing when it exceeds int32.
std::optional<int32_t> Capacity(size_t count, size_t factor) {
    if (factor == 0 || count > (static_cast<size_t>(INT32_MAX) - 1) / factor) return std::nullopt;
    return static_cast<int32_t>(factor * count + 1);
}

// A working buffer of `capacity` elements; ERR_OUT_OF_MEMORY when the size
// cannot be represented or allocated.
template <typename T>
HeapBuffer<T> AllocateCapacity(std::optional<int32_t> capacity) {
    HeapBuffer<T> buffer;
    if (capacity) buffer = Allocate<T>(static_cast<size_t>(*capacity));
    if (!buffer) VLIBErrSet(ERR_OUT_OF_MEMORY);
    return buffer;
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
    std::optional<int32_t> capacity = Capacity(std::strlen(src), 2);
    auto buffer = AllocateCapacity<UChar>(capacity);
    if (!buffer) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buffer.get(), *capacity, &ulen, src, -1, &status);
    if (U_FAILURE(status)) {
        VLIBErrSet(ERR_GENERIC);
        return nullptr;
    }
    return buffer;
}

// UTF-16 to UTF-8 in 6 bytes per code unit plus one. Result: bytes, or -1.
int32_t ToUtf8(const UChar* src, int32_t units, HeapBuffer<char>& utf8) {
    std::optional<int32_t> capacity = Capacity(static_cast<size_t>(units), 6);
    utf8 = AllocateCapacity<char>(capacity);
    if (!utf8) return -1;
    int32_t olen = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(utf8.get(), *capacity, &olen, src, units, &status);
    if (U_FAILURE(status)) {
        VLIBErrSet(ERR_GENERIC);
        return -1;
    }
    return olen;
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
    auto grown = AllocateCapacity<UChar>(Capacity(static_cast<size_t>(length), 1));
    if (!grown) return -1;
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
    std::optional<int32_t> capacity = Capacity(static_cast<size_t>(ulen), 2);
    upper = AllocateCapacity<UChar>(capacity);
    if (!upper) return -1;
    return UpperInto(utf16.get(), upper, *capacity);
}

// The converter of a code page index, opened on first use. A failed open
// leaves the slot empty, so the next call tries again.
UConverter* Converter(int index) {
    if (index < 0 || index >= kCodepageCount) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    if (gConverters[index] != nullptr) return gConverters[index];
    const char* name = gConverterOverrides[index] != nullptr
                           ? gConverterOverrides[index]
                           : velq::unicode::IcuConverterName(kCodepages[index].converter);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (converter == nullptr || U_FAILURE(status)) {
        if (converter != nullptr) ucnv_close(converter);
        VLIBErrSet(ERR_OPEN_FAILED);
        return nullptr;
    }
    gConverters[index] = converter;
    return converter;
}

// Byte length of UTF-16 text ended by a zero code unit (two zero bytes at an
// even offset); zero bytes inside a code unit do not end it.
size_t Utf16ByteLength(const char* src) {
    size_t n = 0;
    while (src[n] != '\0' || src[n + 1] != '\0') n += 2;
    return n;
}

int Utf8ToCodepage(int index, const char* src, char* dst, int cbDst) {
    using namespace velq::unicode;
    if (!CheckBufferArgs(src, dst, cbDst)) return -1;
    if (index == VLIB_CODEPAGE_UTF8) return Deliver(src, dst, cbDst);
    UConverter* converter = Converter(index);
    if (converter == nullptr) return -1;
    int32_t ulen = 0;
    auto utf16 = ToUtf16(src, ulen);
    if (!utf16) return -1;
    std::optional<int32_t> capacity =
        Capacity(static_cast<size_t>(ulen), static_cast<size_t>(ucnv_getMaxCharSize(converter)));
    auto out = AllocateCapacity<char>(capacity);
    if (!out) return -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucnv_fromUChars(converter, out.get(), *capacity, utf16.get(), ulen, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // A converter that writes a byte order mark needs more than its
        // maximum per character.
        capacity = Capacity(static_cast<size_t>(length), 1);
        out = AllocateCapacity<char>(capacity);
        if (!out) return -1;
        status = U_ZERO_ERROR;
        length = ucnv_fromUChars(converter, out.get(), *capacity, utf16.get(), ulen, &status);
    }
    if (U_FAILURE(status)) {
        VLIBErrSet(ERR_GENERIC);
        return -1;
    }
    return Deliver(std::string_view(out.get(), static_cast<size_t>(length)), dst, cbDst);
}

int CodepageToUtf8(int index, const char* src, char* dst, int cbDst) {
    using namespace velq::unicode;
    if (!CheckBufferArgs(src, dst, cbDst)) return -1;
    if (index == VLIB_CODEPAGE_UTF8) return Deliver(src, dst, cbDst);
    UConverter* converter = Converter(index);
    if (converter == nullptr) return -1;
    // UTF-16 input holds zero bytes inside its code units.
    size_t n = index == kUtf16Index ? Utf16ByteLength(src) : std::strlen(src);
    std::optional<int32_t> capacity = Capacity(n, 2);
    auto utf16 = AllocateCapacity<UChar>(capacity);
    if (!utf16) return -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = ucnv_toUChars(converter, utf16.get(), *capacity, src, static_cast<int32_t>(n), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        capacity = Capacity(static_cast<size_t>(units), 1);
        utf16 = AllocateCapacity<UChar>(capacity);
        if (!utf16) return -1;
        status = U_ZERO_ERROR;
        units = ucnv_toUChars(converter, utf16.get(), *capacity, src, static_cast<int32_t>(n), &status);
    }
    if (U_FAILURE(status)) {
        VLIBErrSet(ERR_GENERIC);
        return -1;
    }
    HeapBuffer<char> utf8;
    int32_t olen = ToUtf8(utf16.get(), units, utf8);
    if (olen < 0) return -1;
    return Deliver(std::string_view(utf8.get(), static_cast<size_t>(olen)), dst, cbDst);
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
            // An empty view may carry no storage at all.
            if (!result.empty()) std::memcpy(dst, result.data(), result.size());
            dst[result.size()] = '\0';
        } else {
            dst[0] = '\0';
        }
    }
    return static_cast<int>(result.size());
}

const char* IcuConverterName(const char* name) {
    for (const ConverterAlias& alias : kConverterAliases) {
        if (alias.name == name) return alias.icuName;
    }
    return name;
}

void OverrideConverterName(int index, const char* name) {
    if (index < 0 || index >= kCodepageCount) return;
    if (gConverters[index] != nullptr) ucnv_close(gConverters[index]);
    gConverters[index] = nullptr;
    gConverterOverrides[index] = name;
}

}  // namespace velq::unicode

extern "C" int VLIBUnicodeUTF8StrUpper(const char* szSrc, char* szDst, int cbDst) {
    using namespace velq::unicode;
    if (!CheckBufferArgs(szSrc, szDst, cbDst)) return -1;
    if (*szSrc == '\0') return Deliver({}, szDst, cbDst);

    HeapBuffer<UChar> upper;
    int32_t m = UpperUtf16(szSrc, upper);
    if (m < 0) return -1;
    HeapBuffer<char> utf8;
    int32_t olen = ToUtf8(upper.get(), m, utf8);
    if (olen < 0) return -1;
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

extern "C" int VLIBUnicodeCodepageGet(int kind, int* pIndex) {
    const char* key = nullptr;
    switch (kind) {
        case VLIB_CODEPAGE_SMB:
            key = "codepage";
            break;
        case VLIB_CODEPAGE_APPLE:
            key = "codepage_apple";
            break;
        case VLIB_CODEPAGE_MEDIA:
            key = "codepage_mediaservice";
            break;
        default:
            break;
    }
    if (key == nullptr || pIndex == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    char value[32];
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO, key, value, sizeof value, 0) <= 0) return -1;
    for (int index = 0; index < kUtf16Index; ++index) {
        if (std::strcmp(value, kCodepages[index].value) == 0) {
            *pIndex = index;
            return 1;
        }
    }
    VLIBErrSet(ERR_KEY_NOT_FOUND);
    return -1;
}

extern "C" int VLIBUnicodeStrUTF8ToCP(int idx, const char* szSrc, char* szDst, int cbDst) {
    return Utf8ToCodepage(idx, szSrc, szDst, cbDst);
}

extern "C" int VLIBUnicodeStrCPToUTF8(int idx, const char* szSrc, char* szDst, int cbDst) {
    return CodepageToUtf8(idx, szSrc, szDst, cbDst);
}

extern "C" int VLIBUnicodeStrUTF16ToUTF8(const char* szSrc, char* szDst, int cbDst) {
    return CodepageToUtf8(kUtf16Index, szSrc, szDst, cbDst);
}

extern "C" char* VLIBUnicodeUTF8StrCharPos(const char* sz, int nChars) {
    if (sz == nullptr || nChars <= 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(sz);
    // The NUL is never a continuation byte, so no walk passes the end.
    for (; nChars > 0 && *p != '\0'; --nChars) {
        unsigned char lead = *p++;
        int follow = 0;
        if (lead >= 0xFC && lead <= 0xFD)
            follow = 5;
        else if (lead >= 0xF8 && lead <= 0xFB)
            follow = 4;
        else if (lead >= 0xF0 && lead <= 0xF7)
            follow = 3;
        else if (lead >= 0xE0 && lead <= 0xEF)
            follow = 2;
        else if (lead >= 0xC0 && lead <= 0xDF)
            follow = 1;
        for (; follow > 0 && (*p & 0xC0) == 0x80; --follow) ++p;
    }
    return const_cast<char*>(reinterpret_cast<const char*>(p));
}
