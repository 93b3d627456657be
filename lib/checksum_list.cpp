// The BSD checksum list: its strict reader and its line writer.
#include "lib/checksum_list.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace velq::checksum {
namespace {

// The fixed text around a listed name; a line is kOpen, the name, kClose, then 64 hex digits (32
// digest bytes, two digits each).
constexpr std::string_view kOpen = "SHA256 (";
constexpr std::string_view kClose = ") = ";
constexpr size_t kHexSize = 64;

// Only lower-case digits count: 'A' gives -1, so a list written in upper case is refused.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Refuses empty, ".", "..", names over 255 bytes, and any control byte, DEL, '/' or ')'; bytes
// from 0x80 up pass, since the cast keeps them unsigned.
bool PlainName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameSize) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '/' || c == ')';
    });
}

// "update-keys/a.pub" passes; "update-keys/.pub" fails the length test and "update-keys/a/b.pub"
// fails on the '/'. Every other name must be plain, so no entry reaches below the package folder
// except one level into the keys folder.
bool ValidName(std::string_view name) {
    if (name.starts_with(kKeysFolder) && name.size() > kKeysFolder.size() && name[kKeysFolder.size()] == '/') {
        std::string_view key = name.substr(kKeysFolder.size() + 1);
        return PlainName(key) && key.size() > kKeySuffix.size() && key.ends_with(kKeySuffix);
    }
    return PlainName(name);
}

std::optional<Entry> ParseLine(std::string_view line, std::string* why) {
    // The shortest line is 8 + 4 + 64 = 76 bytes, which holds an empty name; ValidName then
    // refuses it.
    if (!line.starts_with(kOpen) || line.size() < kOpen.size() + kClose.size() + kHexSize) {
        *why = "is not \"SHA256 (NAME) = HEX\"";
        return std::nullopt;
    }
    // The digits are taken from the end, so 65 digits leave one in the middle, which then does not
    // end in ") = " and is refused.
    std::string_view hex = line.substr(line.size() - kHexSize);
    std::string_view middle = line.substr(kOpen.size(), line.size() - kOpen.size() - kHexSize);
    if (!middle.ends_with(kClose)) {
        *why = "is not \"SHA256 (NAME) = HEX\"";
        return std::nullopt;
    }
    Entry entry;
    entry.name = std::string(middle.substr(0, middle.size() - kClose.size()));
    if (!ValidName(entry.name)) {
        *why = "names a file outside the package folder or an invalid name";
        return std::nullopt;
    }
    // Reads the pairs high digit first: "a0" gives 10 << 4 | 0 = 160.
    for (size_t i = 0; i < entry.digest.size(); ++i) {
        int high = HexValue(hex[2 * i]);
        int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            *why = "has a checksum that is not 64 lower-case hex digits";
            return std::nullopt;
        }
        entry.digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return entry;
}

}  // namespace

// Lines are counted from 1 for the message, and the first bad line ends the parse with nothing
// returned.
std::optional<std::vector<Entry>> ParseList(std::string_view text, std::string* error) {
    std::vector<Entry> entries;
    std::set<std::string, std::less<>> names;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t end = text.find('\n');
        std::string why;
        // A last line without a line feed is refused, and an empty line fails ParseLine's length
        // test.
        if (end == std::string_view::npos) {
            why = "has no line feed at its end";
        } else if (std::optional<Entry> entry = ParseLine(text.substr(0, end), &why); entry) {
            // Names are compared byte for byte, so "a" and "A" are two files.
            if (!names.insert(entry->name).second) {
                why = "names a file listed before";
            } else {
                entries.push_back(std::move(*entry));
            }
        }
        if (!why.empty()) {
            if (error != nullptr) *error = "line " + std::to_string(number) + " of the checksum list " + why;
            return std::nullopt;
        }
        // Reached only when why is empty, so end is a real position.
        text.remove_prefix(end + 1);
    }
    if (entries.empty()) {
        if (error != nullptr) *error = "the checksum list is empty";
        return std::nullopt;
    }
    return entries;
}

// High nibble first, lower case: 0x3C gives "3c", the form ParseLine reads back.
std::string Hex(const Sha256& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(kHexSize);
    for (uint8_t byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
    }
    return text;
}

// The name is not checked here; only a name that passes ValidName reads back through ParseList.
std::string FormatLine(std::string_view name, const Sha256& digest) {
    return std::string(kOpen) + std::string(name) + std::string(kClose) + Hex(digest) + "\n";
}

// Reads from the descriptor's current offset until read returns 0, retrying on EINTR. Each chunk
// is hashed before the sink sees it, and an empty std::function is skipped like a null sink.
std::optional<FileDigest> HashToEnd(int fd, const ChunkSink* sink) {
    std::vector<uint8_t> buffer(64 * 1024);
    Sha256Stream sha;
    FileDigest result;
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        std::span<const uint8_t> chunk(buffer.data(), static_cast<size_t>(got));
        sha.Update(chunk);
        if (sink != nullptr && *sink && !(*sink)(chunk)) {
            // errno 0 tells a refused chunk apart from a failed read, whose errno is left as read
            // set it.
            errno = 0;
            return std::nullopt;
        }
        // The size counts only chunks the sink accepted.
        result.size += static_cast<uint64_t>(got);
    }
    result.digest = sha.Finish();
    return result;
}

}  // namespace velq::checksum
