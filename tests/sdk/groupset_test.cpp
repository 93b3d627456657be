// The group writer: names, free ids and the index line, member fields,
// create / modify / rename with the sharing configuration, the smmsp group,
// and shadow-utils' checkers reading what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/account_fixture.hpp"
#include "velq/account.h"
#include "velq/errors.h"

namespace {

using velq::test::AccountRoot;

// A record of a name and members, laid out as VELQGroupGet lays it out.
class Record {
public:
    // words_ has one slot per member plus two, all value-initialised to null, so the slot after
    // the last member stays null as a terminator. The slots point into this object's own strings,
    // so a copy would still point at the original's.
    Record(std::string name, std::vector<std::string> members)
        : name_(std::move(name)), members_(std::move(members)), words_(members_.size() + 2) {
        words_[0] = name_.data();
        for (size_t i = 0; i < members_.size(); ++i) words_[i + 1] = members_[i].data();
    }
    // The pointer table is handed out as a VELQGROUP and stays valid only while this Record lives.
    const VELQGROUP* Get() const { return reinterpret_cast<const VELQGROUP*>(words_.data()); }

private:
    std::string name_;
    std::vector<std::string> members_;
    std::vector<char*> words_;
};

struct NameCase {
    const char* name;
    const char* group;
    // The expected return of BlVLIBIsGroupName: 1 for accepted and 0 for refused.
    int valid;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class GroupNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(GroupNameTest, Rules) { EXPECT_EQ(BlVLIBIsGroupName(GetParam().group), GetParam().valid); }

// The limit counts characters, not bytes: fifteen two-byte characters, 30 bytes in all, pass,
// while sixteen ASCII letters fail. Names are also refused when null, empty, led by a dash or
// blank, ended by a blank, holding a colon, comma or "@", or not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Names, GroupNameTest,
                         ::testing::ValuesIn(std::vector<NameCase>{
                             {.name = "Plain", .group = "staff", .valid = 1},
                             {.name = "AllowedPunctuation", .group = "a.b-c_d e", .valid = 1},
                             {.name = "FifteenChars", .group = "abcdefghijklmno", .valid = 1},
                             {.name = "SixteenChars", .group = "abcdefghijklmnop", .valid = 0},
                             {.name = "FifteenNonAsciiChars",
                              .group = "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
                                       "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4",
                              .valid = 1},
                             {.name = "Empty", .group = "", .valid = 0},
                             {.name = "Null", .group = nullptr, .valid = 0},
                             {.name = "LeadingDash", .group = "-g", .valid = 0},
                             {.name = "LeadingBlank", .group = " g", .valid = 0},
                             {.name = "TrailingBlank", .group = "g ", .valid = 0},
                             {.name = "Colon", .group = "a:b", .valid = 0},
                             {.name = "Comma", .group = "a,b", .valid = 0},
                             {.name = "At", .group = "a@b", .valid = 0},
                             {.name = "InvalidUtf8", .group = "a\xff", .valid = 0},
                         }),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

class GroupSetTest : public ::testing::Test {
protected:
    // ftp and alice are added through AddUser. noshadow is appended to passwd only, so it has a
    // passwd line but no shadow line. smb.conf names three groups so renames can be checked
    // against it.
    GroupSetTest() {
        files_.AddUser("ftp", 1030);
        files_.AddUser("alice", 1031);
        files_.Write("etc/passwd", files_.Read("etc/passwd") + "noshadow:x:1032:100::/:/bin/csh\n");
        files_.Write("usr/velq/etc/smb.conf", "[public]\nvalid users = @ftp,@ftpusers,@staff\n");
    }
    std::string Group() const { return files_.Read("etc/group"); }
    AccountRoot files_;
};

// ALICE is kept as spelled although the user is alice, so the lookup ignores letter case. noshadow
// is dropped for lacking a shadow line and ghost for lacking a passwd line.
TEST_F(GroupSetTest, JoinKeepsMembersWithPasswdAndShadowAndReportsTheNeededSize) {
    char* members[] = {const_cast<char*>("ALICE"), const_cast<char*>("noshadow"), const_cast<char*>("ghost"),
                       const_cast<char*>("ftp"), nullptr};
    char buffer[32];
    // The return value 9 is the length of "ALICE,ftp" without its terminator.
    EXPECT_EQ(GROUPIJoinMemberList(members, buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "ALICE,ftp");
    // A 9-byte buffer has no room for the terminator. The call returns minus the size needed (10)
    // and leaves the buffer empty.
    EXPECT_EQ(GROUPIJoinMemberList(members, buffer, 9), -10);
    EXPECT_STREQ(buffer, "");
}

// The first created group gets gid 65536, and an index line holding the next id, 65537, is
// appended before the group's line. Members are framed by two nobody placeholders.
TEST_F(GroupSetTest, FirstCreatedGroupGets65536AndAppendsTheIndexLine) {
    Record record("staff", {});
    ASSERT_EQ(VELQGroupSet(1, 1, nullptr, record.Get()), 1);
    EXPECT_EQ(Group(), std::string(velq::test::kBaseGroup) + "#$_@GID__INDEX@_$65537$\nstaff:x:65536:nobody,nobody\n");
    Record second("more", {"alice", "ghost", "ftp"});
    // The second group gets 65537, and the index moves on to 65538 in place. ghost, who has no
    // passwd line, is dropped from the members.
    ASSERT_EQ(VELQGroupSet(1, 1, nullptr, second.Get()), 1);
    EXPECT_EQ(Group(),
              std::string(velq::test::kBaseGroup) +
                  "#$_@GID__INDEX@_$65538$\nstaff:x:65536:nobody,nobody\nmore:x:65537:nobody,alice,ftp,nobody\n");
}

struct GidCase {
    const char* name;
    std::string group;  // after the base lines
    int gid;
    std::string index;  // the index line afterwards
    friend void PrintTo(const GidCase& c, std::ostream* os) { *os << c.name; }
};

class FreeGidTest : public ::testing::TestWithParam<GidCase> {};

// GROUPIGetFreeGid returns a free id and rewrites the index line to the id after it. Afterwards
// exactly one index line may exist, checked by the first and last match being the same.
TEST_P(FreeGidTest, StartsAtTheIndexSkipsTakenIdsAndMovesTheIndexOn) {
    AccountRoot files;
    files.Write("etc/group", std::string(velq::test::kBaseGroup) + GetParam().group);
    EXPECT_EQ(GROUPIGetFreeGid(), GetParam().gid);
    std::string group = files.Read("etc/group");
    EXPECT_NE(group.find(GetParam().index), std::string::npos) << group;
    EXPECT_EQ(group.find("_@GID__INDEX@_"), group.rfind("_@GID__INDEX@_")) << "one index line: " << group;
}

// Ids come from 65536 to 196607. An index outside that range, or one that is not a number,
// restarts at 65536. Ids already taken are skipped, and when the end of the range is taken the
// search wraps to 65536. A free 196607 is handed out, and the index then wraps to 65536.
INSTANTIATE_TEST_SUITE_P(Index, FreeGidTest,
                         ::testing::ValuesIn(std::vector<GidCase>{
                             {.name = "NoIndexLine", .group = "", .gid = 65536, .index = "#$_@GID__INDEX@_$65537$\n"},
                             {.name = "TakenIdsSkipped",
                              .group = "#$_@GID__INDEX@_$70000$\na:x:70000:\nb:x:70001:\n",
                              .gid = 70002,
                              .index = "#$_@GID__INDEX@_$70003$\n"},
                             {.name = "WrapsAtTheEndOfTheRange",
                              .group = "#$_@GID__INDEX@_$196607$\nz:x:196607:\n",
                              .gid = 65536,
                              .index = "#$_@GID__INDEX@_$65537$\n"},
                             {.name = "LastIdNextIsFirst",
                              .group = "#$_@GID__INDEX@_$196607$\n",
                              .gid = 196607,
                              .index = "#$_@GID__INDEX@_$65536$\n"},
                             {.name = "IndexBelowTheRange",
                              .group = "#$_@GID__INDEX@_$5$\n",
                              .gid = 65536,
                              .index = "#$_@GID__INDEX@_$65537$\n"},
                             {.name = "IndexAboveTheRange",
                              .group = "#$_@GID__INDEX@_$999999$\n",
                              .gid = 65536,
                              .index = "#$_@GID__INDEX@_$65537$\n"},
                             {.name = "IndexNotANumber",
                              .group = "#$_@GID__INDEX@_$-7$\n",
                              .gid = 65536,
                              .index = "#$_@GID__INDEX@_$65537$\n"},
                             // An id is taken when any line carries it, also
                             // a line the group readers stop at or skip.
                             {.name = "IdAfterALineWithoutColon",
                              .group = "#$_@GID__INDEX@_$70000$\nbroken\na:x:70000:\n",
                              .gid = 70001,
                              .index = "#$_@GID__INDEX@_$70002$\n"},
                             {.name = "IdOnALastLineWithoutLF",
                              .group = "#$_@GID__INDEX@_$70000$\na:x:70000:",
                              .gid = 70001,
                              .index = "#$_@GID__INDEX@_$70002$\n"},
                             {.name = "IdOnAFiveFieldLine",
                              .group = "#$_@GID__INDEX@_$70000$\na:x:70000:nobody:1\nb:x:70001:\n",
                              .gid = 70002,
                              .index = "#$_@GID__INDEX@_$70003$\n"},
                         }),
                         [](const ::testing::TestParamInfo<GidCase>& info) { return std::string(info.param.name); });

TEST_F(GroupSetTest, RenameWithTheRecordReadBackMovesTheLineAndTheSharingReferences) {
    files_.Write("etc/group", Group() + "ftp:x:1000:nobody,ftp,nobody\n");
    int needed = 0;
    // A null buffer of size 0 returns 0 and reports the size needed in needed. The second call,
    // with a buffer of that size, fills the record and returns 1.
    ASSERT_EQ(VELQGroupGet(1, 1, "ftp", nullptr, 0, &needed), 0);
    std::vector<char> bytes(static_cast<size_t>(needed));
    auto* record = reinterpret_cast<VELQGROUP*>(bytes.data());
    ASSERT_EQ(VELQGroupGet(1, 1, "ftp", record, needed, &needed), 1);
    char newName[] = "ftp1";
    // Only the name pointer is replaced; the member pointers still point into bytes, so bytes must
    // live until the set call returns.
    record->szName = newName;
    ASSERT_EQ(VELQGroupSet(1, 1, "ftp", record), 1);
    EXPECT_EQ(Group(), std::string(velq::test::kBaseGroup) + "ftp1:x:1000:nobody,ftp,nobody\n");
    // Every "@ftp" reference is rewritten, including the start of "@ftpusers", which becomes
    // "@ftp1users"; "@staff" is left alone.
    EXPECT_EQ(files_.Read("usr/velq/etc/smb.conf"), "[public]\nvalid users = @ftp1,@ftp1users,@staff\n");
}

// The record's member list replaces the line's, so alice is removed too. noshadow (no shadow line)
// and ghost (no passwd line) are both dropped, which leaves only the placeholders.
TEST_F(GroupSetTest, MembersWithoutShadowGivePlaceholdersOnly) {
    files_.Write("etc/group", Group() + "g:x:1001:nobody,alice,nobody\n");
    Record record("g", {"noshadow", "ghost"});
    ASSERT_EQ(VELQGroupSet(1, 1, "g", record.Get()), 1);
    EXPECT_EQ(Group(), std::string(velq::test::kBaseGroup) + "g:x:1001:nobody,nobody\n");
}

TEST_F(GroupSetTest, CaseOnlyRenameAllowedCaseTwinRefused) {
    files_.Write("etc/group", Group() + "staff:x:1001:nobody,nobody\nother:x:1002:nobody,nobody\n");
    const std::string before = Group();
    Record twin("STAFF", {});
    // The error is cleared first so the check below sees only a code set by this call.
    VLIBErrSet(0);
    // Renaming other to STAFF clashes with staff in a different letter case. The call is refused,
    // with the group file unchanged and a message logged.
    EXPECT_EQ(VELQGroupSet(1, 1, "other", twin.Get()), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_GROUP_EXISTS);
    EXPECT_EQ(Group(), before);
    EXPECT_NE(files_.Messages().find("velqgrp: VELQGroupSet(): group exists!!"), std::string::npos);

    // Renaming staff itself to STAFF changes only the letter case of its own name, so it is
    // allowed.
    ASSERT_EQ(VELQGroupSet(1, 1, "staff", twin.Get()), 1);
    EXPECT_EQ(Group(),
              std::string(velq::test::kBaseGroup) + "STAFF:x:1001:nobody,nobody\nother:x:1002:nobody,nobody\n");
}

// A name is taken when any line carries it, in any letter case, also a
// line the group readers stop at or skip.
TEST_F(GroupSetTest, NamesOnLinesTheReadersPassOverAreTaken) {
    // The three layouts put the name after a line without a colon, on a line with an extra field,
    // and on a last line without a newline. The name must count as taken in each of them.
    for (const char* lines : {"broken\nhidden:x:1005:nobody,nobody\n", "hidden:x:1005:nobody:1\n",
                              "other:x:1006:\nhidden:x:1005:nobody,nobody"}) {
        SCOPED_TRACE(lines);
        files_.Write("etc/group", std::string(velq::test::kBaseGroup) + lines);
        const std::string before = Group();
        Record record("HIDDEN", {});
        VLIBErrSet(0);
        EXPECT_EQ(VELQGroupSet(1, 1, nullptr, record.Get()), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_GROUP_EXISTS);
        EXPECT_EQ(Group(), before);
    }
}

TEST_F(GroupSetTest, UsersGroupIsNeverRewritten) {
    const std::string before = Group();
    Record record("users", {"alice"});
    // The call reports success for "users" but leaves the file byte for byte.
    EXPECT_EQ(VELQGroupSet(1, 1, "users", record.Get()), 1);
    EXPECT_EQ(Group(), before);
}

// The line's extra fields ":2:D:9" mark the group this test calls recreating. Renaming D to E
// keeps gid 1003 and alice and drops the extra fields. A new D line with placeholders only is then
// appended with gid 70000 from the index, keeping ":2:D:9", and the index moves to 70001.
TEST_F(GroupSetTest, RenamedRecreatingGroupIsCopiedBackUnderItsDefaultName) {
    files_.Write("etc/group", Group() + "D:x:1003:nobody,alice,nobody:2:D:9\n#$_@GID__INDEX@_$70000$\n");
    Record record("E", {"alice"});
    ASSERT_EQ(VELQGroupSet(1, 1, "D", record.Get()), 1);
    EXPECT_EQ(Group(), std::string(velq::test::kBaseGroup) +
                           "E:x:1003:nobody,alice,nobody\n#$_@GID__INDEX@_$70001$\nD:x:70000:nobody,nobody:2:D:9\n");
}

// A rename that changes only the letter case keeps the extra fields on the line. Bit zero is set
// in the first one (2 becomes 3), and "0x10" is written back as decimal 16.
TEST_F(GroupSetTest, RecreatingGroupKeptUnderItsNameStaysExtendedWithBitZero) {
    files_.Write("etc/group", Group() + "D:x:1003:nobody,nobody:2:D:0x10\n");
    Record record("d", {"ftp"});
    ASSERT_EQ(VELQGroupSet(1, 1, "D", record.Get()), 1);
    EXPECT_EQ(Group(), std::string(velq::test::kBaseGroup) + "d:x:1003:nobody,ftp,nobody:3:D:16\n");
}

struct RefusalCase {
    const char* name;
    int scope;
    int kind;
    const char* oldName;
    const char* newName;  // nullptr: no record
    // The code VLIBErrGet must report after the call fails.
    unsigned error;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class GroupSetRefusalTest : public GroupSetTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GroupSetRefusalTest, FailsWithTheCodeAndLeavesTheFilesAlone) {
    const RefusalCase& c = GetParam();
    files_.Write("etc/group", Group() + "staff:x:1001:nobody,nobody\n");
    const std::string group = Group();
    const std::string smb = files_.Read("usr/velq/etc/smb.conf");
    // The Record is built even when no record is passed, with an empty name, and it is handed over
    // only when newName is set.
    Record record(c.newName != nullptr ? c.newName : "", {"alice"});
    VLIBErrSet(0);
    // Every refusal must return -1 and leave both the group file and smb.conf byte for byte.
    EXPECT_EQ(VELQGroupSet(c.scope, c.kind, c.oldName, c.newName != nullptr ? record.Get() : nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), c.error);
    EXPECT_EQ(Group(), group);
    EXPECT_EQ(files_.Read("usr/velq/etc/smb.conf"), smb);
}

// Name rules are checked both on create and on rename. Creating "Staff" clashes with staff
// regardless of letter case. An unknown old name gives ERR_NO_SUCH_GROUP. Scope 4, kind 2 and a
// null record are refused as bad parameters.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupSetRefusalTest,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {.name = "SixteenChars",
         .scope = 1,
         .kind = 1,
         .oldName = nullptr,
         .newName = "abcdefghijklmnop",
         .error = ERR_BAD_GROUP_NAME},
        {.name = "LeadingDash",
         .scope = 1,
         .kind = 1,
         .oldName = "staff",
         .newName = "-staff",
         .error = ERR_BAD_GROUP_NAME},
        {.name = "CreateExisting",
         .scope = 1,
         .kind = 1,
         .oldName = nullptr,
         .newName = "Staff",
         .error = ERR_GROUP_EXISTS},
        {.name = "NoSuchGroup",
         .scope = 1,
         .kind = 1,
         .oldName = "ghosts",
         .newName = "spirits",
         .error = ERR_NO_SUCH_GROUP},
        {.name = "ScopeFour", .scope = 4, .kind = 1, .oldName = nullptr, .newName = "g", .error = ERR_BAD_PARAMETERS},
        {.name = "KindTwo", .scope = 1, .kind = 2, .oldName = nullptr, .newName = "g", .error = ERR_BAD_PARAMETERS},
        {.name = "NoRecord",
         .scope = 1,
         .kind = 1,
         .oldName = nullptr,
         .newName = nullptr,
         .error = ERR_BAD_PARAMETERS},
    }),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- The smmsp group ----

