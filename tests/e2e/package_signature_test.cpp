// Signed update packages on a simulated appliance: signify makes the keys
// and signs, the appliance's checker and the updater's own check decide.
// Every bad package is refused with 25 before anything is stopped or
// written, and signify's own check (signify -C) agrees on every row it can
// judge; a package with update-keys/ rotates the keys only when the update
// succeeds; an image swapped after the check never reaches a successful
// end; and files of the package that are not regular files are refused
// whether or not the appliance has a key.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/signify.hpp"
#include "tests/support/appliance.hpp"

namespace {

namespace fs = std::filesystem;
using velq::test::Appliance;
using velq::test::Contains;
using velq::test::ProcessRequest;
using velq::test::ProcessResult;
using velq::test::ReadFile;
using velq::test::RunProcess;
using velq::test::TempDir;
using velq::test::WriteFile;

// Package folder on the appliance, passed through box.Path; RunChecker checks this folder whenever
// no other folder is given.
constexpr char kPackage[] = "/volume1/upd@te";
// Appliance folder of trusted public keys: TrustKey writes into it, TrustedKeys lists it, and the
// rotation tests expect a successful update with update-keys/ to replace its contents.
constexpr char kKeys[] = "/usr/velq/etc/update-keys";
// Exit status expected from both the checker and the updater for every refused package; the
// updater's progress text then reads "A:-25".
constexpr int kRefused = 25;
// Each name here adds two unnamed rows at the end of BadCases, first byte then last byte flipped;
// CaseName relies on this order and on those rows coming last.
const std::vector<std::string> kImages = {"RedBoot.msys", "zImage", "rd.bin", "AllLib.tgz", "vendor", "velqcfg"};

// argv[0] names the host tool and is looked up through HostProgram before argv is moved into the
// request, so that lookup has to come first.
ProcessResult Run(const std::string& cwd, std::vector<std::string> argv) {
    ProcessRequest request;
    request.program = velq::test::HostProgram(argv[0].c_str());
    request.argv = std::move(argv);
    request.cwd = cwd;
    return RunProcess(request);
}

// The key pairs signify makes, once for every test of the file.
class Keys {
public:
    // signify -G with -n makes keys without a passphrase, so later signing needs no prompt; each
    // pair lands as NAME.pub and NAME.sec in the temporary folder, and a failed run is only
    // recorded, so the constructor still finishes.
    Keys() {
        for (const char* name : {"maker", "other", "next"}) {
            ProcessResult made = Run(dir_.Path(), {"signify-openbsd", "-G", "-n", "-c", std::string(name) + " key",
                                                   "-p", std::string(name) + ".pub", "-s", std::string(name) + ".sec"});
            EXPECT_EQ(made.status, 0) << made.output;
        }
    }
    // These return paths to the key files, not their contents; callers read or pass them on to
    // signify.
    std::string Pub(std::string_view name) const { return dir_.File(std::string(name) + ".pub"); }
    std::string Sec(std::string_view name) const { return dir_.File(std::string(name) + ".sec"); }

private:
    // The key files exist only as long as this folder does.
    TempDir dir_;
};

// The object is built on first use and never destroyed, so the three key pairs are made once per
// process and their folder stays for every test that follows.
const Keys& TheKeys() {
    static const Keys* keys = new Keys;
    return *keys;
}

// A package on an appliance, signed as a maker does it.
struct Package {
    // Held by reference: the appliance must outlive the package, and lambdas reach it through
    // p.box.
    Appliance& box;
    std::string folder;
    // Key name looked up in TheKeys by Sign; a test may change it and sign again, which overwrites
    // SHA256.sig.
    std::string signingKey = "maker";

    std::string File(std::string_view name) const { return folder + "/" + std::string(name); }

