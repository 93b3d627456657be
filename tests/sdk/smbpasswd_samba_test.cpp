// Samba, an independent reader and writer of the Windows password file: its
// own account lister reads the file our rewrite makes (names, uids, both
// hashes), and the hashes it writes itself for the same passwords agree with
// ours except where our LM rule knowingly differs. The users are made known to
// Samba through nss_wrapper; every Samba folder is in the test's own folder,
// the tools run with the rest of the host read-only, and the host's Samba
// state is checked unchanged.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/smbpasswd_line.hpp"
#include "sdk/user_sets.hpp"
#include "tests/support/password_root.hpp"
#include "tests/support/process.hpp"
#include "velq/password.h"
#include "velq/user_set.h"

namespace {

namespace fs = std::filesystem;
using velq::test::Entry;
using velq::test::PasswordRoot;
using velq::test::ProcessRequest;
using velq::test::ProcessResult;
using velq::test::ReadFile;
using velq::test::TempDir;
using velq::test::WriteFile;

// Each PATH entry is searched, followed by the usual bin and sbin folders, so pdbedit in /usr/sbin
// is still found when the caller's PATH leaves sbin out. Empty entries are skipped, because they
// would produce "/name". The first executable match wins, and an empty string means the program
// was not found.
std::string FindProgram(const char* name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/bin:/usr/sbin:/bin:/sbin";
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The patterns are tried in order and the first path of the first matching glob is returned. The
// path is copied out before globfree, and globfree also runs after a miss. An empty string means
// nss_wrapper is not installed.
std::string FindNssWrapper() {
    for (const char* pattern : {"/usr/lib/*/libnss_wrapper.so", "/usr/lib64/libnss_wrapper.so",
                                "/usr/lib/libnss_wrapper.so", "/lib/*/libnss_wrapper.so"}) {
        glob_t found{};
        if (::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
            std::string path = found.gl_pathv[0];
            ::globfree(&found);
            return path;
        }
        ::globfree(&found);
    }
    return "";
}

// Every file of the host's Samba folders with its size and change time.
std::map<std::string, std::string> HostSambaState() {
    std::map<std::string, std::string> state;
    // Only these folders are walked, and a missing one is skipped. A walk error ends that folder's
    // walk. Subfolders that cannot be read are skipped. Both rules apply the same way before and
    // after the test, so unreadable parts compare equal.
    for (const char* top : {"/etc/samba", "/var/lib/samba", "/var/cache/samba", "/var/log/samba", "/run/samba"}) {
        std::error_code error;
        if (!fs::exists(top, error)) continue;
        for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            struct stat st {};
            // lstat describes a link itself rather than its target. A file that disappears during
            // the walk is simply left out.
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            // Size, modification time to the nanosecond and change-time seconds are recorded, so a
            // rewrite that keeps a file's size still shows up as a change.
            state[it->path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                         std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_ctim.tv_sec);
        }
    }
    return state;
}

// These are the fields the tests compare as text. The flags and last-change fields of a line are
// not kept.
struct Account {
    std::string name, uid, lm, nt;
};

// name -> account, from lines in the Windows password file's layout.
std::map<std::string, Account> Accounts(const std::string& text) {
    std::map<std::string, Account> accounts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::optional<velq::password::SmbpasswdLine> f = velq::password::SplitSmbpasswdLine(line);
        // Lines that do not split into the layout are skipped, as are lines IsSmbpasswdPassThrough
        // accepts. A comment line in our file is therefore not counted as an account. When a name
        // appears twice, the later line overwrites the earlier one.
        if (!f || velq::password::IsSmbpasswdPassThrough(line)) continue;
        accounts[std::string(f->name)] = {std::string(f->name), std::string(f->uid), std::string(f->lm),
                                          std::string(f->nt)};
    }
    return accounts;
}

