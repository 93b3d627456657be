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
    return nul == nullptr ? bytes
                          : bytes.substr(0, static_cast<size_t>(static_cast<const char*>(nul) -
                                                                bytes.data()));
}

inline bool IsCommentLine(std::string_view text) {
    return !text.empty() && (text[0] == '#' || text[0] == ';');
}

struct KeyLine {
    std::string_view keyPart;  // untrimmed, without a final LF when no '=' ends it
    std::optional<std::string_view> value;  // untrimmed; absent when the line has none
};

// Key part: the first non-empty stretch between '=' signs. Value: the first
// non-empty stretch after it that contains no LF. Mirrors tokenising with
// strsep at "=" and then at "\n". Nothing when the line has no key part.
inline std::optional<KeyLine> SplitKeyLine(std::string_view text) {
    size_t start = text.find_first_not_of('=');
    if (start == std::string_view::npos) return std::nullopt;
    size_t equals = text.find('=', start);
    KeyLine line;
    if (equals == std::string_view::npos) {
        line.keyPart = text.substr(start);
        if (!line.keyPart.empty() && line.keyPart.back() == '\n') {
            line.keyPart.remove_suffix(1);
        }
        return line;
    }
    line.keyPart = text.substr(start, equals - start);
    std::string_view rest = text.substr(equals + 1);
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view segment = rest.substr(0, lf);
        if (!segment.empty()) {
            line.value = segment;
            break;
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return line;
}

// True when the (C string view of the) line carries the key.
inline bool CarriesKey(const std::optional<KeyLine>& line, std::string_view text,
                       std::string_view key) {
    if (!line || IsCommentLine(text)) return false;
    return TrimView(line->keyPart) == key;
}

}  // namespace velq::file