    // The BSD list of every file of the folder (update-keys/ included), as
    // sha256sum --tag writes it, edited if asked, signed by signify.
    void Sign(const std::function<void(std::string&)>& edit = {}) const {
        // Collects every regular file below the folder, update-keys/ included, as paths relative
        // to the folder.
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // is_regular_file follows links, so the is_symlink test is what leaves out a link to a
            // regular file.
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            std::string name = fs::relative(entry.path(), folder).string();
            // The signature is the output of this method, so it cannot name itself.
            if (name != "SHA256.sig") names.push_back(name);
        }
        // Sorting makes the list's line order stable whatever order the directory walk yields.
        std::sort(names.begin(), names.end());
        // Inserting "--tag" first and then "sha256sum" at the front gives the command line
        // sha256sum --tag NAME...; swapping the two inserts would swap the words.
        names.insert(names.begin(), "--tag");
        names.insert(names.begin(), "sha256sum");
        // Run in the folder, so each line reads SHA256 (NAME) = HEX with the relative name.
        ProcessResult sums = Run(folder, names);
        ASSERT_EQ(sums.status, 0) << sums.output;
        std::string list = sums.output;
        // The edit comes before signing, so an edited list still carries a valid signature and
        // only the list's content is at fault.
        if (edit) edit(list);
        // The list is written outside the package folder, so no SHA256 file is left among the
        // package's files.
        TempDir scratch;
        WriteFile(scratch.File("SHA256"), list);
        // -e embeds the list in SHA256.sig after the signature lines, and -x names that output
        // relative to the folder the tool runs in.
        ProcessResult signedList = Run(folder, {"signify-openbsd", "-S", "-e", "-s", TheKeys().Sec(signingKey), "-m",
                                                scratch.File("SHA256"), "-x", "SHA256.sig"});
        ASSERT_EQ(signedList.status, 0) << signedList.output;
    }

    // Toggles the lowest bit of one byte; a negative offset counts from the end, so with 100 bytes
    // an offset of -1 gives at = 99, the last byte.
    void Flip(std::string_view name, long offset) const {
        std::string bytes = ReadFile(File(name));
        ASSERT_FALSE(bytes.empty()) << name;
        size_t at = offset >= 0 ? static_cast<size_t>(offset) : bytes.size() - static_cast<size_t>(-offset);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        WriteFile(File(name), bytes);
    }

    // Only the first occurrence of from is changed, and the test stops when there is none.
    void Replace(std::string_view name, std::string_view from, std::string_view to) const {
        std::string text = ReadFile(File(name));
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        WriteFile(File(name), text);
    }
};

// The result of mkdir is not checked, so a second call finds the folder already there and still
// writes the key as NAME.pub.
void TrustKey(const Appliance& box, std::string_view name) {
    ::mkdir(box.Path(kKeys).c_str(), 0755);
    box.Write(std::string(kKeys) + "/" + std::string(name) + ".pub", ReadFile(TheKeys().Pub(name)));
}