// A private Samba set-up in a folder: its configuration, its folders, the
// user database that nss_wrapper shows it.
class SambaSetup {
public:
    // dir_ is only a reference, so the TempDir must outlive this object, as it does in each test
    // here.
    SambaSetup(const TempDir& dir, const std::string& passdb, const std::string& users)
        : dir_(dir), conf_(dir.File("smb.conf")) {
        // The folders are made before smb.conf points every Samba directory into them. mkdir's
        // result is ignored, so folders that already exist are fine.
        for (const char* d : {"samba", "samba/private", "samba/lock", "samba/state", "samba/cache", "samba/pid",
                              "samba/ncalrpc", "samba/log"}) {
            ::mkdir(dir.File(d).c_str(), 0755);
        }
        const std::string s = dir.File("samba");
        // Every directory Samba uses is placed under dir. The confined tool then needs no writable
        // host folder, and the host's Samba state can stay unchanged. passdb is the one file
        // pdbedit reads and writes as the password database.
        WriteFile(conf_,
                  "[global]\n"
                  "\tpassdb backend = smbpasswd:" +
                      passdb +
                      "\n"
                      "\tprivate dir = " +
                      s +
                      "/private\n"
                      "\tlock directory = " +
                      s +
                      "/lock\n"
                      "\tstate directory = " +
                      s +
                      "/state\n"
                      "\tcache directory = " +
                      s +
                      "/cache\n"
                      "\tpid directory = " +
                      s +
                      "/pid\n"
                      "\tncalrpc dir = " +
                      s +
                      "/ncalrpc\n"
                      "\tlog file = " +
                      s +
                      "/log/log.%m\n"
                      "\tunix charset = UTF-8\n"
                      // The DOS code page matching the appliance's "codepage" of 437.
                      "\tdos charset = CP437\n"
                      // Samba keeps LM hashes only when asked to.
                      "\tlanman auth = yes\n"
                      "\tntlm auth = yes\n");
        // nss_wrapper serves these two files in place of the host's user and group databases, so
        // Samba knows only the users given here. Group 100 matches the gid used in the tests'
        // users text.
        WriteFile(dir.File("passwd"), users);
        WriteFile(dir.File("group"), "users:x:100:\n");
    }

    // pdbedit ARGS, with a shell in front when a password goes to its input.
    ProcessResult Pdbedit(const std::vector<std::string>& args, const std::string& password = "") const {
        ProcessRequest request;
        if (password.empty()) {
            request.program = pdbedit_;
            request.argv = {"pdbedit"};
            request.argv.insert(request.argv.end(), args.begin(), args.end());
        } else {
            // pdbedit takes the password twice: once at its prompt and once for confirmation. The
            // password and the program path reach the script through the environment, not the
            // script text, so quotes or other shell characters in the password are never parsed as
            // shell code. The "sh" after the script becomes $0, and the caller's arguments become
            // "$@".
            request.program = "/bin/sh";
            request.argv = {"sh", "-c", "printf '%s\\n%s\\n' \"$PASSWORD\" \"$PASSWORD\" | \"$PDBEDIT\" \"$@\"", "sh"};
            request.argv.insert(request.argv.end(), args.begin(), args.end());
            request.env.emplace_back("PASSWORD", password);
            request.env.emplace_back("PDBEDIT", pdbedit_);
        }
        // -s with the private smb.conf is appended in both forms, so no run reads the host's
        // configuration.
        request.argv.push_back("-s");
        request.argv.push_back(conf_);
        // The preload and the wrapper variables apply to both the shell and pdbedit. HOME points
        // into the folder too.
        request.env.emplace_back("LD_PRELOAD", nssWrapper_);
        request.env.emplace_back("NSS_WRAPPER_PASSWD", dir_.File("passwd"));
        request.env.emplace_back("NSS_WRAPPER_GROUP", dir_.File("group"));
        request.env.emplace_back("HOME", dir_.Path());
        request.separateStderr = true;
        // The run may write only under the test folder, which matches the read-only host described
        // at the top of the file.
        request.confineTo = dir_.Path();
        return velq::test::RunProcess(request);
    }

    // Both pieces are needed. SetUp and TearDown each check again, so a host without them skips
    // the test rather than failing it.
    static bool Available() { return !FindProgram("pdbedit").empty() && !FindNssWrapper().empty(); }

private:
    const TempDir& dir_;
    std::string conf_;
    std::string pdbedit_ = FindProgram("pdbedit");
    std::string nssWrapper_ = FindNssWrapper();
};

class SambaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SambaSetup::Available()) {
            GTEST_SKIP() << "Samba's pdbedit or nss_wrapper is not installed "
                            "(Debian packages samba and libnss-wrapper): the Samba checks did not run";
        }
        // The snapshot is taken before the test body, so anything the body's Samba runs change on
        // the host shows up in TearDown.
        hostBefore_ = HostSambaState();
    }
    void TearDown() override {
        // TearDown runs even after GTEST_SKIP. hostBefore_ is then empty, and on a host with Samba
        // files the comparison would fail without this check.
        if (SambaSetup::Available()) {
            EXPECT_EQ(HostSambaState(), hostBefore_) << "the host's Samba state changed";
        }
    }

    std::map<std::string, std::string> hostBefore_;
};

TEST_F(SambaTest, ListsTheAccountsOfOurFile) {
    PasswordRoot root("437");
    // One user renamed with a new password, one kept, three added.
    WriteFile(root.SmbPasswd(),
              "# Windows passwords\n"
              "alice:1024:11111111111111111111111111111111:22222222222222222222222222222222:"
              "[U          ]:LCT-00000001:\n"
              "bob:1025:E52CAC67419A9A224A3B108F3FA6CB6D:8846F7EAEE8FB117AD06BDD830B7586C:"
              "[U          ]:LCT-00000002:\n");
    // alice is renamed to alicia with a new password. carol, Dave.Mixed and erin are added; erin's
    // password is UTF-8 with non-ASCII letters.
    const std::vector<VELQUSERSET> entries = {
        Entry("alice", "alicia", "Alicia's new one"),
        Entry(nullptr, "carol", "password"),
        Entry(nullptr, "Dave.Mixed", "MiXeD-CaSe-14+"),
        Entry(nullptr, "erin", "f\xc3\xbcr K\xc3\xb6ln"),
    };
    // modify is keyed by old name, add by new name, changed by the names whose password changed,
    // and existing by the uid each added user takes.
    PVLIB_SZHASH modify = PshVLIBSzHashAlloc(1024), add = PshVLIBSzHashAlloc(1024);
    PVLIB_SZHASH changed = PshVLIBSzHashAlloc(1024), existing = PshVLIBSzHashAlloc(1024);
    ASSERT_EQ(velq::account::SetUserPtr(&modify, "alice", &entries[0]), 0);
    // Listing alicia in changed makes her line get new hashes. The pass must therefore match the
    // old name in modify and the new name in changed.
    ASSERT_EQ(velq::account::SetUserText(&changed, "alicia", "$1$changed"), 0);
    // uids[i] belongs to entries[i], and the loop starts at 1, so uids[0] is not read. The added
    // users take 1030 to 1032, which must match the passwd text given to Samba below.
    const char* uids[] = {"1024", "1030", "1031", "1032"};
    for (size_t i = 1; i < entries.size(); ++i) {
        ASSERT_EQ(velq::account::SetUserPtr(&add, entries[i].szName, &entries[i]), 0);
        ASSERT_EQ(velq::account::SetUserText(&existing, entries[i].szName, uids[i]), 0);
    }
    // Messages are printed if the rewrite fails, to show why. Other tests use a result of 1 for a
    // rewrite with changes and 0 for a plain copy.
    ASSERT_EQ(SDKISetReWriteSmbPasswd(modify, add, changed, existing), 1) << root.Messages();
    for (PVLIB_SZHASH set : {modify, add, changed, existing}) VLIBSzHashFree(set);
    // The request commits by renaming.
    ASSERT_EQ(std::rename(root.SmbPasswdTmp().c_str(), root.SmbPasswd().c_str()), 0);
    const std::string ours = ReadFile(root.SmbPasswd());

    // Samba's folders beside the appliance's, so that the confined tool can
    // lock the file it reads.
    SambaSetup samba(root.Dir(), root.SmbPasswd(),
                     "alicia:x:1024:100::/:/bin/csh\nbob:x:1025:100::/:/bin/csh\ncarol:x:1030:100::/:/bin/csh\n"
                     "Dave.Mixed:x:1031:100::/:/bin/csh\nerin:x:1032:100::/:/bin/csh\n");
    // -L -w lists accounts in the same line layout, so Accounts parses Samba's output and our file
    // alike.
    ProcessResult listed = samba.Pdbedit({"-L", "-w"});
    ASSERT_EQ(listed.status, 0) << listed.output;

    std::map<std::string, Account> expected = Accounts(ours);
    std::map<std::string, Account> seen = Accounts(listed.output);
    // The five accounts are alicia, bob, carol, Dave.Mixed and erin. The comment line is not
    // counted.
    ASSERT_EQ(expected.size(), 5u) << ours;
    ASSERT_EQ(seen.size(), expected.size()) << "Samba listed:\n" << listed.output << "our file:\n" << ours;
    // Names are compared as map keys, so a case change such as Dave.Mixed must survive exactly.
    for (const auto& [name, account] : expected) {
        ASSERT_TRUE(seen.contains(name)) << name << " missing from:\n" << listed.output;
        EXPECT_EQ(seen[name].uid, account.uid) << name;
        EXPECT_EQ(seen[name].lm, account.lm) << name;
        EXPECT_EQ(seen[name].nt, account.nt) << name;
    }
    // carol's password is "password", and this is the NT value the rewrite tests also expect for
    // that password. The check ties both files to a fixed value rather than to each other.
    EXPECT_EQ(seen["carol"].nt, "8846F7EAEE8FB117AD06BDD830B7586C");
    // alice's uid 1024 has to follow her to the new name.
    EXPECT_EQ(seen["alicia"].uid, "1024") << "a rename keeps the uid";
}

