// Section files: "[name]" header lines, each followed by key = value lines.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/c_boundary.hpp"
#include "base/scope_guard.hpp"
#include "lib/fail.hpp"
#include "lib/velqcontainers.hpp"
#include "platform/fs.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/section.h"
#include "velq/strlist.h"

namespace velq::containers {

namespace {

// Passed to ListAlloc, which never makes a list smaller than 512 bytes; the list grows when a
// line's key and value need more room.
constexpr int kScratchListSize = 512;
// Only the starting capacity: Assign grows the buffer for any longer line.
constexpr size_t kLineBufferSize = 1024;
// A header line of this many bytes or more is refused with ERR_BUF_TOO_SMALL, because its name is
// copied into a stack array of this size.
constexpr size_t kHeaderBufferSize = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Length of the line without its trailing blanks.
size_t TrimmedLength(std::string_view line) {
    size_t n = line.size();
    while (n > 0 && IsBlank(line[n - 1])) --n;
    return n;
}

// Leading blanks are not skipped, so " [a]" is no header, while "[]\r\n" is one, with an empty
// name.
bool IsHeader(std::string_view line) {
    size_t n = TrimmedLength(line);
    return n >= 2 && line[0] == '[' && line[n - 1] == ']';
}

// Example: "[net] \n" with name "net" has size 7 (at least 5), "net" at offset 1, ']' at offset 4
// and trimmed length 5, so it matches; "[net]x" fails on its trimmed length of 6.
bool NamesSection(std::string_view line, std::string_view name) {
    if (line.size() < name.size() + 2 || line[0] != '[') return false;
    if (line.substr(1, name.size()) != name || line[name.size() + 1] != ']') return false;
    return TrimmedLength(line) == name.size() + 2;
}

// A malloc'd line buffer that grows to the longest line copied into it; the
// copy is NUL-terminated, so a NUL inside the line ends it as a C string.
class LineBuffer {
public:
    // If realloc fails, the old block stays owned and intact; on success data_ lets go of the old
    // pointer without freeing it, because realloc has taken it over.
    bool Reserve(size_t cb) {
        if (cb <= capacity_) return true;
        void* grown = std::realloc(data_.get(), cb);
        if (grown == nullptr) return false;
        static_cast<void>(data_.release());
        data_.reset(grown);
        capacity_ = cb;
        return true;
    }
    bool Assign(std::string_view line) {
        // A size of SIZE_MAX is refused because adding one for the terminator would wrap to zero.
        if (line.size() == static_cast<size_t>(-1) || !Reserve(line.size() + 1)) return false;
        std::memcpy(Get(), line.data(), line.size());
        Get()[line.size()] = '\0';
        return true;
    }
    char* Get() const { return static_cast<char*>(data_.get()); }

private:
    Block data_;
    size_t capacity_ = 0;
};

// Splits at the first '=' and trims both sides, so "a = b=c" appends "a" and then "b=c". An empty
// key fails before anything is appended; a line without '=' appends its key and still fails, so
// only a result of 0 means both items are there.
int KeyValueToList(const char* line, PVLIB_SZLIST* ppList) {
    if (line == nullptr || ppList == nullptr || *ppList == nullptr) return Fail(ERR_BAD_PARAMETERS);
    Block owner;
    char* key = CopyString(line, owner);
    if (key == nullptr) return -1;
    char* value = std::strchr(key, '=');
    if (value != nullptr) *value++ = '\0';
    if (VLIBStrTrimSpace(key, nullptr) <= 0) return Fail(ERR_BAD_PARAMETERS);
    if (ListInsert(ppList, (*ppList)->nItem, key) < 0) return -1;
    if (value == nullptr) return Fail(ERR_BAD_PARAMETERS);
    VLIBStrTrimSpace(value, nullptr);
    return ListInsert(ppList, (*ppList)->nItem, value) < 0 ? -1 : 0;
}

int GetSection(const char* path, const char* name, PVLIB_SZHASH* ppHash) {
    if (path == nullptr || name == nullptr || ppHash == nullptr || *ppHash == nullptr) {
        return Fail(ERR_BAD_PARAMETERS);
    }
    // The operations may replace the list's block through &scratch.
    PVLIB_SZLIST scratch = ListAlloc(kScratchListSize);
    // The lambda reads scratch by reference, so it frees the block scratch points to at exit, even
    // one that Grow put in place of the first.
    base::ScopeGuard freeScratch([&] { std::free(scratch); });
    if (scratch == nullptr) return -1;
    platform::File file(platform::Fopen(path, "r"));
    if (!file) return Fail(ERR_OPEN_FAILED);
    LineBuffer buffer;
    if (!buffer.Reserve(kLineBufferSize)) return Fail(ERR_OUT_OF_MEMORY);

    std::string_view wanted(name);
    bool inSection = false;
    size_t cb = 0;
    const char* line;
    // Lines before the wanted header are skipped; the header line itself only turns inSection on.
    while ((line = VLIBIFileReadLine(file.Get(), &cb)) != nullptr) {
        std::string_view text(line, cb);
        if (!inSection) {
            inSection = NamesSection(text, wanted);
            continue;
        }
        // Any line starting with '[' ends the section, even one that is not a well-formed header.
        if (text[0] == '[') break;
        if (!buffer.Assign(text)) return Fail(ERR_OUT_OF_MEMORY);
        // A line that does not parse is skipped, but a failed hash store ends the read. Items 0
        // and 1 are the key and value because the list is emptied after every line, including a
        // key-only line that left one item.
        if (KeyValueToList(buffer.Get(), &scratch) == 0 &&
            HashSetValue(ppHash, scratch->pszItem[0], scratch->pszItem[1]) < 0) {
            return -1;
        }
        ListRemoveAll(scratch);
    }
    // Counts every key in the hash, including those it held before the call.
    return (*ppHash)->nKey;
}

int EnumSection(const char* path, PVLIB_SZLIST* ppList) {
    if (path == nullptr || ppList == nullptr || *ppList == nullptr) return Fail(ERR_BAD_PARAMETERS);
    platform::File file(platform::Fopen(path, "r"));
    if (!file) return Fail(ERR_OPEN_FAILED);

    size_t cb = 0;
    const char* line;
    while ((line = VLIBIFileReadLine(file.Get(), &cb)) != nullptr) {
        std::string_view text(line, cb);
        if (!IsHeader(text)) continue;
        if (cb > kHeaderBufferSize - 1) return Fail(ERR_BUF_TOO_SMALL);
        // The name lies between the opening bracket and the closing one, the
        // last non-blank byte; a NUL inside it ends the name there.
        char header[kHeaderBufferSize];
        // Example: "[net]  \n" trims to 5 bytes, so cbName is 3; the earlier length check keeps
        // cbName and its NUL inside header.
        size_t cbName = TrimmedLength(text) - 2;
        std::memcpy(header, line + 1, cbName);
        header[cbName] = '\0';
        if (ListInsert(ppList, (*ppList)->nItem, header) < 0) return -1;
    }
    return (*ppList)->nItem;
}

}  // namespace

}  // namespace velq::containers

