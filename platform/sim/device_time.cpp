#include "platform/sim/device_time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/full_io.hpp"
#include "platform/sim/session.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::platform::flashsim {
namespace {

using base::Fd;
using sim::Hex;

constexpr uint64_t kMicrosPerSecond = 1000000;

uint64_t Rounded(uint64_t bytes, uint32_t rate) {
    if (rate == 0) return 0;
    return (bytes * kMicrosPerSecond + rate - 1) / rate;
}

struct ProcStat {
    std::string comm;
    long ppid = 0;
    unsigned long long startTicks = 0;
};

// Plain reads only: this runs under the file system boundary's hooks.
std::optional<ProcStat> ReadProcStat(long pid) {
    std::string text;
    if (sim::ReadStatePrefix("/proc/" + std::to_string(pid) + "/stat", 4096, &text) != sim::ReadResult::Read) {
        return std::nullopt;
    }
    // The name may hold blanks and parentheses: it ends at the last ')'.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcStat st;
    st.comm = text.substr(open + 1, close - open - 1);
    auto fields = sim::Words(std::string_view(text).substr(close + 1));
    // Fields from the third (state) on: ppid is the 4th, starttime the 22nd.
    if (fields.size() < 20) return std::nullopt;
    auto ppid = sim::ParseDecimal<long>(fields[1]);
    auto ticks = sim::ParseDecimal<unsigned long long>(fields[19]);
    if (!ppid || !ticks) return std::nullopt;
    st.ppid = *ppid;
    st.startTicks = *ticks;
    return st;
}

std::string RunLine(const RunIdentity& run) {
    return "run " + std::to_string(run.pid) + " " + std::to_string(run.startTicks);
}

// Appends a line to the run log, first starting it anew when the log holds
// another run. Called under the session's lock, so lines never interleave.
void AppendRunLog(const std::string& root, const std::string& line) {
    Fd fd(::open(RunLogPath(root).c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return;
    std::string first = RunLine(CurrentRun()) + "\n";
    std::string head(first.size(), '\0');
    ssize_t got = ::pread(fd.Get(), head.data(), head.size(), 0);
    std::string text;
    if (got != static_cast<ssize_t>(head.size()) || head != first) {
        if (::ftruncate(fd.Get(), 0) != 0) return;
        text = first;
    }
    text += line + "\n";
    base::WriteFull(fd.Get(), text.data(), text.size());
}

void LogOperation(Session& s, DeviceOp op, const Window& w, uint64_t address, uint64_t length, uint64_t micros) {
    AppendRunLog(s.root(), std::string(DeviceOpName(op)) + " " + std::to_string(w.index) + " " +
                               Hex(static_cast<uint32_t>(address)) + " " + Hex(static_cast<uint32_t>(length)) + " " +
                               std::to_string(micros) + " " + w.name);
}

}  // namespace

std::string RunLogPath(const std::string& root) { return StateDir(root) + "/run.log"; }

uint64_t EraseMicros(const Config& c, uint64_t blocks) { return c.kind == Kind::Nor ? blocks * c.eraseTime : 0; }
uint64_t ProgramMicros(const Config& c, uint64_t bytes) {
    return c.kind == Kind::Nor ? Rounded(bytes, c.programRate) : 0;
}
uint64_t ReadMicros(const Config& c, uint64_t bytes) { return c.kind == Kind::Nor ? Rounded(bytes, c.readRate) : 0; }
uint64_t EntryMicros(const Config& c) {
    return ReadMicros(c, c.eraseSize) + EraseMicros(c, 1) + ProgramMicros(c, c.eraseSize);
}

std::string_view DeviceOpName(DeviceOp op) {
    switch (op) {
        case DeviceOp::Read:
            return "read";
        case DeviceOp::Erase:
            return "erase";
        case DeviceOp::Program:
            return "program";
        case DeviceOp::Restore:
            return "restore";
        case DeviceOp::Entry:
            return "entry";
    }
    return "read";
}

RunIdentity CurrentRun() {
    static const RunIdentity run = [] {
        long self = static_cast<long>(::getpid());
        RunIdentity mine{self, 0};
        for (long pid = self; pid > 0;) {
            auto st = ReadProcStat(pid);
            if (!st) break;
            if (pid == self) mine.startTicks = st->startTicks;
            if (st->comm == "updater") return RunIdentity{pid, st->startTicks};
            pid = st->ppid;
        }
        return mine;
    }();
    return run;
}

void ChargeRead(Session& s, const Window& w, uint64_t bytes) {
    LogOperation(s, DeviceOp::Read, w, w.start, bytes, ReadMicros(s.config(), bytes));
}

void ChargeErase(Session& s, const Window& w, uint32_t offset, uint32_t length) {
    const Config& c = s.config();
    uint64_t blocks = c.eraseSize == 0 ? 0 : (uint64_t{length} + c.eraseSize - 1) / c.eraseSize;
    LogOperation(s, DeviceOp::Erase, w, uint64_t{w.start} + offset, length, EraseMicros(c, blocks));
}

void ChargeProgram(Session& s, const Window& w, uint32_t offset, uint32_t length) {
    LogOperation(s, s.restoring() ? DeviceOp::Restore : DeviceOp::Program, w, uint64_t{w.start} + offset, length,
                 ProgramMicros(s.config(), length));
}

void ChargeEntry(Session& s, const Window& directory, uint32_t entryOffset) {
    const Config& c = s.config();
    uint32_t block = c.eraseSize == 0 ? entryOffset : entryOffset - entryOffset % c.eraseSize;
    LogOperation(s, DeviceOp::Entry, directory, uint64_t{directory.start} + block, c.eraseSize, EntryMicros(c));
}

void LogGeometry(Session& s, const Window& w, uint32_t oldStart, uint32_t oldSize) {
    AppendRunLog(s.root(), "geometry " + std::to_string(w.index) + " " + Hex(w.start) + " " + Hex(w.size) + " " +
                               Hex(oldStart) + " " + Hex(oldSize) + " " + w.name);
}

void NoteBackupFile(Session& s, const Window& w, const std::string& path) {
    AppendRunLog(s.root(), "saved " + std::to_string(w.index) + " " + path);
}

bool IsBackupFile(const std::string& root, const std::string& path) {
    std::string text;
    if (sim::ReadStatePrefix(RunLogPath(root), sim::kWholeFile, &text) != sim::ReadResult::Read) return false;
    // Only this run's log counts: another run's backups are not ours.
    std::string first = RunLine(CurrentRun()) + "\n";
    if (!text.starts_with(first)) return false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with("saved ")) continue;
        size_t blank = line.find(' ', 6);
        if (blank != std::string_view::npos && line.substr(blank + 1) == path) return true;
    }
    return false;
}

}  // namespace velq::platform::flashsim
