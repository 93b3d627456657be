// Network-backup server accounts: the secret's two halves and their settings,
// the "auth users" line, the secrets file (its mode, owners and a planted
// link), the restart around an edit, and a user request's share of it all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/account_fixture.hpp"
#include "velq/errors.h"
#include "velq/netbkp.h"
#include "velq/strlist.h"
#include "velq/user_set.h"

namespace {

using velq::test::AccountRoot;

// A password shaped like an MD5 crypt hash (`$1$`, salt, hash). Passing it to
// `ZavUdarurAuthUserSet` means "unchanged", so the stored secret is kept rather than rebuilt.
constexpr const char* kMd5Hash = "$1$abcdefgh$0123456789abcdefghijkl";

// An appliance whose rsync server serves root, with smmsp holding root and
// a service script that records its calls.
class NetBkpRoot : public AccountRoot {
public:
    // Each test builds a fresh root, so the seeded files below are the baseline that every refusal
    // test compares against.
    NetBkpRoot() {
        ::mkdir(File("usr/velq/etc/rc.d").c_str(), 0755);
        // The script appends its first argument to `rc.calls`, so `Calls()` returns the order of
        // stop and start requests, one per line.
        Write("usr/velq/etc/rc.d/S84rsyncd.sh", "#!/bin/sh\necho \"$1\" >> '" + File("var/log/rc.calls") + "'\n");
        ::chmod(File("usr/velq/etc/rc.d/S84rsyncd.sh").c_str(), 0755);
        // Adds group 25, `smmsp`, listing `nobody,root,nobody`. The rsync tests expect a new
        // member to land before the trailing `nobody`.
        Write("etc/group", Read("etc/group") + "smmsp:x:25:nobody,root,nobody\n");
        // `auth users` lists only `root`, and the `secrets file` line is already present, so edits
        // have an existing line to change.
        Write("etc/rsyncd.conf", "uid = root\nauth users = root\nsecrets file = /etc/rsyncd.secrets\n[backup]\n");
        // Each secrets line is `name:` followed by the two halves that `Secret()` builds.
        Write("etc/rsyncd.secrets", "root:" + Secret("rootpw") + "\n");
    }
    // Builds the expected secret: the crypt half, a `|`, then the scrambled half. `EXPECT_*` is
    // used because `ASSERT_*` cannot appear in a function returning a value.
    static std::string Secret(const char* password) {
        std::array<char, NETBKP_CRYPT_SIZE> crypted{};
        std::array<char, NETBKP_SCRAMBLED_SIZE> scrambled{};
        EXPECT_EQ(VELQNetBkpCryptPass(password, crypted.data(), static_cast<int>(crypted.size())), 0);
        EXPECT_GE(VELQStrCrypt(password, scrambled.data(), static_cast<int>(scrambled.size())), 0);
        return std::string(crypted.data()) + "|" + scrambled.data();
    }
    std::string Smmsp() const {
        std::string group = Read("etc/group");
        size_t at = group.find("smmsp:");
        // `substr` stops before the newline, so `Smmsp()` returns the group line without its line
        // end.
        return group.substr(at, group.find('\n', at) - at);
    }
    // A missing log reads as an empty string, so "no calls yet" compares equal to `""`.
    std::string Calls() const { return Has("var/log/rc.calls") ? Read("var/log/rc.calls") : ""; }
    std::string Sleeps() const { return Has("var/log/sleep.calls") ? Read("var/log/sleep.calls") : ""; }
    // `access` follows links, so a dangling link counts as absent.
    bool Has(const std::string& relative) const { return ::access(File(relative).c_str(), F_OK) == 0; }
    // `lstat` does not follow links, which lets the link test see the planted link itself rather
    // than its target.
    struct stat Stat(const std::string& relative) const {
        struct stat st {};
        EXPECT_EQ(::lstat(File(relative).c_str(), &st), 0) << relative;
        return st;
    }
};

// The returned count is the length used, so the string holds exactly the produced characters. A
// negative count becomes `"(refused)"`, which no scrambled text can equal.
std::string Scramble(const std::string& plain) {
    std::array<char, NETBKP_SCRAMBLED_SIZE> out{};
    int n = VELQStrCrypt(plain.c_str(), out.data(), static_cast<int>(out.size()));
    return n < 0 ? "(refused)" : std::string(out.data(), static_cast<size_t>(n));
}

std::string Unscramble(const std::string& text) {
    // Room for the longest accepted password plus its terminating NUL.
    std::array<char, NETBKP_PASSWD_MAX + 1> out{};
    int n = VELQStrDecrypt(text.c_str(), out.data(), static_cast<int>(out.size()));
    return n < 0 ? "(refused)" : std::string(out.data(), static_cast<size_t>(n));
}

// ---- The scrambler ----

TEST(Scrambler, EveryByteValueAndEveryLengthComesBack) {
    AccountRoot root;
    // Byte 0 is skipped because a C string would end there.
    for (int value = 1; value <= 255; ++value) {
        const std::string plain(1, static_cast<char>(value));
        const std::string text = Scramble(plain);
        ASSERT_EQ(Unscramble(text), plain) << "byte " << value;
        // Every output stays within the 64-character alphabet `./0-9A-Za-z`, which excludes the
        // `:`, `|` and newline that separate fields and lines in the secrets file.
        EXPECT_EQ(text.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  std::string::npos)
            << "byte " << value << " gave " << text;
    }
    // Lengths 0 to 63 over every byte value, so each value meets each
    // position of the key stream and of the six-bit groups.
    for (size_t offset = 0; offset < 255; offset += 17) {
        std::string full;
        // `1 + (...) % 255` keeps every byte in 1 to 255, never NUL. For example, offset 17 and i
        // = 34 give (17 + 238) % 255 = 0, hence byte 1. The stride of 7 spreads the values across
        // positions.
        for (size_t i = 0; i < NETBKP_PASSWD_MAX; ++i) full.push_back(static_cast<char>(1 + (offset + i * 7) % 255));
        for (size_t length = 0; length <= full.size(); ++length) {
            const std::string plain = full.substr(0, length);
            const std::string text = Scramble(plain);
            ASSERT_EQ(Unscramble(text), plain) << "length " << plain.size() << " offset " << offset;
            // Every accepted password's text fits the scrambled buffer with room for its
            // terminator.
            EXPECT_LT(text.size(), static_cast<size_t>(NETBKP_SCRAMBLED_SIZE));
        }
    }
}

// 63 bytes are accepted and 64 are refused with `ERR_BAD_PARAMETERS`. An output buffer that is too
// small is refused separately with `ERR_BUF_TOO_SMALL`.
TEST(Scrambler, SixtyFourBytesAndMoreAreRefused) {
    AccountRoot root;
    EXPECT_NE(Scramble(std::string(63, 'p')), "(refused)");
    EXPECT_EQ(Scramble(std::string(64, 'p')), "(refused)");
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(Scramble(std::string(200, 'p')), "(refused)");
    std::array<char, 8> small{};
    EXPECT_EQ(VELQStrCrypt("a longer password", small.data(), static_cast<int>(small.size())), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BUF_TOO_SMALL);
}

// The key is read from `etc.defaults/velqinfo.conf` on each call.
TEST(Scrambler, TheKeyIsASetting) {
    AccountRoot root;
    const std::string plain = "backup password";
    root.Write("etc.defaults/velqinfo.conf", "guestsupport=\"yes\"\n");
    const std::string byDefault = Scramble(plain);
    root.Write("etc.defaults/velqinfo.conf", std::string("guestsupport=\"yes\"\n") + SZK_NETBKP_SCRAMBLE_KEY
                                                 "=\"" SZ_NETBKP_SCRAMBLE_KEY_DEFAULT "\"\n");
    // Writing the default key explicitly scrambles exactly as leaving the setting out does.
    EXPECT_EQ(Scramble(plain), byDefault) << "the default is the documented value";

    root.Write("etc.defaults/velqinfo.conf", std::string(SZK_NETBKP_SCRAMBLE_KEY) + "=\"another key\"\n");
    const std::string byOther = Scramble(plain);
    EXPECT_NE(byOther, byDefault);
    EXPECT_EQ(Unscramble(byOther), plain);
    root.Write("etc.defaults/velqinfo.conf", "");
    // Text made with another key no longer decodes to the plain text once the setting falls back
    // to the default, so the key must be kept alongside the secrets.
    EXPECT_NE(Unscramble(byOther), plain);

    // An empty key and a 64-byte key are both refused in both directions, and the refusal is
    // logged with the setting's name.
    for (const std::string& key : {std::string(), std::string(64, 'k')}) {
        root.Write("etc.defaults/velqinfo.conf", std::string(SZK_NETBKP_SCRAMBLE_KEY) + "=\"" + key + "\"\n");
        EXPECT_EQ(Scramble(plain), "(refused)") << key.size();
        EXPECT_EQ(Unscramble(byDefault), "(refused)") << key.size();
    }
    EXPECT_NE(root.Messages().find("netbkp_scramble_key"), std::string::npos);
}

struct DecodeCase {
    const char* name;
    const char* text;
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

// Each row is text the scrambler could not have produced, so decoding must refuse it.
class ScramblerRefusal : public ::testing::TestWithParam<DecodeCase> {};

// A fresh root gives each row the default key.
TEST_P(ScramblerRefusal, TextItCannotHaveWritten) {
    AccountRoot root;
    EXPECT_EQ(Unscramble(GetParam().text), "(refused)");
}

// Five characters leave one over; `:`, `|` and a newline lie outside the alphabet. At four
// characters per three bytes, 100 dots would decode to 75 bytes, over the password limit.
INSTANTIATE_TEST_SUITE_P(Texts, ScramblerRefusal,
                         ::testing::Values(DecodeCase{"OneCharacterLeftOver", "abcde"}, DecodeCase{"Colon", "ab:d"},
                                           DecodeCase{"Bar", "ab|d"}, DecodeCase{"LineEnd", "ab\ncd"},
                                           // Two characters carry one byte: the last four bits stay zero.
                                           DecodeCase{"LooseLowBits", "zz"},
                                           DecodeCase{"LongerThanAPassword",
                                                      "...................................................."
                                                      "................................................"}),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// ---- The crypt half ----

TEST(CryptHalf, TraditionalCryptWithTheSaltSetting) {
    // With no salt setting, the default salt applies. The 13-character result starts with the
    // first two characters of that salt, as `AuthUserCreate` checks.
    AccountRoot root;
    std::array<char, NETBKP_CRYPT_SIZE> out{};
    ASSERT_EQ(VELQNetBkpCryptPass("secret", out.data(), static_cast<int>(out.size())), 0);
    EXPECT_STREQ(out.data(), "vqn1iuQszHYmM");

    root.Write("etc.defaults/velqinfo.conf", std::string(SZK_NETBKP_CRYPT_SALT) + "=\"abcd\"\n");
    ASSERT_EQ(VELQNetBkpCryptPass("backup1", out.data(), static_cast<int>(out.size())), 0);
    // A four-character salt of `abcd` gives a result starting with `ab`: only its first two
    // characters appear in the output.
    EXPECT_STREQ(out.data(), "abY6AhrgW94XY");

    // Salts of two or five characters, or containing `:` or a space, are refused.
    for (const char* salt : {"ab", "abcde", "a:cd", "ab d"}) {
        root.Write("etc.defaults/velqinfo.conf", std::string(SZK_NETBKP_CRYPT_SALT) + "=\"" + salt + "\"\n");
        // Filling the buffer with `x` first proves that a refusal leaves it holding an empty
        // string.
        out.fill('x');
        EXPECT_EQ(VELQNetBkpCryptPass("backup1", out.data(), static_cast<int>(out.size())), -1) << salt;
        EXPECT_STREQ(out.data(), "") << salt;
    }
    // A buffer one byte short of `NETBKP_CRYPT_SIZE` is refused even though the salt is valid.
    EXPECT_EQ(VELQNetBkpCryptPass("backup1", out.data(), NETBKP_CRYPT_SIZE - 1), -1);
}

// ---- The "auth users" line ----

struct AuthCase {
    // `op` is 1 to add, 2 to modify and 3 to delete, as the case names show. `after` is `"(none)"`
    // when the file should not exist.
    const char* name;
    const char* conf;
    const char* oldName;
    const char* newName;
    int op;
    int result;
    const char* after;
    friend void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }
};

class AuthUsersLine : public ::testing::TestWithParam<AuthCase> {};

// A null `conf` removes `rsyncd.conf`, to test creating it from nothing.
TEST_P(AuthUsersLine, Edit) {
    const AuthCase& c = GetParam();
    NetBkpRoot root;
    if (c.conf != nullptr) {
        root.Write("etc/rsyncd.conf", c.conf);
    } else {
        ::unlink(root.File("etc/rsyncd.conf").c_str());
    }
    EXPECT_EQ(ZavUdarurSetAuthUser(c.oldName, c.newName, c.op), c.result);
    // Compares the whole file, so any change outside the `auth users` line, or a failure that
    // still wrote, shows up.
    EXPECT_EQ(root.Has("etc/rsyncd.conf") ? root.Read("etc/rsyncd.conf") : "(none)", c.after);
}

// Fits as it is (123 bytes), not with one more name.
const std::string kLongList = "auth users = " + std::string(105, 'u') + ",root\n";

// Names match whatever their case: adding a present name changes nothing, and modify or delete
// removes every listing of the old name. Modify trims spaces around listed names; deleting the
// last name leaves `nobody`, so the line never becomes empty. A commented line is not matched, and
// `TextFurtherInALine` expects -1 with the file untouched. The long list is 123 bytes; adding
// `,rsync` would make 129, over 127. A comma in a name, or operation 4, is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthUsersLine,
    ::testing::Values(
        AuthCase{"AddAppends", "a=1\nauth users = root\n", nullptr, "rsync", 1, 0, "a=1\nauth users = root,rsync\n"},
        AuthCase{"AddPresentAnyCase", "auth users = root,RSYNC\n", nullptr, "rsync", 1, 0, "auth users = root,RSYNC\n"},
        AuthCase{"AddWithoutLine", "a=1\n", nullptr, "rsync", 1, 0, "a=1\nauth users = rsync\n"},
        AuthCase{"AddWithoutFile", nullptr, nullptr, "rsync", 1, 0, "auth users = rsync\n"},
        AuthCase{"ModifyReplacesInPlace", "auth users = admin, rsync ,root\n", "RSYNC", "bk", 2, 0,
                 "auth users = admin,bk,root\n"},
        AuthCase{"ModifyOldAbsentAppends", "auth users = root\n", "rsync", "rsync", 2, 0, "auth users = root,rsync\n"},
        AuthCase{"ModifyOntoPresentName", "auth users = root,rsync\n", "root", "rsync", 2, 0, "auth users = rsync\n"},
        AuthCase{"DeleteRemoves", "auth users = root,rsync,admin\n", "rsync", nullptr, 3, 0,
                 "auth users = root,admin\n"},
        // Found by fuzz_netbkp: a name listed twice lost only its first listing.
        AuthCase{"DeleteRemovesEveryListingInAnyCase", "auth users = RSYNC,bk,RSYNC\n", "rsync", nullptr, 3, 0,
                 "auth users = bk\n"},
        AuthCase{"DeleteRemovesListingsInMixedCase", "auth users = rsync,root,Rsync\n", "RSYNC", nullptr, 3, 0,
                 "auth users = root\n"},
        AuthCase{"ModifyRemovesEveryListingOfTheOldName", "auth users = root,RSYNC,bk,rsync\n", "rsync", "admin", 2, 0,
                 "auth users = root,admin,bk\n"},
        AuthCase{"ModifyIntoAnotherCaseLeavesOneListing", "auth users = rsync,root,RSYNC\n", "rsync", "Rsync", 2, 0,
                 "auth users = Rsync,root\n"},
        AuthCase{"DeleteAbsentName", "auth users = root\n", "rsync", nullptr, 3, 0, "auth users = root\n"},
        AuthCase{"DeleteLastNameLeavesAUserWithoutSecret", "auth users = rsync\n", "rsync", nullptr, 3, 0,
                 "auth users = nobody\n"},
        AuthCase{"DeleteWithoutLine", "a=1\n", "rsync", nullptr, 3, 0, "a=1\n"},
        AuthCase{"CommentedLineIsNotTheLine", "#auth users = x\n", nullptr, "root", 1, 0,
                 "#auth users = x\nauth users = root\n"},
        AuthCase{"TextFurtherInALineIsNotTheLine", "x = 1 # auth users = a\nauth users = root\n", nullptr, "bk", 1, -1,
                 "x = 1 # auth users = a\nauth users = root\n"},
        AuthCase{"LineOver127BytesRefused", kLongList.c_str(), nullptr, "rsync", 1, -1, kLongList.c_str()},
        AuthCase{"NameWithCommaRefused", "auth users = root\n", nullptr, "a,b", 1, -1, "auth users = root\n"},
        AuthCase{"UnknownOperation", "auth users = root\n", "root", "rsync", 4, -1, "auth users = root\n"}),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

// ---- The secrets file ----

TEST(SecretsFile, CreatedAndRewrittenWithMode0640Owner0Group25) {
    NetBkpRoot root;
    ::unlink(root.File("etc/rsyncd.secrets").c_str());
    ::umask(022);
    // A null old name with a new name adds a line, or, as the third edit shows, replaces the
    // secret of a name already present.
    ASSERT_EQ(ZavUdarurSetRsyncdSecrets(nullptr, "rsync", "c|s"), 0);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), "rsync:c|s\n");
    struct stat st = root.Stat("etc/rsyncd.secrets");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Only root can give a file to root and group 25.
    const bool owned = ::geteuid() == 0;
    if (owned) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 25u);
    }

    // Each rewrite makes the file anew; it gets the same mode and owners.
    const struct {
        int (*edit)();
        const char* after;
    } edits[] = {
        {[] { return ZavUdarurSetRsyncdSecrets(nullptr, "root", "r|1"); }, "rsync:c|s\nroot:r|1\n"},
        {[] { return ZavUdarurSetRsyncdSecrets("rsync", "bk", "b|2"); }, "bk:b|2\nroot:r|1\n"},
        {[] { return ZavUdarurSetRsyncdSecrets(nullptr, "root", "r|3"); }, "bk:b|2\nroot:r|3\n"},
        {[] { return ZavUdarurDelSecret("bk"); }, "root:r|3\n"},
        {[] { return ZavUdarurDelSecret("bk"); }, "root:r|3\n"},
    };
    for (const auto& e : edits) {
        ::chmod(root.File("etc/rsyncd.secrets").c_str(), 0666);
        ASSERT_EQ(e.edit(), 0) << e.after;
        EXPECT_EQ(root.Read("etc/rsyncd.secrets"), e.after);
        st = root.Stat("etc/rsyncd.secrets");
        EXPECT_EQ(st.st_mode & 07777, 0640u) << e.after;
        if (owned) {
            EXPECT_EQ(st.st_gid, 25u) << e.after;
        }
    }
    // No `rsyncd.secrets.tmp` is left behind after the rewrites.
    EXPECT_FALSE(root.Has("etc/rsyncd.secrets.tmp"));
}

