// The hash computations behind the password operations, without their
// messages: MD4, the LAN Manager and NT hashes, MD5-crypt settings and the
// hex form of the Windows password file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velq::password {

using Hash16 = std::array<uint8_t, 16>;

Hash16 Md4(std::span<const uint8_t> bytes);

// The NT hash: MD4 over UTF-16LE, as Windows clients and Samba compute it,
// of the characters whose UTF-8 form lies in the password's first 128 bytes
// (one cut by that limit is left out whole). A byte that starts no
// well-formed UTF-8 sequence stands for itself, as a Latin-1 character: such
// a password still has a hash, and one typed in Latin-1 gets the hash of the
// text it shows.
Hash16 NtHash(std::string_view plain);

// The DES half of the LAN Manager hash over 14 code page bytes (shorter
// input is padded with zero bytes, longer cut).
Hash16 LmHashOfBytes(std::string_view codePageBytes);

// Upper-cases in Unicode, converts to the configured "codepage" and hashes;
// nothing when the password has no LM hash (too long once upper-cased, no
// usable code page, a character the code page lacks).
std::optional<Hash16> LmHash(const char* plain);

// 32 upper-case hex digits.
std::string Hex(const Hash16& hash);

// True when the text holds "$1$" and the text from there on is longer than
// 12 characters.
bool IsMd5Crypt(std::string_view text);

// The character of the salt alphabet for n.
char SaltChar(long n);

// The crypt setting for a salt source (at most 31 characters); a fresh one
// has 8 salt characters from the kernel's random source, also for a locked
// hash ("!" before it). Nothing when no random bytes could be had.
std::optional<std::string> CryptSetting(std::string_view saltSource);

}  // namespace velq::password
