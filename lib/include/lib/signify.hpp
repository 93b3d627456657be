// Update package signatures in OpenBSD signify's file formats: Ed25519 public
// and secret key files, and a signature with its message embedded; the
// cryptography is Nettle's. The one home of these formats: the verifier, the
// signer of the tools and the tests read and write them through this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velq::signify {

inline constexpr size_t kKeyNumberSize = 8;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kSignatureSize = 64;
// Every file starts with this line; the text after it is not trusted.
inline constexpr std::string_view kCommentPrefix = "untrusted comment: ";
// signify's own limit on the comment's text.
inline constexpr size_t kMaxCommentSize = 1023;
// Larger key files are refused unread.
inline constexpr size_t kMaxKeyFileSize = 2048;

using KeyNumber = std::array<uint8_t, kKeyNumberSize>;

struct PublicKey {
    KeyNumber keyNumber{};
    std::array<uint8_t, kPublicKeySize> key{};
};

struct Signature {
    KeyNumber keyNumber{};
    std::array<uint8_t, kSignatureSize> bytes{};
};

// Only keys without a passphrase (signify -n): the appliance's tools sign
// unattended.
struct SecretKey {
    KeyNumber keyNumber{};
    std::array<uint8_t, kSeedSize> seed{};
    std::array<uint8_t, kPublicKeySize> publicKey{};
};

// A signature file with its message embedded (signify -S -e): the message is
// everything after the signature's line, a view into the parsed text.
struct SignedMessage {
    Signature signature;
    std::string_view message;
};

// Parsers of untrusted text: a value, or nothing with *error saying why (in
// words for a log line). Strict: the comment line, then exactly one base64
// line of the right length, nothing else (for keys).
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string* error);
std::optional<SecretKey> ParseSecretKey(std::string_view text, std::string* error);
std::optional<SignedMessage> ParseSignedMessage(std::string_view text, std::string* error);

// The files as signify writes them; `comment` is the text after the prefix
// (one line, at most kMaxCommentSize bytes).
std::string FormatPublicKey(const PublicKey& key, std::string_view comment);
std::string FormatSecretKey(const SecretKey& key, std::string_view comment);
std::string FormatSignedMessage(const Signature& signature, std::string_view comment, std::string_view message);

// The key pair of a 32-byte seed (the caller draws it from the system's
// random source) and a key number of its choice.
SecretKey SecretKeyFromSeed(const std::array<uint8_t, kSeedSize>& seed, const KeyNumber& keyNumber);
PublicKey PublicKeyOf(const SecretKey& key);

Signature Sign(const SecretKey& key, std::string_view message);
// True when the signature is the key's over the message (the key numbers are
// the caller's business: they only pick the key).
bool Verify(const PublicKey& key, const Signature& signature, std::string_view message);

// Standard base64 with padding, no white space; decoding is strict (a
// character outside the alphabet, a missing or extra pad, or bits left over
// in the last character refuse the text).
std::string EncodeBase64(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

// The key number as signify shows it nowhere and logs show it: 16 hex digits.
std::string KeyNumberText(const KeyNumber& keyNumber);

}  // namespace velq::signify
