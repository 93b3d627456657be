// The images a simulated board was given: the factory's content of each
// partition (velq-sim init) and every image of a package (velq-sim
// package), each known by its partition, length and a hash of its bytes, in
// <root>/sim/images. The boot loader of `velq-sim boot` takes the bytes an
// entry describes for a complete image only when they are one of these, as
// a board's loader checks an image's checksum before it starts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velq::sim::images {

// FNV-1a, 64 bits, carried over pieces: Hash(Hash(kSeed, a), b) is the hash
// of a followed by b.
inline constexpr uint64_t kSeed = 0xCBF29CE484222325ull;
uint64_t Hash(uint64_t state, std::string_view bytes);

struct KnownImage {
    std::string partition;
    uint64_t length = 0;
    uint64_t hash = 0;
    std::string origin;  // "factory ...", "package 2.0.3.500"
};

std::string ImagesPath(const std::string& root);  // <root>/sim/images

// Adds an image (once); false with errno when the record cannot be written.
bool Remember(const std::string& root, const KnownImage& image);
// Hashes the file at `path` and adds it; false when it cannot be read.
bool RememberFile(const std::string& root, std::string_view partition, const std::string& path,
                  std::string_view origin);
std::optional<KnownImage> Find(const std::string& root, std::string_view partition, uint64_t length, uint64_t hash);

}  // namespace velq::sim::images