// The target is shaped like a password file with mode 0600 and group 0, so any write, mode change
// or group change to it would show.
TEST(SecretsFile, APlantedLinkIsNeitherFollowedNorReplaced) {
    NetBkpRoot root;
    root.Write("elsewhere", "root:x:0:0::/:/bin/sh\n");
    ::chmod(root.File("elsewhere").c_str(), 0600);
    ::unlink(root.File("etc/rsyncd.secrets").c_str());
    ASSERT_EQ(::symlink(root.File("elsewhere").c_str(), root.File("etc/rsyncd.secrets").c_str()), 0);

    // Adding, modifying and deleting all fail on the link, leaving the target's contents, mode and
    // group, and the link itself, as they were.
    EXPECT_EQ(ZavUdarurSetRsyncdSecrets(nullptr, "rsync", "c|s"), -1);
    EXPECT_EQ(ZavUdarurSetRsyncdSecrets("root", "root", "c|s"), -1);
    EXPECT_EQ(ZavUdarurDelSecret("root"), -1);
    EXPECT_EQ(root.Read("elsewhere"), "root:x:0:0::/:/bin/sh\n");
    struct stat target = root.Stat("elsewhere");
    EXPECT_EQ(target.st_mode & 07777, 0600u);
    EXPECT_EQ(target.st_gid, 0u);
    EXPECT_TRUE(S_ISLNK(root.Stat("etc/rsyncd.secrets").st_mode));

    // A dangling link is not a missing file either.
    ::unlink(root.File("elsewhere").c_str());
    // Even with its target gone, the link is refused rather than treated as a missing file to
    // create, and nothing appears at the target path.
    EXPECT_EQ(ZavUdarurSetRsyncdSecrets(nullptr, "rsync", "c|s"), -1);
    EXPECT_FALSE(root.Has("elsewhere"));
}

