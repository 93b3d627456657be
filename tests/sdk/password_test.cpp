// Password hashes: known answers of MD4, the NT and LM hashes and MD5-crypt,
// the code page and length rules of the LM hash, salts and argument errors.
#include <crypt.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sdk/password_hash.hpp"
#include "tests/support/password_root.hpp"
#include "velq/errors.h"
#include "velq/password.h"

namespace {

using velq::password::Hex;
using velq::test::PasswordRoot;

// Hashes the string's exact bytes, taking the length from size() and not from a terminator, so
// inputs with embedded zero bytes are hashed whole. The UTF-16LE expectations in NtCase depend on
// this.
std::string Md4Hex(const std::string& text) {
    return Hex(velq::password::Md4(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

// The buffer is pre-filled with '@' so the encoder's terminator decides the length. If the encoder
// writes no NUL, strnlen stops at 33 and the '@' bytes show up in the compared string. A failed
// call is only recorded by EXPECT, and the text is still returned, so NoLmHash can compare it with
// SZ_SMBPASSWD_NO_LM.
std::string LmHex(const char* plain) {
    char hex[33];
    std::memset(hex, '@', sizeof hex);
    EXPECT_EQ(SDKILMPwdEncrypt(plain, hex), 0);
    return std::string(hex, strnlen(hex, sizeof hex));
}

// Works like LmHex, for the NT encoder: the '@' fill and the 33-byte strnlen bound make a missing
// terminator visible in the result.
std::string NtHex(const char* plain) {
    char hex[33];
    std::memset(hex, '@', sizeof hex);
    EXPECT_EQ(SDKINTPwdEncrypt(plain, hex), 0);
    return std::string(hex, strnlen(hex, sizeof hex));
}

// PrintTo makes gtest print only the case name for a parameter, instead of dumping the struct's
// bytes.
struct Md4Case {
    const char* name;
    const char* text;
    const char* digest;
    friend void PrintTo(const Md4Case& c, std::ostream* os) { *os << c.name; }
};

class Md4KnownAnswer : public ::testing::TestWithParam<Md4Case> {};

// The expected digests are uppercase hex, so this also requires Hex to produce uppercase digits.
TEST_P(Md4KnownAnswer, MatchesTheStandardSuite) { EXPECT_EQ(Md4Hex(GetParam().text), GetParam().digest); }

// The lambda names each instance after the case's name field, so names must stay unique and made
// of letters and digits for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Suite, Md4KnownAnswer,
                         ::testing::ValuesIn(std::vector<Md4Case>{
                             {"Empty", "", "31D6CFE0D16AE931B73C59D7E0C089C0"},
                             {"A", "a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
                             {"Abc", "abc", "A448017AAF21D8525FC10AE87AA6729D"},
                             {"MessageDigest", "message digest", "D9130A8164549FE818874806E1C7014B"},
                             {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
                             {"AlphaNumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                              "043F8582F241DB351CE627E153E7F0E4"},
                             {"EightyDigits",
                              "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                              "E33B4DDC9C38F2199C3E7B164FCC0536"},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// gtest builds a new fixture for each test, so root_ is fresh every time. A SetCodepage call or a
// removed config file in one test does not carry over to the next.
class PasswordTest : public ::testing::Test {
protected:
    PasswordRoot root_;
};

struct HashCase {
    const char* name;
    const char* plain;
    const char* lm;
    const char* nt;
    friend void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }
};

class WindowsHashKnownAnswer : public PasswordTest, public ::testing::WithParamInterface<HashCase> {};

// The string encoders and the byte functions are checked against the same digests. Each byte
// buffer is one byte longer than the 16 passed, with a 0xA5 sentinel at index 16, so any write
// past the 16-byte limit shows up.
TEST_P(WindowsHashKnownAnswer, HexAndBytesAgree) {
    const HashCase& c = GetParam();
    EXPECT_EQ(LmHex(c.plain), c.lm);
    EXPECT_EQ(NtHex(c.plain), c.nt);
    unsigned char lm[17] = {};
    unsigned char nt[17] = {};
    lm[16] = nt[16] = 0xA5;
    // ASSERT stops the test here, so the byte comparisons below never run on a failed call.
    ASSERT_EQ(VELQPwdLMHash(c.plain, lm, 16), 0);
    ASSERT_EQ(VELQPwdNTHash(c.plain, nt, 16), 0);
    velq::password::Hash16 lmBytes;
    velq::password::Hash16 ntBytes;
    // Copying into Hash16 lets the same Hex formatter turn the raw bytes into text that can be
    // compared with the hex expectations.
    std::memcpy(lmBytes.data(), lm, 16);
    std::memcpy(ntBytes.data(), nt, 16);
    EXPECT_EQ(Hex(lmBytes), c.lm);
    EXPECT_EQ(Hex(ntBytes), c.nt);
    EXPECT_EQ(lm[16], 0xA5) << "16 bytes only";
    EXPECT_EQ(nt[16], 0xA5) << "16 bytes only";
}

INSTANTIATE_TEST_SUITE_P(Published, WindowsHashKnownAnswer,
                         ::testing::ValuesIn(std::vector<HashCase>{
                             // The LM half of a short password comes from the all-zero DES key.
                             {"Password", "password", "E5991052A854EFB93B16FA52F622F879",
                              "8846F7EAEE8FB117AD06BDD830B7586C"},
                             {"Empty", "", "AA460E2ED3E1B9D5AA460E2ED3E1B9D5", "31D6CFE0D16AE931B73C59D7E0C089C0"},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// Case is folded and only the first 14 bytes count: "abcdefghijklmnXYZ" loses "XYZ" and
// upper-cases to "ABCDEFGHIJKLMN".
TEST_F(PasswordTest, LmHashIgnoresCaseAndEverythingAfterFourteenBytes) {
    EXPECT_EQ(LmHex("PassWord"), LmHex("password"));
    EXPECT_EQ(LmHex("abcdefghijklmnXYZ"), LmHex("ABCDEFGHIJKLMN"));
    EXPECT_NE(LmHex("abcdefghijklm"), LmHex("abcdefghijklmn")) << "the 14th byte counts";
    // Up to 7 bytes the second half comes from the all-zero key.
    EXPECT_EQ(LmHex("secret7").substr(16), "AA460E2ED3E1B9D5");
    // The second half: bytes 8 to 14 alone make it.
    EXPECT_EQ(LmHex("abcdefghijklmn").substr(16), LmHex("xxxxxxxhijklmn").substr(16));
    // The first 7 bytes differ while bytes 8 to 14 match. The first 16 hex characters change and
    // the last 16 do not, which shows each half depends only on its own 7 bytes.
    EXPECT_NE(LmHex("abcdefghijklmn").substr(0, 16), LmHex("xxxxxxxhijklmn").substr(0, 16));
}

// Before any SetCodepage call, the expectation uses the code page 437 byte, so that is what the
// fixture's starting setting must give.
TEST_F(PasswordTest, LmHashUsesTheConfiguredCodePage) {
    // u with diaeresis, upper-cased in Unicode: 0x9A in code page 437,
    // 0xDC in code page 1252.
    EXPECT_EQ(LmHex("f\xc3\xbcr"), Hex(velq::password::LmHashOfBytes("F\x9A"
                                                                     "R")));
    // SetCodepage changes the setting that later hash calls in this test read, so the same UTF-8
    // input gives different bytes.
    root_.SetCodepage("1252");
    EXPECT_EQ(LmHex("f\xc3\xbcr"), Hex(velq::password::LmHashOfBytes("F\xDC"
                                                                     "R")));
    // With "8", the upper-cased text stays UTF-8, so U+00DC is hashed as its two bytes C3 9C.
    root_.SetCodepage("8");
    EXPECT_EQ(LmHex("f\xc3\xbcr"), Hex(velq::password::LmHashOfBytes("F\xC3\x9CR")));
}

// The NT hash over UTF-16LE units, given here byte by byte.
struct NtCase {
    // The fields are std::string and not const char*, so the zero bytes of the UTF-16LE
    // expectations are kept.
    const char* name;
    std::string plain;
    std::string utf16le;
    friend void PrintTo(const NtCase& c, std::ostream* os) { *os << c.name; }
};

class NtHashUnits : public PasswordTest, public ::testing::WithParamInterface<NtCase> {};

// The NT hash must equal MD4 over exactly the listed UTF-16LE bytes. Md4Hex hashes them with their
// zero bytes included.
TEST_P(NtHashUnits, IsMd4OverTheseUnits) { EXPECT_EQ(NtHex(GetParam().plain.c_str()), Md4Hex(GetParam().utf16le)); }

// Holds 127 one-byte characters, which leaves one byte before the 128-byte limit for the boundary
// cases.
const std::string k127(127, 'q');
// Each unit is built with the (text, 2) constructor, because a plain "q\0" literal would end at
// its NUL. The result is 127 units, 254 bytes.
const std::string k127Units = [] {
    std::string units;
    for (int i = 0; i < 127; ++i) units += std::string("q\0", 2);
    return units;
}();

// Surrogate pair trace: F0 9F 98 80 is U+1F600, which becomes D83D DE00, stored little-endian as
// 3D D8 00 DE. At the limit, 128 q's followed by "tail" give 128 units. With 127 q's, the two-byte
// character would occupy bytes 128 and 129, so it is dropped whole. With 126 q's, it ends exactly
// at byte 128 and is kept.
INSTANTIATE_TEST_SUITE_P(
    Passwords, NtHashUnits,
    ::testing::ValuesIn(std::vector<NtCase>{
        {"Ascii", "pass", std::string("p\0a\0s\0s\0", 8)},
        {"TwoByteCharacter", "\xc3\xa9", std::string("\xe9\0", 2)},
        {"Umlauts", "p\xc3\xa4ssw\xc3\xb6rd", std::string("p\0\xe4\0s\0s\0w\0\xf6\0r\0d\0", 16)},
        {"ThreeByteCharacters", "\xe6\x97\xa5\xe6\x9c\xac", "\xe5\x65\x2c\x67"},
        {"OutsideTheBasicPlaneIsASurrogatePair", "\xf0\x9f\x98\x80", std::string("\x3d\xd8\0\xde", 4)},
        {"LastCharacters", "\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xff\xff\xff\xdb\xff\xdf"},
        // Bytes that start no well-formed sequence count as Latin-1.
        {"InvalidByteIsLatin1", "pass\xffword", std::string("p\0a\0s\0s\0\xff\0w\0o\0r\0d\0", 18)},
        {"Latin1Text", "p\xe4ssw\xf6rd", std::string("p\0\xe4\0s\0s\0w\0\xf6\0r\0d\0", 16)},
        {"Overlong", "\xc0\xaf", std::string("\xc0\0\xaf\0", 4)},
        {"EncodedSurrogate", "\xed\xa0\x80", std::string("\xed\0\xa0\0\x80\0", 6)},
        {"BeyondU10FFFF", "\xf4\x90\x80\x80", std::string("\xf4\0\x90\0\x80\0\x80\0", 8)},
        {"CutSequence", "\xe6\x97x", std::string("\xe6\0\x97\0x\0", 6)},
        // The first 128 bytes count, and a character is never cut.
        {"StopsAt128Bytes", std::string(128, 'q') + "tail", k127Units + std::string("q\0", 2)},
        {"CharacterAcrossByte128IsLeftOut", k127 + "\xc3\xa9", k127Units},
        {"CharacterEndingAtByte128Counts", k127.substr(1) + "\xc3\xa9", k127Units.substr(2) + std::string("\xe9\0", 2)},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// codepage set to nullptr makes the test remove the config file instead of writing a setting.
struct NoLmCase {
    const char* name;
    std::string plain;
    const char* codepage;  // nullptr: no setting
    friend void PrintTo(const NoLmCase& c, std::ostream* os) { *os << c.name; }
};

class NoLmHash : public PasswordTest, public ::testing::WithParamInterface<NoLmCase> {};

// In every case the byte function returns -1, while the string encoder still returns 0 and writes
// the SZ_SMBPASSWD_NO_LM marker. The NT hash is made regardless.
TEST_P(NoLmHash, FailsAndTheFieldDisablesLmLogins) {
    const NoLmCase& c = GetParam();
    if (c.codepage == nullptr) {
        // Deletes the config file under the root so that no code page setting can be found. The
        // result of std::remove is not checked.
        std::remove(root_.Dir().File("etc/velqinfo.conf").c_str());
    } else {
        root_.SetCodepage(c.codepage);
    }
    unsigned char hash[16];
    EXPECT_EQ(VELQPwdLMHash(c.plain.c_str(), hash, sizeof hash), -1);
    EXPECT_EQ(LmHex(c.plain.c_str()), SZ_SMBPASSWD_NO_LM);
    EXPECT_EQ(NtHex(c.plain.c_str()).size(), 32u) << "the NT hash is still made";
}

// Length trace: 128 'a' upper-case to 128 bytes, and the NUL makes 129. Sharp s is two bytes in
// UTF-8 and upper-cases to two one-byte letters, so 64 of them also reach 128. Invalid UTF-8 fails
// here, even though the NT hash reads it as Latin-1 (see InvalidByteIsLatin1).
INSTANTIATE_TEST_SUITE_P(Cases, NoLmHash,
                         ::testing::ValuesIn(std::vector<NoLmCase>{
                             // The upper-cased text needs 128 bytes and a NUL: one too many.
                             {"UpperCasedTooLong", std::string(128, 'a'), "437"},
                             // Sharp s upper-cases to SS: 64 of them need 128 bytes once upper-cased.
                             {"GrowsWhenUpperCased",
                              [] {
                                  // The string is 64 two-byte sequences, 128 bytes before
                                  // upper-casing.
                                  std::string s;
                                  for (int i = 0; i < 64; ++i) s += "\xc3\x9f";
                                  return s;
                              }(),
                              "437"},
                             {"NoCodepageSetting", "password", nullptr},
                             {"UnknownCodepage", "password", "12345"},
                             {"InvalidUtf8", "pass\xffword", "437"},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// 127 bytes plus the NUL fits where 128 did not. Only the first 14 count, so the hash equals that
// of 14 'a'.
TEST_F(PasswordTest, LongestPasswordWithAnLmHash) {
    unsigned char hash[16];
    EXPECT_EQ(VELQPwdLMHash(std::string(127, 'a').c_str(), hash, sizeof hash), 0);
    EXPECT_EQ(LmHex(std::string(127, 'a').c_str()), LmHex("aaaaaaaaaaaaaa"));
}

// Each row pairs one bad argument with the error code it must set. A size of 15, one below 16,
// gives ERR_BUF_TOO_SMALL, while a null pointer gives ERR_BAD_PARAMETERS.
TEST_F(PasswordTest, HashArgumentErrors) {
    unsigned char hash[16];
    struct Call {
        const char* name;
        int (*hash)(const char*, unsigned char*, int);
        const char* plain;
        unsigned char* out;
        int size;
        unsigned int error;
    };
    for (const Call& c : std::vector<Call>{
             {"LmShortBuffer", VELQPwdLMHash, "x", hash, 15, ERR_BUF_TOO_SMALL},
             {"LmNoPassword", VELQPwdLMHash, nullptr, hash, 16, ERR_BAD_PARAMETERS},
             {"LmNoOutput", VELQPwdLMHash, "x", nullptr, 16, ERR_BAD_PARAMETERS},
             {"NtShortBuffer", VELQPwdNTHash, "x", hash, 15, ERR_BUF_TOO_SMALL},
             {"NtNoPassword", VELQPwdNTHash, nullptr, hash, 16, ERR_BAD_PARAMETERS},
             {"NtNoOutput", VELQPwdNTHash, "x", nullptr, 16, ERR_BAD_PARAMETERS},
         }) {
        // Resetting the error to 0 means the check below sees a code set by this call and not one
        // left over from a previous row.
        VLIBErrSet(0);
        EXPECT_EQ(c.hash(c.plain, c.out, c.size), -1) << c.name;
        EXPECT_EQ(VLIBErrGet(), c.error) << c.name;
    }
}

// out starts as "untouched", so the check can prove the failed LM call wrote nothing. The log
// match ends at "[szLMPasswd] == [" because the pointer printed after it is not fixed by the test.
TEST_F(PasswordTest, EncoderArgumentErrorsAreLogged) {
    char out[33] = "untouched";
    VLIBErrSet(0);
    EXPECT_EQ(SDKILMPwdEncrypt(nullptr, out), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    // This call passes a null NT output buffer. Only its return value and its log line are
    // checked, not its error code.
    EXPECT_EQ(SDKINTPwdEncrypt("x", nullptr), -1);
    EXPECT_STREQ(out, "untouched");
    std::string log = root_.Messages();
    EXPECT_NE(log.find("velquser: SDKIAPPLEPwdEncrypt(): Bad arguments: [szPlain] == [(nil)], [szLMPasswd] == ["),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[szNTPasswd] == [(nil)]"), std::string::npos) << log;
}

struct Md5Case {
    const char* name;
    const char* text;
    int result;
    friend void PrintTo(const Md5Case& c, std::ostream* os) { *os << c.name; }
};

class IsMd5 : public PasswordTest, public ::testing::WithParamInterface<Md5Case> {};

// IsPasswdMD5Encrypt returns 1 when it accepts the text and 0 otherwise. The cases pin down the
// exact boundary.
TEST_P(IsMd5, RecognisesTheHash) { EXPECT_EQ(IsPasswdMD5Encrypt(GetParam().text), GetParam().result); }

// "$1$" followed by nine characters gives 0, and followed by ten gives 1. The prefix is also
// accepted after other text ("x$1$..."), while DES and "$6$" hashes are rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsMd5,
    ::testing::ValuesIn(std::vector<Md5Case>{
        {"EightCharacterSalt", "$1$abcdefgh$gyPqltr49ET96qfEMI36o/", 1},
        {"PrefixAndNine", "$1$abcdefghi", 0},
        {"PrefixAndTen", "$1$abcdefghij", 1},
        {"DesHash", "abJnggxhB/yWI", 0},
        {"Sha512Hash", "$6$salt$IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.",
         0},
        {"PrefixInside", "x$1$abcdefghij", 1},
        {"Empty", "", 0},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The two separate searches leave whatever is logged between the function name and "): bad
// parameter" unfixed.
TEST_F(PasswordTest, IsMd5WithoutTextLogs) {
    EXPECT_EQ(IsPasswdMD5Encrypt(nullptr), 0);
    EXPECT_NE(root_.Messages().find("sdk/velquser IsPasswdMD5Encrypt("), std::string::npos) << root_.Messages();
    EXPECT_NE(root_.Messages().find("): bad parameter"), std::string::npos) << root_.Messages();
}

TEST_F(PasswordTest, CryptKnownAnswerAndSaltReuse) {
    const std::string dragon = "$1$abcdefgh$gyPqltr49ET96qfEMI36o/";
    // ASSERT comes first because building a std::string from a null pointer is undefined
    // behaviour.
    ASSERT_NE(SDKIPasswdCrypt("dragon", "abcdefgh"), nullptr);
    EXPECT_EQ(std::string(SDKIPasswdCrypt("dragon", "abcdefgh")), dragon);
    // A stored hash as salt source: the matching password gives it back.
    EXPECT_EQ(std::string(SDKIPasswdCrypt("dragon", dragon.c_str())), dragon);
    // Reusing the stored hash's salt with a different password keeps "$1$abcdefgh$" but changes
    // the digest.
    const std::string other = SDKIPasswdCrypt("dragon2", dragon.c_str());
    EXPECT_EQ(other.substr(0, 12), "$1$abcdefgh$");
    EXPECT_NE(other, dragon);
    // crypt reads at most 8 salt characters, up to a '$'.
    EXPECT_EQ(std::string(SDKIPasswdCrypt("dragon", "abcdefghijkl")), dragon);
    // The salt stops at '$', so "abc" becomes the whole salt.
    EXPECT_EQ(std::string(SDKIPasswdCrypt("dragon", "abc$defgh")).substr(0, 7), "$1$abc$");
}

// A hash locked with "!" lends no salt: crypt would refuse the setting, and
// a password could never be set on the account.
TEST_F(PasswordTest, LockedHashGetsAFreshSalt) {
    // A locked hash, starting with "!", gives no salt, so a fresh one is drawn. That is why the
    // prefix must differ from "$1$abcdefgh$".
    const char* made = SDKIPasswdCrypt("dragon", "!$1$abcdefgh$gyPqltr49ET96qfEMI36o/");
    ASSERT_NE(made, nullptr);
    const std::string hash = made;
    // 34 characters is "$1$" (3), an 8-character salt, a '$' (1) and a 22-character digest.
    ASSERT_EQ(hash.size(), 34u) << hash;
    EXPECT_EQ(hash.substr(0, 3), "$1$");
    EXPECT_NE(hash.substr(0, 12), "$1$abcdefgh$");
    // The system crypt, given the produced hash as its setting, reproduces it, so the hash
    // verifies "dragon".
    EXPECT_EQ(std::string(crypt("dragon", hash.c_str())), hash);
}

TEST_F(PasswordTest, FreshSaltsAreRandomAndUsable) {
    std::set<std::string> salts;
    for (int i = 0; i < 8; ++i) {
        // An empty salt source asks for a freshly drawn salt.
        const char* made = SDKIPasswdCrypt("secret", "");
        ASSERT_NE(made, nullptr);
        const std::string hash = made;
        ASSERT_EQ(hash.size(), 34u) << hash;
        ASSERT_EQ(hash.substr(0, 3), "$1$");
        ASSERT_EQ(hash[11], '$');
        const std::string salt = hash.substr(3, 8);
        // The salt may use only the 64 characters that SaltChar produces.
        EXPECT_EQ(salt.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./"),
                  std::string::npos)
            << salt;
        salts.insert(salt);
        EXPECT_EQ(std::string(crypt("secret", hash.c_str())), hash) << "the hash checks its password";
        EXPECT_EQ(IsPasswdMD5Encrypt(hash.c_str()), 1);
    }
    // Two equal salts out of eight draws of 48 random bits would be a fault.
    EXPECT_EQ(salts.size(), 8u);
}

// A null password returns nullptr and sets ERR_BAD_PARAMETERS. A null salt source also returns
// nullptr, though its error code is not checked.
TEST_F(PasswordTest, CryptRefusals) {
    VLIBErrSet(0);
    EXPECT_EQ(SDKIPasswdCrypt(nullptr, ""), nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(SDKIPasswdCrypt("x", nullptr), nullptr);
    // A stored hash that is not a crypt setting at all is not passed on as
    // a hash of the password.
    EXPECT_EQ(SDKIPasswdCrypt("x", "junk$1$abcdefghij"), nullptr);
}

TEST(SaltAlphabet, MapsTheAbsoluteValueModulo64) {
    const std::vector<std::pair<long, char>> cases = {
        {0, '0'},  {9, '9'},  {10, 'A'},  {35, 'Z'}, {36, 'a'},  {61, 'z'},       {62, '.'},
        {63, '/'}, {64, '0'}, {127, '/'}, {-1, '1'}, {-63, '/'}, {LONG_MIN, '0'}, {LONG_MAX, '/'},
    };
    // Traces: -1 gives 1, which maps to '1'. 127 mod 64 is 63, which maps to '/'. LONG_MIN is
    // expected to give '0' and LONG_MAX (2^63-1, whose remainder mod 64 is 63) to give '/'.
    for (auto [n, expected] : cases) EXPECT_EQ(velq::password::SaltChar(n), expected) << n;
}

}  // namespace
