// Event log reading: the texts of events and levels, and a log rendered in
// order, damaged or not.
#include "velq/eventlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/sdk/eventlog_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using velq::test::ScopedEnv;
using velq::test::WriteFile;
using velq::test::eventlog_fixture::EventLogTest;
using velq::test::eventlog_fixture::HandRecord;
using velq::test::eventlog_fixture::Image;
using velq::test::eventlog_fixture::PutBe16;
using velq::test::eventlog_fixture::Records;

// ---- reading side --------------------------------------------------------------------

class ReaderTest : public EventLogTest {
protected:
    // Builds a texts directory for language "enu" under the temporary root, with an events file
    // holding two sections.
    void SetUp() override {
        EventLogTest::SetUp();
        std::string texts = dir_.Path() + "/usr/velq/velqsdk/texts/enu";
        ASSERT_EQ(std::system(("mkdir -p " + texts).c_str()), 0);
        // Ids are hexadecimal. The 1100000x lines give the level names LevelTexts expects, and the
        // quoted text tests that quotes are dropped.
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
    // Asks for the size with no buffer first, which includes the terminating zero, then fills a
    // buffer of exactly that size. The final resize drops the zero. A failed size query comes back
    // as "<n>".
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
    // The quotes are dropped, the empty third argument leaves @3 as written, and the second @1
    // stays unexpanded.
    EXPECT_EQ(Event(0x11800E02, "a", "b", "", "d"), "User a renamed to b (@3/d) @1");
    // An argument's own text is inserted as is, not searched for further @ markers.
    EXPECT_EQ(Event(0x1180000A, "@2", "x", nullptr, nullptr), "x and @2") << "no second expansion";
    // Without a text the id is printed in hex, followed by the non-empty arguments separated by
    // spaces.
    EXPECT_EQ(Event(0x11800001, "a", "", "c", nullptr), "11800001 a c") << "no text for the id";
    EXPECT_EQ(Event(0x20000001, nullptr, nullptr, nullptr, nullptr), "20000001");
    // A language containing ".." is refused before any file is read.
    EXPECT_EQ(VELQLogEventText("../enu", 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -1);
    char small[4] = "abc";
    // Returns the size the text needs (25 characters plus the zero) and writes nothing into the
    // 4-byte buffer.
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
    // A language with no events file still returns a positive result, with "Unknown".
    ASSERT_GT(VELQLogLevelText("fra", 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "Unknown") << "no events file";
}

TEST_F(ReaderTest, RendersAWrappedLogInOrder) {
    // The fixed timestamp in the hand records renders the same on every machine only under UTC.
    ScopedEnv tz("TZ", "UTC");
    tzset();
    // Record 1 at 600 is 60 bytes, so its filler argument is 34 x's.
    auto records = Records(600, 0x11800602, {60});
    records.push_back({16, HandRecord(0x11800E02, 40)});
    // Overwrites the first 3 of those 34 x's, leaving 31 after "one".
    records[0].bytes.replace(26, 3, "one");
    // Head 600, tail 56; the file ends at 662, so 660 and 661 are zero and serve as the end mark.
    PutLog(Image(600, 56, records, 662));
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Two records, the one at head first, then the one after the wrap; the missing second argument
    // leaves @2 in the text.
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
    // The tab inside the argument is shown as '?', so it cannot break the tab-separated columns.
    EXPECT_NE(text.find("User tab?here renamed to b (@3/@4) @1"), std::string::npos) << text;
    EXPECT_LT(text.find("Group"), text.find("User")) << "class 1 before class 3";
}

TEST_F(ReaderTest, DamagedLogsShowTheReadablePart) {
    std::string image = Image(16, 316, Records(16, 1, {100, 100, 100}), 316);
    // Record 3's length becomes 9, below the record minimum, so walking stops there.
    PutBe16(image, 216, 9);
    PutBe16(image, 116 + 10, 200);  // user text longer than the record: skipped
    PutLog(image);
    FILE* out = std::tmpfile();
    // Only record 1 renders: record 2 is skipped and record 3 is unreadable.
    EXPECT_EQ(VELQLogRenderFile(out, "enu", log_.c_str()), 1);
    std::fclose(out);
    // Damage in the first part of a wrapped log: the second part still shows.
    auto wrapped = Records(600, 1, {60});
    for (auto& p : Records(16, 2, {100, 100})) wrapped.push_back(p);
    image = Image(600, 216, wrapped, 662);
    // Length 3 breaks the only record of the first part.
    PutBe16(image, 600, 3);
    PutLog(image);
    out = std::tmpfile();
    EXPECT_EQ(VELQLogRenderFile(out, "enu", log_.c_str()), 2);
    std::fclose(out);
    PutLog("not a log");
    out = std::tmpfile();
    // A file without the header is an error.
    EXPECT_EQ(VELQLogRenderFile(out, "enu", log_.c_str()), -1);
    // A missing log renders nothing and is not an error.
    EXPECT_EQ(VELQLogRenderFile(out, "enu", "/var/log/none.log"), 0);
    std::fclose(out);
}

}  // namespace