// Returns sorted file names, empty when the folder is absent, so tests can compare against a plain
// vector literal.
std::vector<std::string> TrustedKeys(const Appliance& box) {
    std::vector<std::string> names;
    if (!fs::exists(box.Path(kKeys))) return names;
    for (const auto& entry : fs::directory_iterator(box.Path(kKeys))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The appliance's upload page: the checker on the unpacked folder.
ProcessResult RunChecker(const Appliance& box, const std::string& folder = "") {
    // Runs the checker confined to the appliance root with VELQ_ROOT set to it, on kPackage unless
    // another folder is given.
    ProcessRequest request;
    request.program = velq::test::CheckProgram();
    request.argv = {"velq-update-check", folder.empty() ? box.Path(kPackage) : folder};
    request.cwd = box.Root();
    request.env = {{"VELQ_ROOT", box.Root()}};
    request.confineTo = box.Root();
    return RunProcess(request);
}

// signify's own verdict on the folder with the appliance's key file.
bool SignifyAccepts(const Package& package, const std::string& keyFile) {
    // signify -C checks the signature against keyFile and then every listed file's checksum in the
    // folder; status 0 means it accepts.
    return Run(package.folder, {"signify-openbsd", "-C", "-p", keyFile, "-x", "SHA256.sig"}).status == 0;
}

// Nothing stopped, nothing erased or written.
void ExpectUntouched(const Appliance& box, const std::string& chipBefore) {
    // A service stop, any erase, or any change of the chip's bytes counts as touched.
    EXPECT_FALSE(Contains(box.ServiceCalls(), "stop")) << box.ServiceCalls();
    EXPECT_EQ(box.Counter("erase"), 0);
    EXPECT_TRUE(box.Chip() == chipBefore) << "the flash changed";
}

// ---------------------------------------------------------------------------
// Bad packages on an appliance that trusts the maker's key.

struct BadCase {
    // Null for the generated image rows; CaseName builds their names from the row's position.
    const char* name;
    std::function<void(const Package&)> before = {};  // changes made before signing
    std::function<void(std::string&)> list = {};      // the signed list, edited
    std::function<void(Package&)> after = {};         // changes made after signing
    bool signifyJudges = true;                        // false: signify -C cannot see this fault
    // Key from TheKeys that signs the package; every row but one signs with the key the appliance
    // trusts.
    const char* signer = "maker";
    const char* reason;  // in the update log's refusal line
};

// Builds the rows anew on each call; CaseName calls it again to count them, so the count must not
// change between calls.
std::vector<BadCase> BadCases() {
    std::vector<BadCase> cases = {
        {.name = "VersionByteFlipped",
         .after = [](Package& p) { p.Flip("VERSION", 3); },
         .reason = "\"VERSION\" differs"},
        {.name = "UpdaterByteFlipped",
         .after = [](Package& p) { p.Flip("updater", 100); },
         .reason = "\"updater\" differs"},
        {.name = "ListLineChanged",
         .after = [](Package& p) { p.Replace("SHA256.sig", "(VERSION) = ", "(VERSION) = 0"); },
         .reason = "does not match its checksum list"},
        {.name = "SignatureByteChanged",
         .after =
             [](Package& p) {
                 // The first line of SHA256.sig is the comment, so the byte 40 past its end lies
                 // inside the base64 signature.
                 std::string text = ReadFile(p.File("SHA256.sig"));
                 size_t at = text.find('\n') + 40;
                 // Swapping between 'A' and 'B' keeps valid base64, so the file still decodes but
                 // the signature bytes differ.
                 text[at] = text[at] == 'A' ? 'B' : 'A';
                 WriteFile(p.File("SHA256.sig"), text);
             },
         .reason = "does not match its checksum list"},
        {.name = "ImageNotListed",
         .before = [](const Package& p) { ::unlink(p.File("velqcfg").c_str()); },
         .after = [](Package& p) { WriteFile(p.File("velqcfg"), velq::test::Image(0x10000, 'c')); },
         .signifyJudges = false,
         .reason = "\"velqcfg\", which the signed checksum list does not name"},
        {.name = "ListedFileRemoved",
         .after = [](Package& p) { ::unlink(p.File("vendor").c_str()); },
         .reason = "listed file \"vendor\" is missing"},
        {.name = "ListedFileRenamed",
         .after = [](Package& p) { ::rename(p.File("vendor").c_str(), p.File("vendor.old").c_str()); },
         .reason = "listed file \"vendor\" is missing"},
        {.name = "ListNamesParentPath",
         .list =
             [](std::string& list) {
                 // The right checksum of the appliance's own file: only the
                 // name is wrong.
                 std::string line = list.substr(0, list.find('\n') + 1);
                 // Each sha256sum line ends in 64 hex digits and a newline, so the last 65
                 // characters of the first line give a well-formed digest for the added line.
                 list += "SHA256 (../../etc/passwd) = " + line.substr(line.size() - 65);
             },
         .signifyJudges = false,
         .reason = "outside the package folder"},
        {.name = "ListNamesAFileTwice",
         .list = [](std::string& list) { list += list.substr(0, list.find('\n') + 1); },
         .signifyJudges = false,
         .reason = "listed before"},
        {.name = "ListWithOddSpacing",
         .list = [](std::string& list) { list.replace(list.find(") = "), 4, ")  = "); },
         .signifyJudges = false,
         .reason = "is not \"SHA256 (NAME) = HEX\""},
        {.name = "ListWithCrlf",
         .list =
             [](std::string& list) {
                 std::string crlf;
                 for (char c : list) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
                 list = crlf;
             },
         .signifyJudges = false,
         .reason = "line 1 of the checksum list is not \"SHA256 (NAME) = HEX\""},
        {.name = "SignatureFileOf100MB",
         .after = [](Package& p) { ASSERT_EQ(::truncate(p.File("SHA256.sig").c_str(), 100 << 20), 0); },
         .reason = "larger than 65536 bytes"},
        {.name = "SignatureBadBase64",
         .after =
             [](Package& p) {
                 std::string text = ReadFile(p.File("SHA256.sig"));
                 // Ten characters into the second line, the signature's base64, a '*' is put where
                 // no base64 character may stand.
                 text[text.find('\n') + 10] = '*';
                 WriteFile(p.File("SHA256.sig"), text);
             },
         .reason = "not base64"},
        {.name = "BoardKeyOfWrongLength",
         .after =
             [](Package& p) {
                 // A signify public key blob is 42 bytes (the two-byte "Ed" tag, an 8-byte key
                 // number, the 32-byte key), so 41 bytes with the right tag is one byte short.
                 std::string blob(41, 'k');
                 blob[0] = 'E';
                 blob[1] = 'd';
                 // Written after signing, this replaces the appliance's trusted maker.pub, so the
                 // fault is in the board's key file, not in the package.
                 p.box.Write(
                     std::string(kKeys) + "/maker.pub",
                     "untrusted comment: maker key\n" +
                         velq::signify::EncodeBase64({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()}) +
                         "\n");
             },
         .reason = "maker.pub is malformed: its key or signature has the wrong length"},
        {.name = "PackageKeyOfWrongLength",
         .before =
             [](const Package& p) {
                 // The folder is made before signing, so the shortened key is in the signed list
                 // and only its length is wrong.
                 fs::create_directory(p.File("update-keys"));
                 std::string key = ReadFile(TheKeys().Pub("next"));
                 // The base64 of one byte less: the blob of 41 bytes.
                 size_t line = key.find('\n') + 1;
                 // The range skips the comment line and the trailing newline, leaving just the
                 // base64 of the key blob.
                 std::optional<std::vector<uint8_t>> blob =
                     velq::signify::DecodeBase64(key.substr(line, key.size() - line - 1));
                 ASSERT_TRUE(blob);
                 // Dropping the last byte leaves a 41-byte blob, which is encoded again under the
                 // same comment line.
                 blob->pop_back();
                 WriteFile(p.File("update-keys/next.pub"),
                           key.substr(0, line) + velq::signify::EncodeBase64(*blob) + "\n");
             },
         .signifyJudges = false,
         .reason = "\"update-keys/next.pub\" is malformed: its key or signature has the wrong length"},
        {.name = "LinkInPlaceOfAnImage",
         .after =
             [](Package& p) {
                 ::unlink(p.File("zImage").c_str());
                 // The link replaces an image after signing and points to a file of the appliance,
                 // outside the package.
                 ASSERT_EQ(::symlink(p.box.Path("/etc/shadow").c_str(), p.File("zImage").c_str()), 0);
             },
         .reason = "\"zImage\" is a link"},
        {.name = "LinkInPlaceOfTheSignature",
         .after =
             [](Package& p) {
                 // The real signature is moved out and linked back, so its content is still the
                 // signed one and only the link itself is wrong.
                 ASSERT_EQ(::rename(p.File("SHA256.sig").c_str(), p.box.Path("/tmp/SHA256.sig").c_str()), 0);
                 ASSERT_EQ(::symlink(p.box.Path("/tmp/SHA256.sig").c_str(), p.File("SHA256.sig").c_str()), 0);
             },
         .signifyJudges = false,
         .reason = "\"SHA256.sig\" is a link"},
        {.name = "SignedByAnotherKey", .signer = "other", .reason = "signed by an unknown key"},
        {.name = "Unsigned",
         .after = [](Package& p) { ::unlink(p.File("SHA256.sig").c_str()); },
         .reason = "not signed (no SHA256.sig) and this appliance has an update key"},
    };
    // Two rows per image, appended after all named rows: a flip of byte 0 and one of the last
    // byte.
    for (const std::string& image : kImages) {
        cases.push_back({.name = nullptr,
                         .after = [image](Package& p) { p.Flip(image, 0); },
                         .reason = "differs from the signed checksum list"});
        cases.push_back({.name = nullptr,
                         .after = [image](Package& p) { p.Flip(image, -1); },
                         .reason = "differs from the signed checksum list"});
    }
    return cases;
}

std::string CaseName(const testing::TestParamInfo<BadCase>& info) {
    if (info.param.name != nullptr) return info.param.name;
    // The image rows: first and last byte of each image in turn.
    size_t row = info.index - (BadCases().size() - 2 * kImages.size());
    std::string image = kImages[row / 2];
    // Test names may hold only letters, digits and underscores, so "RedBoot.msys" becomes
    // "RedBootmsys".
    image.erase(std::remove_if(image.begin(), image.end(), [](char c) { return !std::isalnum(c); }), image.end());
    return image + (row % 2 == 0 ? "FirstByteFlipped" : "LastByteFlipped");
}

class BadPackageTest : public testing::TestWithParam<BadCase> {};

// Steps run in order: changes before signing, signing with the list edit, changes after signing;
// the chip is read last so that only the updater's own changes would show.
TEST_P(BadPackageTest, IsRefusedBeforeAnythingIsStoppedOrWritten) {
    const BadCase& c = GetParam();
    Appliance box;
    TrustKey(box, "maker");
    // The row's signer becomes the package's signing key.
    Package package{box, box.MakePackage({"--version", "2.0.3.500"}), c.signer};
    if (c.before) c.before(package);
    package.Sign(c.list);
    if (c.after) c.after(package);
    const std::string chip = box.Chip();

    // Rows whose fault signify -C cannot see are skipped here, so only a disagreement on a row it
    // can judge fails.
    if (c.signifyJudges) {
        EXPECT_FALSE(SignifyAccepts(package, box.Path(std::string(kKeys) + "/maker.pub")))
            << "signify accepts what we refuse";
    }

    ProcessResult checked = RunChecker(box);
    EXPECT_EQ(checked.status, kRefused) << checked.output;
    EXPECT_TRUE(Contains(checked.output, c.reason)) << checked.output;
    ExpectUntouched(box, chip);

    // The updater started without the checker refuses the same package.
    ProcessResult run = box.RunUpdater();
    EXPECT_EQ(run.status, kRefused) << run.output;
    EXPECT_EQ(box.ProgressText(), "A:-25");
    EXPECT_TRUE(Contains(box.UpdateLog(), "The package is refused: ")) << box.UpdateLog();
    EXPECT_TRUE(Contains(box.UpdateLog(), c.reason)) << box.UpdateLog();
    EXPECT_TRUE(Contains(box.UpdateLog(), velq::test::FailedLogLine(kRefused))) << box.UpdateLog();
    ExpectUntouched(box, chip);
    // A refused package must leave exactly the one trusted key, even when it brings update-keys/.
    EXPECT_EQ(TrustedKeys(box), std::vector<std::string>{"maker.pub"});
}

INSTANTIATE_TEST_SUITE_P(Rows, BadPackageTest, testing::ValuesIn(BadCases()), CaseName);

// ---------------------------------------------------------------------------
// Good packages, rotation, and the image swapped after the check.

TEST(SignedPackage, VerifiedPackageIsInstalledThroughTheChecker) {
    Appliance box;
    TrustKey(box, "maker");
    Package package{box, box.MakePackage({"--version", "2.0.3.500"})};
    package.Sign();
    // signify is given the host copy of the maker's key, the same bytes TrustKey placed on the
    // appliance.
    EXPECT_TRUE(SignifyAccepts(package, TheKeys().Pub("maker")));

    ProcessResult run = RunChecker(box);
    EXPECT_EQ(run.status, 0) << run.output;
    // "R:0" is the progress text of a completed run, in contrast to "A:-25" for a refusal.
    EXPECT_EQ(box.ProgressText(), "R:0");
    EXPECT_TRUE(Contains(box.UpdateLog(), "Package check: the package is signed by the update key \"maker.pub\""))
        << box.UpdateLog();
    EXPECT_TRUE(Contains(box.UpdateLog(), "Congratulation!!")) << box.UpdateLog();
    EXPECT_EQ(box.FlashFindings(), "");
    EXPECT_EQ(TrustedKeys(box), std::vector<std::string>{"maker.pub"});
}

// No key is trusted here, so the key folder does not exist and an unsigned package is still
// installed.
TEST(SignedPackage, UnsignedPackageOnAKeylessBoardIsInstalledAndSaysSo) {
    Appliance box;
    box.MakePackage({"--version", "2.0.3.500"});
    ProcessResult run = RunChecker(box);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(box.UpdateLog(), "the package is not signed; this appliance has no update key"))
        << box.UpdateLog();
    EXPECT_TRUE(Contains(box.UpdateLog(), "Congratulation!!")) << box.UpdateLog();
}

// The package's update-keys/ names the keys trusted after it: here only the
// next key, which drops the maker's current one.
Package RotatingPackage(Appliance& box) {
    // update-keys/ is filled before Sign, so the new key is part of the signed list.
    Package package{box, box.MakePackage({"--version", "2.0.3.500"})};
    fs::create_directory(package.File("update-keys"));
    WriteFile(package.File("update-keys/next.pub"), ReadFile(TheKeys().Pub("next")));
    package.Sign();
    return package;
}

TEST(KeyRotation, SuccessfulUpdateTrustsExactlyThePackagesKeys) {
    Appliance box;
    TrustKey(box, "maker");
    Package package = RotatingPackage(box);
    EXPECT_TRUE(SignifyAccepts(package, TheKeys().Pub("maker")));
    ProcessResult run = RunChecker(box);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(TrustedKeys(box), std::vector<std::string>{"next.pub"});
    EXPECT_EQ(box.Read(std::string(kKeys) + "/next.pub"), ReadFile(TheKeys().Pub("next")));
    EXPECT_TRUE(Contains(box.UpdateLog(), "The appliance now trusts the update keys next.pub")) << box.UpdateLog();

    // The maker's old key is revoked; the next key is the one now.
    Package again{box, box.MakePackage({"--version", "2.0.3.501"}, "/volume1/second")};
    again.Sign();
    const std::string chip = box.Chip();
    // Still signed with the maker's key, which the successful rotation removed, so it is refused
    // without touching the flash.
    ProcessResult refused = RunChecker(box, again.folder);
    EXPECT_EQ(refused.status, kRefused) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "signed by an unknown key")) << refused.output;
    EXPECT_TRUE(box.Chip() == chip);
    // Signing again with the next key overwrites SHA256.sig, and the same folder is now accepted.
    again.signingKey = "next";
    again.Sign();
    ProcessResult accepted = RunChecker(box, again.folder);
    EXPECT_EQ(accepted.status, 0) << accepted.output;
}