using namespace velq::containers;
using velq::Fail;

extern "C" int VLIBFileGetSection(const char* szPath, const char* szSection, PVLIB_SZHASH* ppHash) {
    return velq::CatchOutOfMemory(-1, [&] { return GetSection(szPath, szSection, ppHash); });
}

extern "C" int VLIBFileEnumSection(const char* szPath, PVLIB_SZLIST* ppList) {
    return velq::CatchOutOfMemory(-1, [&] { return EnumSection(szPath, ppList); });
}

extern "C" int VLIBIFileIsSection(const char* szLine, size_t cbLine) {
    if (szLine == nullptr) return 0;
    return IsHeader(std::string_view(szLine, cbLine)) ? 1 : 0;
}

extern "C" int VLIBIFileIsSectionName(const char* szLine, size_t cbLine, const char* szSection) {
    if (szLine == nullptr || szSection == nullptr) return Fail(ERR_BAD_PARAMETERS);
    return NamesSection(std::string_view(szLine, cbLine), szSection) ? 1 : 0;
}

// Appends to the caller's list, whose block may be replaced; after a key-only line the key stays
// appended even though the call fails.
extern "C" int VLIBStrKeyValueToList(const char* szLine, PVLIB_SZLIST* ppList) {
    return KeyValueToList(szLine, ppList);
}
