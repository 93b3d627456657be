// One locked, loaded view of a simulated flash: its state, counters, fault
// script and chip image, and the agreement of chip and partition files. The
// chip image is the truth; the partition files under <root>/dev are its
// windows, compared with the chip and brought back into agreement at every
// flash call and every open of a partition device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/flash_state.hpp"

namespace velq::platform::flashsim {

// The chip image, reached through its file a bounded chunk at a time: the
// simulator runs inside the program it serves, and a chip of any size must
// not add more than a chunk to that program's memory. Offsets count from
// the chip's first byte; every call is false with errno on failure or when
// the range leaves the chip.
class ChipFile {
public:
    static constexpr size_t kChunk = 64 * 1024;

    bool Open(const std::string& path, uint64_t size);
    uint64_t size() const { return size_; }
    bool Read(uint64_t offset, char* out, size_t length) const;
    bool Write(uint64_t offset, const char* bytes, size_t length);
    bool Write(uint64_t offset, std::string_view bytes) { return Write(offset, bytes.data(), bytes.size()); }
    bool Fill(uint64_t offset, uint64_t length, char byte);
    // Up to kChunk bytes, read into the one buffer the chip keeps: valid
    // until the next call on it.
    std::optional<std::string_view> Chunk(uint64_t offset, size_t length) const;
    // Hands the range to `visit` one chunk at a time, in order, with the
    // chunk's offset within the range; stops early when `visit` says false.
    bool Scan(uint64_t offset, uint64_t length,
              const std::function<bool(std::string_view chunk, uint64_t at)>& visit) const;

private:
    bool Inside(uint64_t offset, uint64_t length) const;

    base::Fd fd_;
    uint64_t size_ = 0;
    mutable std::string buffer_;
};

class Session {
public:
    // Takes the simulator's lock and loads the state; false with errno.
    bool Open(const std::string& root);

    Config& config() { return config_; }
    const std::string& root() const { return root_; }

    // Counts one operation on a device and answers the fail fault that
    // strikes it.
    const Fault* Count(Operation op, int device);
    // The cut that strikes the operation just counted, if any.
    const Fault* StruckCut(Operation op, int device) const;
    long Counted(Operation op, int device) const;
    long CountOnly(Operation op, int device);
    // Every corrupt fault that strikes this read-only open.
    std::vector<uint32_t> Corruptions(int device, long readOpen) const;
    // The last answer fault of a kind (flash type, buffer), if any.
    const Fault* Answer(FaultKind kind) const;

    bool LoadChip();
    // The chip, once LoadChip succeeded.
    ChipFile& chip() { return chip_; }
    // Where a window (on the chip) begins within the chip.
    uint64_t ChipOffset(const Window& w) const { return uint64_t{w.start} - config_.base; }
    // The chip's bytes between two flash addresses changed.
    void ChipChanged(uint64_t from = 0, uint64_t to = UINT64_MAX);
    // Marks every other window over [from, to) as overwritten by `writer`.
    void Clobber(const Window& writer, uint64_t from, uint64_t to);

    // Takes what was written through the partition files onto the chip. Each
    // window's take-in counts as a write of its device; a cut that strikes
    // one ends the appliance once the flash holds what it left.
    bool Reconcile();
    // Rewrites every partition file that does not show its window.
    bool Regenerate();
    bool Store();

    // What Reconcile takes in from here on is a backup file copied back onto
    // its device: the run log records it as a restore, not a program.
    void MarkRestore() { restoring_ = true; }
    bool restoring() const { return restoring_; }

private:
    struct Stamp {
        uint32_t start;
        uint32_t size;
        uint64_t fileSize;
        uint64_t inode;
        int64_t seconds;
        long nanoseconds;

        bool operator==(const Stamp&) const = default;
    };
    static std::string CounterKey(Operation op, int device);
    bool IsClean(const Window& w) const;
    void MarkClean(const Window& w);

    std::string root_;
    base::Fd lock_;
    Config config_;
    Config stored_;  // as flash.conf holds it
    // Keyed by the counters file's "OPERATION DEVICE", in its order.
    std::map<std::string, long> counters_;
    bool countersChanged_ = false;
    std::vector<Fault> faults_;
    ChipFile chip_;
    std::string fileChunk_;
    // Windows whose files were found equal to the chip in this session.
    std::map<int, std::pair<uint32_t, uint32_t>> seenEqual_;  // start and size then
    std::map<int, Stamp> stamps_;
    bool stampsChanged_ = false;
    bool chipLoaded_ = false;
    bool chipChanged_ = false;
    bool restoring_ = false;
};

// Records what the simulator saw happen that would harm a board.
void AppendFinding(const std::string& root, const std::string& text);

}  // namespace velq::platform::flashsim
