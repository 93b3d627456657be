// The account readers: passwd and shadow entries, the packed user record,
// the group scanner, the packed group record, member lists, guest setting
// and user count, on a simulated appliance's account files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/account_fixture.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/strlist.h"

namespace {

using velq::test::AccountRoot;

// A record buffer of the needed size (asked first), filled.
struct UserRecord {
    // Raw bytes of the packed record: the fixed header, then the strings it points into.
    std::vector<char> bytes;
    // 1 when the record was filled, -1 when the size query failed, otherwise whatever the fill
    // call returned.
    int result = 0;
    // First set by the size query, then written again by the fill call.
    int needed = 0;
    // The header sits at the start of the buffer, so the pointer is valid only while bytes is
    // neither resized nor destroyed.
    const VELQUSER* Get() const { return reinterpret_cast<const VELQUSER*>(bytes.data()); }
};

// Uses the two-call protocol. A call with no buffer and size 0 returns 0 and stores the needed
// size, then a buffer of exactly that size is filled. The 0x55 fill keeps bytes the library leaves
// unwritten from passing as zeros or string ends.
UserRecord GetUser(const char* name) {
    UserRecord r;
    if (VELQUserGet(1, 1, name, nullptr, 0, &r.needed) != 0) {
        r.result = -1;
        return r;
    }
    r.bytes.assign(static_cast<size_t>(r.needed), '\x55');
    r.result = VELQUserGet(1, 1, name, reinterpret_cast<VELQUSER*>(r.bytes.data()), r.needed, &r.needed);
    return r;
}

// Walks the member pointer array up to its null entry and copies each string, so the result
// outlives the packed buffer.
std::vector<std::string> Members(const VELQGROUP* g) {
    std::vector<std::string> names;
    for (char* const* m = g->rgszMember; *m != nullptr; ++m) names.emplace_back(*m);
    return names;
}

class UserGetTest : public ::testing::Test {
protected:
    // alice's passwd description holds the escaped form "a;,b;;c", her shadow line sets expiry
    // 20000, and her address sits in etc/mail. Each test starts from a fresh simulated root.
    UserGetTest() {
        files_.Write("etc/passwd", std::string(velq::test::kBasePasswd) + "alice:x:1026:100:a;,b;;c:/home/a:/bin/csh\n");
        files_.Write("etc/shadow", std::string(velq::test::kBaseShadow) + "alice:$1$s$h:19000:0:99999:7::20000:\n");
        files_.Write("etc/mail", "alice=\"alice@example.org\"\n");
    }
    AccountRoot files_;
};

// The lookup ignores case ("ALICE" finds "alice"), but the record keeps the stored spelling.
// Decoding turns ";," into ":" and ";;" into ";", so "a;,b;;c" becomes "a:b;c".
TEST_F(UserGetTest, FillsTheRecordWithStoredSpellingDecodedDescriptionExpiryAndMail) {
    UserRecord r = GetUser("ALICE");
    ASSERT_EQ(r.result, 1);
    const VELQUSER* u = r.Get();
    EXPECT_STREQ(u->szName, "alice");
    EXPECT_STREQ(u->szPasswd, "$1$s$h");
    EXPECT_STREQ(u->szDesc, "a:b;c");
    EXPECT_EQ(u->iExpire, 20000);
    EXPECT_STREQ(u->szMail, "alice@example.org");
    // The strings follow the five words, in the order name, hash, description, mail.
    const char* base = r.bytes.data() + sizeof(VELQUSER);
    // "alice" plus its NUL is 6 bytes, so the hash starts at base+6. "$1$s$h" plus its NUL is 7,
    // so the description starts at base+13.
    EXPECT_EQ(u->szName, base);
    EXPECT_EQ(u->szPasswd, base + 6);
    EXPECT_EQ(u->szDesc, base + 6 + 7);
    // Needed: the raw (encoded) description counts, not the decoded one.
    EXPECT_EQ(r.needed, static_cast<int>(sizeof(VELQUSER) + 5 + 6 + 7 + 17 + 5));
}

// admin comes from the base files with no etc/mail entry. An absent address and an empty expiry
// yield "" and 0 instead of an error.
TEST_F(UserGetTest, NoMailAndEmptyExpiryGiveEmptyAddressAndZero) {
    UserRecord r = GetUser("admin");
    ASSERT_EQ(r.result, 1);
    EXPECT_STREQ(r.Get()->szMail, "");
    EXPECT_EQ(r.Get()->iExpire, 0);
    EXPECT_STREQ(r.Get()->szDesc, "System default user");
}

// The user record is strict about size: one byte under the queried size gives -1 and
// ERR_BUF_TOO_SMALL. The group record returns 0 in the same case.
TEST_F(UserGetTest, BufferOneByteShortFailsWithBufTooSmall) {
    int needed = 0;
    ASSERT_EQ(VELQUserGet(1, 1, "alice", nullptr, 0, &needed), 0);
    std::vector<char> bytes(static_cast<size_t>(needed));
    // Cleared first, so the check below sees the code set by this call and not a leftover.
    VLIBErrSet(0);
    EXPECT_EQ(VELQUserGet(1, 1, "alice", reinterpret_cast<VELQUSER*>(bytes.data()), needed - 1, &needed), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BUF_TOO_SMALL);
}

// Write replaces the whole shadow file. The fixture's line for alice has nine colon-separated
// fields; this one has eight, so the lookup fails with ERR_BAD_ACCOUNT_LINE and logs the line.
TEST_F(UserGetTest, ShadowLineWithEightFieldsIsAFormatError) {
    files_.Write("etc/shadow", "alice:$1$s$h:19000:0:99999:7::\n");
    int needed = 0;
    EXPECT_EQ(VELQUserGet(1, 1, "alice", nullptr, 0, &needed), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_ACCOUNT_LINE);
    EXPECT_NE(files_.Messages().find("szLine[alice:$1$s$h:19000:0:99999:7::] has 8 entries format error"),
              std::string::npos)
        << files_.Messages();
}

TEST_F(UserGetTest, ShadowIsMatchedWithTheStoredNameCaseSensitively) {
    // Only a shadow line in another spelling: the passwd entry is found, the
    // shadow line is not.
    files_.Write("etc/shadow", "ALICE:$1$s$h:19000:0:99999:7:::\n");
    // The replaced file also drops the base users' shadow lines; only the uppercase one is left.
    int needed = 0;
    EXPECT_EQ(VELQUserGet(1, 1, "alice", nullptr, 0, &needed), -1);
    EXPECT_NE(files_.Messages().find("cant get line by alice"), std::string::npos) << files_.Messages();
}

// Describes one misuse of VELQUserGet. buffer picks a 512-byte buffer or null, and neededPointer
// picks a real pointer or null.
struct ArgCase {
    const char* name;
    int kind;
    const char* user;
    bool buffer;
    int size;
    bool neededPointer;
    friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }
};