// Refused inputs: a null secret, a name with `:`, a secret with a newline that would add a line, a
// 141-byte secret, and a null name to delete. None of them changes the file.
TEST(SecretsFile, RefusalsWriteNothing) {
    NetBkpRoot root;
    const std::string before = root.Read("etc/rsyncd.secrets");
    EXPECT_EQ(ZavUdarurSetRsyncdSecrets(nullptr, "rsync", nullptr), -1);
    EXPECT_EQ(ZavUdarurSetRsyncdSecrets(nullptr, "rs:ync", "c|s"), -1);
    EXPECT_EQ(ZavUdarurSetRsyncdSecrets(nullptr, "rsync", "c|s\nroot:injected"), -1);
    EXPECT_EQ(ZavUdarurSetRsyncdSecrets(nullptr, "rsync", std::string(141, 's').c_str()), -1);
    EXPECT_EQ(ZavUdarurDelSecret(nullptr), -1);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), before);

    ::unlink(root.File("etc/rsyncd.secrets").c_str());
    // Deleting from a missing secrets file fails, logs the `stat` failure, and does not create the
    // file.
    EXPECT_EQ(ZavUdarurDelSecret("root"), -1);
    EXPECT_NE(root.Messages().find("stat(/etc/rsyncd.secrets) failed!"), std::string::npos);
    EXPECT_FALSE(root.Has("etc/rsyncd.secrets"));
}

