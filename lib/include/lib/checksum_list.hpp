// The signed checksum list of an update package, in the BSD form that
// signify -C reads: one line "SHA256 (NAME) = HEX" per file; and SHA-256,
// taken in chunks, with Nettle.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velq::checksum {

using Sha256 = std::array<uint8_t, 32>;

// Key files of the next keys the appliance trusts: "update-keys/NAME.pub",
// the one folder a listed name may name.
inline constexpr std::string_view kKeysFolder = "update-keys";
inline constexpr std::string_view kKeySuffix = ".pub";
inline constexpr size_t kMaxNameSize = 255;

struct Entry {
    std::string name;
    Sha256 digest{};
};

// Strict: every line exactly "SHA256 (NAME) = " and 64 lower-case hex digits,
// ended by a line feed (no CR, no other spacing, no empty line); a name is a
// plain file name ("." and ".." are not), or "update-keys/NAME.pub"; no name
// twice, no control character, no ')'. Nothing, with *error saying why, for
// anything else.
std::optional<std::vector<Entry>> ParseList(std::string_view text, std::string* error);

// "SHA256 (NAME) = HEX\n".
std::string FormatLine(std::string_view name, const Sha256& digest);
std::string Hex(const Sha256& digest);

// SHA-256 over bytes given in pieces.
class Sha256Stream {
public:
    Sha256Stream() { sha256_init(&ctx_); }
    void Update(std::span<const uint8_t> bytes) { sha256_update(&ctx_, bytes.size(), bytes.data()); }
    Sha256 Finish() {
        Sha256 digest{};
        sha256_digest(&ctx_, digest.size(), digest.data());
        return digest;
    }

private:
    sha256_ctx ctx_;
};

// What a descriptor holds from its offset to its end, read once in 64 KiB
// chunks: its SHA-256 and length; each chunk also goes to `sink` where one is
// given. Nothing when a read fails (errno says why) or the sink refuses a
// chunk (errno 0).
struct FileDigest {
    Sha256 digest{};
    uint64_t size = 0;
};
using ChunkSink = std::function<bool(std::span<const uint8_t>)>;
std::optional<FileDigest> HashToEnd(int fd, const ChunkSink* sink = nullptr);

}  // namespace velq::checksum
