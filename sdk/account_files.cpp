/*
 * Helpers shared by the account-file code: field splitting, strict decimal parsing, UTF-8 checks,
 * a prefix line search, a passwd reader, a lock holder and name checks. FindPrefixLine and
 * PasswdWalk both read lines with getline through a 64 KiB stdio buffer. They hand each line to
 * the splitting and matching helpers here. Caseless matching uses a byte comparison for ASCII and
 * otherwise defers to VLIBILineMatch.
 */
#include "sdk/account_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/scope_guard.hpp"
#include "lib/keyline.hpp"
#include "lib/rewrite.hpp"
#include "platform/fs.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/unicode.h"

namespace velq::account {

namespace {
// Full-buffering size applied to the stdio streams of FindPrefixLine and PasswdWalk.
constexpr size_t kReadBuffer = 64 * 1024;
}  // namespace

// There is always one more field than there are separators. "a::b" gives "a", "", "b", and empty
// text gives one empty field.
std::vector<std::string_view> SplitFields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (;;) {
        size_t cut = text.find(separator);
        fields.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return fields;
}

// Counts past capacity so callers can detect extra fields. "a:b:c" with capacity 2 fills two slots
// and returns 3.
size_t SplitFieldsInto(std::string_view text, char separator, std::string_view* out, size_t capacity) {
    size_t count = 0;
    for (;;) {
        size_t cut = text.find(separator);
        if (count < capacity) out[count] = text.substr(0, cut);
        ++count;
        if (cut == std::string_view::npos) return count;
        text.remove_prefix(cut + 1);
    }
}

std::optional<int64_t> ParseDecimal(std::string_view text, int64_t min, int64_t max) {
    bool negative = false;
    // A '-' is taken only when min is negative. Otherwise "-5" reaches the digit loop and fails
    // there.
    if (!text.empty() && text[0] == '-' && min < 0) {
        negative = true;
        text.remove_prefix(1);
    }
    // Capping at 18 digits keeps value * 10 inside int64_t (eighteen nines is below 2^63), so the
    // loop needs no overflow check.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    // The range test follows the parse. With max = UINT32_MAX, "4294967296" parses but is
    // rejected.
    if (value < min || value > max) return std::nullopt;
    return value;
}

bool IsWellFormedUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // Checking stops at the first NUL; bytes after it are not examined.
    while (p < end && *p != 0) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) low = 0xA0;   // no overlong forms
            if (c == 0xED) high = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // At least extra bytes must follow the lead byte. A lone trailing 0xC3 leaves end - p == 1
        // <= 1 and fails.
        if (end - p <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += extra + 1;
    }
    return true;
}

