// We sign, signify verifies: the key pairs velq-sim makes and the packages
// it signs are checked by Debian's signify-openbsd, an independent client
// of the same formats; and a package changed after signing is refused by it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim/package_signing.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Contains;
using velq::test::Exists;
using velq::test::ProcessResult;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;

constexpr char kSignify[] = "/usr/bin/signify-openbsd";
constexpr char kPackage[] = "/volume1/upd@te";

ProcessResult Signify(const std::vector<std::string>& args, const std::string& cwd = "") {
    velq::test::ProcessRequest request;
    request.program = kSignify;
    request.argv = {"signify-openbsd"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.cwd = cwd;
    return velq::test::RunProcess(request);
}

// velq-sim with these arguments and no ROOT of an appliance (keygen).
ProcessResult VelqSim(const std::vector<std::string>& args) {
    velq::test::ProcessRequest request;
    request.program = velq::test::SimProgram();
    request.argv = {"velq-sim"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    return velq::test::RunProcess(request);
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void FlipByte(const std::string& path, long offset) {
    std::string bytes = ReadFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    size_t at = offset >= 0 ? static_cast<size_t>(offset) : bytes.size() - static_cast<size_t>(-offset);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    WriteFile(path, bytes);
}

class SigningTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(kSignify, X_OK), 0) << kSignify << " is missing: scripts/bootstrap.sh installs it";
        ProcessResult made = VelqSim({"keygen", keys.File("maker")});
        ASSERT_EQ(made.status, 0) << made.output;
    }
    // signify -C in the package folder, as a maker checks a package.
    ProcessResult Check(const std::string& publicKey) const {
        return Signify({"-C", "-p", publicKey, "-x", "SHA256.sig"}, box.Path(kPackage));
    }
    std::string Pub() const { return keys.File("maker.pub"); }
    std::string Sec() const { return keys.File("maker.sec"); }

    TempDir keys;
    Appliance box;
};

// signify takes our secret key to sign (-S; kdfrounds 0, so no passphrase
// is asked) and our public key to verify (-V), and refuses the signature
// once the message changes.
TEST_F(SigningTest, SignifyTakesOurKeyPair) {
    EXPECT_EQ(Mode(Sec()), 0600u);
    EXPECT_EQ(Mode(Pub()), 0644u);
    EXPECT_TRUE(ReadFile(Sec()).starts_with("untrusted comment: maker secret key\n"));
    std::string message = keys.File("message");
    WriteFile(message, "a message\n");
    ProcessResult sign = Signify({"-S", "-s", Sec(), "-m", message, "-x", message + ".sig"});
    ASSERT_EQ(sign.status, 0) << sign.output;
    ProcessResult verify = Signify({"-V", "-p", Pub(), "-m", message, "-x", message + ".sig"});
    EXPECT_EQ(verify.status, 0) << verify.output;
    WriteFile(message, "a message!\n");
    EXPECT_NE(Signify({"-V", "-p", Pub(), "-m", message, "-x", message + ".sig"}).status, 0);
}

