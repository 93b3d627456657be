// Text for `velq-sim map`'s drawing: appliance text made safe as XML,
// lengths in characters, clipping and wrapping, byte counts and numbers as
// the drawing prints them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velq::sim::flashmap {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * 1024;

// Length of the valid UTF-8 character at the start of `text` that XML allows,
// 0 when there is none.
size_t CharLength(std::string_view text);

// Text from the appliance's files (partition names, findings) as XML
// character data or attribute value: markup characters escaped, bytes that
// are no XML character shown as U+FFFD.
std::string Xml(std::string_view text);

// Characters of UTF-8 text.
size_t CharCount(std::string_view text);

// At most `limit` characters, the cut marked with an ellipsis.
std::string Clip(std::string_view text, size_t limit);

// "512 B", "64 KiB", "1.5 KiB", "8 MiB", "1.25 MiB".
std::string Human(uint64_t bytes);

// At most two decimals, without trailing zeros.
std::string Num(double value);

// Lines of at most `width` characters, broken at blanks.
std::vector<std::string> Wrap(const std::string& text, size_t width);

}  // namespace velq::sim::flashmap