TEST(KeyRotation, FailedUpdateKeepsTheOldKeys) {
    Appliance box;
    TrustKey(box, "maker");
    RotatingPackage(box);
    // Three erase faults make the update fail with status 20 after the signature check, so the key
    // folder must stay as it was.
    for (const char* nth : {"1", "2", "3"}) box.SimFault({"fail", "erase", "/dev/mtd2", nth});
    ProcessResult run = RunChecker(box);
    EXPECT_EQ(run.status, 20) << run.output;
    EXPECT_EQ(TrustedKeys(box), std::vector<std::string>{"maker.pub"});
    EXPECT_EQ(box.Read(std::string(kKeys) + "/maker.pub"), ReadFile(TheKeys().Pub("maker")));
}

// The services stop after the check and before the write: a service script
// that swaps the kernel image in the package folder at that moment stands
// for a user who changes the folder on the volume between the two.
void SwapImageWhenServicesStop(const Appliance& box, const std::string& image, const std::string& bytes) {
    // The bytes to swap in are written ahead of time; the service script only copies them over the
    // image.
    std::string swapped = box.Path("/tmp/swapped");
    WriteFile(swapped, bytes);
    std::string scripts = box.Path("/usr/velq/etc/rc.d");
    std::string first;
    // Picks the lexically first script in rc.d, so the swap happens once, when that script is told
    // to stop.
    for (const auto& entry : fs::directory_iterator(scripts)) {
        if (first.empty() || entry.path().string() < first) first = entry.path().string();
    }
    std::string script = ReadFile(first);
    // The line goes in before the last "exit 0", so the script needs that text and still ends the
    // way it did.
    script.insert(script.rfind("exit 0"), "[ \"$1\" = stop ] && cat '" + swapped + "' > '" + image + "'\n");
    WriteFile(first, script);
}

