// The signature formats of update packages: the strict readers of signify's
// key and signature files and of the BSD checksum list, Ed25519 over them,
// and the agreement with signify itself (its keys and signatures read and
// checked by us, ours the same bytes as its).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/checksum_list.hpp"
#include "lib/signify.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace velq;

// A well-formed digest that differs from kHex0, so a test can tell the first entry's digest from
// the others'.
const std::string kHexA(64, 'a');
// The digest that FormatLine writes for "hello\n" in the ChecksumListLine test; Line uses it when
// no digest is given, and the reader test expects it as the first entry of every accepted list.
const std::string kHex0 = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Builds a deterministic key with every seed byte set to seed and every key-number byte set to
// seed + 1, so different seeds give different keys and key numbers, and TestKey(5) is a wrong
// signer for a signature made with TestKey(4).
signify::SecretKey TestKey(uint8_t seed) {
    std::array<uint8_t, signify::kSeedSize> bytes{};
    bytes.fill(seed);
    signify::KeyNumber number{};
    number.fill(static_cast<uint8_t>(seed + 1));
    return signify::SecretKeyFromSeed(bytes, number);
}

// ---------------------------------------------------------------------------
// The checksum list: exactly "SHA256 (NAME) = HEX\n" per line.

struct ListCase {
    const char* name;
    // The whole list handed to ParseList, line feeds included.
    std::string text;
    std::vector<std::string> names = {};  // empty: refused
};

// Builds one line in the only form the reader accepts: one blank after SHA256, one blank on each
// side of "=", and a single LF; most refused cases below break exactly one of these.
std::string Line(std::string_view name, std::string_view hex = kHex0) {
    return "SHA256 (" + std::string(name) + ") = " + std::string(hex) + "\n";
}

// Accepted names are plain names, names with a blank, and update-keys/ followed by a name ending
// in .pub; every other slash, dot name, repeated name or change of spacing must be refused.
const ListCase kListCases[] = {
    {.name = "TwoFiles", .text = Line("VERSION") + Line("zImage", kHexA), .names = {"VERSION", "zImage"}},
    {.name = "NameWithABlank", .text = Line("RedBoot Config"), .names = {"RedBoot Config"}},
    {.name = "KeyFile", .text = Line("update-keys/next.pub"), .names = {"update-keys/next.pub"}},
    {.name = "ParentPath", .text = Line("../../etc/passwd")},
    {.name = "SubFolder", .text = Line("a/b")},
    {.name = "AbsolutePath", .text = Line("/etc/passwd")},
    {.name = "Dot", .text = Line(".")},
    {.name = "DotDot", .text = Line("..")},
    {.name = "KeyNotPub", .text = Line("update-keys/next")},
    {.name = "KeyOnlySuffix", .text = Line("update-keys/.pub")},
    {.name = "KeyOutsideItsFolder", .text = Line("update-keys/../x.pub")},
    {.name = "KeyFolderItself", .text = Line("update-keys/")},
    {.name = "Duplicate", .text = Line("VERSION") + Line("zImage") + Line("VERSION", kHexA)},
    {.name = "TwoBlanksBeforeName", .text = "SHA256  (VERSION) = " + kHex0 + "\n"},
    {.name = "TwoBlanksBeforeHex", .text = "SHA256 (VERSION) =  " + kHex0 + "\n"},
    {.name = "TabForBlank", .text = "SHA256\t(VERSION) = " + kHex0 + "\n"},
    {.name = "TrailingBlank", .text = "SHA256 (VERSION) = " + kHex0 + " \n"},
    {.name = "Crlf", .text = "SHA256 (VERSION) = " + kHex0 + "\r\n"},
    {.name = "UpperCaseHex", .text = Line("VERSION", std::string(64, 'A'))},
    {.name = "ShortHex", .text = Line("VERSION", kHex0.substr(1))},
    {.name = "LongHex", .text = Line("VERSION", kHex0 + "0")},
    {.name = "NotHex", .text = Line("VERSION", "g" + kHex0.substr(1))},
    {.name = "NoLineFeedAtEnd", .text = "SHA256 (VERSION) = " + kHex0},
    {.name = "EmptyLine", .text = Line("VERSION") + "\n" + Line("zImage")},
    {.name = "Empty", .text = ""},
    {.name = "OtherAlgorithm", .text = "SHA512 (VERSION) = " + kHex0 + "\n"},
    {.name = "ParenthesisInName", .text = Line("a)b")},
    {.name = "ControlCharacterInName", .text = Line("a\tb")},
    {.name = "EmptyName", .text = Line("")},
};