// ---- The server restart around an edit ----

TEST(ServerPasswd, StopEditPauseStart) {
    NetBkpRoot root;
    ASSERT_EQ(VELQZavUdarurSetServerPasswd(nullptr, "rsync", "c|s", NETBKP_OP_ADD), 0);
    EXPECT_EQ(root.Calls(), "stop\nstart\n");
    EXPECT_EQ(root.Sleeps(), "sleep 2000\n");
    EXPECT_EQ(root.Read("etc/rsyncd.conf"),
              "uid = root\nauth users = root,rsync\nsecrets file = /etc/rsyncd.secrets\n[backup]\n");
}

// When the settings lack the `secrets file` line, it is appended after the existing lines.
TEST(ServerPasswd, SecretsLineOfTheSettingsAddedWhenMissing) {
    NetBkpRoot root;
    root.Write("etc/rsyncd.conf", "uid = root\nauth users = root\n");
    ASSERT_EQ(VELQZavUdarurSetServerPasswd("root", "root", "c|s", NETBKP_OP_MODIFY), 0);
    EXPECT_EQ(root.Read("etc/rsyncd.conf"), "uid = root\nauth users = root\nsecrets file = /etc/rsyncd.secrets\n");
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), "root:c|s\n");
}

// The 123-byte list makes the add fail, yet the server is still started. Neither file changes, and
// the length refusal is logged.
TEST(ServerPasswd, AFailedEditStillStartsTheServer) {
    NetBkpRoot root;
    root.Write("etc/rsyncd.conf", kLongList);
    const std::string secrets = root.Read("etc/rsyncd.secrets");
    EXPECT_EQ(VELQZavUdarurSetServerPasswd(nullptr, "rsync", "c|s", NETBKP_OP_ADD), -1);
    EXPECT_EQ(root.Calls(), "stop\nstart\n");
    EXPECT_EQ(root.Read("etc/rsyncd.conf"), kLongList);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), secrets);
    EXPECT_NE(root.Messages().find("longer than 127 bytes"), std::string::npos);
}

