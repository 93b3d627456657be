// Who may read each file the library writes afterwards: a replaced file keeps
// its mode and owner whatever the caller's umask, a file made anew gets the
// mode stated for it, and no rewrite writes through a link planted at its
// temporary's name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/account_fixture.hpp"
#include "tests/support/file_faults.hpp"
#include "velq/errors.h"
#include "velq/eventlog.h"
#include "velq/file.h"
#include "velq/account.h"
#include "velq/strlist.h"
#include "velq/user_set.h"

namespace velq::test {
namespace {

// Given to a file that exists before the operation, when the test runs as
// root, so that a replacement made as a new file of root's would show.
constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;

// One request that reaches every file of the user request: a rename (passwd,
// shadow, group, smb.conf, smbpasswd, mail), a new user with a mail address
// (curUID.conf, mail), and new passwords of admin (.htpasswd) and guest
// (afpd.conf).
int UserRequest() {
    const std::vector<VELQUSERSET> entries = {
        {0, "ftp", "ftp1", "$1$salt$hash", "FTP user", 0, "ftp1@example.org"},
        {0, nullptr, "carol", "secret", "new", 0, "carol@example.org"},
        {0, "admin", "admin", "newpass", "System default user", 0, nullptr},
        {0, "guest", "guest", "guestpw", "Guest", 0, nullptr},
    };
    PVLIB_SZLIST failed = PslVLIBSzListAlloc(1024);
    int result = VELQUserSetLocal(entries.data(), static_cast<int>(entries.size()), &failed);
    VLIBSzListFree(failed);
    return result;
}

// An event log whose records shrinking can drop.
void LogWithRecords(const AccountRoot&) {
    for (int i = 0; i < 4; ++i) VELQLogWrite("/var/log/velqsys.log", 1, 0x11800602, "a", "b", nullptr, nullptr);
}

struct ModeCase {
    const char* name;
    const char* file;              // below the root
    std::optional<mode_t> before;  // none: there is no file before
    std::function<int()> write;
    int result;
    std::optional<mode_t> after;  // none: 0666 less the umask
    std::function<void(const AccountRoot&)> prepare = nullptr;
    // Written through "<file>.tmp".
    bool temporary = true;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ModeCase> kCases = {
    // The key/value files.
    {.name = "KeyValueSet",
     .file = "etc/velqinfo.conf",
     .before = 0640,
     .write = [] { return VLIBFileSetKeyValue(SZF_VELQ_INFO, "a", "2", "%s=\"%s\"\n"); },
     .result = 1,
     .after = 0640},
    {.name = "KeyValueSetNewSettingsFile",
     .file = "etc/velqinfo.conf",
     .before = std::nullopt,
     .write = [] { return VLIBFileSetKeyValue(SZF_VELQ_INFO, "a", "2", "%s=\"%s\"\n"); },
     .result = 1,
     .after = 0644},
    // A file the library knows nothing about is made as the caller's umask says.
    {.name = "KeyValueSetNewUnknownFile",
     .file = "etc/other.conf",
     .before = std::nullopt,
     .write = [] { return VLIBFileSetKeyValue("/etc/other.conf", "a", "2", nullptr); },
     .result = 1,
     .after = std::nullopt},
    {.name = "KeyValueRemove",
     .file = "etc/velqinfo.conf",
     .before = 0640,
     .write = [] { return VLIBFileRemoveKey(SZF_VELQ_INFO, "domainjoined"); },
     .result = 1,
     .after = 0640},
    // The line files, as the update's FTP step and the network backup edit them.
    {.name = "LineSetPasswd",
     .file = "etc/passwd",
     .before = 0644,
     .write =
         [] { return VLIBFileSetLine(SZF_PASSWD, "guest:", "guest:x:1025:100:Visitor:/:/bin/csh", OP_FIND_PREFIX); },
     .result = 1,
     .after = 0644},
    {.name = "LineSetShadow",
     .file = "etc/shadow",
     .before = 0600,
     .write = [] { return VLIBFileSetLine(SZF_SHADOW, "guest:", "guest:!:10933:0:99999:7:::", OP_FIND_PREFIX); },
     .result = 1,
     .after = 0600},
    {.name = "LineSetNewHtpasswd",
     .file = "usr/velq/etc/.htpasswd",
     .before = std::nullopt,
     .write = [] { return VLIBFileSetLine(SZF_HTPASSWD, "admin", "admin:$1$x$y", OP_FIND_PREFIX); },
     .result = 1,
     .after = 0600},
    {.name = "LineRemoveSecret",
     .file = "etc/rsyncd.secrets",
     .before = 0640,
     .write = [] { return VLIBFileSetLine("/etc/rsyncd.secrets", "old:", nullptr, OP_FIND_PREFIX); },
     .result = 1,
     .after = 0640,
     .prepare = [](const AccountRoot& root) { root.Write("etc/rsyncd.secrets", "old:a\nrsync:b\n"); }},
    {.name = "LineAddShadow",
     .file = "etc/shadow",
     .before = 0600,
     .write = [] { return VLIBFileAddLine(SZF_SHADOW, nullptr, "ftp:*:10933:0:99999:7:::", 0); },
     .result = 1,
     .after = 0600},
    {.name = "LineAddPasswd",
     .file = "etc/passwd",
     .before = 0644,
     .write =
         [] { return VLIBFileAddLine(SZF_PASSWD, "admin:", "ftp:x:21:21::/nonexist:/sbin/nologin", OP_FIND_PREFIX); },
     .result = 1,
     .after = 0644},
    {.name = "LineAddGroup",
     .file = "etc/group",
     .before = 0644,
     .write = [] { return VLIBFileAddLine(SZF_GROUP, nullptr, "ftp:x:21:", 0); },
     .result = 1,
     .after = 0644},
    {.name = "LineAddNewShadow",
     .file = "etc/shadow",
     .before = std::nullopt,
     .write = [] { return VLIBFileAddLine(SZF_SHADOW, nullptr, "ftp:*:10933:0:99999:7:::", 0); },
     .result = 1,
     .after = 0600},
    {.name = "LineAddNewGroup",
     .file = "etc/group",
     .before = std::nullopt,
     .write = [] { return VLIBFileAddLine(SZF_GROUP, nullptr, "ftp:x:21:", 0); },
     .result = 1,
     .after = 0644},
    {.name = "ReplaceSubstring",
     .file = "usr/velq/etc/smb.conf",
     .before = 0640,
     .write = [] { return VLIBFileReplaceSubStr(SZF_SMB_CONF, "nobody", "somebody"); },
     .result = 2,
     .after = 0640},
    // The user request.
    {.name = "UserRequestPasswd",
     .file = "etc/passwd",
     .before = 0644,
     .write = UserRequest,
     .result = 0,
     .after = 0644},
    {.name = "UserRequestShadow",
     .file = "etc/shadow",
     .before = 0600,
     .write = UserRequest,
     .result = 0,
     .after = 0600},
    {.name = "UserRequestGroup", .file = "etc/group", .before = 0644, .write = UserRequest, .result = 0, .after = 0644},
    {.name = "UserRequestSmbConf",
     .file = "usr/velq/etc/smb.conf",
     .before = 0640,
     .write = UserRequest,
     .result = 0,
     .after = 0640},
    {.name = "UserRequestSmbpasswd",
     .file = "usr/velq/etc/private/smbpasswd",
     .before = 0600,
     .write = UserRequest,
     .result = 0,
     .after = 0600},
    {.name = "UserRequestHtpasswd",
     .file = "usr/velq/etc/.htpasswd",
     .before = 0600,
     .write = UserRequest,
     .result = 0,
     .after = 0600},
    {.name = "UserRequestNewHtpasswd",
     .file = "usr/velq/etc/.htpasswd",
     .before = std::nullopt,
     .write = UserRequest,
     .result = 0,
     .after = 0600},
    {.name = "UserRequestMail", .file = "etc/mail", .before = 0600, .write = UserRequest, .result = 0, .after = 0600},
    {.name = "UserRequestNewMail",
     .file = "etc/mail",
     .before = std::nullopt,
     .write = UserRequest,
     .result = 0,
     .after = 0600},
    {.name = "UserRequestAfpdConf",
     .file = "usr/velq/etc/afpd.conf",
     .before = 0640,
     .write = UserRequest,
     .result = 0,
     .after = 0640},
    {.name = "UserRequestUidCounter",
     .file = "etc/curUID.conf",
     .before = 0640,
     .write = UserRequest,
     .result = 0,
     .after = 0640},
    {.name = "UserRequestNewUidCounter",
     .file = "etc/curUID.conf",
     .before = std::nullopt,
     .write = UserRequest,
     .result = 0,
     .after = 0644},
    // The event logs: the records are their owner's alone whatever mode the
    // file had (written in place, shrunk through a copy); the settings are
    // read by the programs that show the logs.
    {.name = "EventLogWrite",
     .file = "var/log/velqsys.log",
     .before = 0640,
     .write = [] { return VELQLogWrite("/var/log/velqsys.log", 1, 0x11800602, "a", "b", nullptr, nullptr); },
     .result = 0,
     .after = 0600,
     .prepare = LogWithRecords,
     .temporary = false},
    {.name = "EventLogShrink",
     .file = "var/log/velqsys.log",
     .before = 0640,
     .write = [] { return VELQLogShrink(1, "/var/log/velqsys.log"); },
     .result = 0,
     .after = 0600,
     .prepare = LogWithRecords,
     .temporary = false},
    {.name = "EventSettingsNew",
     .file = "etc/velqlog.conf",
     .before = std::nullopt,
     .write = [] { return VELQLogSet(2, 1, 0x11800602, "a", "b", nullptr, nullptr); },
     .result = 0,
     .after = 0644},
};

// The appliance of the user request tests: the user ftp in a group, a share,
// the Windows password file and the mail file; admin's web password; the
// file service's guest setting.
class FileModeFixture {
protected:
    FileModeFixture() {
        root_.AddUser("ftp", 1030);
        root_.Write("etc/group", std::string(kBaseGroup) + "staff:x:1001:nobody,ftp,nobody\n");
        root_.Write("usr/velq/etc/private/smbpasswd",
                    "ftp:1030:AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:"
                    "LCT-00000001:\n");
        root_.Write("usr/velq/etc/smb.conf", "[share]\n\tvalid users=nobody,ftp\n\twrite list=nobody,ftp\n");
        root_.Write("etc/mail", "ftp=\"ftp@example.org\"\n");
        root_.Write("etc/curUID.conf", "UID=1100\n");
        root_.Write("usr/velq/etc/.htpasswd", "admin:old\n");
        root_.Write("usr/velq/etc/afpd.conf", "- -transall -uamlist uams_guest.so,uams_clrtxt.so\n");
        root_.Write("etc.defaults/velqinfo.conf", "guestsupport=\"yes\"\nmaxaccounts=\"20\"\n");
    }