// Inherits UserGetTest's files so alice exists, and each refusal can only come from the arguments.
class UserGetArgsTest : public UserGetTest, public ::testing::WithParamInterface<ArgCase> {};

// Each case breaks one rule and keeps the rest valid. The second argument must be 1, the name
// non-null, a null buffer paired only with size 0, a buffer paired only with a positive size, and
// the needed pointer non-null.
TEST_P(UserGetArgsTest, RefusedAsBadParameters) {
    const ArgCase& c = GetParam();
    std::vector<char> bytes(512);
    int needed = 0;
    VLIBErrSet(0);
    EXPECT_EQ(VELQUserGet(1, c.kind, c.user, c.buffer ? reinterpret_cast<VELQUSER*>(bytes.data()) : nullptr,
                          c.size, c.neededPointer ? &needed : nullptr),
              -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

// The last argument turns each case's name into the test name, so a failure reports which rule was
// broken.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserGetArgsTest,
    ::testing::ValuesIn(std::vector<ArgCase>{
        {.name = "KindTwo", .kind = 2, .user = "alice", .buffer = true, .size = 512, .neededPointer = true},
        {.name = "NoName", .kind = 1, .user = nullptr, .buffer = true, .size = 512, .neededPointer = true},
        {.name = "NullBufferWithSize", .kind = 1, .user = "alice", .buffer = false, .size = 5, .neededPointer = true},
        {.name = "BufferWithSizeZero", .kind = 1, .user = "alice", .buffer = true, .size = 0, .neededPointer = true},
        {.name = "NegativeSize", .kind = 1, .user = "alice", .buffer = true, .size = -1, .neededPointer = true},
        {.name = "NoNeededPointer", .kind = 1, .user = "alice", .buffer = true, .size = 512, .neededPointer = false},
    }),
    [](const ::testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.name); });