namespace {

bool IsAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Only a-z fold; every other byte, including non-ASCII, passes through unchanged.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

namespace {

// The caseless prefix match on a line's bytes (a NUL among the compared
// bytes never equals a key byte, so the raw bytes answer as the C string
// would). `asciiKey`: the key is ASCII, known once per scan.
bool CaselessPrefixBytes(std::string_view bytes, const char* line, std::string_view key, bool asciiKey) {
    // Comment lines never match, whatever key is given.
    if (file::IsCommentLine(bytes)) return false;
    // Upper-casing maps ASCII to ASCII one for one, so when the compared
    // bytes are ASCII a byte comparison decides; the whole line must still
    // convert, as it must for the library's upper-casing.
    if (asciiKey && bytes.size() >= key.size() && IsAscii(bytes.substr(0, key.size()))) {
        for (size_t i = 0; i < key.size(); ++i) {
            if (AsciiUpper(bytes[i]) != AsciiUpper(key[i])) return false;
        }
        // A matching ASCII prefix is still no match when the rest of the line is malformed UTF-8.
        return IsWellFormedUtf8(file::CText(bytes));
    }
    // The copy gives VLIBILineMatch a NUL-terminated key; the line goes in as its C string.
    std::string keyText(key);
    return VLIBILineMatch(line, keyText.c_str(), OP_CASELESS | OP_FIND_PREFIX) == 1;
}

}  // namespace

bool CaselessPrefix(const char* line, std::string_view key) {
    // The key's ASCII test is run on each call here; FindPrefixLine runs it once per scan.
    return CaselessPrefixBytes(line, line, key, IsAscii(key));
}

FoundLine FindPrefixLine(const char* path, std::string_view key, bool caseless, size_t capacity) {
    FoundLine found;
    platform::File file = file::OpenExisting(path);
    if (!file) {
        VLIBErrSet(ERR_OPEN_FAILED);
        found.result = -1;
        return found;
    }
    // Account files are read whole far more often than not: fewer, larger reads.
    std::setvbuf(file.Get(), nullptr, _IOFBF, kReadBuffer);
    char* raw = nullptr;  // getline's buffer
    size_t allocated = 0;
    // Frees getline's buffer on every return after this point.
    base::ScopeGuard freeLine([&raw] { std::free(raw); });
    bool matched = false;
    const bool asciiKey = IsAscii(key);
    ssize_t n;
    while ((n = ::getline(&raw, &allocated, file.Get())) > 0) {
        std::string_view bytes(raw, static_cast<size_t>(n));
        // A case-sensitive match is a plain byte prefix of a line that is not a comment.
        matched = caseless ? CaselessPrefixBytes(bytes, raw, key, asciiKey)
                           : !file::IsCommentLine(bytes) && bytes.starts_with(key);
        if (!matched) continue;
        std::string_view text = file::CText(bytes);
        // The stored text drops the LF, but capacity below still counts a terminating NUL.
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        found.text.assign(text);
        break;
    }
    // ferror is consulted only when nothing matched. It separates a failed read, reported as -1,
    // from reaching the end, reported as 0.
    const bool stopped = !matched && std::ferror(file.Get()) != 0;
    const bool noMemory = stopped && errno == ENOMEM;
    if (stopped) {
        VLIBErrSet(noMemory ? ERR_OUT_OF_MEMORY : ERR_READ_FAILED);
        found.result = -1;
    } else if (!matched) {
        VLIBErrSet(ERR_KEY_NOT_FOUND);
        found.result = 0;
    } else if (found.text.size() + 1 > capacity) {
        VLIBErrSet(ERR_BUF_TOO_SMALL);
        found.text.clear();
        found.result = -1;
    } else {
        found.result = static_cast<int>(found.text.size() + 1);
    }
    return found;
}

// An unopened file is kept; Opened() reports it and Next returns nothing.
PasswdWalk::PasswdWalk() : file_(file::OpenExisting(SZF_PASSWD)) {
    if (file_) std::setvbuf(file_.Get(), nullptr, _IOFBF, kReadBuffer);
}

std::optional<PasswdEntry> PasswdWalk::Next() {
    if (!file_) return std::nullopt;
    for (;;) {
        // getline may reallocate, so ownership is released for the call and retaken with the
        // possibly new pointer.
        char* raw = buffer_.release();
        ssize_t n = ::getline(&raw, &capacity_, file_.Get());
        buffer_.reset(raw);
        if (n <= 0) return std::nullopt;
        std::string_view text = file::CText(std::string_view(raw, static_cast<size_t>(n)));
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (text.empty() || text[0] == '#') continue;
        std::string_view fields[7];
        // Exactly seven fields and a non-empty name are required. A six-field line such as
        // "a:x:1:2::/h" is skipped.
        if (SplitFieldsInto(text, ':', fields, 7) != 7 || fields[0].empty()) continue;
        // The range limit to UINT32_MAX makes the casts below lossless.
        std::optional<int64_t> uid = ParseDecimal(fields[2], 0, UINT32_MAX);
        std::optional<int64_t> gid = ParseDecimal(fields[3], 0, UINT32_MAX);
        if (!uid || !gid) continue;
        // The name views buffer_, so it is valid only until the next call to Next.
        return PasswdEntry{fields[0], static_cast<uint32_t>(*uid), static_cast<uint32_t>(*gid)};
    }
}

bool LockHold::Take(unsigned mode) {
    // Non-blocking attempts, retried within the budget: a hold elsewhere
    // makes the call give up after 5 seconds instead of waiting forever.
    held_ = ErrVLIBFileLock(ids_ | mode | VLIB_LOCK_NB, 5) == 0;
    return held_;
}

int LockHold::Release() {
    if (!held_) return 0;
    // Cleared before unlocking, so the destructor does not retry an unlock that failed.
    held_ = false;
    return ErrVLIBFileUnlock(ids_);
}

}  // namespace velq::account

namespace velq::account {
namespace {

bool IsPrintableAscii(const char* text) {
    for (; *text != '\0'; ++text) {
        // Bytes of 0x80 and above are rejected whether char is signed (below 0x20) or unsigned
        // (above 0x7E).
        if (*text < 0x20 || *text > 0x7E) return false;
    }
    return true;
}

}  // namespace

bool AsciiCaseEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    }
    return true;
}

bool GroupNamesEqual(const char* a, const char* b) {
    // Both names must be printable ASCII to take the byte comparison; anything else goes to the
    // library.
    if (IsPrintableAscii(a) && IsPrintableAscii(b)) return AsciiCaseEqual(a, b);
    return VLIBUnicodeUTF8StrCaseCmp(a, b) == 0;
}

bool IsAccountName(const char* name, size_t maxChars) {
    if (name == nullptr || *name == '\0') return false;
    // Counts characters, not bytes, so 64 two-byte characters pass a limit of 64.
    int chars = VLIBUnicodeUTF8StrCountChar(name);
    // Text that is not UTF-8 has no character count: not a name.
    if (chars < 0 || static_cast<size_t>(chars) > maxChars) return false;
    std::string_view text(name);
    if (text.front() == ' ' || text.front() == '-' || text.back() == ' ') return false;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Non-ASCII bytes are admitted one by one; their validity rests on the character count
        // above.
        bool allowed = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '.' || byte == '-' || byte == '_' || byte == ' ' || byte >= 0x80;
        if (!allowed) return false;
    }
    return true;
}

bool IsUserName(const char* name) { return IsAccountName(name, 64); }

}  // namespace velq::account