struct SmmspCase {
    const char* name;
    const char* line;
    const char* oldName;
    const char* newName;
    // The operation code as the table uses it: 1 adds newName, 2 renames oldName to newName, 3
    // removes oldName.
    int op;
    int result;
    // A null value means the line must stay as given, which is what every failing case expects.
    const char* after;  // the line afterwards (nullptr: unchanged)
    friend void PrintTo(const SmmspCase& c, std::ostream* os) { *os << c.name; }
};

class SmmspTest : public ::testing::TestWithParam<SmmspCase> {};

// The line sits between the base lines and a trailing "last" line, so the test also checks that
// the lines around it survive unchanged.
TEST_P(SmmspTest, ChangesOneMemberBetweenThePlaceholders) {
    const SmmspCase& c = GetParam();
    AccountRoot files;
    const std::string head = std::string(velq::test::kBaseGroup);
    files.Write("etc/group", head + c.line + "\nlast:x:9:\n");
    EXPECT_EQ(VELQSmmspGroupSet(c.oldName, c.newName, c.op), c.result);
    EXPECT_EQ(files.Read("etc/group"), head + (c.after != nullptr ? c.after : c.line) + "\nlast:x:9:\n");
    if (c.result < 0) {
        // Each failing call must log a message starting with this prefix.
        EXPECT_NE(files.Messages().find("sdk/velqgrp VELQSmmspGroupSet("), std::string::npos);
    }
}