struct SambaHashCase {
    const char* name;
    const char* password;
    // Where our rule knowingly differs from Samba's: it stores no LM hash for
    // more than 14 characters; we hash the first 14.
    bool lmDiffers;
    // gtest prints a case by its name only, not its fields.
    friend void PrintTo(const SambaHashCase& c, std::ostream* os) { *os << c.name; }
};

// Deriving from SambaTest keeps the skip and the host check for every password case.
class SambaWritesHashes : public SambaTest, public ::testing::WithParamInterface<SambaHashCase> {};

TEST_P(SambaWritesHashes, AgreeWithOurs) {
    const SambaHashCase& c = GetParam();
    PasswordRoot root("437");
    TempDir dir;
    const std::string passdb = dir.File("smbpasswd");
    // Samba starts from an empty file of its own, so its hashes do not depend on our rewrite.
    WriteFile(passdb, "");
    SambaSetup samba(dir, passdb, "user1:x:1040:100::/:/bin/csh\n");
    // -t makes pdbedit read the password from its input, which Pdbedit supplies twice.
    ProcessResult added = samba.Pdbedit({"-a", "-u", "user1", "-t"}, c.password);
    ASSERT_EQ(added.status, 0) << added.output;
    std::map<std::string, Account> written = Accounts(ReadFile(passdb));
    ASSERT_TRUE(written.contains("user1")) << ReadFile(passdb);
    const Account& theirs = written["user1"];
    EXPECT_EQ(theirs.uid, "1040");

    // Each buffer holds 32 hex digits plus the terminator.
    char lm[33];
    char nt[33];
    ASSERT_EQ(SDKILMPwdEncrypt(c.password, lm), 0);
    ASSERT_EQ(SDKINTPwdEncrypt(c.password, nt), 0);
    if (c.lmDiffers) {
        EXPECT_EQ(theirs.lm, SZ_SMBPASSWD_NO_LM) << "Samba's LM field for a password over 14 characters";
        EXPECT_NE(std::string(lm), SZ_SMBPASSWD_NO_LM) << "ours hashes the first 14 bytes";
        // std::string(const char*, n) takes the first 14 bytes. For "Twenty-characters-20" these
        // are "Twenty-charact". Our LM value must equal the hash of that prefix.
        std::string first14(c.password, 14);
        char lm14[33];
        ASSERT_EQ(SDKILMPwdEncrypt(first14.c_str(), lm14), 0);
        EXPECT_STREQ(lm, lm14);
    } else {
        // The non-ASCII cases can agree only if both sides map the UTF-8 password to the same DOS
        // code page, which is CP437 here.
        EXPECT_EQ(theirs.lm, lm);
    }
    EXPECT_EQ(theirs.nt, nt);
}

