#include "sdk/password_hash.hpp"

#include <fcntl.h>
#include <nettle/des.h>
#include <nettle/md4.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/full_io.hpp"
#include "platform/fs.hpp"
#include "velq/unicode.h"

namespace velq::password {
namespace {

// Buffers of the upper-casing and the code page conversion: a password
// whose converted form does not fit has no LM hash.
constexpr int kLmTextSize = 128;
constexpr size_t kLmBytes = 14;
constexpr size_t kNtBytes = 128;
constexpr size_t kSettingSize = 31;
constexpr size_t kFreshSaltChars = 8;
constexpr std::string_view kMd5Prefix = "$1$";
constexpr uint8_t kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// 56 key bits spread over 8 bytes, 7 in the high bits of each; the parity
// bit stays 0 because DES ignores it.
std::array<uint8_t, 8> DesKey(const uint8_t* seven) {
    std::array<uint8_t, 8> key{};
    for (size_t bit = 0; bit < 56; ++bit) {
        if ((seven[bit / 8] >> (7 - bit % 8)) & 1) {
            key[bit / 7] = static_cast<uint8_t>(key[bit / 7] | (0x80 >> (bit % 7)));
        }
    }
    return key;
}

void DesEncryptMagic(const uint8_t* seven, uint8_t* out) {
    des_ctx ctx;
    std::array<uint8_t, 8> key = DesKey(seven);
    // A weak key (the all-zero half of a short password) is reported but
    // still scheduled: the hash needs it.
    static_cast<void>(des_set_key(&ctx, key.data()));
    des_encrypt(&ctx, sizeof kLmMagic, out, kLmMagic);
}

bool RandomBytes(uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::getrandom(data + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (done == size) return true;
    // Kernels older than the system call still have the device.
    platform::Fd fd(platform::Open("/dev/urandom", O_RDONLY));
    return fd && base::ReadFull(fd.Get(), data, size) == static_cast<ssize_t>(size);
}

struct Utf8Char {
    uint32_t code;
    size_t length;
};

// The well-formed UTF-8 sequence the text starts with: no overlong form, no
// surrogate, nothing above U+10FFFF.
std::optional<Utf8Char> DecodeUtf8(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) return Utf8Char{lead, 1};
    size_t length = 0;
    uint8_t low = 0x80;  // the range of the second byte
    uint8_t high = 0xBF;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        code = (code << 6) | (next & 0x3Fu);
    }
    return Utf8Char{code, length};
}

}  // namespace

Hash16 Md4(std::span<const uint8_t> bytes) {
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, bytes.size(), bytes.data());
    Hash16 digest;
    md4_digest(&ctx, digest.size(), digest.data());
    return digest;
}

Hash16 NtHash(std::string_view plain) {
    // No character takes more UTF-16 units than UTF-8 bytes.
    std::array<uint8_t, 2 * kNtBytes> units{};
    size_t used = 0;
    auto unit = [&](uint32_t value) {
        units[used++] = static_cast<uint8_t>(value & 0xFF);
        units[used++] = static_cast<uint8_t>(value >> 8);
    };
    for (size_t at = 0; at < plain.size() && at < kNtBytes;) {
        std::optional<Utf8Char> c = DecodeUtf8(plain.substr(at));
        if (!c) {
            unit(static_cast<uint8_t>(plain[at]));
            ++at;
            continue;
        }
        if (at + c->length > kNtBytes) break;
        if (c->code < 0x10000) {
            unit(c->code);
        } else {
            unit(0xD800 + ((c->code - 0x10000) >> 10));
            unit(0xDC00 + ((c->code - 0x10000) & 0x3FF));
        }
        at += c->length;
    }
    return Md4(std::span(units).first(used));
}

Hash16 LmHashOfBytes(std::string_view codePageBytes) {
    std::array<uint8_t, kLmBytes> padded{};
    for (size_t i = 0; i < kLmBytes && i < codePageBytes.size(); ++i) {
        padded[i] = static_cast<uint8_t>(codePageBytes[i]);
    }
    Hash16 hash;
    DesEncryptMagic(padded.data(), hash.data());
    DesEncryptMagic(padded.data() + 7, hash.data() + 8);
    return hash;
}

std::optional<Hash16> LmHash(const char* plain) {
    char upper[kLmTextSize];
    int length = VLIBUnicodeUTF8StrUpper(plain, upper, kLmTextSize);
    // A result that did not fit leaves the buffer empty.
    if (length < 0 || (*plain != '\0' && *upper == '\0')) return std::nullopt;
    int index = 0;
    if (VLIBUnicodeCodepageGet(VLIB_CODEPAGE_SMB, &index) != 1) return std::nullopt;
    char converted[kLmTextSize];
    length = VLIBUnicodeStrUTF8ToCP(index, upper, converted, kLmTextSize);
    if (length < 0 || (*upper != '\0' && *converted == '\0')) return std::nullopt;
    return LmHashOfBytes(std::string_view(converted, static_cast<size_t>(length)));
}

std::string Hex(const Hash16& hash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * hash.size());
    for (uint8_t byte : hash) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

bool IsMd5Crypt(std::string_view text) {
    size_t at = text.find(kMd5Prefix);
    return at != std::string_view::npos && text.size() - at > 12;
}

char SaltChar(long n) {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
    // The absolute value of the remainder: no overflow for the smallest long.
    return kAlphabet[std::labs(n % 64)];
}

std::optional<std::string> CryptSetting(std::string_view saltSource) {
    // A hash locked with "!" before it lends no salt: crypt refuses the lock
    // mark as a setting, and a password set on a locked account gets a
    // fresh salt.
    if (saltSource.starts_with('!')) saltSource = {};
    if (saltSource.empty()) {
        uint8_t random[kFreshSaltChars];
        if (!RandomBytes(random, sizeof random)) return std::nullopt;
        std::string setting(kMd5Prefix);
        for (uint8_t byte : random) setting += SaltChar(byte);
        return setting;
    }
    if (IsMd5Crypt(saltSource)) return std::string(saltSource.substr(0, kSettingSize));
    std::string setting(kMd5Prefix);
    setting.append(saltSource.substr(0, kSettingSize - kMd5Prefix.size()));
    return setting;
}

}  // namespace velq::password
