// How a key=value line splits into its key part and value, on views of the
// line so that scanning a file needs no copy or allocation per line.
#pragma once

#include <cstring>
#include <optional>
#include <string_view>

namespace velq::file {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Blanks, tabs, CR and LF off both ends, then one pair of enclosing double
// quotes (only when they are two different characters).
inline std::string_view TrimView(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    if (end - begin >= 2 && text[begin] == '"' && text[end - 1] == '"') {
        ++begin;
        --end;
    }
    return text.substr(begin, end - begin);
}

// The line as a C string sees it: up to its first NUL byte.
inline std::string_view CText(std::string_view bytes) {
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    return nul == nullptr
               ? bytes
               : bytes.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - bytes.data()));
}

inline bool IsCommentLine(std::string_view text) {
    return !text.empty() && (text[0] == '#' || text[0] == ';');
}

struct KeyLine {
    std::string_view keyPart;  // untrimmed, without a final LF when no '=' ends it
    std::string_view rest;     // the bytes after the '=' that ends the key part
    bool hasEquals = false;
};

// Key part: the first non-empty stretch between '=' signs, as tokenising
// with strsep at "=" finds it. The line ends at its first NUL, as a C string
// does. Nothing when the line has no key part.
inline std::optional<KeyLine> SplitKeyLine(std::string_view bytes) {
    size_t i = 0;
    const size_t size = bytes.size();
    while (i < size && bytes[i] == '=') ++i;
    if (i == size || bytes[i] == '\0') return std::nullopt;
    size_t start = i;
    while (i < size && bytes[i] != '=' && bytes[i] != '\0') ++i;
    KeyLine line;
    line.keyPart = bytes.substr(start, i - start);
    if (i < size && bytes[i] == '=') {
        line.hasEquals = true;
        line.rest = bytes.substr(i + 1);
    } else if (line.keyPart.back() == '\n') {
        line.keyPart.remove_suffix(1);
    }
    return line;
}

// The value: the first non-empty stretch after the key part that holds no
// LF, as tokenising at "\n" finds it; nothing when the line has none.
inline std::optional<std::string_view> ValueOf(const KeyLine& line) {
    if (!line.hasEquals) return std::nullopt;
    std::string_view rest = CText(line.rest);
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view segment = rest.substr(0, lf);
        if (!segment.empty()) return segment;
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return std::nullopt;
}

// True when the line carries the key.
inline bool CarriesKey(const std::optional<KeyLine>& line, std::string_view bytes,
                       std::string_view key) {
    if (!line || IsCommentLine(bytes)) return false;
    return TrimView(line->keyPart) == key;
}

}  // namespace velq::file
