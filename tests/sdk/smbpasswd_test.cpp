// The Windows password file's rewrite for a user request: renamed, changed,
// kept and added users, the lines it copies, the lines it refuses, and the
// temporary it leaves (or not) for the request to rename.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/smbpasswd_line.hpp"
#include "sdk/user_sets.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/password_root.hpp"
#include "velq/errors.h"
#include "velq/password.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using velq::test::Entry;
using velq::test::Exists;
using velq::test::PasswordRoot;
using velq::test::ReadFile;
using velq::test::WriteFile;

// These are the values the tests expect after setting the password "password", for both a changed
// user and an added one.
constexpr const char* kPasswordLm = "E5991052A854EFB93B16FA52F622F879";
constexpr const char* kPasswordNt = "88710D362516B0F75D6E48043025A8D9";
// alice's flags differ from bob's, so a test can tell kept flags from flags reset to
// SZ_SMBPASSWD_FLAGS.
constexpr const char* kAlice =
    "alice:1024:11111111111111111111111111111111:22222222222222222222222222222222:[UX         ]:LCT-00000001:\n";
constexpr const char* kBob =
    "bob:1025:33333333333333333333333333333333:44444444444444444444444444444444:[U          ]:LCT-00000002:\n";

// The time is formatted as 8 uppercase hex digits; for example, t = 26 gives "LCT-0000001A". The
// 16-byte buffer holds the 12 characters plus the terminator.
std::string Lct(time_t t) {
    char text[16];
    std::snprintf(text, sizeof text, "LCT-%08X", static_cast<unsigned int>(t));
    return text;
}

// A user request's working sets, as the request fills them.
class Request {
public:
    // Each set gets its own table. The destructor frees all four, and copying is deleted so no
    // table is freed twice.
    Request() {
        for (PVLIB_SZHASH* set : {&modify_, &add_, &changed_, &existing_}) *set = PshVLIBSzHashAlloc(1024);
    }
    ~Request() {
        for (PVLIB_SZHASH set : {modify_, add_, changed_, existing_}) VLIBSzHashFree(set);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void Modify(const char* oldName, const char* name, const char* passwd, bool passwordChanged) {
        // The sets keep pointers to entries. A deque's push_back never moves existing elements, so
        // those pointers stay valid as more entries are added.
        entries_.push_back(Entry(oldName, name, passwd));
        // ASSERT_EQ in a void helper returns only from the helper. The test then goes on, and the
        // failure is still recorded.
        ASSERT_EQ(velq::account::SetUserPtr(&modify_, oldName, &entries_.back()), 0);
        if (passwordChanged) {
            ASSERT_EQ(velq::account::SetUserText(&changed_, name, "$1$new"), 0);
        }
    }
    void Add(const char* name, const char* passwd, const char* uid) {
        entries_.push_back(Entry(nullptr, name, passwd));
        ASSERT_EQ(velq::account::SetUserPtr(&add_, name, &entries_.back()), 0);
        // A null uid leaves the user out of existing_, the case the rewrite refuses.
        if (uid != nullptr) {
            ASSERT_EQ(velq::account::SetUserText(&existing_, name, uid), 0);
        }
    }
    int Run() { return SDKISetReWriteSmbPasswd(modify_, add_, changed_, existing_); }

    PVLIB_SZHASH modify_ = nullptr;
    PVLIB_SZHASH add_ = nullptr;
    PVLIB_SZHASH changed_ = nullptr;
    PVLIB_SZHASH existing_ = nullptr;

private:
    std::deque<VELQUSERSET> entries_;
};

class SmbpasswdTest : public ::testing::Test {
protected:
    void Live(const std::string& content) { WriteFile(root_.SmbPasswd(), content); }
    std::string Temporary() const { return ReadFile(root_.SmbPasswdTmp()); }

