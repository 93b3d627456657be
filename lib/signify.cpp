// signify's key and signature files, and Ed25519 over them with Nettle.
#include "lib/signify.hpp"

#include <nettle/base64.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstring>

namespace velq::signify {
namespace {

// The algorithm names in the files: Ed25519, and (secret keys) bcrypt-pbkdf.
constexpr uint8_t kEd[2] = {'E', 'd'};
// The key derivation tag sits in a secret key blob right after the Ed tag.
constexpr uint8_t kBcryptKdf[2] = {'B', 'K'};
constexpr size_t kSaltSize = 16;
constexpr size_t kChecksumSize = 8;
// A secret key stores the seed and then the public key.
constexpr size_t kSecretSize = kSeedSize + kPublicKeySize;

// Blob layouts: a two-byte algorithm tag, the key number, then the key or signature. The secret
// blob puts the KDF tag, a four-byte rounds count, the salt and the checksum before the key
// number.
constexpr size_t kPublicKeyBlob = 2 + kKeyNumberSize + kPublicKeySize;
constexpr size_t kSignatureBlob = 2 + kKeyNumberSize + kSignatureSize;
constexpr size_t kSecretKeyBlob = 2 + 2 + 4 + kSaltSize + kChecksumSize + kKeyNumberSize + kSecretSize;

// The error text is set only when the caller passed a place for it; returning false lets a check
// return this call directly.
bool Fail(std::string* error, const char* why) {
    if (error != nullptr) *error = why;
    return false;
}

// The comment line and the base64 line of a file; `rest` receives what
// follows the base64 line's newline.
bool SplitLines(std::string_view text, std::string_view* base64, std::string_view* rest, std::string* error) {
    if (!text.starts_with(kCommentPrefix)) return Fail(error, "it does not start with \"untrusted comment: \"");
    size_t commentEnd = text.find('\n');
    if (commentEnd == std::string_view::npos) return Fail(error, "its comment line has no end");
    // The comment's size excludes the prefix and the newline, e.g. "untrusted comment: k\n" has
    // its newline at 20, giving 20 - 19 = 1.
    size_t commentSize = commentEnd - kCommentPrefix.size();
    if (commentSize == 0) return Fail(error, "its comment is empty");
    if (commentSize > kMaxCommentSize) return Fail(error, "its comment is too long");
    // The base64 line must also end in a newline; a file that stops right after the base64 is
    // refused.
    size_t lineEnd = text.find('\n', commentEnd + 1);
    if (lineEnd == std::string_view::npos) return Fail(error, "its base64 line has no end");
    *base64 = text.substr(commentEnd + 1, lineEnd - commentEnd - 1);
    *rest = text.substr(lineEnd + 1);
    return true;
}

// The blob of one base64 line, exactly `size` bytes, of algorithm "Ed".
bool DecodeBlob(std::string_view line, size_t size, std::vector<uint8_t>* blob, std::string* error) {
    // The length is checked before the tag, so comparing the first two bytes stays in range, since
    // every size passed here is at least 2.
    std::optional<std::vector<uint8_t>> bytes = DecodeBase64(line);
    if (!bytes) return Fail(error, "its base64 line is not base64");
    if (bytes->size() != size) return Fail(error, "its key or signature has the wrong length");
    if (!std::equal(std::begin(kEd), std::end(kEd), bytes->begin())) return Fail(error, "its algorithm is not Ed25519");
    *blob = std::move(*bytes);
    return true;
}

std::string FileText(std::string_view comment, std::span<const uint8_t> blob) {
    std::string text(kCommentPrefix);
    // Longer comments are cut to kMaxCommentSize, so SplitLines accepts the comment line when the
    // file is read back.
    text += comment.substr(0, std::min(comment.size(), kMaxCommentSize));
    text += '\n';
    text += EncodeBase64(blob);
    text += '\n';
    return text;
}

// The checksum is the first eight bytes of SHA-512 over the seed and then the public key; the key
// number is not covered.
std::array<uint8_t, kChecksumSize> SecretChecksum(const SecretKey& key) {
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, key.seed.size(), key.seed.data());
    sha512_update(&ctx, key.publicKey.size(), key.publicKey.data());
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_digest(&ctx, sizeof digest, digest);
    std::array<uint8_t, kChecksumSize> checksum{};
    std::memcpy(checksum.data(), digest, checksum.size());
    return checksum;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> bytes) {
    // One call encodes the whole span, so the text is its full padded encoding.
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(text.data(), bytes.size(), bytes.data());
    return text;
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
    // Only whole groups of four characters from the standard alphabet and '=' get to the decoder.
    if (text.size() % 4 != 0) return std::nullopt;
    for (char c : text) {
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!alphabet) return std::nullopt;
    }
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    // BASE64_DECODE_LENGTH is an upper bound; size comes back as the count of bytes written, and
    // the vector is trimmed to it.
    std::vector<uint8_t> bytes(BASE64_DECODE_LENGTH(text.size()));
    size_t size = bytes.size();
    if (base64_decode_update(&ctx, &size, bytes.data(), text.size(), text.data()) != 1 ||
        base64_decode_final(&ctx) != 1) {
        return std::nullopt;
    }
    bytes.resize(size);
    // The one spelling of these bytes: no pad inside, no stray bits.
    if (EncodeBase64(bytes) != text) return std::nullopt;
    return bytes;
}