// The lookup ignores case and returns the stored spelling "Bob". The long home directory is cut
// short rather than refused.
TEST(PasswdEntryTest, StoredNameFieldsAndTruncatedHome) {
    AccountRoot files;
    files.Write("etc/passwd", std::string(velq::test::kBasePasswd) + "Bob:pw:2000:100:d:/a/very/long/home/folder/of/bob/x:/bin/csh\n");
    passwd* pw = PpwdVLIBGetLocalPwName("bob");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "Bob");
    EXPECT_STREQ(pw->pw_passwd, "pw");
    EXPECT_EQ(pw->pw_uid, 2000u);
    EXPECT_EQ(pw->pw_gid, 100u);
    EXPECT_STREQ(pw->pw_gecos, "d");
    EXPECT_STREQ(pw->pw_dir, "/a/very/long/home/folder/of/bo");  // 30 bytes and the NUL
    EXPECT_STREQ(pw->pw_shell, "/bin/csh");
}

// AddUser also writes a shadow line. The shadow lookup returns a passwd-shaped entry whose
// pw_passwd is the hash taken from shadow.
TEST(PasswdEntryTest, ShadowEntryCarriesTheHash) {
    AccountRoot files;
    files.AddUser("carol", 2001);
    passwd* pw = PpwdVLIBGetLocalSpName("CAROL");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "carol");
    EXPECT_STREQ(pw->pw_passwd, "$1$salt$hash");
}

// "root:x" begins like the root line, but the whole name field must match, so no entry is built
// from root's later fields and the error is ERR_NO_SUCH_USER.
TEST(PasswdEntryTest, ColonInTheNameNeverReachesIntoAnotherUsersFields) {
    AccountRoot files;
    VLIBErrSet(0);
    EXPECT_EQ(PpwdVLIBGetLocalPwName("root:x"), nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_NO_SUCH_USER);
}

// Matching without case covers UTF-8 letters beyond ASCII: the capital in the query matches the
// small letter stored, and the stored spelling comes back.
TEST(PasswdEntryTest, NonAsciiNameMatchesWithoutRegardToCase) {
    AccountRoot files;
    files.AddUser("\xc3\xa4rger", 2002);  // "ärger"
    passwd* pw = PpwdVLIBGetLocalPwName("\xc3\x84RGER");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "\xc3\xa4rger");
}

// ---- The group scanner ----

struct ScanCase {
    const char* name;
    std::string line;   // the group's line (what comes after it is fixed)
    const char* query;
    // Whether the lookup by query should return an entry; when false, the expected fields below go
    // unused.
    bool visible;
    gid_t gid = 0;
    // Expected gr_type, read from an extended line or derived from the gid.
    int type = 0;
    const char* defname = nullptr;  // absent
    // Expected gr_attr; only the seven-field lines set it.
    unsigned long attr = 0;
    std::vector<std::string> members = {};
    friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
};

class GroupScanTest : public ::testing::TestWithParam<ScanCase> {};

// root comes first, then the case line, then "after". The case line is never first or last and
// always ends with a newline.
TEST_P(GroupScanTest, EntryByName) {
    const ScanCase& c = GetParam();
    AccountRoot files;
    files.Write("etc/group", std::string("root:x:0:\n") + c.line + "after:x:600:\n");
    VLIB_GROUP* g = PgrpVLIBGetLocalGrName(c.query);
    if (!c.visible) {
        EXPECT_EQ(g, nullptr);
        return;
    }
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gr_gid, c.gid);
    EXPECT_EQ(g->gr_type, c.type);
    if (c.defname == nullptr) {
        EXPECT_EQ(g->gr_defname, nullptr);
    } else {
        EXPECT_STREQ(g->gr_defname, c.defname);
    }
    EXPECT_EQ(g->gr_attr, c.attr);
    // Kept in file order, so duplicates and ordering are compared as well.
    std::vector<std::string> members;
    for (char** m = g->gr_mem; *m != nullptr; ++m) members.emplace_back(*m);
    EXPECT_EQ(members, c.members);
}

