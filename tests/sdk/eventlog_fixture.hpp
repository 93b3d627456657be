// What the event log tests share: big-endian fields, log images made by
// hand, a reader independent of the library, and the simulated appliance
// the events are written on.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/eventlog_internal.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/eventlog.h"

namespace velq::test::eventlog_fixture {

inline constexpr uint32_t kId = 0x11800602;

inline uint32_t Be16(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
           static_cast<unsigned char>(bytes[at + 1]);
}
inline uint32_t Be32(const std::string& bytes, size_t at) { return (Be16(bytes, at) << 16) | Be16(bytes, at + 2); }
inline void PutBe16(std::string& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value);
}
inline void PutBe32(std::string& bytes, size_t at, uint32_t value) {
    PutBe16(bytes, at, value >> 16);
    PutBe16(bytes, at + 2, value & 0xFFFF);
}

// A record made by hand: source "t", user "u" and a filler first argument,
// `length` bytes in all (at least 26).
inline std::string HandRecord(uint32_t id, size_t length) {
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
inline std::string Image(uint32_t head, uint32_t tail, const std::vector<Placed>& records, size_t size) {
    std::string image(size, '\0');
    image.replace(0, 4, "VELQ");
    PutBe32(image, 8, head);
    PutBe32(image, 12, tail);
    for (const Placed& record : records) image.replace(record.offset, record.bytes.size(), record.bytes);
    return image;
}

// Back-to-back hand records from `offset`, ids from `firstId`.
inline std::vector<Placed> Records(uint32_t offset, uint32_t firstId, std::vector<size_t> lengths) {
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

inline Parsed Parse(const std::string& bytes) {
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

inline std::vector<uint32_t> Ids(uint32_t first, uint32_t last) {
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

}  // namespace velq::test::eventlog_fixture