namespace {

// A key file: its comment line and one line of base64 of `blobSize` bytes,
// nothing after it.
bool ReadKeyBlob(std::string_view text, size_t blobSize, std::vector<uint8_t>* blob, std::string* error) {
    std::string_view line, rest;
    // The size is checked before parsing, so an oversized file is refused whatever it holds.
    if (text.size() > kMaxKeyFileSize) {
        Fail(error, "it is too large for a key");
        return false;
    }
    if (!SplitLines(text, &line, &rest, error) || !DecodeBlob(line, blobSize, blob, error)) return false;
    // Nothing may follow the base64 line's newline, not even an empty line.
    if (!rest.empty()) {
        Fail(error, "it holds more than a key");
        return false;
    }
    return true;
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string* error) {
    std::vector<uint8_t> blob;
    if (!ReadKeyBlob(text, kPublicKeyBlob, &blob, error)) return std::nullopt;
    PublicKey key;
    // Bytes 0 and 1 are the tag that DecodeBlob checked; the key number and then the key follow.
    std::memcpy(key.keyNumber.data(), blob.data() + 2, kKeyNumberSize);
    std::memcpy(key.key.data(), blob.data() + 2 + kKeyNumberSize, kPublicKeySize);
    return key;
}

std::optional<SecretKey> ParseSecretKey(std::string_view text, std::string* error) {
    std::vector<uint8_t> blob;
    if (!ReadKeyBlob(text, kSecretKeyBlob, &blob, error)) return std::nullopt;
    const uint8_t* p = blob.data() + 2;
    // Here p points at the KDF tag, just past the Ed tag.
    if (!std::equal(std::begin(kBcryptKdf), std::end(kBcryptKdf), p)) {
        Fail(error, "its key derivation is not bcrypt-pbkdf");
        return std::nullopt;
    }
    p += 2;
    // The four rounds bytes must all be zero; any other count is refused.
    if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0) {
        Fail(error, "it is protected by a passphrase");
        return std::nullopt;
    }
    // The salt is skipped unread, since with no rounds nothing is derived from it.
    p += 4 + kSaltSize;
    const uint8_t* checksum = p;
    p += kChecksumSize;
    SecretKey key;
    std::memcpy(key.keyNumber.data(), p, kKeyNumberSize);
    p += kKeyNumberSize;
    std::memcpy(key.seed.data(), p, kSeedSize);
    std::memcpy(key.publicKey.data(), p + kSeedSize, kPublicKeySize);
    // The checksum is recomputed from the seed and public key just read, so a change to either
    // after the file was written refuses the key.
    if (std::memcmp(SecretChecksum(key).data(), checksum, kChecksumSize) != 0) {
        Fail(error, "its checksum does not match");
        return std::nullopt;
    }
    return key;
}