// A script exiting 1 is logged for both stop and start but does not fail the call, and the edit
// still lands.
TEST(ServerPasswd, AFailingScriptIsOnlyLogged) {
    NetBkpRoot root;
    root.Write("usr/velq/etc/rc.d/S84rsyncd.sh", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(VELQZavUdarurSetServerPasswd("root", "root", "c|s", NETBKP_OP_MODIFY), 0);
    EXPECT_NE(root.Messages().find("failed to stop S84rsyncd.sh."), std::string::npos);
    EXPECT_NE(root.Messages().find("failed to start S84rsyncd.sh."), std::string::npos);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), "root:c|s\n");
}

struct ParameterCase {
    const char* name;
    const char* oldName;
    const char* newName;
    const char* secret;
    int op;
    friend void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.name; }
};

class ServerPasswdParameters : public ::testing::TestWithParam<ParameterCase> {};

// Bad parameters are caught before any script call, so the server is never stopped for a request
// that cannot succeed.
TEST_P(ServerPasswdParameters, RefusedBeforeTheServerStops) {
    const ParameterCase& c = GetParam();
    NetBkpRoot root;
    const std::string conf = root.Read("etc/rsyncd.conf");
    const std::string secrets = root.Read("etc/rsyncd.secrets");
    EXPECT_EQ(VELQZavUdarurSetServerPasswd(c.oldName, c.newName, c.secret, c.op), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(root.Calls(), "");
    EXPECT_EQ(root.Read("etc/rsyncd.conf"), conf);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), secrets);
    EXPECT_NE(root.Messages().find("VELQZavUdarurSetServerPasswd"), std::string::npos);
}

