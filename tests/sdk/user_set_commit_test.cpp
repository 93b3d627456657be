// The user request's commit: what a fault or a kill at each of its steps
// leaves behind, the recovery by the next writer, and the locks it holds.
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

extern char** environ;

namespace velq::test {
namespace {

// A fault at a rewrite or at a rename: the live files stay as they were,
// no temporary stays, and the next request succeeds.
class UserSetFaultTest : public UserSetTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UserSetFaultTest, LeavesThePasswordFilesAgreeing) {
    std::map<std::string, std::string> before = Snapshot();
    {
        ScopedEnv fault("VELQ_SIM_USERSET_FAIL", GetParam());
        EXPECT_EQ(Run({Rename("ftp", "ftp1")}), -1);
    }
    for (const char* file :
         {"etc/passwd", "etc/shadow", "etc/group", "usr/velq/etc/private/smbpasswd", "usr/velq/etc/smb.conf"}) {
        EXPECT_EQ(root_.Read(file), before[file]) << file;
    }
    ExpectNoLeftovers();
    EXPECT_EQ(Run({Rename("ftp", "ftp1")}), 0) << root_.Messages();
    EXPECT_NE(LineOf("etc/shadow", "ftp1:"), "");
}

INSTANTIATE_TEST_SUITE_P(Points, UserSetFaultTest,
                         ::testing::Values("write-passwd", "write-shadow", "write-group", "write-smbconf", "rename-1",
                                           "rename-3", "rename-4", "rename-5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::regex_replace(info.param, std::regex("-"), "_");
                         });

// A request killed at a step, in a child process; then another writer of
// the account files, before the next request.
struct KillCase {
    const char* point;
    bool rename;
};
void PrintTo(const KillCase& c, std::ostream* out) { *out << (c.rename ? "rename" : "create") << " at " << c.point; }

enum class Writer {
    kNone,
    kGroupUpdate,    // this library's group update creates a group
    kLineOperation,  // a program changes a line with the line operations (the ".tmp" names)
    kOtherProgram,   // a program replaces the file through a temporary of its own
};

const char* WriterName(Writer writer) {
    switch (writer) {
        case Writer::kNone:
            return "NoWriter";
        case Writer::kGroupUpdate:
            return "GroupUpdate";
        case Writer::kLineOperation:
            return "LineOperation";
        case Writer::kOtherProgram:
            return "OtherProgram";
    }
    return "";
}

class UserSetKillTest : public UserSetTest, public ::testing::WithParamInterface<std::tuple<KillCase, Writer>> {
protected:
    int RunKilled(const VELQUSERSET& entry, const char* point) const {
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("VELQ_SIM_USERSET_KILL", point, 1);
            PVLIB_SZLIST list = PslVLIBSzListAlloc(1024);
            int result = VELQUserSetLocal(&entry, 1, &list);
            ::_exit(result == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    }
    // The group line the writer adds; empty for no writer.
    std::string Write(Writer writer) const {
        switch (writer) {
            case Writer::kNone:
                return {};
            case Writer::kGroupUpdate: {
                alignas(VELQGROUP) char storage[sizeof(VELQGROUP) + sizeof(char*)] = {};
                auto* record = reinterpret_cast<VELQGROUP*>(storage);
                char name[] = "later";
                record->szName = name;
                record->rgszMember[0] = nullptr;
                EXPECT_EQ(VELQGroupSet(1, 1, nullptr, record), 1) << root_.Messages();
                return "later:x:";
            }
            case Writer::kLineOperation:
                EXPECT_EQ(VLIBFileSetLine(SZF_GROUP, "first:", "first:x:1002:ftp,bob,carl", OP_FIND_PREFIX), 1);
                return "first:x:1002:ftp,bob,carl";
            case Writer::kOtherProgram:
                root_.Write("etc/group.edit", root_.Read("etc/group") + "other:x:3001:nobody,nobody\n");
                EXPECT_EQ(::rename(root_.File("etc/group.edit").c_str(), root_.File("etc/group").c_str()), 0);
                return "other:x:3001:";
        }
        return {};
    }
    static std::string WithoutChangeTime(const std::string& text) {
        return std::regex_replace(text, std::regex("LCT-[0-9A-F]{8}|\\$1\\$[^:]*"), "*");
    }
    static std::vector<std::string> Names(const std::string& text) {
        std::vector<std::string> names;
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
            names.push_back(text.substr(at, text.find(':', at) - at));
        return names;
    }
};

TEST_P(UserSetKillTest, LeavesEachFileOldOrNewAndTheNextCallRepairsKeepingLaterChanges) {
    const auto& [c, writer] = GetParam();
    VELQUSERSET entry = c.rename ? Rename("ftp", "ftp1") : Create("carol");
    // The new state, made on a copy of the same appliance.
    std::map<std::string, std::string> after;
    {
        std::map<std::string, std::string> before = Snapshot();
        AccountRoot reference;
        for (const auto& [name, content] : before) reference.Write(name, content);
        reference.Write("etc.defaults/velqinfo.conf", root_.Read("etc.defaults/velqinfo.conf"));
        PVLIB_SZLIST list = PslVLIBSzListAlloc(1024);
        ASSERT_EQ(VELQUserSetLocal(&entry, 1, &list), 0) << reference.Messages();
        VLIBSzListFree(list);
        for (const auto& [name, content] : before) after[name] = reference.Read(name);
    }
    std::map<std::string, std::string> before = Snapshot();
    ASSERT_EQ(RunKilled(entry, c.point), SIGKILL) << root_.Messages();
    for (const char* file :
         {"etc/passwd", "etc/shadow", "etc/group", "usr/velq/etc/private/smbpasswd", "usr/velq/etc/smb.conf"}) {
        std::string now = root_.Read(file);
        EXPECT_TRUE(now == before[file] || WithoutChangeTime(now) == WithoutChangeTime(after[file]))
            << file << " is neither old nor new:\n"
            << now;
    }
    const std::string written = Write(writer);
    // The next request finishes or puts back what the killed one left.
    EXPECT_EQ(Run({Create("zed")}), 0) << root_.Messages();
    ExpectNoLeftovers();
    std::vector<std::string> passwd = Names(root_.Read("etc/passwd"));
    std::vector<std::string> shadow = Names(root_.Read("etc/shadow"));
    EXPECT_EQ(passwd, shadow);
    for (const std::string& name : Names(root_.Read("usr/velq/etc/private/smbpasswd"))) {
        EXPECT_NE(std::find(passwd.begin(), passwd.end(), name), passwd.end()) << name << " is no user";
    }
    // The rename is in every file or in none, and the later change stays: a
    // commit whose renames had begun is finished, unless a file it had still
    // to rename (the group file before the fourth) was replaced since.
    const std::string point = c.point;
    const bool begun = point.rfind("rename", 0) == 0;
    const bool putBack = begun && (point == "rename-1" || point == "rename-2" || point == "rename-3") &&
                         (writer == Writer::kLineOperation || writer == Writer::kOtherProgram);
    const std::string user = c.rename && begun && !putBack ? "ftp1" : "ftp";
    EXPECT_EQ(root_.Messages().find("putting back a request that was stopped") != std::string::npos, putBack)
        << root_.Messages();
    EXPECT_NE(LineOf("etc/passwd", user + ":"), "");
    EXPECT_NE(LineOf("usr/velq/etc/private/smbpasswd", user + ":1030:"), "");
    EXPECT_EQ(LineOf("etc/group", "staff:"), "staff:x:1001:nobody," + user + ",bob,nobody") << root_.Read("etc/group");
    EXPECT_NE(root_.Read("usr/velq/etc/smb.conf").find("\tvalid users=nobody," + user + ",bob\n"), std::string::npos)
        << root_.Read("usr/velq/etc/smb.conf");
    if (!written.empty()) {
        EXPECT_NE(LineOf("etc/group", written), "") << root_.Read("etc/group");
    }
}

std::string KillCaseName(const ::testing::TestParamInfo<std::tuple<KillCase, Writer>>& info) {
    const KillCase& c = std::get<0>(info.param);
    return std::string(c.rename ? "Rename_" : "Create_") + std::regex_replace(c.point, std::regex("-"), "_") + "_" +
           WriterName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UserSetKillTest,
    ::testing::Combine(
        ::testing::Values(KillCase{"write-passwd", true}, KillCase{"write-shadow", true},
                          KillCase{"write-smbpasswd", true}, KillCase{"mail", true}, KillCase{"write-group", true},
                          KillCase{"write-smbconf", true}, KillCase{"commit-record", true}, KillCase{"rename-1", true},
                          KillCase{"rename-2", true}, KillCase{"rename-3", true}, KillCase{"rename-4", true},
                          KillCase{"rename-5", true}, KillCase{"renamed", true}, KillCase{"write-passwd", false},
                          KillCase{"write-shadow", false}, KillCase{"write-smbpasswd", false},
                          KillCase{"commit-record", false}, KillCase{"rename-1", false}, KillCase{"rename-2", false},
                          KillCase{"rename-3", false}, KillCase{"renamed", false}),
        ::testing::Values(Writer::kNone)),
    KillCaseName);

// A rename commits all five files, the group file third: a writer of it
// meets the commit before, during and after its renames.
INSTANTIATE_TEST_SUITE_P(
    Writers, UserSetKillTest,
    ::testing::Combine(::testing::Values(KillCase{"write-group", true}, KillCase{"commit-record", true},
                                         KillCase{"rename-1", true}, KillCase{"rename-2", true},
                                         KillCase{"rename-3", true}, KillCase{"rename-4", true},
                                         KillCase{"rename-5", true}, KillCase{"renamed", true}),
                       ::testing::Values(Writer::kGroupUpdate, Writer::kLineOperation, Writer::kOtherProgram)),
    KillCaseName);

// A commit stopped by an earlier version of this library left ".old" links
// and its temporaries under their ".tmp" names: the next request finishes
// it, or puts it back when a file still to be renamed was replaced since.
TEST_F(UserSetTest, CommitOfAnEarlierVersionIsFinishedOrPutBack) {
    const std::vector<std::string> files = {"usr/velq/etc/private/smbpasswd", "etc/shadow", "etc/passwd"};
    std::map<std::string, std::string> after;
    {
        AccountRoot reference;
        for (const auto& [name, content] : Snapshot()) reference.Write(name, content);
        reference.Write("etc.defaults/velqinfo.conf", root_.Read("etc.defaults/velqinfo.conf"));
        VELQUSERSET entry = Create("carol");
        PVLIB_SZLIST list = PslVLIBSzListAlloc(1024);
        ASSERT_EQ(VELQUserSetLocal(&entry, 1, &list), 0) << reference.Messages();
        VLIBSzListFree(list);
        for (const std::string& file : files) after[file] = reference.Read(file);
    }
    const std::map<std::string, std::string> before = Snapshot();
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "passwd replaced since" : "nothing changed since");
        for (const auto& [name, content] : before) root_.Write(name, content);
        ::unlink(root_.File("var/log/messages").c_str());
        // Stopped before its third rename: the Windows password file and
        // shadow renamed, passwd still waiting.
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string live = root_.File(files[i]);
            WriteFile(live + ".tmp", after[files[i]]);
            ASSERT_EQ(::link(live.c_str(), (live + ".old").c_str()), 0);
            if (i < 2) {
                ASSERT_EQ(::rename((live + ".tmp").c_str(), live.c_str()), 0);
            }
        }
        if (replaced) {
            root_.Write("etc/passwd.edit", before.at("etc/passwd") + "# kept\n");
            ASSERT_EQ(::rename(root_.File("etc/passwd.edit").c_str(), root_.File("etc/passwd").c_str()), 0);
        }
        EXPECT_EQ(Run({Create("zed")}), 0) << root_.Messages();
        ExpectNoLeftovers();
        EXPECT_EQ(LineOf("etc/passwd", "carol:").empty(), replaced);
        EXPECT_EQ(LineOf("etc/shadow", "carol:").empty(), replaced);
        EXPECT_EQ(LineOf("usr/velq/etc/private/smbpasswd", "carol:").empty(), replaced);
        EXPECT_EQ(LineOf("etc/passwd", "# kept").empty(), !replaced);
        EXPECT_NE(root_.Messages().find(replaced ? "putting back a request that was stopped"
                                                 : "finishing the renames of a request that was stopped"),
                  std::string::npos)
            << root_.Messages();
    }
}

}  // namespace
}  // namespace velq::test