    // Runs the rewrite and checks that the live file was not touched.
    int Run() {
        const std::string before = ReadFile(root_.SmbPasswd());
        started_ = std::time(nullptr);
        int result = request_.Run();
        ended_ = std::time(nullptr);
        // The rewrite must leave the live file as it was; only the request's commit renames over
        // it.
        EXPECT_EQ(ReadFile(root_.SmbPasswd()), before) << "the request renames, never the rewrite";
        return result;
    }
    // The last-change field of a line written now.
    bool WrittenNow(const std::string& field) const {
        for (time_t t = started_; t <= ended_; ++t) {
            if (field == Lct(t)) return true;
        }
        return false;
    }

    PasswordRoot root_;
    Request request_;
    time_t started_ = 0;
    time_t ended_ = 0;
};

std::vector<std::string> Fields(const std::string& line) {
    std::optional<velq::password::SmbpasswdLine> split = velq::password::SplitSmbpasswdLine(line);
    // A line that does not split gives an empty vector, so each test's size check against 6
    // catches a layout failure.
    if (!split) return {};
    return {std::string(split->name), std::string(split->uid),   std::string(split->lm),
            std::string(split->nt),   std::string(split->flags), std::string(split->lastChange)};
}

// Each line keeps its newline, and a last line without one is still returned. For example, "a\nb"
// gives {"a\n", "b"}.
std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        lines.push_back(content.substr(start, end - start));
        start = end;
    }
    return lines;
}

TEST_F(SmbpasswdTest, RenameKeepsHashesFlagsAndUidAndStampsTheChange) {
    // Only the renamed line may change. bob's line must be copied byte for byte, including its
    // trailing newline.
    Live(std::string(kAlice) + kBob);
    request_.Modify("alice", "alicia", "$1$stored", false);
    ASSERT_EQ(Run(), 1);
    std::vector<std::string> lines = Lines(Temporary());
    ASSERT_EQ(lines.size(), 2u) << Temporary();
    std::vector<std::string> alicia = Fields(lines[0]);
    ASSERT_EQ(alicia.size(), 6u) << lines[0];
    EXPECT_EQ(alicia[0], "alicia");
    EXPECT_EQ(alicia[1], "1024");
    EXPECT_EQ(alicia[2], "11111111111111111111111111111111");
    EXPECT_EQ(alicia[3], "22222222222222222222222222222222");
    EXPECT_EQ(alicia[4], "[UX         ]");
    EXPECT_TRUE(WrittenNow(alicia[5])) << alicia[5];
    EXPECT_EQ(lines[1], kBob);
}

// The hashes are secrets: the temporary that replaces the file takes its mode
// and owner, never the wider mode of a new file.
TEST_F(SmbpasswdTest, TemporaryKeepsTheModeAndOwnerOfTheFile) {
    Live(std::string(kAlice) + kBob);
    // The mode is narrowed first, so the temporary has to copy it rather than get the mode a new
    // file would get.
    ASSERT_EQ(::chmod(root_.SmbPasswd().c_str(), 0640), 0);
    struct stat live {};
    ASSERT_EQ(::stat(root_.SmbPasswd().c_str(), &live), 0);
    request_.Modify("alice", "alicia", "$1$stored", false);
    ASSERT_EQ(Run(), 1);
    struct stat temporary {};
    ASSERT_EQ(::stat(root_.SmbPasswdTmp().c_str(), &temporary), 0);
    EXPECT_EQ(temporary.st_mode & 07777, 0640u);
    EXPECT_EQ(temporary.st_uid, live.st_uid);
    EXPECT_EQ(temporary.st_gid, live.st_gid);
}

TEST_F(SmbpasswdTest, ChangedPasswordGetsNewHashesAndFlags) {
    Live(std::string(kBob) + kAlice);
    // The old name differs in case from the line's name, so this also checks that the lookup
    // ignores case. A changed password gives new hashes and resets the flags from [UX] to
    // SZ_SMBPASSWD_FLAGS.
    request_.Modify("ALICE", "alice", "password", true);
    ASSERT_EQ(Run(), 1);
    std::vector<std::string> lines = Lines(Temporary());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kBob);
    std::vector<std::string> alice = Fields(lines[1]);
    ASSERT_EQ(alice.size(), 6u);
    EXPECT_EQ(alice[0], "alice");
    EXPECT_EQ(alice[1], "1024");
    EXPECT_EQ(alice[2], kPasswordLm);
    EXPECT_EQ(alice[3], kPasswordNt);
    EXPECT_EQ(alice[4], SZ_SMBPASSWD_FLAGS);
    EXPECT_TRUE(WrittenNow(alice[5])) << alice[5];
}