    // The file as the case wants it before the operation.
    void Prepare(const ModeCase& c) const {
        if (c.prepare) c.prepare(root_);
        const std::string path = root_.File(c.file);
        if (!c.before) {
            ::unlink(path.c_str());
            return;
        }
        ASSERT_EQ(::chmod(path.c_str(), *c.before), 0) << path;
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), kOwner, kGroup), 0) << path;
        }
    }

    AccountRoot root_;
};

class FileModeTest : public FileModeFixture, public ::testing::TestWithParam<std::tuple<ModeCase, mode_t>> {};

TEST_P(FileModeTest, KeepsTheModeAndOwnerOrGetsTheStatedOne) {
    const auto& [c, mask] = GetParam();
    ASSERT_NO_FATAL_FAILURE(Prepare(c));
    {
        ScopedUmask umask(mask);
        ASSERT_EQ(c.write(), c.result) << root_.Messages();
    }
    struct stat st {};
    ASSERT_EQ(::lstat(root_.File(c.file).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.after.value_or(0666 & ~mask));
    // A file that was there keeps its owner; a new one is the writer's.
    const bool given = c.before && ::geteuid() == 0;
    EXPECT_EQ(st.st_uid, given ? kOwner : ::geteuid());
    EXPECT_EQ(st.st_gid, given ? kGroup : ::getegid());
    struct stat left {};
    EXPECT_NE(::lstat(root_.File(std::string(c.file) + ".tmp").c_str(), &left), 0) << "the temporary stayed";
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<ModeCase, mode_t>>& info) {
    return std::string(std::get<0>(info.param).name) + "Umask0" + std::to_string(std::get<1>(info.param) >> 3 & 7) +
           std::to_string(std::get<1>(info.param) & 7);
}

INSTANTIATE_TEST_SUITE_P(Writers, FileModeTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(022, 077)), CaseName);

// A link planted at the temporary's name (a file of root's written by
// anybody who can make that link) is replaced, never written through.
class PlantedTemporaryTest : public FileModeFixture, public ::testing::TestWithParam<ModeCase> {};

TEST_P(PlantedTemporaryTest, IsNotFollowed) {
    const ModeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Prepare(c));
    const std::string victim = root_.File("victim");
    root_.Write("victim", "keep\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const std::string temporary = root_.File(std::string(c.file) + ".tmp");
    ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0);

    EXPECT_EQ(c.write(), c.result) << root_.Messages();

    EXPECT_EQ(root_.Read("victim"), "keep\n");
    EXPECT_EQ(FileMode(victim), 0644u);
    struct stat st {};
    EXPECT_NE(::lstat(temporary.c_str(), &st), 0);
    ASSERT_EQ(::lstat(root_.File(c.file).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

std::vector<ModeCase> Rewrites() {
    std::vector<ModeCase> cases;
    for (const ModeCase& c : kCases) {
        if (c.temporary) cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Writers, PlantedTemporaryTest, ::testing::ValuesIn(Rewrites()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velq::test
