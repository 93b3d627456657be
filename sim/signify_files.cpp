/*
 * Reads and writes signify's two-line Ed25519 files: a comment line after "untrusted comment: "
 * and one base64 line holding a packed byte layout. Keys come from getrandom bytes and Nettle;
 * writers fill the layout and pass it to FileText, readers pass the text to Payload, which checks
 * the two lines, strict base64 of the exact size and the 'Ed' tag before the fields are copied
 * out. Secret keys are read only with zero kdf rounds, and their checksum and public half are
 * checked against the seed.
 */
#include "sim/signify_files.hpp"

#include <nettle/base64.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velq::sim::signify {
namespace {

constexpr std::string_view kCommentHead = "untrusted comment: ";
constexpr uint8_t kEd[2] = {'E', 'd'};
constexpr uint8_t kBcrypt[2] = {'B', 'K'};

// Byte layouts of the base64 line (signify's structs, packed).
constexpr size_t kSecretKeySize = 2 + 2 + 4 + 16 + 8 + 8 + 64;
// The secret layout above is 104 bytes: algorithm, kdf algorithm, rounds, salt, checksum, key
// number, then a 64-byte key.
constexpr size_t kPublicKeySize = 2 + 8 + 32;
constexpr size_t kSignatureSize = 2 + 8 + 64;
// The checksum sits at byte 24, the key number at 32 and the key at 40.
constexpr size_t kChecksumAt = 2 + 2 + 4 + 16;
constexpr size_t kSecretNumberAt = kChecksumAt + 8;
constexpr size_t kSecretKeyAt = kSecretNumberAt + 8;

bool Random(uint8_t* bytes, size_t size, std::string* error) {
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop moves on past what it got; an
        // interrupted call is simply retried.
        ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *error = std::string("no random bytes: ") + std::strerror(errno);
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
    // The raw length includes padding: 104 bytes give 140 characters, 42 bytes give 56.
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(text.data(), bytes.size(), bytes.data());
    return text;
}

// Strict: the alphabet, padding only at the end, the exact length; Nettle's
// decoder alone would skip blanks.
std::optional<std::vector<uint8_t>> FromBase64(std::string_view text, size_t size) {
    if (text.size() != BASE64_ENCODE_RAW_LENGTH(size)) return std::nullopt;
    // Characters past those carrying data must be '=': for 104 bytes, (416 + 2) / 3 = 139 carry
    // data, so exactly one of the 140 is padding; for 42 bytes there is none.
    size_t padding = text.size() - (size * 4 + 2) / 3;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool letter =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // Inside the padding tail only '=' passes; anywhere else only the 64 alphabet characters
        // do.
        if (i >= text.size() - padding ? c != '=' : !letter) return std::nullopt;
    }
    std::vector<uint8_t> bytes(BASE64_DECODE_LENGTH(text.size()));
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    // got goes in as the buffer's room and comes back as the bytes decoded; a final group left
    // incomplete or a count other than size is rejected.
    size_t got = bytes.size();
    if (!base64_decode_update(&ctx, &got, bytes.data(), text.size(), text.data()) || !base64_decode_final(&ctx) ||
        got != size) {
        return std::nullopt;
    }
    bytes.resize(got);
    return bytes;
}

std::string FileText(std::string_view comment, const std::vector<uint8_t>& bytes) {
    return std::string(kCommentHead) + std::string(comment) + "\n" + Base64(bytes) + "\n";
}

// The base64 payload of a two-line file, decoded to `size` bytes.
std::optional<std::vector<uint8_t>> Payload(std::string_view text, size_t size, std::string* error) {
    // The file must start with the comment head and contain a line break before the key line is
    // looked at.
    size_t first = text.find('\n');
    if (!text.starts_with(kCommentHead) || first == std::string_view::npos) {
        *error = "the first line is not an untrusted comment";
        return std::nullopt;
    }
    std::string_view rest = text.substr(first + 1);
    size_t second = rest.find('\n');
    // The second line must end exactly at the end of the text, so a missing final newline or any
    // third line fails.
    if (second == std::string_view::npos || second + 1 != rest.size()) {
        *error = "not two lines";
        return std::nullopt;
    }
    auto bytes = FromBase64(rest.substr(0, second), size);
    if (!bytes) {
        *error = "the key line is not base64 of " + std::to_string(size) + " bytes";
        return std::nullopt;
    }
    // Both key kinds begin with the algorithm tag 'Ed', so it is checked here once for both.
    if (!std::equal(kEd, kEd + 2, bytes->begin())) {
        *error = "not an Ed25519 key";
        return std::nullopt;
    }
    return bytes;
}

std::array<uint8_t, SHA512_DIGEST_SIZE> Sha512(const uint8_t* data, size_t size) {
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, size, data);
    std::array<uint8_t, SHA512_DIGEST_SIZE> digest{};
    sha512_digest(&ctx, digest.size(), digest.data());
    return digest;
}

}  // namespace

PublicKey SecretKey::Public() const {
    PublicKey pub;
    pub.number = number;
    // The 64-byte key holds the seed first and the public point second, as NewSecretKey fills it.
    std::copy(key.begin() + 32, key.end(), pub.point.begin());
    return pub;
}

