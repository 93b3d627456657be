// Event log: settings and classes, the record layout, the circular record
// area with its end mark, damaged files, the lock held by another process,
// shrinking, the 64 KiB refusal and the reading side.
#include "velq/eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/eventlog_internal.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"

namespace {

using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;
namespace eventlog = velq::eventlog;

constexpr uint32_t kId = 0x11800602;

uint32_t Be16(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
           static_cast<unsigned char>(bytes[at + 1]);
}
uint32_t Be32(const std::string& bytes, size_t at) { return (Be16(bytes, at) << 16) | Be16(bytes, at + 2); }
void PutBe16(std::string& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value);
}
void PutBe32(std::string& bytes, size_t at, uint32_t value) {
    PutBe16(bytes, at, value >> 16);
    PutBe16(bytes, at + 2, value & 0xFFFF);
}

// A record made by hand: source "t", user "u" and a filler first argument,
// `length` bytes in all (at least 26).
std::string HandRecord(uint32_t id, size_t length) {
    std::string record(length, '\0');
    PutBe16(record, 0, static_cast<uint32_t>(length));
    PutBe16(record, 2, 1);
    PutBe32(record, 4, 1700000000);
    PutBe16(record, 8, 1);
    PutBe16(record, 10, 1);
    PutBe32(record, 12, id);
    PutBe16(record, 16, static_cast<uint32_t>(length - 26));
    record[24] = 't';
    record[25] = 'u';
    for (size_t i = 26; i < length; ++i) record[i] = 'x';
    return record;
}

struct Placed {
    uint32_t offset;
    std::string bytes;
};

// A log file image: header, records at their offsets, zeros elsewhere.
std::string Image(uint32_t head, uint32_t tail, const std::vector<Placed>& records, size_t size) {
    std::string image(size, '\0');
    image.replace(0, 4, "VELQ");
    PutBe32(image, 8, head);
    PutBe32(image, 12, tail);
    for (const Placed& record : records) image.replace(record.offset, record.bytes.size(), record.bytes);
    return image;
}

// Back-to-back hand records from `offset`, ids from `firstId`.
std::vector<Placed> Records(uint32_t offset, uint32_t firstId, std::vector<size_t> lengths) {
    std::vector<Placed> placed;
    for (size_t length : lengths) {
        placed.push_back({offset, HandRecord(firstId++, length)});
        offset += static_cast<uint32_t>(length);
    }
    return placed;
}

// The log as a reader independent of the library sees it.
struct Parsed {
    bool valid = false;
    uint32_t head = 0;
    uint32_t tail = 0;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> offsets;
};

Parsed Parse(const std::string& bytes) {
    Parsed parsed;
    if (bytes.size() < 16 || bytes.compare(0, 4, "VELQ") != 0) return parsed;
    parsed.head = Be32(bytes, 8);
    parsed.tail = Be32(bytes, 12);
    auto take = [&](uint32_t& pos, uint32_t end) {
        while (pos < end) {
            // The end of the file ends the first part of a wrapped log.
            if (pos + 2 > bytes.size()) return end == bytes.size();
            uint32_t length = Be16(bytes, pos);
            if (length == 0) return true;
            if (length < 24 || pos + length > end) return false;
            parsed.ids.push_back(Be32(bytes, pos + 12));
            parsed.offsets.push_back(pos);
            pos += length;
        }
        return true;
    };
    uint32_t pos = parsed.head;
    if (parsed.head <= parsed.tail) {
        parsed.valid = take(pos, parsed.tail) && pos == parsed.tail;
    } else {
        uint32_t low = 16;
        parsed.valid = take(pos, static_cast<uint32_t>(bytes.size())) && take(low, parsed.tail) && low == parsed.tail;
    }
    return parsed;
}

std::vector<uint32_t> Ids(uint32_t first, uint32_t last) {
    std::vector<uint32_t> ids;
    for (uint32_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// A simulated appliance with /etc and /var/log, a short retry pause, a
// fixed user ("u") and source ("t") so that record lengths are known.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir_.Path() + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_.Path() + "/var").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_.Path() + "/var/log").c_str(), 0755), 0);
        savedSource_ = program_invocation_short_name;
        program_invocation_short_name = const_cast<char*>("t");
        eventlog::SetRetryPause(std::chrono::milliseconds(10));
        eventlog::SetSizeLimit(65536);
    }
    void TearDown() override {
        program_invocation_short_name = savedSource_;
        eventlog::SetRetryPause(std::chrono::seconds(1));
    }

    std::string Host(const std::string& path) const { return dir_.Path() + path; }
    std::string Messages() const { return ReadFile(Host("/var/log/messages")); }
    std::string Log() const { return ReadFile(Host(log_)); }
    void PutLog(const std::string& bytes) const { WriteFile(Host(log_), bytes); }
    static off_t SizeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    // Writes an event whose record is exactly `length` bytes (at least 26).
    int WriteOfLength(uint32_t id, size_t length, bool sync = true) {
        std::string arg(length - 26, 'a');
        if (!sync) return eventlog::WriteEvent(log_.c_str(), 1, id, {arg.c_str(), nullptr, nullptr, nullptr}, false);
        return VELQLogWrite(log_.c_str(), 1, id, arg.c_str(), nullptr, nullptr, nullptr);
    }

    TempDir dir_;
    ScopedEnv root_{"VELQ_ROOT", dir_.Path()};
    ScopedEnv user_{"USERNAME", "u"};
    std::string log_ = "/var/log/test.log";
    char* savedSource_ = nullptr;
};