TEST(SwappedImage, ImageSwappedAfterTheCheckIsRolledBackNeverSuccess) {
    Appliance box;
    TrustKey(box, "maker");
    Package package{box, box.MakePackage({"--version", "2.0.3.500"})};
    package.Sign();
    std::string image = ReadFile(package.File("zImage"));
    // Flipping one bit in the middle byte gives an image of the same size whose checksum no longer
    // matches the signed list.
    image[image.size() / 2] ^= 0x40;
    SwapImageWhenServicesStop(box, package.File("zImage"), image);
    const std::string chip = box.Chip();

    ProcessResult run = RunChecker(box);
    EXPECT_EQ(run.status, kRefused) << run.output;
    // Shows that the services were stopped, so the swap script had its chance to run.
    EXPECT_TRUE(Contains(box.ServiceCalls(), "stop")) << "the swap never happened";
    EXPECT_TRUE(box.Logged("is not the one the signed list names")) << box.Syslog();
    EXPECT_FALSE(Contains(box.UpdateLog(), "Congratulation")) << box.UpdateLog();
    EXPECT_TRUE(Contains(box.UpdateLog(), velq::test::FailedLogLine(kRefused))) << box.UpdateLog();
    EXPECT_TRUE(box.Chip() == chip) << "the flash is not as before";
    EXPECT_EQ(box.FlashFindings(), "");
}

