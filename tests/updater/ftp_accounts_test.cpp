// Anonymous FTP's fixed accounts provisioned on a simulated appliance: the
// fixed lines first in their files, owner accounts with the same names
// renamed aside with their events, and nothing of the system's own touched.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "updater/ftp_accounts.hpp"
#include "velq/eventlog.h"
#include "velq/lock.h"
#include "velq/user_set.h"

namespace {

using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// The fixed lines the step must place first in group, passwd and shadow. Tests compare them byte
// for byte.
constexpr const char* kGroupLine = "ftp:x:21:nobody,ftp,nobody\n";
constexpr const char* kFtpPasswd = "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n";
constexpr const char* kAnonymousPasswd = "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n";
constexpr const char* kFtpShadow = "ftp:*:10933:0:99999:7:::\n";
constexpr const char* kAnonymousShadow = "anonymous:*:10933:0:99999:7:::\n";

// Substring test used by most assertions below.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class FtpAccountsTest : public ::testing::Test {
protected:
    // Builds a small appliance root under the temporary directory: the account files with root and
    // the owner alice (uid 1026), an empty Windows password file, and an smb.conf whose write list
    // names ftp. Tests overwrite these files as needed before running the step.
    FtpAccountsTest() {
        for (const char* d :
             {"etc", "etc.defaults", "tmp/lock", "var/log", "usr/velq/etc/private", "usr/velq/etc/rc.d"}) {
            std::filesystem::create_directories(dir_.File(d));
        }
        Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1026:100:Alice:/:/bin/csh\n");
        Write("etc/shadow",
              "root:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:14000:0:99999:7:::\n"
              "alice:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:14000:0:99999:7:::\n");
        Write("etc/group", "root:x:0:\nusers:x:100:\n");
        Write("usr/velq/etc/private/smbpasswd", "");
        Write("usr/velq/etc/smb.conf", "[public]\n\twrite list=nobody,@ftp,ftp\n");
        Write("etc.defaults/velqinfo.conf", "maxaccounts=\"100\"\n");
    }
    // The destructor body runs before dir_ is destroyed, so the library's lock files are closed
    // while the temporary tree still exists.
    ~FtpAccountsTest() override { VLIBFileLockCloseAll(); }

    void Write(const std::string& path, const std::string& text) const { WriteFile(dir_.File(path), text); }
    std::string Read(const std::string& path) const { return ReadFile(dir_.File(path)); }
    std::string Log() const { return ReadFile(dir_.File("var/log/messages")); }

    // Each event of the system class log as "ID ARGUMENTS", oldest first.
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        if (out == nullptr) return events;
        VELQLogRender(out, "enu", 2);
        std::fclose(out);
        std::istringstream lines(std::string(text, size));
        std::free(text);
        for (std::string line; std::getline(lines, line);) events.push_back(line.substr(line.rfind('\t') + 1));
        return events;
    }

    // Declared before root_, so the directory exists when VELQ_ROOT is set, and VELQ_ROOT is
    // restored before the directory is removed.
    TempDir dir_;
    ScopedEnv root_{"VELQ_ROOT", dir_.Path()};
};

// No account clashes with the fixed names, so the lines are only added and no event is logged.
// shadow is checked only as a prefix.
TEST_F(FtpAccountsTest, FixedAccountsBecomeTheFirstLinesOfTheirFiles) {
    ASSERT_EQ(UPDTAddFTPUserGroup(), 0) << Log();
    EXPECT_EQ(Read("etc/group"), std::string(kGroupLine) + "root:x:0:\nusers:x:100:\n");
    EXPECT_EQ(Read("etc/passwd"), std::string(kFtpPasswd) + kAnonymousPasswd +
                                      "root:x:0:0:root:/root:/bin/sh\nalice:x:1026:100:Alice:/:/bin/csh\n");
    std::string shadow = Read("etc/shadow");
    EXPECT_EQ(shadow.rfind(std::string(kFtpShadow) + kAnonymousShadow + "root:", 0), 0u) << shadow;
    EXPECT_TRUE(Events().empty());

    // A second run finds everything in place and changes nothing.
    std::string passwd = Read("etc/passwd");
    std::string group = Read("etc/group");
    ASSERT_EQ(UPDTAddFTPUserGroup(), 0) << Log();
    EXPECT_EQ(Read("etc/passwd"), passwd);
    EXPECT_EQ(Read("etc/group"), group);
    EXPECT_EQ(Read("etc/shadow"), shadow);
}