TEST_F(SmbpasswdTest, UnchangedModificationCopiesTheLine) {
    Live(std::string(kAlice) + kBob);
    request_.Modify("alice", "alice", "$1$stored", false);
    // Nothing changes, so the result is 0, but the temporary is still written as an exact copy.
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Temporary(), std::string(kAlice) + kBob);
}

TEST_F(SmbpasswdTest, CaseOnlyRenameIsARename) {
    Live(kAlice);
    // A rename that differs from the old name only in case still counts as a rename and gets a new
    // last-change stamp.
    request_.Modify("alice", "Alice", "$1$stored", false);
    ASSERT_EQ(Run(), 1);
    std::vector<std::string> alice = Fields(Temporary());
    ASSERT_EQ(alice.size(), 6u);
    EXPECT_EQ(alice[0], "Alice");
    EXPECT_EQ(alice[2], "11111111111111111111111111111111");
    EXPECT_TRUE(WrittenNow(alice[5])) << alice[5];
}

TEST_F(SmbpasswdTest, PasswordWithoutLmHashDisablesLmLogins) {
    Live(kAlice);
    // At 130 characters the LM field becomes the no-LM marker, while the NT hash is still written
    // as 32 hex digits.
    const std::string longPassword(130, 'p');
    request_.Modify("alice", "alice", longPassword.c_str(), true);
    ASSERT_EQ(Run(), 1);
    std::vector<std::string> alice = Fields(Temporary());
    ASSERT_EQ(alice.size(), 6u);
    EXPECT_EQ(alice[2], SZ_SMBPASSWD_NO_LM);
    EXPECT_EQ(alice[3].size(), 32u);
    EXPECT_NE(alice[3], "22222222222222222222222222222222");
}

TEST_F(SmbpasswdTest, AddedUsersFollowCommentsAndAnUnterminatedLastLine) {
    // The head holds a comment, a blank line, and a short last line with no newline. Modifying a
    // user who is not in the file changes nothing there. The added line has to come after a
    // newline put in for the last line.
    const std::string head = "# Windows passwords\n\n" + std::string(kAlice) + "bob:1025:X:Y:[U]:LCT-0:";
    Live(head);
    request_.Modify("nobody-here", "nobody-there", "x", true);
    request_.Add("carol", "password", "1030");
    ASSERT_EQ(Run(), 1);
    std::string written = Temporary();
    ASSERT_EQ(written.substr(0, head.size() + 1), head + "\n") << written;
    std::vector<std::string> carol = Fields(written.substr(head.size() + 1));
    ASSERT_EQ(carol.size(), 6u) << written;
    EXPECT_EQ(carol[0], "carol");
    EXPECT_EQ(carol[1], "1030");
    EXPECT_EQ(carol[2], kPasswordLm);
    EXPECT_EQ(carol[3], kPasswordNt);
    EXPECT_EQ(carol[4], SZ_SMBPASSWD_FLAGS);
    EXPECT_TRUE(WrittenNow(carol[5])) << carol[5];
    EXPECT_EQ(written.back(), '\n');
}

TEST_F(SmbpasswdTest, WithoutModificationsEveryLineIsCopiedAsItIs) {
    // Lines the modifying pass would refuse are not its business here.
    const std::string content = std::string("six:1:2:3:4:5\n") + std::string("nul\0:1:2:3:4:5:\n", 16) +
                                std::string(20000, 'L') + "\n" + kAlice;
    Live(content);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Temporary(), content);
}

TEST_F(SmbpasswdTest, AddedUserWithoutUidFailsAndLeavesNoTemporary) {
    Live(kAlice);
    request_.Add("carol", "password", nullptr);
    // The error is cleared first, so the code checked afterwards comes from this run.
    VLIBErrSet(0);
    EXPECT_EQ(Run(), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_KEY_NOT_FOUND);
    EXPECT_THAT(root_.Messages(), ContainsRegex("sdk/velquser\\([0-9]+\\): internal error: mismatch in smbpasswd uid"));
    EXPECT_FALSE(Exists(root_.SmbPasswdTmp()));
}

