// How a key=value line splits into its key part and value, on views of the
// line so that scanning a file needs no copy or allocation per line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace velq::file {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Blanks, tabs, CR and LF off both ends, then one pair of enclosing double
// quotes (only when they are two different characters).
inline std::string_view TrimView(std::string_view text) {
    text = base::Trim(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

// TrimView of a text that arrives a byte at a time, keeping only the first
// `keep` bytes of the result: blanks at either end and whatever lies past
// what is kept are counted, never stored, so a text of any length costs
// `keep` bytes.
class TrimmedPrefix {
public:
    explicit TrimmedPrefix(size_t keep = 0) { Reset(keep); }

    // Empty again, keeping what was allocated.
    void Reset(size_t keep) {
        keep_ = keep;
        limit_ = keep == SIZE_MAX ? keep : keep + 1;
        stored_.clear();
        pending_.clear();
        core_ = blanks_ = 0;
        first_ = last_ = 0;
    }

    void Add(std::string_view text) {
        while (!text.empty()) {
            size_t run = 0;
            const bool blanks = IsBlank(text[0]);
            while (run < text.size() && IsBlank(text[run]) == blanks) ++run;
            if (blanks) {
                AddBlanks(text.substr(0, run));
            } else {
                AddContent(text.substr(0, run));
            }
            text.remove_prefix(run);
        }
    }

    // The text without its end blanks, enclosing quotes still on.
    size_t Core() const { return core_; }
    size_t Length() const { return Quoted() ? core_ - 2 : core_; }
    // The first `keep` bytes of the trimmed text.
    std::string_view View() const {
        size_t start = Quoted() ? 1 : 0;
        return std::string_view(stored_).substr(std::min(start, stored_.size()), std::min(keep_, Length()));
    }
    std::string Kept() const { return std::string(View()); }

private:
    void AddBlanks(std::string_view blanks) {
        if (core_ == 0) return;  // leading blanks are dropped at once
        // A run of blanks belongs to the text only once more follows.
        size_t room = limit_ - stored_.size() - pending_.size();
        pending_.append(blanks.substr(0, std::min(room, blanks.size())));
        blanks_ += blanks.size();
    }

    void AddContent(std::string_view content) {
        if (blanks_ > 0) {
            core_ += blanks_;
            stored_ += pending_;
            pending_.clear();
            blanks_ = 0;
        }
        if (core_ == 0) first_ = content.front();
        last_ = content.back();
        core_ += content.size();
        // One byte more than kept: an opening quote may yet be dropped.
        stored_.append(content.substr(0, std::min(limit_ - stored_.size(), content.size())));
    }

    bool Quoted() const { return core_ >= 2 && first_ == '"' && last_ == '"'; }

    size_t keep_ = 0;
    size_t limit_ = 1;
    std::string stored_;
    std::string pending_;
    size_t core_ = 0;
    size_t blanks_ = 0;
    char first_ = 0;
    char last_ = 0;
};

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
