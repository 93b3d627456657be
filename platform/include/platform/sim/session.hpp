// One locked, loaded view of a simulated flash: its state, counters, fault
// script and chip image, and the agreement of chip and partition files. The
// chip image is the truth; the partition files under <root>/dev are its
// windows, compared with the chip and brought back into agreement at every
// flash call and every open of a partition device.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/flash_state.hpp"

namespace velq::platform::flashsim {

// The chip image mapped into memory: the simulator's writes go straight to
// the image, and only the pages touched are read.
class ChipMapping {
public:
    ChipMapping() = default;
    ChipMapping(const ChipMapping&) = delete;
    ChipMapping& operator=(const ChipMapping&) = delete;
    ~ChipMapping();
    bool Map(const std::string& path, size_t size);
    std::span<char> Bytes() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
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
    long Counted(Operation op, int device) const;
    long CountOnly(Operation op, int device);
    // Every corrupt fault that strikes this read-only open.
    std::vector<uint32_t> Corruptions(int device, long readOpen) const;
    // The last answer fault of a kind (flash type, buffer), if any.
    const Fault* Answer(FaultKind kind) const;

    bool LoadChip();
    std::span<char> chip() { return chip_.Bytes(); }
    // The chip's bytes between two flash addresses changed.
    void ChipChanged(uint64_t from = 0, uint64_t to = UINT64_MAX);
    std::string_view WindowBytes(const Window& w) const {
        return std::string_view(chip_.Bytes().data() + (w.start - config_.base), w.size);
    }
    // Marks every other window over [from, to) as overwritten by `writer`.
    void Clobber(const Window& writer, uint64_t from, uint64_t to);

    // Takes what was written through the partition files onto the chip.
    bool Reconcile();
    // Rewrites every partition file that does not show its window.
    bool Regenerate();
    bool Store();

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
    ChipMapping chip_;
    std::string buffer_;
    // Windows whose files were found equal to the chip in this session.
    std::map<int, std::pair<uint32_t, uint32_t>> seenEqual_;  // start and size then
    std::map<int, Stamp> stamps_;
    bool stampsChanged_ = false;
    bool chipLoaded_ = false;
    bool chipChanged_ = false;
};

// Records what the simulator saw happen that would harm a board.
void AppendFinding(const std::string& root, const std::string& text);

}  // namespace velq::platform::flashsim