struct BadLineCase {
    const char* name;
    std::string line;
    unsigned int error;
    const char* message;
    friend void PrintTo(const BadLineCase& c, std::ostream* os) { *os << c.name; }
};

class BadLine : public SmbpasswdTest, public ::testing::WithParamInterface<BadLineCase> {};

// The bad line sits between alice and bob, and bob is renamed, so the pass has to read through the
// bad line. A case with error 0 skips the code check and relies on the message alone.
TEST_P(BadLine, FailsTheRewriteAndLeavesNoTemporary) {
    const BadLineCase& c = GetParam();
    Live(std::string(kAlice) + c.line + kBob);
    request_.Modify("bob", "robert", "$1$stored", false);
    VLIBErrSet(0);
    EXPECT_EQ(Run(), -1);
    if (c.error != 0) {
        EXPECT_EQ(VLIBErrGet(), c.error);
    }
    EXPECT_THAT(root_.Messages(), ContainsRegex(std::string("sdk/velquser\\([0-9]+\\): ") + c.message));
    EXPECT_FALSE(Exists(root_.SmbPasswdTmp()));
}

// "carol:1030:A:B:[U]:" is 19 bytes. The LongerThan16384 line is 19 + 16364 + 2 = 16385 bytes, one
// over the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadLine,
    ::testing::ValuesIn(std::vector<BadLineCase>{
        {"SixFields", "carol:1030:A:B:[U]:LCT-0\n", ERR_BAD_ACCOUNT_LINE, "smbpasswd format error"},
        {"EightFields", "carol:1030:A:B:[U]:LCT-0::\n", ERR_BAD_ACCOUNT_LINE, "smbpasswd format error"},
        {"OneField", "carol\n", ERR_BAD_ACCOUNT_LINE, "smbpasswd format error"},
        {"NulByte", std::string("car\0ol:1030:A:B:[U]:LCT-0:\n", 27), ERR_BAD_ACCOUNT_LINE, "smbpasswd format error"},
        {"LongerThan16384", "carol:1030:A:B:[U]:" + std::string(16384 - 20, 'L') + ":\n", ERR_BAD_ACCOUNT_LINE,
         "smbpasswd format error"},
        // A name that cannot be upper-cased cannot be looked up.
        {"InvalidUtf8Name", "car\xffol:1030:A:B:[U]:LCT-0:\n", 0, "SDKIGetUserPtr\\(\\) failed"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmbpasswdTest, LineOf16384BytesIsStillALine) {
    // 19 + 16363 + 2 = 16384 bytes, counting the newline, which is exactly the limit; the assert
    // below checks this.
    const std::string longest = "carol:1030:A:B:[U]:" + std::string(16384 - 21, 'L') + ":\n";
    ASSERT_EQ(longest.size(), 16384u);
    Live(std::string(kAlice) + longest);
    request_.Modify("alice", "alicia", "$1$stored", false);
    EXPECT_EQ(Run(), 1);
    std::vector<std::string> lines = Lines(Temporary());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], longest);
}

TEST_F(SmbpasswdTest, MissingSetsAreRefused) {
    Live(kAlice);
    // In each round one set is null and the other three are real, so each parameter is checked on
    // its own.
    PVLIB_SZHASH sets[4] = {request_.modify_, request_.add_, request_.changed_, request_.existing_};
    for (int missing = 0; missing < 4; ++missing) {
        PVLIB_SZHASH args[4] = {sets[0], sets[1], sets[2], sets[3]};
        args[missing] = nullptr;
        VLIBErrSet(0);
        EXPECT_EQ(SDKISetReWriteSmbPasswd(args[0], args[1], args[2], args[3]), -1) << missing;
        EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS) << missing;
    }
    EXPECT_THAT(root_.Messages(), ContainsRegex("sdk/velquser\\([0-9]+\\): parameter error"));
    EXPECT_FALSE(Exists(root_.SmbPasswdTmp()));
}