// An added member goes just before the closing placeholder. Names match in any letter case, and a
// member listed twice is handled as one. The line must start and end with a nobody placeholder,
// and a placeholder cannot be removed. A new name containing a comma or newline is refused, as are
// op 1 without newName and op 4.
INSTANTIATE_TEST_SUITE_P(Cases, SmmspTest,
                         ::testing::ValuesIn(std::vector<SmmspCase>{
                             {.name = "AddToEmpty",
                              .line = "smmsp:x:25:nobody,nobody",
                              .oldName = nullptr,
                              .newName = "bk",
                              .op = 1,
                              .result = 0,
                              .after = "smmsp:x:25:nobody,bk,nobody"},
                             {.name = "AddAfterOthers",
                              .line = "smmsp:x:25:nobody,a,nobody",
                              .oldName = nullptr,
                              .newName = "bk",
                              .op = 1,
                              .result = 0,
                              .after = "smmsp:x:25:nobody,a,bk,nobody"},
                             {.name = "Rename",
                              .line = "smmsp:x:25:nobody,a,bk,nobody",
                              .oldName = "BK",
                              .newName = "bk2",
                              .op = 2,
                              .result = 0,
                              .after = "smmsp:x:25:nobody,a,bk2,nobody"},
                             {.name = "Remove",
                              .line = "smmsp:x:25:nobody,a,bk,nobody",
                              .oldName = "a",
                              .newName = nullptr,
                              .op = 3,
                              .result = 0,
                              .after = "smmsp:x:25:nobody,bk,nobody"},
                             // A member listed twice in another letter case
                             // is one member: neither listing survives.
                             {.name = "RemoveListedTwice",
                              .line = "smmsp:x:25:nobody,bk,a,BK,nobody",
                              .oldName = "bk",
                              .newName = nullptr,
                              .op = 3,
                              .result = 0,
                              .after = "smmsp:x:25:nobody,a,nobody"},
                             {.name = "RenameListedTwice",
                              .line = "smmsp:x:25:nobody,Bk,a,bK,nobody",
                              .oldName = "bk",
                              .newName = "bk2",
                              .op = 2,
                              .result = 0,
                              .after = "smmsp:x:25:nobody,bk2,a,nobody"},
                             {.name = "RemoveNonMember",
                              .line = "smmsp:x:25:nobody,a,nobody",
                              .oldName = "zz",
                              .newName = nullptr,
                              .op = 3,
                              .result = -1,
                              .after = nullptr},
                             {.name = "RemovePlaceholderRefused",
                              .line = "smmsp:x:25:nobody,a,nobody",
                              .oldName = "nobody",
                              .newName = nullptr,
                              .op = 3,
                              .result = -1,
                              .after = nullptr},
                             {.name = "RenameNonMember",
                              .line = "smmsp:x:25:nobody,a,nobody",
                              .oldName = "zz",
                              .newName = "y",
                              .op = 2,
                              .result = -1,
                              .after = nullptr},
                             {.name = "NoPlaceholdersRefused",
                              .line = "smmsp:x:25:",
                              .oldName = nullptr,
                              .newName = "bk",
                              .op = 1,
                              .result = -1,
                              .after = nullptr},
                             {.name = "OnePlaceholderRefused",
                              .line = "smmsp:x:25:nobody",
                              .oldName = nullptr,
                              .newName = "bk",
                              .op = 1,
                              .result = -1,
                              .after = nullptr},
                             {.name = "MembersWithoutPlaceholdersRefused",
                              .line = "smmsp:x:25:a,b",
                              .oldName = nullptr,
                              .newName = "bk",
                              .op = 1,
                              .result = -1,
                              .after = nullptr},
                             {.name = "NoLine",
                              .line = "other:x:26:nobody,nobody",
                              .oldName = nullptr,
                              .newName = "bk",
                              .op = 1,
                              .result = -1,
                              .after = nullptr},
                             {.name = "AddWithoutName",
                              .line = "smmsp:x:25:nobody,nobody",
                              .oldName = "a",
                              .newName = nullptr,
                              .op = 1,
                              .result = -1,
                              .after = nullptr},
                             // Only a user name becomes a member: anything else
                             // would write members or lines of its own.
                             {.name = "NewNameWritingALine",
                              .line = "smmsp:x:25:nobody,nobody",
                              .oldName = nullptr,
                              .newName = "x,y\nwheel2:x:0:mallory",
                              .op = 1,
                              .result = -1,
                              .after = nullptr},
                             {.name = "RenameToTwoNames",
                              .line = "smmsp:x:25:nobody,a,nobody",
                              .oldName = "a",
                              .newName = "b,c",
                              .op = 2,
                              .result = -1,
                              .after = nullptr},
                             {.name = "UnknownOperation",
                              .line = "smmsp:x:25:nobody,nobody",
                              .oldName = "a",
                              .newName = "b",
                              .op = 4,
                              .result = -1,
                              .after = nullptr},
                         }),
                         [](const ::testing::TestParamInfo<SmmspCase>& info) { return std::string(info.param.name); });

