// The fault script of the simulated flash (<root>/sim/faults; syntax in
// docs/simulated-flash.md): what fails, is corrupted or answers otherwise,
// and when. Operations and fault kinds are parsed here, once.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velq::platform::flashsim {

// What the simulator counts, per device (the counters file's names).
enum class Operation {
    Open,
    GetInfo,
    Erase,
    Lock,
    Unlock,
    SetGeometry,
    ModifyEntry,
    MsysFormat,
    MsysPartition,
    MsysReport,
    Dd,
    // The bytes written through a partition file since the last
    // synchronisation, taken onto the chip: the program's copy of an image, or
    // a dd's. A cut's target only.
    Write,
    // Counted only, never a fault's target.
    ReadOpen,
    BufferReserve,
    BufferRelease,
};

std::string_view OperationName(Operation op);

enum class FaultKind { Fail, Corrupt, FlashType, Buffer, Cut };

// Where a power cut finds the operation it strikes.
enum class CutMoment {
    NotBegun,  // nothing of it reached the flash
    Torn,      // an erase left part of its range erased, a write a prefix of its bytes
    Done,      // it is complete; nothing after it ran
};
std::string_view CutMomentName(CutMoment moment);

struct Fault {
    FaultKind kind = FaultKind::Fail;
    Operation op = Operation::Open;
    int device = -1;
    long nth = 0;    // 0: every time
    long after = 0;  // counted from this many operations on
    int error = EIO;
    uint32_t value = 0;  // corrupt offset or flash type word
    bool answerOk = false;
    CutMoment moment = CutMoment::NotBegun;

    // The operation whose count this fault follows (fail, cut and corrupt).
    Operation CountedOperation() const { return kind == FaultKind::Corrupt ? Operation::ReadOpen : op; }
    // Strikes the count-th operation.
    bool Strikes(long count) const { return nth == 0 ? count > after : count == after + nth; }
};

// "the 2nd erase of /dev/mtd1, torn": what a cut struck, for messages.
std::string DescribeCut(const Fault& cut);

// One fault script line; nothing, with a reason, when it is not understood.
std::optional<Fault> ParseFault(std::string_view line, std::string* error);
bool ParseFaultLine(std::string_view line, std::string* error);

}  // namespace velq::platform::flashsim
