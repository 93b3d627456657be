// Account files written by other programs: every malformed line gives a
// clear error or a defined result, and no operation changes the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/account_fixture.hpp"
#include "velq/account.h"
#include "velq/errors.h"

namespace {

using velq::test::AccountRoot;

// The error cell before the call: a case that expects it afterwards expects
// no code at all.
constexpr unsigned kUntouched = 0xABCD;
// A success that may leave codes of the lookups it made on the way (the
// user record reads the mail file, which may have no line for the user).
constexpr unsigned kAnyCode = 0xFFFFFFFF;

// The account calls a case can run. The Short forms pass a buffer one byte smaller than the size
// the library asked for.
enum class Op { kPwName, kSpName, kUserGet, kUserGetShort, kGroupGet, kGroupGetShort, kGroupRename };

// One case: lines appended to the base passwd, shadow and group files, the operation and its
// argument, the expected result, and the error code expected in the error cell afterwards.
struct BadCase {
    const char* name;
    std::string passwd = {};  // appended to the base files
    std::string shadow = {};
    std::string group = {};
    Op op;
    const char* arg;
    int result;  // pointer results: 1 found, 0 none
    unsigned error;
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

// Runs one Op and reduces its outcome to an int. Each record getter is called twice: first with no
// buffer to learn the needed size, then with a buffer of that size, passed in full or one byte
// short. If the sizing call fails, -1 is returned with that call's code left in place. The error
// cell is reset before the second call, so only that call's code is checked.
int RunOp(Op op, const char* arg) {
    int needed = 0;
    switch (op) {
        case Op::kPwName:
            return PpwdVLIBGetLocalPwName(arg) != nullptr ? 1 : 0;
        case Op::kSpName:
            return PpwdVLIBGetLocalSpName(arg) != nullptr ? 1 : 0;
        case Op::kUserGet:
        case Op::kUserGetShort: {
            if (VELQUserGet(1, 1, arg, nullptr, 0, &needed) != 0) return -1;
            int size = op == Op::kUserGetShort ? needed - 1 : needed;
            std::vector<char> bytes(static_cast<size_t>(needed));
            VLIBErrSet(kUntouched);
            return VELQUserGet(1, 1, arg, reinterpret_cast<VELQUSER*>(bytes.data()), size, &needed);
        }
        case Op::kGroupGet:
        case Op::kGroupGetShort: {
            if (VELQGroupGet(1, 1, arg, nullptr, 0, &needed) != 0) return -1;
            int size = op == Op::kGroupGetShort ? needed - 1 : needed;
            std::vector<char> bytes(static_cast<size_t>(needed));
            VLIBErrSet(kUntouched);
            return VELQGroupGet(1, 1, arg, reinterpret_cast<VELQGROUP*>(bytes.data()), size, &needed);
        }
        // Splits at the first '>', so "staff>crew" renames staff to crew. Without a '>', both
        // names are the whole text, since npos + 1 wraps to 0.
        case Op::kGroupRename: {
            // arg: "old>new"
            std::string text(arg);
            std::string oldName = text.substr(0, text.find('>'));
            std::string newName = text.substr(text.find('>') + 1);
            // The new name goes in as the first entry of a null-ended array of words, passed where
            // a VELQGROUP pointer is expected.
            char* words[] = {newName.data(), nullptr};
            return VELQGroupSet(1, 1, oldName.c_str(), reinterpret_cast<VELQGROUP*>(words));
        }
    }
    // Reached by no listed Op; -2 stays distinct from the library's -1 and from the 0 and 1 of
    // lookups.
    return -2;
}

class AccountBadInputTest : public ::testing::TestWithParam<BadCase> {};

// Each case builds fresh files and records their bytes before running one operation. It then
// requires the expected result and code, unchanged bytes in all three files, and no group.tmp left
// behind by a rename.
TEST_P(AccountBadInputTest, ClearResultAndFilesUntouched) {
    const BadCase& c = GetParam();
    AccountRoot files;
    files.Write("etc/passwd", std::string(velq::test::kBasePasswd) + c.passwd);
    files.Write("etc/shadow", std::string(velq::test::kBaseShadow) + c.shadow);
    files.Write("etc/group", std::string(velq::test::kBaseGroup) + c.group);
    // A share configuration naming @staff is present in every case.
    files.Write("usr/velq/etc/smb.conf", "[p]\nvalid users = @staff\n");
    const std::string passwd = files.Read("etc/passwd");
    const std::string shadow = files.Read("etc/shadow");
    const std::string group = files.Read("etc/group");

    VLIBErrSet(kUntouched);
    EXPECT_EQ(RunOp(c.op, c.arg), c.result);
    // kAnyCode skips the code check for successes whose lookups on the way may leave a code.
    if (c.error != kAnyCode) {
        EXPECT_EQ(VLIBErrGet(), c.error);
    }
    EXPECT_EQ(files.Read("etc/passwd"), passwd);
    EXPECT_EQ(files.Read("etc/shadow"), shadow);
    EXPECT_EQ(files.Read("etc/group"), group);
    EXPECT_FALSE(velq::test::Exists(files.File("etc/group.tmp")));
}

// The 2000 bytes of the fifth passwd field make that line longer than its buffer, which gives
// ERR_BUF_TOO_SMALL. A 64-character name is found; a 65-character name is not found and sets no
// code.
const std::string kLong(2000, 'd');
const std::string kName64(64, 'n');
const std::string kName65(65, 'n');

// A passwd line needs seven fields and a shadow line nine; more or fewer give
// ERR_BAD_ACCOUNT_LINE, while a bad group line only leaves the group unfound. A last passwd line
// without LF is still read, but a last group line without LF is not. Among case twins the first
// line wins a lookup, and renaming onto a name that differs only in case gives ERR_GROUP_EXISTS. A
// negative expiry is accepted, while a negative group id hides the group.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountBadInputTest,
    ::testing::ValuesIn(std::vector<BadCase>{
        // Field counts.
        {.name = "PasswdSixFields",
         .passwd = "bob:x:2000:100:/:/bin/csh\n",
         .op = Op::kPwName,
         .arg = "bob",
         .result = 0,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "PasswdEightFields",
         .passwd = "bob:x:2000:100:d:/:/bin/csh:extra\n",
         .op = Op::kPwName,
         .arg = "bob",
         .result = 0,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "ShadowEightFields",
         .passwd = "bob:x:2000:100:d:/:/bin/csh\n",
         .shadow = "bob:h:1:0:99999:7::\n",
         .op = Op::kUserGet,
         .arg = "bob",
         .result = -1,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "ShadowTenFields",
         .passwd = "bob:x:2000:100:d:/:/bin/csh\n",
         .shadow = "bob:h:1:0:99999:7::::\n",
         .op = Op::kSpName,
         .arg = "bob",
         .result = 0,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "GroupFiveFields",
         .group = "staff:x:500:nobody,nobody:2\n",
         .op = Op::kGroupGet,
         .arg = "staff",
         .result = -1,
         .error = ERR_NO_SUCH_GROUP},
        // Final LF.
        {.name = "PasswdLastLineWithoutLf",
         .passwd = "bob:x:2000:100:d:/:/bin/csh",
         .op = Op::kPwName,
         .arg = "bob",
         .result = 1,
         .error = kUntouched},
        {.name = "GroupLastLineWithoutLf",
         .group = "staff:x:500:nobody,nobody",
         .op = Op::kGroupGet,
         .arg = "staff",
         .result = -1,
         .error = ERR_NO_SUCH_GROUP},
        // Long lines.
        {.name = "PasswdLineLongerThanItsBuffer",
         .passwd = "bob:x:2000:100:" + kLong + ":/:/bin/csh\n",
         .op = Op::kPwName,
         .arg = "bob",
         .result = 0,
         .error = ERR_BUF_TOO_SMALL},
        {.name = "GroupLineLongerThanEveryBuffer",
         .group = "big:x:1:" + std::string(300000, 'm') + "\nstaff:x:500:\n",
         .op = Op::kGroupRename,
         .arg = "staff>crew",
         .result = -1,
         .error = ERR_NO_SUCH_GROUP},
        // NUL bytes.
        {.name = "PasswdNulInName",
         .passwd = std::string("bo\0b:x:2000:100:d:/:/bin/csh\n", 29),
         .op = Op::kPwName,
         .arg = "bob",
         .result = 0,
         .error = ERR_NO_SUCH_USER},
        {.name = "ShadowNulInHash",
         .passwd = "bob:x:2000:100:d:/:/bin/csh\n",
         .shadow = std::string("bob:$1$\0:1:0:99999:7:::\n", 24),
         .op = Op::kUserGet,
         .arg = "bob",
         .result = -1,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "GroupNulInMembers",
         .group = std::string("staff:x:500:a\0b\n", 16),
         .op = Op::kGroupRename,
         .arg = "staff>crew",
         .result = -1,
         .error = ERR_NO_SUCH_GROUP},
        // Invalid UTF-8.
        {.name = "InvalidUtf8Query", .op = Op::kPwName, .arg = "b\xff", .result = 0, .error = ERR_NO_SUCH_USER},
        {.name = "InvalidUtf8StoredName",
         .passwd = "b\xff:x:2000:100:d:/:/bin/csh\n",
         .op = Op::kPwName,
         .arg = "b\xff",
         .result = 0,
         .error = ERR_NO_SUCH_USER},
        {.name = "InvalidUtf8NewGroupName",
         .group = "staff:x:500:\n",
         .op = Op::kGroupRename,
         .arg = "staff>c\xff",
         .result = -1,
         .error = ERR_BAD_GROUP_NAME},
        // Name lengths.
        {.name = "Name64Chars",
         .passwd = kName64 + ":x:2000:100:d:/:/bin/csh\n",
         .op = Op::kPwName,
         .arg = kName64.c_str(),
         .result = 1,
         .error = kUntouched},
        {.name = "Name65Chars",
         .passwd = kName65 + ":x:2000:100:d:/:/bin/csh\n",
         .op = Op::kPwName,
         .arg = kName65.c_str(),
         .result = 0,
         .error = kUntouched},
        // Numbers.
        {.name = "UidNegative",
         .passwd = "bob:x:-1:100:d:/:/bin/csh\n",
         .op = Op::kPwName,
         .arg = "bob",
         .result = 0,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "UidOutOfRange",
         .passwd = "bob:x:4294967296:100:d:/:/bin/csh\n",
         .op = Op::kPwName,
         .arg = "bob",
         .result = 0,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "GidNotANumber",
         .passwd = "bob:x:2000:1o0:d:/:/bin/csh\n",
         .op = Op::kPwName,
         .arg = "bob",
         .result = 0,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "ExpiryOutOfRange",
         .passwd = "bob:x:2000:100:d:/:/bin/csh\n",
         .shadow = "bob:h:1:0:99999:7::99999999999:\n",
         .op = Op::kUserGet,
         .arg = "bob",
         .result = -1,
         .error = ERR_BAD_ACCOUNT_LINE},
        {.name = "ExpiryNegativeIsADay",
         .passwd = "bob:x:2000:100:d:/:/bin/csh\n",
         .shadow = "bob:h:1:0:99999:7::-1:\n",
         .op = Op::kUserGet,
         .arg = "bob",
         .result = 1,
         .error = kAnyCode},
        {.name = "GroupGidNegative",
         .group = "staff:x:-500:\n",
         .op = Op::kGroupGet,
         .arg = "staff",
         .result = -1,
         .error = ERR_NO_SUCH_GROUP},
        // Case twins: the first line wins; a rename onto a twin is refused.
        {.name = "PasswdCaseTwins",
         .passwd = "Bob:x:2000:100:d:/:/bin/csh\nbob:x:2001:100:d:/:/bin/csh\n",
         .shadow = "Bob:h:1:0:99999:7:::\n",
         .op = Op::kUserGet,
         .arg = "bob",
         .result = 1,
         .error = kAnyCode},
        {.name = "GroupCaseTwinRename",
         .group = "Staff:x:500:\nstaff:x:501:\nother:x:502:\n",
         .op = Op::kGroupRename,
         .arg = "other>STAFF",
         .result = -1,
         .error = ERR_GROUP_EXISTS},
        // Buffers one byte short.
        {.name = "UserRecordOneByteShort",
         .op = Op::kUserGetShort,
         .arg = "admin",
         .result = -1,
         .error = ERR_BUF_TOO_SMALL},
        {.name = "GroupRecordOneByteShort",
         .group = "staff:x:500:nobody,admin,nobody\n",
         .op = Op::kGroupGetShort,
         .arg = "staff",
         .result = 0,
         .error = kUntouched},
    }),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

}  // namespace