// A four-field line takes its type from the gid: 0 and 500 give 0, while 31 and 70000 give 1. A
// seven-field line supplies type, default name and attribute, the attribute read with C prefixes
// (0x10 is 16, 010 is 8). Five or six fields, type 4, junk after the attribute, "#" after spaces,
// a leading "+", a negative or over-32-bit gid, or an embedded NUL hide the line. Empty members
// are dropped; duplicates stay.
INSTANTIATE_TEST_SUITE_P(
    Lines, GroupScanTest,
    ::testing::ValuesIn(std::vector<ScanCase>{
        {.name = "HighGidDerivesTypeOne", .line = "g:x:70000:nobody,alice,nobody\n", .query = "g", .visible = true,
         .gid = 70000, .type = 1, .members = {"nobody", "alice", "nobody"}},
        {.name = "OrdinaryGidDerivesTypeZero", .line = "g:x:500:\n", .query = "g", .visible = true, .gid = 500},
        {.name = "WheelIsTypeZero", .line = "wheel:x:0:\n", .query = "wheel", .visible = true, .gid = 0},
        {.name = "Gid31IsTypeOne", .line = "g:x:31:a,,b\n", .query = "g", .visible = true, .gid = 31, .type = 1,
         .members = {"a", "b"}},
        {.name = "CaselessName", .line = "Staff:x:501:a\n", .query = "STAFF", .visible = true, .gid = 501,
         .members = {"a"}},
        {.name = "CaselessNonAscii", .line = "\xc3\xa4rger:x:502:\n", .query = "\xc3\x84RGER", .visible = true,
         .gid = 502},
        {.name = "ExtendedLine", .line = "g:x:503:nobody,nobody:2:D:7\n", .query = "g", .visible = true, .gid = 503,
         .type = 2, .defname = "D", .attr = 7, .members = {"nobody", "nobody"}},
        {.name = "ExtendedHexAttr", .line = "g:x:504::3:D:0x10\n", .query = "g", .visible = true, .gid = 504,
         .type = 3, .defname = "D", .attr = 16},
        {.name = "ExtendedOctalAttr", .line = "g:x:505::0:D:010\n", .query = "g", .visible = true, .gid = 505,
         .type = 0, .defname = "D", .attr = 8},
        {.name = "FiveFieldsInvisible", .line = "g:x:506::2\n", .query = "g", .visible = false},
        {.name = "SixFieldsInvisible", .line = "g:x:507::2:D\n", .query = "g", .visible = false},
        {.name = "TypeFourInvisible", .line = "g:x:508::4:D:0\n", .query = "g", .visible = false},
        {.name = "AttrNotANumberInvisible", .line = "g:x:509::2:D:12z\n", .query = "g", .visible = false},
        {.name = "CommentInvisible", .line = "  #g:x:510:\n", .query = "#g", .visible = false},
        {.name = "PlusLineInvisible", .line = "+g:x:511:\n", .query = "+g", .visible = false},
        {.name = "NegativeGidInvisible", .line = "g:x:-5:\n", .query = "g", .visible = false},
        {.name = "GidOutOfRangeInvisible", .line = "g:x:4294967296:\n", .query = "g", .visible = false},
        {.name = "NulByteHidesTheLine", .line = std::string("g:x:512:a\0b\n", 12), .query = "g", .visible = false},
    }),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    std::string before;  // lines before the group "after"
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class GroupScanEndTest : public ::testing::TestWithParam<EndCase> {};

// Lines that end the scan: whatever follows them is not listed.
TEST_P(GroupScanEndTest, LaterGroupsAreNotReached) {
    AccountRoot files;
    // Enumeration is open, reads until null, then close. "after" would be listed if the bad line
    // were merely skipped, as invisible lines are.
    files.Write("etc/group", "root:x:0:\n" + GetParam().before + "after:x:600:\n");
    ASSERT_EQ(VLIBLocalGrOpen(), 0);
    std::vector<std::string> names;
    while (VLIB_GROUP* g = PgrpVLIBGetLocalGrEnt()) names.emplace_back(g->gr_name);
    VLIBLocalGrClose();
    EXPECT_EQ(names, std::vector<std::string>{"root"});
}

// A three-field line, a one-field line, and a line of more than 262144 bytes each stop the scan.
INSTANTIATE_TEST_SUITE_P(
    Lines, GroupScanEndTest,
    ::testing::ValuesIn(std::vector<EndCase>{
        {.name = "NoMemberField", .before = "g:x:500\n"},
        {.name = "NoPasswordField", .before = "g\n"},
        {.name = "LineLongerThanTheBuffer", .before = "g:x:500:" + std::string(262144, 'm') + "\n"},
    }),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The final line has no newline and is not returned. The 200000-byte member line is read whole, so
// the line limit lies between it and the line in LineLongerThanTheBuffer.
TEST(GroupScanTest, LastLineWithoutLfIsNotFoundAndLongLinesWithinTheLimitAre) {
    AccountRoot files;
    std::string longMember(200000, 'm');
    files.Write("etc/group", "root:x:0:\nlong:x:700:" + longMember + "\nlast:x:701:");
    EXPECT_EQ(PgrpVLIBGetLocalGrName("last"), nullptr);
    VLIB_GROUP* g = PgrpVLIBGetLocalGrName("long");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string(g->gr_mem[0]), longMember);
}

// The "#" line and the five-field "bad" line are skipped without ending enumeration, so ftp is
// still listed. The gid lookup then finds ftp by 21 and nothing for 22.
TEST(GroupScanTest, EnumerationAndGidLookup) {
    AccountRoot files;
    files.Write("etc/group", "root:x:0:\n#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\nbad:x:1::2\nftp:x:21:nobody,ftp,nobody\n");
    ASSERT_EQ(VLIBLocalGrOpen(), 0);
    std::vector<std::string> names;
    while (VLIB_GROUP* g = PgrpVLIBGetLocalGrEnt()) names.emplace_back(g->gr_name);
    VLIBLocalGrClose();
    EXPECT_EQ(names, (std::vector<std::string>{"root", "users", "ftp"}));
    VLIB_GROUP* g = PgrpVLIBGetLocalGrGid(21);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->gr_name, "ftp");
    EXPECT_EQ(PgrpVLIBGetLocalGrGid(22), nullptr);
}

