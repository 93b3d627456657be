// Event log keeping: the circular record area with its end mark, damaged
// files started anew, the lock held by another process, and shrinking.
#include "velq/eventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/eventlog_internal.hpp"
#include "tests/sdk/eventlog_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"

namespace {

using velq::test::WriteFile;
using velq::test::eventlog_fixture::Be16;
using velq::test::eventlog_fixture::Be32;
using velq::test::eventlog_fixture::EventLogTest;
using velq::test::eventlog_fixture::Ids;
using velq::test::eventlog_fixture::Image;
using velq::test::eventlog_fixture::kId;
using velq::test::eventlog_fixture::Parse;
using velq::test::eventlog_fixture::Parsed;
using velq::test::eventlog_fixture::Placed;
using velq::test::eventlog_fixture::PutBe16;
using velq::test::eventlog_fixture::PutBe32;
using velq::test::eventlog_fixture::Records;
namespace eventlog = velq::eventlog;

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
    // The limit is set before the image is put, so the write measures free room against this
    // case's limit and not the fixture's 65536.
    eventlog::SetSizeLimit(static_cast<int>(c.limit));
    PutLog(c.before);
    // With the default sync flag this goes through VELQLogWrite; the record is exactly newLength
    // bytes because the fixture pads the first argument.
    ASSERT_EQ(WriteOfLength(99, c.newLength), 0);
    std::string after = Log();
    Parsed parsed = Parse(after);
    EXPECT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.head, c.head);
    EXPECT_EQ(parsed.tail, c.tail);
    EXPECT_EQ(parsed.ids, c.ids);
    // Holds for damaged inputs too: BadMagic starts from 5000 bytes, yet the result must fit in
    // 1024.
    EXPECT_LE(after.size(), c.limit);
    if (c.markAt) {
        // An end mark is a 16-bit zero length; the reader stops the first part of a wrapped log
        // there.
        EXPECT_EQ(Be16(after, *c.markAt), 0u);
    }
    // Exact match both ways: a healthy layout must not log "damaged", and each damaged one must.
    EXPECT_EQ(Messages().find("damaged") != std::string::npos, c.damaged) << Messages();
}

// Traces: ExactFitBeforeTheMark writes 906 bytes at 116, ending at 1022 and leaving the 2 bytes a
// mark needs below 1024. WrapsAtTheEnd has 988 + 40 > 1022, so the mark goes at 988 and tail to
// 16. Dropping the 30-byte record 1 frees 30, not more than 40; dropping record 2 frees 60, so
// head stops at 76 and the new record fills 16 to 56. FreedMustExceedTheRecord drops 26 and 26,
// only reaching 52, so record 3 goes as well and head lands on the mark at 988.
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
             // Records 1 to 3 sit at 110, 136 and 162 and end at 970, with two zero bytes up to
             // 972 as the mark. Record 4 spans 16 to tail 100. The gap from 100 to 110 is 10;
             // dropping record 1 makes it 36, which does not exceed 36, so record 2 goes too. Head
             // is then 162 and the new record ends at 136.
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
             // Head 200, tail 100: the 100-byte gap already exceeds 40, so nothing is dropped and
             // the new record takes 100 to 140.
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
             // Gap 10; dropping record 1 makes it 40, which only equals the record, so record 2
             // also goes. Head is 170 and tail becomes 140.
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
             // Gap 400 is short of 470. Dropping record 1 brings head to the mark at 960, so head
             // moves to 16 and the log is no longer wrapped. Then 500 + 470 = 970 fits below 1022,
             // so the record is written after tail.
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
             // After record 1 is dropped and head is at 16, 800 + 250 passes 1022. The mark
             // therefore goes at 800 and tail to 16. Dropping the 300-byte record 2 frees more
             // than 250, so head ends at 316.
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
             // The first part and both later records go; 16 + 1000 = 1016 still fits below 1022,
             // so an empty log takes the lone record.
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
             // Same records as WrappedMarkMetNoRoom, but the file stops at 960 where record 1
             // ends, with no zero bytes; the file's end has to serve as the mark.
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
             // Length 5 is below the 24 that any record needs, so the record at head cannot be
             // walked.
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
             // Record 2 at 116 claims 60000 bytes, far past tail 988. The 140-byte write has to
             // wrap and drop from head, so it meets the bad length and starts a new log.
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
             // A zero length short of tail would look like an end mark inside the area.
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
             // The first-part record at 900 claims 200 bytes, so it would end at 1100, past the
             // 1024 limit. Gap 800 is short of 840, so the write must drop it.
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
             // Same layout as WrappedMarkMetNoRoom. After the wrap, dropping from 16 frees 300,
             // less than 400, and the next length read at 316 is 3.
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
             // The zero is written over record 2's length at 16, while tail is still 500; the new
             // log gets 470 bytes from 16, ending at 486.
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
             // Record 3 at 16 claims 90 bytes, ending at 106 past tail 100. The 100-byte gap would
             // take the record without any drop, yet the damage must still be found.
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

