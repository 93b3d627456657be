// Lines of the Windows password file: name:uid:LM:NT:flags:LCT-time: and
// its LF, that is seven fields at ':' (the seventh is the LF).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velq::password {

// A line longer than this (LF included) is not a line of the file.
inline constexpr size_t kSmbpasswdLineMax = 16384;

struct SmbpasswdLine {
    std::string_view name, uid, lm, nt, flags, lastChange;
};

// Empty lines and comments are copied as they are.
inline bool IsSmbpasswdPassThrough(std::string_view line) {
    return line.empty() || line == "\n" || line.front() == '#';
}

// The fields of a record line (LF included or not); nothing for a line with
// another field count, a NUL byte or more than kSmbpasswdLineMax bytes.
inline std::optional<SmbpasswdLine> SplitSmbpasswdLine(std::string_view line) {
    if (line.size() > kSmbpasswdLineMax || line.find('\0') != std::string_view::npos) return std::nullopt;
    std::array<std::string_view, 7> fields;
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t colon = line.find(':', start);
        if (count == fields.size()) return std::nullopt;
        fields[count++] = line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count != fields.size()) return std::nullopt;
    return SmbpasswdLine{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

inline std::string FormatSmbpasswdLine(const SmbpasswdLine& line) {
    std::string text;
    for (std::string_view field : {line.name, line.uid, line.lm, line.nt, line.flags, line.lastChange}) {
        text.append(field).append(1, ':');
    }
    text += '\n';
    return text;
}

}  // namespace velq::password