// Operation 3 takes only the old name, and operation 0 is unknown. Names with `:` or empty names,
// and secrets with a line end, are refused like missing arguments.
INSTANTIATE_TEST_SUITE_P(Cases, ServerPasswdParameters,
                         ::testing::Values(ParameterCase{"AddWithoutSecret", nullptr, "rsync", nullptr, 1},
                                           ParameterCase{"AddWithoutName", nullptr, nullptr, "c|s", 1},
                                           ParameterCase{"ModifyWithoutOld", nullptr, "rsync", "c|s", 2},
                                           ParameterCase{"ModifyWithoutSecret", "root", "root", nullptr, 2},
                                           ParameterCase{"DeleteWithoutOld", nullptr, "rsync", nullptr, 3},
                                           ParameterCase{"UnknownOperation", "root", "root", "c|s", 0},
                                           ParameterCase{"NameWithColon", nullptr, "rs:ync", "c|s", 1},
                                           ParameterCase{"EmptyName", nullptr, "", "c|s", 1},
                                           ParameterCase{"SecretWithLineEnd", "root", "root", "c|s\nx:y", 2}),
                         [](const ::testing::TestParamInfo<ParameterCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- A user request's share ----

TEST(AuthUserSet, OrdinaryRenameTouchesNothing) {
    NetBkpRoot root;
    const std::string group = root.Read("etc/group");
    const std::string conf = root.Read("etc/rsyncd.conf");
    const std::string secrets = root.Read("etc/rsyncd.secrets");
    EXPECT_EQ(ZavUdarurAuthUserSet("alice", "bob", "pw"), 0);
    EXPECT_EQ(ZavUdarurAuthUserSet(nullptr, "carol", "pw"), 0);
    EXPECT_EQ(ZavUdarurAuthUserSet("rootless", "administrator", kMd5Hash), 0);
    EXPECT_EQ(root.Read("etc/group"), group);
    EXPECT_EQ(root.Read("etc/rsyncd.conf"), conf);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), secrets);
    EXPECT_EQ(root.Calls(), "");
}