// ---- The packed group record ----

class GroupGetTest : public ::testing::Test {
protected:
    // staff names nobody twice, plus alice, bob and ghost; AddUser creates no ghost. bob's third
    // AddUser argument puts him in group 500, not users.
    GroupGetTest() {
        files_.AddUser("alice", 1026);
        files_.AddUser("bob", 1027, 500);
        files_.Write("etc/group", std::string(velq::test::kBaseGroup) + "staff:x:500:nobody,alice,ghost,bob,nobody\n");
    }
    // -> result; the buffer sized by a size query first.
    int Get(int scope, const char* name, std::vector<char>& bytes, int& needed, int shortBy = 0) {
        // A failed size query returns -1 without filling anything. shortBy shrinks the buffer
        // below the needed size to reach the short-buffer path.
        if (VELQGroupGet(scope, 1, name, nullptr, 0, &needed) != 0) return -1;
        bytes.assign(static_cast<size_t>(needed - shortBy), '\x55');
        return VELQGroupGet(scope, 1, name, reinterpret_cast<VELQGROUP*>(bytes.data()), needed - shortBy, &needed);
    }
    AccountRoot files_;
};

// Only alice and bob remain: ghost and both "nobody" entries are dropped. The list is sorted first
// because member order is not what is checked.
TEST_F(GroupGetTest, ExistingMembersOnlyPackedFromTheEnd) {
    std::vector<char> bytes;
    int needed = 0;
    ASSERT_EQ(Get(1, "STAFF", bytes, needed), 1);
    const auto* g = reinterpret_cast<const VELQGROUP*>(bytes.data());
    EXPECT_STREQ(g->szName, "staff");
    std::vector<std::string> members = Members(g);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"alice", "bob"}));
    // The name takes the last bytes, the first member the bytes before it.
    EXPECT_EQ(g->szName, bytes.data() + bytes.size() - 6);
    // alice's string ends where the name begins, so the strings are laid down backwards from the
    // buffer's end.
    EXPECT_EQ(g->rgszMember[0] + std::strlen(g->rgszMember[0]) + 1, g->szName);
    const size_t word = sizeof(char*);
    // Two header words, then "staff" with its NUL (6), then per member one pointer plus its string
    // with NUL: "alice" 6, "bob" 4. With 8-byte pointers that is 16+6+14+12 = 48.
    EXPECT_EQ(needed, static_cast<int>(2 * word + 6 + (word + 6) + (word + 4)));
}