// The owner's ftp user (uid 1030) and ftp group (gid 1025) must become ftp1 everywhere: group name
// and member list, passwd, shadow with its password kept, the mail entry, the Windows password
// file and smb.conf's @ftp.
TEST_F(FtpAccountsTest, OwnerAccountsWithTheNamesAreRenamedAsideWithTheirEvents) {
    // Root, admin and guest, as every appliance has them, and the owner's ftp.
    Write("etc/passwd",
          "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\nguest:x:1025:100::/:/bin/csh\n"
          "ftp:x:1030:100:Our ftp:/:/bin/csh\n");
    Write("etc/shadow",
          "root:*:14000:0:99999:7:::\nadmin:*:14000:0:99999:7:::\nguest:*:14000:0:99999:7:::\n"
          "ftp:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:14000:0:99999:7:::\n");
    Write("etc/group", "root:x:0:\nusers:x:100:\nftp:x:1025:nobody,ftp,nobody\n");
    Write("etc/mail", "ftp=\"ftp@example.org\"\n");
    Write("usr/velq/etc/private/smbpasswd",
          "ftp:1030:E52CAC67419A9A224A3B108F3FA6CB6D:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:LCT-5F000000:\n");

    ASSERT_EQ(UPDTAddFTPUserGroup(), 0) << Log();

    std::string group = Read("etc/group");
    EXPECT_EQ(group.rfind(kGroupLine, 0), 0u) << group;
    EXPECT_TRUE(Contains(group, "\nftp1:x:1025:nobody,ftp1,nobody\n")) << group;
    std::string passwd = Read("etc/passwd");
    EXPECT_EQ(passwd.rfind(std::string(kFtpPasswd) + kAnonymousPasswd, 0), 0u) << passwd;
    EXPECT_TRUE(Contains(passwd, "\nftp1:x:1030:100:Our ftp:/:/bin/csh\n")) << passwd;
    std::string shadow = Read("etc/shadow");
    EXPECT_TRUE(Contains(shadow, "\nftp1:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:")) << shadow;
    EXPECT_TRUE(Contains(Read("etc/mail"), "ftp1=\"ftp@example.org\"")) << Read("etc/mail");
    EXPECT_TRUE(Contains(Read("usr/velq/etc/private/smbpasswd"), "ftp1:1030:E52CAC67419A9A224A3B108F3FA6CB6D:"));
    EXPECT_TRUE(Contains(Read("usr/velq/etc/smb.conf"), "@ftp1")) << Read("usr/velq/etc/smb.conf");

    // Two events, in this order: the group rename, then the user rename.
    std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
    EXPECT_TRUE(Contains(events[0], "11800602")) << events[0];
    EXPECT_TRUE(Contains(events[0], "ftp1")) << events[0];
    EXPECT_TRUE(Contains(events[1], "11800E02")) << events[1];
    EXPECT_TRUE(Contains(events[1], "ftp1")) << events[1];
}

// The appliance's own admin and guest are there, so that a rename of
// either name would succeed: only the boundary keeps them.
TEST_F(FtpAccountsTest, SystemAccountsAtOrBelow1024StayAndKeepTheirNames) {
    // Each pass rewrites all three files, so the name tried first leaves nothing behind for the
    // second. uid and gid 1024 sit on the boundary and must be kept.
    for (const char* name : {"ftp", "anonymous"}) {
        SCOPED_TRACE(name);
        const std::string owner = std::string(name) + ":x:1024:100::/:/bin/csh\n";
        const std::string passwd =
            "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\nguest:x:1025:100::/:/bin/csh\n" + owner;
        Write("etc/passwd", passwd);
        Write("etc/shadow", "root:*:14000:0:99999:7:::\nadmin:*:14000:0:99999:7:::\nguest:*:14000:0:99999:7:::\n" +
                                std::string(name) + ":*:14000:0:99999:7:::\n");
        Write("etc/group", "root:x:0:\nftp:x:1024:nobody,nobody\n");
        ASSERT_EQ(UPDTAddFTPUserGroup(), 0) << Log();
        // The names are taken, so only the other fixed user is added.
        EXPECT_EQ(Read("etc/group"), "root:x:0:\nftp:x:1024:nobody,nobody\n");
        // The fixed passwd line for whichever name is not taken is the one that must be prepended.
        const std::string other = std::string(name) == "ftp" ? kAnonymousPasswd : kFtpPasswd;
        EXPECT_EQ(Read("etc/passwd"), other + passwd);
        EXPECT_TRUE(Events().empty());
    }
}