TEST_F(SmbpasswdTest, MissingFileIsAnOpenFailure) {
    // No live file is written. request_.Run is called directly because the fixture's Run would
    // read the missing file first.
    request_.Add("carol", "password", "1030");
    VLIBErrSet(0);
    EXPECT_EQ(request_.Run(), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_THAT(root_.Messages(), ContainsRegex("sdk/velquser\\([0-9]+\\): open files failed"));
    EXPECT_FALSE(Exists(root_.SmbPasswdTmp()));
}

TEST_F(SmbpasswdTest, WriteFailureLeavesNoTemporary) {
    std::string content;
    // Lines are added until the file reaches 64 KiB, four times the file limit set below, so
    // writing the temporary must cross that limit.
    for (int uid = 1024; content.size() < 64 * 1024; ++uid) {
        content += "user" + std::to_string(uid) + ":" + std::to_string(uid) +
                   ":11111111111111111111111111111111:22222222222222222222222222222222:[U          ]:LCT-00000001:\n";
    }
    Live(content);
    request_.Modify("user1024", "renamed", "$1$stored", false);
    // The file limit makes the temporary's writes fail part way.
    EXPECT_EXIT(
        {
            velq::test::LimitFileSize(16 * 1024);
            int result = request_.Run();
            bool failed = result == -1 && VLIBErrGet() == ERR_WRITE_FAILED;
            std::_Exit(failed && !Exists(root_.SmbPasswdTmp()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent then checks that the live file is as it was and that no temporary remains.
    EXPECT_EQ(ReadFile(root_.SmbPasswd()), content);
    EXPECT_FALSE(Exists(root_.SmbPasswdTmp()));
    EXPECT_THAT(root_.Messages(),
                ContainsRegex("sdk/velquser\\([0-9]+\\): (write file failed|write smbpasswd failed|fflush fail)"));
}

TEST_F(SmbpasswdTest, TemporaryNeverFollowsALink) {
    Live(kAlice);
    const std::string victim = root_.Dir().File("victim");
    WriteFile(victim, "keep me\n");
    // A symlink waits at the temporary's path. Writing through it would change the victim file
    // instead of making a new one.
    ASSERT_EQ(::symlink(victim.c_str(), root_.SmbPasswdTmp().c_str()), 0);
    request_.Modify("alice", "alicia", "$1$stored", false);
    ASSERT_EQ(Run(), 1);
    EXPECT_EQ(ReadFile(victim), "keep me\n");
    struct stat st {};
    ASSERT_EQ(::lstat(root_.SmbPasswdTmp().c_str(), &st), 0);
    // After the run, the temporary's path must hold a regular file with the new content, not the
    // link.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_THAT(Temporary(), HasSubstr("alicia:1024:"));
}

TEST(UserSets, KeysIgnoreCaseAndDuplicatesAreRefused) {
    PasswordRoot root;
    PVLIB_SZHASH set = PshVLIBSzHashAlloc(1024);
    // The literal is split so that the "e" after \x9f is not read as another hex digit of that
    // escape. The two names differ only when ß is compared with SS, so "STRASSE" must be refused
    // as a duplicate of the first name, and "Strasse" must find it.
    VELQUSERSET first = Entry(nullptr,
                              "stra\xc3\x9f"
                              "e",
                              "x");
    VELQUSERSET second = Entry(nullptr, "STRASSE", "x");
    ASSERT_EQ(velq::account::SetUserPtr(&set, first.szName, &first), 0);
    VLIBErrSet(0);
    EXPECT_EQ(velq::account::SetUserPtr(&set, second.szName, &second), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_INVALID_USER);
    EXPECT_THAT(root.Messages(), HasSubstr("velquser: SDKISetUserPtr(): Duplicate user names\n"));
    const VELQUSERSET* found = nullptr;
    EXPECT_EQ(velq::account::GetUserPtr(set, "Strasse", &found), velq::account::Lookup::kFound);
    EXPECT_EQ(found, &first);
    EXPECT_EQ(velq::account::GetUserPtr(set, "other", &found), velq::account::Lookup::kAbsent);
    VLIBSzHashFree(set);
}

}  // namespace
