// Small text helpers shared by the parsers of settings and state files.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace velq::base {

// Without leading and trailing blanks (space, tab, CR, LF).
inline std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    size_t first = text.find_first_not_of(kBlanks);
    // Empty, but still pointing into the text: callers copy from data().
    if (first == std::string_view::npos) return text.substr(text.size());
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// The decimal digits at the start of `text` (after an optional sign) as a
// number saturated at the bounds of T, as the board's atoi-style readers
// see it; nullopt when there is no digit.
template <typename T>
std::optional<T> ParseSaturated(std::string_view text) {
    static_assert(std::numeric_limits<T>::is_integer);
    bool negative = false;
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
    constexpr T kMax = std::numeric_limits<T>::max();
    constexpr T kMin = std::numeric_limits<T>::min();
    T value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        auto digit = static_cast<T>(text[at] - '0');
        if (!negative) {
            value = value > (kMax - digit) / 10 ? kMax : static_cast<T>(value * 10 + digit);
        } else if constexpr (std::numeric_limits<T>::is_signed) {
            value = value < (kMin + digit) / 10 ? kMin : static_cast<T>(value * 10 - digit);
        } else {
            return T{0};
        }
    }
    return value;
}

// The number as the board's strtol and atoi callers read it: white space
// before it skipped, 0 where there is none, saturated at the bounds of T.
template <typename T>
T ParseSaturatedOrZero(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\n\v\f\r");
    text.remove_prefix(first == std::string_view::npos ? text.size() : first);
    return ParseSaturated<T>(text).value_or(T{0});
}

}  // namespace velq::base
