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
    // Counted only, never a fault's target.
    ReadOpen,
    BufferReserve,
    BufferRelease,
};

std::string_view OperationName(Operation op);

enum class FaultKind { Fail, Corrupt, FlashType, Buffer };

struct Fault {
    FaultKind kind = FaultKind::Fail;
    Operation op = Operation::Open;
    int device = -1;
    long nth = 0;    // 0: every time
    long after = 0;  // counted from this many operations on
    int error = EIO;
    uint32_t value = 0;  // corrupt offset or flash type word
    bool answerOk = false;

    // The operation whose count this fault follows (fail and corrupt).
    Operation CountedOperation() const { return kind == FaultKind::Fail ? op : Operation::ReadOpen; }
    // Strikes the count-th operation.
    bool Strikes(long count) const { return nth == 0 ? count > after : count == after + nth; }
};

// One fault script line; nothing, with a reason, when it is not understood.
std::optional<Fault> ParseFault(std::string_view line, std::string* error);
bool ParseFaultLine(std::string_view line, std::string* error);

}  // namespace velq::platform::flashsim
