/*
 * Converts simulated flash work into microseconds and records it in the session's run log. Only
 * NOR chips take time; every other kind costs zero. Each Charge function appends one operation
 * with its absolute chip address (window start plus offset), its length and its time. The Note and
 * Log functions record events that cost no time.
 */
#include "platform/sim/device_time.hpp"

#include "platform/sim/session.hpp"

namespace velq::platform::flashsim {
namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

uint64_t Rounded(uint64_t bytes, uint32_t rate) {
    if (rate == 0) return 0;
    // Rounds up. For 10 bytes at 3 bytes a second: (10,000,000 + 2) / 3 = 3,333,334 µs. A rate of
    // 0 gives 0 instead of dividing by zero.
    return (bytes * kMicrosPerSecond + rate - 1) / rate;
}

}  // namespace

uint64_t EraseMicros(const Config& c, uint64_t blocks) { return c.kind == Kind::Nor ? blocks * c.eraseTime : 0; }
uint64_t ProgramMicros(const Config& c, uint64_t bytes) {
    return c.kind == Kind::Nor ? Rounded(bytes, c.programRate) : 0;
}
uint64_t ReadMicros(const Config& c, uint64_t bytes) { return c.kind == Kind::Nor ? Rounded(bytes, c.readRate) : 0; }
uint64_t EntryMicros(const Config& c) {
    // Rewriting one directory entry costs a read of its whole erase block, one erase and a program
    // of the whole block.
    return ReadMicros(c, c.eraseSize) + EraseMicros(c, 1) + ProgramMicros(c, c.eraseSize);
}

void ChargeRead(Session& s, const Window& w, uint64_t bytes) {
    runlog::AppendOperation(s.root(), runlog::Kind::Read, w, w.start, bytes, ReadMicros(s.config(), bytes));
}

void ChargeErase(Session& s, const Window& w, uint32_t offset, uint32_t length) {
    const Config& c = s.config();
    // The block count rounds up: a length of 5000 with 4096-byte blocks counts as 2 blocks. An
    // erase size of 0 counts as no blocks.
    uint64_t blocks = c.eraseSize == 0 ? 0 : (uint64_t{length} + c.eraseSize - 1) / c.eraseSize;
    runlog::AppendOperation(s.root(), runlog::Kind::Erase, w, uint64_t{w.start} + offset, length,
                            EraseMicros(c, blocks));
}

void ChargeProgram(Session& s, const Window& w, uint32_t offset, uint32_t length) {
    // Programming done while the session is restoring is logged as Restore instead of Program.
    runlog::AppendOperation(s.root(), s.restoring() ? runlog::Kind::Restore : runlog::Kind::Program, w,
                            uint64_t{w.start} + offset, length, ProgramMicros(s.config(), length));
}

void ChargeEntry(Session& s, const Window& directory, uint32_t entryOffset) {
    const Config& c = s.config();
    // The entry is logged at the start of its erase block: offset 5000 with 4096-byte blocks is
    // logged at 4096.
    uint32_t block = c.eraseSize == 0 ? entryOffset : entryOffset - entryOffset % c.eraseSize;
    runlog::AppendOperation(s.root(), runlog::Kind::Entry, directory, uint64_t{directory.start} + block, c.eraseSize,
                            EntryMicros(c));
}

void NoteUnerased(Session& s, const Window& w, uint32_t offset, uint64_t count) {
    // Unerased bytes are noted with a count and no time.
    runlog::AppendOperation(s.root(), runlog::Kind::Unerased, w, uint64_t{w.start} + offset, count, 0);
}

void LogGeometry(Session& s, const Window& w, uint32_t oldStart, uint32_t oldSize) {
    runlog::AppendGeometry(s.root(), w, oldStart, oldSize);
}

void NoteBackupFile(Session& s, const Window& w, const std::string& path) { runlog::AppendSaved(s.root(), w, path); }

}  // namespace velq::platform::flashsim