namespace velq::test {
namespace {

// The request holds the three locks for its whole run and leaves a caller's
// own holds as they were.
class UserSetLockTest : public UserSetTest {
protected:
    // 0 when another process can take the areas right now.
    static int OtherProcessLocks(unsigned int request) {
        pid_t child = ::fork();
        if (child == 0) {
            // The copies of the parent's lock streams would share its holds.
            VLIBFileLockCloseAll();
            ::_exit(ErrVLIBFileLock(request, 0) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(UserSetLockTest, CallerHoldingTheLocksExclusivelyKeepsThem) {
    ASSERT_EQ(ErrVLIBFileLock(LOCK_PW | LOCK_GR | LOCK_SMB | VLIB_LOCK_EX | VLIB_LOCK_NB, 0), 0);
    EXPECT_EQ(Run({Create("carol")}), 0) << root_.Messages();
    EXPECT_NE(OtherProcessLocks(LOCK_PW | VLIB_LOCK_SH | VLIB_LOCK_NB), 0);
    EXPECT_NE(OtherProcessLocks(LOCK_SMB | VLIB_LOCK_SH | VLIB_LOCK_NB), 0);
    EXPECT_EQ(ErrVLIBFileUnlock(LOCK_PW | LOCK_GR | LOCK_SMB), 0);
    EXPECT_EQ(OtherProcessLocks(LOCK_PW | LOCK_GR | LOCK_SMB | VLIB_LOCK_EX | VLIB_LOCK_NB), 0);
    EXPECT_NE(LineOf("etc/passwd", "carol:"), "");
}

TEST_F(UserSetLockTest, SharedHoldOfTheCallerRefusesTheRequestUntouched) {
    std::map<std::string, std::string> before = Snapshot();
    ASSERT_EQ(ErrVLIBFileLock(LOCK_GR | VLIB_LOCK_SH | VLIB_LOCK_NB, 0), 0);
    EXPECT_EQ(Run({Create("carol")}), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    EXPECT_NE(root_.Messages().find("lock file failed"), std::string::npos);
    EXPECT_EQ(ErrVLIBFileUnlock(LOCK_GR), 0);
    // Nothing of the request stayed held.
    EXPECT_EQ(OtherProcessLocks(LOCK_PW | LOCK_GR | LOCK_SMB | VLIB_LOCK_EX | VLIB_LOCK_NB), 0);
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(UserSetLockTest, AnotherProcessHoldingTheGroupLockRefusesTheRequest) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        VLIBFileLockCloseAll();
        char ok = ErrVLIBFileLock(LOCK_GR | VLIB_LOCK_SH | VLIB_LOCK_NB, 0) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    std::map<std::string, std::string> before = Snapshot();
    EXPECT_EQ(Run({Create("carol")}), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Run({Create("carol")}), 0) << root_.Messages();
}

}  // namespace
}  // namespace velq::test