// Names are unique without regard to case: an owner's "FTP" is in the way
// of the fixed "ftp" as much as an owner's "ftp".
TEST_F(FtpAccountsTest, OwnerAccountsInAnotherLetterCaseAreRenamedAside) {
    // Mixed-case owners FTP and Anonymous and group Ftp must be renamed to the lower-case ftp1 and
    // anonymous1.
    Write("etc/passwd",
          "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\nguest:x:1025:100::/:/bin/csh\n"
          "FTP:x:1030:100:Our ftp:/:/bin/csh\nAnonymous:x:1031:100::/:/bin/csh\n");
    Write("etc/shadow",
          "root:*:14000:0:99999:7:::\nadmin:*:14000:0:99999:7:::\nguest:*:14000:0:99999:7:::\n"
          "FTP:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:14000:0:99999:7:::\nAnonymous:*:14000:0:99999:7:::\n");
    Write("etc/group", "root:x:0:\nusers:x:100:\nFtp:x:1025:nobody,FTP,nobody\n");

    ASSERT_EQ(UPDTAddFTPUserGroup(), 0) << Log();

    std::string group = Read("etc/group");
    EXPECT_EQ(group, std::string(kGroupLine) + "root:x:0:\nusers:x:100:\nftp1:x:1025:nobody,ftp1,nobody\n");
    std::string passwd = Read("etc/passwd");
    EXPECT_EQ(passwd, std::string(kFtpPasswd) + kAnonymousPasswd +
                          "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\nguest:x:1025:100::/:/bin/csh\n"
                          "ftp1:x:1030:100:Our ftp:/:/bin/csh\nanonymous1:x:1031:100::/:/bin/csh\n");
    // Three events: the group Ftp first, then the user FTP, then Anonymous as anonymous1.
    std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_TRUE(Contains(events[0], "11800602") && Contains(events[0], "Ftp") && Contains(events[0], "ftp1"))
        << events[0];
    EXPECT_TRUE(Contains(events[1], "11800E02") && Contains(events[1], "FTP") && Contains(events[1], "ftp1"))
        << events[1];
    EXPECT_TRUE(Contains(events[2], "11800E02") && Contains(events[2], "anonymous1")) << events[2];

    // A password change finds one user under the name.
    VELQUSERSET entry{0, "ftp1", "ftp1", "secret", "Our ftp", 0, nullptr};
    // Exactly one user must match ftp1, so the rename left no duplicate under that name.
    EXPECT_EQ(VELQUserSet(1, &entry, 1), 1) << Log();
}

// A user request cut at its fourth rename (the power failed) leaves passwd
// naming "ftp" and shadow, group and the Windows password file "ftp1"; the
// step finishes that request before it reads the accounts.
TEST_F(FtpAccountsTest, RequestStoppedHalfWayIsFinishedBeforeTheAccountsAreRead) {
    // passwd, shadow, the group staff's member list and the Windows password file all name ftp
    // before the interrupted request.
    Write("etc/passwd",
          "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\nguest:x:1025:100::/:/bin/csh\n"
          "ftp:x:1030:100:Our ftp:/:/bin/csh\n");
    Write("etc/shadow",
          "root:*:14000:0:99999:7:::\nadmin:*:14000:0:99999:7:::\nguest:*:14000:0:99999:7:::\n"
          "ftp:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:14000:0:99999:7:::\n");
    Write("etc/group", "root:x:0:\nusers:x:100:\nstaff:x:1001:nobody,ftp,nobody\n");
    Write("usr/velq/etc/private/smbpasswd",
          "ftp:1030:E52CAC67419A9A224A3B108F3FA6CB6D:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:LCT-5F000000:\n");
    Write("usr/velq/etc/smb.conf", "[public]\n\tcomment=files\n");
    // The child sets the simulation's kill point at the fourth rename and starts a rename of ftp.
    // The parent requires it to die by SIGKILL, so reaching _exit(0) counts as a failure.
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("VELQ_SIM_USERSET_KILL", "rename-4", 1);
        UPDTRenameConflictUser("ftp");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << Log();
    // The half-done state that results: passwd still says ftp while shadow already says ftp1.
    ASSERT_TRUE(Contains(Read("etc/passwd"), "\nftp:x:1030:")) << Read("etc/passwd");
    ASSERT_TRUE(Contains(Read("etc/shadow"), "\nftp1:")) << Read("etc/shadow");

    ASSERT_EQ(UPDTAddFTPUserGroup(), 0) << Log();

    // After the step, the interrupted rename is complete in passwd and staff's member list, and
    // the fixed lines sit on top.
    EXPECT_EQ(Read("etc/passwd"), std::string(kFtpPasswd) + kAnonymousPasswd +
                                      "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n"
                                      "guest:x:1025:100::/:/bin/csh\nftp1:x:1030:100:Our ftp:/:/bin/csh\n");
    std::string shadow = Read("etc/shadow");
    EXPECT_EQ(shadow.rfind(std::string(kFtpShadow) + kAnonymousShadow + "root:", 0), 0u) << shadow;
    EXPECT_TRUE(Contains(shadow, "\nftp1:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:")) << shadow;
    EXPECT_FALSE(Contains(shadow, "\nftp:$1$")) << shadow;
    EXPECT_TRUE(Contains(Read("etc/group"), "\nstaff:x:1001:nobody,ftp1,nobody\n")) << Read("etc/group");
    EXPECT_TRUE(Contains(Read("usr/velq/etc/private/smbpasswd"), "ftp1:1030:"));
    EXPECT_TRUE(Contains(Log(), "finishing the renames of a request that was stopped")) << Log();
    // No intermediate file from the interrupted rename may remain.
    for (const char* left : {"etc/passwd.next", "etc/passwd.new", "etc/passwd.old", "etc/shadow.old"}) {
        EXPECT_FALSE(std::filesystem::exists(dir_.File(left))) << left;
    }
}