// Renaming `rsync` away removes it from the `smmsp` group, the `auth users` line and the secrets
// file, keeps the file at 0640, and restarts the server once.
TEST(AuthUserSet, RsyncRenamedAwayLeavesAllThree) {
    NetBkpRoot root;
    root.Write("etc/group", std::string(velq::test::kBaseGroup) + std::string("smmsp:x:25:nobody,root,rsync,nobody\n"));
    root.Write("etc/rsyncd.conf", "auth users = root,rsync\nsecrets file = /etc/rsyncd.secrets\n");
    root.Write("etc/rsyncd.secrets", "root:r|1\nrsync:s|2\n");
    // The password given with a rename is the stored hash: no secret needed.
    ASSERT_EQ(ZavUdarurAuthUserSet("rsync", "bob", kMd5Hash), 0);
    EXPECT_EQ(root.Smmsp(), "smmsp:x:25:nobody,root,nobody");
    EXPECT_EQ(root.Read("etc/rsyncd.conf"), "auth users = root\nsecrets file = /etc/rsyncd.secrets\n");
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), "root:r|1\n");
    EXPECT_EQ(root.Stat("etc/rsyncd.secrets").st_mode & 07777, 0640u);
    EXPECT_EQ(root.Calls(), "stop\nstart\n");
}

struct CreateCase {
    const char* name;
    const char* conf;
    const char* confAfter;
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }
};

class AuthUserCreate : public ::testing::TestWithParam<CreateCase> {};

// Creating `rsync` with a plain password adds it to the `smmsp` group before the trailing
// `nobody`, and writes a crypt-and-scramble secret for it.
TEST_P(AuthUserCreate, RsyncWithAPlainPasswordJoinsAllThree) {
    NetBkpRoot root;
    root.Write("etc/rsyncd.conf", GetParam().conf);
    ASSERT_EQ(ZavUdarurAuthUserSet(nullptr, "rsync", "s3cret"), 0);
    EXPECT_EQ(root.Smmsp(), "smmsp:x:25:nobody,root,rsync,nobody");
    EXPECT_EQ(root.Read("etc/rsyncd.conf"), GetParam().confAfter);

    const std::string secrets = root.Read("etc/rsyncd.secrets");
    const size_t at = secrets.find("\nrsync:");
    ASSERT_NE(at, std::string::npos) << secrets;
    // `at` points at the newline before `rsync:`, so `at + 7` skips `\nrsync:`. The length `size -
    // at - 8` also drops the final newline, which assumes `rsync` is the last line.
    const std::string secret = secrets.substr(at + 7, secrets.size() - at - 8);
    EXPECT_EQ(secret, NetBkpRoot::Secret("s3cret"));
    // The service gets the password back from the second half.
    EXPECT_EQ(Unscramble(secret.substr(secret.find('|') + 1)), "s3cret");
    // The crypt half starts with the first two characters of the default salt.
    EXPECT_EQ(secret.substr(0, 2), std::string(SZ_NETBKP_CRYPT_SALT_DEFAULT).substr(0, 2));
}

// `rsync` is appended to an existing `auth users` line; without one, both the `auth users` and
// `secrets file` lines are added.
INSTANTIATE_TEST_SUITE_P(
    Confs, AuthUserCreate,
    ::testing::Values(CreateCase{"WithAuthUsersLine", "auth users = root\nsecrets file = /etc/rsyncd.secrets\n",
                                 "auth users = root,rsync\nsecrets file = /etc/rsyncd.secrets\n"},
                      CreateCase{"WithoutAuthUsersLine", "uid = root\n",
                                 "uid = root\nauth users = rsync\nsecrets file = /etc/rsyncd.secrets\n"}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

// A new password for `admin` replaces `root`'s secret. The settings and group files stay as they
// were.
TEST(AuthUserSet, AdminModificationUpdatesRoot) {
    NetBkpRoot root;
    const std::string group = root.Read("etc/group");
    ASSERT_EQ(ZavUdarurAuthUserSet("admin", "admin", "newpass"), 0);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), "root:" + NetBkpRoot::Secret("newpass") + "\n");
    EXPECT_EQ(root.Read("etc/rsyncd.conf"),
              "uid = root\nauth users = root\nsecrets file = /etc/rsyncd.secrets\n[backup]\n");
    EXPECT_EQ(root.Read("etc/group"), group);
}

// Renaming to another case moves both the secret line and the group entry under the new spelling,
// keeping `s|2`.
TEST(AuthUserSet, AnMd5HashKeepsTheCurrentSecret) {
    NetBkpRoot root;
    root.Write("etc/group", std::string(velq::test::kBaseGroup) + std::string("smmsp:x:25:nobody,root,rsync,nobody\n"));
    root.Write("etc/rsyncd.secrets", "root:r|1\nrsync:s|2\n");
    ASSERT_EQ(ZavUdarurAuthUserSet("rsync", "RSYNC", kMd5Hash), 0);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), "root:r|1\nRSYNC:s|2\n");
    EXPECT_EQ(root.Smmsp(), "smmsp:x:25:nobody,root,RSYNC,nobody");
    // admin is served as root, so root's secret is the one kept.
    ASSERT_EQ(ZavUdarurAuthUserSet("admin", "admin", kMd5Hash), 0);
    EXPECT_EQ(root.Read("etc/rsyncd.secrets"), "root:r|1\nRSYNC:s|2\n");
}

