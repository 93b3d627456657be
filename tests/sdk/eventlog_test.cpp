// Event log writing: the settings and the log classes, the record layout
// with the 64 KiB refusal, and the user name a record carries.
#include "velq/eventlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/eventlog_internal.hpp"
#include "tests/sdk/eventlog_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"

namespace {

using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::WriteFile;
using velq::test::eventlog_fixture::Be16;
using velq::test::eventlog_fixture::Be32;
using velq::test::eventlog_fixture::EventLogTest;
using velq::test::eventlog_fixture::Image;
using velq::test::eventlog_fixture::kId;
using velq::test::eventlog_fixture::Parse;
using velq::test::eventlog_fixture::Parsed;
namespace eventlog = velq::eventlog;

// ---- settings and classes -------------------------------------------------

TEST_F(EventLogTest, FirstEventCreatesTheSettingsAndUsesTheClassDefaultOnce) {
    // With no settings file present, this first class 2 event is expected to create
    // /etc/velqlog.conf holding every class's default path and a 65536 size, then write its record
    // to the class 2 file.
    ASSERT_EQ(VELQLogSet(2, 1, kId, "ftp", "ftp3", "", ""), 0);
    EXPECT_EQ(ReadFile(Host("/etc/velqlog.conf")),
              "syslogfile\t=\t\"/var/log/velqsys.log\"\n"
              "syslogfilesize_MAX\t=\t\"65536\"\n"
              "manlogfile\t=\t\"/var/log/velqman1.log\"\n"
              "manlogfilesize_MAX\t=\t\"65536\"\n"
              "connlogfile\t=\t\"/var/log/velqconn.log\"\n"
              "connlogfilesize_MAX\t=\t\"65536\"\n"
              "bkplogfile\t=\t\"/var/log/velqbackup.log\"\n"
              "bkplogfilesize_MAX\t=\t\"65536\"\n"
              "copylogfile\t=\t\"/var/log/velqcopy.log\"\n"
              "copylogfilesize_MAX\t=\t\"65536\"\n"
              "netbkplogfile\t=\t\"/var/log/velqnetbkp.log\"\n"
              "netbkplogfilesize_MAX\t=\t\"65536\"\n");
    // After that first event the limit in force is 131072, not the 65536 just written to the file;
    // the next event shows the file's value taking over.
    EXPECT_EQ(eventlog::SizeLimit(), 131072);
    // The settings file is expected to be written through a .tmp temporary that is renamed into
    // place, so no temporary may remain.
    EXPECT_FALSE(Exists(Host("/etc/velqlog.conf.tmp")));
    EXPECT_EQ(Parse(ReadFile(Host("/var/log/velqsys.log"))).ids, std::vector<uint32_t>{kId});

    // Null arguments after the first are accepted. This time the settings come from the existing
    // file, so the limit becomes its syslogfilesize_MAX value of 65536.
    ASSERT_EQ(VELQLogSet(2, 1, kId + 1, "a", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(eventlog::SizeLimit(), 65536);
    EXPECT_EQ(Parse(ReadFile(Host("/var/log/velqsys.log"))).ids, (std::vector<uint32_t>{kId, kId + 1}));
    // Per kClassCases, only classes 3, 5, 6 and 7 print the opening line; classes 1 and 2 do not.
    EXPECT_EQ(Messages().find("opened"), std::string::npos) << "class 2 logs no opening line";
}

// A directory at the temporary's name makes opening it fail. The event must then fail with
// ERR_OPEN_FAILED and must not create the log file.
TEST_F(EventLogTest, SettingsThatCannotBeCreatedFailTheEvent) {
    // The temporary it is written to cannot be opened.
    ASSERT_EQ(::mkdir(Host("/etc/velqlog.conf.tmp").c_str(), 0755), 0);
    EXPECT_EQ(VELQLogSet(2, 1, kId, "a", "b", "c", "d"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_FALSE(Exists(Host("/var/log/velqsys.log")));
}

// One row of the class table. A null path marks an event that is refused, and the limit field is
// only checked when the event succeeds.
struct ClassCase {
    const char* name;
    int logClass;
    const char* settings;        // appended to the file keys
    const char* path = nullptr;  // where the event lands; null: refused
    int limit = 0;               // limit in force afterwards
    // Whether the messages must contain the "log file ... opened" line and the "logclass error!"
    // line, checked whether or not the event succeeds.
    bool openedLine = false;
    bool classError = false;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class ClassTest : public EventLogTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassTest, ChoosesFileAndLimit) {
    const ClassCase& c = GetParam();
    // The settings file always exists here and carries a manlogfile key, so the default-writing
    // path of the first test is not taken, and each case adds only the keys it tests.
    WriteFile(Host("/etc/velqlog.conf"), std::string("manlogfile=\"/var/log/velqman1.log\"\n") + c.settings);
    // The limit is preset to 7, which no case produces, so a refused event can be shown to leave
    // the limit untouched.
    eventlog::SetSizeLimit(7);
    int result = VELQLogSet(c.logClass, 1, kId, "x", nullptr, nullptr, nullptr);
    if (c.path == nullptr) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(eventlog::SizeLimit(), 7);
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Parse(ReadFile(Host(c.path))).ids, std::vector<uint32_t>{kId});
        EXPECT_EQ(eventlog::SizeLimit(), c.limit);
    }
    std::string messages = Messages();
    EXPECT_EQ(messages.find("VELQ : log file /etc/velqlog.conf opened") != std::string::npos, c.openedLine);
    EXPECT_EQ(messages.find("logclass error!") != std::string::npos, c.classError);
}

// The size key is read up to its first non-digit ("2000x" gives 2000). A class 1 event with no
// size key gets 131072. An empty path, or one of 32 bytes, falls back to the default file, while a
// 31-byte path is used. Class 4 is refused without a message; classes 0 and 8 and -1 are refused
// with "logclass error!".
const ClassCase kClassCases[] = {
    {.name = "Class1Default", .logClass = 1, .settings = "", .path = "/var/log/velqsys.log", .limit = 131072},
    {.name = "Class2SizeKey",
     .logClass = 2,
     .settings = "syslogfilesize_MAX=\t\"4096\"\n",
     .path = "/var/log/velqsys.log",
     .limit = 4096},
    {.name = "Class3OwnFile",
     .logClass = 3,
     .settings = "connlogfile=\t\"/var/log/c.log\"\n",
     .path = "/var/log/c.log",
     .limit = 65536,
     .openedLine = true},
    {.name = "Class5",
     .logClass = 5,
     .settings = "",
     .path = "/var/log/velqbackup.log",
     .limit = 65536,
     .openedLine = true},
    {.name = "Class6",
     .logClass = 6,
     .settings = "copylogfilesize_MAX=\"2000x\"\n",
     .path = "/var/log/velqcopy.log",
     .limit = 2000,
     .openedLine = true},
    {.name = "Class7",
     .logClass = 7,
     .settings = "",
     .path = "/var/log/velqnetbkp.log",
     .limit = 65536,
     .openedLine = true},
    {.name = "EmptyPathIsDefault",
     .logClass = 3,
     .settings = "connlogfile=\"\"\n",
     .path = "/var/log/velqconn.log",
     .limit = 65536,
     .openedLine = true},
    {.name = "PathOf32BytesIsDefault",
     .logClass = 3,
     .settings = "connlogfile=\"/var/log/a-path-of-32-bytes-.log\"\n",
     .path = "/var/log/velqconn.log",
     .limit = 65536,
     .openedLine = true},
    {.name = "PathOf31Bytes",
     .logClass = 3,
     .settings = "connlogfile=\"/var/log/a-path-of-31-bytes.log\"\n",
     .path = "/var/log/a-path-of-31-bytes.log",
     .limit = 65536,
     .openedLine = true},
    {.name = "Class4Silent", .logClass = 4, .settings = "", .path = nullptr},
    {.name = "Class0", .logClass = 0, .settings = "", .path = nullptr, .classError = true},
    {.name = "Class8", .logClass = 8, .settings = "", .path = nullptr, .classError = true},
    {.name = "Negative", .logClass = -1, .settings = "", .path = nullptr, .classError = true},
};

// The case name becomes the test's name, so each name must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Classes, ClassTest, ::testing::ValuesIn(kClassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- records ---------------------------------------------------------------

TEST_F(EventLogTest, RecordLayoutIsBigEndianWithStoredArguments) {
    // The record's timestamp must fall between these two readings of the clock.
    time_t before = std::time(nullptr);
    char* raw = nullptr;
    int length = VELQLogMakeRecord(&raw, 0x12345, 0xA1B2C3D4, "ab", nullptr, " ", "");
    time_t after = std::time(nullptr);
    // The total is a 24-byte header, two fixed bytes, then the arguments' bytes: 2 for "ab", 0 for
    // null, 1 for " " and 0 for "", giving 29.
    ASSERT_EQ(length, 24 + 1 + 1 + 2 + 0 + 1 + 0);
    std::string record(raw, static_cast<size_t>(length));
    std::free(raw);
    // The first 16 bits hold the record's total length.
    EXPECT_EQ(Be16(record, 0), 29u);
    // A level of 0x12345 keeps only its low 16 bits, giving 0x2345.
    EXPECT_EQ(Be16(record, 2), 0x2345u) << "level stored in 16 bits";
    EXPECT_GE(Be32(record, 4), static_cast<uint32_t>(before));
    EXPECT_LE(Be32(record, 4), static_cast<uint32_t>(after));
    EXPECT_EQ(Be16(record, 8), 1u);
    EXPECT_EQ(Be16(record, 10), 1u);
    EXPECT_EQ(Be32(record, 12), 0xA1B2C3D4u);
    // Four 16-bit argument lengths follow: 2, 0, 1, 0. Here a null and an empty argument both
    // store zero bytes.
    EXPECT_EQ(record.substr(16, 8), std::string("\0\2\0\0\0\1\0\0", 8));
    // The two bytes "tu" come first, then the arguments joined with no separator.
    EXPECT_EQ(record.substr(24), "tuab ");
}

TEST_F(EventLogTest, SetStoresNullArgumentsEmptyAndEmptyOnesAsABlank) {
    WriteFile(Host("/etc/velqlog.conf"), "syslogfile=\"/var/log/test.log\"\n");
    ASSERT_EQ(VELQLogSet(2, 1, kId, "ftp", nullptr, "", ""), 0);
    std::string log = Log();
    // The log starts with a 16-byte header before the first record. Unlike VELQLogMakeRecord, Set
    // stores each empty argument as one blank, so the lengths are 3, 0, 1, 1.
    ASSERT_EQ(log.size(), 16u + 24 + 1 + 1 + 3 + 0 + 1 + 1);
    EXPECT_EQ(log.substr(16 + 16, 8), std::string("\0\3\0\0\0\1\0\1", 8));
    EXPECT_EQ(log.substr(16 + 24), "tuftp  ");
}

TEST_F(EventLogTest, RecordsOf64KiBAreRefused) {
    // The limit is raised well above 64 KiB, so only the record-length rule can refuse.
    eventlog::SetSizeLimit(200000);
    // 65509 bytes plus the 24-byte header and two fixed bytes make 65535. Adding "b" makes 65536,
    // which no longer fits the 16-bit length field.
    std::string big(65535 - 26, 'a');
    // raw is preset to a non-null pointer so the test can see that a refusal resets it to null.
    char* raw = reinterpret_cast<char*>(1);
    EXPECT_EQ(VELQLogMakeRecord(&raw, 1, kId, big.c_str(), "b", nullptr, nullptr), 0);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VELQLogWrite(log_.c_str(), 1, kId, big.c_str(), "b", nullptr, nullptr), -1);
    EXPECT_FALSE(Exists(Host(log_)));
    EXPECT_NE(Messages().find("record of 65536 bytes refused"), std::string::npos);

    ASSERT_EQ(VELQLogWrite(log_.c_str(), 1, kId, big.c_str(), nullptr, nullptr, nullptr), 0);
    Parsed parsed = Parse(Log());
    EXPECT_TRUE(parsed.valid);
    // The file holds its 16-byte header plus one 65535-byte record.
    EXPECT_EQ(parsed.tail, 16u + 65535);
}

TEST_F(EventLogTest, RecordThatCannotFitAnEmptyLogLeavesTheFileAlone) {
    // With a 100-byte limit and a 16-byte header, an empty log accepts records of up to 82 bytes.
    // An 83-byte record fails and leaves the image byte for byte; an 82-byte one puts the tail at
    // 16 + 82 = 98.
    eventlog::SetSizeLimit(100);
    PutLog(Image(16, 16, {}, 16));
    EXPECT_EQ(WriteOfLength(kId, 83), -1);
    EXPECT_EQ(Log(), Image(16, 16, {}, 16));
    EXPECT_EQ(WriteOfLength(kId, 82), 0) << "82 = 100 - 16 - 2";
    EXPECT_EQ(Parse(Log()).tail, 98u);
}

// ---- user name ---------------------------------------------------------------

struct UserCase {
    const char* name;
    // When this is empty, USERNAME is unset for the case instead of set.
    std::optional<std::string> env;
    std::string passwd;  // "%u" stands for the effective uid
    std::string expected;
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class UserNameTest : public EventLogTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(UserNameTest, FollowsTheRules) {
    const UserCase& c = GetParam();
    std::string passwd = c.passwd;
    // Every "%u" becomes the effective uid. "%u0" therefore makes a different uid that merely
    // starts with the real one, so a case can check that the passwd uid field must match in full.
    for (size_t at; (at = passwd.find("%u")) != std::string::npos;) {
        passwd.replace(at, 2, std::to_string(::geteuid()));
    }
    WriteFile(Host("/etc/passwd"), passwd);
    // The ScopedEnv restores USERNAME when this optional is destroyed at the end of the test.
    std::optional<ScopedEnv> env;
    if (c.env)
        env.emplace("USERNAME", *c.env);
    else
        ::unsetenv("USERNAME");
    EXPECT_EQ(VELQLogGetUserName(), c.expected);
}

// USERNAME is used when it is set, and only the exact name "root" becomes "admin". Longer names
// are cut to 255 bytes. Without USERNAME, lines without a colon or with a non-matching uid are
// skipped and the first match wins ("me", not "later"). A missing file or no match yields an empty
// name.
const UserCase kUserCases[] = {
    {.name = "FromEnvironment", .env = "alice", .passwd = "", .expected = "alice"},
    {.name = "RootIsAdmin", .env = "root", .passwd = "", .expected = "admin"},
    {.name = "RootPrefixStays", .env = "rootx", .passwd = "", .expected = "rootx"},
    {.name = "LongCut", .env = std::string(300, 'n'), .passwd = "", .expected = std::string(255, 'n')},
    {.name = "PasswdName",
     .env = std::nullopt,
     .passwd = "nocolon\nother:x:%u0:1:\nme:x:%u:0:Me:/:/bin/sh\nlater:x:%u:0::",
     .expected = "me"},
    {.name = "PasswdNoMatch", .env = std::nullopt, .passwd = "a:x:99999999:0::\n", .expected = ""},
    {.name = "PasswdMissing", .env = std::nullopt, .passwd = "", .expected = ""},
};

INSTANTIATE_TEST_SUITE_P(Users, UserNameTest, ::testing::ValuesIn(kUserCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventLogTest, RootFromPasswdIsAdmin) {
    // Resolving uid 0 from passwd needs the test itself to run with an effective uid of 0.
    if (::geteuid() != 0) GTEST_SKIP() << "needs uid 0";
    // The 5000-byte first line checks that a long line is read past and the root line after it is
    // still found.
    WriteFile(Host("/etc/passwd"), std::string(5000, 'z') + ":x:5:\nroot:x:0:0:root:/root:/bin/sh\n");
    ::unsetenv("USERNAME");
    EXPECT_STREQ(VELQLogGetUserName(), "admin");
}

// ---- placing records -----------------------------------------------------------

}  // namespace