TEST(SwappedImage, MSysImageSwappedAfterTheCheckIsRolledBack) {
    Appliance box({"--board", "msys", "--version", "2.0.3.420"});
    TrustKey(box, "maker");
    Package package{box, box.MakePackage({"--version", "2.0.3.500"})};
    package.Sign();
    std::string image = ReadFile(package.File("zImage"));
    // On this board the first byte is flipped, again leaving the size as it was.
    image[0] ^= 0x40;
    SwapImageWhenServicesStop(box, package.File("zImage"), image);
    const std::string chip = box.Chip();

    ProcessResult run = RunChecker(box);
    EXPECT_EQ(run.status, kRefused) << run.output;
    EXPECT_TRUE(box.Logged("is not the one the signed list names")) << box.Syslog();
    EXPECT_FALSE(Contains(box.UpdateLog(), "Congratulation")) << box.UpdateLog();
    EXPECT_TRUE(box.Chip() == chip) << "the flash is not as before";
}

// ---------------------------------------------------------------------------
// Files of the package that are not regular files, or images the run cannot
// write: refused before anything is stopped or erased, with or without a
// key (here without: the checks that do not need one).

struct OutsideCase {
    const char* name;
    // Board passed to the Appliance constructor; most rows use the standard board and two repeat a
    // check on msys.
    const char* board = "standard";
    // Changes the freshly made package folder before the run; the appliance lets a row place
    // targets inside its root.
    std::function<void(const Appliance&, const std::string& folder)> make;
    const char* reason;
};

