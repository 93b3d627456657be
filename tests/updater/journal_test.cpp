// The update journal's format, from text: what is read, what is ignored as
// torn, what makes a journal damaged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "updater/journal.hpp"

namespace {

namespace journal = velq::updater::journal;
using journal::ReadResult;

// Every journal line in these tests is built through R. The damage cases below show two things
// about such a line: it carries a checksum just before its newline, and a line written without one
// is damaged.
std::string R(const std::string& body) { return journal::Record(body); }

const std::string kHead = R("run 1-2 nor 0 /volume1/upd@te") + R("saved 0 RedBoot ff800000 40000 3a448 40000 1234") +
                          R("saved 1 FIS%20Directory ffff0000 10000 800 10000 abcd") + R("complete 2");

TEST(JournalCrcTest, IsTheZipChecksum) {
    // 0xCBF43926 is the standard CRC-32 check value for the nine bytes "123456789".
    EXPECT_EQ(journal::Crc32("123456789"), 0xCBF43926u);
    // Passing an earlier result as the second argument continues the checksum, so "12345" followed
    // by "6789" gives the value of the whole string.
    EXPECT_EQ(journal::Crc32("6789", journal::Crc32("12345")), 0xCBF43926u);
}

TEST(JournalTest, ReadsWhatTheRunRecorded) {
    // One change that begins and ends, then a begin with index -1 and no end; no "finished" record
    // follows.
    std::string text = kHead + R("begin 1 geometry ff840000 110000") + R("end 1 geometry") + R("begin -1 format 0 0");
    journal::Contents c;
    int line = 0;

    // On failure, line holds the damaged record's number, and the assertion prints it.
    ASSERT_EQ(journal::Parse(text, &c, &line), ReadResult::kRead) << line;
    EXPECT_EQ(c.runId, "1-2");
    EXPECT_EQ(c.board, journal::Board::kNor);
    EXPECT_EQ(c.folder, "/volume1/upd@te");
    ASSERT_EQ(c.saved.size(), 2u);
    EXPECT_EQ(c.saved[1].name, "FIS Directory");
    // In a saved record the base is the first number, the length the third and the checksum the
    // last, all hex: "ffff0000 10000 800 10000 abcd" gives 0xFFFF0000, 0x800 and 0xABCD.
    EXPECT_EQ(c.saved[1].base, 0xFFFF0000u);
    EXPECT_EQ(c.saved[1].length, 0x800u);
    EXPECT_EQ(c.saved[1].crc, 0xABCDu);
    EXPECT_TRUE(c.complete);
    ASSERT_EQ(c.changes.size(), 3u);
    EXPECT_TRUE(c.changes[0].begin);
    EXPECT_EQ(c.changes[0].step, journal::Step::kGeometry);
    EXPECT_EQ(c.changes[0].size, 0x110000u);
    EXPECT_FALSE(c.changes[1].begin);
    // Index -1 is accepted, while 9, past the saved table, is damage (IndexOutOfTheTable).
    EXPECT_EQ(c.changes[2].index, -1);
    // Only a "finished" record sets finished, and this text has none.
    EXPECT_FALSE(c.finished);
}

TEST(JournalTest, NamesWithAnyByteComeBackAsTheyWere) {
    // A space, a percent sign, a tab and a 0xFF byte: each would break a space-separated field
    // unless Escape encodes it.
    std::string name = std::string("a b%c\t") + '\xff';
    // In "run 1 msys 1" the number after the board reads back as junior. "complete 1" matches the
    // single saved record.
    std::string text = R("run 1 msys 1 " + journal::Escape("/v o%l")) +
                       R("saved 0 " + journal::Escape(name) + " 0 4000 4000 4000 1") + R("complete 1");
    journal::Contents c;
    int line = 0;

    ASSERT_EQ(journal::Parse(text, &c, &line), ReadResult::kRead) << line;
    EXPECT_EQ(c.folder, "/v o%l");
    EXPECT_EQ(c.saved[0].name, name);
    EXPECT_EQ(c.board, journal::Board::kMsys);
    EXPECT_TRUE(c.junior);
}

struct TextCase {
    const char* name;
    std::string text;
    ReadResult result;
    int line;  // of the damage
};

// Lets gtest print the case name instead of the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class JournalTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(JournalTextTest, IsReadOrDamaged) {
    const TextCase& c = GetParam();
    journal::Contents contents;
    int line = 0;
    EXPECT_EQ(journal::Parse(c.text, &contents, &line), c.result);
    // A text that reads leaves line unchecked; damage must be reported at the record's 1-based
    // number.
    if (c.result == ReadResult::kDamaged) EXPECT_EQ(line, c.line);
}

// XOR with 0x02 changes one bit, so 'R' (0x52) becomes 'P' (0x50) and "RedBoot" becomes "PedBoot",
// which no longer matches its line's checksum.
std::string Flipped(std::string text, size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x02);
    return text;
}

const TextCase kTexts[] = {
    // The cut tore the last record: it is as if never written.
    {.name = "TornLastLine", .text = kHead + "begin 0 era", .result = ReadResult::kRead},
    {.name = "TornLastLineWithItsChecksum",
     .text = kHead + R("begin 0 erase 0 10000").substr(0, 25),
     .result = ReadResult::kRead},
    {.name = "ChangedByte", .text = Flipped(kHead, kHead.find("RedBoot")), .result = ReadResult::kDamaged, .line = 2},
    {.name = "ChangedChecksum",
     .text = Flipped(kHead, kHead.find('\n') - 1),
     .result = ReadResult::kDamaged,
     .line = 1},
    {.name = "NoChecksum", .text = kHead + "end 0 erase\n", .result = ReadResult::kDamaged, .line = 5},
    {.name = "Empty", .text = "", .result = ReadResult::kDamaged, .line = 1},
    {.name = "FirstRecordIsNotTheRun", .text = R("complete 1") + kHead, .result = ReadResult::kDamaged, .line = 1},
    {.name = "TwoRuns", .text = kHead + R("run 3-4 nor 0 /volume1/upd@te"), .result = ReadResult::kDamaged, .line = 5},
    {.name = "ChangeBeforeTheBackupIsComplete",
     .text = R("run 1-2 nor 0 /v") + R("begin 0 erase 0 10000"),
     .result = ReadResult::kDamaged,
     .line = 2},
    {.name = "CompleteCountsOtherPartitions",
     .text = R("run 1-2 nor 0 /v") + R("saved 0 a 0 1 1 1 1") + R("complete 2"),
     .result = ReadResult::kDamaged,
     .line = 3},
    {.name = "SavedOutOfOrder",
     .text = R("run 1-2 nor 0 /v") + R("saved 1 a 0 1 1 1 1"),
     .result = ReadResult::kDamaged,
     .line = 2},
    {.name = "RecordAfterTheEnd",
     .text = kHead + R("finished") + R("begin 0 erase 0 10000"),
     .result = ReadResult::kDamaged,
     .line = 6},
    {.name = "UnknownStep", .text = kHead + R("begin 0 polish 0 0"), .result = ReadResult::kDamaged, .line = 5},
    {.name = "IndexOutOfTheTable", .text = kHead + R("end 9 erase"), .result = ReadResult::kDamaged, .line = 5},
    {.name = "RelativeFolder", .text = R("run 1 nor 0 upd@te"), .result = ReadResult::kDamaged, .line = 1},
};
// Each instance is named after its case, e.g. Journal/JournalTextTest.IsReadOrDamaged/TwoRuns.
INSTANTIATE_TEST_SUITE_P(Journal, JournalTextTest, testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