std::optional<SecretKey> NewSecretKey(std::string* error) {
    SecretKey secret;
    // The key number is random too; it ties public keys and signatures to this key.
    if (!Random(secret.key.data(), ED25519_KEY_SIZE, error) ||
        !Random(secret.number.data(), secret.number.size(), error)) {
        return std::nullopt;
    }
    ed25519_sha512_public_key(secret.key.data() + ED25519_KEY_SIZE, secret.key.data());
    return secret;
}

std::string SecretKeyFile(const SecretKey& key, std::string_view comment) {
    std::vector<uint8_t> bytes(kSecretKeySize, 0);
    std::copy(kEd, kEd + 2, bytes.begin());
    std::copy(kBcrypt, kBcrypt + 2, bytes.begin() + 2);
    // kdfrounds 0 (bytes 4..7) and no encryption; the salt is random as
    // signify makes it, though unused.
    std::string ignored;
    (void)Random(bytes.data() + 8, 16, &ignored);
    // The checksum is the first 8 bytes of SHA-512 over the whole 64-byte key, the value
    // ParseSecretKeyFile compares.
    auto digest = Sha512(key.key.data(), key.key.size());
    std::copy(digest.begin(), digest.begin() + 8, bytes.begin() + kChecksumAt);
    std::copy(key.number.begin(), key.number.end(), bytes.begin() + kSecretNumberAt);
    std::copy(key.key.begin(), key.key.end(), bytes.begin() + kSecretKeyAt);
    return FileText(comment, bytes);
}

std::string PublicKeyFile(const PublicKey& key, std::string_view comment) {
    std::vector<uint8_t> bytes(kEd, kEd + 2);
    bytes.insert(bytes.end(), key.number.begin(), key.number.end());
    bytes.insert(bytes.end(), key.point.begin(), key.point.end());
    return FileText(comment, bytes);
}

std::string SignedMessageFile(const SecretKey& key, std::string_view comment, std::string_view message) {
    // A signature line is 74 bytes: 'Ed', the 8-byte key number, then the 64-byte signature
    // written at offset 10.
    std::vector<uint8_t> bytes(kEd, kEd + 2);
    bytes.insert(bytes.end(), key.number.begin(), key.number.end());
    bytes.resize(kSignatureSize);
    ed25519_sha512_sign(key.key.data() + ED25519_KEY_SIZE, key.key.data(), message.size(),
                        reinterpret_cast<const uint8_t*>(message.data()), bytes.data() + 2 + key.number.size());
    // The message follows the two lines unchanged.
    return FileText(comment, bytes) + std::string(message);
}

std::optional<SecretKey> ParseSecretKeyFile(std::string_view text, std::string* error) {
    auto bytes = Payload(text, kSecretKeySize, error);
    if (!bytes) return std::nullopt;
    // Bytes 2 and 3 name the key derivation.
    if (!std::equal(kBcrypt, kBcrypt + 2, bytes->begin() + 2)) {
        *error = "not a signify secret key (its key derivation is not bcrypt)";
        return std::nullopt;
    }
    // Nonzero kdf rounds mean the key bytes are encrypted and cannot be used as read.
    if (std::any_of(bytes->begin() + 4, bytes->begin() + 8, [](uint8_t b) { return b != 0; })) {
        *error = "the secret key is protected by a passphrase (make it with signify -G -n, or velq-sim keygen)";
        return std::nullopt;
    }
    SecretKey secret;
    std::copy_n(bytes->begin() + kSecretNumberAt, secret.number.size(), secret.number.begin());
    std::copy_n(bytes->begin() + kSecretKeyAt, secret.key.size(), secret.key.begin());
    // The checksum is checked over the key as stored, before the seed is used.
    auto digest = Sha512(secret.key.data(), secret.key.size());
    if (!std::equal(digest.begin(), digest.begin() + 8, bytes->begin() + kChecksumAt)) {
        *error = "the secret key's checksum does not match it";
        return std::nullopt;
    }
    // A key whose public half is not that of its seed would sign what no
    // public key verifies.
    std::array<uint8_t, ED25519_KEY_SIZE> point{};
    ed25519_sha512_public_key(point.data(), secret.key.data());
    if (!std::equal(point.begin(), point.end(), secret.key.begin() + ED25519_KEY_SIZE)) {
        *error = "the secret key's public half does not belong to it";
        return std::nullopt;
    }
    return secret;
}

std::optional<PublicKey> ParsePublicKeyFile(std::string_view text, std::string* error) {
    // Only the layout, size and tag are checked; the 32-byte point is taken as read.
    auto bytes = Payload(text, kPublicKeySize, error);
    if (!bytes) return std::nullopt;
    PublicKey pub;
    std::copy_n(bytes->begin() + 2, pub.number.size(), pub.number.begin());
    std::copy_n(bytes->begin() + 2 + pub.number.size(), pub.point.size(), pub.point.begin());
    return pub;
}

}  // namespace velq::sim::signify
