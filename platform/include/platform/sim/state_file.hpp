// What every part of the simulated appliance shares: reading its small state
// files, the errno names they use, their numbers, and replacing a state file
// so that a reader never sees half of it. Only plain system calls: these run
// under the file system boundary's hooks and must not enter them again.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::platform::sim {

inline constexpr size_t kWholeFile = std::numeric_limits<size_t>::max();

enum class ReadResult {
    Missing,  // the file cannot be opened
    Failed,   // a read failed; the text holds what came before it (errno says why)
    Read,
};

// At most `limit` bytes of a file.
ReadResult ReadStatePrefix(const std::string& path, size_t limit, std::string* text);

// The lines of a state file, each without its '#' comment and trailing
// blanks; empty lines are left out. Lines that start `lineLimit` bytes or
// more into the file are not read: an outsized file is not ours.
ReadResult ReadStateLines(const std::string& path, std::vector<std::string>* lines, size_t lineLimit = kWholeFile);
std::vector<std::string> StateLines(std::string_view text, size_t lineLimit = kWholeFile);

// Blank-separated words (spaces and tabs).
std::vector<std::string_view> Words(std::string_view line);

// An errno by name ("EIO") or as a positive number; the one table of names
// the flash, network, free-space and uptime state files use.
std::optional<int> ParseErrno(std::string_view text);

// "ok" (0) or "errno:ERR", a driver's answer in a state file.
std::optional<int> ParseAnswer(std::string_view word);

// Decimal digits (a sign only for a signed T), the whole word, within T.
// Not base::ParseSaturated: in a state file a number that overflows or
// carries anything after its digits is not understood, not read as the
// nearest bound.
template <typename T>
std::optional<T> ParseDecimal(std::string_view word) {
    T value{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// A 32-bit number, decimal or 0x-hexadecimal, nothing else around it.
std::optional<uint32_t> ParseNumber(std::string_view text);
// "0x%08X".
std::string Hex(uint32_t value);

// Writes a state file through platform/replace.hpp ("<path>.tmp"): an
// existing file keeps its mode and owner, a new one is 0644; not synced
// (see Durability).
bool ReplaceFile(const std::string& path, std::string_view content);

// <root>/sim, where every state file lives.
std::string StateDir(const std::string& root);

}  // namespace velq::platform::sim
