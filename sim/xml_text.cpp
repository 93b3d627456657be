// The text helpers of `velq-sim map`'s drawing (sim/xml_text.hpp).
#include "sim/xml_text.hpp"

#include <algorithm>
#include <cstdio>

namespace velq::sim::flashmap {

// Returns the byte length of one valid XML character at the start of text, or 0 when the bytes are
// not one. Bytes past the end read as 0 and fail every continuation test, so a cut-off sequence is
// refused. Below 0x80 only tab and 0x20 upward pass, so newline and carriage return give 0. Leads
// 0xC0 and 0xC1 are refused because they only start overlong forms. Example: "\xC3\xA9" has lead
// 0xC3 and continuation 0xA9, so it gives 2.
size_t CharLength(std::string_view text) {
    auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    unsigned lead = byte(0);
    if (lead < 0x80) return lead >= 0x20 || lead == '\t' ? 1 : 0;
    auto continuation = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return byte(i) >= low && byte(i) <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After 0xE0 the second byte must be 0xA0 or higher to refuse overlong forms. After 0xED
        // it must be 0x9F or lower to refuse the surrogate range.
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        if (!continuation(1, low, high) || !continuation(2)) return 0;
        // U+FFFE and U+FFFF are no XML characters.
        if (lead == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After 0xF0 the second byte starts at 0x90 to refuse overlong forms. After 0xF4 it stops
        // at 0x8F to stay at or below U+10FFFF. Leads from 0xF5 up fall through to 0.
        unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Escapes the five markup characters and copies each valid sequence whole. Every byte that starts
// no valid character becomes one U+FFFD, and scanning resumes at the next byte. Example: "a\x01<"
// gives "a", then U+FFFD, then "&lt;".
std::string Xml(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        switch (text[i]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (size_t n = CharLength(text.substr(i)); n > 0) {
                    out.append(text.substr(i, n));
                    i += n;
                    continue;
                }
                out += "\xEF\xBF\xBD";
        }
        ++i;
    }
    return out;
}

// Counts the bytes that are not of the form 10xxxxxx. For well-formed UTF-8 this is the number of
// code points, but the bytes are not checked.
size_t CharCount(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// For a limit of at least 1, keeps the first limit-1 characters and adds an ellipsis, so the
// result is exactly limit characters. Example: "abcdef" with limit 3 breaks at byte 2 and gives
// "ab…".
std::string Clip(std::string_view text, size_t limit) {
    if (CharCount(text) <= limit) return std::string(text);
    size_t kept = 0, at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && kept++ == limit - 1) break;
    }
    return std::string(text.substr(0, at)) + "\xE2\x80\xA6";
}

// Exact multiples print without a fraction. Other sizes print two decimals in MiB or one decimal
// in KiB. A value of exactly three kMiB prints "3 MiB".
std::string Human(uint64_t bytes) {
    char text[32];
    if (bytes >= kMiB) {
        if (bytes % kMiB == 0) {
            std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes / kMiB));
        } else {
            std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / kMiB);
        }
    } else if (bytes >= kKiB) {
        if (bytes % kKiB == 0) {
            std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes / kKiB));
        } else {
            std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / kKiB);
        }
    } else {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return text;
}

// Strips the trailing zeros and any bare point from the two-decimal form. Examples: 2.50 gives
// "2.5" and 3.00 gives "3". -0.001 prints "-0.00", is stripped to "-0", and comes out as "0".
std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}

// Breaks at the last space at or before index width, and that space is dropped. Example: "aaa bbb
// ccc" with width 5 gives "aaa", "bbb", "ccc".
std::vector<std::string> Wrap(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::string rest = text;
    while (CharCount(rest) > width) {
        size_t cut = rest.rfind(' ', width);
        // A cut at 0 would push an empty line and never shorten rest, so a leading space or no
        // space at all forces a hard cut at width.
        if (cut == std::string::npos || cut == 0) cut = width;
        lines.push_back(rest.substr(0, cut));
        rest = rest.substr(std::min(rest.size(), cut + 1));
    }
    lines.push_back(rest);
    return lines;
}

}  // namespace velq::sim::flashmap
