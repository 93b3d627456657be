/*
 * Keeps a record file of known images, one line per image, under the simulator's state folder, and
 * answers whether a given partition, length and hash is recorded. Remember reads all records
 * through All and stops at once when the same triple is already there. Otherwise it rewrites the
 * whole file from the parsed records and appends the new line. RememberFile feeds Hash one 64 KiB
 * read at a time, so a file of any size is hashed without being held in memory. A line that Parse
 * refuses is skipped on reading and dropped by the next Remember that writes.
 */
#include "sim/known_images.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/fd.hpp"
#include "platform/sim/flash_state.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::sim::images {
namespace {

namespace state = velq::platform::sim;

// "HASH LENGTH PARTITION<TAB>ORIGIN": a partition name may hold blanks.
std::string Line(const KnownImage& image) {
    char head[64];
    // The hash is padded to 16 hex digits, so hash 0xab with length 4096 begins "00000000000000ab
    // 4096 ". The 64-byte buffer holds the 16 digits, up to 20 decimal digits and two blanks.
    std::snprintf(head, sizeof head, "%016" PRIx64 " %" PRIu64 " ", image.hash, image.length);
    return head + image.partition + "\t" + image.origin;
}

std::optional<KnownImage> Parse(const std::string& line) {
    auto words = state::Words(line);
    size_t tab = line.find('\t');
    // A line needs a hash, a length and the start of a partition name, plus a tab that ends the
    // name and begins the origin.
    if (words.size() < 3 || tab == std::string::npos) return std::nullopt;
    KnownImage image;
    char* end = nullptr;
    image.hash = std::strtoull(std::string(words[0]).c_str(), &end, 16);
    auto length = state::ParseDecimal<uint64_t>(words[1]);
    if (!length) return std::nullopt;
    image.length = *length;
    // words[2] views into line, so its offset is where the name starts. A name that starts past
    // the tab means the tab does not end the name, and the line is refused.
    size_t nameAt = static_cast<size_t>(words[2].data() - line.data());
    if (nameAt > tab) return std::nullopt;
    image.partition = line.substr(nameAt, tab - nameAt);
    image.origin = line.substr(tab + 1);
    return image;
}

std::vector<KnownImage> All(const std::string& root) {
    std::vector<std::string> lines;
    std::vector<KnownImage> images;
    // Any result other than Read gives no records, so Find finds nothing and Remember starts a
    // fresh file.
    if (state::ReadStateLines(ImagesPath(root), &lines) != state::ReadResult::Read) return images;
    for (const auto& line : lines) {
        if (auto image = Parse(line)) images.push_back(*image);
    }
    return images;
}

}  // namespace

uint64_t Hash(uint64_t state, std::string_view bytes) {
    // Each byte is xored in and then multiplied by the 64-bit FNV prime, modulo 2^64. An empty
    // view returns the state unchanged.
    for (char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    return state;
}

std::string ImagesPath(const std::string& root) { return velq::platform::flashsim::StateDir(root) + "/images"; }

bool Remember(const std::string& root, const KnownImage& image) {
    std::string text;
    for (const auto& known : All(root)) {
        // The triple is already recorded, so nothing is written and the first origin is kept.
        if (known.partition == image.partition && known.length == image.length && known.hash == image.hash) {
            return true;
        }
        text += Line(known) + "\n";
    }
    // The whole file is rewritten with the new line last, so records stay in the order they were
    // added.
    return state::ReplaceFile(ImagesPath(root), text + Line(image) + "\n");
}

bool RememberFile(const std::string& root, std::string_view partition, const std::string& path,
                  std::string_view origin) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    // The hash starts at kSeed and is carried from chunk to chunk, so the result equals
    // Hash(kSeed, whole file). The length counts the bytes actually read.
    KnownImage image{std::string(partition), 0, kSeed, std::string(origin)};
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        ssize_t got = ::read(fd.Get(), chunk.data(), chunk.size());
        // A read error abandons the image, and nothing is recorded.
        if (got < 0) return false;
        if (got == 0) break;
        image.hash = Hash(image.hash, std::string_view(chunk.data(), static_cast<size_t>(got)));
        image.length += static_cast<uint64_t>(got);
    }
    return Remember(root, image);
}

std::optional<KnownImage> Find(const std::string& root, std::string_view partition, uint64_t length, uint64_t hash) {
    for (auto& known : All(root)) {
        if (known.partition == partition && known.length == length && known.hash == hash) return known;
    }
    return std::nullopt;
}

}  // namespace velq::sim::images