std::optional<SignedMessage> ParseSignedMessage(std::string_view text, std::string* error) {
    std::string_view line, rest;
    std::vector<uint8_t> blob;
    // A signature file has no size limit, unlike a key file, and everything after its base64 line
    // is kept as the message.
    if (!SplitLines(text, &line, &rest, error) || !DecodeBlob(line, kSignatureBlob, &blob, error)) return std::nullopt;
    SignedMessage signed_;
    std::memcpy(signed_.signature.keyNumber.data(), blob.data() + 2, kKeyNumberSize);
    std::memcpy(signed_.signature.bytes.data(), blob.data() + 2 + kKeyNumberSize, kSignatureSize);
    signed_.message = rest;
    return signed_;
}

std::string FormatPublicKey(const PublicKey& key, std::string_view comment) {
    std::array<uint8_t, kPublicKeyBlob> blob{};
    // The blob is laid out exactly as ParsePublicKey reads it back.
    std::memcpy(blob.data(), kEd, 2);
    std::memcpy(blob.data() + 2, key.keyNumber.data(), kKeyNumberSize);
    std::memcpy(blob.data() + 2 + kKeyNumberSize, key.key.data(), kPublicKeySize);
    return FileText(comment, blob);
}

std::string FormatSecretKey(const SecretKey& key, std::string_view comment) {
    std::array<uint8_t, kSecretKeyBlob> blob{};
    uint8_t* p = blob.data();
    std::memcpy(p, kEd, 2);
    std::memcpy(p + 2, kBcryptKdf, 2);
    // Rounds and salt keep the zeros of the value-initialised array, which is what ParseSecretKey
    // requires.
    p += 4 + 4 + kSaltSize;  // no rounds: no passphrase; the salt stays zero
    std::array<uint8_t, kChecksumSize> checksum = SecretChecksum(key);
    std::memcpy(p, checksum.data(), kChecksumSize);
    p += kChecksumSize;
    std::memcpy(p, key.keyNumber.data(), kKeyNumberSize);
    p += kKeyNumberSize;
    std::memcpy(p, key.seed.data(), kSeedSize);
    std::memcpy(p + kSeedSize, key.publicKey.data(), kPublicKeySize);
    return FileText(comment, blob);
}

std::string FormatSignedMessage(const Signature& signature, std::string_view comment, std::string_view message) {
    std::array<uint8_t, kSignatureBlob> blob{};
    std::memcpy(blob.data(), kEd, 2);
    std::memcpy(blob.data() + 2, signature.keyNumber.data(), kKeyNumberSize);
    std::memcpy(blob.data() + 2 + kKeyNumberSize, signature.bytes.data(), kSignatureSize);
    // The message follows the base64 line's newline unchanged, so ParseSignedMessage returns it as
    // rest.
    std::string text = FileText(comment, blob);
    text += message;
    return text;
}

SecretKey SecretKeyFromSeed(const std::array<uint8_t, kSeedSize>& seed, const KeyNumber& keyNumber) {
    SecretKey key;
    key.keyNumber = keyNumber;
    key.seed = seed;
    // Nettle derives the public key from the seed; the key number is the one the caller gave.
    ed25519_sha512_public_key(key.publicKey.data(), seed.data());
    return key;
}

PublicKey PublicKeyOf(const SecretKey& key) { return PublicKey{key.keyNumber, key.publicKey}; }

Signature Sign(const SecretKey& key, std::string_view message) {
    Signature signature;
    signature.keyNumber = key.keyNumber;
    // Nettle signs with the seed and its public key; the signature carries the key number so that
    // a verifier can find the key by it.
    ed25519_sha512_sign(key.publicKey.data(), key.seed.data(), message.size(),
                        reinterpret_cast<const uint8_t*>(message.data()), signature.bytes.data());
    return signature;
}

bool Verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    // The key numbers of the key and the signature are not compared here; only the Ed25519 check
    // decides.
    return ed25519_sha512_verify(key.key.data(), message.size(), reinterpret_cast<const uint8_t*>(message.data()),
                                 signature.bytes.data()) == 1;
}

std::string KeyNumberText(const KeyNumber& keyNumber) {
    // Each byte becomes two lowercase hex digits, high nibble first, e.g. 0x3c gives "3c".
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : keyNumber) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
    }
    return text;
}

}  // namespace velq::signify