// The step takes the passwd and group locks as a user request does: while
// another process holds them it writes nothing, and it goes on once they
// are free. The holder lets go when the step's first attempt opens the lock
// file, after it has checked that nothing was written until then.
TEST_F(FtpAccountsTest, WaitsForTheAccountLocksHeldElsewhereThenProceeds) {
    // The holder process drops the lock handles inherited through fork and takes the passwd and
    // group locks without blocking, exiting with 1 if it cannot. It then waits on inotify for any
    // open of lock_pw.
    const std::string passwd = Read("etc/passwd");
    const std::string lockFile = dir_.File("tmp/lock/lock_pw");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        VLIBFileLockCloseAll();
        if (ErrVLIBFileLock(LOCK_PW | LOCK_GR | VLIB_LOCK_EX | VLIB_LOCK_NB, 0) != 0) ::_exit(1);
        int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, lockFile.c_str(), IN_OPEN) < 0) ::_exit(1);
        (void)!::write(report[1], "h", 1);
        char events[4096];
        if (::read(watch, events, sizeof events) <= 0) ::_exit(1);
        // 'w' means passwd was still unchanged when the step first opened the lock file. The
        // holder then exits, and the step is expected to go on from there.
        char verdict = ReadFile(dir_.File("etc/passwd")) == passwd ? 'w' : 'c';
        (void)!::write(report[1], &verdict, 1);
        ::_exit(0);
    }
    // The step must not start before the holder reports, with 'h', that it holds the locks.
    char held = 0;
    ASSERT_EQ(::read(report[0], &held, 1), 1);
    ASSERT_EQ(held, 'h');

    const int result = UPDTAddFTPUserGroup();

    char verdict = 0;
    // A zero timeout: the verdict is read only if it is already in the pipe. A holder that never
    // wrote leaves it 0, and the check fails instead of hanging.
    pollfd ready{report[0], POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1) {
        ASSERT_EQ(::read(report[0], &verdict, 1), 1);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(report[0]);
    ::close(report[1]);
    EXPECT_EQ(verdict, 'w') << "the step did not wait for the locks held elsewhere";
    EXPECT_EQ(result, 0) << Log();
    EXPECT_EQ(Read("etc/passwd").rfind(std::string(kFtpPasswd) + kAnonymousPasswd, 0), 0u) << Read("etc/passwd");
}

// The owner's ftp group (gid 1025) has to move aside, but ftp1 through ftp63 are all taken. The
// step must fail before touching group and before adding anonymous to passwd.
TEST_F(FtpAccountsTest, NoFreeGroupNameFailsTheStepWithNothingAdded) {
    std::string group = "root:x:0:\nftp:x:1025:nobody,nobody\n";
    for (int n = 1; n <= 63; ++n) group += "ftp" + std::to_string(n) + ":x:" + std::to_string(2000 + n) + ":\n";
    Write("etc/group", group);
    EXPECT_EQ(UPDTAddFTPUserGroup(), -1);
    EXPECT_EQ(Read("etc/group"), group);
    EXPECT_FALSE(Contains(Read("etc/passwd"), "anonymous"));
}

TEST_F(FtpAccountsTest, ShadowThatCannotTakeTheLineFailsTheStepAndSaysSo) {
    // A directory at the shadow path makes adding the line fail. The log names the path relative
    // to the root, as /etc/shadow.
    std::filesystem::remove(dir_.File("etc/shadow"));
    std::filesystem::create_directories(dir_.File("etc/shadow"));
    EXPECT_EQ(UPDTAddFTPUserGroup(), -1);
    EXPECT_TRUE(Contains(Log(), ") Failed to VLIBFileAddLine in to /etc/shadow.")) << Log();
}

}  // namespace
