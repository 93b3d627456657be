// What the user and group operations share about the account files: the
// line lookup by name, the field splitter and the passwd walk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/malloc_owner.hpp"

namespace velq::account {

// Every field, empty ones included, as views into the text.
std::vector<std::string_view> SplitFields(std::string_view text, char separator);

// The same without allocating: the first fields go into `out`, the result
// counts them all.
size_t SplitFieldsInto(std::string_view text, char separator, std::string_view* out, size_t capacity);

// A plain decimal number in [min, max]: digits only, an optional '-' when
// min is negative. Anything else (blank, sign of a positive field, overflow)
// is no number: account files written by other programs are checked, not
// trusted.
std::optional<int64_t> ParseDecimal(std::string_view text, int64_t min, int64_t max);

// True when the bytes up to the first NUL are well-formed UTF-8.
bool IsWellFormedUtf8(std::string_view text);

// Upper-casing comparison of a line's start with a key, as the line
// operations' caseless prefix match does it; ASCII lines and keys take a
// byte comparison that gives the same answer.
bool CaselessPrefix(const char* line, std::string_view key);

// A line of an account file found as VLIBFileGetLine finds it (the same
// results and codes) for the prefix flags: 0x402 when caseless, else 0x2.
// `text` is the line without its LF; `result` that function's result for a
// buffer of `capacity` bytes.
struct FoundLine {
    int result = 0;
    std::string text;
};
FoundLine FindPrefixLine(const char* path, std::string_view key, bool caseless, size_t capacity);

// One passwd entry of the walk: views into the reader's line.
struct PasswdEntry {
    std::string_view name;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// Reads /etc/passwd entry by entry. Comment and empty lines, lines without
// their 7 fields or with ids that are no numbers are not entries.
class PasswdWalk {
public:
    PasswdWalk();
    bool Opened() const { return static_cast<bool>(file_); }
    // The next entry, or nothing at the end (or when a read fails).
    std::optional<PasswdEntry> Next();

private:
    base::File file_;
    base::MallocPtr<char> buffer_;  // getline's
    size_t capacity_ = 0;
};

// The size query convention of the record operations: a NULL buffer with
// size 0 asks for the size; otherwise the size must be positive.
inline bool SizeArgumentsValid(const void* buffer, int size, const int* needed) {
    if (needed == nullptr) return false;
    if (buffer == nullptr) return size == 0;
    return size > 0;
}

// Lock areas held shared or exclusive, released on every path.
class LockHold {
public:
    explicit LockHold(unsigned ids) : ids_(ids) {}
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold() { Release(); }
    // Waits up to 5 seconds.
    bool Take(unsigned mode);
    // 0, or -1 when releasing failed; nothing to do when not held.
    int Release();

private:
    unsigned ids_;
    bool held_ = false;
};

}  // namespace velq::account

namespace velq::account {

// Group names equal as VLIBUnicodeUTF8StrCaseCmp sees them (a comparison
// error is inequality). Printable ASCII names, whose upper-cased forms
// collate equal only when identical, are compared byte by byte.
bool GroupNamesEqual(const char* a, const char* b);

// ASCII letters compared without regard to case.
bool AsciiCaseEqual(std::string_view a, std::string_view b);

// The account-name rules users and groups share: valid UTF-8 of 1 to
// `maxChars` characters, no leading blank or '-', no trailing blank, only
// ASCII letters, digits, '.', '-', '_', blank and non-ASCII characters.
bool IsAccountName(const char* name, size_t maxChars);

// The user-name rules: at most 64 characters (group names have fewer), and
// the characters of group names.
bool IsUserName(const char* name);

}  // namespace velq::account