// unlink's result is ignored, so the path may be absent, but the link must be made.
void ReplaceWithLink(const std::string& path, const std::string& target) {
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
}

const OutsideCase kOutsideCases[] = {
    {.name = "LinkToAFile",
     .make = [](const Appliance& box,
                const std::string& folder) { ReplaceWithLink(folder + "/zImage", box.Path("/etc/shadow")); },
     .reason = "\"zImage\" is a link"},
    {.name = "LinkToADevice",
     .make = [](const Appliance& box,
                const std::string& folder) { ReplaceWithLink(folder + "/zImage", box.Path("/dev/mtd0")); },
     .reason = "\"zImage\" is a link"},
    {.name = "Fifo",
     .make =
         [](const Appliance&, const std::string& folder) {
             ::unlink((folder + "/rd.bin").c_str());
             ASSERT_EQ(::mkfifo((folder + "/rd.bin").c_str(), 0644), 0);
         },
     .reason = "\"rd.bin\" is a FIFO"},
    {.name = "LinkToAFifo",
     .make =
         [](const Appliance& box, const std::string& folder) {
             // The FIFO lives outside the package folder and the image is a link to it, so the
             // expected reason is the link.
             ASSERT_EQ(::mkfifo(box.Path("/tmp/fifo").c_str(), 0644), 0);
             ReplaceWithLink(folder + "/rd.bin", box.Path("/tmp/fifo"));
         },
     .reason = "\"rd.bin\" is a link"},
    {.name = "Folder",
     .make =
         [](const Appliance&, const std::string& folder) {
             ::unlink((folder + "/vendor").c_str());
             ASSERT_EQ(::mkdir((folder + "/vendor").c_str(), 0755), 0);
         },
     .reason = "\"vendor\" is a folder"},
    {.name = "EmptyBootLoaderImage",
     .make = [](const Appliance&, const std::string& folder) { WriteFile(folder + "/RedBoot.msys", ""); },
     .reason = "the image \"RedBoot.msys\" is empty"},
    {.name = "EmptyKernelImage",
     .make = [](const Appliance&, const std::string& folder) { WriteFile(folder + "/zImage", ""); },
     .reason = "the image \"zImage\" is empty"},
    {.name = "ImageLargerThanTheFlash",
     .make = [](const Appliance&,
                const std::string& folder) { ASSERT_EQ(::truncate((folder + "/zImage").c_str(), (8 << 20) + 1), 0); },
     .reason = "is larger than the flash"},
    {.name = "LinkToAFileOnMSys",
     .board = "msys",
     .make = [](const Appliance& box,
                const std::string& folder) { ReplaceWithLink(folder + "/zImage", box.Path("/etc/shadow")); },
     .reason = "\"zImage\" is a link"},
    {.name = "EmptyImageOnMSys",
     .board = "msys",
     .make = [](const Appliance&, const std::string& folder) { WriteFile(folder + "/RedBoot.msys", ""); },
     .reason = "the image \"RedBoot.msys\" is empty"},
    {.name = "LinkToVersion",
     .make = [](const Appliance& box,
                const std::string& folder) { ReplaceWithLink(folder + "/VERSION", box.Path("/etc.defaults/VERSION")); },
     .reason = "\"VERSION\" is a link"},
};

class OutsideInputTest : public testing::TestWithParam<OutsideCase> {};

// No key is trusted, so only the checks that need no key can refuse these packages.
TEST_P(OutsideInputTest, IsRefusedBeforeAnythingIsStoppedOrErased) {
    const OutsideCase& c = GetParam();
    Appliance box({"--board", c.board, "--version", "2.0.3.420"});
    std::string folder = box.MakePackage({"--version", "2.0.3.500"});
    c.make(box, folder);
    const std::string chip = box.Chip();

    // The updater runs directly, without the checker in front of it.
    ProcessResult run = box.RunUpdater();
    EXPECT_EQ(run.status, kRefused) << run.output;
    EXPECT_TRUE(Contains(box.UpdateLog(), c.reason)) << box.UpdateLog();
    EXPECT_FALSE(Contains(box.UpdateLog(), "Congratulation")) << box.UpdateLog();
    ExpectUntouched(box, chip);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutsideInputTest, testing::ValuesIn(kOutsideCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
