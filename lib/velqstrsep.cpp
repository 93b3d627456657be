// Splitting text into string lists, and the colon escaping of account files
// (":" -> ";,", ";" -> ";;").
#include <cstring>
#include <string_view>

#include "lib/fail.hpp"
#include "lib/velqcontainers.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/strlist.h"

namespace velq::containers {

namespace {

// Appends the fields of text cut at any delimiter; empty fields only when
// keepEmpty. Result: fields appended, or -1.
int Split(const char* text, const char* delim, PVLIB_SZLIST* ppList, bool keepEmpty) {
    if (text == nullptr || delim == nullptr || ppList == nullptr || *ppList == nullptr) {
        return Fail(ERR_BAD_PARAMETERS);
    }
    Block owner;
    char* cursor = CopyString(text, owner);
    if (cursor == nullptr) return -1;
    int count = 0;
    char* field;
    while ((field = keepEmpty ? strsep(&cursor, delim) : VLIBStrTok(&cursor, delim)) != nullptr) {
        if (ListInsert(ppList, (*ppList)->nItem, field) < 0) return -1;
        ++count;
    }
    return count;
}

}  // namespace

char* CopyString(const char* text, Block& owner) {
    char* copy = strdup(text);
    if (copy == nullptr) VLIBErrSet(ERR_OUT_OF_MEMORY);
    owner.reset(copy);
    return copy;
}

int EncodeColon(std::string_view in, char* out, int cbOut) {
    size_t length = in.size();
    for (char c : in) {
        if (c == ':' || c == ';') ++length;
    }
    if (cbOut <= 0 || length >= static_cast<size_t>(cbOut)) {
        if (cbOut > 0) out[0] = '\0';
        return Fail(ERR_BUF_TOO_SMALL);
    }
    char* p = out;
    for (char c : in) {
        if (c == ':') {
            *p++ = ';';
            *p++ = ',';
        } else if (c == ';') {
            *p++ = ';';
            *p++ = ';';
        } else {
            *p++ = c;
        }
    }
    *p = '\0';
    return static_cast<int>(length);
}

int DecodeColon(std::string_view in, char* out, int cbOut) {
    if (cbOut < 0 || in.size() > static_cast<size_t>(cbOut)) {
        if (cbOut > 0) out[0] = '\0';
        return Fail(ERR_BUF_TOO_SMALL);
    }
    size_t length = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == ';') {
            char next = i + 1 < in.size() ? in[i + 1] : '\0';
            if (next == ',') {
                c = ':';
            } else if (next != ';') {
                break;
            }
            ++i;
        }
        // The output size must cover the input's length; only a text without
        // any escape also needs the byte for the NUL, which is checked here.
        if (length + 1 >= static_cast<size_t>(cbOut)) {
            if (cbOut > 0) out[0] = '\0';
            return Fail(ERR_BUF_TOO_SMALL);
        }
        out[length++] = c;
    }
    if (length >= static_cast<size_t>(cbOut)) return Fail(ERR_BUF_TOO_SMALL);
    out[length] = '\0';
    return static_cast<int>(length);
}

}  // namespace velq::containers

using namespace velq::containers;
using velq::Fail;

extern "C" int VLIBStrSep(const char* szText, const char* szDelim, PVLIB_SZLIST* ppList) {
    return Split(szText, szDelim, ppList, true);
}

extern "C" int VLIBStrSepNonEmpty(const char* szText, const char* szDelim, PVLIB_SZLIST* ppList) {
    return Split(szText, szDelim, ppList, false);
}

extern "C" int VLIBStrEncodeColon(const char* szIn, char* szOut, int cbOut) {
    if (szIn == nullptr || szOut == nullptr || szIn == szOut) return Fail(ERR_BAD_PARAMETERS);
    return EncodeColon(szIn, szOut, cbOut);
}

// Decoding never writes ahead of its reading, so it may work in place.
extern "C" int VLIBStrDecodeColon(const char* szIn, char* szOut, int cbOut) {
    if (szIn == nullptr || szOut == nullptr) return Fail(ERR_BAD_PARAMETERS);
    return DecodeColon(szIn, szOut, cbOut);
}
