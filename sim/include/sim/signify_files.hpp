// OpenBSD signify's key and signature files, as its own -G and -S write
// them, so that the keys we make and the packages we sign are taken by
// signify and by the appliance alike: each file is an "untrusted comment: "
// line and a line of base64 (a signature made with -e carries the signed
// message after it). Ed25519 only ("Ed"); a secret key is unencrypted
// (kdfrounds 0: a key for tests and simulated appliances).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velq::sim::signify {

using KeyNumber = std::array<uint8_t, 8>;

struct PublicKey {
    KeyNumber number{};
    std::array<uint8_t, 32> point{};
};

struct SecretKey {
    KeyNumber number{};
    // The seed followed by the public point, as signify keeps it.
    std::array<uint8_t, 64> key{};
    PublicKey Public() const;
};

// A fresh key pair from the system's random source.
std::optional<SecretKey> NewSecretKey(std::string* error);

// The files' text.
std::string SecretKeyFile(const SecretKey& key, std::string_view comment);
std::string PublicKeyFile(const PublicKey& key, std::string_view comment);
// "SHA256.sig" with the message embedded (signify -S -e).
std::string SignedMessageFile(const SecretKey& key, std::string_view comment, std::string_view message);

// Reads a file of either kind: exactly a comment line and a base64 line of
// the right length for an Ed25519 key (the secret key's checksum and
// kdfrounds 0 checked). false with the reason.
std::optional<SecretKey> ParseSecretKeyFile(std::string_view text, std::string* error);
std::optional<PublicKey> ParsePublicKeyFile(std::string_view text, std::string* error);

}  // namespace velq::sim::signify