// The last argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Layouts, PlaceTest, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lengths 26 + (id × 37) % 150 run from 26 to 175, so 600 writes wrap the 1000-byte area many
// times at varying offsets.
TEST_F(EventLogTest, WrapsManyTimesWithinTheLimit) {
    eventlog::SetSizeLimit(1000);
    for (uint32_t id = 1; id <= 600; ++id) {
        // Syncing changes no byte; without it the loop is quick.
        ASSERT_EQ(WriteOfLength(id, 26 + (id * 37) % 150, false), 0) << id;
        // Every write is checked, not just the last, so a single bad wrap is caught at the id that
        // caused it.
        std::string log = Log();
        ASSERT_LE(log.size(), 1000u) << id;
        Parsed parsed = Parse(log);
        ASSERT_TRUE(parsed.valid) << id;
        ASSERT_FALSE(parsed.ids.empty());
        // Always the newest records, in order, without holes.
        ASSERT_EQ(parsed.ids, Ids(id + 1 - static_cast<uint32_t>(parsed.ids.size()), id)) << id;
    }
    // No write in the loop may take the log for damaged and start it anew; that would show as a
    // gap in the ids.
    EXPECT_EQ(Messages().find("damaged"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(Host(log_).c_str(), &st), 0);
    // No image was put, so the library itself created the file, and it must do so with mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whatever shape the damage at the head of a log takes (head or tail
// anywhere, any length at head or at the start of the record area), a write
// that succeeds leaves a log that reads back whole, newest record last.
struct DamageBase {
    // Case name, used by PrintTo and as the instance name.
    const char* name;
    // An undamaged log image; the test changes one field of it at a time.
    std::string image;
};

void PrintTo(const DamageBase& c, std::ostream* os) { *os << c.name; }

class DamagedHeadTest : public EventLogTest, public ::testing::WithParamInterface<DamageBase> {
protected:
    // One write of each length over the image; the first failure, or none.
    ::testing::AssertionResult WritesAndReadsBack(const std::string& image, const std::string& shape) {
        // Covers a small record, a middling one and 900, which needs nearly the whole area (16 +
        // 900 + 2 ≤ 1024).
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
            // Success alone is not enough: the log must parse, end with the new id 99 and stay
            // within the limit.
            if (!parsed.valid || parsed.ids.empty() || parsed.ids.back() != 99 || after.size() > kLimit) {
                return ::testing::AssertionFailure()
                       << shape << ", record of " << length << ": head " << parsed.head << ", tail " << parsed.tail
                       << ", size " << after.size() << ", " << (parsed.valid ? "walks" : "does not walk");
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The limit set by the test, which WritesAndReadsBack checks each file size against.
    static constexpr uint32_t kLimit = 1024;
};

TEST_P(DamagedHeadTest, WrittenLogReadsBackWhole) {
    eventlog::SetSizeLimit(static_cast<int>(kLimit));
    const std::string& base = GetParam().image;
    // Head is read from the undamaged image so the length at the record head points to can be
    // damaged below.
    const uint32_t head = Be32(base, 8);
    auto check = [&](const std::string& image, const std::string& shape) {
        ::testing::AssertionResult result = WritesAndReadsBack(image, shape);
        EXPECT_TRUE(result);
        return static_cast<bool>(result);
    };
    // Every value from 0 to 1032 lands inside the header, on and between record starts, at the
    // limit and just past it.
    for (uint32_t value = 0; value <= kLimit + 8; ++value) {
        std::string image = base;
        PutBe32(image, 8, value);
        // Stops at the first failure rather than reporting thousands of near-identical ones.
        if (!check(image, "head " + std::to_string(value))) return;
        image = base;
        PutBe32(image, 12, value);
        if (!check(image, "tail " + std::to_string(value))) return;
    }
    // Steps by one up to 320, then times three plus one: 961, 2884, 8653 and 25960. The next,
    // 77881, exceeds 0xFFFF and ends the loop.
    for (uint32_t length = 0; length <= 0xFFFF; length = length < 320 ? length + 1 : length * 3 + 1) {
        // The length at head and the length at the start of the record area; for Unwrapped both
        // are 16, so that offset is tried twice.
        for (uint32_t at : {head, 16u}) {
            // The Empty image is only 16 bytes long, so both offsets fall outside it and no length
            // is written.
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
                                      // Record 1 runs from 800 to 1022, the file's last byte.
                                      // Record 2 spans 16 to tail 116.
                                      auto r = Records(800, 1, {222});
                                      for (auto& p : Records(16, 2, {100})) r.push_back(p);
                                      return r;
                                  }(),
                                  1022)},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventLogTest, UnopenableLogFailsAfterTheRetries) {
    // A directory at the log's path makes every open of it fail.
    ASSERT_EQ(::mkdir(Host(log_).c_str(), 0755), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WriteOfLength(kId, 40), -1);
    // 100 ms is ten of the 10 ms pauses the fixture sets, so the failure must come after the
    // retries and not at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The message names the path as given, not the host path under the temporary root.
    EXPECT_NE(Messages().find("logfile /var/log/test.log open error while writing!"), std::string::npos);
}

// ---- the lock held by another process ----------------------------------------------

// A forked process that holds the log's lock until told to let go (or for
// a while, then exits).
class LockHolder {
public:
    // Returns only after the child reports, so Held() already tells whether the lock was taken.
    LockHolder(const std::string& path, int holdMilliseconds) {
        int ready[2];
        int release[2];
        // ready carries one byte from child to parent. release is never written; the parent
        // closing its end is the signal to let go.
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // O_CREAT lets the holder lock a log that does not exist yet.
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            // 'y' only when the exclusive flock succeeded, so a failed open is also reported as
            // not held.
            char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            // _exit skips atexit handlers and static destructors, which would otherwise run the
            // test framework's teardown in the child.
            if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
            // Positive: hold for that long, then exit. Process exit closes the descriptor and so
            // releases the lock without the parent.
            if (holdMilliseconds > 0) {
                ::usleep(static_cast<useconds_t>(holdMilliseconds) * 1000);
            } else {
                char ignored;
                // read blocks until the parent closes release_ and end-of-file returns 0; any
                // stray byte just keeps waiting.
                while (::read(release[0], &ignored, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Kept open: in the untimed mode the child holds the lock for exactly as long as this
        // descriptor stays open.
        release_ = release[1];
        char ok = 'n';
        // Blocks until the child has tried the lock; a child that dies first gives end-of-file and
        // held_ stays false.
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    // Closing release_ lets an untimed child exit; waitpid then reaps it, so the lock is gone
    // before the next test starts.
    ~LockHolder() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Tests assert this first, so a lock that was never taken does not pass as the library failing
    // to write.
    bool Held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Hold time 0: the lock stays held until holder is destroyed at the end of the test.
TEST_F(EventLogTest, NeverWritesWhileAnotherProcessHoldsTheLock) {
    std::string before = Image(16, 116, Records(16, 1, {100}), 116);
    PutLog(before);
    LockHolder holder(Host(log_), 0);
    ASSERT_TRUE(holder.Held());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WriteOfLength(kId, 40), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "ten retries";
    // The error recorded for the caller must tell a held lock apart from other failures.
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
    // Byte for byte unchanged: no partial write may slip in while the lock is held.
    EXPECT_EQ(Log(), before);
    EXPECT_NE(Messages().find("is locked by another process"), std::string::npos);
    EXPECT_EQ(VELQLogShrink(50, log_.c_str()), -1) << "shrinking waits for the lock too";
    EXPECT_EQ(Log(), before);
}

TEST_F(EventLogTest, WritesOnceTheHolderLetsGo) {
    // The holder lets go after 120 ms, so a write retried every 50 ms gets the lock on a later
    // attempt instead of failing.
    eventlog::SetRetryPause(std::chrono::milliseconds(50));
    PutLog(Image(16, 116, Records(16, 1, {100}), 116));
    LockHolder holder(Host(log_), 120);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(WriteOfLength(kId, 40), 0);
    // The record already in the log stays and the new one follows it.
    EXPECT_EQ(Parse(Log()).ids, (std::vector<uint32_t>{1, kId}));
}

// ---- shrinking -----------------------------------------------------------------------

TEST_F(EventLogTest, ChangeSizeOfAMissingLogDoesNothing) {
    // Class 3 names /var/log/velqconn.log, as the message shows; a missing log is not an error
    // here.
    EXPECT_EQ(VELQLogChangeSize(100, 3), 0);
    EXPECT_NE(Messages().find("VELQLogChangeSize : logfile /var/log/velqconn.log not existed"), std::string::npos);
    // Class 4 and the negative size are both refused with -1.
    EXPECT_EQ(VELQLogChangeSize(100, 4), -1);
    EXPECT_EQ(VELQLogChangeSize(-1, 3), -1);
}

TEST_F(EventLogTest, LoweredLimitShrinksTheLogAtTheNextEvent) {
    // A lower maximum for the conn log, read from the configuration under the temporary root.
    WriteFile(Host("/etc/velqlog.conf"), "connlogfilesize_MAX=\"1000\"\n");
    log_ = "/var/log/velqconn.log";
    // Ten 100-byte records from 16 to 1016, already past the 1000-byte maximum before the event is
    // written.
    PutLog(Image(16, 16 + 10 * 100, Records(16, 1, std::vector<size_t>(10, 100)), 16 + 10 * 100));
    ASSERT_EQ(VELQLogSet(3, 1, kId, "x", nullptr, nullptr, nullptr), 0);
    std::string log = Log();
    Parsed parsed = Parse(log);
    EXPECT_TRUE(parsed.valid);
    EXPECT_LE(log.size(), 1000u);
    // Only the oldest record goes; records 2 to 10 and the new one stay, in order.
    EXPECT_EQ(parsed.ids, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, kId}));
    EXPECT_EQ(parsed.offsets.front(), 16u) << "compact, head 16";
    struct stat st {};
    ASSERT_EQ(::stat(Host(log_).c_str(), &st), 0);
    // The shrunk log still has mode 0600 after being rewritten.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// One shrink case: a log image, the byte count passed to VELQLogShrink and the ids that must
// survive.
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
    // Compact means unwrapped from 16 with tail at the file's end, leaving no mark and no trailing
    // bytes.
    EXPECT_EQ(parsed.head, 16u);
    EXPECT_EQ(parsed.tail, log.size());
    EXPECT_EQ(parsed.ids, c.ids);
    // Any file whose name starts with "test.log" other than the log itself would be a leftover
    // temporary copy.
    for (const auto& entry : std::filesystem::directory_iterator(Host("/var/log"))) {
        EXPECT_EQ(entry.path().filename().string().rfind("test.log", 0) != 0 || entry.path().filename() == "test.log",
                  true)
            << "temporary left: " << entry.path();
    }
}

// 600: 1 (60), 660: 2 (300), mark at 960; 16: 3 (100), 116: 4 (150); tail 266.
std::vector<Placed> Wrapped() {
    // With excess 1 only record 1 goes. Record 2 is 300 bytes, over 256, so it is left out, while
    // records 3 and 4 are kept.
    auto r = Records(600, 1, {60, 300});
    for (auto& p : Records(16, 3, {100, 150})) r.push_back(p);
    return r;
}

// Unwrapped: dropping record 1 frees 100, short of 150, so record 2 also goes and only 3 is kept.
// WrappedSkipsAcrossTheMark: records 1 and 2 free 360, short of 420. The drop then skips the mark
// to 16, and record 3 brings the total to 460, leaving record 4. UnwrappedLongRecordEndsTheCopy
// keeps only record 2, because the 300-byte record 3 ends the copy and record 4 is lost with it.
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
             // Record 3's length becomes 7. With record 1 dropped, the copy keeps record 2 and
             // stops at the bad length.
             std::string image = Image(16, 316, Records(16, 1, {100, 100, 100}), 316);
             PutBe16(image, 216, 7);
             return image;
         }(),
     .excess = 1,
     .ids = {2}},
};

INSTANTIATE_TEST_SUITE_P(Shrink, ShrinkTest, ::testing::ValuesIn(kShrinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