TEST(SmmspLongLineTest, LineLongerThanTheFirstBufferIsRead) {
    AccountRoot files;
    std::string members;
    // The members take 10 × 8 + 90 × 9 + 200 × 10 = 2890 bytes, meant to exceed the first buffer
    // the reader uses. The added member must still land before the closing placeholder.
    for (int i = 0; i < 300; ++i) members += "member" + std::to_string(i) + ",";
    files.Write("etc/group", "smmsp:x:25:nobody," + members + "nobody\n");
    ASSERT_EQ(VELQSmmspGroupSet(nullptr, "bk", 1), 0);
    EXPECT_EQ(files.Read("etc/group"), "smmsp:x:25:nobody," + members + "bk,nobody\n");
}

// ---- shadow-utils' checkers read what the library wrote ----

// Runs a checker read-only inside the root (it chroots there itself).
int RunChecker(const char* program, const std::string& root) {
    pid_t pid = ::fork();
    // The child silences the checker's stdout and runs it with -r (read-only) and -R (the root).
    // Exit code 127 marks a failed exec.
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execl(program, program, "-r", "-R", root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // The function returns -1 when the fork or the wait fails or the checker does not exit
    // normally; otherwise it returns the checker's exit status.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ShadowCheckersTest, AcceptTheFilesTheGroupWriterLeaves) {
    constexpr const char* kPwck = "/usr/sbin/pwck";
    constexpr const char* kGrpck = "/usr/sbin/grpck";
    if (::access(kPwck, X_OK) != 0 || ::access(kGrpck, X_OK) != 0) {
        GTEST_SKIP() << "shadow-utils' pwck/grpck are not installed (Debian package passwd)";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "pwck/grpck -R chroot into the root, which needs root";
    AccountRoot files;
    files.AddUser("ftp", 1030);
    files.AddUser("alice", 1031);
    // The shells named in passwd are created as executable files so that pwck finds the users'
    // shells inside the root.
    for (const char* shell : {"bin/sh", "bin/csh"}) {
        files.Write(shell, "#!/bin/true\n");
        ::chmod(files.File(shell).c_str(), 0755);
    }
    files.Write("etc/group", files.Read("etc/group") + "smmsp:x:25:nobody,nobody\nftp:x:1000:nobody,ftp,nobody\n");
    files.Write("usr/velq/etc/smb.conf", "[p]\nvalid users = @ftp\n");
    // The library runs a create, a rename and an smmsp add before the checkers look at the result.
    Record created("staff", {"alice", "ftp"});
    ASSERT_EQ(VELQGroupSet(1, 1, nullptr, created.Get()), 1);
    Record renamed("ftp1", {"ftp"});
    ASSERT_EQ(VELQGroupSet(1, 1, "ftp", renamed.Get()), 1);
    ASSERT_EQ(VELQSmmspGroupSet(nullptr, "alice", 1), 0);

    // The gid index line is this system's own comment line, which the
    // checkers do not know: they see the group file without it.
    std::string group = files.Read("etc/group");
    std::string plain;
    // Every line that does not start with '#' is kept, which removes the index line.
    for (size_t at = 0; at < group.size();) {
        size_t end = group.find('\n', at) + 1;
        if (group[at] != '#') plain += group.substr(at, end - at);
        at = end;
    }
    // The written file must have held an index line; otherwise nothing was removed and this check
    // fails.
    ASSERT_NE(plain, group);
    files.Write("etc/group", plain);
    // An exit status of 0 means the checker found nothing to report. On failure the files it read
    // are printed.
    EXPECT_EQ(RunChecker(kPwck, files.Path()), 0) << files.Read("etc/passwd") << files.Read("etc/shadow");
    EXPECT_EQ(RunChecker(kGrpck, files.Path()), 0) << plain;
}

}  // namespace