// A short buffer is not an error here. The call returns 0, leaves the error code alone (0x1234
// survives), and reports the full size again.
TEST_F(GroupGetTest, OneByteShortGivesZeroNoErrorAndTheNeededSize) {
    std::vector<char> bytes;
    int needed = 0;
    VLIBErrSet(0x1234);
    ASSERT_EQ(Get(1, "staff", bytes, needed, 1), 0);
    EXPECT_EQ(VLIBErrGet(), 0x1234u);
    EXPECT_EQ(static_cast<size_t>(needed), bytes.size() + 1);
}

// users also lists accounts whose primary group it is: admin, alice and guest. bob, in group 500,
// is absent.
TEST_F(GroupGetTest, UsersListsPrimaryGroupMembersAndLeavesGuestOutWhenUnsupported) {
    std::vector<char> bytes;
    int needed = 0;
    ASSERT_EQ(Get(1, "users", bytes, needed), 1);
    std::vector<std::string> members = Members(reinterpret_cast<const VELQGROUP*>(bytes.data()));
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"admin", "alice", "guest"}));

    // The setting is read on each call, so once guestsupport is "no", guest drops out of the same
    // group's list.
    files_.Write("etc.defaults/velqinfo.conf", "guestsupport=\"no\"\n");
    ASSERT_EQ(Get(1, "users", bytes, needed), 1);
    members = Members(reinterpret_cast<const VELQGROUP*>(bytes.data()));
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"admin", "alice"}));
}

// Domain groups come from a key="list" file. From "x,pc$,y,,nobody" only x and y remain, in file
// order, with the empty entry, "pc$" and nobody left out.
TEST_F(GroupGetTest, DomainGroupsOnlyWhenTheScopeIncludesTheDomain) {
    files_.Write("usr/velq/etc/private/domain_group_member", "dg = \"x,pc$,y,,nobody\"\n");
    std::vector<char> bytes;
    int needed = 0;
    ASSERT_EQ(Get(2, "dg", bytes, needed), 1);
    const auto* g = reinterpret_cast<const VELQGROUP*>(bytes.data());
    EXPECT_STREQ(g->szName, "dg");
    EXPECT_EQ(Members(g), (std::vector<std::string>{"x", "y"}));
    // Scopes 2 and 0 find the domain group; scope 1 searches only local groups and reports
    // ERR_NO_SUCH_GROUP.
    ASSERT_EQ(Get(0, "dg", bytes, needed), 1);
    VLIBErrSet(0);
    EXPECT_EQ(VELQGroupGet(1, 1, "dg", nullptr, 0, &needed), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_NO_SUCH_GROUP);
}

TEST_F(GroupGetTest, BadScopeAndMissingGroup) {
    int needed = 0;
    VLIBErrSet(0);
    // Scope 4 is refused, yet scope 5 passes the size query. A second argument of 2 fails, and an
    // unknown group gives ERR_NO_SUCH_GROUP.
    EXPECT_EQ(VELQGroupGet(4, 1, "staff", nullptr, 0, &needed), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VELQGroupGet(5, 1, "staff", nullptr, 0, &needed), 0);
    EXPECT_EQ(VELQGroupGet(1, 2, "staff", nullptr, 0, &needed), -1);
    EXPECT_EQ(VELQGroupGet(1, 1, "nosuch", nullptr, 0, &needed), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_NO_SUCH_GROUP);
}

