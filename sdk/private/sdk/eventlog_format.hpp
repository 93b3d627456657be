// Layout of an event log file and a walker over its records that trusts
// nothing in the file: shared by the writer's shrink and the reader.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "base/byte_order.hpp"
#include "base/full_io.hpp"

namespace velq::eventlog {

inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kHeadOffset = 8;
inline constexpr uint32_t kTailOffset = 12;
inline constexpr uint32_t kFieldsSize = 24;
inline constexpr uint32_t kEndMarkSize = 2;
inline constexpr unsigned char kMagic[4] = {'V', 'E', 'L', 'Q'};
// Lengths are 16-bit: a whole record stays below this.
inline constexpr uint32_t kRecordCeiling = 65536;

// Reads up to the buffer's size at the offset; the number of bytes read
// (short at end of file), or -1 on an error.
inline ssize_t ReadAt(int fd, uint64_t offset, std::span<unsigned char> buffer) {
    return base::PreadFull(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
}

struct RecordSpan {
    uint64_t offset;
    uint32_t length;
};

// Yields the records of a log in order: from head up to the end mark (or
// the end of the file), then from the header up to tail when the log has
// wrapped; from head up to tail otherwise. Every record must be at least
// its fields long and lie inside its part; the first one that does not
// marks the log damaged and ends its part. Positions only grow within a
// part and there are at most two parts, so the walk always ends.
class RecordWalker {
public:
    RecordWalker(int fd, uint64_t fileSize, uint32_t head, uint32_t tail) : fd_(fd) {
        if (head < kHeaderSize || tail < kHeaderSize || head > fileSize || tail > fileSize) {
            damaged_ = true;
            damageAt_ = head;
            done_ = true;
            return;
        }
        tail_ = tail;
        wrapped_ = head > tail;
        pos_ = head;
        segmentEnd_ = wrapped_ ? fileSize : tail;
    }

    std::optional<RecordSpan> Next() {
        while (!done_) {
            unsigned char field[2];
            bool atEnd = !wrapped_ && pos_ >= segmentEnd_;
            uint16_t length = 0;
            if (!atEnd) {
                ssize_t n = pos_ + 2 <= segmentEnd_ ? ReadField(field) : 0;
                if (n < 0) return Stop(true);
                atEnd = n < 2 || (length = base::LoadBE16(field)) == 0;
            }
            if (atEnd) {
                // The end mark (or the end of the file) of the first part
                // of a wrapped log: the rest starts after the header.
                if (!wrapped_) {
                    if (pos_ != segmentEnd_) return Stop(true);
                    return Stop(false);
                }
                wrapped_ = false;
                pos_ = kHeaderSize;
                segmentEnd_ = tail_;
                continue;
            }
            if (length < kFieldsSize || pos_ + length > segmentEnd_) {
                // Damage in the first part of a wrapped log hides nothing
                // of the second, which starts at a known place.
                if (!wrapped_) return Stop(true);
                MarkDamaged();
                wrapped_ = false;
                pos_ = kHeaderSize;
                segmentEnd_ = tail_;
                continue;
            }
            RecordSpan span{pos_, length};
            pos_ += length;
            return span;
        }
        return std::nullopt;
    }

    bool Damaged() const { return damaged_; }
    // Where the first damage was found (meaningful when Damaged()).
    uint64_t DamageOffset() const { return damageAt_; }

private:
    std::optional<RecordSpan> Stop(bool damaged) {
        if (damaged) MarkDamaged();
        done_ = true;
        return std::nullopt;
    }

    void MarkDamaged() {
        if (!damaged_) damageAt_ = pos_;
        damaged_ = true;
    }

    // A record's length field, read through a window of the file so that a
    // walk costs one read per window rather than one per record.
    ssize_t ReadField(unsigned char (&field)[2]) {
        if (pos_ < windowStart_ || pos_ + 2 > windowStart_ + windowLength_) {
            ssize_t n = ReadAt(fd_, pos_, window_);
            if (n < 0) return -1;
            windowStart_ = pos_;
            windowLength_ = static_cast<size_t>(n);
        }
        size_t available = std::min<uint64_t>(2, windowStart_ + windowLength_ - pos_);
        std::memcpy(field, window_ + (pos_ - windowStart_), available);
        return static_cast<ssize_t>(available);
    }

    int fd_;
    uint64_t pos_ = 0;
    uint64_t segmentEnd_ = 0;
    uint32_t tail_ = kHeaderSize;
    bool wrapped_ = false;
    bool done_ = false;
    bool damaged_ = false;
    uint64_t damageAt_ = 0;
    unsigned char window_[4096];
    uint64_t windowStart_ = 0;
    size_t windowLength_ = 0;
};

}  // namespace velq::eventlog