// ---- settings and classes -------------------------------------------------

TEST_F(EventLogTest, FirstEventCreatesTheSettingsAndUsesTheClassDefaultOnce) {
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
    EXPECT_EQ(eventlog::SizeLimit(), 131072);
    EXPECT_FALSE(Exists(Host("/etc/velqlog.conf.tmp")));
    EXPECT_EQ(Parse(ReadFile(Host("/var/log/velqsys.log"))).ids, std::vector<uint32_t>{kId});

    ASSERT_EQ(VELQLogSet(2, 1, kId + 1, "a", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(eventlog::SizeLimit(), 65536);
    EXPECT_EQ(Parse(ReadFile(Host("/var/log/velqsys.log"))).ids, (std::vector<uint32_t>{kId, kId + 1}));
    EXPECT_EQ(Messages().find("opened"), std::string::npos) << "class 2 logs no opening line";
}

TEST_F(EventLogTest, SettingsThatCannotBeCreatedFailTheEvent) {
    // The temporary it is written to cannot be opened.
    ASSERT_EQ(::mkdir(Host("/etc/velqlog.conf.tmp").c_str(), 0755), 0);
    EXPECT_EQ(VELQLogSet(2, 1, kId, "a", "b", "c", "d"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_FALSE(Exists(Host("/var/log/velqsys.log")));
}

struct ClassCase {
    const char* name;
    int logClass;
    const char* settings;        // appended to the file keys
    const char* path = nullptr;  // where the event lands; null: refused
    int limit = 0;               // limit in force afterwards
    bool openedLine = false;
    bool classError = false;
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class ClassTest : public EventLogTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassTest, ChoosesFileAndLimit) {
    const ClassCase& c = GetParam();
    WriteFile(Host("/etc/velqlog.conf"), std::string("manlogfile=\"/var/log/velqman1.log\"\n") + c.settings);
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

INSTANTIATE_TEST_SUITE_P(Classes, ClassTest, ::testing::ValuesIn(kClassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- records ---------------------------------------------------------------

TEST_F(EventLogTest, RecordLayoutIsBigEndianWithStoredArguments) {
    time_t before = std::time(nullptr);
    char* raw = nullptr;
    int length = VELQLogMakeRecord(&raw, 0x12345, 0xA1B2C3D4, "ab", nullptr, " ", "");
    time_t after = std::time(nullptr);
    ASSERT_EQ(length, 24 + 1 + 1 + 2 + 0 + 1 + 0);
    std::string record(raw, static_cast<size_t>(length));
    std::free(raw);
    EXPECT_EQ(Be16(record, 0), 29u);
    EXPECT_EQ(Be16(record, 2), 0x2345u) << "level stored in 16 bits";
    EXPECT_GE(Be32(record, 4), static_cast<uint32_t>(before));
    EXPECT_LE(Be32(record, 4), static_cast<uint32_t>(after));
    EXPECT_EQ(Be16(record, 8), 1u);
    EXPECT_EQ(Be16(record, 10), 1u);
    EXPECT_EQ(Be32(record, 12), 0xA1B2C3D4u);
    EXPECT_EQ(record.substr(16, 8), std::string("\0\2\0\0\0\1\0\0", 8));
    EXPECT_EQ(record.substr(24), "tuab ");
}

TEST_F(EventLogTest, SetStoresNullArgumentsEmptyAndEmptyOnesAsABlank) {
    WriteFile(Host("/etc/velqlog.conf"), "syslogfile=\"/var/log/test.log\"\n");
    ASSERT_EQ(VELQLogSet(2, 1, kId, "ftp", nullptr, "", ""), 0);
    std::string log = Log();
    ASSERT_EQ(log.size(), 16u + 24 + 1 + 1 + 3 + 0 + 1 + 1);
    EXPECT_EQ(log.substr(16 + 16, 8), std::string("\0\3\0\0\0\1\0\1", 8));
    EXPECT_EQ(log.substr(16 + 24), "tuftp  ");
}

TEST_F(EventLogTest, RecordsOf64KiBAreRefused) {
    eventlog::SetSizeLimit(200000);
    std::string big(65535 - 26, 'a');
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
    EXPECT_EQ(parsed.tail, 16u + 65535);
}

TEST_F(EventLogTest, RecordThatCannotFitAnEmptyLogLeavesTheFileAlone) {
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
    std::optional<std::string> env;
    std::string passwd;  // "%u" stands for the effective uid
    std::string expected;
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class UserNameTest : public EventLogTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(UserNameTest, FollowsTheRules) {
    const UserCase& c = GetParam();
    std::string passwd = c.passwd;
    for (size_t at; (at = passwd.find("%u")) != std::string::npos;) {
        passwd.replace(at, 2, std::to_string(::geteuid()));
    }
    WriteFile(Host("/etc/passwd"), passwd);
    std::optional<ScopedEnv> env;
    if (c.env)
        env.emplace("USERNAME", *c.env);
    else
        ::unsetenv("USERNAME");
    EXPECT_EQ(VELQLogGetUserName(), c.expected);
}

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
    if (::geteuid() != 0) GTEST_SKIP() << "needs uid 0";
    WriteFile(Host("/etc/passwd"), std::string(5000, 'z') + ":x:5:\nroot:x:0:0:root:/root:/bin/sh\n");
    ::unsetenv("USERNAME");
    EXPECT_STREQ(VELQLogGetUserName(), "admin");
}

// ---- placing records -----------------------------------------------------------

struct PlaceCase {
    const char* name;
    uint32_t limit;
    std::string before;
    size_t newLength;
    uint32_t head;
    uint32_t tail;
    std::vector<uint32_t> ids;            // in reading order, 99 is the new record
    std::optional<uint32_t> markAt = {};  // an end mark written here
    bool damaged = false;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class PlaceTest : public EventLogTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(PlaceTest, KeepsTheAreaCircular) {
    const PlaceCase& c = GetParam();
    eventlog::SetSizeLimit(static_cast<int>(c.limit));
    PutLog(c.before);
    ASSERT_EQ(WriteOfLength(99, c.newLength), 0);
    std::string after = Log();
    Parsed parsed = Parse(after);
    EXPECT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.head, c.head);
    EXPECT_EQ(parsed.tail, c.tail);
    EXPECT_EQ(parsed.ids, c.ids);
    EXPECT_LE(after.size(), c.limit);
    if (c.markAt) {
        EXPECT_EQ(Be16(after, *c.markAt), 0u);
    }
    EXPECT_EQ(Messages().find("damaged") != std::string::npos, c.damaged) << Messages();
}

const PlaceCase kPlaceCases[] = {
    {.name = "NewFile", .limit = 1024, .before = "", .newLength = 40, .head = 16, .tail = 56, .ids = {99}},
    {.name = "Append",
     .limit = 1024,
     .before = Image(16, 116, Records(16, 1, {100}), 116),
     .newLength = 40,
     .head = 16,
     .tail = 156,
     .ids = {1, 99}},
    {.name = "ExactFitBeforeTheMark",
     .limit = 1024,
     .before = Image(16, 116, Records(16, 1, {100}), 116),
     .newLength = 1024 - 116 - 2,
     .head = 16,
     .tail = 1022,
     .ids = {1, 99}},
    // Head 16, tail 36 bytes before the limit, a record of 40: the mark at
    // the old tail, records dropped until more than 40 bytes are free.
    {.name = "WrapsAtTheEnd",
     .limit = 1024,
     .before = Image(16, 988, Records(16, 1, {30, 30, 912}), 988),
     .newLength = 40,
     .head = 76,
     .tail = 56,
     .ids = {3, 99},
     .markAt = 988},
    // Freeing exactly the record's length is not enough: head would meet tail.
    {.name = "FreedMustExceedTheRecord",
     .limit = 1024,
     .before = Image(16, 988, Records(16, 1, {26, 26, 920}), 988),
     .newLength = 52,
     .head = 988,
     .tail = 68,
     .ids = {99},
     .markAt = 988},
    {.name = "GapMustExceedTheRecord",
     .limit = 1024,
     .before = Image(
         110, 100,
         [] {
             auto r = Records(110, 1, {26, 26, 808});
             for (auto& p : Records(16, 4, {84})) r.push_back(p);
             return r;
         }(),
         972),
     .newLength = 36,
     .head = 162,
     .tail = 136,
     .ids = {3, 4, 99}},
    {.name = "WrappedGapLargeEnough",
     .limit = 1024,
     .before = Image(
         200, 100,
         [] {
             auto r = Records(200, 1, {400, 400});
             for (auto& p : Records(16, 3, {84})) r.push_back(p);
             return r;
         }(),
         1002),
     .newLength = 40,
     .head = 200,
     .tail = 140,
     .ids = {1, 2, 3, 99}},
    {.name = "WrappedDropsAtHead",
     .limit = 1024,
     .before = Image(
         110, 100,
         [] {
             auto r = Records(110, 1, {30, 30, 800});
             for (auto& p : Records(16, 4, {84})) r.push_back(p);
             return r;
         }(),
         972),
     .newLength = 40,
     .head = 170,
     .tail = 140,
     .ids = {3, 4, 99}},
    // The drops meet the end mark with room after tail: head goes to 16.
    {.name = "WrappedMarkMetRoomAfterTail",
     .limit = 1024,
     .before = Image(
         900, 500,
         [] {
             auto r = Records(900, 1, {60});
             for (auto& p : Records(16, 2, {484})) r.push_back(p);
             return r;
         }(),
         962),
     .newLength = 470,
     .head = 16,
     .tail = 970,
     .ids = {2, 99}},
    // No room after tail: mark at tail, tail to 16, drop from 16.
    {.name = "WrappedMarkMetNoRoom",
     .limit = 1024,
     .before = Image(
         900, 800,
         [] {
             auto r = Records(900, 1, {60});
             for (auto& p : Records(16, 2, {300, 300, 184})) r.push_back(p);
             return r;
         }(),
         962),
     .newLength = 250,
     .head = 316,
     .tail = 266,
     .ids = {3, 4, 99},
     .markAt = 800},
    // Every record has to go: the log starts empty with the new record.
    {.name = "UnwrappedAllDropped",
     .limit = 1024,
     .before = Image(16, 216, Records(16, 1, {100, 100}), 216),
     .newLength = 900,
     .head = 16,
     .tail = 916,
     .ids = {99}},
    {.name = "WrappedAllDropped",
     .limit = 1024,
     .before = Image(
         900, 216,
         [] {
             auto r = Records(900, 1, {60});
             for (auto& p : Records(16, 2, {100, 100})) r.push_back(p);
             return r;
         }(),
         962),
     .newLength = 1000,
     .head = 16,
     .tail = 1016,
     .ids = {99}},
    {.name = "EndOfFileIsTheMark",
     .limit = 1024,
     .before = Image(
         900, 800,
         [] {
             auto r = Records(900, 1, {60});
             for (auto& p : Records(16, 2, {300, 300, 184})) r.push_back(p);
             return r;
         }(),
         960),
     .newLength = 250,
     .head = 316,
     .tail = 266,
     .ids = {3, 4, 99},
     .markAt = 800},
    // Damaged files: started anew, never written past the limit.
    {.name = "BadMagic",
     .limit = 1024,
     .before = std::string(5000, 'g'),
     .newLength = 40,
     .head = 16,
     .tail = 56,
     .ids = {99}},
    {.name = "ShortHeader", .limit = 1024, .before = "VELQ\0\0", .newLength = 40, .head = 16, .tail = 56, .ids = {99}},
    {.name = "HeadBeyondFile",
     .limit = 1024,
     .before = Image(600, 116, Records(16, 1, {100}), 500),
     .newLength = 40,
     .head = 16,
     .tail = 56,
     .ids = {99},
     .damaged = true},
    {.name = "TailBeyondLimit",
     .limit = 1024,
     .before = Image(16, 1023, Records(16, 1, {100}), 1023),
     .newLength = 40,
     .head = 16,
     .tail = 56,
     .ids = {99},
     .damaged = true},
    {.name = "HeadInsideHeader",
     .limit = 1024,
     .before = Image(4, 116, Records(16, 1, {100}), 116),
     .newLength = 40,
     .head = 16,
     .tail = 56,
     .ids = {99},
     .damaged = true},
    {.name = "HugeHeadAndTail",
     .limit = 1024,
     .before = Image(0xFFFFFFF0u, 0xFFFFFFFFu, {}, 64),
     .newLength = 40,
     .head = 16,
     .tail = 56,
     .ids = {99},
     .damaged = true},
    {.name = "ShortLengthAtHead",
     .limit = 1024,
     .before =
         [] {
             std::string image = Image(16, 988, Records(16, 1, {100, 872}), 988);
             PutBe16(image, 16, 5);
             return image;
         }(),
     .newLength = 40,
     .head = 16,
     .tail = 56,
     .ids = {99},
     .damaged = true},
    {.name = "LengthPastTail",
     .limit = 1024,
     .before =
         [] {
             std::string image = Image(16, 988, Records(16, 1, {100, 872}), 988);
             PutBe16(image, 116, 60000);
             return image;
         }(),
     .newLength = 140,
     .head = 16,
     .tail = 156,
     .ids = {99},
     .damaged = true},
    {.name = "ZeroLengthInsideArea",
     .limit = 1024,
     .before =
         [] {
             std::string image = Image(16, 988, Records(16, 1, {100, 872}), 988);
             PutBe16(image, 116, 0);
             return image;
         }(),
     .newLength = 140,
     .head = 16,
     .tail = 156,
     .ids = {99},
     .damaged = true},
    {.name = "WrappedLengthPastLimit",
     .limit = 1024,
     .before =
         [] {
             std::string image = Image(900, 100, Records(16, 2, {84}), 1024);
             PutBe16(image, 900, 200);
             return image;
         }(),
     .newLength = 840,
     .head = 16,
     .tail = 856,
     .ids = {99},
     .damaged = true},
    {.name = "WrappedShortLengthAfterWrap",
     .limit = 1024,
     .before =
         [] {
             auto r = Records(900, 1, {60});
             for (auto& p : Records(16, 2, {300, 300, 184})) r.push_back(p);
             std::string image = Image(900, 800, r, 962);
             PutBe16(image, 316, 3);
             return image;
         }(),
     .newLength = 400,
     .head = 16,
     .tail = 416,
     .ids = {99},
     .damaged = true},
    // The drops meet the end mark with room after tail, and the head would
    // go to 16 where a zero length stands short of tail.
    {.name = "WrappedZeroLengthAtTheAreaStart",
     .limit = 1024,
     .before =
         [] {
             auto r = Records(900, 1, {60});
             for (auto& p : Records(16, 2, {484})) r.push_back(p);
             std::string image = Image(900, 500, r, 962);
             PutBe16(image, 16, 0);
             return image;
         }(),
     .newLength = 470,
     .head = 16,
     .tail = 486,
     .ids = {99},
     .damaged = true},
    // Room enough at tail, but head points into the middle of a record.
    {.name = "HeadInsideARecord",
     .limit = 1024,
     .before = Image(30, 216, Records(16, 1, {100, 100}), 216),
     .newLength = 40,
     .head = 16,
     .tail = 56,
     .ids = {99},
     .damaged = true},
    {.name = "WrappedGapLargeEnoughButSecondPartBroken",
     .limit = 1024,
     .before =
         [] {
             auto r = Records(200, 1, {400, 400});
             for (auto& p : Records(16, 3, {84})) r.push_back(p);
             std::string image = Image(200, 100, r, 1002);
             PutBe16(image, 16, 90);
             return image;
         }(),
     .newLength = 40,
     .head = 16,
     .tail = 56,
     .ids = {99},
     .damaged = true},
    {.name = "FileLongerThanLimitIsCut",
     .limit = 1024,
     .before = Image(16, 116, Records(16, 1, {100}), 4096),
     .newLength = 40,
     .head = 16,
     .tail = 156,
     .ids = {1, 99}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, PlaceTest, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventLogTest, WrapsManyTimesWithinTheLimit) {
    eventlog::SetSizeLimit(1000);
    for (uint32_t id = 1; id <= 600; ++id) {
        // Syncing changes no byte; without it the loop is quick.
        ASSERT_EQ(WriteOfLength(id, 26 + (id * 37) % 150, false), 0) << id;
        std::string log = Log();
        ASSERT_LE(log.size(), 1000u) << id;
        Parsed parsed = Parse(log);
        ASSERT_TRUE(parsed.valid) << id;
        ASSERT_FALSE(parsed.ids.empty());
        // Always the newest records, in order, without holes.
        ASSERT_EQ(parsed.ids, Ids(id + 1 - static_cast<uint32_t>(parsed.ids.size()), id)) << id;
    }
    EXPECT_EQ(Messages().find("damaged"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(Host(log_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whatever shape the damage at the head of a log takes (head or tail
// anywhere, any length at head or at the start of the record area), a write
// that succeeds leaves a log that reads back whole, newest record last.
struct DamageBase {
    const char* name;
    std::string image;
};

void PrintTo(const DamageBase& c, std::ostream* os) { *os << c.name; }

class DamagedHeadTest : public EventLogTest, public ::testing::WithParamInterface<DamageBase> {
protected:
    // One write of each length over the image; the first failure, or none.
    ::testing::AssertionResult WritesAndReadsBack(const std::string& image, const std::string& shape) {
        for (size_t length : {40u, 300u, 900u}) {
            // A new file each time: truncating one with unwritten data waits
            // for the disk on some file systems.
            ::unlink(Host(log_).c_str());
            PutLog(image);
            if (WriteOfLength(99, length, false) != 0) {
                return ::testing::AssertionFailure() << shape << ", record of " << length << ": not written";
            }
            std::string after = Log();
            Parsed parsed = Parse(after);
            if (!parsed.valid || parsed.ids.empty() || parsed.ids.back() != 99 || after.size() > kLimit) {
                return ::testing::AssertionFailure()
                       << shape << ", record of " << length << ": head " << parsed.head << ", tail " << parsed.tail
                       << ", size " << after.size() << ", " << (parsed.valid ? "walks" : "does not walk");
            }
        }
        return ::testing::AssertionSuccess();
    }

    static constexpr uint32_t kLimit = 1024;
};

TEST_P(DamagedHeadTest, WrittenLogReadsBackWhole) {
    eventlog::SetSizeLimit(static_cast<int>(kLimit));
    const std::string& base = GetParam().image;
    const uint32_t head = Be32(base, 8);
    auto check = [&](const std::string& image, const std::string& shape) {
        ::testing::AssertionResult result = WritesAndReadsBack(image, shape);
        EXPECT_TRUE(result);
        return static_cast<bool>(result);
    };
    for (uint32_t value = 0; value <= kLimit + 8; ++value) {
        std::string image = base;
        PutBe32(image, 8, value);
        if (!check(image, "head " + std::to_string(value))) return;
        image = base;
        PutBe32(image, 12, value);
        if (!check(image, "tail " + std::to_string(value))) return;
    }
    for (uint32_t length = 0; length <= 0xFFFF; length = length < 320 ? length + 1 : length * 3 + 1) {
        for (uint32_t at : {head, 16u}) {
            if (at + 2 > base.size()) continue;
            std::string image = base;
            PutBe16(image, at, length);
            if (!check(image, "length " + std::to_string(length) + " at " + std::to_string(at))) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, DamagedHeadTest,
                         ::testing::ValuesIn(std::vector<DamageBase>{
                             {.name = "Empty", .image = Image(16, 16, {}, 16)},
                             {.name = "Unwrapped", .image = Image(16, 616, Records(16, 1, {100, 200, 300}), 616)},
                             // 500: 1 (200), 700: 2 (300), mark at 1000; 16: 3 (84), 100: 4 (200); tail 300.
                             {.name = "Wrapped",
                              .image = Image(
                                  500, 300,
                                  [] {
                                      auto r = Records(500, 1, {200, 300});
                                      for (auto& p : Records(16, 3, {84, 200})) r.push_back(p);
                                      return r;
                                  }(),
                                  1002)},
                             // The first part ends at the end of the file, without a mark.
                             {.name = "WrappedToTheEndOfTheFile",
                              .image = Image(
                                  800, 116,
                                  [] {
                                      auto r = Records(800, 1, {222});
                                      for (auto& p : Records(16, 2, {100})) r.push_back(p);
                                      return r;
                                  }(),
                                  1022)},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventLogTest, UnopenableLogFailsAfterTheRetries) {
    ASSERT_EQ(::mkdir(Host(log_).c_str(), 0755), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WriteOfLength(kId, 40), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_NE(Messages().find("logfile /var/log/test.log open error while writing!"), std::string::npos);
}

// ---- the lock held by another process ----------------------------------------------

// A forked process that holds the log's lock until told to let go (or for
// a while, then exits).
class LockHolder {
public:
    LockHolder(const std::string& path, int holdMilliseconds) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
            if (holdMilliseconds > 0) {
                ::usleep(static_cast<useconds_t>(holdMilliseconds) * 1000);
            } else {
                char ignored;
                while (::read(release[0], &ignored, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 'n';
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool Held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST_F(EventLogTest, NeverWritesWhileAnotherProcessHoldsTheLock) {
    std::string before = Image(16, 116, Records(16, 1, {100}), 116);
    PutLog(before);
    LockHolder holder(Host(log_), 0);
    ASSERT_TRUE(holder.Held());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WriteOfLength(kId, 40), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "ten retries";
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    EXPECT_EQ(Log(), before);
    EXPECT_NE(Messages().find("is locked by another process"), std::string::npos);
    EXPECT_EQ(VELQLogShrink(50, log_.c_str()), -1) << "shrinking waits for the lock too";
    EXPECT_EQ(Log(), before);
}

TEST_F(EventLogTest, WritesOnceTheHolderLetsGo) {
    eventlog::SetRetryPause(std::chrono::milliseconds(50));
    PutLog(Image(16, 116, Records(16, 1, {100}), 116));
    LockHolder holder(Host(log_), 120);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(WriteOfLength(kId, 40), 0);
    EXPECT_EQ(Parse(Log()).ids, (std::vector<uint32_t>{1, kId}));
}

// ---- shrinking -----------------------------------------------------------------------

TEST_F(EventLogTest, ChangeSizeOfAMissingLogDoesNothing) {
    EXPECT_EQ(VELQLogChangeSize(100, 3), 0);
    EXPECT_NE(Messages().find("VELQLogChangeSize : logfile /var/log/velqconn.log not existed"), std::string::npos);
    EXPECT_EQ(VELQLogChangeSize(100, 4), -1);
    EXPECT_EQ(VELQLogChangeSize(-1, 3), -1);
}

TEST_F(EventLogTest, LoweredLimitShrinksTheLogAtTheNextEvent) {
    WriteFile(Host("/etc/velqlog.conf"), "connlogfilesize_MAX=\"1000\"\n");
    log_ = "/var/log/velqconn.log";
    PutLog(Image(16, 16 + 10 * 100, Records(16, 1, std::vector<size_t>(10, 100)), 16 + 10 * 100));
    ASSERT_EQ(VELQLogSet(3, 1, kId, "x", nullptr, nullptr, nullptr), 0);
    std::string log = Log();
    Parsed parsed = Parse(log);
    EXPECT_TRUE(parsed.valid);
    EXPECT_LE(log.size(), 1000u);
    EXPECT_EQ(parsed.ids, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, kId}));
    EXPECT_EQ(parsed.offsets.front(), 16u) << "compact, head 16";
    struct stat st {};
    ASSERT_EQ(::stat(Host(log_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

struct ShrinkCase {
    const char* name;
    std::string before;
    int excess;
    std::vector<uint32_t> ids;  // the records kept, compact from 16
};

void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }

class ShrinkTest : public EventLogTest, public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(ShrinkTest, KeepsTheNewestRecordsCompact) {
    const ShrinkCase& c = GetParam();
    PutLog(c.before);
    ASSERT_EQ(VELQLogShrink(c.excess, log_.c_str()), 0);
    std::string log = Log();
    Parsed parsed = Parse(log);
    EXPECT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.head, 16u);
    EXPECT_EQ(parsed.tail, log.size());
    EXPECT_EQ(parsed.ids, c.ids);
    for (const auto& entry : std::filesystem::directory_iterator(Host("/var/log"))) {
        EXPECT_EQ(entry.path().filename().string().rfind("test.log", 0) != 0 || entry.path().filename() == "test.log",
                  true)
            << "temporary left: " << entry.path();
    }
}

// 600: 1 (60), 660: 2 (300), mark at 960; 16: 3 (100), 116: 4 (150); tail 266.
std::vector<Placed> Wrapped() {
    auto r = Records(600, 1, {60, 300});
    for (auto& p : Records(16, 3, {100, 150})) r.push_back(p);
    return r;
}

const ShrinkCase kShrinkCases[] = {
    {.name = "Unwrapped", .before = Image(16, 316, Records(16, 1, {100, 100, 100}), 316), .excess = 150, .ids = {3}},
    {.name = "NothingToDrop",
     .before = Image(16, 316, Records(16, 1, {100, 100, 100}), 316),
     .excess = 0,
     .ids = {1, 2, 3}},
    {.name = "WrappedSkipsAcrossTheMark", .before = Image(600, 266, Wrapped(), 962), .excess = 420, .ids = {4}},
    // Records travel through 256 bytes: longer ones are left out of a rest
    // that wraps, and end the copy of one that does not.
    {.name = "WrappedLongRecordsLeftOut", .before = Image(600, 266, Wrapped(), 962), .excess = 1, .ids = {3, 4}},
    {.name = "UnwrappedLongRecordEndsTheCopy",
     .before = Image(16, 466, Records(16, 1, {50, 50, 300, 50}), 466),
     .excess = 1,
     .ids = {2}},
    {.name = "DamagedHeaderGivesAnEmptyLog", .before = Image(5000, 16, {}, 100), .excess = 10, .ids = {}},
    {.name = "BadLengthEndsTheCopy",
     .before =
         [] {
             std::string image = Image(16, 316, Records(16, 1, {100, 100, 100}), 316);
             PutBe16(image, 216, 7);
             return image;
         }(),
     .excess = 1,
     .ids = {2}},
};

INSTANTIATE_TEST_SUITE_P(Shrink, ShrinkTest, ::testing::ValuesIn(kShrinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reading side --------------------------------------------------------------------

class ReaderTest : public EventLogTest {
protected:
    void SetUp() override {
        EventLogTest::SetUp();
        std::string texts = dir_.Path() + "/usr/velq/velqsdk/texts/enu";
        ASSERT_EQ(std::system(("mkdir -p " + texts).c_str()), 0);
        WriteFile(texts + "/events",
                  "[11000000]\n"
                  "11000000 = Other\n"
                  "11000001 = Information\n"
                  "11000002 = Warning\n"
                  "[11800000]\n"
                  "11800602 = Group @1 was renamed to @2.\n"
                  "11800E02 = \"User @1 renamed to @2 (@3/@4) @1\"\n"
                  "1180000A = @2 and @1\n");
    }
    std::string Event(uint32_t id, const char* a1, const char* a2, const char* a3, const char* a4) {
        int needed = VELQLogEventText(nullptr, id, a1, a2, a3, a4, nullptr, 0);
        if (needed <= 0) return "<" + std::to_string(needed) + ">";
        std::string text(static_cast<size_t>(needed), '\0');
        EXPECT_EQ(VELQLogEventText("enu", id, a1, a2, a3, a4, text.data(), needed), needed);
        text.resize(static_cast<size_t>(needed - 1));
        return text;
    }
    std::string Level(int level) {
        char text[64] = "";
        EXPECT_GT(VELQLogLevelText("enu", level, text, sizeof text), 0);
        return text;
    }
};

TEST_F(ReaderTest, EventTextsFillTheNonEmptyArguments) {
    EXPECT_EQ(Event(0x11800602, "ftp", "ftp3", " ", " "), "Group ftp was renamed to ftp3.");
    EXPECT_EQ(Event(0x11800E02, "a", "b", "", "d"), "User a renamed to b (@3/d) @1");
    EXPECT_EQ(Event(0x1180000A, "@2", "x", nullptr, nullptr), "x and @2") << "no second expansion";
    EXPECT_EQ(Event(0x11800001, "a", "", "c", nullptr), "11800001 a c") << "no text for the id";
    EXPECT_EQ(Event(0x20000001, nullptr, nullptr, nullptr, nullptr), "20000001");
    EXPECT_EQ(VELQLogEventText("../enu", 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -1);
    char small[4] = "abc";
    EXPECT_EQ(VELQLogEventText("enu", 0x11800602, "a", "b", "", "", small, 4),
              static_cast<int>(std::strlen("Group a was renamed to b.")) + 1);
    EXPECT_STREQ(small, "abc") << "left alone when too small";
}

TEST_F(ReaderTest, LevelTexts) {
    EXPECT_EQ(Level(1), "Information");
    EXPECT_EQ(Level(2), "Warning");
    EXPECT_EQ(Level(3), "Unknown");
    EXPECT_EQ(Level(7), "Other");
    char text[16];
    ASSERT_GT(VELQLogLevelText("fra", 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "Unknown") << "no events file";
}

TEST_F(ReaderTest, RendersAWrappedLogInOrder) {
    ScopedEnv tz("TZ", "UTC");
    tzset();
    auto records = Records(600, 0x11800602, {60});
    records.push_back({16, HandRecord(0x11800E02, 40)});
    records[0].bytes.replace(26, 3, "one");
    PutLog(Image(600, 56, records, 662));
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(VELQLogRenderFile(out, "enu", log_.c_str()), 2);
    std::rewind(out);
    char buffer[1024] = "";
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n),
              "1\tInformation\t2023/11/14 22:13:20\tt\tu\tGroup one" + std::string(31, 'x') +
                  " was renamed to @2.\n"
                  "1\tInformation\t2023/11/14 22:13:20\tt\tu\tUser xxxxxxxxxxxxxx renamed to @2 (@3/@4) @1\n");
}

TEST_F(ReaderTest, RendersWhatTheWriterRecordedPerClass) {
    WriteFile(Host("/etc/velqlog.conf"), "syslogfile=\"/var/log/velqsys.log\"\n");
    ASSERT_EQ(VELQLogSet(2, 1, 0x11800602, "ftp", "ftp3", "", ""), 0);
    ASSERT_EQ(VELQLogSet(3, 2, 0x11800E02, "tab\there", "b", nullptr, nullptr), 0);
    FILE* out = std::tmpfile();
    EXPECT_EQ(VELQLogRender(out, nullptr, 0), 2);
    std::rewind(out);
    char buffer[1024] = "";
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    std::string text(buffer, n);
    EXPECT_NE(text.find("\tt\tu\tGroup ftp was renamed to ftp3.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("2\tWarning\t"), std::string::npos) << text;
    EXPECT_NE(text.find("User tab?here renamed to b (@3/@4) @1"), std::string::npos) << text;
    EXPECT_LT(text.find("Group"), text.find("User")) << "class 1 before class 3";
}

TEST_F(ReaderTest, DamagedLogsShowTheReadablePart) {
    std::string image = Image(16, 316, Records(16, 1, {100, 100, 100}), 316);
    PutBe16(image, 216, 9);
    PutBe16(image, 116 + 10, 200);  // user text longer than the record: skipped
    PutLog(image);
    FILE* out = std::tmpfile();
    EXPECT_EQ(VELQLogRenderFile(out, "enu", log_.c_str()), 1);
    std::fclose(out);
    // Damage in the first part of a wrapped log: the second part still shows.
    auto wrapped = Records(600, 1, {60});
    for (auto& p : Records(16, 2, {100, 100})) wrapped.push_back(p);
    image = Image(600, 216, wrapped, 662);
    PutBe16(image, 600, 3);
    PutLog(image);
    out = std::tmpfile();
    EXPECT_EQ(VELQLogRenderFile(out, "enu", log_.c_str()), 2);
    std::fclose(out);
    PutLog("not a log");
    out = std::tmpfile();
    EXPECT_EQ(VELQLogRenderFile(out, "enu", log_.c_str()), -1);
    EXPECT_EQ(VELQLogRenderFile(out, "enu", "/var/log/none.log"), 0);
    std::fclose(out);
}

}  // namespace