// A key is never replaced: a second keygen with the same prefix fails and
// leaves both files as they were.
TEST_F(SigningTest, KeygenNeverReplacesAKey) {
    std::string secret = ReadFile(Sec()), pub = ReadFile(Pub());
    ProcessResult again = VelqSim({"keygen", keys.File("maker")});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Contains(again.output, "is there already")) << again.output;
    EXPECT_EQ(ReadFile(Sec()), secret);
    EXPECT_EQ(ReadFile(Pub()), pub);
    ProcessResult bare = VelqSim({"keygen"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(Contains(bare.output, "keygen: PREFIX is missing")) << bare.output;
}

// The signed package verifies with signify -C, whose list names every file
// of the package and nothing else.
TEST_F(SigningTest, SignifyVerifiesASignedPackage) {
    box.MakePackage({"--hda1", "--sign", Sec()});
    std::string sig = ReadFile(box.Path(std::string(kPackage) + "/SHA256.sig"));
    EXPECT_TRUE(sig.starts_with("untrusted comment: verify with maker.pub\n")) << sig;
    ProcessResult check = Check(Pub());
    ASSERT_EQ(check.status, 0) << check.output;
    for (const char* file :
         {"VERSION", "RedBoot.msys", "zImage", "rd.bin", "AllLib.tgz", "vendor", "velqcfg", "updater", "hda1.tgz"}) {
        EXPECT_TRUE(Contains(check.output, std::string(file) + ": OK")) << file << "\n" << check.output;
    }
    // "Signature Verified", then one line per listed file.
    EXPECT_EQ(std::count(check.output.begin(), check.output.end(), '\n'), 1 + 9) << check.output;
}

// A key pair of signify's own (-G -n) signs through velq-sim as well.
TEST_F(SigningTest, SignsWithSignifysOwnKey) {
    ProcessResult made = Signify({"-G", "-n", "-p", keys.File("other.pub"), "-s", keys.File("other.sec")});
    ASSERT_EQ(made.status, 0) << made.output;
    box.MakePackage({"--sign", keys.File("other.sec")});
    ProcessResult check = Check(keys.File("other.pub"));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(Check(Pub()).status, 0) << "another key verifies nothing";
}

// The keys a package carries are files of the package: listed, signed, and
// byte for byte those given.
TEST_F(SigningTest, CarriedKeysAreSigned) {
    std::string next = keys.File("next");
    ASSERT_EQ(::mkdir(next.c_str(), 0755), 0);
    ASSERT_EQ(VelqSim({"keygen", next + "/rotated"}).status, 0);
    ASSERT_EQ(::unlink((next + "/rotated.sec").c_str()), 0);
    WriteFile(next + "/maker.pub", ReadFile(Pub()));
    box.MakePackage({"--update-keys", next, "--sign", Sec()});
    std::string folder = box.Path(kPackage);
    EXPECT_EQ(ReadFile(folder + "/update-keys/rotated.pub"), ReadFile(next + "/rotated.pub"));
    EXPECT_EQ(ReadFile(folder + "/update-keys/maker.pub"), ReadFile(Pub()));
    ProcessResult check = Check(Pub());
    ASSERT_EQ(check.status, 0) << check.output;
    EXPECT_TRUE(Contains(check.output, "update-keys/rotated.pub: OK")) << check.output;
    EXPECT_TRUE(Contains(check.output, "update-keys/maker.pub: OK")) << check.output;

    // A package built again without keys or signature keeps neither.
    box.MakePackage({});
    EXPECT_FALSE(Exists(folder + "/SHA256.sig"));
    EXPECT_FALSE(Exists(folder + "/update-keys"));
}

// What changes after signing is refused by signify; the signature must
// cover each kind of file, so a change anywhere shows.
struct TamperCase {
    const char* name;
    std::function<void(const std::string& folder)> change;
    const char* signifySays;  // in its output
};

void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

class TamperTest : public SigningTest, public testing::WithParamInterface<TamperCase> {};

TEST_P(TamperTest, SignifyRefuses) {
    std::string next = keys.File("next");
    ASSERT_EQ(::mkdir(next.c_str(), 0755), 0);
    WriteFile(next + "/maker.pub", ReadFile(Pub()));
    box.MakePackage({"--update-keys", next, "--sign", Sec()});
    ASSERT_EQ(Check(Pub()).status, 0);
    GetParam().change(box.Path(kPackage));
    ProcessResult check = Check(Pub());
    EXPECT_NE(check.status, 0) << check.output;
    EXPECT_TRUE(Contains(check.output, GetParam().signifySays)) << check.output;
}

const TamperCase kTamperCases[] = {
    {"VersionByte", [](const std::string& f) { FlipByte(f + "/VERSION", 3); }, "VERSION: FAIL"},
    {"ImageFirstByte", [](const std::string& f) { FlipByte(f + "/zImage", 0); }, "zImage: FAIL"},
    {"ImageLastByte", [](const std::string& f) { FlipByte(f + "/rd.bin", -1); }, "rd.bin: FAIL"},
    {"UpdaterByte", [](const std::string& f) { FlipByte(f + "/updater", 4096); }, "updater: FAIL"},
    {"CarriedKeyByte", [](const std::string& f) { FlipByte(f + "/update-keys/maker.pub", -5); },
     "update-keys/maker.pub: FAIL"},
    // In the embedded list: the message no longer matches the signature.
    {"ListLine", [](const std::string& f) { FlipByte(f + "/SHA256.sig", -3); }, "signature verification failed"},
    {"SignatureByte",
     [](const std::string& f) {
         std::string sig = ReadFile(f + "/SHA256.sig");
         size_t line = sig.find('\n') + 1;
         sig[line + 20] = sig[line + 20] == 'A' ? 'B' : 'A';
         WriteFile(f + "/SHA256.sig", sig);
     },
     "signature verification failed"},
    {"ListedFileRemoved", [](const std::string& f) { ASSERT_EQ(::unlink((f + "/velqcfg").c_str()), 0); }, "velqcfg"},
};
INSTANTIATE_TEST_SUITE_P(Sim, TamperTest, testing::ValuesIn(kTamperCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The package command refuses what it cannot sign or carry, before it
// writes a file.
struct RefusalCase {
    const char* name;
    std::function<std::vector<std::string>(const std::string& keys)> options;
    const char* says;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PackageRefusalTest : public SigningTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(PackageRefusalTest, WritesNothing) {
    ProcessResult r = box.Sim("package", [&] {
        std::vector<std::string> args{box.Path(kPackage)};
        for (auto& option : GetParam().options(keys.Path())) args.push_back(option);
        return args;
    }());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Contains(r.output, GetParam().says)) << r.output;
    EXPECT_FALSE(Exists(box.Path(kPackage))) << r.output;
}

const RefusalCase kRefusalCases[] = {
    {"SignWithPublicKey",
     [](const std::string& k) {
         return std::vector<std::string>{"--sign", k + "/maker.pub"};
     },
     "has the wrong length"},
    {"SignWithMissingKey",
     [](const std::string& k) {
         return std::vector<std::string>{"--sign", k + "/none.sec"};
     },
     "No such file"},
    {"SignWithPassphraseKey",
     [](const std::string& k) {
         // signify's layout with kdfrounds 42: a key protected by a passphrase.
         std::string text = ReadFile(k + "/maker.sec");
         size_t line = text.find('\n') + 1;
         // Bytes 6..8 are base64 characters 8..11; "ACoA" is 0, 42, 0.
         text.replace(line + 8, 4, "ACoA");
         WriteFile(k + "/locked.sec", text);
         return std::vector<std::string>{"--sign", k + "/locked.sec"};
     },
     "passphrase"},
    {"KeyFolderWithoutKeys",
     [](const std::string& k) {
         ::mkdir((k + "/empty").c_str(), 0755);
         return std::vector<std::string>{"--update-keys", k + "/empty"};
     },
     "holds no public key"},
    {"KeyFolderWithAStranger",
     [](const std::string& k) {
         ::mkdir((k + "/odd").c_str(), 0755);
         WriteFile(k + "/odd/odd.pub", "untrusted comment: x\nRWQ=\n");
         return std::vector<std::string>{"--update-keys", k + "/odd"};
     },
     "is not a signify public key"},
};
INSTANTIATE_TEST_SUITE_P(Sim, PackageRefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder holding what a maker does not sign is refused rather than
// signed through a link or around an entry the list cannot name; the
// folder keeps no signature.
struct UnsignableCase {
    const char* name;
    std::function<void(const std::string& folder)> plant;
    const char* says;
};

void PrintTo(const UnsignableCase& c, std::ostream* os) { *os << c.name; }

class UnsignableTest : public SigningTest, public testing::WithParamInterface<UnsignableCase> {};

TEST_P(UnsignableTest, IsNotSigned) {
    std::string folder = keys.File("package");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/VERSION", "buildnumber=\"500\"\n");
    WriteFile(folder + "/zImage", "kernel");
    GetParam().plant(folder);
    std::string error;
    EXPECT_FALSE(velq::sim::signing::SignPackage(folder, Sec(), &error));
    EXPECT_TRUE(Contains(error, GetParam().says)) << error;
    EXPECT_FALSE(Exists(folder + "/SHA256.sig"));
}

const UnsignableCase kUnsignableCases[] = {
    {"LinkAsAnImage",
     [](const std::string& f) {
         ASSERT_EQ(::unlink((f + "/zImage").c_str()), 0);
         ASSERT_EQ(::symlink("/etc/hostname", (f + "/zImage").c_str()), 0);
     },
     "zImage, which is not a regular file"},
    {"Fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo((f + "/rd.bin").c_str(), 0644), 0); },
     "rd.bin, which is not a regular file"},
    {"Folder", [](const std::string& f) { ASSERT_EQ(::mkdir((f + "/b@ckup").c_str(), 0755), 0); },
     "b@ckup, which is not a regular file"},
    {"KeyFolderWithoutPub",
     [](const std::string& f) {
         ASSERT_EQ(::mkdir((f + "/update-keys").c_str(), 0755), 0);
         WriteFile(f + "/update-keys/notes.txt", "x");
     },
     "update-keys/notes.txt, which is not a public key"},
    // The list cannot name it as one file: the appliance would refuse it.
    {"NameWithAParenthesis", [](const std::string& f) { WriteFile(f + "/odd)name", "x"); }, "cannot be listed"},
};
INSTANTIATE_TEST_SUITE_P(Sim, UnsignableTest, testing::ValuesIn(kUnsignableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The appliance velq-sim makes checks what velq-sim signs: its installed
// package check (linked in by init) runs the update of a package signed by
// a key it trusts, and refuses with 25 one it cannot trust, the flash as it
// was; a board without a key takes an unsigned package as before.
struct ApplianceCheckCase {
    const char* name;
    bool trustsMaker;
    const char* signer;  // "maker", "other", or nullptr: unsigned
    int status;
    const char* logged;  // in the update log
};

void PrintTo(const ApplianceCheckCase& c, std::ostream* os) { *os << c.name; }

class ApplianceCheckTest : public SigningTest, public testing::WithParamInterface<ApplianceCheckCase> {};

TEST_P(ApplianceCheckTest, RunsOnlyWhatItTrusts) {
    const ApplianceCheckCase& c = GetParam();
    std::vector<std::string> init{"--board", "standard", "--driver"};
    if (c.trustsMaker) init.insert(init.end(), {"--update-key", Pub()});
    ASSERT_EQ(box.Sim("init", init).status, 0);
    ASSERT_EQ(Signify({"-G", "-n", "-p", keys.File("other.pub"), "-s", keys.File("other.sec")}).status, 0);
    std::vector<std::string> options;
    if (c.signer != nullptr) options = {"--sign", keys.File(std::string(c.signer) + ".sec")};
    box.MakePackage(options);
    std::string chip = box.Chip();
    velq::test::ProcessRequest request;
    request.program = box.Path("/usr/velq/bin/velq-update-check");
    request.argv = {"velq-update-check", box.Path(kPackage)};
    request.cwd = box.Path(kPackage);
    request.env = {{"VELQ_ROOT", box.Root()}};
    request.confineTo = box.Root();
    ProcessResult run = velq::test::RunProcess(request);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(Contains(box.UpdateLog(), c.logged)) << box.UpdateLog();
    if (c.status != 0) {
        EXPECT_EQ(box.Chip(), chip) << "the flash is as it was";
    }
}

const ApplianceCheckCase kApplianceCheckCases[] = {
    {"SignedByTheTrustedKey", true, "maker", 0, "Congratulation!!"},
    {"SignedByAnotherKey", true, "other", 25, "The package is refused: "},
    {"UnsignedOnAnApplianceWithAKey", true, nullptr, 25, "The package is refused: "},
    {"UnsignedOnAnApplianceWithoutAKey", false, nullptr, 0, "Congratulation!!"},
};
INSTANTIATE_TEST_SUITE_P(Sim, ApplianceCheckTest, testing::ValuesIn(kApplianceCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// init --update-key: the appliance trusts exactly the keys it is made with.
TEST_F(SigningTest, InitInstallsTheKeysItIsGiven) {
    const std::string keyFolder = "/usr/velq/etc/update-keys";
    ProcessResult made = box.Sim("init", {"--board", "standard", "--update-key", Pub()});
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(box.Read(keyFolder + "/maker.pub"), ReadFile(Pub()));
    EXPECT_EQ(Mode(box.Path(keyFolder + "/maker.pub")), 0644u);
    ASSERT_EQ(box.Sim("init", {"--board", "standard"}).status, 0);
    EXPECT_FALSE(Exists(box.Path(keyFolder + "/maker.pub"))) << "a re-made appliance forgets its keys";
}

struct InitKeyCase {
    const char* name;
    std::function<std::string(const std::string& keys)> key;
    int status;
    const char* says;
};

void PrintTo(const InitKeyCase& c, std::ostream* os) { *os << c.name; }

class InitKeyTest : public SigningTest, public testing::WithParamInterface<InitKeyCase> {};

TEST_P(InitKeyTest, IsRefusedBeforeAnythingChanges) {
    std::string version = box.Read("/etc.defaults/VERSION");
    ProcessResult r =
        box.Sim("init", {"--board", "standard", "--version", "2.0.3.300", "--update-key", GetParam().key(keys.Path())});
    EXPECT_EQ(r.status, GetParam().status) << r.output;
    EXPECT_TRUE(Contains(r.output, GetParam().says)) << r.output;
    EXPECT_EQ(box.Read("/etc.defaults/VERSION"), version) << "the appliance is as it was";
}

const InitKeyCase kInitKeyCases[] = {
    {"NotNamedPub", [](const std::string& k) { return k + "/maker.sec"; }, 2, "files named *.pub"},
    {"Missing", [](const std::string& k) { return k + "/none.pub"; }, 1, "No such file"},
    {"WrongLength",
     [](const std::string& k) {
         WriteFile(k + "/short.pub", "untrusted comment: short\nRWRhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NQ==\n");
         return k + "/short.pub";
     },
     1, "has the wrong length"},
    {"NotAKey",
     [](const std::string& k) {
         WriteFile(k + "/text.pub", "hello\n");
         return k + "/text.pub";
     },
     1, "does not start with \"untrusted comment: \""},
};
INSTANTIATE_TEST_SUITE_P(Sim, InitKeyTest, testing::ValuesIn(kInitKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