// `"(null)"` in the table stands for a null password pointer. The other rows fail because a
// hash-shaped password needs an existing secret with a `|` in it, or because the password is 64
// bytes.
TEST(AuthUserSet, RefusalsAndUnsettledCasesFailWithAMessage) {
    const struct {
        const char* name;
        const char* secrets;
        const char* oldName;
        const char* newName;
        std::string password;
        const char* message;
    } cases[] = {
        {
            "NullPassword",
            "root:r|1\n",
            "root",
            "root",
            "(null)",
            "ZavUdarurAuthUserSet(",
        },
        {"SecretMissing", "admin:a|1\n", "rsync", "rsync", kMd5Hash, "can not get rsync server password!"},
        {"SecretWithoutBar", "rsync:garbled\n", "rsync", "rsync", kMd5Hash, "format error!"},
        {"Password64Bytes", "root:r|1\n", nullptr, "rsync", std::string(64, 'p'), "longer than 63"},
    };
    for (const auto& c : cases) {
        // A fresh root per row keeps one row's writes from affecting the next.
        NetBkpRoot root;
        root.Write("etc/rsyncd.secrets", c.secrets);
        const std::string group = root.Read("etc/group");
        const std::string conf = root.Read("etc/rsyncd.conf");
        const char* password = c.password == "(null)" ? nullptr : c.password.c_str();
        EXPECT_EQ(ZavUdarurAuthUserSet(c.oldName, c.newName, password), -1) << c.name;
        EXPECT_NE(root.Messages().find(c.message), std::string::npos) << c.name << ": " << root.Messages();
        // Each refusal leaves the secrets, group and settings files unchanged and never calls the
        // script.
        EXPECT_EQ(root.Read("etc/rsyncd.secrets"), c.secrets) << c.name;
        EXPECT_EQ(root.Read("etc/group"), group) << c.name;
        EXPECT_EQ(root.Read("etc/rsyncd.conf"), conf) << c.name;
        EXPECT_EQ(root.Calls(), "") << c.name;
    }
}

struct RequestCase {
    const char* name;
    const char* conf;
    std::vector<VELQUSERSET> entries;
    const char* calls;
    friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class UserRequestRestart : public ::testing::TestWithParam<RequestCase> {};

// However many entries touch `rsync` or `admin`, a request restarts the server at most once.
TEST_P(UserRequestRestart, OneStopAndStartPerRequest) {
    const RequestCase& c = GetParam();
    NetBkpRoot root;
    root.Write("etc/rsyncd.conf", c.conf);
    root.Write("usr/velq/etc/private/smbpasswd", "");
    root.Write("etc.defaults/velqinfo.conf", "guestsupport=\"yes\"\nmaxaccounts=\"20\"\n");
    // The failure list is allocated before the call and freed after it, whatever the call
    // returned.
    PVLIB_SZLIST failed = PslVLIBSzListAlloc(1024);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(VELQUserSetLocal(c.entries.data(), static_cast<int>(c.entries.size()), &failed), 0) << root.Messages();
    VLIBSzListFree(failed);
    EXPECT_EQ(root.Calls(), c.calls);
    // The 2000 wait is expected exactly when a restart is.
    EXPECT_EQ(root.Sleeps(), *c.calls == '\0' ? "" : "sleep 2000\n");
    // The edits themselves are all made.
    if (*c.calls != '\0') {
        EXPECT_NE(root.Read("etc/rsyncd.secrets").find("rsync:"), std::string::npos);
    }
}

// Creating `rsync` and changing `admin`'s password in one request still gives a single stop and
// start; ordinary users alone give none.
INSTANTIATE_TEST_SUITE_P(
    Requests, UserRequestRestart,
    ::testing::Values(RequestCase{"CreateRsyncWithoutAuthUsersLine",
                                  "uid = root\n",
                                  {{0, nullptr, "rsync", "s3cret", "backup", 0, nullptr}},
                                  "stop\nstart\n"},
                      RequestCase{"CreateRsyncAndChangeAdminsPassword",
                                  "auth users = root\nsecrets file = /etc/rsyncd.secrets\n",
                                  {{0, nullptr, "rsync", "s3cret", "backup", 0, nullptr},
                                   {0, "admin", "admin", "newpass", "System default user", 0, nullptr}},
                                  "stop\nstart\n"},
                      RequestCase{
                          "OrdinaryUsersOnly",
                          "auth users = root\n",
                          {{0, nullptr, "carol", "pw", "c", 0, nullptr}, {0, nullptr, "dave", "pw", "d", 0, nullptr}},
                          ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

}  // namespace