class ChecksumListTest : public testing::TestWithParam<ListCase> {};

TEST_P(ChecksumListTest, ReadsOnlyTheStrictForm) {
    const ListCase& c = GetParam();
    std::string error;
    std::optional<std::vector<checksum::Entry>> list = checksum::ParseList(c.text, &error);
    // An empty names list marks a case that must be refused with a message, so no accepted case
    // may have an empty list.
    if (c.names.empty()) {
        EXPECT_FALSE(list) << "accepted";
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_TRUE(list) << error;
    std::vector<std::string> names;
    for (const checksum::Entry& e : *list) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
    // Holds because every accepted case builds its first line with the default digest.
    EXPECT_EQ(checksum::Hex((*list)[0].digest), kHex0);
}

// Each case's name becomes the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Lists, ChecksumListTest, testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChecksumListLine, WritesWhatTheReaderReads) {
    checksum::Sha256Stream sha;
    std::string_view hello = "hello\n";
    // Hashes the bytes of "hello\n" through the streaming interface; Finish yields the digest that
    // FormatLine writes as lowercase hex.
    sha.Update({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
    std::string line = checksum::FormatLine("VERSION", sha.Finish());
    // sha256sum --tag of a file holding "hello\n".
    EXPECT_EQ(line, Line("VERSION"));
}

// ---------------------------------------------------------------------------
// Key and signature files.

struct FileCase {
    const char* name;
    std::string text;
    bool valid;
};

// Wraps any blob as a key file with the comment "k", so a blob's length or algorithm bytes can be
// varied without a real key.
std::string KeyBlobText(std::string_view blob) {
    return std::string(signify::kCommentPrefix) + "k\n" +
           signify::EncodeBase64({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()}) + "\n";
}

std::vector<FileCase> PublicKeyCases() {
    const std::string good = signify::FormatPublicKey(signify::PublicKeyOf(TestKey(1)), "test key");
    // "Ed", eight key-number bytes and 32 key bytes: 42 bytes, the size the reader accepts; the
    // short and long cases give it 41 and 43.
    const std::string blob = "Ed" + std::string(8, '\1') + std::string(32, '\2');
    // One character more than kMaxCommentSize after the prefix.
    std::string longComment = std::string(signify::kCommentPrefix) + std::string(signify::kMaxCommentSize + 1, 'c');
    // BadBase64Character and Base64WithBlank replace the character five places before the final
    // LF, inside the base64 line; EmptyComment keeps the prefix with nothing after it; TooLarge
    // appends kMaxKeyFileSize line feeds, so the text surely passes the size limit.
    return {
        {"Valid", good, true},
        {"ValidFromBlob", KeyBlobText(blob), true},
        {"KeyOneByteShort", KeyBlobText(blob.substr(0, blob.size() - 1)), false},
        {"KeyOneByteLong", KeyBlobText(blob + "x"), false},
        {"OtherAlgorithm", KeyBlobText("Xd" + blob.substr(2)), false},
        {"BadBase64Character", good.substr(0, good.size() - 6) + "*" + good.substr(good.size() - 5), false},
        {"Base64WithBlank", good.substr(0, good.size() - 6) + " " + good.substr(good.size() - 5), false},
        {"NoComment", good.substr(good.find('\n') + 1), false},
        {"EmptyComment", std::string(signify::kCommentPrefix) + good.substr(good.find('\n')), false},
        {"CommentTooLong", longComment + good.substr(good.find('\n')), false},
        {"NoFinalLineFeed", good.substr(0, good.size() - 1), false},
        {"TrailingLine", good + "more\n", false},
        {"Crlf", good.substr(0, good.size() - 1) + "\r\n", false},
        {"Empty", "", false},
        {"TooLarge", good + std::string(signify::kMaxKeyFileSize, '\n'), false},
    };
}

class PublicKeyFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(PublicKeyFileTest, ReadsOnlyAWholeKeyFile) {
    const FileCase& c = GetParam();
    std::string error;
    std::optional<signify::PublicKey> key = signify::ParsePublicKey(c.text, &error);
    // Streams the reader's message, so an unexpected result shows why.
    EXPECT_EQ(key.has_value(), c.valid) << error;
    if (!c.valid) {
        EXPECT_FALSE(error.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, PublicKeyFileTest, testing::ValuesIn(PublicKeyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignedMessage, SplitsSignatureAndMessage) {
    signify::SecretKey key = TestKey(3);
    const std::string message = Line("VERSION");
    // Signs exactly the bytes that are then attached after the signature line.
    std::string text = signify::FormatSignedMessage(signify::Sign(key, message), "verify with k.pub", message);
    std::string error;
    std::optional<signify::SignedMessage> parsed = signify::ParseSignedMessage(text, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->message, message);
    EXPECT_EQ(parsed->signature.keyNumber, key.keyNumber);
    EXPECT_TRUE(signify::Verify(signify::PublicKeyOf(key), parsed->signature, parsed->message));

    // The signature's line, one base64 character changed, or a key's blob
    // in its place.
    std::string flipped = text;
    // The 40th character after the first LF, inside the base64 of the signature line; it becomes B
    // if it was A and A otherwise, so it always changes.
    size_t at = text.find('\n') + 40;
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    parsed = signify::ParseSignedMessage(flipped, &error);
    // A changed character may spoil the algorithm or key-number bytes, so the parse fails, or only
    // the signature bytes, so Verify fails; either outcome passes.
    EXPECT_TRUE(!parsed || !signify::Verify(signify::PublicKeyOf(key), parsed->signature, parsed->message));
    // A public key's blob stands where a signature's should, so the parse must refuse it even with
    // a message after it.
    std::string keyInstead = signify::FormatPublicKey(signify::PublicKeyOf(key), "k") + message;
    EXPECT_FALSE(signify::ParseSignedMessage(keyInstead, &error));
    // Cuts the text 20 characters into the signature line, leaving neither a whole line nor a
    // message.
    EXPECT_FALSE(signify::ParseSignedMessage(text.substr(0, text.find('\n') + 20), &error));
}

TEST(Signature, VerifiesOnlyTheSignedBytesWithTheSignersKey) {
    signify::SecretKey key = TestKey(4);
    const std::string message = Line("VERSION") + Line("zImage", kHexA);
    signify::Signature signature = signify::Sign(key, message);
    EXPECT_TRUE(signify::Verify(signify::PublicKeyOf(key), signature, message));

    std::string changed = message;
    // Flips the low bit of byte 10, the R of VERSION, so the text differs in a single bit.
    changed[10] ^= 1;
    EXPECT_FALSE(signify::Verify(signify::PublicKeyOf(key), signature, changed));
    EXPECT_FALSE(signify::Verify(signify::PublicKeyOf(TestKey(5)), signature, message));
    signify::Signature damaged = signature;
    // Changes only the high bit of the signature's last byte.
    damaged.bytes[63] ^= 0x80;
    EXPECT_FALSE(signify::Verify(signify::PublicKeyOf(key), damaged, message));
}

TEST(SecretKeyFile, ReadsBackWhatItWritesAndRefusesDamage) {
    signify::SecretKey key = TestKey(6);
    std::string text = signify::FormatSecretKey(key, "test secret key");
    std::string error;
    std::optional<signify::SecretKey> read = signify::ParseSecretKey(text, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->seed, key.seed);
    EXPECT_EQ(read->publicKey, key.publicKey);
    EXPECT_EQ(read->keyNumber, key.keyNumber);

    // A changed seed no longer matches the key's checksum; a key with
    // rounds needs a passphrase.
    std::optional<std::vector<uint8_t>> blob =
        signify::DecodeBase64(text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2));
    ASSERT_TRUE(blob);
    (*blob)[blob->size() - 40] ^= 1;  // inside the seed
    // Re-encodes the changed blob under a new comment, so only the blob decides the outcome.
    EXPECT_FALSE(signify::ParseSecretKey("untrusted comment: x\n" + signify::EncodeBase64(*blob) + "\n", &error));
    (*blob)[blob->size() - 40] ^= 1;
    (*blob)[7] = 16;  // rounds: a passphrase
    // The seed flip was undone first, so this refusal comes from the rounds field alone.
    EXPECT_FALSE(signify::ParseSecretKey("untrusted comment: x\n" + signify::EncodeBase64(*blob) + "\n", &error));
}

struct Base64Case {
    const char* name;
    const char* text;
    bool valid;
};

// Only standard-alphabet base64 with a length that is a multiple of four, padding only at the end,
// no line feed, and zero unused bits in the last character is accepted; QR== differs from QQ==
// only in those unused bits.
const Base64Case kBase64Cases[] = {
    {"NoPad", "QUJD", true},
    {"OnePad", "QUI=", true},
    {"TwoPads", "QQ==", true},
    {"Empty", "", true},
    {"StrayBits", "QR==", false},
    {"MissingPad", "QQ=", false},
    {"PadInside", "QQ==QUJD", false},
    {"ThreePads", "Q===", false},
    {"UrlAlphabet", "-_-_", false},
    {"LineFeed", "QUJD\n", false},
    {"NotAMultipleOfFour", "QUJDQ", false},
};

class Base64Test : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, DecodesOnlyTheOneSpelling) {
    // Only whether a value is returned is checked; the decoded bytes are not compared.
    EXPECT_EQ(signify::DecodeBase64(GetParam().text).has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Texts, Base64Test, testing::ValuesIn(kBase64Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// signify itself: its files read by us, and our signature its signature.

TEST(SignifyAgreement, ItsKeysAndSignaturesAreOursAndOursAreItsBytes) {
    test::TempDir dir;
    test::ProcessRequest request;
    // Runs the host's signify-openbsd in the temporary folder, so the file names below are
    // relative to it.
    request.program = test::HostProgram("signify-openbsd");
    request.cwd = dir.Path();
    // -G makes a key pair with no passphrase (-n), writing k.pub and k.sec with the comment
    // "test".
    request.argv = {"signify-openbsd", "-G", "-n", "-p", "k.pub", "-s", "k.sec", "-c", "test"};
    test::ProcessResult made = test::RunProcess(request);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string message = Line("VERSION") + Line("update-keys/k.pub", kHexA);
    test::WriteFile(dir.File("SHA256"), message);
    // -S -e signs SHA256 and writes the signature with the message embedded after it into
    // SHA256.sig, the form ParseSignedMessage reads.
    request.argv = {"signify-openbsd", "-S", "-e", "-s", "k.sec", "-m", "SHA256", "-x", "SHA256.sig"};
    made = test::RunProcess(request);
    ASSERT_EQ(made.status, 0) << made.output;

    std::string error;
    std::optional<signify::PublicKey> key = signify::ParsePublicKey(test::ReadFile(dir.File("k.pub")), &error);
    ASSERT_TRUE(key) << error;
    std::optional<signify::SecretKey> secret = signify::ParseSecretKey(test::ReadFile(dir.File("k.sec")), &error);
    ASSERT_TRUE(secret) << error;
    std::string signatureText = test::ReadFile(dir.File("SHA256.sig"));
    std::optional<signify::SignedMessage> signed_ = signify::ParseSignedMessage(signatureText, &error);
    ASSERT_TRUE(signed_) << error;

    EXPECT_EQ(signed_->message, message);
    EXPECT_EQ(signed_->signature.keyNumber, key->keyNumber);
    EXPECT_TRUE(signify::Verify(*key, signed_->signature, signed_->message));
    // The public key derived from signify's secret seed must equal the one signify wrote.
    EXPECT_EQ(signify::PublicKeyOf(*secret).key, key->key);
    // Ed25519 is deterministic: the same key and message, the same bytes.
    EXPECT_EQ(signify::Sign(*secret, message).bytes, signed_->signature.bytes);
    // The comment must be the one signify wrote for this signature, so our whole file compares
    // byte for byte with its file.
    EXPECT_EQ(signify::FormatSignedMessage(signify::Sign(*secret, message), "verify with k.pub", message),
              signatureText);
}

}  // namespace
