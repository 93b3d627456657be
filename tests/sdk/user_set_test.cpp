// The user request: creating, modifying and renaming users, its refusals,
// and the files it keeps in step.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <ostream>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/account_fixture.hpp"
#include "tests/sdk/user_set_fixture.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/password.h"
#include "velq/strlist.h"
#include "velq/user_set.h"

// Used by RunTool so that the spawned host tools inherit the test's environment.
extern char** environ;

namespace velq::test {
namespace {

TEST_F(UserSetTest, RenameCarriesTheNameIntoEveryFileAndKeepsTheRest) {
    ASSERT_EQ(Run({Rename("ftp", "ftp1")}), 0) << root_.Messages();
    // The description comes from the entry, while the uid, the gid and the home set by the fixture
    // stay unchanged.
    EXPECT_EQ(LineOf("etc/passwd", "ftp1:"), "ftp1:x:1030:100:FTP user:/home/ftp:/bin/csh");
    EXPECT_EQ(LineOf("etc/passwd", "ftp:"), "");
    // The entry's password is stored as given, the last-change field becomes today, and the aging
    // fields 0:99999:7 from the fixture are kept.
    EXPECT_EQ(LineOf("etc/shadow", "ftp1:"), "ftp1:$1$salt$hash:" + std::to_string(Today()) + ":0:99999:7:::");
    EXPECT_EQ(LineOf("etc/group", "staff:"), "staff:x:1001:nobody,ftp1,bob,nobody");
    // The first element of a list is never renamed.
    EXPECT_EQ(LineOf("etc/group", "first:"), "first:x:1002:ftp,bob");
    // Only the valid users and write list values change; the comment value "ftp,files" is left as
    // it was.
    EXPECT_EQ(root_.Read("usr/velq/etc/smb.conf"),
              "[share]\n\tvalid users=nobody,ftp1,bob\n\tcomment=ftp,files\n\twrite list=nobody,ftp1\n");
    // The hashes stay; the name and the day of the change are new.
    std::string smb = LineOf("usr/velq/etc/private/smbpasswd", "ftp1:");
    // The check stops at "[U " so the padding of the flags field is not fixed by the test.
    EXPECT_EQ(smb.find("ftp1:1030:AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U "), 0u) << smb;
    EXPECT_EQ(smb.find("LCT-00000001"), std::string::npos) << smb;
    // ftp's mail line is dropped rather than carried over to ftp1; bob's line stays.
    EXPECT_EQ(root_.Read("etc/mail"), "bob=\"bob@example.org\"\n");
    ExpectNoLeftovers();
}

// The share configuration and the mail file are optional: the rename still succeeds without them
// and does not create them.
TEST_F(UserSetTest, RenameWithoutSharingConfigurationOrMailFile) {
    ::unlink(root_.File("usr/velq/etc/smb.conf").c_str());
    ::unlink(root_.File("etc/mail").c_str());
    ASSERT_EQ(Run({Rename("ftp", "ftp1")}), 0) << root_.Messages();
    EXPECT_EQ(LineOf("etc/passwd", "ftp1:"), "ftp1:x:1030:100:FTP user:/home/ftp:/bin/csh");
    EXPECT_EQ(LineOf("etc/group", "staff:"), "staff:x:1001:nobody,ftp1,bob,nobody");
    struct stat st {};
    EXPECT_NE(::lstat(root_.File("usr/velq/etc/smb.conf").c_str(), &st), 0);
    EXPECT_NE(::lstat(root_.File("etc/mail").c_str(), &st), 0);
    ExpectNoLeftovers();
}

// A rename and a creation in one request both rewrite shadow, and the replaced file must still
// have mode 0640.
TEST_F(UserSetTest, ShadowKeepsItsModeThroughARequest) {
    ::chmod(root_.File("etc/shadow").c_str(), 0640);
    ASSERT_EQ(Run({Rename("ftp", "ftp1"), Create("carol")}), 0) << root_.Messages();
    struct stat st {};
    ASSERT_EQ(::stat(root_.File("etc/shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(UserSetTest, PasswordOfALockedAccountCanBeSet) {
    // In std::regex_replace's default format, "$$" yields a literal "$", so ftp's password field
    // becomes "!$1$abcdefgh$..." with a leading "!".
    root_.Write("etc/shadow", std::regex_replace(root_.Read("etc/shadow"), std::regex("ftp:[^:]*:"),
                                                 "ftp:!$$1$$abcdefgh$$gyPqltr49ET96qfEMI36o/:"));
    ASSERT_NE(LineOf("etc/shadow", "ftp:!$1$"), "");
    // The old and new names are equal, so the entry modifies ftp instead of renaming it.
    VELQUSERSET entry = {0, "ftp", "ftp", "newpass", "ftp", 0, nullptr};
    ASSERT_EQ(Run({entry}), 0) << root_.Messages();
    std::string hash = LineOf("etc/shadow", "ftp:");
    // Skip "ftp:" (4 characters) and keep the text up to the next colon, which is the password
    // field.
    hash = hash.substr(4, hash.find(':', 4) - 4);
    // The new field starts with "$1$", so the leading "!" of the locked field is not kept.
    ASSERT_EQ(hash.substr(0, 3), "$1$") << hash;
    // The stored hash is that of the new password.
    EXPECT_EQ(std::string(SDKIPasswdCrypt("newpass", hash.c_str())), hash);
}

// Creating the rsync account also makes it a member of smmsp: that writer
// runs inside the request, under its locks, and leaves the request's
// temporaries to its commit.
TEST_F(UserSetTest, NetworkBackupStepInsideTheRequestKeepsItsTemporaries) {
    ::mkdir(root_.File("usr/velq/etc/rc.d").c_str(), 0755);
    root_.Write("usr/velq/etc/rc.d/S84rsyncd.sh", "#!/bin/sh\n");
    ::chmod(root_.File("usr/velq/etc/rc.d/S84rsyncd.sh").c_str(), 0755);
    // smmsp holds nobody twice, and the test expects rsync to be placed between the two.
    root_.Write("etc/group", root_.Read("etc/group") + "smmsp:x:25:nobody,nobody\n");
    root_.Write("etc/rsyncd.conf", "auth users = root\nsecrets file = /etc/rsyncd.secrets\n");
    root_.Write("etc/rsyncd.secrets", "");
    ASSERT_EQ(Run({Create("rsync")}), 0) << root_.Messages();
    EXPECT_EQ(LineOf("etc/group", "smmsp:"), "smmsp:x:25:nobody,rsync,nobody");
    EXPECT_NE(LineOf("etc/passwd", "rsync:"), "");
    EXPECT_NE(LineOf("etc/shadow", "rsync:$1$"), "");
    EXPECT_NE(LineOf("usr/velq/etc/private/smbpasswd", "rsync:"), "");
    // No temporary file is left once the inner step's writes are committed with the request.
    ExpectNoLeftovers();
}

// A name that differs from the old one only in case counts as a rename, not as a clash with an
// existing user.
TEST_F(UserSetTest, ChangingOnlyTheCaseOfANameIsARename) {
    ASSERT_EQ(Run({Rename("ftp", "FTP")}), 0) << root_.Messages();
    EXPECT_EQ(LineOf("etc/passwd", "FTP:"), "FTP:x:1030:100:FTP user:/home/ftp:/bin/csh");
    EXPECT_EQ(LineOf("etc/group", "staff:"), "staff:x:1001:nobody,FTP,bob,nobody");
}

// With the counter at 1040 the new user gets 1041, and the counter file is rewritten to 1041.
TEST_F(UserSetTest, CreationWritesThreeAgreeingLinesWithAFreshUid) {
    root_.Write("etc/curUID.conf", "UID=1040\n");
    // 64 characters are accepted here, and kName65 in the refusal cases is one character too long.
    const std::string name64(64, 'a');
    VELQUSERSET entry = {0, nullptr, name64.c_str(), "password", "a:b", 0, "a@example.org"};
    ASSERT_EQ(Run({entry}), 0) << root_.Messages();
    // The description is stored colon-encoded.
    EXPECT_EQ(LineOf("etc/passwd", name64 + ":"), name64 + ":x:1041:100:a;,b:/:/bin/csh");
    EXPECT_EQ(root_.Read("etc/curUID.conf"), "UID=1041\n");
    std::string shadow = LineOf("etc/shadow", name64 + ":");
    // The prefix compared is the 64-character name, a colon and "$1$", 68 characters in all.
    EXPECT_EQ(shadow.substr(0, name64.size() + 4), name64 + ":$1$");
    EXPECT_NE(shadow.find(":" + std::to_string(Today()) + ":0:99999:7:::"), std::string::npos) << shadow;
    std::string smb = LineOf("usr/velq/etc/private/smbpasswd", name64 + ":");
    // The name plus 6 characters covers ":1041:", so the smbpasswd line carries the same uid as
    // passwd.
    EXPECT_EQ(smb.substr(0, name64.size() + 6), name64 + ":1041:") << smb;
    EXPECT_NE(smb.find("8846F7EAEE8FB117AD06BDD830B7586C"), std::string::npos) << smb;
    EXPECT_NE(root_.Read("etc/mail").find(name64 + "=\"a@example.org\""), std::string::npos);
    ExpectNoLeftovers();
}

// One refused request: its entries, the expected return value, the expected error code, and the
// names expected in the failed list.
struct Refusal {
    const char* name;
    std::vector<VELQUSERSET> entries;
    int result;
    unsigned int code;  // 0: not checked
    std::vector<std::string> failed;
    // The limit line written to velqinfo.conf; an empty string leaves out the maxaccounts key.
    const char* limit = "maxaccounts=\"20\"\n";
};

// Lets gtest print a failing parameter by its case name.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class UserSetRefusalTest : public UserSetTest, public ::testing::WithParamInterface<Refusal> {};

const std::string kName65(65, 'b');

TEST_P(UserSetRefusalTest, IsClearAndWritesNothing) {
    const Refusal& c = GetParam();
    // guestsupport is kept, and only the limit line varies from case to case.
    root_.Write("etc.defaults/velqinfo.conf", std::string("guestsupport=\"yes\"\n") + c.limit);
    // bob (uid 1031) is the existing user that the rename cases collide with.
    root_.AddUser("bob", 1031);
    std::map<std::string, std::string> before = Snapshot();
    std::vector<std::string> failed;
    // The error is cleared first so that the code checked afterwards can only come from this
    // request.
    VLIBErrSet(0);
    EXPECT_EQ(Run(c.entries, &failed), c.result) << root_.Messages();
    if (c.code != 0) {
        EXPECT_EQ(VLIBErrGet(), c.code);
    }
    EXPECT_EQ(failed, c.failed);
    // Every refusal must leave every watched file exactly as it was before the request.
    EXPECT_EQ(Snapshot(), before);
    ExpectNoLeftovers();
}

// The return value depends on what stands beside the refused entry. A rename onto bob alone gives
// -1, but beside a valid creation it gives -3 with ERR_USER_EXISTS; bob is reported as failed in
// both cases. Duplicates by case, bad parameters and limit problems give -1 with an empty failed
// list. An absent limit key and a limit that is reached give -6. A limit of 2 refuses even a plain
// rename, and a limit that is not a number gives ERR_KEY_UNEXPECTED. Each instance is named after
// Refusal::name.
INSTANTIATE_TEST_SUITE_P(
    Requests, UserSetRefusalTest,
    ::testing::Values(
        Refusal{"OnlyEntryRenamesOntoAUser", {Rename("ftp", "bob")}, -1, 0, {"bob"}},
        Refusal{
            "RenameOntoAUserBesideAValidEntry", {Rename("ftp", "bob"), Create("carol")}, -3, ERR_USER_EXISTS, {"bob"}},
        Refusal{"NameOf65Characters", {Create(kName65.c_str()), Create("carol")}, -2, ERR_INVALID_USER, {kName65}},
        Refusal{"NameWithAColon", {Create("a:b"), Create("carol")}, -2, ERR_INVALID_USER, {"a:b"}},
        Refusal{"OldNameMissing", {Rename("nosuch", "other"), Create("carol")}, -4, ERR_NO_SUCH_USER, {"other"}},
        Refusal{
            "RenameOntoAUserBeingCreated", {Rename("ftp", "carol"), Create("Carol")}, -5, ERR_NAME_CONFLICT, {"FTP"}},
        Refusal{"CaseTwinsCreated", {Create("carol"), Create("CAROL")}, -1, ERR_INVALID_USER, {}},
        Refusal{"TwoRenamesOntoOneName", {Rename("ftp", "dave"), Rename("bob", "Dave")}, -1, ERR_INVALID_USER, {}},
        Refusal{"OneUserModifiedTwice", {Rename("ftp", "dave"), Rename("FTP", "erin")}, -1, ERR_INVALID_USER, {}},
        Refusal{"NullPassword", {{0, nullptr, "carol", nullptr, nullptr, 0, nullptr}}, -1, ERR_BAD_PARAMETERS, {}},
        Refusal{"LineBreakInMail", {{0, nullptr, "carol", "pw", nullptr, 0, "a\nroot=x"}}, -1, ERR_BAD_PARAMETERS, {}},
        Refusal{"OnlyEmptyNames",
                {{0, nullptr, "", "pw", nullptr, 0, nullptr}, {0, "ftp", nullptr, "pw", nullptr, 0, nullptr}},
                -1,
                0,
                {}},
        Refusal{"LimitAbsent", {Create("carol")}, -6, ERR_USER_LIMIT, {}, ""},
        Refusal{"LimitNegative", {Create("carol")}, -1, ERR_USER_LIMIT, {}, "maxaccounts=\"-3\"\n"},
        Refusal{"LimitBelowTheUsersThere", {Rename("ftp", "ftp1")}, -1, ERR_USER_LIMIT, {}, "maxaccounts=\"2\"\n"},
        Refusal{"LimitNotANumber", {Create("carol")}, -1, ERR_KEY_UNEXPECTED, {}, "maxaccounts=\"many\"\n"},
        Refusal{"LimitReached", {Create("carol"), Create("dave")}, -6, ERR_USER_LIMIT, {}, "maxaccounts=\"5\"\n"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(UserSetTest, MissingArgumentsAreRefusedBeforeAnyLock) {
    PVLIB_SZLIST list = PslVLIBSzListAlloc(1024);
    VELQUSERSET entry = Create("carol");
    // A null entry array, a zero count and a null list pointer are each refused with -1.
    EXPECT_EQ(VELQUserSetLocal(nullptr, 1, &list), -1);
    EXPECT_EQ(VELQUserSetLocal(&entry, 0, &list), -1);
    EXPECT_EQ(VELQUserSetLocal(&entry, 1, nullptr), -1);
    // This checks only the code left by the last of the three calls.
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    // The public call returns -1 when its first argument is 2, where the other tests pass 1.
    EXPECT_EQ(VELQUserSet(2, &entry, 1), -1);
    VLIBSzListFree(list);
    // None of the refused calls created carol.
    EXPECT_EQ(LineOf("etc/passwd", "carol:"), "");
}

TEST_F(UserSetTest, PublicCallCountsTheEntriesCarriedOut) {
    VELQUSERSET entries[] = {Create("carol"), {0, nullptr, nullptr, "pw", nullptr, 0, nullptr}, Create("dave")};
    // The public call returns 3 for three entries, even though the middle entry has neither an old
    // nor a new name, and the entry after it is still written.
    EXPECT_EQ(VELQUserSet(1, entries, 3), 3) << root_.Messages();
    EXPECT_NE(LineOf("etc/passwd", "dave:"), "");
}

TEST_F(UserSetTest, DamagedAccountLinesRefuseTheRequest) {
    struct Case {
        const char* file;
        std::string content;
    };
    // In order, the cases hold: a passwd line with three fields, a negative uid, a case twin of
    // ftp, a shadow line of five fields, a shadow with no line for ftp, a group list ending in an
    // empty member, and a share whose user list holds only ftp.
    const std::vector<Case> cases = {
        {"etc/passwd", std::string(kBasePasswd) + "ftp:x:1030:100:ftp:/home/ftp:/bin/csh\nbroken:x:1040\n"},
        {"etc/passwd", std::string(kBasePasswd) + "ftp:x:1030:100:ftp:/home/ftp:/bin/csh\nneg:x:-5:100::/:/bin/sh\n"},
        {"etc/passwd", std::string(kBasePasswd) + "ftp:x:1030:100:ftp:/home/ftp:/bin/csh\nFTP:x:1031:100::/:/bin/sh\n"},
        {"etc/shadow", std::string(kBaseShadow) + "ftp:$1$salt$hash:19000:0:99999\n"},
        {"etc/shadow", std::string(kBaseShadow)},
        {"etc/group", std::string(kBaseGroup) + "staff:x:1001:nobody,\n"},
        {"usr/velq/etc/smb.conf", "[share]\n\tvalid users=ftp\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content);
        // A separate tree for each case keeps the damage of one case out of the next.
        AccountRoot root;
        root.Write("etc/passwd", std::string(kBasePasswd) + "ftp:x:1030:100:ftp:/home/ftp:/bin/csh\n");
        root.Write("etc/shadow", std::string(kBaseShadow) + "ftp:$1$salt$hash:19000:0:99999:7:::\n");
        root.Write("usr/velq/etc/private/smbpasswd", "");
        root.Write("usr/velq/etc/smb.conf", "[share]\n\tvalid users=nobody,ftp\n");
        root.Write(c.file, c.content);
        // The reads follow the write of the damage, so each file is compared with its damaged
        // content.
        const std::string passwd = root.Read("etc/passwd");
        const std::string shadow = root.Read("etc/shadow");
        const std::string group = root.Read("etc/group");
        const std::string smb = root.Read("usr/velq/etc/smb.conf");
        PVLIB_SZLIST list = PslVLIBSzListAlloc(1024);
        VELQUSERSET entry = Rename("ftp", "ftp1");
        EXPECT_EQ(VELQUserSetLocal(&entry, 1, &list), -1);
        VLIBSzListFree(list);
        EXPECT_EQ(root.Read("etc/passwd"), passwd);
        EXPECT_EQ(root.Read("etc/shadow"), shadow);
        EXPECT_EQ(root.Read("etc/group"), group);
        EXPECT_EQ(root.Read("usr/velq/etc/smb.conf"), smb);
        // Only the .tmp names are checked here.
        for (const char* tmp : {"etc/passwd.tmp", "etc/shadow.tmp", "etc/group.tmp", "usr/velq/etc/smb.conf.tmp",
                                "usr/velq/etc/private/smbpasswd.tmp"}) {
            struct stat st {};
            EXPECT_NE(::lstat(root.File(tmp).c_str(), &st), 0) << tmp;
        }
    }
}

TEST_F(UserSetTest, UidsRunOutAfterEveryNumberOfTheRangeIsTaken) {
    std::string passwd = root_.Read("etc/passwd");
    // Together with admin (1024), guest (1025) and ftp (1030), these lines take every uid from
    // 1024 to 2048.
    for (int uid = 1026; uid <= 2048; ++uid) {
        if (uid != 1030) passwd += "u" + std::to_string(uid) + ":x:" + std::to_string(uid) + ":100::/:/bin/csh\n";
    }
    root_.Write("etc/passwd", passwd);
    // A limit of 5000 keeps the account count below the limit, so the refusal comes from the
    // exhausted uid range, even though it is reported as ERR_USER_LIMIT.
    root_.Write("etc.defaults/velqinfo.conf", "maxaccounts=\"5000\"\n");
    std::map<std::string, std::string> before = Snapshot();
    VLIBErrSet(0);
    EXPECT_EQ(Run({Create("carol")}), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_USER_LIMIT);
    EXPECT_NE(root_.Messages().find("Out of UID"), std::string::npos);
    EXPECT_EQ(Snapshot(), before);
    ExpectNoLeftovers();
    // One number free again: it is found past the wrap from 2048 to 1024.
    root_.Write("etc/curUID.conf", "UID=2000\n");
    // With the counter at 2000 the search runs from 2001 to 2048, wraps to 1024, and the first
    // free uid it finds is 1500.
    root_.Write("etc/passwd", std::regex_replace(passwd, std::regex("u1500:x:1500:[^\n]*\n"), ""));
    EXPECT_EQ(Run({Create("carol")}), 0) << root_.Messages();
    // "carol:x:1500:100:" is 17 characters long.
    EXPECT_EQ(LineOf("etc/passwd", "carol:").substr(0, 17), "carol:x:1500:100:");
}

TEST_F(UserSetTest, WebAdministratorAndGuestFollowTheirPasswords) {
    root_.Write("usr/velq/etc/.htpasswd", "admin:old\nother:x\n");
    root_.Write("usr/velq/etc/afpd.conf", "- -transall -uamlist uams_guest.so,uams_clrtxt.so\n");
    VELQUSERSET admin = {0, "admin", "admin", "newpass", "System default user", 0, nullptr};
    VELQUSERSET guest = {0, "guest", "guest", "guestpw", "Guest", 0, nullptr};
    // Setting the admin password also rewrites admin's .htpasswd line, and setting a guest
    // password switches the file service's guest module.
    ASSERT_EQ(Run({admin, guest}), 0) << root_.Messages();
    std::string hash = LineOf("etc/shadow", "admin:");
    // Skip "admin:" (6 characters) to reach the password field.
    hash = hash.substr(6, hash.find(':', 6) - 6);
    EXPECT_EQ(hash.substr(0, 3), "$1$");
    // .htpasswd gets the same hash as shadow, and the other lines are kept.
    EXPECT_EQ(root_.Read("usr/velq/etc/.htpasswd"), "admin:" + hash + "\nother:x\n");
    EXPECT_EQ(root_.Read("usr/velq/etc/afpd.conf"), "- -transall -uamlist uams_noguest.so,uams_clrtxt.so\n");
    EXPECT_EQ(LineOf("etc/passwd", "admin:"), "admin:x:1024:100:System default user:/:/bin/sh");
}

TEST_F(UserSetTest, GuestSettingOfTheFileService) {
    struct Case {
        const char* content;
        int enable;
        int result;
        const char* after;
    };
    // With enable 1, uams_guest.so becomes uams_noguest.so, and with enable 0 the reverse happens;
    // each call returns 1. Without -uamlist the call returns 0 and the file stays unchanged.
    for (const Case& c : {Case{"- -uamlist uams_guest.so\n", 1, 1, "- -uamlist uams_noguest.so\n"},
                          Case{"- -uamlist uams_noguest.so\n", 0, 1, "- -uamlist uams_guest.so\n"},
                          Case{"- -transall uams_guest.so\n", 1, 0, "- -transall uams_guest.so\n"}}) {
        root_.Write("usr/velq/etc/afpd.conf", c.content);
        EXPECT_EQ(SDKISetGuestAfpd(c.enable), c.result) << c.content;
        EXPECT_EQ(root_.Read("usr/velq/etc/afpd.conf"), c.after);
        struct stat st {};
        // No temporary file remains after any of the cases.
        EXPECT_NE(::lstat(root_.File("usr/velq/etc/afpd.conf.tmp").c_str(), &st), 0);
    }
    ::unlink(root_.File("usr/velq/etc/afpd.conf").c_str());
    // A missing afpd.conf gives -1 with ERR_NOT_EXIST.
    EXPECT_EQ(SDKISetGuestAfpd(1), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_NOT_EXIST);
}

// The scheduler is told by a signal, and only a process of the appliance.
TEST_F(UserSetTest, SchedulerOfTheApplianceGetsTheReloadSignal) {
    // support_download is enabled for this test.
    root_.Write("etc.defaults/velqinfo.conf", "maxaccounts=\"20\"\nsupport_download=\"yes\"\n");
    ::mkdir(root_.File("var/run").c_str(), 0755);
    auto spawn = [&](bool appliance) {
        std::string rootEnv = "VELQ_ROOT=" + root_.Path();
        // The appliance process gets an environment holding only VELQ_ROOT set to the test root,
        // while the other process gets an empty environment.
        std::vector<char*> env = {appliance ? rootEnv.data() : nullptr, nullptr};
        char program[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {program, seconds, nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, env.data()), 0);
        return pid;
    };
    for (bool appliance : {true, false}) {
        SCOPED_TRACE(appliance ? "appliance process" : "outside process");
        pid_t pid = spawn(appliance);
        // The pid file names the sleeper, so the request's signal can only reach it.
        root_.Write("var/run/scheduler.pid", std::to_string(pid) + "\n");
        VELQUSERSET entry = Create(appliance ? "carol" : "dave");
        EXPECT_EQ(VELQUserSet(1, &entry, 1), 1) << root_.Messages();
        int status = 0;
        pid_t done = 0;
        // Polls for up to 20 × 50 ms, that is one second, for the sleeper to end.
        for (int i = 0; i < 20 && done == 0; ++i) {
            ::usleep(50000);
            done = ::waitpid(pid, &status, WNOHANG);
        }
        if (appliance) {
            if (done == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            // sleep has no handler for SIGUSR1, so receiving the signal ends it, and the status
            // must show that signal. If it did not end, it is killed and the check fails.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
        } else {
            // The outside process must still be running after the second; it is then killed and
            // reaped.
            EXPECT_EQ(done, 0) << "a process outside the appliance was signalled";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
}

}  // namespace
}  // namespace velq::test

namespace velq::test {
namespace {

// Runs a program of the host with the arguments (no shell): its exit status.
int RunTool(std::vector<std::string> args) {
    // args is taken by value, so data() gives the writable char* that argv needs.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] must be a full path, since posix_spawn does no PATH search.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 covers both a failed spawn and a child that did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    // Splits on newlines without adding an empty last line, so "a\nb\n" gives {"a", "b"}, and an
    // empty text gives no lines.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // Sorting makes the comparison ignore differences in line order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A group line with its member list sorted: the tool appends a renamed
// member at the end of the list, this library keeps its place.
std::string SortedMembers(const std::string& line) {
    // The members follow the last colon. For example, "staff:x:1001:nobody,ftp1,bob,nobody"
    // becomes "staff:x:1001:bob,ftp1,nobody,nobody".
    size_t colon = line.rfind(':');
    std::vector<std::string> members = SortedLines(std::regex_replace(line.substr(colon + 1), std::regex(","), "\n"));
    std::string out = line.substr(0, colon + 1);
    for (size_t i = 0; i < members.size(); ++i) out += (i > 0 ? "," : "") + members[i];
    return out;
}

// shadow-utils' own rename on a copy of the same files gives the same
// lines, apart from the differences this library makes on purpose: gid 100,
// the shell by name and the day of the last change; both results pass the
// tools' own checks.
TEST_F(UserSetTest, RenameAgreesWithTheSystemAccountTools) {
    // Skips the test when usermod or pwck is missing.
    if (::access("/usr/sbin/usermod", X_OK) != 0 || ::access("/usr/sbin/pwck", X_OK) != 0) {
        GTEST_SKIP() << "shadow-utils not installed";
    }
    // Gives ftp gid 1001 and /bin/sh; the tool's passwd result is mapped back to gid 100 and
    // /bin/csh below, before comparing.
    root_.Write("etc/passwd",
                std::regex_replace(root_.Read("etc/passwd"), std::regex("ftp:x:1030:100:ftp:/home/ftp:/bin/csh"),
                                   "ftp:x:1030:1001:ftp:/home/ftp:/bin/sh"));
    root_.AddUser("bob", 1031);
    // Lists as this library writes them, framed by the placeholder: the
    // first member of a list is never renamed (see the group test above).
    root_.Write("etc/group", std::string(kBaseGroup) + "staff:x:1001:nobody,ftp,bob,nobody\n");
    // The home directories and the shells must exist for pwck to accept the lines.
    for (const char* dir : {"home", "home/ftp"}) ::mkdir(root_.File(dir).c_str(), 0755);
    for (const char* shell : {"bin/sh", "bin/csh"}) {
        root_.Write(shell, "");
        ::chmod(root_.File(shell).c_str(), 0755);
    }
    ::chmod(root_.File("etc/shadow").c_str(), 0600);
    // The tool renames on its own copy of passwd, shadow and group, passed with --prefix, so the
    // two results can be compared.
    TempDir copy;
    ::mkdir(copy.File("etc").c_str(), 0755);
    for (const char* file : {"etc/passwd", "etc/shadow", "etc/group"}) WriteFile(copy.File(file), root_.Read(file));
    ::chmod(copy.File("etc/shadow").c_str(), 0600);

    // The description stays "ftp", so the comment field matches what usermod keeps.
    VELQUSERSET entry = {0, "ftp", "ftp1", kFtpHash, "ftp", 0, nullptr};
    ASSERT_EQ(Run({entry}), 0) << root_.Messages();
    ASSERT_EQ(RunTool({"/usr/sbin/usermod", "-l", "ftp1", "ftp", "--prefix", copy.Path()}), 0);

    std::string theirs = ReadFile(copy.File("etc/passwd"));
    theirs = std::regex_replace(theirs, std::regex("ftp1:x:1030:1001:ftp:/home/ftp:/bin/sh"),
                                "ftp1:x:1030:100:ftp:/home/ftp:/bin/csh");  // gid 100, shell by name
    EXPECT_EQ(SortedLines(root_.Read("etc/passwd")), SortedLines(theirs));
    std::string theirShadow =
        std::regex_replace(ReadFile(copy.File("etc/shadow")), std::regex("ftp1:(\\$1\\$salt\\$hash):19000:"),
                           "ftp1:$1:" + std::to_string(Today()) + ":");  // day of the change
    EXPECT_EQ(SortedLines(root_.Read("etc/shadow")), SortedLines(theirShadow));
    std::vector<std::string> ours = SortedLines(root_.Read("etc/group"));
    std::vector<std::string> theirGroup = SortedLines(ReadFile(copy.File("etc/group")));
    // Both results must have the same number of group lines before they are compared line by line.
    ASSERT_EQ(ours.size(), theirGroup.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(SortedMembers(ours[i]), SortedMembers(theirGroup[i]));

    // -r checks without changing anything, and -R checks the account files inside the test root.
    EXPECT_EQ(RunTool({"/usr/sbin/pwck", "-r", "-R", root_.Path()}), 0);
    EXPECT_EQ(RunTool({"/usr/sbin/grpck", "-r", "-R", root_.Path()}), 0);
}

}  // namespace
}  // namespace velq::test

namespace velq::test {
namespace {

// The uid counter: the next free uid after it, wrapping from 2048 to 1024;
// a counter that is no uid of the range starts at 1024.
TEST_F(UserSetTest, UidCounterPicksTheNextFreeNumber) {
    // A missing counter gives 1026. 1029 gives 1031, because ftp holds 1030. 2048 wraps to 1024
    // and gives 1026, because 1024 and 1025 are taken. A counter that is not a number, is too
    // large or is negative starts at 1024, which also gives 1026.
    struct Case {
        const char* counter;  // nullptr: no file
        int uid;
    };
    // admin has 1024, guest 1025, ftp 1030.
    for (const Case& c : {Case{nullptr, 1026}, Case{"UID=1029\n", 1031}, Case{"UID=2048\n", 1026},
                          Case{"UID=abc\n", 1026}, Case{"UID=99999\n", 1026}, Case{"UID=-5\n", 1026}}) {
        SCOPED_TRACE(c.counter != nullptr ? c.counter : "no counter");
        if (c.counter != nullptr) {
            root_.Write("etc/curUID.conf", c.counter);
        } else {
            ::unlink(root_.File("etc/curUID.conf").c_str());
        }
        EXPECT_EQ(USERGetUid(), c.uid);
        // USERGetUid also writes the uid it picks back to the counter file.
        EXPECT_EQ(root_.Read("etc/curUID.conf"), "UID=" + std::to_string(c.uid) + "\n");
    }
}

}  // namespace
}  // namespace velq::test
