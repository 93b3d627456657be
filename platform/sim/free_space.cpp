/*
 * Answers a free-space query from a state file instead of the real file system. Each line of
 * root's statfs file lists a path, then after the last blank either a decimal count of available
 * space or "errno:" followed by an error. The asked path and each listed path both go through
 * MapPath and NormalisePath before they are compared. The first matching line that parses gives
 * the answer; with no such line the caller gets nullopt.
 */
#include "platform/sim/free_space.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "platform/root.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::platform::sim {
namespace {

// A state file is a handful of short lines; anything past this is not ours.
constexpr size_t kMaxStateBytes = 64 * 1024;

std::optional<StatfsAnswer> ParseStatfsAnswer(std::string_view word) {
    StatfsAnswer answer;
    if (word.starts_with("errno:")) {
        auto error = ParseErrno(word.substr(6));
        if (!error) return std::nullopt;
        answer.error = *error;
        return answer;
    }
    auto available = ParseDecimal<unsigned long long>(word);
    if (!available) return std::nullopt;
    answer.available = *available;
    return answer;
}

}  // namespace

std::optional<StatfsAnswer> ReadStatfsAnswer(const std::string& root, const char* path) {
    std::vector<std::string> lines;
    // Only a missing file returns early; other read results go on with the lines that were read.
    if (ReadStateLines(StateDir(root) + "/statfs", &lines, kMaxStateBytes) == ReadResult::Missing) {
        return std::nullopt;
    }
    const std::string wanted = NormalisePath(MapPath(path));
    for (const auto& line : lines) {
        std::string_view text = base::Trim(line);
        // Splitting at the last blank lets the path itself contain blanks: "/var/my data 4096"
        // lists "/var/my data" with 4096.
        size_t gap = text.find_last_of(" \t");
        if (gap == std::string_view::npos) continue;
        std::string listed(base::Trim(text.substr(0, gap)));
        // Only absolute paths are listed. A line whose answer fails to parse is skipped, and a
        // later line for the same path may still match.
        if (listed.empty() || listed.front() != '/' || NormalisePath(MapPath(listed)) != wanted) continue;
        if (auto answer = ParseStatfsAnswer(text.substr(gap + 1))) return answer;
    }
    return std::nullopt;
}

}  // namespace velq::platform::sim