TEST(DomainMemberListTest, CountsDeduplicatesAndReportsMissingFileAndKey) {
    AccountRoot files;
    VLIBErrSet(0);
    // While the member file is absent the call gives ERR_BAD_PARAMETERS. Once the file exists, the
    // same null list and hash are accepted.
    EXPECT_EQ(VELQDomainGroupMemberListGet("dg", nullptr, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    files.Write("usr/velq/etc/private/domain_group_member", "dg = \"a,b,pc$,a\"\nother = \"c\"\n");
    // With no list and no hash the call only counts, giving 3 for this line.
    EXPECT_EQ(VELQDomainGroupMemberListGet("dg", nullptr, nullptr), 3);
    PVLIB_SZLIST list = PslVLIBSzListAlloc(512);
    // Names already in the hash are skipped. With b marked, only "a" is added, once despite being
    // listed twice, and the return is 1.
    PVLIB_SZHASH seen = PshVLIBSzHashAlloc(512);
    ASSERT_NE(VLIBSzHashSetValue(&seen, "b", ""), -1);
    EXPECT_EQ(VELQDomainGroupMemberListGet("dg", &list, &seen), 1);
    ASSERT_EQ(list->nItem, 1);
    EXPECT_STREQ(SzVLIBSzListGet(list, 0), "a");
    // An absent key gives -1 and ERR_NO_SUCH_GROUP. The caller frees the list and the hash it
    // allocated.
    EXPECT_EQ(VELQDomainGroupMemberListGet("nosuch", &list, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_NO_SUCH_GROUP);
    VLIBSzListFree(list);
    VLIBSzHashFree(seen);
}

// ---- Guest setting and user count ----

struct GuestCase {
    const char* name;
    const char* defaults;  // nullptr: no file
    int supported;
    friend void PrintTo(const GuestCase& c, std::ostream* os) { *os << c.name; }
};

class GuestTest : public ::testing::TestWithParam<GuestCase> {};

// Only the exact value "no" turns guests off. "No", "yes", a missing key and a missing defaults
// file all leave support at 1.
TEST_P(GuestTest, OnlyExactlyNoSwitchesGuestsOff) {
    AccountRoot files;
    if (GetParam().defaults == nullptr) {
        // The file is removed rather than written, so the case covers the default with no settings
        // file at all.
        std::remove(files.File("etc.defaults/velqinfo.conf").c_str());
    } else {
        files.Write("etc.defaults/velqinfo.conf", GetParam().defaults);
    }
    EXPECT_EQ(VELQGuestSupported(), GetParam().supported);
}

INSTANTIATE_TEST_SUITE_P(Settings, GuestTest,
                         ::testing::ValuesIn(std::vector<GuestCase>{
                             {.name = "No", .defaults = "guestsupport=\"no\"\n", .supported = 0},
                             {.name = "CapitalNo", .defaults = "guestsupport=\"No\"\n", .supported = 1},
                             {.name = "Yes", .defaults = "guestsupport=\"yes\"\n", .supported = 1},
                             {.name = "NoKey", .defaults = "other=\"no\"\n", .supported = 1},
                             {.name = "NoFile", .defaults = nullptr, .supported = 1},
                         }),
                         [](const ::testing::TestParamInfo<GuestCase>& info) { return std::string(info.param.name); });

// svc, with uid 500, is not among the counted local users, which gives the 4 noted below.
TEST(UserCountTest, LocalUsersGuestRuleAndDomainUsers) {
    AccountRoot files;
    files.AddUser("alice", 1026);
    files.AddUser("svc", 500);
    EXPECT_EQ(VELQUserCount(1), 4);  // admin, guest, nobody, alice
    files.Write("etc.defaults/velqinfo.conf", "guestsupport=\"no\"\n");
    EXPECT_EQ(VELQUserCount(1), 3);
    // Flag 0 adds domain users once domainjoined is "yes".
    files.Write("etc/velqinfo.conf", "domainjoined=\"yes\"\n");
    // Joined, but the domain list cannot be read: the count becomes 0.
    EXPECT_EQ(VELQUserCount(0), 0);
    // Of the three lines, pc$ is left out, so 3 local users plus d1 and d2 make 5. Flag 4 drops
    // the domain part again.
    files.Write("usr/velq/etc/private/domain_user", "d1\npc$\nd2\n");
    EXPECT_EQ(VELQUserCount(0), 5);
    EXPECT_EQ(VELQUserCount(4), 3);  // local only
}

TEST(UserCountTest, BadFlagsAndAnAlmostEmptyPasswd) {
    AccountRoot files;
    VLIBErrSet(0);
    // Flag 8 is outside the accepted set and fails with ERR_BAD_PARAMETERS.
    EXPECT_EQ(VELQUserCount(8), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    files.Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n");
    EXPECT_EQ(VELQUserCount(1), -1);  // two entries while guests are supported
    EXPECT_EQ(VLIBErrGet(), ERR_SYSTEM_FAILURE);
    // With guest support off the same two-entry passwd is accepted and only admin is counted.
    files.Write("etc.defaults/velqinfo.conf", "guestsupport=\"no\"\n");
    EXPECT_EQ(VELQUserCount(1), 1);
}

}  // namespace

// ---- Locks ----

// Another process holding a lock file the way the library's lock does
// (flock on /tmp/lock/NAME) until the object goes.
class OtherHolder {
public:
    // The child opens the lock file, takes the flock, reports "y" or "n" through the pipe, then
    // sleeps in pause until killed. The parent blocks on the pipe read, so on return the lock is
    // already held or known to have failed.
    OtherHolder(const std::string& path, int operation) {
        int ready[2];
        // Without a pipe no child is started, and Held stays false.
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
            char ok = fd >= 0 && ::flock(fd, operation) == 0 ? 'y' : 'n';
            // _exit keeps the child from running the parent's exit handlers and the test
            // framework's teardown.
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        char ok = 'n';
        // True only when the fork succeeded, one byte arrived, and it was "y"; a failed open or
        // flock leaves it false.
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // SIGKILL ends the paused child, closing its descriptor and so releasing the flock. waitpid
    // reaps it, so the lock is gone before the next scope begins.
    ~OtherHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(AccountLocksTest, ReadersShareThePasswdLockAndWaitForTheGroupLock) {
    AccountRoot files;
    files.AddUser("alice", 1026);
    files.Write("etc/group", std::string(velq::test::kBaseGroup) + "staff:x:500:nobody,alice,nobody\n");
    int needed = 0;
    {
        // A reader elsewhere: the passwd lock is shared, so readers go on,
        // and the writer cannot have it.
        OtherHolder reader(files.File("tmp/lock/lock_pw"), LOCK_SH);
        ASSERT_TRUE(reader.Held());
        EXPECT_EQ(VELQUserGet(1, 1, "alice", nullptr, 0, &needed), 0);
        EXPECT_EQ(VELQGroupGet(1, 1, "staff", nullptr, 0, &needed), 0);
        char* words[] = {const_cast<char*>("crew"), nullptr};
        VLIBErrSet(0);
        // The set needs the passwd lock that the shared holder blocks, so it fails with
        // ERR_LOCK_FAILED.
        EXPECT_EQ(VELQGroupSet(1, 1, "staff", reinterpret_cast<VELQGROUP*>(words)), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    }
    {
        // A writer of the group file elsewhere: the group record waits and
        // gives up; the user record needs no group lock.
        OtherHolder writer(files.File("tmp/lock/lock_gr"), LOCK_EX);
        ASSERT_TRUE(writer.Held());
        VLIBErrSet(0);
        EXPECT_EQ(VELQGroupGet(1, 1, "staff", nullptr, 0, &needed), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
        EXPECT_EQ(VELQUserGet(1, 1, "alice", nullptr, 0, &needed), 0);
    }
    // The refused set left etc/group as it was: staff's line is still present.
    EXPECT_NE(files.Read("etc/group").find("staff:x:500:"), std::string::npos);
}
