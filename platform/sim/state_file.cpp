/*
 * Reads, splits and parses the small text state files of the simulator, and writes them back by
 * whole replacement. ReadUntil does the reading for both ReadStatePrefix and ReadStateLines;
 * StateLines cuts text into comment-stripped lines, and Words and the Parse functions then break
 * each line into values.
 */
#include "platform/sim/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/fd.hpp"
#include "platform/replace.hpp"

namespace velq::platform::sim {
namespace {

struct ErrnoName {
    std::string_view name;
    int value;
};
// ParseErrno tries these names before numbers; they match exactly and case-sensitively.
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},       {"EIO", EIO},
    {"ENXIO", ENXIO},         {"EAGAIN", EAGAIN},       {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},       {"EFAULT", EFAULT},       {"EBUSY", EBUSY},
    {"ENODEV", ENODEV},       {"EINVAL", EINVAL},       {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY},       {"ENOSPC", ENOSPC},       {"EROFS", EROFS},
    {"ENOSYS", ENOSYS},       {"EOVERFLOW", EOVERFLOW}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"ETIMEDOUT", ETIMEDOUT},
};

// Reads until `enough` says the text suffices, or to the end.
template <typename Enough>
ReadResult ReadUntil(const std::string& path, std::string* text, Enough enough) {
    // Cleared first, so a Missing result leaves the text empty, while Failed keeps whatever was
    // read before the error.
    text->clear();
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ReadResult::Missing;
    char chunk[4096];
    // Checked before each read, so a predicate that already holds reads nothing at all.
    while (!enough(*text)) {
        ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ReadResult::Failed;
        if (got == 0) break;
        text->append(chunk, static_cast<size_t>(got));
    }
    return ReadResult::Read;
}

}  // namespace

ReadResult ReadStatePrefix(const std::string& path, size_t limit, std::string* text) {
    ReadResult result = ReadUntil(path, text, [limit](const std::string& t) { return t.size() >= limit; });
    // One read can pass the limit by up to a chunk: a 100-byte file read with limit 64 comes back
    // trimmed to 64 bytes.
    if (text->size() > limit) text->resize(limit);
    return result;
}

ReadResult ReadStateLines(const std::string& path, std::vector<std::string>* lines, size_t lineLimit) {
    std::string text;
    // Enough once the line that holds byte lineLimit - 1 has ended.
    ReadResult result = ReadUntil(path, &text, [lineLimit](const std::string& t) {
        // With lineLimit 10 and text "abcdefghijklm\n", the size is 14 and a newline is found from
        // index 9 on, so reading stops; kWholeFile never stops early.
        return lineLimit != kWholeFile && t.size() >= lineLimit && t.find('\n', lineLimit - 1) != std::string::npos;
    });
    *lines = StateLines(text, lineLimit);
    return result;
}

std::vector<std::string> StateLines(std::string_view text, size_t lineLimit) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A line that starts before lineLimit is kept whole even if it runs past it; one that starts
    // at or after lineLimit is dropped.
    while (start < text.size() && start < lineLimit) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A '#' starts a comment anywhere in the line; trailing blanks and CR are then trimmed,
        // leading ones kept, and lines left empty are skipped.
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// Splits on spaces and tabs only; runs of them give no empty words.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::optional<int> ParseErrno(std::string_view text) {
    for (const auto& entry : kErrnoNames) {
        if (text == entry.name) return entry.value;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The numeric fallback takes only a plain positive decimal, so "0", "-5" and "5x" are
    // rejected.
    if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

std::optional<int> ParseAnswer(std::string_view word) {
    if (word == "ok") return 0;
    // "errno:EIO" gives EIO's value and "ok" gives 0; six is the length of "errno:".
    if (!word.starts_with("errno:")) return std::nullopt;
    return ParseErrno(word.substr(6));
}

// Not base::ParseSaturated, for the reason given at ParseDecimal.
std::optional<uint32_t> ParseNumber(std::string_view text) {
    int base = 10;
    // "0x1F" gives 31; a bare "0x" stays decimal and fails on the 'x'; a value past 32 bits or
    // with a sign fails in from_chars.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// 255 becomes "0x000000FF": the prefix, eight uppercase digits and the terminator fit in 16 bytes.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

bool ReplaceFile(const std::string& path, std::string_view content) {
    return ReplaceWhole(path, content, ReplaceMode::KeepOr(0644), PathKind::kHost, Durability::kNotSynced);
}

std::string StateDir(const std::string& root) { return root + "/sim"; }

}  // namespace velq::platform::sim