// The cases cover exactly 14 characters, the boundary, and a 20-character password, one past it.
// They also cover UTF-8 letters that CP437 contains. Each test is named by its case.
INSTANTIATE_TEST_SUITE_P(Passwords, SambaWritesHashes,
                         ::testing::ValuesIn(std::vector<SambaHashCase>{
                             {"Ascii", "password", false},
                             {"MixedCase", "PaSsWoRd-7", false},
                             {"FourteenCharacters", "Fourteen-chars", false},
                             {"TwentyCharacters", "Twenty-characters-20", true},
                             {"NonAsciiInCodePage437", "f\xc3\xbcr K\xc3\xb6ln", false},
                             {"EAcute", "\xc3\xa9", false},
                             {"Umlauts", "p\xc3\xa4ssw\xc3\xb6rd", false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// A whole user request renames a user: Samba lists the new name with the
// uid and both hashes unchanged.
TEST_F(SambaTest, ListsARenamedUserWithItsHashes) {
    PasswordRoot root("437");
    const TempDir& dir = root.Dir();
    // The request writes beyond the password file, so these folders must exist before it runs.
    for (const char* d : {"etc.defaults", "tmp", "tmp/lock"}) ::mkdir(dir.File(d).c_str(), 0755);
    WriteFile(dir.File("etc/passwd"),
              "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n"
              "guest:x:1025:100::/:/bin/csh\nftp:x:1030:100:ftp:/:/bin/csh\n");
    // ftp is the only account with a password field in shadow, and it is the only account in the
    // Windows password file.
    WriteFile(dir.File("etc/shadow"),
              "root:*:10933:0:99999:7:::\nadmin:*:10933:0:99999:7:::\n"
              "guest:*:10933:0:99999:7:::\nftp:$1$salt$hash:19000:0:99999:7:::\n");
    WriteFile(dir.File("etc/group"), "users:x:100:nobody,ftp,nobody\n");
    WriteFile(dir.File("etc.defaults/velqinfo.conf"), "guestsupport=\"yes\"\nmaxaccounts=\"10\"\n");
    WriteFile(root.SmbPasswd(),
              "ftp:1030:E52CAC67419A9A224A3B108F3FA6CB6D:8846F7EAEE8FB117AD06BDD830B7586C:"
              "[U          ]:LCT-00000002:\n");
    // The new entry carries the same password text ftp already has in shadow, so the Windows
    // hashes are expected to stay.
    VELQUSERSET entry = Entry("ftp", "ftp1", "$1$salt$hash");
    PVLIB_SZLIST failed = PslVLIBSzListAlloc(1024);
    // Unlike the first test, the whole request runs here, including its commit, so the live files
    // are read afterwards.
    ASSERT_EQ(VELQUserSetLocal(&entry, 1, &failed), 0) << root.Messages();
    VLIBSzListFree(failed);

    // Samba receives the passwd file the request left behind, so it resolves ftp1 to uid 1030 as
    // the request wrote it.
    SambaSetup samba(dir, root.SmbPasswd(), ReadFile(dir.File("etc/passwd")));
    ProcessResult listed = samba.Pdbedit({"-L", "-w"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::map<std::string, Account> seen = Accounts(listed.output);
    ASSERT_EQ(seen.size(), 1u) << listed.output;
    ASSERT_TRUE(seen.contains("ftp1")) << listed.output;
    EXPECT_EQ(seen["ftp1"].uid, "1030");
    EXPECT_EQ(seen["ftp1"].lm, "E52CAC67419A9A224A3B108F3FA6CB6D");
    EXPECT_EQ(seen["ftp1"].nt, "8846F7EAEE8FB117AD06BDD830B7586C");
}

}  // namespace
